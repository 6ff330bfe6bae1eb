#include "imaging/icon_pixels.h"

#include <gtest/gtest.h>

#include <cmath>

#include "imaging_fixture.h"

namespace dbr {
namespace {

using testing::Sample16;
using testing::Samples16;
using testing::SetBuffer;

// A record of 16-bit grey samples whose first buffer holds, as a load leaves it (bottom row
// first), an image whose sample at image row t (from the top) and column c is value(t, c).
template <typename F>
tDIcomRec Grey16(int width, int height, F value) {
    tDIcomRec r;
    r.BitsAllocated = 16;
    r.BitsStored = 12;
    r.SamplesPerPixel = 1;
    r.Photometric = 2;
    std::vector<uint16_t> samples(size_t(width) * size_t(height));
    for (int t = 0; t < height; ++t) {
        for (int c = 0; c < width; ++c)
            samples[size_t(height - 1 - t) * width + c] = value(t, c);
    }
    SetBuffer(r, width, height, Samples16(samples));
    return r;
}

// Sample at icon row d (from the top of the drawn icon) and column x.
uint16_t IconSample(const tDIcomRec& r, int d, int x) {
    return Sample16(r.PixelBuffers[0].Data, size_t(147 - d) * 148 + x);
}

TEST(ScaleToIconTest, FillAndOrientation) {
    // Samples encode the image position as 1 + row / 4 * 256 + column / 4, so that a fill
    // sample (0) is told apart from every image sample.
    auto code = [](int t, int c) { return uint16_t(1 + (t / 4) * 256 + c / 4); };
    struct Case {
        int width, height;
        int pictureRows, pictureColumns;  // the part of the icon that shows the image
    } cases[] = {
        {512, 512, 148, 148},
        {1024, 512, 74, 148},  // wide: memory rows 0 to 73 (the bottom of the icon) are fill
        {512, 1024, 148, 74},  // tall: the end of every row (the right of the icon) is fill
        {148, 148, 148, 148},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        tDIcomRec r = Grey16(c.width, c.height, code);
        ScaleToIcon(r);
        const tPixelBuffer& b = r.PixelBuffers[0];
        ASSERT_EQ(b.Width, 148);
        ASSERT_EQ(b.Height, 148);
        ASSERT_EQ(b.Size, 148 * 148 * 2);
        const float f = float(std::max(c.width, c.height)) / 148.0f;
        for (int d = 0; d < 148; ++d) {
            for (int x = 0; x < 148; ++x) {
                const uint16_t v = IconSample(r, d, x);
                if (d < c.pictureRows && x < c.pictureColumns) {
                    // Upright: icon row d shows image row Trunc(d * f) counted from the top.
                    const int t = int(float(d) * f), col = int(float(x) * f);
                    ASSERT_EQ(v, code(t, col)) << d << "," << x;
                } else {
                    ASSERT_EQ(v, 0) << d << "," << x;
                }
            }
        }
    }
}

TEST(ScaleToIconTest, ColumnsRoundTiesToEvenForEightBitsAndTruncateOtherwise) {
    // 74 x 74: f = 0.5 exactly, so x * f lands on halves.
    tDIcomRec grey8;
    grey8.BitsAllocated = 8;
    grey8.BitsStored = 8;
    std::vector<uint8_t> bytes(74 * 74);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i % 74);  // value = column
    SetBuffer(grey8, 74, 74, bytes);
    ScaleToIcon(grey8);
    const uint8_t* row = grey8.PixelBuffers[0].Data + 147 * 148;
    const int expected[][2] = {{1, 0}, {3, 2}, {5, 2}, {7, 4}, {146, 73}, {147, 74}};
    for (const auto& e : expected) {
        // Column 147 would be source column 74 (73.5 rounded to even), which is outside.
        EXPECT_EQ(row[e[0]], e[1] < 74 ? e[1] : 0) << "x " << e[0];
    }

    tDIcomRec grey16 = Grey16(74, 74, [](int, int c) { return uint16_t(c + 1); });
    ScaleToIcon(grey16);
    EXPECT_EQ(IconSample(grey16, 0, 3), 2);     // Trunc(1.5) = 1, sample c + 1
    EXPECT_EQ(IconSample(grey16, 0, 147), 74);  // Trunc(73.5) = 73
}

TEST(ScaleToIconTest, FillValueAndLayoutsWithoutAPicture) {
    struct Case {
        uint16_t bits, samples;
        uint8_t photometric;
        int bytesIn;  // bytes per pixel of the loaded frame
        int bytesOut;
        uint8_t fill;
    } cases[] = {
        {8, 1, 1, 1, 1, 255},   // MONOCHROME1: fill 255 (right of a tall image)
        {8, 3, 3, 3, 3, 0},     // RGB: fill 0
        {1, 1, 2, 0, 1, 0},     // 1 bit: all fill, one byte per pixel
        {16, 3, 3, 6, 1, 0},    // several samples of 16 bits: all fill
        {12, 1, 1, 1, 1, 255},  // 12 bits allocated give one byte per pixel: all fill
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.samples) + " samples");
        tDIcomRec r;
        r.BitsAllocated = c.bits;
        r.BitsStored = c.bits;
        r.SamplesPerPixel = c.samples;
        r.Photometric = c.photometric;
        SetBuffer(r, 10, 20, std::vector<uint8_t>(size_t(10 * 20 * c.bytesIn), 0x77));
        ScaleToIcon(r);
        const tPixelBuffer& b = r.PixelBuffers[0];
        ASSERT_EQ(b.Size, 148 * 148 * c.bytesOut);
        const bool picture = LayoutOf(r) != IconLayout::Other;
        // The last byte of the first memory row lies right of the picture: fill.
        EXPECT_EQ(b.Data[148 * c.bytesOut - 1], c.fill);
        EXPECT_EQ(b.Data[0], picture ? 0x77 : c.fill);
    }
}

