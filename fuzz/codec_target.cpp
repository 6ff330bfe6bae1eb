// The codec path of compressed pixel data: a frame's fragments found in broken item
// lists and handed, with image attributes taken from the input, to the codecs themselves
// (in this process, as the decoder program runs them).

#include <vector>

#include "codec/decode.h"
#include "dicom/encapsulated.h"
#include "fuzz/fuzz_targets.h"

namespace dbr::fuzz {

namespace {

constexpr const char* kSyntaxes[] = {
    "1.2.840.10008.1.2.4.50",  "1.2.840.10008.1.2.4.51",  "1.2.840.10008.1.2.4.57",
    "1.2.840.10008.1.2.4.70",  "1.2.840.10008.1.2.4.80",  "1.2.840.10008.1.2.4.81",
    "1.2.840.10008.1.2.4.90",  "1.2.840.10008.1.2.4.91",  "1.2.840.10008.1.2.5",
    "1.2.840.10008.1.2.4.201", "1.2.840.10008.1.2.4.203", "1.2.840.10008.1.2.4.110",
    "1.2.840.10008.1.2.4.112",
};
constexpr const char* kPhotometrics[] = {"MONOCHROME2",  "MONOCHROME1", "RGB",     "YBR_FULL",
                                         "YBR_FULL_422", "YBR_RCT",     "YBR_ICT", "PALETTE COLOR"};

}  // namespace

int CodecTarget(const uint8_t* data, std::size_t size) {
    // Input: syntax, attribute bits, columns, rows, frames, then the items of the pixel
    // data (offset table first). With the frames byte's top bit set, three more bytes
    // before the items give the bits allocated (8, 16 or 32), the bits stored (1 to 32)
    // and the high bit (0 to 31), any combination a file can declare; else the bits
    // stored come from the attribute bits and the rest follows from them.
    constexpr std::size_t kHeader = 5;
    if (size < kHeader)
        return 0;
    FrameFormat format;
    format.transferSyntax = kSyntaxes[data[0] % std::size(kSyntaxes)];
    const uint8_t bits = data[1];
    format.samplesPerPixel = (bits & 1) ? 3 : 1;
    static constexpr int kStored[] = {8, 12, 16, 10};
    format.bitsStored = kStored[(bits >> 1) & 3];
    format.bitsAllocated = format.bitsStored > 8 ? 16 : 8;
    format.highBit = format.bitsStored - 1;
    format.pixelRepresentation = (bits >> 3) & 1;
    format.planarConfiguration = (bits >> 4) & 1;
    format.photometric = kPhotometrics[(bits >> 5) & 7];
    format.columns = 1 + data[2] % 128;
    format.rows = 1 + data[3] % 128;
    const int frames = 1 + data[4] % 4;
    std::size_t header = kHeader;
    if ((data[4] & 0x80) != 0) {
        if (size < kHeader + 3)
            return 0;
        static constexpr int kAllocated[] = {8, 16, 32};
        format.bitsAllocated = kAllocated[data[5] % 3];
        format.bitsStored = 1 + data[6] % 32;
        format.highBit = data[7] % 32;
        header += 3;
    }

    MemoryByteSource source(data + header, size - header);
    const FrameEnd end = format.transferSyntax == "1.2.840.10008.1.2.5" ? FrameEnd::OneFragment
                                                                        : FrameEnd::JpegMarker;
    std::vector<uint8_t> frame;
    if (!FirstFrameBytes(source, 0, frames, end, 1 << 20, frame).empty())
        return 0;
    std::vector<uint8_t> target(std::size_t(format.columns) * std::size_t(format.rows) *
                                std::size_t(format.samplesPerPixel) *
                                std::size_t(format.bitsAllocated / 8));
    (void)DecodeFrameHere(format, frame.data(), frame.size(), target.data(), target.size());
    return 0;
}

}  // namespace dbr::fuzz
