// The one-shot commands as an operator runs them on an installation: the program as a
// child process, its output and exit status.

#include <gtest/gtest.h>

#include "tests/robustness/headless_fixture.h"

namespace dbr::test {
namespace {

ProcessResult RunProgram(const TestInstallation& inst, std::vector<std::string> args,
                         const std::string& stem) {
    ChildProcess child(ProgramArgs(std::move(args)), inst.root / stem);
    return child.Wait(std::chrono::seconds(120));
}

std::string Counts(const TestInstallation& inst) {
    auto count = [&](const char* table) {
        return inst.Rows(std::string("SELECT COUNT(*) FROM \"") + table + "\"")[0][0];
    };
    return "Patients: " + count("DICPAT.DB") + "\nStudies: " + count("DICSTUD.DB") +
           "\nImages: " + count("DICBILD.DB") + "\n";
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
        EXPECT_EQ(r.err, "Registry file not found: " + missing + "\n");
    }
    // --version needs no installation.
    ProcessResult version = RunProgram(inst, {"--version", "--registry", missing}, "version");
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "dbrecover " DBR_VERSION "\n");
}

}  // namespace
}  // namespace dbr::test
