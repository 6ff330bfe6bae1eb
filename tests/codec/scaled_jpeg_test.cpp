// An 8-bit greyscale JPEG frame decoded for an icon: libjpeg-turbo gives it scaled down as
// far as the icon's edge allows, with the picture's own values; a frame that a scale would
// not make smaller, or decoded whole, comes out at its full size.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/decode.h"

namespace dbr {
namespace {

// A smooth picture: values that a block's mean keeps.
uint8_t Value(int x, int y) {
    return static_cast<uint8_t>((x / 2 + y) % 256);
}

std::vector<uint8_t> Encode(int columns, int rows) {
    std::vector<uint8_t> pixels;
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < columns; ++x)
            pixels.push_back(Value(x, y));
    }
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(handle, pixels.data(), columns, 0, rows, TJPF_GRAY, &jpeg, &size,
                          TJSAMP_GRAY, 98, TJFLAG_ACCURATEDCT),
              0);
    std::vector<uint8_t> stream(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(handle);
    return stream;
}

TEST(ScaledJpegTest, AnIconDecodesOnlyTheScaleItNeeds) {
    struct Case {
        int columns, rows, minEdge, bitsAllocated;
        int expectColumns, expectRows;
    } cases[] = {
        {640, 400, 148, 8, 160, 100},   // a quarter: an eighth would be 80 wide
        {1200, 300, 148, 8, 150, 38},   // an eighth
        {640, 400, 148, 16, 160, 100},  // in 16-bit words
        {200, 100, 148, 8, 200, 100},   // half would be below the icon's edge
        {640, 400, 0, 8, 640, 400},     // the whole frame wanted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.columns << "x" << c.rows << " edge " << c.minEdge
                                        << " bits " << c.bitsAllocated);
        FrameFormat format;
        format.transferSyntax = "1.2.840.10008.1.2.4.50";
        format.photometric = "MONOCHROME2";
        format.columns = c.columns;
        format.rows = c.rows;
        format.bitsAllocated = c.bitsAllocated;
        format.bitsStored = 8;
        format.highBit = 7;
        const std::vector<uint8_t> stream = Encode(c.columns, c.rows);
        const std::size_t sampleBytes = std::size_t(c.bitsAllocated / 8);
        std::vector<uint8_t> target(std::size_t(c.columns) * c.rows * sampleBytes);
        FrameSize decoded;
        ASSERT_EQ(DecodeFrameHere(format, stream.data(), stream.size(), target.data(),
                                  target.size(), c.minEdge, &decoded),
                  "");
        EXPECT_EQ(decoded.columns, c.expectColumns);
        EXPECT_EQ(decoded.rows, c.expectRows);
        // Each sample is its block of the picture, as near as lossy coding keeps it.
        const int scale = c.columns / c.expectColumns;
        int worst = 0;
        for (int y = 1; y + 1 < decoded.rows; ++y) {
            for (int x = 1; x + 1 < decoded.columns; ++x) {
                const std::size_t at = (std::size_t(y) * decoded.columns + x) * sampleBytes;
                if (sampleBytes == 2) {
                    ASSERT_EQ(target[at + 1], 0);
                }
                const int expected = Value(x * scale + scale / 2, y * scale + scale / 2);
                const int got = target[at];
                // The picture wraps from 255 to 0: those blocks are a mix.
                if (std::abs(expected - 128) < 100)
                    worst = std::max(worst, std::abs(got - expected));
            }
        }
        EXPECT_LE(worst, 6);
    }
}

}  // namespace
}  // namespace dbr
