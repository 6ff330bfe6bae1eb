// JPEG and JPEG-LS streams whose sample precision is smaller than the image's allocated
// bits (encoders that write Bits Stored as the precision make such files): decoded as
// their own samples and widened, as the image stores them uncompressed, where GDCM
// stopped the program on an assertion. A stream of more bits than the image allocates is
// not decoded.

#include <gdcmImage.h>
#include <gdcmImageChangeTransferSyntax.h>
#include <gdcmSequenceOfFragments.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/decode.h"

namespace dbr {
namespace {

constexpr int kEdge = 64;
constexpr const char* kJpegLs = "1.2.840.10008.1.2.4.80";
constexpr const char* kJpegLossless = "1.2.840.10008.1.2.4.70";

// A picture of every 8-bit value (and, with 16 bits, values above 255 too).
std::vector<uint8_t> Picture(int bits) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < kEdge * kEdge; ++i) {
        const int value = (i * 7 + i / kEdge) % (bits == 8 ? 256 : 4096);
        bytes.push_back(static_cast<uint8_t>(value & 0xFF));
        if (bits == 16)
            bytes.push_back(static_cast<uint8_t>(value >> 8));
    }
    return bytes;
}

// The picture compressed by GDCM in the transfer syntax, at the picture's precision.
std::vector<uint8_t> Encode(const std::vector<uint8_t>& pixels, int bits, const char* syntax) {
    // The filter holds its input by a reference count: it must live on the heap.
    gdcm::SmartPointer<gdcm::Image> image = new gdcm::Image;
    image->SetNumberOfDimensions(2);
    image->SetDimension(0, kEdge);
    image->SetDimension(1, kEdge);
    image->SetPixelFormat(bits == 8 ? gdcm::PixelFormat::UINT8 : gdcm::PixelFormat::UINT16);
    image->SetPhotometricInterpretation(gdcm::PhotometricInterpretation::MONOCHROME2);
    image->SetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
    gdcm::DataElement pixelData(gdcm::Tag(0x7FE0, 0x0010));
    pixelData.SetByteValue(reinterpret_cast<const char*>(pixels.data()),
                           static_cast<uint32_t>(pixels.size()));
    image->SetDataElement(pixelData);
    gdcm::ImageChangeTransferSyntax change;
    change.SetTransferSyntax(gdcm::TransferSyntax(gdcm::TransferSyntax::GetTSType(syntax)));
    change.SetInput(*image);
    if (!change.Change())
        return {};
    const gdcm::SequenceOfFragments* fragments =
        change.GetOutput().GetDataElement().GetSequenceOfFragments();
    if (fragments == nullptr || fragments->GetNumberOfFragments() != 1)
        return {};
    const gdcm::ByteValue* value = fragments->GetFragment(0).GetByteValue();
    const auto* data = reinterpret_cast<const uint8_t*>(value->GetPointer());
    return std::vector<uint8_t>(data, data + value->GetLength());
}

struct Decoded {
    std::string reason;
    std::vector<uint8_t> samples;
};

Decoded Decode(const std::vector<uint8_t>& stream, const char* syntax, int allocated, int stored,
               int highBit, int sign) {
    FrameFormat format;
    format.transferSyntax = syntax;
    format.photometric = "MONOCHROME2";
    format.columns = format.rows = kEdge;
    format.bitsAllocated = allocated;
    format.bitsStored = stored;
    format.highBit = highBit;
    format.pixelRepresentation = sign;
    Decoded decoded;
    decoded.samples.resize(std::size_t(kEdge) * kEdge * std::size_t(allocated / 8));
    decoded.reason = DecodeFrameHere(format, stream.data(), stream.size(), decoded.samples.data(),
                                     decoded.samples.size());
    return decoded;
}

// Each 8-bit sample in `bytes` bytes, little endian, the sign carried for a signed image.
std::vector<uint8_t> Widened(const std::vector<uint8_t>& samples, int bytes, bool sign) {
    std::vector<uint8_t> wide;
    for (uint8_t value : samples) {
        wide.push_back(value);
        for (int b = 1; b < bytes; ++b)
            wide.push_back(sign && value >= 0x80 ? 0xFF : 0x00);
    }
    return wide;
}

TEST(PrecisionTest, StreamsOfFewerBitsThanAllocatedAreDecodedAndWidened) {
    const std::vector<uint8_t> picture = Picture(8);
    struct Case {
        const char* syntax;
        int allocated, stored, highBit, sign;
    } cases[] = {
        {kJpegLs, 16, 8, 7, 0},        // stopped GDCM: the file of the encoders above
        {kJpegLs, 16, 8, 7, 1},        // signed: the sign carried into the high byte
        {kJpegLs, 16, 16, 15, 0},      // the attributes say 16 bits, the stream has 8
        {kJpegLs, 32, 8, 7, 0},        // stopped GDCM
        {kJpegLossless, 32, 8, 7, 1},  // stopped GDCM
        {kJpegLossless, 16, 8, 7, 0},  // GDCM's own path: the same samples
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.syntax) + " in " + std::to_string(c.allocated) + " bits, " +
                     std::to_string(c.stored) + " stored, sign " + std::to_string(c.sign));
        const std::vector<uint8_t> stream = Encode(picture, 8, c.syntax);
        ASSERT_FALSE(stream.empty());
        const Decoded eight = Decode(stream, c.syntax, 8, 8, 7, c.sign);
        ASSERT_EQ(eight.reason, "");
        ASSERT_EQ(eight.samples, picture);
        const Decoded wide = Decode(stream, c.syntax, c.allocated, c.stored, c.highBit, c.sign);
        ASSERT_EQ(wide.reason, "");
        EXPECT_EQ(wide.samples, Widened(picture, c.allocated / 8, c.sign != 0));
    }
}

TEST(PrecisionTest, StreamsOfMoreBitsThanAllocatedAreNotDecoded) {
    const std::vector<uint8_t> picture = Picture(16);
    for (const char* syntax : {kJpegLs, kJpegLossless}) {
        SCOPED_TRACE(syntax);
        const std::vector<uint8_t> stream = Encode(picture, 16, syntax);
        ASSERT_FALSE(stream.empty());
        const Decoded sixteen = Decode(stream, syntax, 16, 16, 15, 0);
        ASSERT_EQ(sixteen.reason, "");
        EXPECT_EQ(sixteen.samples, picture);
        EXPECT_EQ(Decode(stream, syntax, 8, 8, 7, 0).reason,
                  syntax == std::string(kJpegLs)
                      ? "no JPEG-LS frame header of a precision the image can hold"
                      : "no JPEG frame header of a precision the image can hold");
    }
}

}  // namespace
}  // namespace dbr
