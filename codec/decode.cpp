// The codecs: JPEG (8, 12 and 16 bits) and JPEG-LS through GDCM (gdcm_codec.cpp), JPEG 2000
// and High-Throughput JPEG 2000 through OpenJPEG (jpeg2000.cpp), JPEG XL through libjxl
// (jpegxl.cpp), RLE here, with every read and write bounded (GDCM's RLE
// decoder reads past a crafted frame).

#include "codec/decode.h"

#include "codec/gdcm_codec.h"
#include "codec/jpeg2000.h"
#include "codec/jpegxl.h"
#include "dicom/ybr_full.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace dbr {

namespace {

// What a code stream says of its image: size, samples per pixel and (JPEG, JPEG-LS)
// sample precision.
struct StreamGeometry {
    uint32_t columns = 0;
    uint32_t rows = 0;
    uint32_t samples = 0;
    int precision = 0;
};

uint32_t Big16(const uint8_t* p) {
    return uint32_t(p[0]) << 8 | p[1];
}
uint32_t Big32(const uint8_t* p) {
    return Big16(p) << 16 | Big16(p + 2);
}

// The frame header (SOF) of a JPEG or JPEG-LS stream. The segments from the start-of-image
// marker up to the first scan are walked as the decoder reads them; a stream whose
// header is not a clean chain of segments, or that has no frame header or more than one
// before its first scan, gives false: on some of those GDCM's decoders stop the program.
bool JpegGeometry(const uint8_t* data, std::size_t size, StreamGeometry& g) {
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8)
        return false;
    bool found = false;
    std::size_t i = 2;
    while (i + 4 <= size) {
        if (data[i] != 0xFF)
            return false;
        const uint8_t marker = data[i + 1];
        if (marker == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            i += 2;
            continue;
        }
        if (marker == 0x00 || marker == 0xD8 || marker == 0xD9)
            return false;
        if (marker == 0xDA)  // the first scan
            return found;
        const std::size_t length = Big16(data + i + 2);
        if (length < 2 || i + 2 + length > size)
            return false;
        const bool frameHeader = (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
                                  marker != 0xC8 && marker != 0xCC) ||
                                 marker == 0xF7;  // JPEG-LS
        // Headers on which the JPEG library warns stop GDCM's JPEG decoder on an
        // assertion: a JFIF segment of another major version, an Adobe segment of an
        // unknown colour transform.
        const uint8_t* segment = data + i + 4;
        const std::size_t segmentLength = length - 2;
        if (marker == 0xE0 && segmentLength >= 14 && std::memcmp(segment, "JFIF\0", 5) == 0 &&
            segment[5] != 1) {
            return false;
        }
        if (marker == 0xEE && segmentLength >= 12 && std::memcmp(segment, "Adobe", 5) == 0 &&
            segment[11] > 1) {
            return false;
        }
        if (frameHeader) {
            if (found || length < 8)
                return false;
            found = true;
            g.precision = data[i + 4];
            g.rows = Big16(data + i + 5);
            g.columns = Big16(data + i + 7);
            g.samples = data[i + 9];
        }
        i += 2 + length;
    }
    return false;
}

// The image and tile size marker (SIZ) of a JPEG 2000 code stream, also inside a JP2 file.
bool J2kGeometry(const uint8_t* data, std::size_t size, StreamGeometry& g) {
    for (std::size_t i = 0; i + 42 <= size && i < 4096; ++i) {
        if (data[i] == 0xFF && data[i + 1] == 0x4F && data[i + 2] == 0xFF && data[i + 3] == 0x51) {
            const uint8_t* siz = data + i + 4;  // Lsiz, Rsiz, Xsiz, Ysiz, XOsiz, YOsiz, ...
            const uint32_t x = Big32(siz + 4), y = Big32(siz + 8);
            const uint32_t x0 = Big32(siz + 12), y0 = Big32(siz + 16);
            if (x0 > x || y0 > y)
                return false;
            g.columns = x - x0;
            g.rows = y - y0;
            g.samples = Big16(siz + 36);
            return true;
        }
    }
    return false;
}

// Whether the frame is coded as full-range luminance and chrominance.
bool IsYbrFull(const FrameFormat& format) {
    std::string_view text = format.photometric;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.remove_suffix(1);
    return text == "YBR_FULL";
}

