// What a run writes, it writes only where it means to and only for its owner and group:
// links planted at the names of its icons, work files and profile (the program often runs
// as root) leave their targets as they were, and every file and folder that a run started
// with umask 022 makes is closed to others. A file that declares a frame its few bytes
// cannot fill, in any codec, costs neither the memory nor the time of that frame.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>

#include "dicom/writer.h"
#include "platform/sanitizers.h"
#include "tests/robustness/headless_fixture.h"

namespace dbr::test {
namespace {

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A 16-bit grey image of the n-th patient in the transfer syntax, its pixel data written by
// `pixels`, and `more` written before it (sequences).
template <typename Pixels, typename More>
std::vector<uint8_t> Image(int n, std::string_view syntax, uint16_t columns, uint16_t rows,
                           More more, Pixels pixels) {
    const ImageSpec s = NumberedImage(n);
    DicomWriter w;
    w.FileMetaHeader({.transferSyntax = syntax,
                      .mediaStorageSopClass = "1.2.840.10008.5.1.4.1.1.2",
                      .mediaStorageSopInstance = s.sopUid});
    w.SetEncoding(ByteOrder::Little, VrEncoding::Explicit);
    w.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2");
    w.Text(0x0008, 0x0018, "UI", s.sopUid);
    w.Text(0x0008, 0x0020, "DA", "20040305");
    w.Text(0x0008, 0x0060, "CS", "CT");
    more(w);
    w.Text(0x0010, 0x0010, "PN", s.patientName);
    w.Text(0x0010, 0x0020, "LO", s.patientId);
    w.Text(0x0020, 0x000D, "UI", s.studyUid);
    w.Text(0x0020, 0x000E, "UI", s.studyUid + ".1");
    w.Text(0x0020, 0x0011, "IS", "1");
    w.US(0x0028, 0x0002, {1});
    w.Text(0x0028, 0x0004, "CS", "MONOCHROME2");
    w.US(0x0028, 0x0010, {rows});
    w.US(0x0028, 0x0011, {columns});
    w.US(0x0028, 0x0100, {16});
    w.US(0x0028, 0x0101, {16});
    w.US(0x0028, 0x0102, {15});
    w.US(0x0028, 0x0103, {0});
    pixels(w);
    return w.bytes();
}

void Nothing(DicomWriter&) {}

void NativePixels(DicomWriter& w) {
    w.PixelData(std::vector<uint8_t>(16 * 16 * 2, 0x40));
}

// A referenced image sequence with one item of 6000 bytes: the reader copies such an
// item to a work file and lists it in DicomList.txt.
void LongItem(DicomWriter& w) {
    w.BeginSequence(0x0008, 0x1140);
    w.BeginItem(false);
    w.Text(0x0008, 0x1150, "UI", "1.2.840.10008.5.1.4.1.1.2");
    w.Element(0x0009, 0x1010, "OB", std::vector<uint8_t>(6000, 0x5A));
    w.EndItem();
    w.EndSequence();
}

// Files of patient data that a medium run writes, by where they go.
struct Writes {
    fs::path icon, workList, workFile, rawPixels, profile;
};

Writes MediumWithEveryKindOfWrite(const TestInstallation& inst) {
    WriteFile(inst.medium / "i0000701.000",
              Image(1, kExplicitLittleEndian, 16, 16, LongItem, NativePixels));
    // The transfer syntax whose pixels the icon step exports raw to Dicom/tmp123.dat.
    WriteFile(inst.medium / "i0000702.000",
              Image(2, "1.3.9123.33.2.33.4.134512.6532.37", 16, 16, Nothing, NativePixels));
    fs::create_directories(inst.main / "Dicom");
    fs::create_directories(inst.smallPic / "0" / "1");
    return {inst.smallPic / "0" / "1" / "S0000701.000", inst.main / "DicomList.txt",
            inst.main / "Dicom" / "DCD.0", inst.main / "Dicom" / "tmp123.dat",
            inst.prg / "recover.ini"};
}

class SafeWritesTest : public ::testing::Test {
  protected:
    void SetUp() override { oldMask = ::umask(022); }
    void TearDown() override { ::umask(oldMask); }
    mode_t oldMask = 0;
};

TEST_F(SafeWritesTest, LinksPlantedAtTheRunsFileNamesLeaveTheirTargetsUntouched) {
    TestInstallation inst;
    const Writes w = MediumWithEveryKindOfWrite(inst);
    const fs::path elsewhere = inst.root / "elsewhere";
    fs::create_directories(elsewhere);
    // Each name a run writes, and the temporary names beside them that it used to write.
    const fs::path planted[] = {
        w.icon.string() + ".part",
        w.workList,
        w.workFile,
        w.rawPixels,
        w.profile.string() + ".tmp",
        inst.main / "Dicom" / "data.txt",
    };
    std::map<fs::path, fs::path> targets;
    int n = 0;
    for (const fs::path& link : planted) {
        const fs::path target = elsewhere / ("file" + std::to_string(++n));
        std::ofstream(target) << "precious " << n;
        ::chmod(target.c_str(), 0644);
        fs::create_symlink(target, link);
        targets[link] = target;
    }

    const ProcessResult run = inst.Run("medium");
    ASSERT_FALSE(run.hung);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(inst.ImageNames().size(), 2u) << run.out;

    n = 0;
    for (const fs::path& link : planted) {
        SCOPED_TRACE(link);
        const fs::path& target = targets[link];
        EXPECT_EQ(ReadText(target), "precious " + std::to_string(++n));
        EXPECT_EQ(ModeOf(target), 0644);
    }
    // What the run wrote took the place of the links at its own names.
    for (const fs::path& written : {w.icon, w.workList, w.workFile, w.rawPixels, w.profile}) {
        SCOPED_TRACE(written);
        EXPECT_FALSE(fs::is_symlink(written));
        EXPECT_TRUE(fs::is_regular_file(written));
        EXPECT_EQ(ModeOf(written), 0640);
    }
    EXPECT_EQ(ReadText(w.icon).substr(0, 2), "\xFF\xD8");  // a JPEG
}

TEST_F(SafeWritesTest, NothingARunWritesCanBeReadByOthers) {
    TestInstallation inst;
    const Writes w = MediumWithEveryKindOfWrite(inst);
    fs::remove_all(inst.smallPic);  // the run makes the icon folders itself
    std::set<fs::path> before;
    for (const auto& e : fs::recursive_directory_iterator(inst.main))
        before.insert(e.path());

    const ProcessResult run = inst.Run("medium");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

    std::vector<fs::path> made;
    for (const auto& e : fs::recursive_directory_iterator(inst.main)) {
        if (!before.count(e.path()))
            made.push_back(e.path());
    }
    // The icon and its folders, the work files, the run log and its folder at least.
    for (const fs::path& p : {w.icon, w.icon.parent_path(), w.workList, w.workFile, w.rawPixels})
        EXPECT_NE(std::find(made.begin(), made.end(), p), made.end()) << p;
    EXPECT_TRUE(inst.NewestRunLog().has_value());
    made.push_back(w.profile);  // written again
    for (const std::string suffix : {"", "-wal", "-shm"}) {
        if (fs::exists(inst.db.path() + suffix))
            made.push_back(inst.db.path() + suffix);
    }
    for (const fs::path& p : made) {
        SCOPED_TRACE(p);
        EXPECT_EQ(ModeOf(p), fs::is_directory(p) ? 0750 : 0640);
    }
}

// The frame's compressed bytes: a code stream's first bytes as each codec begins it, with
// the declared size where the codec's header carries one, and hardly anything more.
std::vector<uint8_t> BombFragment(std::string_view syntax, uint16_t columns, uint16_t rows) {
    const auto hi = [](uint16_t v) { return uint8_t(v >> 8); };
    const auto lo = [](uint16_t v) { return uint8_t(v & 0xFF); };
    if (syntax == kRleLossless) {
        std::vector<uint8_t> rle(64, 0);
        rle[0] = 2;  // two segments (16-bit samples) of one run of 128 zeros each
        rle[4] = 64;
        rle[8] = 66;
        for (int i = 0; i < 2; ++i)
            rle.insert(rle.end(), {0x81, 0x00});
        return rle;
    }
    if (syntax.ends_with(".90") || syntax.ends_with(".91")) {
        // SOC, SIZ: image and tile size, one 16-bit component.
        std::vector<uint8_t> j2k = {0xFF, 0x4F, 0xFF, 0x51, 0x00, 0x29, 0x00, 0x00};
        for (uint16_t v : {columns, rows})
            j2k.insert(j2k.end(), {0, 0, hi(v), lo(v)});
        j2k.insert(j2k.end(), 8, 0);
        for (uint16_t v : {columns, rows})
            j2k.insert(j2k.end(), {0, 0, hi(v), lo(v)});
        j2k.insert(j2k.end(), 8, 0);
        j2k.insert(j2k.end(), {0x00, 0x01, 0x0F, 0x01, 0x01, 0xFF, 0xD9});
        return j2k;
    }
    // SOI, a frame header (SOF3 lossless, SOF1 extended, SOF55 JPEG-LS), SOS, EOI.
    const uint8_t sof = syntax.ends_with(".80") ? 0xF7 : syntax.ends_with(".70") ? 0xC3 : 0xC1;
    const uint8_t precision = sof == 0xC1 ? 12 : 16;
    return {0xFF,        0xD8, 0xFF, sof,  0x00, 0x0B, precision, hi(rows), lo(rows), hi(columns),
            lo(columns), 0x01, 0x01, 0x11, 0x00, 0xFF, 0xDA,      0x00,     0x08,     0x01,
            0x01,        0x00, 0x00, 0x3F, 0x00, 0x00, 0xFF,      0xD9};
}

TEST_F(SafeWritesTest, TinyFilesThatDeclareHugeFramesCostNeitherTheirMemoryNorTheirTime) {
    // 23170 x 23170 16-bit samples: a gigabyte a frame, just within the frame limit of the
    // icon step, beyond the samples of a frame that are decoded; 8000 x 8000: within them,
    // beyond what a few hundred bytes of RLE or JPEG can expand to.
    struct Case {
        std::string_view syntax;
        uint16_t edge;
        const char* reason;
    } cases[] = {
        {kRleLossless, 23170, "a frame larger than 134217728 samples"},
        {"1.2.840.10008.1.2.4.51", 23170, "a frame larger than 134217728 samples"},
        {kJpegLossless, 23170, "a frame larger than 134217728 samples"},
        {"1.2.840.10008.1.2.4.80", 23170, "a frame larger than 134217728 samples"},
        {"1.2.840.10008.1.2.4.90", 23170, "a frame larger than 134217728 samples"},
        {kRleLossless, 8000, "compressed bytes can hold"},
        {"1.2.840.10008.1.2.4.51", 8000, "compressed bytes can hold"},
        {kJpegLossless, 8000, "compressed bytes can hold"},
    };
    TestInstallation inst;
    int n = 0;
    for (int copy = 0; copy < 3; ++copy) {
        for (const Case& c : cases) {
            ++n;
            const std::vector<std::vector<uint8_t>> fragments = {
                BombFragment(c.syntax, c.edge, c.edge)};
            WriteFile(inst.medium / ("i00007" + std::to_string(10 + n) + ".000"),
                      Image(n, c.syntax, c.edge, c.edge, Nothing,
                            [&](DicomWriter& w) { w.EncapsulatedPixelData(fragments); }));
        }
    }
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult run = inst.Run("medium");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(inst.ImageNames().size(), size_t(n));
    // Every frame refused before it was decoded, each with its line and its black icon.
    n = 0;
    for (int copy = 0; copy < 3; ++copy) {
        for (const Case& c : cases) {
            const std::string name = "i00007" + std::to_string(10 + ++n) + ".000";
            SCOPED_TRACE(name);
            EXPECT_NE(run.out.find(std::string(c.reason) + "): " + (inst.medium / name).string()),
                      std::string::npos)
                << run.out;
            EXPECT_TRUE(fs::exists(inst.smallPic / name.substr(6, 1) / name.substr(7, 1) /
                                   ("S" + name.substr(1))));
        }
    }
    // The largest of the run and its decoder processes: far below one such frame (a
    // gigabyte; a sanitizer's shadow memory adds its share), and the whole run far within
    // a second a frame even on a busy machine.
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    EXPECT_LT(usage.ru_maxrss, (kSanitizedBuild ? 768L : 256L) * 1024) << "KiB";
    EXPECT_LT(took, std::chrono::seconds(60));
}

}  // namespace
}  // namespace dbr::test
