#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dicom/frame_decoder.h"
#include "dicom/record.h"
#include "platform/program.h"

namespace dbr {

// The most one file read asks for while pixel data is loaded.
inline constexpr std::size_t kPixelChunkSize = 131072;

// What decoding the first frame of a record's encapsulated pixel data needs, copied out
// of the record, so that another thread can decode it while the record is in use.
struct FirstFrameJob {
    FrameFormat format;
    std::string path;
    int64_t itemsOffset = 0;  // where the pixel data's items begin
    int frames = 1;
    std::size_t frameSize = 0;  // bytes of the whole frame
    int minEdge = 0;            // see PixelLoadOptions

    bool operator==(const FirstFrameJob&) const = default;
};

// The first frame decoded ahead of the load that needs it.
struct DecodedFrame {
    FirstFrameJob job;                // what was decoded
    FrameSize size;                   // the size decoded
    std::unique_ptr<uint8_t[]> data;  // null when not decoded
    std::string reason;               // why not, or empty
};

// The job for the record's first frame; nullopt when its pixel data is not encapsulated
// in a transfer syntax that can be decoded here, or the frame is larger than maxFrameBytes.
std::optional<FirstFrameJob> FirstFrameJobOf(const tDIcomRec& record, uint64_t maxFrameBytes,
                                             int minEdge = 0);

// Reads the job's frame, its compressed bytes, from its file. Returns the empty text, or the
// reason why there is no frame.
std::string ReadFirstFrame(const FirstFrameJob& job, uint64_t maxFrameBytes,
                           std::vector<uint8_t>& bytes);

// Decodes the job's frame (what the load would do for frame 0 of the record).
DecodedFrame DecodeFirstFrame(const FirstFrameJob& job, uint64_t maxFrameBytes);

struct PixelLoadOptions {
    // A frame larger than this is not loaded: the load shows the out-of-memory box (2)
    // and gives false, as it does when the system cannot give the memory.
    uint64_t maxFrameBytes = uint64_t(1) << 30;
    // Called with the size of every piece that a file read asked for.
    std::function<void(std::size_t)> onPieceRead;
    // The first frame, decoded ahead: taken instead of decoding it again when the
    // record asks for the same job.
    DecodedFrame* decoded = nullptr;
    // Above 0: the frame is only wanted this many pixels wide or high (an icon), and a
    // codec that can give it smaller, still at least that large, does (JPEG 2000 at a
    // reduced resolution); the pixel buffer then has the smaller size.
    int minEdge = 0;
    // When given: gets the reason why compressed pixel data was not decoded (the text of
    // its log line), or stays as it is.
    std::string* notDecoded = nullptr;
};

// Reads frame `frame` of the record's pixel data from its file (or from the record's
// inflated object) into a new pixel buffer appended to record.PixelBuffers, and prepares
// it for the icon: interleaved samples, 16-bit samples little-endian and moved up by a
// negative smallest pixel value (signed samples by their own smallest value, after which
// the record says unsigned), 16-bit colour samples narrowed to 8 bits, YBR_FULL and
// YBR_FULL_422 turned into RGB, the last image row first, three-sample pixels in the
// order third, second, first sample (blue, green, red). An object without pixel data of
// its own gets a zero-filled buffer and the line "No pixel data: PATH". A compressed object gets a
// zero-filled buffer; an object of the raw export transfer syntax keeps its raw bytes, which are
// also written to DicomDir + "tmp123.dat". Returns false when no buffer could be made
// (out-of-memory box 2, nothing appended) or the image file is missing (the zero-filled buffer
// stays appended).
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
