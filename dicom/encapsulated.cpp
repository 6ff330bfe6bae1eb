#include "dicom/encapsulated.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace dbr {

// Opened without blocking, so that a FIFO of that name is refused instead of waited on;
// only a plain file is read.
FileByteSource::FileByteSource(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    struct stat st {};
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    if (fd_ >= 0 && st.st_size > 0)
        size_ = static_cast<uint64_t>(st.st_size);
}

FileByteSource::~FileByteSource() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::size_t FileByteSource::ReadAt(uint64_t position, uint8_t* target, std::size_t n) {
    if (n == 0 || fd_ < 0 || position >= size_)
        return 0;
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd_, target + got, n - got, static_cast<off_t>(position + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

std::size_t MemoryByteSource::ReadAt(uint64_t position, uint8_t* target, std::size_t n) {
    if (n == 0 || position >= size_)
        return 0;
    const std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(n, size_ - position));
    std::memcpy(target, data_ + position, count);
    return count;
}

namespace {

constexpr uint32_t kItem = 0xE000FFFE;       // (FFFE,E000) as its four little-endian bytes
constexpr uint32_t kDelimiter = 0xE0DDFFFE;  // (FFFE,E0DD)

uint32_t Little32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct ItemHeader {
    uint32_t tag = 0;
    uint32_t length = 0;
};

// Item headers read through a window of the source: a list of many small fragments
// costs one read per window, not one per fragment.
class HeaderReader {
  public:
    explicit HeaderReader(ByteSource& source) : source_(source) {}

    bool Read(uint64_t position, ItemHeader& header) {
        if (position < start_ || position + 8 > start_ + length_) {
            start_ = position;
            length_ = source_.ReadAt(position, window_, sizeof window_);
            if (length_ < 8)
                return false;
        }
        const uint8_t* p = window_ + (position - start_);
        header.tag = Little32(p);
        header.length = Little32(p + 4);
        return true;
    }

  private:
    ByteSource& source_;
    uint8_t window_[4096];
    uint64_t start_ = 0;
    std::size_t length_ = 0;
};

// The start of a code stream (JPEG and JPEG-LS, JPEG 2000, JP2): no offset table starts
// so, as its first offset is 0.
bool StartsCodeStream(ByteSource& source, uint64_t position) {
    uint8_t b[8] = {};
    const std::size_t n = source.ReadAt(position, b, sizeof b);
    return (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) ||
           (n >= 4 && b[0] == 0xFF && b[1] == 0x4F && b[2] == 0xFF && b[3] == 0x51) ||
           (n >= 8 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0x0C && b[4] == 0x6A &&
            b[5] == 0x50);
}

// The data of a JPEG, JPEG-LS or JPEG 2000 code stream ends with FF D9, perhaps followed
// by one byte of padding.
bool EndsWithEndMarker(const std::vector<uint8_t>& bytes, std::size_t from) {
    std::size_t end = bytes.size();
    if (end > from && bytes[end - 1] == 0x00)
        --end;
    return end >= from + 2 && bytes[end - 2] == 0xFF && bytes[end - 1] == 0xD9;
}

}  // namespace

std::string FirstFrameBytes(ByteSource& source, uint64_t offset, int frames, FrameEnd end,
                            uint64_t maxBytes, std::vector<uint8_t>& frame) {
    frame.clear();
    const uint64_t fileSize = source.Size();
    HeaderReader headers(source);
    ItemHeader header;
    if (!headers.Read(offset, header) || header.tag != kItem)
        return "no offset table";
    if (header.length == 0xFFFFFFFFu || header.length > fileSize - offset - 8)
        return "offset table past the end of the file";
    // Some writers leave the offset table out: the first item is then the first
    // fragment.
    const bool noTable = header.length >= 8 && StartsCodeStream(source, offset + 8);
    // The second offset, where the second frame begins, is all the table gives here.
    uint64_t secondFrame = std::numeric_limits<uint64_t>::max();
    const bool tableGiven = frames > 1 && header.length >= 8 && !noTable;
    if (tableGiven) {
        uint8_t bytes[4];
        if (source.ReadAt(offset + 8 + 4, bytes, 4) != 4)
            return "offset table past the end of the file";
        secondFrame = Little32(bytes);
    }
    uint64_t position = noTable ? offset : offset + 8 + header.length;
    const uint64_t firstFragment = position;

    while (true) {
        // The next frame begins where the table says: its item is not read.
        if (tableGiven && position - firstFragment >= secondFrame)
            break;
        if (!headers.Read(position, header)) {
            // A missing delimiter ends the data like the delimiter.
            if (frame.empty())
                return "no fragment";
            break;
        }
        if (header.tag == kDelimiter)
            break;
        if (header.tag != kItem)
            return frame.empty() ? "no fragment" : "broken fragment list";
        const uint64_t start = position + 8;
        if (header.length == 0xFFFFFFFFu || header.length > fileSize - start)
            return "fragment past the end of the file";
        if (frame.size() + uint64_t(header.length) > maxBytes)
            return "frame too large";
        const std::size_t before = frame.size();
        frame.resize(before + header.length);
        if (header.length > 0 &&
            source.ReadAt(start, frame.data() + before, header.length) != header.length)
            return "fragment cannot be read";
        position = start + header.length;
        if (frames > 1 && !tableGiven) {
            if (end == FrameEnd::OneFragment || EndsWithEndMarker(frame, before))
                break;
        }
    }
    if (frame.empty())
        return "no fragment";
    return {};
}

}  // namespace dbr
