// How a headless run ends, as a script sees it: its exit status, what it wrote to
// standard error, and the run log file it left.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "tests/robustness/headless_fixture.h"

namespace dbr::test {
namespace {

size_t RunLogFiles(const TestInstallation& inst) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(inst.prg / "RecoverLog", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

class InterruptTest : public ::testing::TestWithParam<int> {};

// SIGINT or SIGTERM ends the run after its current file: the summary and the run log
// file are written, no "Finished" is shown, and the exit status is 130, so that a
// script can tell a partial run from a finished one.
TEST_P(InterruptTest, InterruptedRunSavesItsLogAndExits130) {
    TestInstallation inst;
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 1; i <= 3000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "i%07d.000", i);
        WriteFile(inst.PicFolder(kHex[i % 16], kHex[(i / 16) % 16]) / name,
                  ImageBytes(NumberedImage(i)));
    }
    auto child = inst.StartRun("pic");
    for (;;) {
        if (Count(child->OutputSoFar(), "New Image") >= 5)
            break;
        siginfo_t info{};
        ASSERT_FALSE(::waitid(P_PID, id_t(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                     info.si_pid == child->pid())
            << "the run ended before it could be interrupted";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    child->Signal(GetParam());
    const ProcessResult run = child->Wait();
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 130) << run.err;
    EXPECT_EQ(run.err.find("Finished"), std::string::npos) << run.err;
    const int added = int(Count(run.out, "New Image"));
    EXPECT_LT(added, 3000);
    const std::optional<std::string> log = inst.NewestRunLog();
    ASSERT_TRUE(log.has_value());
    EXPECT_NE(log->find("Images added to DB: " + std::to_string(added) + "\r\n"), std::string::npos)
        << log->substr(log->size() > 200 ? log->size() - 200 : 0);
    EXPECT_EQ(inst.ImageNames().size(), size_t(added));
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

// --part shares out the picture folders only: a part of a medium run, named on the command
// line or chosen by recover.ini, is refused as a bad option value is (same exit status),
// before the run starts. With --type pic the part runs.
TEST(PartOptionTest, PartOfAMediumRunIsACommandLineError) {
    TestInstallation inst;
    std::ofstream(inst.prg / "recover.ini") << "[Settings]\r\ntype=0\r\n";
    WriteFile(inst.medium / "i0000001.000", ImageBytes(NumberedImage(1)));
    WriteFile(inst.PicFolder('0', '1') / "i0000002.000", ImageBytes(NumberedImage(2)));
    auto run = [&](std::vector<std::string> args, const char* stem) {
        args.insert(args.begin(), {"--headless", "--registry", inst.registry.string()});
        return ChildProcess(ProgramArgs(args), inst.root / stem).Wait();
    };
    const ProcessResult badType = run({"--type", "cd"}, "badtype");
    ASSERT_NE(badType.exitCode, 0);

    const std::string refused =
        "--part: only a picture-folder run is shared out in parts, not a medium run";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--part", "1/2", "--type", "medium"}, refused + "\n"},
        {{"--part", "1/2"}, refused + " (recover.ini chooses one here; give --type pic)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() > 2 ? "--type medium" : "recover.ini");
        const ProcessResult refusedRun = run(c.args, "refused");
        ASSERT_FALSE(refusedRun.hung);
        EXPECT_EQ(refusedRun.exitCode, badType.exitCode) << refusedRun.err;
        EXPECT_EQ(refusedRun.err, c.err + "Run with --help for more information.\n");
        EXPECT_EQ(refusedRun.out, "");
        EXPECT_EQ(RunLogFiles(inst), 0u);
        EXPECT_EQ(inst.ImageNames(), std::vector<std::string>());
    }

    const ProcessResult part = run({"--part", "2/2", "--type", "pic"}, "part");
    EXPECT_EQ(part.exitCode, 0) << part.err;
    EXPECT_EQ(inst.ImageNames(), std::vector<std::string>{"i0000002.000"});  // folder 0/1
}

#ifdef DBR_WINDOW_PROGRAM_FILE
// Without --headless (and without a tool command) the program becomes the window program,
// with the same arguments: the same process, so that whoever started it sees the
// window's exit status.
TEST(WindowProgramTest, WithoutHeadlessTheProgramBecomesTheWindowProgram) {
    TestInstallation inst;
    ChildOptions options;
    options.env.push_back("QT_QPA_PLATFORM=offscreen");
    ChildProcess child({DBR_DBRECOVER, "--registry", inst.registry.string()}, inst.root / "window",
                       options);
    const fs::path expected = fs::canonical(DBR_WINDOW_PROGRAM_FILE);
    fs::path became;
    for (int i = 0; i < 200 && became != expected; ++i) {
        std::error_code ec;
        became = fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    child.Signal(SIGKILL);
    EXPECT_EQ(became, expected);
}
#endif

// A data dictionary missing when the run first needs it: its message is the only one,
// the program ends at once with status 1, and no run log file is written.
TEST(MissingDictionaryTest, MissingDataDictionaryEndsTheProgram) {
    TestInstallation inst;
    WriteFile(inst.PicFolder('0', '1') / "i0000001.000", ImageBytes(NumberedImage(1)));
    WriteFile(inst.PicFolder('0', '2') / "i0000002.000", ImageBytes(NumberedImage(2)));
    fs::remove(inst.prg / "pool.dat");

    const ProcessResult run = inst.Run("pic");
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.err, "[dbrecover] not found: " + (inst.prg / "pool.dat").string() + "\n");
    EXPECT_EQ(Count(run.out, "i000000"), 1u) << run.out;  // the second file is not visited
    EXPECT_EQ(RunLogFiles(inst), 0u);
    EXPECT_EQ(inst.ImageNames(), std::vector<std::string>());
}

}  // namespace
}  // namespace dbr::test
