// The one-shot commands as an operator runs them on an installation: the program as a
// child process, its output and exit status.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/robustness/headless_fixture.h"

namespace dbr::test {
namespace {

// Starts the program as a child process on a temporary installation and compares its exit status
// and output with what the database and folders hold. The tests first fill the archive through a
// headless run, then start a one-shot command through RunProgram and read the tables with SQL as a
// second source. Exit status 0 stands for success, 1 for a check that found differences and 2 for
// a command line or registry that cannot be used. Tests with a Backend parameter run once on
// SQLite and once on PostgreSQL; the others use the default installation.
ProcessResult RunProgram(const TestInstallation& inst, std::vector<std::string> args,
                         const std::string& stem) {
    ChildProcess child(ProgramArgs(std::move(args)), inst.root / stem);
    return child.Wait(std::chrono::seconds(120));
}

// Builds the text expected from --summary out of three SQL counts, so the command is compared with
// the tables and not with itself. COUNT(*) gives one row even for an empty table, which is why
// [0][0] can be read.
std::string Counts(const TestInstallation& inst) {
    auto count = [&](const char* table) {
        return inst.Rows(std::string("SELECT COUNT(*) FROM \"") + table + "\"")[0][0];
    };
    return "Patients: " + count("DICPAT.DB") + "\nStudies: " + count("DICSTUD.DB") +
           "\nImages: " + count("DICBILD.DB") + "\n";
}

// Every row of the archive tables, as text, in key order.
std::vector<std::vector<std::string>> AllRows(const TestInstallation& inst) {
    // The fixed table order and ORDER BY 1 make two snapshots comparable with ==, whatever order
    // the database returns rows in.
    std::vector<std::vector<std::string>> rows;
    for (const char* table : {"DICPAT.DB", "DICSTUD.DB", "DICBILD.DB"}) {
        for (auto& row : inst.Rows(std::string("SELECT * FROM \"") + table + "\" ORDER BY 1"))
            rows.push_back(std::move(row));
    }
    return rows;
}

// The fixture holds nothing: each test makes its own installation from GetParam(), so no rows or
// files carry over.
class VerifyCommandTest : public ::testing::TestWithParam<Backend> {};

// The archive check of a medium: a clean medium matches; after a file and a row are
// removed it names both and exits 1; it never writes.
TEST_P(VerifyCommandTest, NamesFilesWithoutRowsAndRowsWithoutFilesAndWritesNothing) {
    TestInstallation inst(GetParam());
    for (int i = 1; i <= 3; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "i%07d.000", i);
        WriteFile(inst.medium / name, ImageBytes(NumberedImage(i)));
    }
    // Named like an image but holding twelve bytes of text. The check counts it under "Files
    // without an image", which alone does not fail it.
    WriteFile(inst.medium / "i0000009.000",
              {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
    ASSERT_EQ(inst.Run("medium").exitCode, 0);
    const std::vector<std::string> verify = {"--verify", inst.medium.string(), "--registry",
                                             inst.registry.string()};

    const ProcessResult clean = RunProgram(inst, verify, "clean");
    EXPECT_EQ(clean.exitCode, 0) << clean.out << clean.err;
    // The counts add up: 4 files are 3 with their row, 0 without a row and 1 that is no image.
    EXPECT_EQ(clean.out, "No image: " + (inst.medium / "i0000009.000").string() +
                             "\nFiles: 4\nFiles with their image row: 3\n"
                             "Files without an image row: 0\nFiles without an image: 1\n"
                             "Image rows without a file: 0\n");

    // One file gone, one image row gone.
    const std::string key2 = "i0000002.000#PELTO-CD-0001@" + inst.medium.string() + "/";
    // File 2 goes and its row stays, while below row 3 goes and its file stays, so each direction
    // of the comparison has exactly one finding.
    fs::remove(inst.medium / "i0000002.000");
    // The part of the key before "#" is the file name, so the pattern needs neither the label nor
    // the folder.
    inst.Rows("DELETE FROM \"DICBILD.DB\" WHERE \"bildname\" LIKE 'i0000003.000#%'");
    // Taken after the DELETE, so a later difference could come only from the commands under test.
    const auto before = AllRows(inst);
    const ProcessResult broken = RunProgram(inst, verify, "broken");
    EXPECT_EQ(broken.exitCode, 1) << broken.err;
    EXPECT_NE(broken.out.find("No row: " + (inst.medium / "i0000003.000").string() + "\n"),
              std::string::npos)
        << broken.out;
    // The printed key is cut to 80 characters. substr leaves a shorter key whole, so this holds
    // for a short and a long temporary folder.
    EXPECT_NE(broken.out.find("No file: " + key2.substr(0, 80) + "\n"), std::string::npos)
        << broken.out;
    EXPECT_NE(broken.out.find("Files without an image row: 1\n"), std::string::npos);
    EXPECT_NE(broken.out.find("Image rows without a file: 1\n"), std::string::npos);
    EXPECT_EQ(AllRows(inst), before);

    // The picture tree holds none of the medium's rows and no files: it matches.
    const ProcessResult tree = RunProgram(
        inst,
        {"--verify", inst.pic.string(), "--type", "pic", "--registry", inst.registry.string()},
        "tree");
    // The medium's rows are in the same tables, yet must not be reported as missing files when
    // another place is checked.
    EXPECT_EQ(tree.exitCode, 0) << tree.out << tree.err;

    // A folder that does not exist, a folder without worm.dat: usage errors.
    const ProcessResult missing = RunProgram(
        inst, {"--verify", (inst.root / "nowhere").string(), "--registry", inst.registry.string()},
        "missing");
    // Status 2 keeps a check that could not start apart from status 1, a check that found
    // differences.
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.err.find("Not a folder: "), std::string::npos) << missing.err;
    const ProcessResult unlabelled = RunProgram(
        inst, {"--verify", inst.prg.string(), "--registry", inst.registry.string()}, "nolabel");
    EXPECT_EQ(unlabelled.exitCode, 2);
    EXPECT_EQ(AllRows(inst), before);
}

// A medium in a folder so deep that its keys are longer than the image name column: the
// files are matched with their cut rows. Rows without their files alone fail the check.
TEST_P(VerifyCommandTest, MatchesKeysCutToTheColumnAndFailsOnRowsWithoutFilesAlone) {
    TestInstallation inst(GetParam());
    // The name, label and separators before the folder take 27 characters, so 60 more and two
    // slashes pass 80 however short the root is. The file name comes first in the key, so the two
    // cut keys still differ.
    const fs::path deep = inst.root / std::string(60, 'm');
    fs::create_directories(deep);
    std::ofstream(deep / "worm.dat") << "PELTO-CD-0002\r\n";
    // Replaces the installation's medium folder, so that the "medium" run reads the deep one.
    std::ofstream(inst.prg / "Archiv.cfg", std::ios::trunc) << deep.string() << "/\r\n";
    for (int i = 1; i <= 2; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "i%07d.000", i);
        WriteFile(deep / name, ImageBytes(NumberedImage(i)));
    }
    ASSERT_EQ(inst.Run("medium").exitCode, 0);
    const std::string key1 = "i0000001.000#PELTO-CD-0002@" + deep.string() + "/";
    // Guards the premise: with a key of 80 characters or fewer nothing would be cut and the test
    // would prove nothing.
    ASSERT_GT(key1.size(), 80u);
    const std::vector<std::string> verify = {"--verify", deep.string(), "--registry",
                                             inst.registry.string()};
    const ProcessResult clean = RunProgram(inst, verify, "deep");
    EXPECT_EQ(clean.exitCode, 0) << clean.out << clean.err;
    EXPECT_EQ(clean.out,
              "Files: 2\nFiles with their image row: 2\nFiles without an image row: 0\n"
              "Files without an image: 0\nImage rows without a file: 0\n");

