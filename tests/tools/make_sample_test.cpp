// The sample installation generator: the settings files it writes, and its image files
// as pydicom reads them (check_sample.py compares every file with the generator's
// manifest.tsv and checks the folder layout).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace dbr::testing {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so that CRLF line ends and image bytes arrive unchanged. A file that
// cannot be opened gives an empty string.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Result {
    // Stays -1 when the command could not be started or did not end by a normal exit.
    int status = -1;
    std::string output;
};

// Runs the command through the shell and collects its output. The appended redirection brings the
// error stream into the same text, so tests can search it for messages.
Result RunCommand(const std::string& command) {
    Result result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char chunk[4096];
    std::size_t n;
    // Reads to the end of the output before pclose, so the command cannot stall on a full pipe
    // while this side waits for it to finish.
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        result.output.append(chunk, n);
    }
    int status = ::pclose(pipe);
    // pclose returns a wait status, not the exit code; the macros take the code out of it.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class MakeSampleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "make_sample_XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer, which then holds the folder's name.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        fs::remove_all(root_, ignored);
    }

    // Writes an installation into root/name and returns its folder.
    fs::path Make(const std::string& name, const std::string& options = "") {
        // The destination is quoted for the shell, while the options are passed bare so that the
        // shell splits them into words.
        const fs::path dest = root_ / name;
        Result made =
            RunCommand(std::string(DBR_MAKE_SAMPLE) + " '" + dest.string() + "' " + options);
        // EXPECT, because gtest's ASSERT macros can only be used in functions that return void.
        // The output shows why the generator failed.
        EXPECT_EQ(made.status, 0) << made.output;
        return dest;
    }

    // The checker's summary line, or its list of problems.
    std::string Check(const fs::path& dest, const std::string& options = "") {
        // The sentence returned here equals no expected summary, so the calling test fails and
        // shows what has to be installed.
        if (!fs::exists("/usr/lib/python3/dist-packages/pydicom")) {
            return "python3-pydicom is not installed";
        }
        Result checked = RunCommand("/usr/bin/python3 " + std::string(DBR_CHECK_SAMPLE) + " '" +
                                    dest.string() + "' " + options);
        EXPECT_EQ(checked.status, 0);
        return checked.output;
    }

    fs::path root_;
};

TEST_F(MakeSampleTest, DefaultInstallationHoldsEveryKindOfFileInBothPlaces) {
    const fs::path dest = Make("sample");
    const std::string main = (dest / "main").string();
    // The whole file is compared, line ends included: plain LF here, CRLF in the settings files
    // below.
    EXPECT_EQ(ReadAll(dest / "registry.ini"),
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\NORLA\\PELTO\\1.0]\n"
              "MainDir=" +
                  main +
                  "\n\n"
                  "[HKEY_CURRENT_USER\\Control Panel\\International]\n"
                  "sShortDate=dd.MM.yyyy\nsDate=.\n\n"
                  "[Table Engine\\Aliases]\n"
                  "dicomdb=sqlite:" +
                  main +
                  "/DB/archive.sqlite\n"
                  "DicomQueue=sqlite:" +
                  main + "/DB/archive.sqlite\n");
    EXPECT_EQ(ReadAll(dest / "main/PRG/Archiv.cfg"),
              (dest / "medium").string() + "/; archive medium drive\r\n");
    EXPECT_EQ(ReadAll(dest / "main/PRG/recover.ini"), "[Settings]\r\ntype=1\r\n");
    EXPECT_EQ(ReadAll(dest / "medium/worm.dat"), "PELTO-CD-0001\r\n");
    EXPECT_EQ(ReadAll(dest / "main/PRG/pool.dat"), ReadAll(DBR_POOL_DAT));
    EXPECT_TRUE(fs::is_directory(dest / "main/DB"));

    // The defaults give 4 patients x 2 studies x 3 images = 24 pictures and 12 images on the
    // medium. The other files are five in each place: a text, an empty file, two truncated images
    // and a directory object.
    EXPECT_EQ(Check(dest, "--every-kind"), "pic images 24, medium images 12, other files 10\n");
}

