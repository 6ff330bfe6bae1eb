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
};

// Whether frames of this transfer syntax can be decoded here.
bool CanDecodeFrames(const std::string& transferSyntax);

// Decodes one compressed frame into `target` (columns x rows x samples x bitsAllocated/8
// bytes) in the layout of uncompressed pixel data: little-endian samples, pixels
// interleaved, colour as red, green, blue whatever colour space the frame was coded in.
// Returns the empty text, or the reason why the frame was not decoded (the target is then
// undefined).
std::string DecodeFrame(const FrameFormat& format, const uint8_t* data, std::size_t size,
                        uint8_t* target, std::size_t targetSize);

}  // namespace dbr
