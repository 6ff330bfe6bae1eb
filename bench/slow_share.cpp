// A network share for the benchmarks: a FUSE pass-through of a folder in which every open
// of a file waits a fixed time first, as a share's client waits a round trip for each
// open (SMB's CREATE, NFS's OPEN). Everything else is passed straight through. The page
// cache keeps what was read (as a client with a read lease does), so a repeat scan
// waits only for its opens.
//
//   dbr_slow_share SOURCE MOUNTPOINT OPEN_MS [FUSE options, e.g. -f]
//
// Unmount with `fusermount3 -u MOUNTPOINT`.
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::string g_source;
long g_openNs = 0;

std::string Real(const char* path) {
    return g_source + path;
}

void* Init(fuse_conn_info*, fuse_config* config) {
    config->use_ino = 1;
    // Names and attributes are kept a while, as a share's client keeps them.
    config->entry_timeout = 10.0;
    config->attr_timeout = 10.0;
    config->negative_timeout = 1.0;
    return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
    return ::lstat(Real(path).c_str(), st) == 0 ? 0 : -errno;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
    DIR* dir = ::opendir(Real(path).c_str());
    if (dir == nullptr)
        return -errno;
    while (dirent* entry = ::readdir(dir)) {
        struct stat st {};
        st.st_ino = entry->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        if (fill(buffer, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            break;
    }
    ::closedir(dir);
    return 0;
}

int Open(const char* path, fuse_file_info* info) {
    // The round trip of the share's open.
    timespec wait{g_openNs / 1000000000L, g_openNs % 1000000000L};
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    const int fd = ::open(Real(path).c_str(), info->flags & ~(O_CREAT | O_TRUNC));
    if (fd < 0)
        return -errno;
    info->fh = static_cast<uint64_t>(fd);
    info->keep_cache = 1;
    return 0;
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
    const ssize_t got = ::pread(static_cast<int>(info->fh), buffer, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
}

int Release(const char*, fuse_file_info* info) {
    ::close(static_cast<int>(info->fh));
    return 0;
}

int StatFs(const char* path, struct statvfs* st) {
    return ::statvfs(Real(path).c_str(), st) == 0 ? 0 : -errno;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s SOURCE MOUNTPOINT OPEN_MS [FUSE options]\n", argv[0]);
        return 2;
    }
    char* source = ::realpath(argv[1], nullptr);
    if (source == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    g_source = source;
    std::free(source);
    g_openNs = static_cast<long>(std::atof(argv[3]) * 1e6);

    fuse_operations ops{};
    ops.init = Init;
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.read = Read;
    ops.release = Release;
    ops.statfs = StatFs;

    // Enough threads that opens wait side by side, as a share's do.
    std::vector<char*> args{argv[0], argv[2]};
    std::string threads = "max_threads=512";
    std::string options = "-o";
    args.push_back(options.data());
    args.push_back(threads.data());
    for (int i = 4; i < argc; ++i)
        args.push_back(argv[i]);
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
