// Icons of compressed images. Lossless files must give exactly the icon of the same image
// stored uncompressed; lossy ones the icon of DCMTK's own decompression of the same file.
// The files are pydicom's and ones that DCMTK's dcmcjpeg, dcmcjpls and dcmcrle (and GDCM's
// gdcmconv for JPEG 2000) make at test time from uncompressed ones.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "dicom/pixel_data.h"
#include "dicom/reader.h"
#include "imaging/icon_command.h"
#include "imaging/icon_pixels.h"
#include "imaging_fixture.h"

namespace dbr {
namespace {

using testing::ReadBytes;
using testing::WriteBytes;

const std::string kTestFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

bool RunCommand(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool HaveTool(const std::string& tool) {
    return RunCommand("command -v " + tool);
}

std::string Script() {
    return std::string(DBR_SYSTEM_PYTHON) + " " + DBR_REFERENCE_ICON;
}

class CompressedIconsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(kTestFiles))
            GTEST_SKIP() << "python3-pydicom is not installed";
        if (!HaveTool("dcmcjpeg") || !HaveTool("dcmcjpls") || !HaveTool("dcmcrle"))
            GTEST_SKIP() << "dcmtk is not installed";
        root = testing::InstallDictionary(f);
        form.FormCreate();
    }

    // The icon the command makes, as red, green, blue bytes of its 148 x 148 pixels.
    std::vector<uint8_t> Icon(const std::string& file) {
        std::ostringstream err;
        EXPECT_EQ(IconCommand(f.program, reader, form, file, root + "icon.jpg", err), 0)
            << file << ": " << err.str();
        std::vector<uint8_t> rgb;
        for (int y = 0; y < 148; ++y) {
            for (int x = 0; x < 148; ++x) {
                const TColor c = form.bm.PixelColor(x, y);
                rgb.insert(rgb.end(), {ColorRed(c), ColorGreen(c), ColorBlue(c)});
            }
        }
        return rgb;
    }

    // The uncompressed images the files are made from: grey signed and unsigned with
    // rescaling, MONOCHROME1, palette colour, RGB.
    std::vector<std::string> Bases() {
        const std::string pal = root + "pal8.dcm";
        const std::string mono1 = root + "mono1.dcm";
        EXPECT_TRUE(RunCommand(Script() + " palette " + kTestFiles + "CT_small.dcm " + pal + " 8"));
        EXPECT_TRUE(RunCommand(Script() + " monochrome1 " + kTestFiles + "MR_small.dcm " + mono1));
        return {kTestFiles + "CT_small.dcm", kTestFiles + "MR_small.dcm", mono1, pal,
                kTestFiles + "SC_rgb_jpeg_dcmd.dcm"};
    }

    testing::ImagingFixture f;
    std::string root;
    DicomReader reader{f.program};
    TBMForm form;
};

// Mean and largest difference of two icons, over all samples.
void Differences(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, double& mean,
                 int& largest) {
    double sum = 0;
    largest = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const int d = std::abs(int(a[i]) - int(b[i]));
        sum += d;
        largest = std::max(largest, d);
    }
    mean = a.empty() ? 0 : sum / double(a.size());
}

bool AllBlack(const std::vector<uint8_t>& icon) {
    return std::all_of(icon.begin(), icon.end(), [](uint8_t v) { return v == 0; });
}

