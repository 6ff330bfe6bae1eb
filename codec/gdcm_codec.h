#pragma once

// The JPEG (8, 12 and 16 bits, lossless) and JPEG-LS decoders of GDCM.

#include <cstddef>
#include <cstdint>
#include <string>

#include "dicom/frame_format.h"

namespace dbr {

// Decodes one JPEG or JPEG-LS frame whose code stream has been checked against the image
// attributes into `target` (`expected` bytes). precision: the frame header's sample
// precision, which the allocated bits hold. Returns the empty text, or why the frame was
// not decoded.
std::string DecodeWithGdcm(const FrameFormat& format, int precision, const uint8_t* data,
                           std::size_t size, uint8_t* target, std::size_t expected);

}  // namespace dbr
