// Compressed frames are decoded by GDCM, which carries the JPEG (8, 12 and 16 bits) and
// JPEG-LS codecs behind one interface; JPEG 2000 by OpenJPEG directly (see jpeg2000.cpp);
// RLE here, with every read and write bounded (GDCM's RLE decoder reads past a crafted
// frame).

#include "dicom/frame_decoder.h"

#include "dicom/jpeg2000.h"

#include <gdcmDataElement.h>
#include <gdcmFragment.h>
#include <gdcmImage.h>
#include <gdcmJPEG12Codec.h>
#include <gdcmPhotometricInterpretation.h>
#include <gdcmPixelFormat.h>
#include <gdcmSequenceOfFragments.h>
#include <gdcmTrace.h>
#include <gdcmTransferSyntax.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

namespace dbr {

namespace {

constexpr const char* kDecodable[] = {
    "1.2.840.10008.1.2.4.50",  // JPEG baseline
    "1.2.840.10008.1.2.4.51",  // JPEG extended (12 bits)
    "1.2.840.10008.1.2.4.57",  // JPEG lossless, process 14
    "1.2.840.10008.1.2.4.70",  // JPEG lossless, process 14, selection value 1
    "1.2.840.10008.1.2.4.80",  // JPEG-LS lossless
    "1.2.840.10008.1.2.4.81",  // JPEG-LS near lossless
    "1.2.840.10008.1.2.4.90",  // JPEG 2000 lossless
    "1.2.840.10008.1.2.4.91",  // JPEG 2000
    "1.2.840.10008.1.2.5",     // RLE lossless
};

// GDCM writes warnings and errors to the standard streams; the run log gets one line
// per frame instead.
void SilenceOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        gdcm::Trace::SetDebug(false);
        gdcm::Trace::SetWarning(false);
        gdcm::Trace::SetError(false);
    });
}

// The JPEG library inside GDCM writes its own messages about a broken frame to the
// standard error stream, which the headless mode keeps for message boxes; while a JPEG
// frame is decoded that stream goes to /dev/null. One such frame is decoded at a time.
class QuietStandardError {
  public:
    QuietStandardError() : lock_(Mutex()) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0)
            ::dup2(null, STDERR_FILENO);
        if (null >= 0)
            ::close(null);
    }
    ~QuietStandardError() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
    }
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

  private:
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    std::lock_guard<std::mutex> lock_;
    int saved_ = -1;
};

uint8_t Clamp(int v) {
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// Full-range luminance and chrominance to red, green, blue, 8 bits per sample, in place.
void YbrFullToRgb(uint8_t* pixels, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        uint8_t* p = pixels + 3 * i;
        const double y = p[0];
        const double cb = double(p[1]) - 128.0;
        const double cr = double(p[2]) - 128.0;
        p[0] = Clamp(int(y + 1.402 * cr + 0.5));
        p[1] = Clamp(int(y - 0.344136 * cb - 0.714136 * cr + 0.5));
        p[2] = Clamp(int(y + 1.772 * cb + 0.5));
    }
}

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

gdcm::PhotometricInterpretation::PIType PhotometricOf(const FrameFormat& format) {
    gdcm::PhotometricInterpretation::PIType pi =
        gdcm::PhotometricInterpretation::GetPIType(format.photometric.c_str());
    if (pi == gdcm::PhotometricInterpretation::UNKNOWN ||
        pi == gdcm::PhotometricInterpretation::PI_END) {
        pi = format.samplesPerPixel == 3 ? gdcm::PhotometricInterpretation::RGB
                                         : gdcm::PhotometricInterpretation::MONOCHROME2;
    }
    return pi;
}