uint32_t Little32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// RLE lossless, decoded here: a 64-byte header (the number of segments, then up to 15
// segment offsets), then one PackBits segment per byte plane, for each sample its most
// significant byte first. Every read and write is checked against the frame's and the
// target's size; a segment that ends early leaves the rest of its plane 0.
std::string DecodeRle(const FrameFormat& format, const uint8_t* data, std::size_t size,
                      uint8_t* target, std::size_t targetSize) {
    const std::size_t sampleBytes = std::size_t(format.bitsAllocated / 8);
    const std::size_t samples = std::size_t(format.samplesPerPixel);
    const std::size_t pixels = std::size_t(format.columns) * std::size_t(format.rows);
    if (size < 64)
        return "no RLE header";
    const uint32_t segments = Little32(data);
    if (segments != samples * sampleBytes || segments > 15)
        return "the RLE segments do not match the image attributes";
    std::memset(target, 0, targetSize);
    for (uint32_t segment = 0; segment < segments; ++segment) {
        const std::size_t begin = Little32(data + 4 + 4 * segment);
        const std::size_t end = segment + 1 < segments
                                    ? std::min<std::size_t>(Little32(data + 8 + 4 * segment), size)
                                    : size;
        if (begin < 64 || begin >= end)
            return "an RLE segment outside the frame";
        const std::size_t sample = segment / sampleBytes;
        const std::size_t byte = sampleBytes - 1 - segment % sampleBytes;  // little endian
        const std::size_t stride = samples * sampleBytes;
        uint8_t* out = target + sample * sampleBytes + byte;
        std::size_t written = 0;
        std::size_t in = begin;
        while (in < end && written < pixels) {
            const auto n = static_cast<int8_t>(data[in++]);
            if (n >= 0) {
                const std::size_t count =
                    std::min({std::size_t(n) + 1, end - in, pixels - written});
                for (std::size_t i = 0; i < count; ++i)
                    out[(written + i) * stride] = data[in + i];
                in += std::size_t(n) + 1;
                written += count;
            } else if (n != -128) {
                if (in >= end)
                    break;
                const uint8_t value = data[in++];
                const std::size_t count = std::min(std::size_t(1 - int(n)), pixels - written);
                for (std::size_t i = 0; i < count; ++i)
                    out[(written + i) * stride] = value;
                written += count;
            }
        }
    }
    if (samples == 3 && format.bitsAllocated == 8 && IsYbrFull(format))
        YbrFullToRgb(target, pixels);
    return {};
}

}  // namespace

std::string DecodeFrameHere(const FrameFormat& format, const uint8_t* data, std::size_t size,
                            uint8_t* target, std::size_t targetSize, int minEdge,
                            FrameSize* decoded) {
    if (std::string reason = CheckFrame(format, size, targetSize); !reason.empty())
        return reason;
    const std::size_t expected = targetSize;
    if (decoded != nullptr)
        *decoded = {format.columns, format.rows};
    if (format.transferSyntax == "1.2.840.10008.1.2.5")
        return DecodeRle(format, data, size, target, expected);
    if (IsJpegXlSyntax(format.transferSyntax)) {
        try {
            return DecodeJpegXl(format, data, size, target, expected);
        } catch (...) {
            return "the codec failed";
        }
    }
    try {
        // The decoders size their output by the code stream: it must be the image the
        // attributes describe, or the frame would not fit the target.
        StreamGeometry stream;
        const bool j2k = IsJpeg2000Syntax(format.transferSyntax);
        if (!(j2k ? J2kGeometry(data, size, stream) : JpegGeometry(data, size, stream)))
            return "no frame header in the code stream";
        if (stream.columns != uint32_t(format.columns) || stream.rows != uint32_t(format.rows) ||
            stream.samples != uint32_t(format.samplesPerPixel)) {
            return "the frame does not match the image attributes";
        }
        if (j2k) {
            FrameSize got;
            const std::string reason =
                DecodeJpeg2000(format, data, size, target, expected, minEdge, got);
            if (!reason.empty())
                return reason;
            if (decoded != nullptr)
                *decoded = got;
            if (format.samplesPerPixel == 3 && format.bitsAllocated == 8 && IsYbrFull(format))
                YbrFullToRgb(target, std::size_t(got.columns) * std::size_t(got.rows));
            return {};
        }
        // The sample precision must be one the allocated bits hold; a stream of fewer
        // bits is decoded as such and widened (see gdcm_codec.cpp).
        const int precision = stream.precision;
        if (precision < 2 || precision > 16 || precision > format.bitsAllocated) {
            return IsJpegSyntax(format.transferSyntax)
                       ? "no JPEG frame header of a precision the image can hold"
                       : "no JPEG-LS frame header of a precision the image can hold";
        }
        return DecodeWithGdcm(format, precision, data, size, target, expected);
    } catch (...) {
        return "the codec failed";
    }
}

}  // namespace dbr
