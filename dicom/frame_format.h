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

// The most samples (pixels times samples per pixel) of one frame that is decoded: 2^27, a
// 11585 x 11585 grey frame or 6688 x 6688 colour, more than any modality takes. A larger
// frame keeps a black icon, however it is coded.
inline constexpr std::size_t kMaxFrameSamples = std::size_t(1) << 27;
// The most bytes of such a frame decoded (32-bit samples), and of its compressed bytes.
inline constexpr std::size_t kMaxFrameBytes = kMaxFrameSamples * 4;

// The most decoded bytes that one compressed byte of the transfer syntax can give, as far
// as the codec allows a bound: RLE repeats a byte at most 128 times for 2 bytes (64). A
// JPEG block of 64 samples takes at least one bit, and with its components subsampled
// (at most 10 blocks a unit) stands for fewer than 160 samples of the frame, each of 2
// bytes at most (here: 256, for 2048 samples a byte); a lossless JPEG sample takes at
// least one bit, and stands for fewer than 3 with subsampled components (here: 4, 32 a
// byte). JPEG-LS, JPEG 2000 (High-Throughput too) and JPEG XL have none that helps: a run,
// a code block or a group of any size may take a few bits, and their frames are bound by
// kMaxFrameSamples alone (JPEG 2000 frames are decoded at the icon's reduced resolution).
// 0: no bound.
inline std::size_t MostBytesPerCompressedByte(const std::string& transferSyntax) {
    if (transferSyntax == "1.2.840.10008.1.2.5")
        return 64;
    if (transferSyntax == "1.2.840.10008.1.2.4.57" || transferSyntax == "1.2.840.10008.1.2.4.70")
        return 8 * 4 * 2;
    if (IsJpegSyntax(transferSyntax))
        return 8 * 256 * 2;
    return 0;
}

// Why a frame that declares this format cannot be decoded from `size` compressed bytes,
// before anything is allocated for it: more samples than kMaxFrameSamples, or more than
// its compressed bytes could expand to. The empty text when it may be tried.
inline std::string CheckFrameCost(const FrameFormat& format, std::size_t size) {
    const uint64_t samples = uint64_t(std::max(format.columns, 0)) *
                             uint64_t(std::max(format.rows, 0)) *
                             uint64_t(std::max(format.samplesPerPixel, 0));
    if (samples > kMaxFrameSamples)
        return "a frame larger than " + std::to_string(kMaxFrameSamples) + " samples";
    if (size > kMaxFrameBytes)
        return "a frame of more than " + std::to_string(kMaxFrameBytes) + " compressed bytes";
    const uint64_t bytes = samples * uint64_t(std::max(format.bitsAllocated, 0) / 8);
    const uint64_t most = MostBytesPerCompressedByte(format.transferSyntax);
    if (most != 0 && bytes > most * uint64_t(size))
        return "a frame larger than its " + std::to_string(size) + " compressed bytes can hold";
    return {};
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
    return CheckFrameCost(format, size);
}

}  // namespace dbr