TEST_F(CompressedIconsTest, LosslessFilesGiveTheIconOfTheUncompressedImage) {
    struct Case {
        std::string original;
        std::string compressed;
    };
    std::vector<Case> cases = {
        {kTestFiles + "MR_small.dcm", kTestFiles + "MR_small_RLE.dcm"},
        {kTestFiles + "MR_small.dcm", kTestFiles + "MR_small_jpeg_ls_lossless.dcm"},
        {kTestFiles + "MR_small.dcm", kTestFiles + "MR_small_jp2klossless.dcm"},
        // The first of two frames, one fragment each and no offsets.
        {kTestFiles + "SC_rgb_rle.dcm", kTestFiles + "SC_rgb_rle_2frame.dcm"},
    };
    // JPEG lossless with the first-order predictor and with every selection value,
    // JPEG-LS, RLE and JPEG 2000 of every base image.
    std::vector<std::string> commands = {"dcmcjpeg +e1", "dcmcjpls +el", "dcmcrle"};
    for (int sv = 1; sv <= 7; ++sv)
        commands.push_back("dcmcjpeg +el +sv " + std::to_string(sv));
    if (HaveTool("gdcmconv"))
        commands.push_back("gdcmconv --j2k");
    else
        ADD_FAILURE() << "gdcmconv (libgdcm-tools) is missing: no JPEG 2000 made";
    int n = 0;
    for (const std::string& base : Bases()) {
        for (const std::string& command : commands) {
            // gdcmconv cannot read the palette file.
            if (command.starts_with("gdcmconv") && base.ends_with("pal8.dcm"))
                continue;
            const std::string out = root + "made" + std::to_string(n++) + ".dcm";
            ASSERT_TRUE(RunCommand(command + " " + base + " " + out)) << command << " " << base;
            cases.push_back({base, out});
        }
    }
    // High-Throughput JPEG 2000 (OpenJPH) and JPEG XL (libjxl) of grey and RGB images,
    // beside the uncompressed copy of the same data set.
    for (const char* kind : {"htj2k", "jxl"}) {
        for (const std::string& base : {kTestFiles + "MR_small.dcm", kTestFiles + "CT_small.dcm",
                                        kTestFiles + "SC_rgb_jpeg_dcmd.dcm"}) {
            const std::string out = root + "made" + std::to_string(n++) + ".dcm";
            ASSERT_TRUE(RunCommand(Script() + " encode " + base + " " + out + " " + kind)) << base;
            cases.push_back({out + ".ref.dcm", out});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compressed + " (from " + c.original + ")");
        const std::vector<uint8_t> expected = Icon(c.original);
        ASSERT_FALSE(AllBlack(expected));
        f.ui.logLines.clear();
        EXPECT_EQ(Icon(c.compressed), expected);
        for (const std::string& line : f.ui.logLines)
            EXPECT_EQ(line.find("not decoded"), std::string::npos) << line;
    }
}

