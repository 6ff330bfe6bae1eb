#include "dicom/byte_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace dbr {

namespace {

// Opens a plain file read-only: -1 when it does not open or is no plain file.
int OpenPlainFile(const std::string& path, int64_t& size) {
    // Opened without blocking: a FIFO or device under an image's name would otherwise
    // wait in open() for a writer. Only a plain file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    // The flag has no effect on a plain file's reads: it stays (two system calls a file
    // fewer).
    size = static_cast<int64_t>(st.st_size);
    return fd;
}

}  // namespace

StreamReader::Opened& StreamReader::Opened::operator=(Opened&& other) noexcept {
    if (this != &other) {
        if (fd >= 0)
            ::close(fd);
        path = std::move(other.path);
        fd = std::exchange(other.fd, -1);
        size = other.size;
        head = std::move(other.head);
    }
    return *this;
}

StreamReader::Opened::~Opened() {
    if (fd >= 0)
        ::close(fd);
}

StreamReader::Opened StreamReader::OpenAhead(const std::string& filePath) {
    Opened file;
    file.path = filePath;
    file.fd = OpenPlainFile(filePath, file.size);
    if (file.fd < 0)
        return file;
    // Only the header is wanted: without this the system would read far ahead into the
    // pixel data, a share's bandwidth spent on bytes no one reads.
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_RANDOM);
    file.head.resize(static_cast<std::size_t>(std::clamp<int64_t>(file.size, 0, kFirstLoad)));
    std::size_t done = 0;
    while (done < file.head.size()) {
        const ssize_t n = ::pread(file.fd, file.head.data() + done, file.head.size() - done,
                                  static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // What did not arrive is read by the reader itself.
    file.head.resize(done);
    return file;
}

bool StreamReader::Open(const std::string& filePath) {
    Close();
    if (given_.fd >= 0 && given_.path == filePath) {
        fd_ = std::exchange(given_.fd, -1);
        fileSize_ = given_.size;
        head_ = std::move(given_.head);
        given_ = Opened();
        return true;
    }
    given_ = Opened();
    fd_ = OpenPlainFile(filePath, fileSize_);
    return fd_ >= 0;
}

bool StreamReader::Close() {
    if (fd_ < 0) {
        return true;
    }
    int result = ::close(fd_);
    fd_ = -1;
    fileSize_ = 0;
    head_.clear();
    memory_.reset();
    return result == 0;
}

bool StreamReader::FillBuffer(uint16_t bufferSize) {
    BufferSize = bufferSize;
    // Bytes past what is loaded are never read: the storage is not cleared first.
    if (ReadBuffer.size() < bufferSize)
        ReadBuffer.resize(bufferSize);
    loaded_ = 0;
    if (fd_ < 0)
        return false;
    if (!head_.empty() && !memory_) {
        // The bytes read when the file was opened ahead; the rest comes from the file.
        const std::size_t n = std::min(head_.size(), std::size_t{bufferSize});
        std::memcpy(ReadBuffer.data(), head_.data(), n);
        loaded_ = static_cast<int64_t>(n);
        head_.clear();
    }
    return Load(std::min<int64_t>(kFirstLoad, bufferSize));
}

bool StreamReader::Load(int64_t end) {
    const int64_t capacity = std::min<int64_t>(BufferSize, static_cast<int64_t>(ReadBuffer.size()));
    end = std::min<int64_t>(end, capacity);
    if (end <= loaded_)
        return true;
    // Whole pages at a time, to the buffer's end at most.
    end = std::min<int64_t>((end + kLoadStep - 1) / kLoadStep * kLoadStep, capacity);
    const int64_t got = ReadFileAt(loaded_, ReadBuffer.data() + loaded_, end - loaded_);
    if (got < 0)
        return false;
    // Past a short file's end the buffer holds zeros.
    std::memset(ReadBuffer.data() + loaded_ + got, 0, static_cast<size_t>(end - loaded_ - got));
    loaded_ = end;
    return true;
}

void StreamReader::ReleaseBuffer() {
    // The storage stays for the next file (at most 48 KiB); nothing of it is loaded.
    loaded_ = 0;
}

int64_t StreamReader::ReadFileAt(int64_t pos, void* destination, int64_t count) const {
    if (fd_ < 0 || pos < 0) {
        return -1;
    }
    auto* out = static_cast<uint8_t*>(destination);
    if (memory_) {
        const int64_t size = static_cast<int64_t>(memory_->size());
        const int64_t n = std::clamp<int64_t>(size - pos, 0, count);
        if (n > 0)
            std::memcpy(out, memory_->data() + pos, static_cast<size_t>(n));
        return n;
    }
    int64_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd_, out + done, static_cast<size_t>(count - done),
                            static_cast<off_t>(pos + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return done > 0 ? done : -1;
        }
        if (n == 0) {
            break;
        }
        done += n;
    }
    return done;
}

bool StreamReader::ReadBytesAnywhere(void* destination, int64_t count, ReadMode mode) {
    if (count <= 0) {
        return false;
    }
    auto* out = static_cast<uint8_t*>(destination);
    if (BigEndianMode && mode == ReadMode::NumericRead) {
        // One byte at a time, the first byte of the stream to the last place.
        for (int64_t i = count - 1; i >= 0; --i) {
            if (InBuffer(StreamPos, count) && Load(StreamPos + 1)) {
                out[i] = ReadBuffer[static_cast<size_t>(StreamPos)];
            } else if (StreamPos < 0 || StreamPos >= fileSize_ ||
                       ReadFileAt(StreamPos, &out[i], 1) != 1) {
                EofHit = true;
                return false;
            }
            ++StreamPos;
        }
        return true;
    }
    if (InBuffer(StreamPos, count)) {
        if (!Load(StreamPos + count))
            return false;
        std::memcpy(out, ReadBuffer.data() + StreamPos, static_cast<size_t>(count));
    } else {
        if (StreamPos < 0 || StreamPos >= fileSize_) {
            EofHit = true;
            return false;
        }
        if (ReadFileAt(StreamPos, out, count) != count) {
            return false;
        }
    }
    StreamPos += count;
    return true;
}

void StreamReader::Drop(int64_t n) {
    if (n <= 0) {
        return;
    }
    if (n <= 1024) {
        uint8_t scratch[1024];
        ReadBytes(scratch, n, ReadMode::RawRead);
        return;
    }
    // As n reads of one byte: the bytes held in the buffer (up to its last but one,
    // zeros past a short file's end) and then the file's bytes are passed over; the
    // first byte that neither holds ends the reads with EofHit.
    int64_t reachable = std::max<int64_t>(fileSize_, static_cast<int64_t>(BufferSize) - 1);
    if (StreamPos < 0) {
        EofHit = true;
        return;
    }
    if (StreamPos + n > reachable) {
        StreamPos = std::max(StreamPos, reachable);
        EofHit = true;
        return;
    }
    StreamPos += n;
}

}  // namespace dbr
