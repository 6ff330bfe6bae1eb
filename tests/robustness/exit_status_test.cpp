// How a headless run ends, as a script sees it: its exit status, what it wrote to
// standard error, and the run log file it left.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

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
// script can tell a partial run from a finished one. (Enough files that the run, which
// keeps the writer lock group after group, cannot finish before the signal comes.)
TEST_P(InterruptTest, InterruptedRunSavesItsLogAndExits130) {
    TestInstallation inst;
    constexpr int kFiles = 12000;
    FillPictureFolders(inst, kFiles);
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
    EXPECT_LT(added, kFiles);
    const std::optional<std::string> log = inst.NewestRunLog();
    ASSERT_TRUE(log.has_value());
    EXPECT_NE(log->find("Images added to DB: " + std::to_string(added) + "\r\n"), std::string::npos)
        << log->substr(log->size() > 200 ? log->size() - 200 : 0);
    EXPECT_EQ(inst.ImageNames().size(), size_t(added));
    // It says that it was interrupted, and how many files it never visited, before the
    // summary on standard output and in the log; standard error ends with counts that
    // add up.
    const int files = SummaryNumber(run.out, "Files:");
    const std::string interrupted = "Interrupted after " + std::to_string(files) + " of " +
                                    std::to_string(kFiles) +
                                    " files: " + std::to_string(kFiles - files) + " not visited";
    EXPECT_LT(run.out.find(interrupted + "\nFiles: "), run.out.size()) << run.out.substr(0, 300);
    EXPECT_LT(log->find(interrupted + "\r\nFiles: "), log->size());
    const std::string counts =
        "[dbrecover] Files: " + std::to_string(files) + " = " + std::to_string(added) +
        " added + 0 skipped + 0 not images + 0 failed; " + std::to_string(kFiles - files) + " of " +
        std::to_string(kFiles) + " not visited\n";
    EXPECT_TRUE(run.err.ends_with(counts)) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

// Whether the process catches the signal (its bit in "SigCgt:" of /proc/PID/status);
// nullopt when it has ended.
std::optional<bool> Catches(pid_t pid, int signal) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("State:", 0) == 0 && line.find("Z (zombie)") != std::string::npos)
            return std::nullopt;
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    }
    return std::nullopt;
}

struct SignalPair {
    int first;
    int second;
};

class SecondSignalTest : public ::testing::TestWithParam<SignalPair> {};

// The first SIGINT or SIGTERM asks the run to stop after its current file and gives both
// signals their default action back: a second one ends the program at once (the
// operator's "really stop now"), by the signal, without waiting for the current file.
// Here the run waits in the middle of a file for as long as the test likes: its
// standard output goes into a pipe that nobody reads, and the pipe is full.
TEST_P(SecondSignalTest, SecondSignalEndsTheProgramAtOnce) {
    const auto [first, second] = GetParam();
    TestInstallation inst;
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 1; i <= 1500; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "i%07d.000", i);
        WriteFile(inst.PicFolder(kHex[i % 16], kHex[(i / 16) % 16]) / name,
                  ImageBytes(NumberedImage(i)));
    }
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const std::vector<std::string> args = inst.HeadlessArgs("pic");
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(pipeFds[1], 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    struct Reap {
        pid_t pid;
        int fd;
        int status = 0;
        bool Ended() {
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid)
                pid = -1;
            return pid < 0;
        }
        ~Reap() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            ::close(fd);
        }
    } child{pid, pipeFds[0]};

    const int capacity = ::fcntl(child.fd, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    // The pipe is full when it holds its capacity, or when the run waits to write more
    // (written in pieces, a pipe runs out of its pages before it holds that many bytes).
    const auto blockedWriting = [&] {
        std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
        std::string where;
        wchan >> where;
        return where.find("pipe_write") != std::string::npos;
    };
    for (int waiting = 0;; ++waiting) {
        int queued = 0;
        ASSERT_EQ(::ioctl(child.fd, FIONREAD, &queued), 0);
        if (queued >= capacity || blockedWriting())
            break;
        ASSERT_FALSE(child.Ended()) << "the run ended before its output filled the pipe";
        ASSERT_LT(waiting, 6000) << "the run's output does not fill the pipe";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Waits until the stalled run catches both signals (true) or neither (false).
    auto waitUntilCaught = [&](bool caught) {
        for (int waiting = 0; waiting < 2500; ++waiting) {
            const auto intCaught = Catches(pid, SIGINT);
            if (!intCaught.has_value())
                return false;
            if (*intCaught == caught && Catches(pid, SIGTERM) == caught)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    };
    ASSERT_TRUE(waitUntilCaught(true)) << "the run does not catch SIGINT and SIGTERM";
    ::kill(pid, first);
    ASSERT_TRUE(waitUntilCaught(false))
        << "after the first signal the run must go on with SIGINT and SIGTERM at their "
           "default action";
    ::kill(pid, second);
    for (int waiting = 0; !child.Ended() && waiting < 1000; ++waiting)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(child.Ended()) << "the second signal did not end the program";
    EXPECT_TRUE(WIFSIGNALED(child.status));
    EXPECT_EQ(WTERMSIG(child.status), second);
    // The run log file got the lines of the files so far, as they came; no summary.
    ASSERT_EQ(RunLogFiles(inst), 1u);
    const std::optional<std::string> log = inst.NewestRunLog();
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(Count(*log, "Files: "), 0u) << *log;
}

INSTANTIATE_TEST_SUITE_P(Signals, SecondSignalTest,
                         ::testing::Values(SignalPair{SIGINT, SIGINT}, SignalPair{SIGTERM, SIGINT},
                                           SignalPair{SIGINT, SIGTERM}),
                         [](const auto& info) {
                             auto name = [](int s) { return s == SIGINT ? "SIGINT" : "SIGTERM"; };
                             return std::string(name(info.param.first)) + "Then" +
                                    name(info.param.second);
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
        EXPECT_EQ(refusedRun.err,
                  "dbrecover: " + c.err + "Run with --help for more information.\n");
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
