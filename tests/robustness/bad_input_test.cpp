// Bad input files met by whole headless runs: every run must reach "Finished", say in
// its run log what it made of the bad file, register every good file beside it and
// leave the tables sound.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>

#include "dicom/writer.h"
#include "tests/robustness/headless_fixture.h"

namespace dbr::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The lines that the run logged for a file: those after its path line up to the next
// empty line; nullopt when the path was never logged.
std::optional<std::vector<std::string>> LinesOfFile(const std::string& log,
                                                    const std::string& path) {
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The whole line must equal the path, so a path quoted inside a longer message does not
        // count as a visit.
        if (line != path)
            continue;
        std::vector<std::string> lines;
        // Splitting at "\n" leaves the "\r" of a CRLF line end in place, so a line holding just
        // "\r" is an empty one too. The emptiness check also has to come before back().
        while (std::getline(in, line) && !line.empty() && line != "\r")
            lines.push_back(line.back() == '\r' ? line.substr(0, line.size() - 1) : line);
        // An empty vector means that the path was logged with nothing said about it, which the
        // caller tells apart from nullopt.
        return lines;
    }
    return std::nullopt;
}

// The minimum keeps resize from growing a shorter file with zero bytes.
Bytes Cut(Bytes bytes, size_t size) {
    bytes.resize(std::min(size, bytes.size()));
    return bytes;
}

// The meta header and the patient and study attributes of an image, in the encoding
// given, ready for more elements.
DicomWriter ImageStart(VrEncoding encoding = VrEncoding::Explicit) {
    DicomWriter w;
    w.FileMetaHeader({.transferSyntax = encoding == VrEncoding::Explicit ? kExplicitLittleEndian
                                                                         : kImplicitLittleEndian,
                      .mediaStorageSopClass = "1.2.840.10008.5.1.4.1.1.2",
                      .mediaStorageSopInstance = "1.2.826.0.1.3680043.2.1143.66.1.1"});
    // Must agree with the transfer syntax named in the meta header, by which a reader decodes what
    // follows. It comes after that header because DICOM writes the meta group in explicit little
    // endian whatever the rest uses.
    w.SetEncoding(ByteOrder::Little, encoding);
    w.Text(0x0008, 0x0060, "CS", "CT");
    w.Text(0x0010, 0x0010, "PN", "BAD^FILE");
    w.Text(0x0010, 0x0020, "LO", "666");
    w.Text(0x0020, 0x000D, "UI", "1.2.826.0.1.3680043.2.1143.66");
    return w;
}

// One 16-bit sample per pixel, so an image needs rows * columns * 2 bytes: 16 x 16 takes the 512
// bytes that several callers write.
void ImageGeometry(DicomWriter& w, uint16_t rows, uint16_t columns) {
    w.US(0x0028, 0x0002, {1});
    w.Text(0x0028, 0x0004, "CS", "MONOCHROME2");
    w.US(0x0028, 0x0010, {rows});
    w.US(0x0028, 0x0011, {columns});
    w.US(0x0028, 0x0100, {16});
    w.US(0x0028, 0x0101, {12});
}

// Declares `length` bytes for the element but writes 64, after a complete geometry, so that the
// length is what a reader stumbles over. 0xFFFFFFFF is also DICOM's mark for an undefined length.
Bytes LyingLength(VrEncoding encoding, uint16_t group, uint16_t element, const char* vr,
                  uint32_t length) {
    DicomWriter w = ImageStart(encoding);
    ImageGeometry(w, 16, 16);
    w.Header(group, element, vr, length);
    w.Raw(std::string(64, 'x'));
    return w.bytes();
}

// Writes a complete file first and cuts it afterwards, inside the sequence, so the geometry and
// the pixels behind it are lost.
Bytes TruncatedInSequence() {
    DicomWriter w = ImageStart();
    w.BeginSequence(0x0008, 0x1115, false);
    for (int i = 0; i < 4; ++i) {
        w.BeginItem(false);
        w.Text(0x0008, 0x1155, "UI", "1.2.826.0.1.3680043.2.1143.66.2." + std::to_string(i));
        w.EndItem();
    }
    w.EndSequence();
    ImageGeometry(w, 16, 16);
    w.PixelData(Bytes(512, 7));
    const size_t sequenceEnd = w.size() - 512 - 12 - 6 * 10;
    return Cut(w.bytes(), sequenceEnd - 40);
}

