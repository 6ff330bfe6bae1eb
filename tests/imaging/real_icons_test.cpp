// Icons of real files from Debian's python3-pydicom package, written by other software,
// compared by correlation with an independent rendering by pydicom and numpy
// (reference_icon.py). That catches icons that are flipped, byte-swapped, mis-windowed
// or empty.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "dicom/reader.h"
#include "imaging/icon_command.h"
#include "imaging_fixture.h"

namespace dbr {
namespace {

using testing::ReadBytes;

const std::string kTestFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

bool RunCommand(const std::string& command) {
    return std::system((command + " 2>&1").c_str()) == 0;
}

std::string Script() {
    return std::string(DBR_SYSTEM_PYTHON) + " " + DBR_REFERENCE_ICON;
}

// The reference icon: 148 x 148 values, 1 (grey) or 3 (colour) per pixel.
std::vector<uint8_t> ReadPnm(const std::string& path, int& channels) {
    const std::vector<uint8_t> bytes = ReadBytes(path);
    const std::string header = "\n148 148\n255\n";
    if (bytes.size() < 2 + header.size())
        return {};
    channels = bytes[1] == '6' ? 3 : 1;
    return std::vector<uint8_t>(bytes.begin() + 2 + header.size(), bytes.end());
}

double Correlation(const std::vector<double>& a, const std::vector<double>& b) {
    const double n = double(a.size());
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); ++i)
        ma += a[i], mb += b[i];
    ma /= n, mb /= n;
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

// The standard deviation of the values.
double Spread(const std::vector<double>& v) {
    double mean = 0, squares = 0;
    for (double x : v)
        mean += x;
    mean /= double(v.size());
    for (double x : v)
        squares += (x - mean) * (x - mean);
    return std::sqrt(squares / double(v.size()));
}

class RealIconsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(kTestFiles)) {
            GTEST_SKIP() << "python3-pydicom is not installed";
        }
        root = testing::InstallDictionary(f);
        form.FormCreate();
    }

    testing::ImagingFixture f;
    std::string root;
    DicomReader reader{f.program};
    TBMForm form;
};

