#pragma once

// The codecs themselves: what the decoder program (dbrecover-decode) runs for each frame
// it is sent, and what the codec fuzz target feeds. The program's own process never calls
// them: it hands its frames to the decoder program (see dicom/frame_decoders.h).

#include <cstddef>
#include <cstdint>
#include <string>

#include "dicom/frame_format.h"

namespace dbr {

// Decodes one compressed frame here, in this process, with the contract of DecodeFrame
// (dicom/frame_decoder.h). Before a frame goes to a codec its code stream must describe
// the image the attributes describe; a JPEG or JPEG-LS header must also be a clean chain
// of segments of a sample precision that the image's allocated bits can hold.
std::string DecodeFrameHere(const FrameFormat& format, const uint8_t* data, std::size_t size,
                            uint8_t* target, std::size_t targetSize, int minEdge = 0,
                            FrameSize* decoded = nullptr);

}  // namespace dbr