// The nesting is balanced and valid geometry and pixels follow, so depth alone is unusual: a
// reader that recurses per level uses stack for each one.
Bytes DeeplyNested(int depth) {
    DicomWriter w = ImageStart();
    for (int i = 0; i < depth; ++i) {
        w.BeginSequence(0x0040, 0x0275);
        w.BeginItem();
    }
    for (int i = 0; i < depth; ++i) {
        w.EndItem();
        w.EndSequence();
    }
    ImageGeometry(w, 16, 16);
    w.PixelData(Bytes(512, 7));
    return w.bytes();
}

Bytes StrangeVrs() {
    DicomWriter w = ImageStart();
    w.Element(0x0009, 0x0010, "ZZ", Bytes(6, 'z'));
    w.Raw(dicombytes::Join({dicombytes::Tag(0x0011, 0x0010), {0x00, 0xFF}, dicombytes::U16(8)}));
    w.Raw(Bytes(8, 0xEE));
    // This element has no value at all. Read as a 16-bit length, 0xFFFF claims 65535 bytes, far
    // more than the geometry, pixel header and 512 pixel bytes that follow.
    w.Raw(
        dicombytes::Join({dicombytes::Tag(0x0018, 0x0050), {0x7F, 0x01}, dicombytes::U16(0xFFFF)}));
    ImageGeometry(w, 16, 16);
    w.PixelData(Bytes(512, 7));
    return w.bytes();
}

// 65535 is the largest value a US element holds. The image would need 65535 * 65535 * 2 =
// 8589672450 bytes, which does not fit in 32 bits, while the file brings 1024.
Bytes HugeImage() {
    DicomWriter w = ImageStart();
    ImageGeometry(w, 65535, 65535);
    w.PixelData(Bytes(1024, 7));
    return w.bytes();
}

// The declared 8192 bytes are right for a 64 x 64 image, but the file ends after 100 of them.
Bytes PixelsBeyondTheEnd() {
    DicomWriter w = ImageStart();
    ImageGeometry(w, 64, 64);
    w.Header(0x7FE0, 0x0010, "OW", 64 * 64 * 2);
    w.Raw(Bytes(100, 7));
    return w.bytes();
}

struct BadInput {
    // Becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    const char* type;  // "pic" or "medium"
    // Puts the bad file (or folder) into the folder and returns its path.
    std::function<fs::path(TestInstallation&, const fs::path& folder)> make;
    // A line the run must log for the file; empty: any line that says something.
    const char* reason = "";
    bool visited = true;  // false: the scan must pass it over without a look
    ChildOptions options = {};
};

fs::path PutBytes(const fs::path& folder, const Bytes& bytes) {
    WriteFile(folder / "i0000099.000", bytes);
    return folder / "i0000099.000";
}

// The generator is captured by value because the returned function outlives this call. It runs
// when a test makes its file, not while the static table is being built.
std::function<fs::path(TestInstallation&, const fs::path&)> File(std::function<Bytes()> bytes) {
    return [bytes](TestInstallation&, const fs::path& folder) { return PutBytes(folder, bytes()); };
}

