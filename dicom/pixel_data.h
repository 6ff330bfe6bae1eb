#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "dicom/record.h"
#include "platform/program.h"

namespace dbr {

// The most one file read asks for while pixel data is loaded.
inline constexpr std::size_t kPixelChunkSize = 131072;

struct PixelLoadOptions {
    // A frame larger than this is not loaded: the load shows the out-of-memory box (2)
    // and gives false, as it does when the system cannot give the memory.
    uint64_t maxFrameBytes = uint64_t(1) << 30;
    // Called with the size of every piece that a file read asked for.
    std::function<void(std::size_t)> onPieceRead;
};

// Reads frame `frame` of the record's pixel data from its file into a new pixel buffer
// appended to record.PixelBuffers, and prepares it for the icon: interleaved samples,
// 16-bit samples little-endian and moved up by a negative smallest pixel value, the last
// image row first, three-sample pixels in the order third, second, first sample (blue,
// green, red). A compressed object gets a zero-filled buffer; an object of the raw export
// transfer syntax keeps its raw bytes, which are also written to DicomDir + "tmp123.dat".
// Returns false when no buffer could be made (out-of-memory box 2, nothing appended) or
// the image file is missing (the zero-filled buffer stays appended).
bool LoadPixelData(Program& program, tDIcomRec& record, int frame,
                   const PixelLoadOptions& options = {});

// Exchanges the two bytes of every 16-bit pair; an odd last byte stays.
void SwapBytePairs(uint8_t* data, std::ptrdiff_t count);

// Every 16-bit little-endian sample, taken as a signed number, has `smallest` subtracted;
// the low 16 bits are stored back.
void ShiftSamples(uint8_t* data, std::ptrdiff_t count, int32_t smallest);

// Turns three planes (all first samples, then all second, then all third) into
// interleaved pixels. Releases the record's icon bitmap first. False when no working copy
// could be made (after the message box "?").
bool PlanarToInterleaved(Program& program, tDIcomRec& record, tPixelBuffer& buffer);

// Puts the rows in the reverse order; three-sample pixels also get their three bytes in
// reverse order. Releases the record's icon bitmap first.
void FlipRows(tDIcomRec& record, tPixelBuffer& buffer);

}  // namespace dbr
