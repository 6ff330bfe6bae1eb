/*
 * Rebuilds an object with a deflated data set in memory: the bytes before the data set are copied
 * as they are and the inflated ones appended. InflateDataSet chooses zlib or raw deflate from the
 * first two bytes, then Inflate grows that same vector. A failed zlib pass is repeated as raw only
 * if it appended nothing. Output gained before a failure is kept, so bytes and problem can both be
 * set.
 */
#include "dicom/deflate.h"

#include <zlib.h>

#include <algorithm>

namespace dbr {

namespace {

constexpr std::size_t kInputChunk = 65536;

// A zlib header: compression method 8 and a check value that makes the first two bytes a
// multiple of 31.
bool LooksLikeZlib(const uint8_t* p, std::size_t n) {
    // For 78 9C the low half of 0x78 is 8, the high half is 7, and 0x789C = 30876 = 31 * 996.
    return n >= 2 && (p[0] & 0x0F) == 8 && (p[0] >> 4) <= 7 && ((p[0] << 8) | p[1]) % 31 == 0;
}

// Inflates from `file` at `start` after the `prefix` bytes already in `out`. Returns
// the empty text, or the problem.
std::string Inflate(ByteSource& file, uint64_t start, int windowBits, std::size_t maxBytes,
                    std::vector<uint8_t>& out, std::size_t prefix) {
    z_stream z{};
    if (inflateInit2(&z, windowBits) != Z_OK)
        return "the inflater could not be started";
    std::vector<uint8_t> input(kInputChunk);
    const uint64_t end = file.Size();
    uint64_t position = start;
    out.resize(prefix);
    std::string problem;
    bool outputFull = false;  // the last step filled its room: more may come without input
    for (;;) {
        // After a step that filled its room, zlib may still hold output, so the next step runs
        // without a read; else the file could seem to end early.
        if (z.avail_in == 0 && !outputFull) {
            if (position >= end) {
                problem = "the deflated data set ends early";
                break;
            }
            const std::size_t got = file.ReadAt(position, input.data(),
                                                std::min<uint64_t>(input.size(), end - position));
            if (got == 0) {
                problem = "the file could not be read";
                break;
            }
            position += got;
            z.next_in = input.data();
            z.avail_in = static_cast<uInt>(got);
        }
        const std::size_t used = out.size();
        if (used >= maxBytes + prefix) {
            problem = "the inflated data set is larger than " + std::to_string(maxBytes >> 20) +
                      " MB; the rest is not read";
            break;
        }
        // The room doubles the vector, but is at least 64 KB: from 1000 bytes it grows to 66536,
        // then to 133072. The second limit keeps the inflated part within maxBytes.
        const std::size_t room =
            std::min<std::size_t>(std::max<std::size_t>(used, 65536), maxBytes + prefix - used);
        out.resize(used + room);
        z.next_out = out.data() + used;
        z.avail_out = static_cast<uInt>(room);
        const int status = inflate(&z, Z_NO_FLUSH);
        outputFull = z.avail_out == 0;
        out.resize(used + (room - z.avail_out));
        if (status == Z_STREAM_END)
            break;
        // Z_BUF_ERROR only means that no progress was possible, as when nothing was left after a
        // full step; outputFull is then false and the loop reads on.
        if (status != Z_OK && status != Z_BUF_ERROR) {
            problem = "the deflated data set is damaged";
            break;
        }
    }
    inflateEnd(&z);
    return problem;
}

}  // namespace

InflatedObject InflateDataSet(ByteSource& file, uint64_t dataSetStart, std::size_t maxBytes) {
    InflatedObject result;
    const uint64_t size = file.Size();
    if (dataSetStart > size)
        return result;
    auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<std::size_t>(dataSetStart));
    if (file.ReadAt(0, bytes->data(), bytes->size()) != bytes->size())
        return result;
    uint8_t head[2] = {0, 0};
    const std::size_t headBytes = file.ReadAt(dataSetStart, head, 2);
    // Negative window bits make zlib expect raw deflate, without header or checksum.
    const int windowBits = LooksLikeZlib(head, headBytes) ? MAX_WBITS : -MAX_WBITS;
    result.problem = Inflate(file, dataSetStart, windowBits, maxBytes, *bytes, dataSetStart);
    if (!result.problem.empty() && windowBits == MAX_WBITS && bytes->size() == dataSetStart) {
        // Two bytes that only looked like a zlib header: raw deflate after all.
        result.problem = Inflate(file, dataSetStart, -MAX_WBITS, maxBytes, *bytes, dataSetStart);
    }
    if (bytes->size() == dataSetStart)
        return InflatedObject{nullptr, result.problem};
    bytes->shrink_to_fit();
    result.bytes = std::move(bytes);
    return result;
}

}  // namespace dbr
