/*
 * Exercises the bitmap control that icons are drawn on and saved from, and the form that owns one.
 * The tests create a bitmap, change it by drawing, filling or inverting, and check single pixels
 * through PixelColor, whose row 0 is the top. Saved files are decoded again with TurboJPEG to
 * compare size, colour space and colour. Misuse shows up in two ways: DrawDib returns 0, while the
 * other refused calls throw ImagingError.
 */
#include "imaging/imaging_control.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <filesystem>

#include "imaging/bmfo.h"
#include "imaging_fixture.h"

namespace dbr {
namespace {

using testing::ReadBytes;
using testing::TempDir;

// colourspace is the one stored in the JPEG, not that of rgb, which holds three bytes per pixel
// even for a grey file.
struct DecodedJpeg {
    int width = 0, height = 0, colourspace = -1;
    std::vector<uint8_t> rgb;
};

DecodedJpeg Decode(const std::vector<uint8_t>& jpeg) {
    DecodedJpeg d;
    tjhandle h = tjInitDecompress();
    int subsampling = 0;
    // The header must be read first, since its size determines the output buffer. If it can't be
    // read, rgb stays empty.
    if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &subsampling,
                            &d.colourspace) == 0) {
        d.rgb.resize(size_t(d.width) * d.height * 3);
        tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0);
    }
    tjDestroy(h);
    return d;
}

BitmapInfo GreyInfo(int width, int height) {
    BitmapInfo info;
    info.bmiHeader.biWidth = width;
    // A positive height marks a bottom-up bitmap: the first row in memory is the lowest one.
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biBitCount = 8;
    for (int i = 0; i < 256; ++i)
        info.bmiColors[size_t(i)] = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
    return info;
}

TEST(ImagingControlTest, DrawsBottomUpBitmaps) {
    TLeadCtrl bm;
    // 8 bits: the first row in memory lands at the bottom; rows are padded to 4 bytes.
    bm.NewBitmap(3, 2, 8);
    const std::vector<uint8_t> rows = {10, 11, 12, 0, 20, 21, 22, 0};
    uint32_t dc = bm.OpenDrawingContext();
    EXPECT_EQ(bm.DrawDib(dc, 0, 0, GreyInfo(3, 2), rows.data(), rows.size()), 2);
    bm.CloseDrawingContext();
    EXPECT_EQ(bm.PixelColor(0, 0), RgbColor(20, 20, 20));
    EXPECT_EQ(bm.PixelColor(2, 1), RgbColor(12, 12, 12));

    // 24 bits: blue, green, red in memory.
    bm.SetBitmap(0);
    bm.NewBitmap(2, 2, 24);
    BitmapInfo info;
    info.bmiHeader.biWidth = 2;
    info.bmiHeader.biHeight = 2;
    info.bmiHeader.biBitCount = 24;
    // Two pixels take 6 bytes, padded to 8 per row. Pixel (0, 1) is therefore bytes 1, 2, 3 read
    // backwards, and pixel (1, 0) is 10, 11, 12 from the second row.
    const std::vector<uint8_t> bgr = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
    dc = bm.OpenDrawingContext();
    EXPECT_EQ(bm.DrawDib(dc, 0, 0, info, bgr.data(), bgr.size()), 2);
    EXPECT_EQ(bm.PixelColor(0, 1), RgbColor(3, 2, 1));
    EXPECT_EQ(bm.PixelColor(1, 0), RgbColor(12, 11, 10));

    // Refused: too few bytes, a closed context.
    EXPECT_EQ(bm.DrawDib(dc, 0, 0, info, bgr.data(), bgr.size() - 1), 0);
    bm.CloseDrawingContext();
    EXPECT_EQ(bm.DrawDib(dc, 0, 0, info, bgr.data(), bgr.size()), 0);
}