TEST_F(RealIconsTest, IconsMatchAnIndependentRendering) {
    struct Case {
        const char* name;
        std::string file;  // a file of the package, or made from one by the script
        std::string make;  // script arguments that make the file, if any
        double minimum;    // correlation with the reference rendering
        // The file the reference is rendered from when pydicom cannot decode this one
        // (the file it was made from).
        std::string reference = "";
        // The largest mean difference of the grey levels: small where the icon must show
        // the colours and window of the file, larger where the program chooses a window
        // of its own and the reference takes the whole range.
        double meanDifference = 255;
    };
    std::vector<Case> cases = {
        {"CT, automatic window", kTestFiles + "CT_small.dcm", "", 0.9},
        {"MR, window of the file", kTestFiles + "MR_small.dcm", "", 0.95},
        {"MR, big endian", kTestFiles + "MR_small_bigendian.dcm", "", 0.95},
        {"MR, implicit VR", kTestFiles + "MR_small_implicit.dcm", "", 0.95},
        {"RGB", kTestFiles + "SC_rgb_jpeg_dcmd.dcm", "", 0.95},
        {"RGB, planar, big endian", kTestFiles + "ExplVR_BigEnd.dcm", "", 0.97},
        {"palette, 16-bit entries", "pal16.dcm", "palette " + kTestFiles + "CT_small.dcm", 0.95},
        {"palette, 8-bit entries", "pal8.dcm", "palette " + kTestFiles + "CT_small.dcm", 0.95},
        {"MONOCHROME1", "mono1.dcm", "monochrome1 " + kTestFiles + "MR_small.dcm", 0.9},
        // Compressed, decoded by pydicom with numpy (RLE) or Pillow (JPEG 2000).
        {"JPEG 2000, RGB", kTestFiles + "SC_rgb_gdcm_KY.dcm", "", 0.95},
        {"RLE, RGB", kTestFiles + "SC_rgb_rle.dcm", "", 0.97},
        // Files of other writers that a literal reading got wrong.
        {"deflated, pydicom's", kTestFiles + "image_dfl.dcm", "", 0.97, "", 3},
        {"deflated", "dfl.dcm", "deflate " + kTestFiles + "MR_small.dcm", 0.95, "", 3},
        {"grey with a palette colour thumbnail", "iconpal.dcm",
         "iconpalette " + kTestFiles + "MR_small.dcm", 0.95, "", 3},
        {"YBR_FULL_422, uncompressed", kTestFiles + "SC_ybr_full_422_uncompressed.dcm", "", 0.97,
         "", 3},
        {"YBR_FULL_422, made", "ybr422.dcm", "ybr " + kTestFiles + "ExplVR_BigEnd.dcm 422", 0.97,
         "", 3},
        {"YBR_FULL, uncompressed", "ybrfull.dcm", "ybr " + kTestFiles + "ExplVR_BigEnd.dcm full",
         0.97, "", 3},
        {"signed NM, negative values", "nm.dcm", "signed " + kTestFiles + "CT_small.dcm NM", 0.95},
        {"signed CT, window 20/400 without intercept", "ct.dcm",
         "signed " + kTestFiles + "CT_small.dcm CT 20 400", 0.97, "", 3},
        // 8-bit samples take the nearest column rounded, the reference's truncated.
        {"signed, 8 bits", "signed8.dcm", "signed8 " + kTestFiles + "MR_small.dcm", 0.95, "", 6},
        {"RGB, 16 bits", "rgb16.dcm", "rgb16 " + kTestFiles + "ExplVR_BigEnd.dcm", 0.97, "", 3},
        {"RLE, RGB, 16 bits", kTestFiles + "SC_rgb_rle_16bit.dcm", "", 0.97, "", 3},
        {"planar configuration with one sample", "planar1.dcm",
         "planar1 " + kTestFiles + "MR_small.dcm", 0.95, "", 3},
        {"every element UN", "allun.dcm", "allun " + kTestFiles + "MR_small.dcm", 0.95, "", 3},
        // Made by DCMTK here; pydicom renders the file they were made from.
        {"deflated by DCMTK", root + "dfl_dcmtk.dcm", "", 0.97, kTestFiles + "CT_small.dcm"},
        {"JPEG spectral selection (retired)", root + "jpeg53.dcm", "", 0.97,
         kTestFiles + "CT_small.dcm"},
        {"JPEG full progression (retired)", root + "jpeg55.dcm", "", 0.97,
         kTestFiles + "CT_small.dcm"},
        // Made by OpenJPH's and libjxl's encoders; pydicom renders the uncompressed copy.
        {"HTJ2K lossless, grey", "htj2k.dcm", "encode " + kTestFiles + "MR_small.dcm htj2k", 0.97,
         root + "htj2k.dcm.ref.dcm"},
        {"HTJ2K, grey", "htj2kq.dcm", "encode " + kTestFiles + "MR_small.dcm htj2k-lossy", 0.95,
         root + "htj2kq.dcm.ref.dcm"},
        {"HTJ2K lossless, RGB", "htj2krgb.dcm",
         "encode " + kTestFiles + "SC_rgb_jpeg_dcmd.dcm htj2k", 0.97, root + "htj2krgb.dcm.ref.dcm",
         3},
        {"JPEG XL lossless, grey", "jxl.dcm", "encode " + kTestFiles + "MR_small.dcm jxl", 0.97,
         root + "jxl.dcm.ref.dcm"},
        {"JPEG XL, grey", "jxlq.dcm", "encode " + kTestFiles + "MR_small.dcm jxl-lossy", 0.95,
         root + "jxlq.dcm.ref.dcm"},
        {"JPEG XL lossless, RGB", "jxlrgb.dcm", "encode " + kTestFiles + "SC_rgb_jpeg_dcmd.dcm jxl",
         0.97, root + "jxlrgb.dcm.ref.dcm", 3},
        {"JPEG XL, RGB", "jxlrgbq.dcm", "encode " + kTestFiles + "SC_rgb_jpeg_dcmd.dcm jxl-lossy",
         0.95, root + "jxlrgbq.dcm.ref.dcm"},
        {"JPEG XL, JPEG recompressed", "jxljpeg.dcm",
         "encode " + kTestFiles + "SC_rgb_jpeg_dcmd.dcm jxl-jpeg", 0.95,
         root + "jxljpeg.dcm.ref.dcm"},
        // A signed code stream of an unsigned data set; pydicom corrects it as we do.
        {"JPEG 2000, sign of the code stream", kTestFiles + "J2K_pixelrep_mismatch.dcm", "", 0.9},
        {"RGB, 32 bits, RLE", kTestFiles + "SC_rgb_rle_32bit.dcm", "", 0.97, "", 3},
        {"RGB, 32 bits, RLE, 2 frames", kTestFiles + "SC_rgb_rle_32bit_2frame.dcm", "", 0.97, "",
         3},
        {"RGB, 32 bits, big endian, 2 frames", "rgb32b.dcm",
         "rgb32 " + kTestFiles + "ExplVR_BigEnd.dcm big 2", 0.97, "", 3},
        {"RGB, 32 bits", "rgb32l.dcm", "rgb32 " + kTestFiles + "ExplVR_BigEnd.dcm little 1", 0.97,
         "", 3},
        {"palette, 8-bit entries a byte each", "palbytes.dcm",
         "palettebytes " + kTestFiles + "CT_small.dcm", 0.95, "", 3},
        {"grey with a supplemental palette", "greypal.dcm",
         "greypalette " + kTestFiles + "MR_small.dcm", 0.95},
        {"fractional window of a tiny slope", "tinywindow.dcm",
         "tinyslope " + kTestFiles + "MR_small.dcm 5.6e-6 window", 0.95},
        {"automatic window of a tiny slope", "tinyauto.dcm",
         "tinyslope " + kTestFiles + "MR_small.dcm 5.9e-8", 0.85},
    };
    ASSERT_TRUE(RunCommand("dcmconv +td " + kTestFiles + "CT_small.dcm " + root + "dfl_dcmtk.dcm"));
    ASSERT_TRUE(RunCommand("dcmcjpeg +es " + kTestFiles + "CT_small.dcm " + root + "jpeg53.dcm"));
    ASSERT_TRUE(RunCommand("dcmcjpeg +ep " + kTestFiles + "CT_small.dcm " + root + "jpeg55.dcm"));
    cases[6].make += " " + root + "pal16.dcm 16";
    cases[7].make += " " + root + "pal8.dcm 8";
    cases[8].make += " " + root + "mono1.dcm";
    for (Case& c : cases) {
        if (c.make.empty() || c.make.find(root) != std::string::npos)
            continue;
        // Makers that write the case's file: BASE OUT [ARGUMENTS].
        const size_t blank = c.make.find(' ', c.make.find(' ') + 1);
        const std::string tail = blank == std::string::npos ? "" : c.make.substr(blank);
        c.make = c.make.substr(0, blank) + " " + root + c.file + tail;
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.make.empty()) {
            ASSERT_TRUE(RunCommand(Script() + " " + c.make));
            c.file = root + c.file;
        }
        const std::string reference = root + "reference.pnm";
        const std::string source = c.reference.empty() ? c.file : c.reference;
        ASSERT_TRUE(RunCommand(Script() + " render " + source + " " + reference));
        int channels = 0;
        const std::vector<uint8_t> expected = ReadPnm(reference, channels);
        ASSERT_EQ(expected.size(), size_t(148 * 148 * channels));

        const std::string jpeg = root + "icon.jpg";
        std::ostringstream err;
        ASSERT_EQ(IconCommand(f.program, reader, form, c.file, jpeg, err), 0) << err.str();
        EXPECT_EQ(err.str(), "");

        std::vector<double> ours, theirs;
        for (int y = 0; y < 148; ++y) {
            for (int x = 0; x < 148; ++x) {
                const TColor colour = form.bm.PixelColor(x, y);
                const uint8_t rgb[3] = {ColorRed(colour), ColorGreen(colour), ColorBlue(colour)};
                for (int k = 0; k < channels; ++k) {
                    ours.push_back(rgb[k]);
                    theirs.push_back(expected[size_t((y * 148 + x) * channels + k)]);
                }
            }
        }
        const double r = Correlation(ours, theirs);
        EXPECT_GE(r, c.minimum) << "correlation " << r;
        // A faint copy of the picture correlates too: the icon keeps its contrast.
        EXPECT_GE(Spread(ours), 0.3 * Spread(theirs));
        double difference = 0;
        for (size_t i = 0; i < ours.size(); ++i)
            difference += std::fabs(ours[i] - theirs[i]);
        difference /= double(ours.size());
        EXPECT_LE(difference, c.meanDifference);
        std::printf("%-28s correlation %.4f, mean difference %.1f\n", c.name, r, difference);

        // The file holds a JPEG of the icon.
        const std::vector<uint8_t> bytes = ReadBytes(jpeg);
        tjhandle h = tjInitDecompress();
        int w = 0, ht = 0, sub = 0, cs = 0;
        EXPECT_EQ(tjDecompressHeader3(h, bytes.data(), bytes.size(), &w, &ht, &sub, &cs), 0);
        tjDestroy(h);
        EXPECT_EQ(w, 148);
        EXPECT_EQ(ht, 148);
        EXPECT_EQ(cs, channels == 1 ? TJCS_GRAY : TJCS_YCbCr);
    }
}

