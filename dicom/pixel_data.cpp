#include "dicom/pixel_data.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "dicom/deflate.h"
#include "dicom/encapsulated.h"
#include "dicom/frame_decoder.h"
#include "dicom/ybr_full.h"

namespace dbr {

namespace {

// Frames above this size are checked against the memory the system reports as available
// before they are allocated, so that a lying header cannot drive the process into the
// out-of-memory killer.
constexpr uint64_t kCheckAvailableAbove = uint64_t(64) << 20;

// MemAvailable of /proc/meminfo in bytes, or the largest value when it cannot be read.
uint64_t AvailableMemory() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kb = 0;
    std::string unit;
    while (in >> key >> kb >> unit) {
        if (key == "MemAvailable:")
            return kb * 1024;
    }
    return std::numeric_limits<uint64_t>::max();
}

// The record's icon bitmap is released whenever the pixels it was made from change.
void ReleaseIconBitmap(tDIcomRec& record) {
    if (record.IconBits != nullptr) {
        record.IconBits = nullptr;
        record.IconMemory.reset();
    }
}

int BytesPerPixel(const tDIcomRec& record) {
    return (int(record.SamplesPerPixel) * int(record.BitsAllocated)) / 8;
}

// A new uninitialised block; the caller zeroes whatever it does not fill.
bool TakeBlock(tPixelBuffer& buffer, size_t size) {
    buffer.Handle.reset(new (std::nothrow) uint8_t[std::max<size_t>(size, 1)]);
    if (!buffer.Handle)
        return false;
    buffer.Data = buffer.Handle.get();
    buffer.Size = static_cast<int32_t>(size);
    return true;
}

// The value text of the object's own first element with this tag, without the padding.
std::string FirstValue(const tDIcomRec& record, uint16_t group, uint16_t element) {
    for (const tElementEntry& entry : record.ElementList) {
        if (entry.Group == group && entry.Element == element && entry.Depth == 0) {
            std::string text(entry.Value);
            while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
                text.pop_back();
            return text;
        }
    }
    return {};
}

// Readies `got` bytes of samples for the icon as they arrive: byte order and the
// ten-bit CR rule.
void PrepareSamples(tDIcomRec& record, uint8_t* target, size_t got, bool swap) {
    // Only samples of more than 8 bits have a byte order: 8-bit data is stored byte by
    // byte in either transfer syntax.
    if (swap && record.BigEndian && (record.BitsAllocated > 8 || record.WideSampleBits > 0))
        SwapBytePairs(target, std::ptrdiff_t(got));
    if (record.BitsAllocated == 16 && record.Modality == "CR" && record.RescaleIntercept != 0.0f &&
        record.PixelRepresentation == 0 && record.BitsStored == 10) {
        record.BitsStored = 12;
        record.LargestPixelValue = 4095;
    }
}

// Signed 8-bit samples are shown without a window, as unsigned ones are: the type's
// range, -128 to 127, becomes 0 to 255 (after sign extension from fewer stored bits).
void MoveSigned8BitRangeUp(tDIcomRec& record, uint8_t* data, size_t size) {
    const int bits = record.BitsStored;
    const bool extend = bits >= 1 && bits < 8 && record.HighBit == bits - 1;
    const int unused = 8 - bits;
    for (size_t i = 0; i < size; ++i) {
        int v = static_cast<int8_t>(data[i]);
        if (extend)
            v = static_cast<int8_t>(uint8_t(unsigned(data[i]) << unused)) >> unused;
        data[i] = static_cast<uint8_t>(v + 128);
    }
    record.SmallestPixelValue = std::clamp(record.SmallestPixelValue + 128, 0, 255);
    if (record.LargestPixelValue != -9999)  // not still to be set
        record.LargestPixelValue = std::clamp(record.LargestPixelValue + 128, 0, 255);
    record.RescaleIntercept -= 128.0f * record.RescaleSlope;
    // The samples are unsigned now.
    record.PixelRepresentation = 0;
}

// Samples of 9 to 16 bits in a loaded frame move up by a negative smallest pixel value,
// so that the icon's window table can take them as unsigned numbers. Signed samples
// (pixel representation 1) are first sign-extended from their stored bits, and their
// smallest value is the frame's own when the object gives none as small. The rescale
// intercept moves down by the same amount in rescaled units, so that a sample's
// rescaled value, and with it the object's window, stays what it was.
void MoveRangeUp(tDIcomRec& record, uint8_t* data, size_t size) {
    if (record.BitsAllocated == 8 && record.SamplesPerPixel == 1 &&
        record.PixelRepresentation == 1) {
        MoveSigned8BitRangeUp(record, data, size);
        return;
    }
    if (record.BitsAllocated <= 8 || record.BitsAllocated > 16)
        return;
    int64_t smallest = record.SmallestPixelValue;
    if (record.PixelRepresentation == 1) {
        const int bits = record.BitsStored;
        const bool extend = bits >= 9 && bits < 16 && record.HighBit == bits - 1;
        const size_t samples = size / 2;
        int32_t low = std::numeric_limits<int32_t>::max();
        for (size_t i = 0; i < samples; ++i) {
            uint8_t* p = data + 2 * i;
            int32_t v = static_cast<int16_t>(uint16_t(p[0] | (p[1] << 8)));
            if (extend) {
                const int unused = 16 - bits;
                v = static_cast<int16_t>(uint16_t(uint32_t(v) << unused)) >> unused;
                p[0] = static_cast<uint8_t>(v & 0xFF);
                p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
            }
            low = std::min(low, v);
        }
        if (samples > 0)
            smallest = std::min<int64_t>(smallest, low);
    }
    if (smallest >= 0)
        return;
    ShiftSamples(data, std::ptrdiff_t(size), static_cast<int32_t>(smallest));
    const int64_t largest = int64_t(record.LargestPixelValue) - smallest;
    record.LargestPixelValue =
        static_cast<int32_t>(std::min<int64_t>(largest, std::numeric_limits<int32_t>::max()));
    record.RescaleIntercept += static_cast<float>(smallest) * record.RescaleSlope;
    record.SmallestPixelValue = 0;
    // The samples are unsigned now.
    record.PixelRepresentation = 0;
}

// The photometric interpretation as the object gives it.
std::string PhotometricText(const tDIcomRec& record) {
    return FirstValue(record, 0x0028, 0x0004);
}

// Uncompressed YBR_FULL_422: every two pixels are stored as Y Y Cb Cr.
bool IsNativeYbr422(const tDIcomRec& record) {
    return record.SamplesPerPixel == 3 && record.BitsAllocated == 8 && !record.Compressed &&
           record.EncapsulatedPixelOffset <= 0 && PhotometricText(record) == "YBR_FULL_422";
}

// The bytes of one frame as the pixel data holds it (uncompressed) or as the codec gives
// it (compressed): 16-bit colour samples before they are narrowed, subsampled
// chrominance before it is spread over both pixels of a pair.
uint64_t StoredFrameSize(const tDIcomRec& record) {
    const uint64_t pixels = uint64_t(record.Columns) * uint64_t(record.Rows);
    if (record.WideSampleBits > 0)
        return pixels * 3 * (record.WideSampleBits / 8);
    if (IsNativeYbr422(record))
        return pixels * 2;
    return pixels * uint64_t(std::max(BytesPerPixel(record), 0));
}

// Three 16- or 32-bit samples a pixel become three 8-bit ones, their stored bits' top
// eight; `size` is the bytes of wide samples. 32-bit samples of a big-endian file have
// their byte pairs in order and their two halves swapped, as the load leaves them. Works
// forward in place.
void NarrowRgbSamplesTo8Bits(const tDIcomRec& record, uint8_t* data, size_t size) {
    const int bits = record.WideSampleBits;
    const int drop = std::clamp(int(record.BitsStored) - 8, 0, bits - 8);
    if (bits == 32) {
        const bool halvesSwapped = record.BigEndian;
        for (size_t i = 0; i < size / 4; ++i) {
            const uint8_t* q = data + 4 * i;
            const uint32_t first = uint32_t(q[0]) | uint32_t(q[1]) << 8;
            const uint32_t second = uint32_t(q[2]) | uint32_t(q[3]) << 8;
            const uint32_t v = halvesSwapped ? (first << 16 | second) : (second << 16 | first);
            data[i] = static_cast<uint8_t>(std::min(v >> drop, 255u));
        }
        return;
    }
    for (size_t i = 0; i < size / 2; ++i) {
        const unsigned v = unsigned(data[2 * i] | (data[2 * i + 1] << 8)) >> drop;
        data[i] = static_cast<uint8_t>(std::min(v, 255u));
    }
}

// Y Y Cb Cr for every two pixels becomes Y Cb Cr for each; `pixels` pixels, whose
// subsampled bytes fill the block's first 2 x `pixels` bytes. Works backward in place.
void SpreadChrominance(uint8_t* data, size_t pixels) {
    const size_t pairs = pixels / 2;
    if (pixels % 2 == 1) {
        // An odd last pixel has only its luminance.
        const uint8_t y = data[4 * pairs];
        uint8_t* out = data + 6 * pairs;
        out[0] = y;
        out[1] = 128;
        out[2] = 128;
    }
    for (size_t k = pairs; k-- > 0;) {
        const uint8_t y0 = data[4 * k], y1 = data[4 * k + 1];
        const uint8_t cb = data[4 * k + 2], cr = data[4 * k + 3];
        uint8_t* out = data + 6 * k;
        out[0] = y0;
        out[1] = cb;
        out[2] = cr;
        out[3] = y1;
        out[4] = cb;
        out[5] = cr;
    }
}

std::optional<FirstFrameJob> JobOf(const tDIcomRec& record, int minEdge) {
    FirstFrameJob job;
    job.minEdge = minEdge;
    job.format.transferSyntax = FirstValue(record, 0x0002, 0x0010);
    if (!CanDecodeFrames(job.format.transferSyntax) || record.EncapsulatedPixelOffset <= 0)
        return std::nullopt;
    job.format.photometric = FirstValue(record, 0x0028, 0x0004);
    job.format.columns = record.Columns;
    job.format.rows = record.Rows;
    job.format.samplesPerPixel = record.SamplesPerPixel;
    job.format.bitsAllocated =
        record.WideSampleBits > 0 ? int(record.WideSampleBits) : int(record.BitsAllocated);
    job.format.bitsStored = record.BitsStored;
    job.format.highBit = record.HighBit;
    job.format.pixelRepresentation = record.PixelRepresentation;
    job.format.planarConfiguration = std::max(record.PlanarConfiguration, 0);
    job.path = record.FileName.str();
    job.itemsOffset = record.EncapsulatedPixelOffset;
    job.frames = std::max<int>(record.NumberOfFrames, 1);
    return job;
}

// Decodes the job's frame into `data` as uncompressed little-endian interleaved pixels.
// Returns the empty text or the reason.
std::string DecodeInto(const FirstFrameJob& job, uint8_t* data, size_t size, uint64_t maxFrameBytes,
                       FrameSize& decoded) {
    std::vector<uint8_t> bytes;
    const std::string reason = ReadFirstFrame(job, maxFrameBytes, bytes);
    if (!reason.empty())
        return reason;
    return DecodeFrame(job.format, bytes.data(), bytes.size(), data, size, job.minEdge, &decoded);
}

// Decodes the first frame of the record's encapsulated pixel data into `data`.
std::string DecodeFirstFrameOf(const tDIcomRec& record, uint8_t* data, size_t size,
                               uint64_t maxFrameBytes, int minEdge, FrameSize& decoded) {
    std::optional<FirstFrameJob> job = JobOf(record, minEdge);
    if (!job) {
        const std::string syntax = FirstValue(record, 0x0002, 0x0010);
        if (!CanDecodeFrames(syntax))
            return "unsupported transfer syntax " + syntax;
        return "no encapsulated pixel data";
    }
    job->frameSize = size;
    return DecodeInto(*job, data, size, maxFrameBytes, decoded);
}

}  // namespace

