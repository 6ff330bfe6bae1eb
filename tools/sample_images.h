#pragma once

// The kinds of image that make_sample writes, and their pixel data: anatomy-like pictures
// (a thorax-to-abdomen CT, a head MR, a chest radiograph, an ultrasound sector, a bone
// scan, a coronary angiogram) computed once per kind and size as a bank of slices.

#include <cstdint>
#include <map>
#include <string_view>
#include <tuple>
#include <vector>

#include "dicom/writer.h"

namespace dbr::sample {

// The splitmix64 finaliser: a well-mixed 64-bit hash of a 64-bit number.
uint64_t Mix(uint64_t z);

enum class Kind {
    CtExplicitLittle,
    MrImplicitLittle,
    CtExplicitBig,
    CrMonochrome1,
    UsRgb,
    NmPalette,
    XaJpeg,
    MrBareStream,
    CtDicmOnly,
};
inline constexpr int kKindCount = 9;

// How one kind of image is written.
struct KindInfo {
    Kind kind;
    const char* name;  // in the manifest
    const char* modality;
    const char* sopClass;
    std::string_view transferSyntax;
    bool metaHeader;  // false: a bare element stream
    bool preamble;    // false: the file starts with "DICM"
    ByteOrder order;
    VrEncoding encoding;
    const char* photometric;
    uint16_t samples;
    uint16_t bitsAllocated;
    uint16_t bitsStored;
    uint16_t pixelRepresentation;
    const char* studyDescription;
    const char* seriesDescription;
    const char* station;
    const char* window;  // "centre\width" or nullptr
};

const KindInfo& InfoOf(Kind kind);

// The 16-bit entries of one channel (0 red, 1 green, 2 blue) of a 256-entry "hot iron"
// palette: black through red and yellow to white.
std::vector<uint16_t> HotIron(int channel);

inline constexpr int kSlicesPerBank = 8;

// Pixel data values, made on first use for each kind and size: kSlicesPerBank slices
// through the body part, each held as the bytes of the pixel data value in the file
// (byte order of the kind, even length; for JPEG the compressed stream).
class PixelBanks {
  public:
    const std::vector<uint8_t>& Slice(Kind kind, int rows, int cols, int slice);

  private:
    std::map<std::tuple<Kind, int, int>, std::vector<std::vector<uint8_t>>> banks_;
};

}  // namespace dbr::sample