TEST(AutoWindowTest, HistogramWindows) {
    struct Case {
        const char* name;
        uint16_t bitsStored;
        std::vector<uint16_t> values;  // spread evenly over the 148 x 148 samples
        int32_t smallest, largest;
        float slope, intercept;
        double centre, width;  // in rescaled units
    } cases[] = {
        // All samples 1000, 12 bits: shift 2, bin 250: low 1004, high 1008 raised to low + 40.
        {"one value", 12, {1000}, 0, 4095, 1.0f, 0.0f, 1024, 40},
        // Two values far apart: the high end gets the wide formula (b + 21) << 2.
        {"two values", 12, {400, 2000}, 0, 4095, 1.0f, 0.0f, 1244, 1680},
        // 16 bits stored with a range of at most 4096 count as 12 bits.
        {"16 bits narrow range", 16, {400, 2000}, 0, 4095, 1.0f, 0.0f, 1244, 1680},
        // 16 bits with a range above 16384: shift 6, bins 6 (below 9) and 31.
        {"16 bits wide range", 16, {400, 2000}, 0, 30000, 1.0f, 0.0f, 2080, 64},
        // No bin from 9 up qualifies: low is the smallest sample, then raised to 1.
        {"dark", 12, {0}, 0, 4095, 1.0f, 0.0f, 50, 99},
        // Rescaled as real numbers: 1024 * 0.5 + 0.5, 40 * 0.5 (at least 30 stored values).
        {"rescaled", 12, {1000}, 0, 4095, 0.5f, 0.5f, 512.5, 20},
        // A PET slope: the window stays a small fraction of a unit, as wide as the samples'
        // 1680 stored values, never a whole number of units that covers millions of them.
        {"tiny slope",
         12,
         {400, 2000},
         0,
         4095,
         5.9e-8f,
         0.0f,
         1244 * double(5.9e-8f),
         1680 * double(5.9e-8f)},
        {"CT", 12, {1000}, 0, 4095, 1.0f, -1024.0f, 0, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tDIcomRec r = Grey16(148, 148, [&](int t, int col) {
            return c.values[size_t(t * 148 + col) % c.values.size()];
        });
        r.BitsStored = c.bitsStored;
        r.SmallestPixelValue = c.smallest;
        r.LargestPixelValue = c.largest;
        r.RescaleSlope = c.slope;
        r.RescaleIntercept = c.intercept;
        const auto w = AutoWindow(r);
        ASSERT_TRUE(w.has_value());
        EXPECT_NEAR(w->centre, c.centre, 1e-9 * std::fabs(c.centre) + 1e-12);
        EXPECT_NEAR(w->width, c.width, 1e-9 * c.width);
    }
    tDIcomRec empty;
    EXPECT_FALSE(AutoWindow(empty).has_value());
}

TEST(ApplyWindowTest, WindowTable) {
    // Centre 40, width 80, 12 bits stored: low 0, high 80, 4096 entries.
    const std::vector<uint8_t> table = BuildWindowTable(0, 80, 40, 4096);
    ASSERT_EQ(table.size(), 4096u);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[1], 3);
    EXPECT_EQ(table[78], 249);
    for (size_t k = 79; k < 4096; ++k)
        ASSERT_EQ(table[k], 255) << k;
    // Half 0: every entry 0.
    const std::vector<uint8_t> flat = BuildWindowTable(10, 10, 0, 4096);
    EXPECT_TRUE(std::all_of(flat.begin(), flat.end(), [](uint8_t v) { return v == 0; }));
}