std::string ReadFirstFrame(const FirstFrameJob& job, uint64_t maxFrameBytes,
                           std::vector<uint8_t>& bytes) {
    FileByteSource file(job.path);
    if (!file.ok())
        return "file cannot be opened";
    // A JPEG XL code stream has no end marker of JPEG's: a frame is a fragment, as in RLE.
    const FrameEnd end = job.format.transferSyntax == "1.2.840.10008.1.2.5" ||
                                 IsJpegXlSyntax(job.format.transferSyntax)
                             ? FrameEnd::OneFragment
                             : FrameEnd::JpegMarker;
    // A compressed frame is no larger than the file, nor (but for a few bytes) than
    // the uncompressed frame would be in the worst case of RLE.
    const uint64_t maxBytes =
        std::min<uint64_t>(maxFrameBytes, uint64_t(job.frameSize) * 2 + 65536);
    return FirstFrameBytes(file, uint64_t(job.itemsOffset), job.frames, end, maxBytes, bytes);
}

std::optional<FirstFrameJob> FirstFrameJobOf(const tDIcomRec& record, uint64_t maxFrameBytes,
                                             int minEdge) {
    if (record.RawPixelExport)
        return std::nullopt;
    std::optional<FirstFrameJob> job = JobOf(record, minEdge);
    if (!job)
        return std::nullopt;
    const uint64_t frameSize = StoredFrameSize(record);
    if (frameSize == 0 || frameSize > maxFrameBytes ||
        frameSize > uint64_t(std::numeric_limits<int32_t>::max()) ||
        frameSize > kCheckAvailableAbove) {
        return std::nullopt;
    }
    job->frameSize = static_cast<size_t>(frameSize);
    return job;
}

