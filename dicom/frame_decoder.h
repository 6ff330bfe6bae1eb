#pragma once

#include <cstddef>
#include <cstdint>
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

// Whether frames of this transfer syntax can be decoded here.
bool CanDecodeFrames(const std::string& transferSyntax);

// Decodes one compressed frame into `target` (columns x rows x samples x bitsAllocated/8
// bytes) in the layout of uncompressed pixel data: little-endian samples, pixels
// interleaved, colour as red, green, blue whatever colour space the frame was coded in.
// With minEdge > 0 a codec that can give the image smaller (JPEG 2000, at a reduced
// resolution) gives the smallest size whose longer edge is at least minEdge pixels; the
// target then holds that many pixels from its start. `decoded`, when given, gets the size
// decoded. Returns the empty text, or the reason why the frame was not decoded (the
// target is then undefined).
std::string DecodeFrame(const FrameFormat& format, const uint8_t* data, std::size_t size,
                        uint8_t* target, std::size_t targetSize, int minEdge = 0,
                        FrameSize* decoded = nullptr);

// Whether frames of this format are decoded without touching the process's standard
// error stream (which some codecs write to, and which is then taken away from the whole
// process while they run): such frames may be decoded on any thread.
bool DecodesOnAnyThread(const FrameFormat& format);

}  // namespace dbr
