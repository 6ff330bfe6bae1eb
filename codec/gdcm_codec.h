#pragma once

// The JPEG (8, 12 and 16 bits, lossless) and JPEG-LS decoders live in a module of their
// own (libdbrecover_gdcm.so), which the program loads when it first meets such a frame:
// the library behind them takes longer to load than most runs take to register a
// thousand files, and most runs never decode a frame.

#include <cstddef>
#include <cstdint>
#include <string>

#include "dicom/frame_decoder.h"

namespace dbr {

// The module's file name, in lib/dbrecover/ beside the program's bin/ folder when
// installed (or in the build folder, in a build).
inline constexpr const char* kGdcmCodecModule = "libdbrecover_gdcm.so";
// The one function the module gives, by this name.
inline constexpr const char* kGdcmDecodeSymbol = "dbr_gdcm_decode";

// Decodes one JPEG or JPEG-LS frame whose code stream has been checked against the image
// attributes into `target` (`expected` bytes). precision: the JPEG frame header's sample
// precision (0 for JPEG-LS). reason: empty, or why the frame was not decoded.
using GdcmDecode = void (*)(const FrameFormat& format, int precision, const uint8_t* data,
                            std::size_t size, uint8_t* target, std::size_t expected,
                            std::string& reason);

}  // namespace dbr