DecodedFrame DecodeFirstFrame(const FirstFrameJob& job, uint64_t maxFrameBytes) {
    DecodedFrame frame;
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[std::max<size_t>(job.frameSize, 1)]);
    if (!data)
        return frame;  // for no job: the load decodes the frame itself
    frame.job = job;
    try {
        frame.reason = DecodeInto(job, data.get(), job.frameSize, maxFrameBytes, frame.size);
    } catch (...) {
        frame.reason = "the codec failed";
    }
    if (frame.reason.empty())
        frame.data = std::move(data);
    return frame;
}

void SwapBytePairs(uint8_t* data, std::ptrdiff_t count) {
    if (data == nullptr || count <= 0)
        return;
    const std::ptrdiff_t pairs = count / 2;
    for (std::ptrdiff_t i = 0; i < pairs; ++i)
        std::swap(data[2 * i], data[2 * i + 1]);
}

void ShiftSamples(uint8_t* data, std::ptrdiff_t count, int32_t smallest) {
    if (data == nullptr || count <= 0)
        return;
    const std::ptrdiff_t samples = count / 2;
    for (std::ptrdiff_t i = 0; i < samples; ++i) {
        uint8_t* p = data + 2 * i;
        const int16_t v = static_cast<int16_t>(uint16_t(p[0] | (p[1] << 8)));
        const uint16_t shifted = static_cast<uint16_t>(int64_t(v) - int64_t(smallest));
        p[0] = static_cast<uint8_t>(shifted & 0xFF);
        p[1] = static_cast<uint8_t>(shifted >> 8);
    }
}