// Nine and ten bytes lie on either side of the size check, hence the two different reasons. The LO
// cases use the implicit encoding because an explicit LO has a 16-bit length field, too small for
// these values; explicit OB and OW have 32 bits.
const BadInput kBadInputs[] = {
    {"Empty", "pic", File([] { return Bytes(); }), "File too small / skip"},
    {"NineBytes", "pic", File([] { return Bytes(9, 'D'); }), "File too small / skip"},
    {"TenBytes", "medium", File([] { return Bytes(10, 'D'); }), "No image / skip"},
    {"TruncatedInMetaHeader", "pic", File([] { return Cut(ImageBytes(), 170); }),
     "No image / skip"},
    {"TruncatedInSequence", "medium", File(TruncatedInSequence)},
    {"TruncatedInPixelData", "medium",
     File([] { return Cut(ImageBytes({.rows = 64, .columns = 64}), 4000); })},
    {"TextLengthAllOnes", "pic",
     File([] { return LyingLength(VrEncoding::Implicit, 0x0008, 0x1030, "LO", 0xFFFFFFFF); })},
    {"TextLengthLargestSigned", "pic",
     File([] { return LyingLength(VrEncoding::Implicit, 0x0008, 0x1030, "LO", 0x7FFFFFFF); })},
    {"OtherByteLengthAllOnes", "medium",
     File([] { return LyingLength(VrEncoding::Explicit, 0x0009, 0x1010, "OB", 0xFFFFFFFF); })},
    {"PixelDataLengthLargestSigned", "medium",
     File([] { return LyingLength(VrEncoding::Explicit, 0x7FE0, 0x0010, "OW", 0x7FFFFFFF); })},
    {"PixelDataLengthAllOnes", "medium",
     File([] { return LyingLength(VrEncoding::Implicit, 0x7FE0, 0x0010, "OW", 0xFFFFFFFF); })},
    {"SequencesNestedAThousandDeep", "medium", File([] { return DeeplyNested(1000); })},
    {"UnknownAndGarbageVrs", "medium", File(StrangeVrs)},
    {"RowsAndColumns65535", "medium", File(HugeImage)},
    {"PixelDataBeyondTheEnd", "medium", File(PixelsBeyondTheEnd)},
    {"FolderNamedLikeAnImage", "pic",
     [](TestInstallation&, const fs::path& folder) {
         fs::create_directories(folder / "i1.000");
         // A genuine image inside the folder; the test leaves open whether it is registered, by
         // allowing a third name.
         WriteFile(folder / "i1.000" / "i0000098.000", ImageBytes());
         return folder / "i1.000";
     },
     "", false},
    {"WithoutReadPermission", "pic",
     [](TestInstallation&, const fs::path& folder) {
         fs::path path = PutBytes(folder, ImageBytes(NumberedImage(99)));
         // Root reads a file whatever its mode, so clearing the bits does not by itself make the
         // read fail for every user.
         fs::permissions(path, fs::perms::none);
         return path;
     },
     "read exception", true, ObeyingFilePermissions()},
    {"SymbolicLinkLoop", "pic",
     [](TestInstallation&, const fs::path& folder) {
         // The link names itself, so opening it fails instead of reaching a file.
         fs::create_symlink("i0000099.000", folder / "i0000099.000");
         // Leads to the parent folder, so a scan that followed it would come back here again and
         // again.
         fs::create_directory_symlink("..", folder / "loop");
         return folder / "i0000099.000";
     },
     "", false},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in BadInput's namespace;
// without it a failure would show the struct's raw bytes.
void PrintTo(const BadInput& c, std::ostream* os) {
    *os << c.name;
}

class BadInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, RunFinishesLogsTheFileAndRegistersTheGoodOnes) {
    const BadInput& c = GetParam();
    TestInstallation inst;
    const bool medium = std::string(c.type) == "medium";
    // In a picture-folder run the good files lie in folders that sort before and after the bad
    // one's 7/7; in a medium run the three share one folder.
    const fs::path goodFolder1 = medium ? inst.medium : inst.PicFolder('0', '0');
    const fs::path goodFolder2 = medium ? inst.medium : inst.PicFolder('F', 'F');
    const fs::path badFolder = medium ? inst.medium : inst.PicFolder('7', '7');
    WriteFile(goodFolder1 / "i0000001.000", ImageBytes(NumberedImage(1)));
    WriteFile(goodFolder2 / "i0000002.000", ImageBytes(NumberedImage(2)));
    const fs::path bad = c.make(inst, badFolder);