TEST(ApplyWindowTest, MapsSamplesThroughTheWindow) {
    struct Case {
        const char* name;
        uint8_t pixelRepresentation;
        uint16_t bitsStored;
        double centre, width;
        int32_t largest;
        float slope, intercept;
        std::vector<std::pair<uint16_t, uint8_t>> samples;  // sample -> grey level
        double appliedCentre, appliedWidth;
    } cases[] = {
        {"centre 40 width 80",
         0,
         12,
         40,
         80,
         4095,
         1.0f,
         0.0f,
         {{0, 0}, {1, 3}, {78, 249}, {79, 255}, {4095, 255}, {5000, 255}},
         40,
         80},
        {"width 0", 0, 12, 40, 0, 4095, 1.0f, 0.0f, {{0, 0}, {40, 0}, {4095, 0}}, 40, 0},
        {"width 1", 0, 12, 40, 1, 4095, 1.0f, 0.0f, {{0, 0}, {40, 0}, {4095, 0}}, 40, 1},
        // Signed samples (pixel representation 1): 0xFFFF is -1, below the window, black.
        {"signed -1",
         1,
         16,
         100,
         200,
         4095,
         1.0f,
         0.0f,
         {{0xFFFF, 0}, {0x8000, 0}, {199, 255}},
         100,
         200},
        // Unsigned samples read 0xFFFF as 65535, the last entry.
        {"unsigned 65535",
         0,
         16,
         100,
         200,
         4095,
         1.0f,
         0.0f,
         {{0xFFFF, 255}, {0x8000, 255}},
         100,
         200},
        // No window: half of the largest value for both centre and width.
        {"no window", 0, 12, 0, 0, 4001, 1.0f, 0.0f, {{1000, 0}, {3000, 255}}, 2000, 2000},
        // A window whose low end lies below zero keeps its place: centre 20, width 400
        // runs from -180 to 220, and the samples about 20 are mid-grey.
        {"signed, low end below zero",
         1,
         16,
         20,
         400,
         4095,
         1.0f,
         0.0f,
         {{uint16_t(-181), 0}, {uint16_t(-180), 0}, {21, 128}, {219, 255}, {0xFFFF, 114}},
         20,
         400},
        {"unsigned, low end below zero",
         0,
         12,
         100,
         400,
         4095,
         1.0f,
         0.0f,
         {{0, 64}, {101, 128}, {299, 255}},
         100,
         400},
        // A window in rescaled units: centre 40 at intercept -1024 is stored 1064.
        {"rescaled",
         0,
         12,
         40,
         400,
         4095,
         1.0f,
         -1024.0f,
         {{864, 0}, {1263, 255}, {0, 0}, {4095, 255}},
         40,
         400},
        // A fractional window of a tiny slope (an RT image's 0.1077 / 0.2147 at 5.6e-6):
        // stored centre 19232, half width 19170, a ramp from 62 to 38402.
        {"fractional window, tiny slope",
         0,
         16,
         0.1077,
         0.2147,
         65535,
         5.6e-6f,
         0.0f,
         {{0, 0}, {62, 0}, {19300, 128}, {38402, 255}, {60000, 255}},
         0.1077,
         0.2147},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> values(148 * 148, 0);
        for (size_t i = 0; i < c.samples.size(); ++i)
            values[i] = c.samples[i].first;
        tDIcomRec r;
        r.PixelRepresentation = c.pixelRepresentation;
        r.BitsAllocated = 16;
        r.BitsStored = c.bitsStored;
        r.LargestPixelValue = c.largest;
        r.RescaleSlope = c.slope;
        r.RescaleIntercept = c.intercept;
        SetBuffer(r, 148, 148, Samples16(values));
        RecordingOperator ui;
        ApplyWindow(r, c.centre, c.width, &ui);
        ASSERT_NE(r.IconBits, nullptr);
        for (size_t i = 0; i < c.samples.size(); ++i) {
            EXPECT_EQ(r.IconBits[i], c.samples[i].second) << "sample " << c.samples[i].first;
        }
        EXPECT_EQ(r.AppliedWindowCenter, c.appliedCentre);
        EXPECT_EQ(r.AppliedWindowWidth, c.appliedWidth);
        ASSERT_EQ(ui.calls.size(), 2u);  // busy cursor on, then off
        EXPECT_TRUE(ui.calls[0].busy);
        EXPECT_FALSE(ui.calls[1].busy);
    }
}

TEST(ApplyWindowTest, RescaledRampIsMonotonic) {
    std::vector<uint16_t> values(148 * 148);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = uint16_t(i % 4096);
    tDIcomRec r;
    r.Modality = "MR";
    r.BitsAllocated = 16;
    r.BitsStored = 12;
    r.RescaleSlope = 2.0f;
    r.RescaleIntercept = -100.0f;
    SetBuffer(r, 148, 148, Samples16(values));
    ApplyWindow(r, 1900, 2000);  // stored centre 1000, half 500: ramp from 500 to 1500
    EXPECT_EQ(r.IconBits[499], 0);
    EXPECT_EQ(r.IconBits[1499], 255);
    for (size_t i = 1; i < 4096; ++i)
        ASSERT_LE(r.IconBits[i - 1], r.IconBits[i]) << i;
    EXPECT_NEAR(r.IconBits[1000], 128, 1);
}

}  // namespace
}  // namespace dbr
