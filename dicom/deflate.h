#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dicom/encapsulated.h"

namespace dbr {

// Deflated explicit VR little endian: the data set after the meta header is one deflate
// stream.
inline constexpr std::string_view kDeflatedExplicitLittle = "1.2.840.10008.1.2.1.99";

// The most bytes an inflated data set may take; what lies beyond is not read (a
// compressed stream of a few hundred kilobytes can claim gigabytes).
inline constexpr std::size_t kMaxInflatedBytes = std::size_t(64) << 20;

struct InflatedObject {
    // The file's bytes before `dataSetStart`, then the inflated data set; null when not
    // a byte of the data set could be inflated.
    std::shared_ptr<std::vector<uint8_t>> bytes;
    // Empty, or what was wrong: a damaged stream, or one larger than the bound (the
    // object then holds what came before).
    std::string problem;
};

// Inflates the data set that starts at `dataSetStart` in `file`: raw deflate as the
// transfer syntax has it, or a zlib stream, which some writers put there instead.
InflatedObject InflateDataSet(ByteSource& file, uint64_t dataSetStart,
                              std::size_t maxBytes = kMaxInflatedBytes);

}  // namespace dbr
