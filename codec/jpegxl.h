#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dicom/frame_format.h"

namespace dbr {

// Decodes a JPEG XL code stream (or container) with libjxl into `target` in the layout of
// uncompressed pixel data: little-endian samples of the allocated bits, pixels
// interleaved, grey or red, green, blue. The image must be the size and have the samples
// the attributes give. Returns the empty text, or the reason why the frame was not
// decoded. Writes nothing to the standard streams; runs on the calling thread only.
std::string DecodeJpegXl(const FrameFormat& format, const uint8_t* data, std::size_t size,
                         uint8_t* target, std::size_t targetSize);

}  // namespace dbr