TEST_F(CompressedIconsTest, LossyFilesGiveTheIconOfAnIndependentDecoding) {
    struct Case {
        std::string compressed;
        std::string decompress;  // the decompressor
        // Larger than twice the icon: JPEG 2000 decodes it at a lower resolution, so the
        // icon samples a filtered smaller picture and sharp edges move by a pixel.
        bool reduced = false;
    };
    std::vector<Case> cases = {
        {kTestFiles + "SC_rgb_dcmtk_+eb+cy+np.dcm", "dcmdjpeg"},  // YBR_FULL_422
        {kTestFiles + "SC_rgb_dcmtk_+eb+cy+n1.dcm", "dcmdjpeg"},  // YBR_FULL
        {kTestFiles + "SC_rgb_dcmtk_+eb+cr.dcm", "dcmdjpeg"},     // RGB
        {kTestFiles + "SC_rgb_jpeg_gdcm.dcm", "dcmdjpeg"},
        {kTestFiles + "JPGExtended.dcm", "dcmdjpeg"},  // 12 bits
    };
    int n = 0;
    const std::vector<std::string> bases = Bases();
    // JPEG-LS near lossless takes unsigned images only: 12-bit grey and RGB.
    const std::string grey12 = root + "grey12.dcm";
    ASSERT_TRUE(RunCommand("dcmdjpeg " + kTestFiles + "JPGExtended.dcm " + grey12));
    for (const std::string& base : {grey12, bases[4]}) {
        const std::string nearLossless = root + "lossy" + std::to_string(n++) + ".dcm";
        ASSERT_TRUE(RunCommand("dcmcjpls +en " + base + " " + nearLossless));
        cases.push_back({nearLossless, "dcmdjpls"});
    }
    for (const std::string& base : {bases[3], bases[4]}) {  // 8-bit palette and RGB
        const std::string baseline = root + "lossy" + std::to_string(n++) + ".dcm";
        ASSERT_TRUE(RunCommand("dcmcjpeg +eb " + base + " " + baseline));
        cases.push_back({baseline, "dcmdjpeg"});
    }
    // JPEG 2000 that neither DCMTK nor pydicom with Pillow decodes: compared with GDCM's
    // own decompression, which checks what the icon step does around the codec.
    cases.push_back({kTestFiles + "GDCMJ2K_TextGBR.dcm", "gdcmconv --raw", true});  // YBR_RCT
    for (const std::string& base : {bases[0], bases[4]}) {  // signed grey and RGB
        const std::string j2k = root + "lossy" + std::to_string(n++) + ".dcm";
        ASSERT_TRUE(RunCommand("gdcmconv --j2k --lossy -q 30 " + base + " " + j2k));
        cases.push_back({j2k, "gdcmconv --raw"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compressed);
        const std::string decoded = root + "decoded" + std::to_string(n++) + ".dcm";
        ASSERT_TRUE(RunCommand(c.decompress + " " + c.compressed + " " + decoded));
        const std::vector<uint8_t> expected = Icon(decoded);
        const std::vector<uint8_t> ours = Icon(c.compressed);
        ASSERT_EQ(ours.size(), expected.size());
        double mean = 0;
        int largest = 0;
        Differences(ours, expected, mean, largest);
        if (c.reduced) {
            EXPECT_LE(mean, 2.5);
        } else {
            EXPECT_LE(mean, 0.5);
            EXPECT_LE(largest, 8);
        }
        std::printf("%-60s mean %.3f largest %d\n", c.compressed.c_str(), mean, largest);
    }
}

// A JPEG 2000 frame of more than twice the icon's edge is decoded at the smallest of its
// resolutions that still has the icon's edge (a quarter of the samples of a 512 x 512
// image, a sixteenth of a 1024 x 1024 one); the icon looks like that of the image stored
// uncompressed. A frame of less than twice the edge is decoded whole and gives exactly
// the uncompressed image's icon.
TEST_F(CompressedIconsTest, LargeJpeg2000FramesAreDecodedAtAReducedResolution) {
    if (!HaveTool("gdcmconv"))
        GTEST_FAIL() << "gdcmconv (libgdcm-tools) is missing";
    struct Case {
        std::string base;
        std::string enlarge;  // factor, colour
        int decodedEdge;
    };
    const std::vector<Case> cases = {
        {"CT_small.dcm", "4", 256},      // signed 16 bits, 512: one level less
        {"CT_small.dcm", "8", 256},      // 1024: two levels less
        {"CT_small.dcm", "4 rgb", 256},  // RGB (YBR_RCT in the stream)
        {"MR_small.dcm", "4", 256},      // 256: whole
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base + " x " + c.enlarge);
        const std::string original = root + "large" + std::to_string(n) + ".dcm";
        const std::string j2k = root + "large" + std::to_string(n++) + "j2k.dcm";
        ASSERT_TRUE(RunCommand(Script() + " enlarge " + kTestFiles + c.base + " " + original + " " +
                               c.enlarge));
        ASSERT_TRUE(RunCommand("gdcmconv --j2k " + original + " " + j2k));

        DicomRecordPtr record = reader.ReadDicomFile(j2k);
        ASSERT_TRUE(record);
        const int fullEdge = record->Columns;
        PixelLoadOptions options;
        options.minEdge = kIconEdge;
        ASSERT_TRUE(LoadPixelData(f.program, *record, 0, options));
        ASSERT_FALSE(record->PixelBuffers.empty());
        EXPECT_EQ(record->PixelBuffers.front().Width, c.decodedEdge);
        EXPECT_EQ(record->PixelBuffers.front().Height, c.decodedEdge);
        FreeDicomRecord(record);

        const std::vector<uint8_t> expected = Icon(original);
        ASSERT_FALSE(AllBlack(expected));
        const std::vector<uint8_t> ours = Icon(j2k);
        if (c.decodedEdge == fullEdge) {
            EXPECT_EQ(ours, expected);
            continue;
        }
        double mean = 0;
        int largest = 0;
        Differences(ours, expected, mean, largest);
        std::printf("%s x %-6s mean %.3f largest %d\n", c.base.c_str(), c.enlarge.c_str(), mean,
                    largest);
        EXPECT_LE(mean, 2.5);
        EXPECT_LE(largest, 64);
    }
}

