#include "platform/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace dbr {

void RestrictCreatedFileModes() {
    ::umask(0777 & ~kDataFolderMode);
}

int CreateNewFile(const std::string& path) {
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kDataFileMode);
    if (fd < 0)
        return -1;
    // The umask may have taken bits the mode gives (never bits it does not).
    if (::fchmod(fd, kDataFileMode) != 0) {
        const int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = e;
        return -1;
    }
    return fd;
}

std::FILE* CreateFreshFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return nullptr;
    const int fd = CreateNewFile(path);
    if (fd < 0)
        return nullptr;
    std::FILE* stream = ::fdopen(fd, "w+b");
    if (stream == nullptr) {
        const int e = errno;
        ::close(fd);
        errno = e;
    }
    return stream;
}

void WithholdFromOthers(const std::string& path) {
    // A path descriptor: closing it, unlike closing any other descriptor of the file,
    // leaves the process's locks on the file (a database's) in place. Its mode is changed
    // through the descriptor's name, which stands for the file itself, never a link.
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IRWXO) != 0) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        ::chmod(self.c_str(), st.st_mode & 07770);
    }
    ::close(fd);
}

bool CreateDataFolder(const std::string& path) {
    if (::mkdir(path.c_str(), kDataFolderMode) == 0) {
        // Opened without following a link, so that only the folder just made is changed.
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            ::fchmod(fd, kDataFolderMode);
            ::close(fd);
        }
        return true;
    }
    struct stat st {};
    return errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ReplacingFile::ReplacingFile(std::string path) : path_(std::move(path)) {
    const std::size_t slash = path_.rfind('/');
    const std::size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    // A hidden name, which no search for the archive's files takes.
    temp_ = path_.substr(0, nameAt) + "." + path_.substr(nameAt) + ".XXXXXX";
    const int fd = ::mkostemp(temp_.data(), O_CLOEXEC);
    if (fd < 0) {
        temp_.clear();
        Fail("Cannot create", errno);
        return;
    }
    if (::fchmod(fd, kDataFileMode) != 0 || (stream_ = ::fdopen(fd, "w+b")) == nullptr) {
        const int e = errno;
        ::close(fd);
        Fail("Cannot create", e);
    }
}

ReplacingFile::~ReplacingFile() {
    Discard();
}

bool ReplacingFile::Write(const void* data, std::size_t size) {
    if (stream_ == nullptr || failed_)
        return false;
    if (size > 0 && std::fwrite(data, 1, size, stream_) != size)
        return Fail("Cannot write", errno);
    return true;
}

bool ReplacingFile::Commit(bool sync) {
    if (stream_ == nullptr || failed_) {
        Discard();
        return false;
    }
    std::FILE* stream = std::exchange(stream_, nullptr);
    bool ok = std::fflush(stream) == 0 && (!sync || ::fsync(::fileno(stream)) == 0);
    int e = errno;
    if (std::fclose(stream) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && ::rename(temp_.c_str(), path_.c_str()) == 0) {
        temp_.clear();
        return true;
    }
    if (ok)
        e = errno;
    Fail("Cannot write", e);
    Discard();
    return false;
}

bool ReplacingFile::Fail(const char* what, int code) {
    if (error_.empty())
        error_ = std::string(what) + " file \"" + path_ + "\". " + std::strerror(code);
    failed_ = true;
    return false;
}

void ReplacingFile::Discard() {
    if (stream_ != nullptr)
        std::fclose(std::exchange(stream_, nullptr));
    if (!temp_.empty())
        ::unlink(temp_.c_str());
    temp_.clear();
}

bool ReplaceFile(const std::string& path, std::string_view contents, std::string* error) {
    ReplacingFile file(path);
    file.Write(contents);
    if (file.Commit())
        return true;
    if (error != nullptr)
        *error = file.error();
    return false;
}

}  // namespace dbr