bool PlanarToInterleaved(Program& program, tDIcomRec& record, tPixelBuffer& buffer) {
    ReleaseIconBitmap(record);
    if (buffer.Data == nullptr || buffer.Size <= 0)
        return true;
    const size_t size = static_cast<size_t>(buffer.Size);
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[size]);
    if (!copy) {
        program.ShowMessage("?");
        return false;
    }
    std::memcpy(copy.get(), buffer.Data, size);
    const size_t t = size / 3;
    for (size_t p = 0; p < 3; ++p) {
        const uint8_t* plane = copy.get() + p * t;
        for (size_t j = 0; j < t; ++j)
            buffer.Data[3 * j + p] = plane[j];
    }
    return true;
}

void FlipRows(tDIcomRec& record, tPixelBuffer& buffer) {
    ReleaseIconBitmap(record);
    if (buffer.Data == nullptr || buffer.Width <= 0 || buffer.Height <= 0)
        return;
    const size_t bpp = static_cast<size_t>(std::max(BytesPerPixel(record), 0));
    const size_t rowLength = size_t(buffer.Width) * bpp;
    const size_t height = size_t(buffer.Height);
    if (rowLength == 0 || rowLength * height > size_t(std::max(buffer.Size, 0)))
        return;

    // In place: rows r and height - 1 - r trade places.
    const bool reversePixels = record.SamplesPerPixel == 3 && bpp == 3;
    for (size_t top = 0, bottom = height - 1; top <= bottom && bottom < height; ++top, --bottom) {
        uint8_t* a = buffer.Data + top * rowLength;
        uint8_t* b = buffer.Data + bottom * rowLength;
        if (top != bottom)
            std::swap_ranges(a, a + rowLength, b);
        if (reversePixels) {
            for (size_t i = 0; i < rowLength; i += 3)
                std::swap(a[i], a[i + 2]);
            if (top != bottom) {
                for (size_t i = 0; i < rowLength; i += 3)
                    std::swap(b[i], b[i + 2]);
            }
        }
        if (bottom == 0)
            break;
    }
}

