/*
 * Checks how image pixels become a 148 x 148 preview icon, from the icon's name and folder to the
 * saved JPEG. The picture tests write raw pixel bytes to a temporary file, describe them in a
 * record and then read back the form's bitmap, the operator's log or the files on disk. MakeIcon
 * runs the whole chain from load to save. The RenderIcon tests call LoadPixelData first, because
 * rendering works on the pixel buffer that the load leaves in the record.
 */
#include "imaging/icon.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <filesystem>

#include "dicom/pixel_data.h"
#include "imaging_fixture.h"

namespace dbr {
namespace {

using testing::ImagingFixture;
using testing::ReadBytes;
using testing::RecordForPixels;
using testing::Samples16;
using testing::WriteBytes;

TEST(IconSubFolderTest, TwoCharactersBeforeTheDot) {
    // The results fit a count from the end of the name, not from the dot: the sixth and fifth
    // characters from the end become the folders, so i.0000 gives i/./ and .00000 gives ./0/.
    // Names shorter than six characters, or without a dot, give an empty string, meaning no
    // subfolder.
    const std::pair<const char*, const char*> cases[] = {
        {"i0012345.000", "4/5/"}, {"I0012345.000", "4/5/"},
        {"i1.000", "i/1/"},       {"ab.000", "a/b/"},
        {"i.0000", "i/./"},       {"i1.00", ""},
        {"i0012345", ""},         {"", ""},
        {".00000", "./0/"},
    };
    for (const auto& [name, folder] : cases)
        EXPECT_EQ(IconSubFolder(name), folder) << name;
    EXPECT_EQ(IconFileName("I0012345.000"), "S0012345.000");
}

struct IconFixture : ImagingFixture {
    // FormCreate gives form.bm its first bitmap and palette. In the constructor body the base
    // fixture and form already exist, so the call is possible here.
    IconFixture() { form.FormCreate(); }
    TBMForm form;
    std::string Pic(const std::string& name) { return dir.Path() + name; }
};

// Image samples: the top half bright, the bottom half dark, 12 bits, window 2048/4096.
tDIcomRec TopBright(const std::string& path, uint16_t width, uint16_t height) {
    std::vector<uint16_t> v(size_t(width) * height);
    // i / width is the row of sample i: with height 128, rows 0 to 63 get 4000 and the others 100.
    // Through the window these become roughly 249 and 6 of 255, well clear of the limits the tests
    // use.
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = i / width < height / 2u ? 4000 : 100;
    tDIcomRec r = RecordForPixels(path, width, height, 16, 1, Samples16(v));
    // RecordForPixels has set BitsStored to the 16 allocated bits, so the 12-bit depth must be put
    // in afterwards.
    r.BitsStored = 12;
    r.LargestPixelValue = 4095;
    r.WindowCenter = 2048;
    r.WindowWidth = 4096;
    r.Modality = "MR";
    return r;
}

TEST(MakeIconTest, WritesAnUprightIconBelowSmallPicDir) {
    IconFixture f;
    tDIcomRec r = TopBright(f.Pic("I0012345.000"), 256, 128);
    MakeIcon(f.program, f.form, r, "I0012345.000");
    const std::string icon = f.program.dirs.SmallPicDir + "4/5/S0012345.000";
    // The log pins the order of work: load, render, name the target, create the file. The fixture
    // makes only SmallPicDir itself, so MakeIcon has to create the folders 4 and 5.
    EXPECT_EQ(f.ui.logLines, (std::vector<std::string>{"Read Pixeldata", "bitmap size : 148 x 148",
                                                       icon, "Create Iconimage " + icon}));
    ASSERT_TRUE(std::filesystem::exists(icon));
    // Top of the picture bright, its bottom dark, the fill below the wide picture black.
    const TLeadCtrl& bm = f.form.bm;
    // 256 x 128 scales by 148/256 to 148 x 74. Icon rows 0 to 36 are bright, 37 to 73 dark and the
    // rest fill, so the probes at 10, 60 and 120 lie well inside their bands.
    EXPECT_GT(ColorRed(bm.PixelColor(74, 10)), 200);
    EXPECT_LT(ColorRed(bm.PixelColor(74, 60)), 50);
    EXPECT_EQ(bm.PixelColor(74, 120), RgbColor(0, 0, 0));

    tjhandle h = tjInitDecompress();
    const std::vector<uint8_t> jpeg = ReadBytes(icon);
    int w = 0, ht = 0, sub = 0, cs = 0;
    // The header alone gives size and colour space, so no pixels are decoded.
    ASSERT_EQ(tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &ht, &sub, &cs), 0);
    tjDestroy(h);
    EXPECT_EQ(w, 148);
    EXPECT_EQ(ht, 148);
    EXPECT_EQ(cs, TJCS_GRAY);
}

TEST(MakeIconTest, AnExistingIconIsRenderedButNotOverwritten) {
    IconFixture f;
    tDIcomRec r = TopBright(f.Pic("i0012345.000"), 64, 64);
    const std::string icon = f.program.dirs.SmallPicDir + "4/5/S0012345.000";
    // WriteBytes opens a file but makes no directories, so the icon's folder has to exist first.
    std::filesystem::create_directories(f.program.dirs.SmallPicDir + "4/5");
    WriteBytes(icon, {'o', 'l', 'd'});
    MakeIcon(f.program, f.form, r, "i0012345.000");
    // The bitmap size is logged before the skip, so an existing icon saves the write but not the
    // rendering. Its mere presence counts: three bytes that are no JPEG are kept too.
    EXPECT_EQ(f.ui.logLines,
              (std::vector<std::string>{"Read Pixeldata", "bitmap size : 148 x 148", icon,
                                        "Iconimage already availabe -> Skip (" + icon + ")"}));
    EXPECT_EQ(ReadBytes(icon), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

TEST(MakeIconTest, ShortNamesLieDirectlyInSmallPicDir) {
    IconFixture f;
    tDIcomRec r = TopBright(f.Pic("i1.00"), 16, 16);
    // The name has five characters, so IconSubFolder gives an empty string and no folder level is
    // added.
    MakeIcon(f.program, f.form, r, "i1.00");
    EXPECT_TRUE(std::filesystem::exists(f.program.dirs.SmallPicDir + "S1.00"));
}

TEST(MakeIconTest, FrameTooLargeGivesNoIcon) {
    IconFixture f;
    // The frame needs 64 x 64 x 2 = 8192 bytes, more than this limit, so the load is refused.
    f.form.maxFrameBytes = 1000;
    tDIcomRec r = TopBright(f.Pic("i0012345.000"), 64, 64);
    MakeIcon(f.program, f.form, r, "i0012345.000");
    EXPECT_EQ(f.ui.logLines, std::vector<std::string>{"Read Pixeldata"});
    EXPECT_EQ(f.ui.MessageTexts(), std::vector<std::string>{"Zuwenig Speicher (2)"});
    // Not even the outer folder is left behind when the load fails.
    EXPECT_FALSE(std::filesystem::exists(f.program.dirs.SmallPicDir + "4"));
}

TEST(RenderIconTest, Monochrome1EightBitsInvertsAndKeepsTheFillBlack) {
    IconFixture f;
    // 20 x 10, wide: the fill is the bottom of the icon. Sample 0 shows white after the
    // inversion, 255 shows black.
    std::vector<uint8_t> pixels(200, 0);
    // The scale is 148/20 = 7.4, so this row covers icon rows 0 to 7 and the picture ends at row
    // 74. Inverting the finished bitmap, black fill included, would turn the fill white, which the
    // probe at row 140 would catch.
    for (size_t i = 0; i < 20; ++i)
        pixels[i] = 255;  // top row
    tDIcomRec r = RecordForPixels(f.Pic("i1.000"), 20, 10, 8, 1, pixels);
    r.Photometric = 1;
    ASSERT_TRUE(LoadPixelData(f.program, r, 0));
    ASSERT_TRUE(RenderIcon(f.program, f.form, r));
    const TLeadCtrl& bm = f.form.bm;
    EXPECT_EQ(bm.PixelColor(70, 2), RgbColor(0, 0, 0));         // top row: 255 inverted
    EXPECT_EQ(bm.PixelColor(70, 40), RgbColor(255, 255, 255));  // sample 0 inverted
    EXPECT_EQ(bm.PixelColor(70, 140), RgbColor(0, 0, 0));       // fill
}

TEST(RenderIconTest, PaletteColours) {
    // Both table scales must give the same colours: 200 x 257 = 51400 = 0xC8C8, whose high byte is
    // 200 again, while an 8-bit entry of 200 is used as it is. Index 200 therefore shows red 200
    // and blue 55.
    struct Case {
        const char* name;
        uint16_t scale;  // entry i of each table is i x scale (8 bits) or i x 257 (16 bits)
        uint16_t bits;
    } cases[] = {{"8-bit palette", 1, 8}, {"16-bit palette", 257, 8}, {"16-bit samples", 257, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IconFixture f;
        tDIcomRec r;
        if (c.bits == 8) {
            r = RecordForPixels(f.Pic("i1.000"), 2, 2, 8, 1, {200, 200, 200, 200});
        } else {
            r = RecordForPixels(f.Pic("i1.000"), 2, 2, 16, 1, Samples16({200, 200, 200, 200}));
            r.BitsStored = 8;
            r.WindowCenter = 128;
            r.WindowWidth = 256;
        }
        r.Photometric = 0;
        r.HasPalette = true;
        for (size_t i = 0; i < 256; ++i) {
            r.RedLut[i] = uint16_t(i * c.scale);
            r.GreenLut[i] = 0;
            r.BlueLut[i] = uint16_t((255 - i) * c.scale);
        }
        ASSERT_TRUE(LoadPixelData(f.program, r, 0));
        ASSERT_TRUE(RenderIcon(f.program, f.form, r));
        EXPECT_EQ(f.ui.logLines, (std::vector<std::string>{"Palette", "bitmap size : 148 x 148"}));
        // 16-bit samples pass through the window first, which may round 200 to a neighbour, so the
        // expected index comes from the record's IconBits.
        const uint8_t index = c.bits == 8 ? 200 : r.IconBits[0];
        EXPECT_EQ(f.form.bm.PixelColor(0, 0), RgbColor(index, 0, uint8_t(255 - index)));
        EXPECT_FALSE(f.form.bm.IsGreyPalette());
    }
}

TEST(RenderIconTest, RgbKeepsColoursUpright) {
    IconFixture f;
    // 2 x 2 RGB, interleaved: top row red, green; bottom row blue, white.
    tDIcomRec r = RecordForPixels(f.Pic("i1.000"), 2, 2, 8, 3,
                                  {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255});
    ASSERT_TRUE(LoadPixelData(f.program, r, 0));
    ASSERT_TRUE(RenderIcon(f.program, f.form, r));
    // The load turns the rows upside down and the samples into blue, green, red; drawing has to
    // undo both. Each source pixel covers 74 x 74 icon pixels, so the probes at 10 and 130 fall in
    // different quadrants.
    const TLeadCtrl& bm = f.form.bm;
    EXPECT_EQ(bm.BitsPerPixel(), 24);
    EXPECT_EQ(bm.PixelColor(10, 10), RgbColor(255, 0, 0));
    EXPECT_EQ(bm.PixelColor(130, 10), RgbColor(0, 255, 0));
    EXPECT_EQ(bm.PixelColor(10, 130), RgbColor(0, 0, 255));
    EXPECT_EQ(bm.PixelColor(130, 130), RgbColor(255, 255, 255));
}

TEST(RenderIconTest, LayoutsWithoutAPictureGiveTheFillColour) {
    // Load and rendering both report success for these layouts, and the icon is plain fill. The
    // data is 0x5A rather than zero, so that samples drawn by mistake have a chance to show.
    struct Case {
        uint16_t bits, samples;
        uint8_t photometric;
        size_t bytes;
    } cases[] = {{1, 1, 2, 2}, {1, 1, 1, 2}, {16, 3, 3, 96}, {12, 1, 2, 16}, {32, 2, 2, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits " + std::to_string(c.samples) + " samples");
        IconFixture f;
        tDIcomRec r = RecordForPixels(f.Pic("i1.000"), 4, 4, c.bits, c.samples,
                                      std::vector<uint8_t>(c.bytes, 0x5A));
        r.Photometric = c.photometric;
        ASSERT_TRUE(LoadPixelData(f.program, r, 0));
        ASSERT_TRUE(RenderIcon(f.program, f.form, r));
        const TLeadCtrl& bm = f.form.bm;
        for (int y = 0; y < 148; y += 7) {
            for (int x = 0; x < 148; x += 7)
                ASSERT_EQ(bm.PixelColor(x, y), RgbColor(0, 0, 0));
        }
    }
}

TEST(RenderIconTest, ThirtyTwoBitRampsShowAsRamps) {
    // A horizontal ramp of 32-bit samples over a range far wider than 16 bits, unsigned
    // and signed, little and big endian, with and without the object's window: the icon
    // is a ramp from dark (left) to bright (right), not the scrambled bytes of 2-byte
    // pixels.
    struct Case {
        const char* name;
        bool isSigned, bigEndian, window;
    } cases[] = {
        {"unsigned", false, false, false},
        {"signed", true, false, false},
        {"big endian", false, true, false},
        {"object's window", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IconFixture f;
        const int width = 64, height = 16;
        std::vector<uint8_t> bytes;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // -2,000,000 to about 2,000,000 (signed), 0 to about 4,000,000 (unsigned)
                const int64_t v = int64_t(x) * 63000 - (c.isSigned ? 2000000 : 0);
                // The conversion keeps the two's complement bits: -2,000,000 becomes 0xFFE17B80,
                // stored as 80 7B E1 FF in little endian.
                const auto u = uint32_t(int32_t(v));
                uint8_t le[4] = {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
                if (c.bigEndian) {
                    std::swap(le[0], le[3]);
                    std::swap(le[1], le[2]);
                }
                bytes.insert(bytes.end(), le, le + 4);
            }
        }
        tDIcomRec r = RecordForPixels(f.Pic("i1.000"), width, height, 32, 1, bytes);
        r.BitsStored = 32;
        r.PixelRepresentation = c.isSigned ? 1 : 0;
        r.BigEndian = c.bigEndian;
        r.Modality = "RTDOSE";
        // First and last sample are 63 x 63000 = 3,969,000 apart, so the window runs from
        // -2,000,000 to 1,969,000 around -15,500.
        if (c.window) {
            // The full ramp, in the object's (rescaled) units.
            r.WindowCenter = -2000000 + 63 * 63000 / 2;
            r.WindowWidth = 63 * 63000;
        }
        ASSERT_TRUE(LoadPixelData(f.program, r, 0));
        ASSERT_TRUE(RenderIcon(f.program, f.form, r));
        const TLeadCtrl& bm = f.form.bm;
        int previous = -1;
        // Neighbouring probes may share a grey, so only a decrease fails; the start value of -1
        // lets the first probe be black. The picture is 148 x 37 here, which keeps rows 2, 10 and
        // 30 inside it.
        for (int x = 1; x < 148; x += 6) {
            const int grey = ColorRed(bm.PixelColor(x, 10));
            EXPECT_GE(grey, previous) << "column " << x;
            previous = grey;
        }
        EXPECT_LE(ColorRed(bm.PixelColor(1, 10)), 40);
        EXPECT_GE(ColorRed(bm.PixelColor(146, 10)), 215);
        // Every icon row of the picture shows the same ramp.
        EXPECT_EQ(bm.PixelColor(74, 2), bm.PixelColor(74, 30));
    }
}

TEST(RenderIconTest, CompressedObjectsGiveABlackIcon) {
    IconFixture f;
    tDIcomRec r = TopBright(f.Pic("i1.000"), 32, 32);
    // The load fills the buffer of a compressed object with zeros, and 0 is the lower end of the
    // window 2048/4096, hence black.
    r.Compressed = true;
    r.Modality = "CT";
    ASSERT_TRUE(LoadPixelData(f.program, r, 0));
    ASSERT_TRUE(RenderIcon(f.program, f.form, r));
    EXPECT_EQ(f.form.bm.PixelColor(74, 74), RgbColor(0, 0, 0));
}

}  // namespace
}  // namespace dbr