// 8-bit images stored in 16 allocated bits as JPEG-LS and JPEG streams of 8 bits, as
// encoders that write the stream precision as Bits Stored make them (GDCM's JPEG-LS
// decoder stopped the program on such a file): the icon of the same image stored
// uncompressed in 16 bits.
TEST_F(CompressedIconsTest, StreamsOfFewerBitsThanAllocatedGiveTheIconOfTheUncompressedImage) {
    int n = 0;
    for (const char* base : {"CT_small.dcm", "MR_small.dcm"}) {
        const std::string eight = root + "eight" + std::to_string(n) + ".dcm";
        const std::string sixteen = root + "sixteen" + std::to_string(n++) + ".dcm";
        ASSERT_TRUE(RunCommand(Script() + " narrow " + kTestFiles + base + " " + eight + " 8"));
        ASSERT_TRUE(RunCommand(Script() + " narrow " + kTestFiles + base + " " + sixteen + " 16"));
        const std::vector<uint8_t> expected = Icon(sixteen);
        ASSERT_FALSE(AllBlack(expected));
        for (const char* command : {"dcmcjpls +el", "dcmcjpeg +e1"}) {
            SCOPED_TRACE(std::string(base) + ", " + command);
            const std::string compressed = root + "stream" + std::to_string(n) + ".dcm";
            const std::string crafted = root + "crafted" + std::to_string(n++) + ".dcm";
            ASSERT_TRUE(RunCommand(std::string(command) + " " + eight + " " + compressed));
            ASSERT_TRUE(RunCommand(Script() + " allocate " + compressed + " " + crafted + " 16"));
            f.ui.logLines.clear();
            EXPECT_EQ(Icon(crafted), expected);
            for (const std::string& line : f.ui.logLines)
                EXPECT_EQ(line.find("not decoded"), std::string::npos) << line;
        }
    }
}

TEST_F(CompressedIconsTest, AFrameThatDoesNotDecodeStaysBlackWithOneLogLine) {
    // Made from MR_small_jpeg_ls_lossless.dcm: the file cut inside the fragment, the code
    // stream broken after its header, a stream larger than the image, and the same bytes under a
    // transfer syntax that the icon step does not decode (JPEG 2000 multi-component, of the same
    // UID length).
    const std::vector<uint8_t> whole = ReadBytes(kTestFiles + "MR_small_jpeg_ls_lossless.dcm");
    std::vector<uint8_t> cut(whole.begin(), whole.end() - 200);
    std::vector<uint8_t> broken = whole;
    const uint8_t soi[] = {0xFF, 0xD8, 0xFF};
    const size_t stream =
        size_t(std::search(whole.begin(), whole.end(), soi, soi + 3) - whole.begin());
    ASSERT_LT(stream + 2200, whole.size());
    for (size_t i = stream + 200; i < stream + 2200; ++i)  // the fragment holds 4430 bytes
        broken[i] = 0xFF;
    // A code stream of a larger image than the attributes say: its frame header (SOF55)
    // made 64 x 4096.
    std::vector<uint8_t> larger = whole;
    const uint8_t sof[] = {0xFF, 0xF7};
    const size_t header =
        size_t(std::search(whole.begin(), whole.end(), sof, sof + 2) - whole.begin());
    ASSERT_LT(header + 10, whole.size());
    larger[header + 5] = 0x10;  // rows, high byte
    std::vector<uint8_t> other = whole;
    const std::string uid = "1.2.840.10008.1.2.4.80";
    const auto at = std::search(other.begin(), other.end(), uid.begin(), uid.end());
    ASSERT_NE(at, other.end());
    std::copy_n(std::string("1.2.840.10008.1.2.4.92").begin(), uid.size(), at);

    struct Case {
        std::vector<uint8_t> bytes;
        std::string reason;
    } cases[] = {
        {cut, "fragment past the end of the file"},
        {broken, "the codec rejected the frame"},
        {larger, "the frame does not match the image attributes"},
        {other, "unsupported transfer syntax 1.2.840.10008.1.2.4.92"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const std::string path = root + "bad.dcm";
        WriteBytes(path, c.bytes);
        DicomRecordPtr record = reader.ReadDicomFile(path);
        ASSERT_TRUE(record);
        f.ui.logLines.clear();
        ASSERT_TRUE(LoadPixelData(f.program, *record, 0));
        const tPixelBuffer& buffer = record->PixelBuffers.front();
        EXPECT_TRUE(
            std::all_of(buffer.Data, buffer.Data + buffer.Size, [](uint8_t v) { return v == 0; }));
        EXPECT_EQ(f.ui.logLines,
                  std::vector<std::string>{"Pixel data not decoded (" + c.reason + "): " + path});
    }
}

}  // namespace
}  // namespace dbr