TEST_F(RealIconsTest, EveryFileOfThePackageGivesAnIconOrAReason) {
    // Compressed, 1-bit, 32-bit, multi-frame, truncated and odd-sized images among them.
    int icons = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             std::filesystem::path(kTestFiles).parent_path().parent_path())) {
        if (!entry.is_regular_file() || entry.path().extension() == ".py" ||
            entry.path().extension() == ".pyc") {
            continue;
        }
        std::ostringstream err;
        if (IconCommand(f.program, reader, form, entry.path().string(), root + "icon.jpg", err) ==
            0) {
            ++icons;
            EXPECT_EQ(form.bm.Width(), 148) << entry.path();
            EXPECT_EQ(form.bm.Height(), 148) << entry.path();
        } else {
            EXPECT_NE(err.str(), "") << entry.path();
        }
    }
    EXPECT_GT(icons, 30);
}

// An image whose samples are only float pixel data has no pixel data the icon can show:
// a black icon and one line, never an icon drawn from other bytes of the file.
TEST_F(RealIconsTest, AnImageWithoutPixelDataGetsABlackIconAndOneLine) {
    const std::string file = root + "float.dcm";
    ASSERT_TRUE(RunCommand(Script() + " floatonly " + kTestFiles + "MR_small.dcm " + file));
    const size_t linesBefore = f.program.log.size();
    std::ostringstream err;
    ASSERT_EQ(IconCommand(f.program, reader, form, file, root + "icon.jpg", err), 0) << err.str();
    for (int y = 0; y < 148; ++y) {
        for (int x = 0; x < 148; ++x)
            ASSERT_EQ(form.bm.PixelColor(x, y), RgbColor(0, 0, 0)) << x << "," << y;
    }
    int lines = 0;
    for (size_t i = linesBefore; i < f.program.log.size(); ++i)
        lines += f.program.log.Line(i) == "No pixel data: " + file;
    EXPECT_EQ(lines, 1);
}

TEST_F(RealIconsTest, CommandReportsFilesWithoutAnIcon) {
    std::ostringstream err;
    const std::string notImage = root + "PRG/pool.dat";
    EXPECT_EQ(IconCommand(f.program, reader, form, notImage, root + "x.jpg", err), 1);
    EXPECT_EQ(err.str(), "No image object in " + notImage + "\n");

    std::ostringstream err2;
    const std::string out = root + "missing/x.jpg";
    EXPECT_EQ(IconCommand(f.program, reader, form, kTestFiles + "MR_small.dcm", out, err2), 1);
    EXPECT_NE(err2.str().find("Cannot create icon file " + out), std::string::npos) << err2.str();
    EXPECT_FALSE(std::filesystem::exists(out));

    // A FIFO: reported at once instead of waiting for a writer.
    const std::string fifo = root + "i0001.000";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ostringstream err3;
    EXPECT_EQ(IconCommand(f.program, reader, form, fifo, root + "y.jpg", err3), 1);
    EXPECT_EQ(err3.str(), "Not a plain file: " + fifo + "\n");
    EXPECT_FALSE(std::filesystem::exists(root + "y.jpg"));
}

}  // namespace
}  // namespace dbr