    // Its row stays, so the only finding is a row without a file, and that must be enough for
    // status 1.
    fs::remove(deep / "i0000001.000");
    const ProcessResult gone = RunProgram(inst, verify, "gone");
    EXPECT_EQ(gone.exitCode, 1) << gone.out << gone.err;
    EXPECT_EQ(gone.out, "No file: " + key1.substr(0, 80) +
                            "\nFiles: 1\nFiles with their image row: 1\n"
                            "Files without an image row: 0\nFiles without an image: 0\n"
                            "Image rows without a file: 1\n");
}

INSTANTIATE_TEST_SUITE_P(Backends, VerifyCommandTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

// Every usage error exits 2, with the parser's message, whatever the command.
TEST(UsageErrorTest, EveryUsageErrorExits2WithTheParsersMessage) {
    TestInstallation inst;
    const std::vector<std::vector<std::string>> lines = {
        {"--verify"},
        {"--icon", "onlyone"},
        {"--bogus"},
        {"--type", "cd", "--headless"},
        {"--type", "pic"},
        {"--summary", "--verify", "/tmp"},
        {"--headless", "--part", "5/4"},
    };
    for (const auto& line : lines) {
        std::string text;
        for (const auto& word : line)
            text += word + " ";
        SCOPED_TRACE(text);
        std::vector<std::string> args = line;
        // The registry given here exists. A missing one also exits 2, so without it the test could
        // pass for the wrong reason.
        args.push_back("--registry");
        args.push_back(inst.registry.string());
        const ProcessResult run = RunProgram(inst, args, "usage");
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.err, "");
    }
}

class SummaryCommandTest : public ::testing::TestWithParam<Backend> {};

TEST_P(SummaryCommandTest, CountsTheTablesBeforeAndAfterARun) {
    TestInstallation inst(GetParam());
    const std::vector<std::string> summary = {"--summary", "--registry", inst.registry.string()};
    ProcessResult before = RunProgram(inst, summary, "before");
    EXPECT_EQ(before.exitCode, 0) << before.err;
    EXPECT_EQ(before.out, "Patients: 0\nStudies: 0\nImages: 0\n");

    // Two patients; the first has two studies, one of them with two images.
    ImageSpec second = NumberedImage(1);
    // A new instance UID in an unchanged study gives a second image. The other spec changes the
    // study UID as well, which adds a study to the same patient.
    second.sopUid += ".2";
    ImageSpec otherStudy = NumberedImage(1);
    otherStudy.studyUid += ".9";
    otherStudy.sopUid += ".3";
    WriteFile(inst.PicFolder('0', '0') / "i0000001.000", ImageBytes(NumberedImage(1)));
    WriteFile(inst.PicFolder('0', '0') / "i0000002.000", ImageBytes(second));
    WriteFile(inst.PicFolder('0', '0') / "i0000003.000", ImageBytes(otherStudy));
    WriteFile(inst.PicFolder('0', '1') / "i0000004.000", ImageBytes(NumberedImage(2)));
    ASSERT_EQ(inst.Run("pic").exitCode, 0);

    ProcessResult after = RunProgram(inst, summary, "after");
    EXPECT_EQ(after.exitCode, 0) << after.err;
    // The first comparison shows that the command agrees with the tables, the second that the run
    // filled them as planned.
    EXPECT_EQ(after.out, Counts(inst));
    EXPECT_EQ(after.out, "Patients: 2\nStudies: 3\nImages: 4\n");
}

INSTANTIATE_TEST_SUITE_P(Backends, SummaryCommandTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

TEST(ToolCommands, AMissingRegistryFileIsReportedAsSuch) {
    TestInstallation inst;
    const std::string missing = (inst.root / "registry.ni").string();  // a typo
    for (const char* command : {"--headless", "--summary", "--create-tables"}) {
        SCOPED_TRACE(command);
        ProcessResult r = RunProgram(inst, {command, "--registry", missing}, "missing");
        EXPECT_EQ(r.exitCode, 2);
        // The whole of stderr is compared, so no second message may follow.
        EXPECT_EQ(r.err, "Registry file not found: " + missing + "\n");
    }
    // --version needs no installation.
    ProcessResult version = RunProgram(inst, {"--version", "--registry", missing}, "version");
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "dbrecover " DBR_VERSION "\n");
}

}  // namespace
}  // namespace dbr::test
