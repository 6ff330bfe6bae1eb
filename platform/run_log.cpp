/*
 * Splits text into lines, keeps the newest in memory blocks and streams them to a file while one
 * is open. A line keeps its number until Clear: index_ refers to the lines still held, and first_
 * counts those dropped before them. A file runs from StartFile to FinishFile or DiscardFile.
 * finishedPath_ and filedLines_ carry over between files, so a new one starts with a copy of the
 * finished one and goes on with the lines not yet filed.
 */
#include "platform/run_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/safe_file.h"

namespace dbr {

namespace {

// Names tried after the first: "_2" to this before the extension.
constexpr int kMaxNameTries = 1000;

// Puts the number before the extension: "logs/run.txt" with 2 gives "logs/run_2.txt". A dot that
// stands before the last slash belongs to a folder, so "a.b/run" gives "a.b/run_2".
std::string NumberedName(const std::string& path, int n) {
    if (n < 2)
        return path;
    const size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        dot = path.size();
    return path.substr(0, dot) + "_" + std::to_string(n) + path.substr(dot);
}

}  // namespace

RunLog::~RunLog() {
    FinishFile();
}

size_t RunLog::Append(std::string_view text) {
    size_t added = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            AppendOne(text.substr(start, i - start));
            ++added;
            // CR LF is one break; without this step it would add an empty line.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            start = i + 1;
        }
    }
    // Takes the text after the last break. A break at the very end starts no further line, so
    // "a\n" adds one line, but an empty text still adds one empty line.
    if (start < text.size() || added == 0) {
        AppendOne(text.substr(start));
        ++added;
    }
    return added;
}

void RunLog::AppendOne(std::string_view line) {
    // A line lies whole within one block, so that Line can return a single view. One that does not
    // fit in the space left starts a new block, made larger than kBlockSize if the line needs it.
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < line.size()) {
        Block b;
        b.capacity = line.size() > kBlockSize ? line.size() : kBlockSize;
        // Not cleared first: only the bytes written are ever read, and a block's pages
        // cost memory only once lines reach them (a log that passes its lines on and is
        // cleared after each file touches only its first page).
        b.data = std::make_unique_for_overwrite<char[]>(b.capacity);
        blocks_.push_back(std::move(b));
        // The oldest lines give way: what a view shows stays bounded, the file has them.
        while (blocks_.size() > kKeptBlocks) {
            // References to the oldest block have to go before the block does. Raising first_ for
            // each one leaves size() and the numbers of the remaining lines unchanged.
            while (!index_.empty() && index_.front().block == firstBlock_) {
                index_.pop_front();
                ++first_;
            }
            blocks_.pop_front();
            ++firstBlock_;
        }
    }
    Block& b = blocks_.back();
    if (!line.empty())
        std::memcpy(b.data.get() + b.used, line.data(), line.size());
    // Stores the block's running number and not its place in blocks_, so the reference stays right
    // when older blocks are dropped.
    index_.push_back(Ref{firstBlock_ + blocks_.size() - 1, static_cast<uint32_t>(b.used),
                         static_cast<uint32_t>(line.size())});
    b.used += line.size();
    textBytes_ += line.size();
    if (file_ != nullptr) {
        WriteToFile(line);
        filedLines_ = size();
    }
}

void RunLog::WriteToFile(std::string_view line) {
    // After the first failure nothing more is written, and fileErrno_ keeps the reason for
    // FinishFile to report.
    if (!fileOk_)
        return;
    if ((!line.empty() && std::fwrite(line.data(), 1, line.size(), file_) != line.size()) ||
        std::fwrite("\r\n", 1, 2, file_) != 2) {
        fileOk_ = false;
        fileErrno_ = errno;
    }
}

void RunLog::Clear() {
    // The newest block is kept for the next lines.
    while (blocks_.size() > 1) {
        blocks_.pop_front();
        // Counted up with each dropped block, so firstBlock_ still names the one that is kept.
        ++firstBlock_;
    }
    if (!blocks_.empty())
        blocks_.front().used = 0;
    index_.clear();
    first_ = 0;
    filedLines_ = 0;
    textBytes_ = 0;
}