bool LoadPixelData(Program& program, tDIcomRec& record, int frame,
                   const PixelLoadOptions& options) {
    bool result = false;
    try {
        const int bpp = BytesPerPixel(record);
        // The loaded frame as the icon takes it, and as the pixel data (or the codec)
        // gives it; the block holds the larger.
        const uint64_t frameSize = uint64_t(record.Columns) * uint64_t(record.Rows) * uint64_t(bpp);
        const uint64_t storedSize = StoredFrameSize(record);
        const uint64_t blockSize = std::max(frameSize, storedSize);

        tPixelBuffer entry;
        entry.Width = record.Columns;
        entry.Height = record.Rows;
        entry.Frame = frame;
        const bool tooLarge = blockSize > options.maxFrameBytes ||
                              blockSize > uint64_t(std::numeric_limits<int32_t>::max()) ||
                              (blockSize > kCheckAvailableAbove && blockSize > AvailableMemory());
        // A frame decoded ahead for this record, when it is the frame asked for.
        DecodedFrame* ahead = options.decoded;
        if (ahead != nullptr &&
            (frame != 0 || ahead->job.frameSize != storedSize ||
             !(record.Compressed || record.EncapsulatedPixelOffset > 0) ||
             FirstFrameJobOf(record, options.maxFrameBytes, options.minEdge) != ahead->job)) {
            ahead = nullptr;
        }
        if (tooLarge) {
            program.ShowOutOfMemory(2);
            return false;
        }
        if (ahead != nullptr && ahead->data) {
            entry.Handle = std::move(ahead->data);
            entry.Data = entry.Handle.get();
            entry.Size = static_cast<int32_t>(storedSize);
        } else if (!TakeBlock(entry, static_cast<size_t>(blockSize))) {
            program.ShowOutOfMemory(2);
            return false;
        }
        record.PixelBuffers.push_back(std::move(entry));
        tPixelBuffer& buffer = record.PixelBuffers.back();
        uint8_t* const data = buffer.Data;
        const size_t size = static_cast<size_t>(storedSize);
        buffer.Size = static_cast<int32_t>(storedSize);

        const uint64_t position = uint64_t(std::max(record.PixelDataOffset, 0)) +
                                  storedSize * uint64_t(std::max(frame, 0));
        // The object's bytes: the file, or a deflated object inflated again.
        FileByteSource fileBytes(record.FileName.str());
        InflatedObject inflated;
        if (record.DeflatedDataSetStart > 0 && fileBytes.ok())
            inflated = InflateDataSet(fileBytes, uint64_t(record.DeflatedDataSetStart));
        MemoryByteSource memoryBytes(inflated.bytes ? inflated.bytes->data() : nullptr,
                                     inflated.bytes ? inflated.bytes->size() : 0);
        ByteSource& file = inflated.bytes ? static_cast<ByteSource&>(memoryBytes)
                                          : static_cast<ByteSource&>(fileBytes);
        const bool fileOk = fileBytes.ok();

        if (record.RawPixelExport) {
            const size_t got = file.ReadAt(position, data, size);
            std::memset(data + got, 0, size - got);
            const std::string exportPath = program.dirs.DicomDir + "tmp123.dat";
            if (std::FILE* out = std::fopen(exportPath.c_str(), "wb")) {
                if (got > 0)
                    std::fwrite(data, 1, got, out);
                std::fclose(out);
            }
            return true;
        }

        bool interleaved = false;
        bool native = false;
        if (!record.Compressed && record.EncapsulatedPixelOffset <= 0 &&
            record.PixelDataOffset <= 0) {
            // No pixel data of the object's own (none at all, or only float samples):
            // the icon stays black.
            std::memset(data, 0, size);
            program.AddLogLine("No pixel data: " + record.FileName.str());
        } else if (record.Compressed || record.EncapsulatedPixelOffset > 0) {
            // Only the first frame of compressed pixel data is decoded; a frame that
            // cannot be decoded stays black.
            FrameSize decoded{record.Columns, record.Rows};
            const std::string reason =
                frame != 0         ? std::string("only the first frame is decoded")
                : ahead != nullptr ? ahead->reason
                                   : DecodeFirstFrameOf(record, data, size, options.maxFrameBytes,
                                                        options.minEdge, decoded);
            if (ahead != nullptr)
                decoded = ahead->size;
            if (reason.empty()) {
                // A frame decoded smaller than the image fills the buffer's start.
                if (decoded.columns != buffer.Width || decoded.rows != buffer.Height) {
                    buffer.Width = decoded.columns;
                    buffer.Height = decoded.rows;
                    buffer.Size = static_cast<int32_t>(
                        size_t(decoded.columns) * size_t(decoded.rows) *
                        size_t(record.WideSampleBits > 0 ? 3 * record.WideSampleBits / 8
                                                         : std::max(bpp, 0)));
                }
                PrepareSamples(record, data, size_t(buffer.Size), false);
                interleaved = true;
            } else {
                std::memset(data, 0, size);
                program.AddLogLine("Pixel data not decoded (" + reason +
                                   "): " + record.FileName.str());
                if (options.notDecoded != nullptr)
                    *options.notDecoded = reason;
            }
        } else {
            native = true;
            if (!fileOk) {
                std::memset(data, 0, size);
                return false;
            }

            size_t filled = 0;
            while (filled < size) {
                const size_t n = std::min(kPixelChunkSize, size - filled);
                if (options.onPieceRead)
                    options.onPieceRead(n);
                uint8_t* target = data + filled;
                const size_t got = file.ReadAt(position + filled, target, n);
                if (got == 0)
                    break;
                // A short last piece (the file's end or a read error) is prepared like the
                // others before the loop ends.
                PrepareSamples(record, target, got, true);
                filled += got;
                if (got != n)
                    break;
            }
            std::memset(data + filled, 0, size - filled);
        }

        const size_t pixels = size_t(buffer.Width) * size_t(buffer.Height);
        if (record.WideSampleBits > 0) {
            NarrowRgbSamplesTo8Bits(record, data, size_t(buffer.Size));
            buffer.Size = static_cast<int32_t>(pixels * 3);
        }
        if (native && IsNativeYbr422(record)) {
            SpreadChrominance(data, pixels);
            buffer.Size = static_cast<int32_t>(pixels * 3);
        }
        MoveRangeUp(record, data, size_t(std::max(buffer.Size, 0)));
        if (record.PlanarConfiguration == 1 && record.SamplesPerPixel == 3 && !interleaved)
            PlanarToInterleaved(program, record, buffer);
        if (native && record.SamplesPerPixel == 3 && record.BitsAllocated == 8) {
            const std::string photometric = PhotometricText(record);
            if (photometric == "YBR_FULL" || photometric == "YBR_FULL_422")
                YbrFullToRgb(data, pixels);
        }
        FlipRows(record, buffer);
        result = true;
    } catch (...) {
    }
    return result;
}

}  // namespace dbr
