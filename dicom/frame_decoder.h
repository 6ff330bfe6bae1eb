#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dicom/frame_format.h"

namespace dbr {

// Decodes one compressed frame into `target` (columns x rows x samples x bitsAllocated/8
// bytes) in the layout of uncompressed pixel data: little-endian samples, pixels
// interleaved, colour as red, green, blue whatever colour space the frame was coded in.
// With minEdge > 0 a codec that can give the image smaller (JPEG 2000, at a reduced
// resolution) gives the smallest size whose longer edge is at least minEdge pixels; the
// target then holds that many pixels from its start. `decoded`, when given, gets the size
// decoded. Returns the empty text, or the reason why the frame was not decoded (the
// target is then undefined). The frame is decoded by the decoder program, in a process of
// its own (see frame_decoders.h): a codec that crashes or does not end gives the reason
// "decoder failed: <signal or time-out>".
std::string DecodeFrame(const FrameFormat& format, const uint8_t* data, std::size_t size,
                        uint8_t* target, std::size_t targetSize, int minEdge = 0,
                        FrameSize* decoded = nullptr);

}  // namespace dbr
