#pragma once

// What the program and its decoder program (dbrecover-decode) say to each other over the
// helper's standard input and output. Both are built from the same source for the same
// machine, so messages are plain structures in the machine's byte order, each checked
// by its magic number and version.
//
//   request: RequestHeader, the transfer syntax text, the photometric text, the frame's
//            compressed bytes
//   answer:  AnswerHeader, the reason text (empty when decoded), the decoded samples
//
// The helper first says it is ready: an answer of id 0 and no content, sent once it has
// given up what it does not need (see codec/sandbox.h). Answers come in the order of the
// requests.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "dicom/frame_format.h"

namespace dbr::decode_protocol {

inline constexpr uint32_t kRequestMagic = 0x51524244;  // "DBRQ"
inline constexpr uint32_t kAnswerMagic = 0x41524244;   // "DBRA"
inline constexpr uint32_t kVersion = 1;
// Longest transfer syntax or photometric text a request carries.
inline constexpr std::size_t kMaxText = 64;
// Longest reason an answer carries.
inline constexpr std::size_t kMaxReason = 1024;
// The helper's exit status when it ends after an answer of its own accord (it has used
// much of its processor time): no frame has failed, the frames sent after go to a new one.
inline constexpr int kRetiredStatus = 75;

struct RequestHeader {
    uint32_t magic = kRequestMagic;
    uint32_t version = kVersion;
    uint64_t id = 0;
    int32_t columns = 0;
    int32_t rows = 0;
    int32_t samplesPerPixel = 0;
    int32_t bitsAllocated = 0;
    int32_t bitsStored = 0;
    int32_t highBit = 0;
    int32_t pixelRepresentation = 0;
    int32_t planarConfiguration = 0;
    int32_t minEdge = 0;
    uint32_t timeLimitMs = 0;  // the helper's own limit for decoding this frame
    uint32_t syntaxLength = 0;
    uint32_t photometricLength = 0;
    uint64_t targetSize = 0;  // bytes of the whole decoded frame
    uint64_t dataSize = 0;    // bytes of the compressed frame that follow the texts
};

struct AnswerHeader {
    uint32_t magic = kAnswerMagic;
    uint32_t version = kVersion;
    uint64_t id = 0;
    int32_t columns = 0;  // the size decoded (0 when not decoded)
    int32_t rows = 0;
    uint32_t reasonLength = 0;  // the reason's bytes that follow (0: decoded)
    uint32_t reserved = 0;
    uint64_t payloadSize = 0;  // the decoded samples' bytes that follow the reason
};

static_assert(std::is_trivially_copyable_v<RequestHeader>);
static_assert(std::is_trivially_copyable_v<AnswerHeader>);

// A whole request for the frame.
inline std::vector<uint8_t> EncodeRequest(uint64_t id, const FrameFormat& format, int minEdge,
                                          uint32_t timeLimitMs, std::size_t targetSize,
                                          const uint8_t* data, std::size_t size) {
    RequestHeader header;
    header.id = id;
    header.columns = format.columns;
    header.rows = format.rows;
    header.samplesPerPixel = format.samplesPerPixel;
    header.bitsAllocated = format.bitsAllocated;
    header.bitsStored = format.bitsStored;
    header.highBit = format.highBit;
    header.pixelRepresentation = format.pixelRepresentation;
    header.planarConfiguration = format.planarConfiguration;
    header.minEdge = minEdge;
    header.timeLimitMs = timeLimitMs;
    const std::size_t syntax = std::min(format.transferSyntax.size(), kMaxText);
    const std::size_t photometric = std::min(format.photometric.size(), kMaxText);
    header.syntaxLength = static_cast<uint32_t>(syntax);
    header.photometricLength = static_cast<uint32_t>(photometric);
    header.targetSize = targetSize;
    header.dataSize = size;

    std::vector<uint8_t> message(sizeof header + syntax + photometric + size);
    uint8_t* out = message.data();
    std::memcpy(out, &header, sizeof header);
    out += sizeof header;
    std::memcpy(out, format.transferSyntax.data(), syntax);
    out += syntax;
    std::memcpy(out, format.photometric.data(), photometric);
    out += photometric;
    if (size > 0)
        std::memcpy(out, data, size);
    return message;
}

// The frame format of a request, with its two texts.
inline FrameFormat FormatOf(const RequestHeader& header, std::string syntax,
                            std::string photometric) {
    FrameFormat format;
    format.transferSyntax = std::move(syntax);
    format.photometric = std::move(photometric);
    format.columns = header.columns;
    format.rows = header.rows;
    format.samplesPerPixel = header.samplesPerPixel;
    format.bitsAllocated = header.bitsAllocated;
    format.bitsStored = header.bitsStored;
    format.highBit = header.highBit;
    format.pixelRepresentation = header.pixelRepresentation;
    format.planarConfiguration = header.planarConfiguration;
    return format;
}

// Whether the answer's header is one that the request could have: its id, a reason of
// bounded length and no samples, or samples of exactly the size it says it decoded,
// which is the image's own or (for minEdge > 0) smaller and still within the target.
// Returns the empty text, or what is wrong with it.
inline std::string CheckAnswer(const AnswerHeader& answer, uint64_t id, const FrameFormat& format,
                               int minEdge, std::size_t targetSize) {
    if (answer.magic != kAnswerMagic || answer.version != kVersion)
        return "not an answer";
    if (answer.id != id)
        return "the answer of another frame";
    if (answer.reasonLength > 0) {
        if (answer.reasonLength > kMaxReason || answer.payloadSize != 0)
            return "a reason of a size it cannot have";
        return {};
    }
    if (answer.columns <= 0 || answer.rows <= 0 || answer.columns > format.columns ||
        answer.rows > format.rows ||
        (minEdge <= 0 && (answer.columns != format.columns || answer.rows != format.rows))) {
        return "a decoded size the image cannot have";
    }
    const uint64_t bytes = uint64_t(answer.columns) * uint64_t(answer.rows) *
                           uint64_t(std::max(format.samplesPerPixel, 0)) *
                           uint64_t(std::max(format.bitsAllocated / 8, 0));
    if (answer.payloadSize != bytes || bytes > targetSize || bytes == 0)
        return "samples of a size the image cannot have";
    return {};
}

}  // namespace dbr::decode_protocol
