#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dicom/frame_format.h"

namespace dbr {

// Decodes an 8-bit greyscale JPEG frame (a DCT process, unsigned samples) through
// libjpeg-turbo scaled down by 1/2, 1/4 or 1/8, the most that keeps the longer edge at
// least minEdge pixels, into the start of `target` (8-bit samples, or 16-bit words when
// the image allocates 16 bits); `decoded` gets the size given. Returns false, having
// written nothing that counts, for a frame it does not take (another kind of frame, one
// that a scale does not make smaller, a stream that libjpeg-turbo refuses): then the
// frame goes to the decoder of every JPEG frame.
bool DecodeScaledJpeg(const FrameFormat& format, const uint8_t* data, std::size_t size,
                      uint8_t* target, std::size_t targetSize, int minEdge, FrameSize& decoded);

}  // namespace dbr