TEST_F(MakeSampleTest, SizesFollowTheOptions) {
    // The first case gives 3 x 2 x 5 = 30 pictures, and --ct-only leaves out the ten other files.
    // The second spreads 11 medium images over studies of 4, 4 and 3. The third has nine series of
    // one image each and an odd size, 33 x 17.
    const struct {
        const char* options;
        const char* summary;
    } cases[] = {
        {"--ct-only --patients 3 --studies-per-patient 2 --images-per-study 5 "
         "--series-per-study 2 --rows 140 --cols 140 --medium-images 4 --medium-rows 64 "
         "--medium-cols 96",
         "pic images 30, medium images 4, other files 0\n"},
        {"--patients 2 --images-per-study 0 --medium-images 11 --medium-images-per-study 4 "
         "--medium-label PELTO-DVD-0042",
         "pic images 0, medium images 11, other files 10\n"},
        {"--patients 1 --studies-per-patient 1 --images-per-study 9 --series-per-study 9 "
         "--rows 33 --cols 17 --medium-images 0",
         "pic images 9, medium images 0, other files 10\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        // The running number names the folders case0, case1 and case2; the label check after the
        // loop relies on the second case being case1.
        const fs::path dest = Make("case" + std::to_string(n++), c.options);
        EXPECT_EQ(Check(dest), c.summary);
    }
    EXPECT_EQ(ReadAll(root_ / "case1/medium/worm.dat"), "PELTO-DVD-0042\r\n");
}

TEST_F(MakeSampleTest, SameOptionsGiveTheSameFilesAndAnotherSeedOtherOnes) {
    const fs::path a = Make("a");
    const fs::path b = Make("b");
    const fs::path c = Make("c", "--seed 2");
    int compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(a)) {
        const fs::path relative = entry.path().lexically_relative(a);
        // Only the image files are compared byte by byte. The registry file and Archiv.cfg hold
        // the destination's path and so differ between a and b.
        if (entry.is_regular_file() && relative.filename().string().starts_with("i")) {
            EXPECT_EQ(ReadAll(entry.path()), ReadAll(b / relative)) << relative;
            ++compared;
        }
    }
    // 24 pictures, 12 medium images and 10 other files. The count guards against a loop that found
    // nothing and compared nothing.
    EXPECT_EQ(compared, 46);
    // The manifests can be equal because their paths are relative to the destination.
    EXPECT_EQ(ReadAll(a / "manifest.tsv"), ReadAll(b / "manifest.tsv"));
    EXPECT_NE(ReadAll(a / "manifest.tsv"), ReadAll(c / "manifest.tsv"));
}

constexpr const char* kCtSmall =
    "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";

TEST_F(MakeSampleTest, TemplateGivesEveryImageARealHeaderWithItsOwnIdentifiers) {
    if (!fs::exists(kCtSmall)) {
        GTEST_SKIP() << "python3-pydicom's test files are not installed";
    }
    const fs::path dest =
        Make("real", std::string("--template ") + kCtSmall +
                         " --patients 3 --studies-per-patient 2 --images-per-study 4 --rows 64 "
                         "--cols 48 --medium-images 3");
    // Every image has the template's elements with its values, besides the identifiers,
    // dates and size, which match the manifest.
    EXPECT_EQ(Check(dest, std::string("--template ") + kCtSmall),
              "pic images 24, medium images 3, other files 0\n");
}

TEST_F(MakeSampleTest, UnusableTemplatesAreRefusedWithTheReason) {
    if (!fs::exists(kCtSmall)) {
        GTEST_SKIP() << "python3-pydicom's test files are not installed";
    }
    const std::string ct = ReadAll(kCtSmall);
    std::string bigEndian = ct;
    // The UID has 19 characters; the twentieth is its padding zero byte. Including it keeps the
    // search from matching a longer UID that begins the same way.
    const std::size_t syntax = bigEndian.find(std::string("1.2.840.10008.1.2.1\0", 20));
    ASSERT_NE(syntax, std::string::npos);
    // Turns the last digit into 2, the UID of explicit VR big endian. The elements stay little
    // endian, so the walk through the file succeeds and only the transfer syntax is refused.
    bigEndian[syntax + 18] = '2';
    // The text is shorter than the 132 bytes of preamble and "DICM". The cut file has both, but
    // stops in the middle of its elements.
    const struct {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"text", "not a DICOM file\r\n", "no DICOM file with a preamble"},
        {"cut", ct.substr(0, 3000), "ends inside"},
        {"big-endian", bigEndian, "is not in explicit VR little endian"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = root_ / (std::string(c.name) + ".dcm");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the generator reads it.
        std::ofstream(file, std::ios::binary) << c.bytes;
        const Result made =
            RunCommand(std::string(DBR_MAKE_SAMPLE) + " '" + (root_ / c.name).string() +
                       "' --template '" + file.string() + "'");
        EXPECT_EQ(made.status, 1);
        EXPECT_NE(made.output.find(c.reason), std::string::npos) << made.output;
        // The template is loaded before a folder is made, so a refusal leaves no installation
        // behind.
        EXPECT_FALSE(fs::exists(root_ / c.name / "registry.ini"));
    }
}

TEST_F(MakeSampleTest, PostgresOptionPointsTheAliasesAtTheServer) {
    const fs::path dest = Make(
        "pg", "--ct-only --medium-images 0 --postgres postgresql://pelto@localhost:5433/archive");
    const std::string registry = ReadAll(dest / "registry.ini");
    // The leading newline ties the match to the start of a line. The generator only writes the
    // address into the file, so the test needs no server.
    EXPECT_NE(registry.find("\ndicomdb=postgresql://pelto@localhost:5433/archive\n"
                            "DicomQueue=postgresql://pelto@localhost:5433/archive\n"),
              std::string::npos)
        << registry;
}

}  // namespace
}  // namespace dbr::testing