TEST(ImagingControlTest, PaletteFillAndInvert) {
    TLeadCtrl bm;
    bm.NewBitmap(4, 4, 8);
    for (int i = 0; i < 256; ++i)
        bm.SetPaletteEntry(int16_t(i), RgbColor(uint8_t(i), 0, 0));
    bm.FillBitmap(RgbColor(200, 0, 0));
    EXPECT_EQ(bm.PixelColor(3, 3), RgbColor(200, 0, 0));
    bm.InvertBitmap();
    // Inversion acts on the colour, not on the palette index: index 200 turned into 55 would show
    // (55, 0, 0) with this palette.
    EXPECT_EQ(bm.PixelColor(3, 3), RgbColor(55, 255, 255));

    bm.NewBitmap(2, 1, 24);
    bm.FillBitmap(RgbColor(1, 2, 3));
    bm.InvertBitmap();
    EXPECT_EQ(bm.PixelColor(1, 0), RgbColor(254, 253, 252));

    EXPECT_THROW(bm.NewBitmap(0, 10, 8), ImagingError);
    EXPECT_THROW(bm.NewBitmap(10, 10, 16), ImagingError);
    EXPECT_THROW(bm.SetPaletteEntry(256, 0), ImagingError);
    // After SetBitmap(0) the control has no bitmap, so there is nothing to fill.
    bm.SetBitmap(0);
    EXPECT_THROW(bm.FillBitmap(0), ImagingError);
}

TEST(ImagingControlTest, SavesGreyOrColourJpeg) {
    TempDir dir;
    TLeadCtrl bm;
    struct Case {
        const char* name;
        int bits;
        bool colourPalette;
        int colourspace;
    } cases[] = {
        {"grey palette", 8, false, TJCS_GRAY},
        {"colour palette", 8, true, TJCS_YCbCr},
        {"24 bits", 24, false, TJCS_YCbCr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The control is reused, so each NewBitmap has to bring a fresh palette. A single coloured
        // entry, number 7 below, is enough to make the saved JPEG a colour one.
        bm.NewBitmap(148, 148, int16_t(c.bits));
        if (c.colourPalette)
            bm.SetPaletteEntry(7, RgbColor(0, 0, 255));
        bm.FillBitmap(c.colourPalette ? RgbColor(0, 0, 255) : RgbColor(90, 90, 90));
        const std::string path = dir.Path() + c.name + ".jpg";
        EXPECT_EQ(bm.SaveBitmapFile(path, 10, 8, 80, false), 0);
        const std::vector<uint8_t> bytes = ReadBytes(path);
        ASSERT_GT(bytes.size(), 11u);
        // A JFIF file starts with two bytes each for the start marker, the APP0 marker and the
        // segment length, so the identifier sits at offset 6.
        EXPECT_EQ(std::string(bytes.begin() + 6, bytes.begin() + 10), "JFIF");
        const DecodedJpeg d = Decode(bytes);
        EXPECT_EQ(d.width, 148);
        EXPECT_EQ(d.height, 148);
        EXPECT_EQ(d.colourspace, c.colourspace);
        const int expectRed = c.colourPalette ? 0 : 90, expectBlue = c.colourPalette ? 255 : 90;
        // The index is the first pixel of row 74. JPEG is lossy, hence the tolerance of 3.
        EXPECT_NEAR(d.rgb[74 * 148 * 3], expectRed, 3);
        EXPECT_NEAR(d.rgb[74 * 148 * 3 + 2], expectBlue, 3);
    }
}

TEST(ImagingControlTest, FailedSaveThrowsAndLeavesNoFile) {
    TempDir dir;
    TLeadCtrl bm;
    bm.NewBitmap(8, 8, 8);
    // The folder does not exist, so the file can't be opened.
    const std::string path = dir.Path() + "missing/S1.000";
    EXPECT_THROW(bm.SaveBitmapFile(path, 10, 8, 80, false), ImagingError);
    EXPECT_FALSE(std::filesystem::exists(path));
    bm.SetBitmap(0);
    EXPECT_THROW(bm.SaveBitmapFile(dir.Path() + "S2.000", 10, 8, 80, false), ImagingError);
    // An empty folder also rules out leftovers under another name.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(ImagingControlTest, FormCreatePreparesAGreyBitmap) {
    TBMForm form;
    form.FormCreate();
    // This is only the starting bitmap; rendering an icon reports 148 x 148.
    EXPECT_EQ(form.bm.Width(), 150);
    EXPECT_EQ(form.bm.Height(), 150);
    EXPECT_EQ(form.bm.BitsPerPixel(), 8);
    EXPECT_TRUE(form.bm.IsGreyPalette());
    EXPECT_EQ(form.bm.PaletteEntry(77), RgbColor(77, 77, 77));
}

}  // namespace
}  // namespace dbr
