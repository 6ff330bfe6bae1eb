#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dbr {

// Random-access bytes of one file (or of memory, for tests and fuzzing).
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual uint64_t Size() const = 0;
    // Copies up to n bytes from `position`; returns how many arrived.
    virtual std::size_t ReadAt(uint64_t position, uint8_t* target, std::size_t n) = 0;
};

// The bytes of a plain file, read with pread; ok() is false and Size() 0 when it cannot
// be opened or is not a plain file.
class FileByteSource : public ByteSource {
  public:
    explicit FileByteSource(const std::string& path);
    ~FileByteSource() override;
    FileByteSource(const FileByteSource&) = delete;
    FileByteSource& operator=(const FileByteSource&) = delete;
    bool ok() const { return fd_ >= 0; }
    uint64_t Size() const override { return size_; }
    std::size_t ReadAt(uint64_t position, uint8_t* target, std::size_t n) override;

  private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

class MemoryByteSource : public ByteSource {
  public:
    MemoryByteSource(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    uint64_t Size() const override { return size_; }
    std::size_t ReadAt(uint64_t position, uint8_t* target, std::size_t n) override;

  private:
    const uint8_t* data_;
    std::size_t size_;
};

// How the first frame's fragments end when the offset table does not say.
enum class FrameEnd {
    JpegMarker,   // the fragment whose data ends with the end-of-image marker FF D9
    OneFragment,  // one fragment per frame (RLE)
};

// Collects the bytes of the first frame of encapsulated pixel data whose items (offset
// table first) begin at `offset`: all fragments of a single-frame object; the fragments
// before the second offset of the offset table; without offsets, as `end` says. Reads
// only the item headers up to the end of the first frame and that frame's fragments, and
// no more than `maxBytes` of them. Returns the empty text and the bytes in `frame`, or the
// reason why there is no frame.
std::string FirstFrameBytes(ByteSource& source, uint64_t offset, int frames, FrameEnd end,
                            uint64_t maxBytes, std::vector<uint8_t>& frame);

}  // namespace dbr