// One JPEG frame through one of GDCM's decoders of a given precision. The decoder gives
// interleaved samples; colour stays luminance and chrominance only for YBR_FULL, which it
// leaves unconverted.
template <typename Codec>
std::string DecodeJpeg(const FrameFormat& format, int precision, const uint8_t* data,
                       std::size_t size, uint8_t* target, std::size_t expected) {
    Codec codec;
    codec.SetPixelFormat(gdcm::PixelFormat(
        static_cast<unsigned short>(format.samplesPerPixel),
        static_cast<unsigned short>(precision <= 8 ? 8 : 16),
        static_cast<unsigned short>(precision), static_cast<unsigned short>(precision - 1),
        static_cast<unsigned short>(format.pixelRepresentation ? 1 : 0)));
    codec.SetPhotometricInterpretation(PhotometricOf(format));
    codec.SetPlanarConfiguration(0);
    const unsigned int dimensions[3] = {static_cast<unsigned int>(format.columns),
                                        static_cast<unsigned int>(format.rows), 1};
    codec.SetDimensions(dimensions);
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::ostringstream out;
    if (!codec.DecodeByStreams(in, out))
        return "the codec rejected the frame";
    const std::string pixels = out.str();
    if (pixels.size() == expected) {
        std::memcpy(target, pixels.data(), expected);
    } else if (format.bitsAllocated == 16 && pixels.size() * 2 == expected) {
        // 8-bit samples in 16-bit words.
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            target[2 * i] = static_cast<uint8_t>(pixels[i]);
            target[2 * i + 1] = 0;
        }
    } else {
        return "the frame does not match the image attributes";
    }
    if (format.samplesPerPixel == 3 && format.bitsAllocated == 8 &&
        codec.GetPhotometricInterpretation() == gdcm::PhotometricInterpretation::YBR_FULL) {
        YbrFullToRgb(target, std::size_t(format.columns) * std::size_t(format.rows));
    }
    return {};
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
    if (samples == 3 && format.bitsAllocated == 8 &&
        PhotometricOf(format) == gdcm::PhotometricInterpretation::YBR_FULL) {
        YbrFullToRgb(target, pixels);
    }
    return {};
}

bool IsJpeg(const std::string& transferSyntax) {
    return transferSyntax == "1.2.840.10008.1.2.4.50" ||
           transferSyntax == "1.2.840.10008.1.2.4.51" ||
           transferSyntax == "1.2.840.10008.1.2.4.57" || transferSyntax == "1.2.840.10008.1.2.4.70";
}

}  // namespace

bool CanDecodeFrames(const std::string& transferSyntax) {
    return std::find(std::begin(kDecodable), std::end(kDecodable), transferSyntax) !=
           std::end(kDecodable);
}

bool DecodesOnAnyThread(const FrameFormat& format) {
    return CanDecodeFrames(format.transferSyntax) && !IsJpeg(format.transferSyntax);
}