    const ProcessResult run = inst.Run(c.type, c.options);
    ASSERT_FALSE(run.hung);
    ASSERT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("Finished"), std::string::npos) << run.err;

    const auto lines = LinesOfFile(run.out, bad.string());
    if (c.visited) {
        ASSERT_TRUE(lines.has_value()) << run.out;
        EXPECT_FALSE(lines->empty()) << "nothing logged for " << bad << "\n" << run.out;
        if (*c.reason != '\0') {
            EXPECT_TRUE(std::any_of(lines->begin(), lines->end(), [&](const std::string& l) {
                return l.find(c.reason) != std::string::npos;
            })) << run.out;
        }
    } else {
        EXPECT_FALSE(lines.has_value()) << run.out;
    }

    const std::vector<std::string> names = inst.ImageNames();
    // A medium image is registered under its file name, the medium's label and its folder, cut to
    // 80 characters below. Name and label take 27, so a folder path longer than 52 characters
    // loses its end.
    const std::string key1 =
        medium ? "i0000001.000#PELTO-CD-0001@" + inst.medium.string() + "/" : "i0000001.000";
    const std::string key2 =
        medium ? "i0000002.000#PELTO-CD-0001@" + inst.medium.string() + "/" : "i0000002.000";
    EXPECT_NE(std::find(names.begin(), names.end(), key1.substr(0, 80)), names.end()) << run.out;
    EXPECT_NE(std::find(names.begin(), names.end(), key2.substr(0, 80)), names.end()) << run.out;
    // The two good images and at most one from the bad input.
    EXPECT_LE(names.size(), 3u);
    EXPECT_EQ(inst.TableProblems(), std::vector<std::string>());
    const std::optional<std::string> log = inst.NewestRunLog();
    ASSERT_TRUE(log.has_value());
    EXPECT_NE(log->find("Files: "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Files, BadInputTest, ::testing::ValuesIn(kBadInputs),
                         [](const ::testing::TestParamInfo<BadInput>& info) {
                             return std::string(info.param.name);
                         });

// Names with bytes beyond ASCII, in Latin-1 and in UTF-8, are registered as they are.
TEST(NonAsciiNamesTest, ImagesUnderNonAsciiNamesAreRegisteredUnderTheirNames) {
    TestInstallation inst;
    // Not valid UTF-8: E4 opens a three-byte sequence, but F6 cannot continue it.
    const std::string latin1 = "i\xE4\xF6\xFC.000";
    const std::string utf8 = "i\xC3\x84\xE2\x82\xAC.000";
    WriteFile(inst.PicFolder('3', '3') / latin1, ImageBytes(NumberedImage(1)));
    WriteFile(inst.PicFolder('3', '4') / utf8, ImageBytes(NumberedImage(2)));

    const ProcessResult run = inst.Run("pic");
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The order is that of the bytes, not of the folders: the names differ first at C3 and E4.
    EXPECT_EQ(inst.ImageNames(), (std::vector<std::string>{utf8, latin1}));
    EXPECT_EQ(inst.TableProblems(), std::vector<std::string>());
}

// Patient names in the archive's single-byte code page are stored in SQLite as UTF-8:
// the sqlite3 shell shows them as they are, and the next run finds the patient again.
TEST(NonAsciiNamesTest, Latin1PatientNamesReadBackWithTheSqliteShell) {
    TestInstallation inst;
    ImageSpec spec = NumberedImage(1);
    spec.patientName = "M\xDCLLER^J\xD6RG";
    WriteFile(inst.PicFolder('0', '1') / "i0000001.000", ImageBytes(spec));

    const ProcessResult run = inst.Run("pic");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The table name contains a dot, so it needs the double quotes; bare, it would mean table DB
    // of a schema DICPAT. The single quotes carry them through the shell.
    const std::string command = "sqlite3 -readonly '" + inst.db.path() +
                                "' 'SELECT \"Name\", \"Vorname\" FROM \"DICPAT.DB\"'";
    std::FILE* shell = ::popen(command.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    std::string shown;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, shell) != nullptr)
        shown += buffer;
    // Fails as well when sqlite3 cannot be run, before the output is compared.
    ASSERT_EQ(::pclose(shell), 0) << command;
    EXPECT_EQ(shown, "M\xC3\x9CLLER|J\xC3\x96RG\n");
    // Read through the fixture, the name is back in its single-byte form, DC instead of C3 9C.
    EXPECT_EQ(inst.Rows("SELECT \"Name\" FROM \"DICPAT.DB\""),
              (std::vector<std::vector<std::string>>{{"M\xDCLLER"}}));

    // The same files again: if the stored name did not match the one in the image, a second
    // patient row could appear and the count would not be 1.
    const ProcessResult again = inst.Run("pic");
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("image already in DB"), std::string::npos) << again.out;
    EXPECT_EQ(inst.Rows("SELECT COUNT(*) FROM \"DICPAT.DB\""),
              (std::vector<std::vector<std::string>>{{"1"}}));
}

}  // namespace
}  // namespace dbr::test
