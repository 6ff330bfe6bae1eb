#pragma once

// What a compressed frame is, as its object's attributes describe it: shared by the
// program, which sends frames to the decoder program, and by the decoder program itself.
// Header only: the decoder program links none of the reader's code.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

namespace dbr {

// What a compressed frame holds, as the object's attributes describe it.
struct FrameFormat {
    std::string transferSyntax;  // the transfer syntax UID
    std::string photometric;     // the photometric interpretation text
    int columns = 0;
    int rows = 0;
    int samplesPerPixel = 1;
    int bitsAllocated = 8;
    int bitsStored = 8;
    int highBit = 7;
    int pixelRepresentation = 0;
    int planarConfiguration = 0;

    bool operator==(const FrameFormat&) const = default;
};

// The size of a decoded frame.
struct FrameSize {
    int columns = 0;
    int rows = 0;
};

// The transfer syntaxes whose frames are decoded.
inline constexpr const char* kDecodableSyntaxes[] = {
    "1.2.840.10008.1.2.4.50",   // JPEG baseline
    "1.2.840.10008.1.2.4.51",   // JPEG extended (12 bits)
    "1.2.840.10008.1.2.4.53",   // JPEG spectral selection, process 6 and 8 (retired)
    "1.2.840.10008.1.2.4.55",   // JPEG full progression, process 10 and 12 (retired)
    "1.2.840.10008.1.2.4.57",   // JPEG lossless, process 14
    "1.2.840.10008.1.2.4.70",   // JPEG lossless, process 14, selection value 1
    "1.2.840.10008.1.2.4.80",   // JPEG-LS lossless
    "1.2.840.10008.1.2.4.81",   // JPEG-LS near lossless
    "1.2.840.10008.1.2.4.90",   // JPEG 2000 lossless
    "1.2.840.10008.1.2.4.91",   // JPEG 2000
    "1.2.840.10008.1.2.4.201",  // High-Throughput JPEG 2000 lossless
    "1.2.840.10008.1.2.4.202",  // High-Throughput JPEG 2000 with RPCL options, lossless
    "1.2.840.10008.1.2.4.203",  // High-Throughput JPEG 2000
    "1.2.840.10008.1.2.4.110",  // JPEG XL lossless
    "1.2.840.10008.1.2.4.111",  // JPEG XL JPEG recompression
    "1.2.840.10008.1.2.4.112",  // JPEG XL
    "1.2.840.10008.1.2.5",      // RLE lossless
};

// Whether frames of this transfer syntax can be decoded here.
inline bool CanDecodeFrames(const std::string& transferSyntax) {
    return std::find(std::begin(kDecodableSyntaxes), std::end(kDecodableSyntaxes),
                     transferSyntax) != std::end(kDecodableSyntaxes);
}

// The JPEG transfer syntaxes (not JPEG-LS, not JPEG 2000) whose frames are decoded.
inline bool IsJpegSyntax(const std::string& transferSyntax) {
    return transferSyntax == "1.2.840.10008.1.2.4.50" ||
           transferSyntax == "1.2.840.10008.1.2.4.51" ||
           transferSyntax == "1.2.840.10008.1.2.4.53" ||
           transferSyntax == "1.2.840.10008.1.2.4.55" ||
           transferSyntax == "1.2.840.10008.1.2.4.57" || transferSyntax == "1.2.840.10008.1.2.4.70";
}

// The JPEG 2000 transfer syntaxes, High-Throughput JPEG 2000 among them: code streams that
// OpenJPEG decodes.
inline bool IsJpeg2000Syntax(const std::string& transferSyntax) {
    return transferSyntax == "1.2.840.10008.1.2.4.90" ||
           transferSyntax == "1.2.840.10008.1.2.4.91" ||
           transferSyntax == "1.2.840.10008.1.2.4.201" ||
           transferSyntax == "1.2.840.10008.1.2.4.202" ||
           transferSyntax == "1.2.840.10008.1.2.4.203";
}

// The JPEG XL transfer syntaxes.
inline bool IsJpegXlSyntax(const std::string& transferSyntax) {
    return transferSyntax == "1.2.840.10008.1.2.4.110" ||
           transferSyntax == "1.2.840.10008.1.2.4.111" ||
           transferSyntax == "1.2.840.10008.1.2.4.112";
}

// Why a frame of this format and size cannot be decoded into a target of targetSize bytes,
// before any codec looks at it (a transfer syntax not decoded here, attributes no decoder
// takes, a target of another size, no bytes); the empty text when it may be tried.
inline std::string CheckFrame(const FrameFormat& format, std::size_t size, std::size_t targetSize) {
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
    return {};
}

}  // namespace dbr
