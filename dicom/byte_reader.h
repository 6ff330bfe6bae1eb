#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace dbr {

// How ReadBytes delivers bytes: numeric reads (group and element numbers, lengths,
// numeric values, palette entries) are reversed in big-endian mode; raw reads (preamble,
// magic, VR letters, texts, skipped bytes) never are.
enum class ReadMode { NumericRead, RawRead };

// The file being read and the copy of its first bytes in memory. Positions and sizes
// are 64-bit, so files beyond 2 GiB are read like any other.
class StreamReader {
  public:
    static constexpr uint16_t kMaxBufferSize = 49152;
    // The buffer's first fill, and the steps of later ones.
    static constexpr int64_t kFirstLoad = 8192;
    static constexpr int64_t kLoadStep = 8192;

    StreamReader() = default;
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;
    ~StreamReader() { Close(); }

    // A file opened, and its first bytes read, before its reader came to it: by a thread
    // that only opens files, so that the opens of many files wait side by side (on a
    // share each waits a round trip). Closed when dropped unused.
    struct Opened {
        Opened() = default;
        Opened(Opened&& other) noexcept { *this = std::move(other); }
        Opened& operator=(Opened&& other) noexcept;
        Opened(const Opened&) = delete;
        Opened& operator=(const Opened&) = delete;
        ~Opened();
        std::string path;
        int fd = -1;
        int64_t size = 0;
        std::vector<uint8_t> head;  // the first bytes of the file (at most kFirstLoad)
    };
    // Opens the file as Open does and reads its first bytes; fd -1 when it does not open
    // (the reader then opens it itself and meets the failure there).
    static Opened OpenAhead(const std::string& filePath);
    // The next Open of the same path takes this file instead of opening it again.
    void Give(Opened file) { given_ = std::move(file); }

    // Opens the file read-only; false when it cannot be opened.
    bool Open(const std::string& filePath);
    // Closes the file; false when closing failed.
    bool Close();
    bool IsOpen() const { return fd_ >= 0; }
    // The size of the open file (0 when none is open).
    int64_t FileSize() const { return fileSize_; }

    // Makes a zero-filled ReadBuffer of BufferSize bytes and fills its front with the
    // first bytes of the file. False when the file is not open or the read fails; a
    // file shorter than the buffer fills only its front and the rest reads as 0.
    bool FillBuffer(uint16_t bufferSize);
    // Makes the buffer a copy of the given bytes, as if they were the file's first ones
    // (for reading an object held in memory).
    void FillBufferFrom(const uint8_t* bytes, uint16_t size) {
        BufferSize = size;
        ReadBuffer.assign(bytes, bytes + size);
        loaded_ = size;
    }
    void ReleaseBuffer();
    // Reads from these bytes from now on instead of the file (an object inflated in
    // memory), until Close. Positions are offsets into them.
    void UseMemory(std::shared_ptr<const std::vector<uint8_t>> bytes) {
        memory_ = std::move(bytes);
        fileSize_ = memory_ ? static_cast<int64_t>(memory_->size()) : 0;
        loaded_ = 0;
    }

    // Delivers count bytes from StreamPos into destination; true when all arrived.
    bool ReadBytes(void* destination, int64_t count, ReadMode mode) {
        // Most reads of a header lie in the part of the buffer already filled.
        if (count > 0 && StreamPos >= 0 && StreamPos + count <= loaded_ &&
            StreamPos + count < static_cast<int64_t>(BufferSize) &&
            (mode == ReadMode::RawRead || !BigEndianMode)) {
            std::memcpy(destination, ReadBuffer.data() + StreamPos, static_cast<size_t>(count));
            StreamPos += count;
            return true;
        }
        return ReadBytesAnywhere(destination, count, mode);
    }
    bool ReadU16(uint16_t& value) { return ReadBytes(&value, 2, ReadMode::NumericRead); }
    bool ReadI32(int32_t& value) { return ReadBytes(&value, 4, ReadMode::NumericRead); }
    // Reads and discards n bytes: up to 1024 as one raw read, more as if read one byte
    // at a time, but done as one move of the position. Nothing for 0 or less.
    void Drop(int64_t n);
    // Positions the file at StreamPos; false when no file is open or the position is
    // negative.
    bool PositionFile() const { return fd_ >= 0 && StreamPos >= 0; }

    std::string path;                 // the path given to the reader, cut at 255 characters
    std::vector<uint8_t> ReadBuffer;  // copy of the first BufferSize bytes of the file (it
                                      // may be larger: what lies past them is not the file's)
    uint16_t BufferSize = 0;          // capacity of ReadBuffer
    int64_t StreamPos = 0;            // file offset of the next byte to read
    bool BigEndianMode = false;       // numeric reads reverse their bytes
    bool EofHit = false;              // a read met the end of the file
    bool BigEndianAttempt = false;    // the second, big-endian attempt of a read

  private:
    bool ReadBytesAnywhere(void* destination, int64_t count, ReadMode mode);
    bool InBuffer(int64_t pos, int64_t count) const {
        return pos >= 0 && pos + count < static_cast<int64_t>(BufferSize) &&
               pos + count <= static_cast<int64_t>(ReadBuffer.size());
    }
    // The buffer is filled from the file as far as reads reach into it (most objects end
    // their header long before the buffer's end, in front of the pixel data): false
    // when the file could not be read.
    bool Load(int64_t end);
    // How far ReadBuffer holds the file's bytes (or the zeros past its end).
    int64_t loaded_ = 0;
    // Reads count bytes of the file at offset pos; the number that arrived, -1 on error.
    int64_t ReadFileAt(int64_t pos, void* destination, int64_t count) const;

    int fd_ = -1;
    int64_t fileSize_ = 0;
    Opened given_;               // opened ahead, for the next Open of its path
    std::vector<uint8_t> head_;  // of the open file, read ahead; not in the buffer yet
    std::shared_ptr<const std::vector<uint8_t>> memory_;
};

}  // namespace dbr