std::string DecodeFrame(const FrameFormat& format, const uint8_t* data, std::size_t size,
                        uint8_t* target, std::size_t targetSize, int minEdge, FrameSize* decoded) {
    if (!CanDecodeFrames(format.transferSyntax))
        return "unsupported transfer syntax " + format.transferSyntax;
    if (format.columns <= 0 || format.rows <= 0 ||
        (format.samplesPerPixel != 1 && format.samplesPerPixel != 3) ||
        (format.bitsAllocated != 8 && format.bitsAllocated != 16 && format.bitsAllocated != 32) ||
        format.bitsStored < 1 || format.bitsStored > format.bitsAllocated ||
        format.highBit < format.bitsStored - 1 || format.highBit >= format.bitsAllocated) {
        return "image attributes the decoder cannot take";
    }
    const std::size_t expected = std::size_t(format.columns) * std::size_t(format.rows) *
                                 std::size_t(format.samplesPerPixel) *
                                 std::size_t(format.bitsAllocated / 8);
    if (expected != targetSize)
        return "image attributes the decoder cannot take";
    if (size == 0)
        return "empty frame";
    if (decoded != nullptr)
        *decoded = {format.columns, format.rows};
    if (format.transferSyntax == "1.2.840.10008.1.2.5")
        return DecodeRle(format, data, size, target, expected);
    SilenceOnce();
    std::optional<QuietStandardError> quiet;
    if (IsJpeg(format.transferSyntax))
        quiet.emplace();
    try {
        gdcm::Image image;
        image.SetNumberOfDimensions(2);
        image.SetDimension(0, static_cast<unsigned int>(format.columns));
        image.SetDimension(1, static_cast<unsigned int>(format.rows));
        int bitsStored = format.bitsStored;
        int highBit = format.highBit;
        // The decoders size their output by the code stream: it must be the image the
        // attributes describe, or the frame would not fit the target.
        StreamGeometry stream;
        const bool j2k = format.transferSyntax.starts_with("1.2.840.10008.1.2.4.9");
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
            if (format.samplesPerPixel == 3 && format.bitsAllocated == 8 &&
                PhotometricOf(format) == gdcm::PhotometricInterpretation::YBR_FULL) {
                YbrFullToRgb(target, std::size_t(got.columns) * std::size_t(got.rows));
            }
            return {};
        }
        if (IsJpeg(format.transferSyntax)) {
            const int precision = stream.precision;
            if (precision < 2 || precision > 16 || precision > format.bitsAllocated)
                return "no JPEG frame header of a precision the image can hold";
            bitsStored = precision;
            highBit = precision - 1;
            if (precision > 8 && precision <= 12 && format.bitsAllocated == 16) {
                // The general path tries GDCM's 16-bit decoder first, whose failure
                // writes to the standard error stream; the 12-bit one is asked directly.
                return DecodeJpeg<gdcm::JPEG12Codec>(format, precision, data, size, target,
                                                     expected);
            }
        }
        image.SetPixelFormat(gdcm::PixelFormat(
            static_cast<unsigned short>(format.samplesPerPixel),
            static_cast<unsigned short>(format.bitsAllocated),
            static_cast<unsigned short>(bitsStored), static_cast<unsigned short>(highBit),
            static_cast<unsigned short>(format.pixelRepresentation ? 1 : 0)));
        const gdcm::PhotometricInterpretation::PIType pi = PhotometricOf(format);
        image.SetPhotometricInterpretation(pi);
        if (format.samplesPerPixel == 3)
            image.SetPlanarConfiguration(format.planarConfiguration == 1 ? 1 : 0);
        image.SetTransferSyntax(
            gdcm::TransferSyntax(gdcm::TransferSyntax::GetTSType(format.transferSyntax.c_str())));

        // Fragments have an even length; one byte of padding does not disturb any codec.
        std::vector<char> bytes(data, data + size);
        if (bytes.size() % 2 != 0)
            bytes.push_back(0);
        gdcm::Fragment fragment;
        fragment.SetByteValue(bytes.data(), static_cast<uint32_t>(bytes.size()));
        gdcm::SmartPointer<gdcm::SequenceOfFragments> fragments = new gdcm::SequenceOfFragments;
        fragments->AddFragment(fragment);
        gdcm::DataElement pixelData(gdcm::Tag(0x7FE0, 0x0010));
        pixelData.SetVR(gdcm::VR::OB);
        pixelData.SetValue(*fragments);
        image.SetDataElement(pixelData);

        if (image.GetBufferLength() != expected)
            return "image attributes the decoder cannot take";
        if (!image.GetBuffer(reinterpret_cast<char*>(target)))
            return "the codec rejected the frame";

        // The decoder may have changed the colour space (JPEG gives red, green, blue for
        // YBR_FULL_422, JPEG 2000 undoes YBR_RCT and YBR_ICT) and the sample order.
        if (format.samplesPerPixel == 3) {
            const std::size_t pixels = std::size_t(format.columns) * std::size_t(format.rows);
            const std::size_t sampleBytes = std::size_t(format.bitsAllocated / 8);
            if (image.GetPlanarConfiguration() == 1) {
                std::vector<uint8_t> planes(target, target + expected);
                for (std::size_t p = 0; p < pixels; ++p) {
                    for (std::size_t s = 0; s < 3; ++s) {
                        std::memcpy(target + (3 * p + s) * sampleBytes,
                                    planes.data() + (s * pixels + p) * sampleBytes, sampleBytes);
                    }
                }
            }
            const auto outPi = image.GetPhotometricInterpretation();
            if ((outPi == gdcm::PhotometricInterpretation::YBR_FULL ||
                 outPi == gdcm::PhotometricInterpretation::YBR_FULL_422) &&
                format.bitsAllocated == 8) {
                YbrFullToRgb(target, pixels);
            }
        }
    } catch (...) {
        return "the codec failed";
    }
    return {};
}

}  // namespace dbr
