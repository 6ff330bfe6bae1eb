// Compressed frames are decoded by the decoder program (dbrecover-decode), never in the
// program's own process: the codecs assert, crash and loop on inputs nobody tried, and
// such a frame must cost its icon, not the run (see frame_decoders.h).

#include "dicom/frame_decoder.h"

#include "dicom/frame_decoders.h"

namespace dbr {

std::string DecodeFrame(const FrameFormat& format, const uint8_t* data, std::size_t size,
                        uint8_t* target, std::size_t targetSize, int minEdge, FrameSize* decoded) {
    if (std::string reason = CheckFrame(format, size, targetSize); !reason.empty())
        return reason;
    FrameDecoders& decoders = FrameDecoders::Shared();
    FrameDecoders::Answer answer =
        decoders.Receive(decoders.Send(format, data, size, targetSize, minEdge, target));
    if (answer.reason.empty() && decoded != nullptr)
        *decoded = answer.size;
    return answer.reason;
}

}  // namespace dbr