std::string_view RunLog::Line(size_t i) const {
    // The number of a dropped line wraps to a huge index here, and at() throws for it. The view
    // returned points into the block and is good only until that block is dropped or reused after
    // Clear.
    const Ref& r = index_.at(i - first_);
    return std::string_view(blocks_[r.block - firstBlock_].data.get() + r.offset, r.length);
}

bool RunLog::StartFile(const std::string& path, std::string* error) {
    // Ending an open file first makes it the finished file whose content is copied below.
    FinishFile();
    int fd = -1;
    std::string name;
    for (int n = 1; n <= kMaxNameTries && fd < 0; ++n) {
        name = NumberedName(path, n);
        fd = CreateNewFile(name);  // never through a link, never over a file
        // Only a name that is taken (by a file, or by a link, which O_NOFOLLOW refuses)
        // makes the next one worth a try.
        if (fd < 0 && errno != EEXIST && errno != ELOOP)
            break;
    }
    if (fd < 0) {
        if (error)
            *error = "Cannot create file \"" + name + "\". " + std::strerror(errno);
        return false;
    }
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
        ::close(fd);
        if (error)
            *error = "Cannot create file \"" + name + "\". " + std::strerror(errno);
        return false;
    }
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
    filePath_ = name;
    // Remembered so that DiscardFile can count the lines of this file as unfiled again.
    filedBefore_ = filedLines_;
    fileOk_ = true;
    fileErrno_ = 0;
    // The earlier runs' lines, as their file holds them.
    if (!finishedPath_.empty()) {
        const int in = ::open(finishedPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in >= 0) {
            char buffer[1 << 16];
            ssize_t n;
            while ((n = ::read(in, buffer, sizeof buffer)) > 0) {
                if (std::fwrite(buffer, 1, static_cast<size_t>(n), file_) !=
                    static_cast<size_t>(n)) {
                    fileOk_ = false;
                    fileErrno_ = errno;
                    break;
                }
            }
            ::close(in);
        }
    }
    for (size_t i = std::max(filedLines_, first_); i < size(); ++i)
        WriteToFile(Line(i));
    filedLines_ = size();
    return fileOk_;
}

bool RunLog::FinishFile(std::string* error) {
    if (file_ == nullptr)
        return true;
    // Writes are buffered, so an error such as a full disk may show only at the flush or the
    // close. An earlier error keeps its own reason.
    if (std::fflush(file_) != 0 && fileOk_) {
        fileOk_ = false;
        fileErrno_ = errno;
    }
    if (std::fclose(file_) != 0 && fileOk_) {
        fileOk_ = false;
        fileErrno_ = errno;
    }
    file_ = nullptr;
    finishedPath_ = filePath_;
    if (!fileOk_ && error)
        *error = "Error writing file \"" + filePath_ + "\". " + std::strerror(fileErrno_);
    return fileOk_;
}

// Goes back to the state before StartFile, so the next file copies the same finished file and gets
// these lines again. After FinishFile there is no open file, and the call does nothing.
void RunLog::DiscardFile() {
    if (file_ == nullptr)
        return;
    std::fclose(file_);
    file_ = nullptr;
    ::unlink(filePath_.c_str());
    filePath_ = finishedPath_;
    filedLines_ = filedBefore_;
}

bool RunLog::SaveToFile(const std::string& path, std::string* error) const {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        if (error)
            *error = "Cannot create file \"" + path + "\". " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    for (size_t i = first_; i < size() && ok; ++i) {
        const std::string_view line = Line(i);
        ok = (line.empty() || std::fwrite(line.data(), 1, line.size(), f) == line.size()) &&
             std::fwrite("\r\n", 1, 2, f) == 2;
    }
    if (std::fclose(f) != 0)
        ok = false;
    if (!ok && error)
        *error = "Error writing file \"" + path + "\". " + std::strerror(errno);
    return ok;
}

}  // namespace dbr
