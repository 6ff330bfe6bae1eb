#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dicom/frame_format.h"

namespace dbr {

// Decodes a JPEG 2000 code stream (or JP2 file) with OpenJPEG into `target` in the layout
// of uncompressed pixel data: little-endian samples, pixels interleaved, a multiple-
// component transform undone (red, green, blue). With minEdge > 0 the stream is decoded
// at the smallest of its resolutions whose longer edge is still at least minEdge pixels;
// `decoded` gets the size given (the target holds decoded.columns x decoded.rows pixels
// from its start). Returns the empty text, or the reason why the frame was not decoded.
// Writes nothing to the standard streams; may run on any thread.
std::string DecodeJpeg2000(const FrameFormat& format, const uint8_t* data, std::size_t size,
                           uint8_t* target, std::size_t targetSize, int minEdge,
                           FrameSize& decoded);

}  // namespace dbr
