// What a headless run tells its operator and scripts: the progress line on a terminal,
// the text of files shown so that it drives nothing, the counts that add up on standard
// error and in the JSON report, and the start-up errors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/robustness/headless_fixture.h"

namespace dbr::test {
namespace {

// The pieces of a terminal's output that the progress line drew: what follows each
// "\r\033[K" up to the next one, unless it holds a whole line (a message).
std::vector<std::string> ProgressTexts(const std::string& terminal) {
    std::vector<std::string> texts;
    const std::string clear = "\r\033[K";
    size_t at = terminal.find(clear);
    while (at != std::string::npos) {
        const size_t from = at + clear.size();
        const size_t next = terminal.find(clear, from);
        const std::string piece =
            terminal.substr(from, next == std::string::npos ? std::string::npos : next - from);
        if (!piece.empty() && piece.find('\n') == std::string::npos)
            texts.push_back(piece);
        at = next;
    }
    return texts;
}

// A run on a pseudo-terminal of 60 columns, made 40 wide while it runs: every progress
// line fits the width of its moment, so the line never wraps and stays one row.
TEST(ProgressLineTest, FitsTheTerminalAndFollowsItsWidth) {
    TestInstallation inst;
    FillPictureFolders(inst, 800);
    const fs::path out = inst.root / "pty.out";
    std::vector<std::string> args = inst.HeadlessArgs("pic");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    winsize size{};
    size.ws_col = 60;
    size.ws_row = 24;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Standard output to a file: the terminal shows the progress and the messages.
        const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, 1);
        // A slow medium: the run lasts well over a second however fast the machine is.
        ::setenv("LD_PRELOAD", DBR_SLOW_OPEN, 1);
        // Under AddressSanitizer the preloaded library comes before its runtime.
        std::string asan = "verify_asan_link_order=0";
        if (const char* given = std::getenv("ASAN_OPTIONS"))
            asan += std::string(":") + given;
        ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
        ::setenv("DBR_SLOW_OPEN_MS", "2", 1);
        ::setenv("DBR_READ_AHEAD", "0", 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    std::string terminal;
    size_t narrowFrom = std::string::npos;
    int status = 0;
    for (int rounds = 0; rounds < 12000; ++rounds) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            terminal.append(buffer, static_cast<size_t>(n));
        }
        if (narrowFrom == std::string::npos && ProgressTexts(terminal).size() >= 2) {
            size.ws_col = 40;
            ::ioctl(master, TIOCSWINSZ, &size);  // the terminal sends SIGWINCH
            narrowFrom = terminal.size();
        }
    }
    ::close(master);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << terminal;
    ASSERT_NE(narrowFrom, std::string::npos) << "no progress line was drawn:\n" << terminal;

    const std::vector<std::string> wide = ProgressTexts(terminal.substr(0, narrowFrom));
    ASSERT_FALSE(wide.empty());
    for (const std::string& text : wide) {
        EXPECT_LE(text.size(), 59u) << text;
        EXPECT_EQ(text.rfind("files ", 0), 0u) << text;
    }
    // The width is asked again on SIGWINCH: the lines drawn after it (a line may have been
    // under way) fit 40 columns.
    const std::vector<std::string> narrow = ProgressTexts(terminal.substr(narrowFrom));
    ASSERT_GE(narrow.size(), 2u) << terminal.substr(narrowFrom);
    for (size_t i = 1; i < narrow.size(); ++i)
        EXPECT_LE(narrow[i].size(), 39u) << narrow[i];
    EXPECT_NE(terminal.find("[dbrecover] Files: 800 = 800 added"), std::string::npos)
        << terminal.substr(terminal.size() > 300 ? terminal.size() - 300 : 0);
}

// A patient name that carries a terminal's commands and a line break: stdout and the
// run log show them escaped on the file's own line, and nothing forges a summary line.
TEST(FileTextTest, ControlCharactersOfAFileDriveNothingAndForgeNoLine) {
    TestInstallation inst;
    ImageSpec spec = NumberedImage(1);
    spec.patientName = "EVIL\x1b]0;owned\x07^\x1b(B\r\nFiles: 999999\r\nImages added to DB: 0";
    WriteFile(inst.PicFolder('0', '0') / "i0000001.000", ImageBytes(spec));
    const ProcessResult run = inst.Run("pic");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::optional<std::string> log = inst.NewestRunLog();
    ASSERT_TRUE(log.has_value());
    for (const std::string* text : {&run.out, &run.err, &*log}) {
        EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
        EXPECT_EQ(text->find('\x07'), std::string::npos) << *text;
        EXPECT_EQ(Count(*text, "Files: 999999"), text == &run.err ? 0u : 1u) << *text;
        EXPECT_EQ(Count(*text, "\nFiles: 999999"), 0u) << *text;
        EXPECT_EQ(Count(*text, "\nImages added to DB: 0"), 0u) << *text;
    }
    // The reader may take the ESC for a code extension (and say so); the BEL and the line
    // breaks are shown by their codes whatever it does.
    EXPECT_NE(run.out.find("]0;owned\\x07"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\\x0d\\x0aFiles: 999999"), std::string::npos) << run.out;
    EXPECT_EQ(SummaryNumber(run.out, "Files:"), 1) << run.out;
}

// The counts add up wherever they are given: standard error (stdout goes to a file here)
// ends with them, the JSON report has the same, and --quiet leaves out only the lines of
// the files.
TEST(RunReportTest, ReportCountsEqualTheSummaryAndAddUp) {
    TestInstallation inst;
    FillPictureFolders(inst, 5);
    ASSERT_EQ(inst.Run("pic").exitCode, 0);
    FillPictureFolders(inst, 8);
    std::ofstream(inst.PicFolder('0', '0') / "i0000100.000") << "not an image";
    WriteFile(inst.PicFolder('0', '1') / "i0000101.000", {});

    const fs::path reportFile = inst.root / "report.json";
    std::vector<std::string> args = inst.HeadlessArgs("pic");
    args.insert(args.end(), {"--report", reportFile.string(), "--quiet"});
    ChildProcess child(args, inst.root / "quiet");
    const ProcessResult run = child.Wait();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.ends_with(
        "[dbrecover] Files: 10 = 3 added + 5 skipped + 2 not images + 0 failed\n"))
        << run.err;

    std::ifstream in(reportFile);
    const nlohmann::json report = nlohmann::json::parse(in);
    EXPECT_EQ(report["files"], 10);
    EXPECT_EQ(report["added"], 3);
    EXPECT_EQ(report["skipped"], 5);
    EXPECT_EQ(report["notImages"], 2);
    EXPECT_EQ(report["failed"], 0);
    EXPECT_EQ(report["left"], 0);
    EXPECT_EQ(report["interrupted"], false);
    EXPECT_EQ(report["exitStatus"], 0);
    EXPECT_EQ(report["runType"], "pic");
    EXPECT_EQ(report["failedFiles"], nlohmann::json::array());
    EXPECT_LE(report["start"].get<std::string>(), report["end"].get<std::string>());
    const std::string runLog = report["runLog"];
    EXPECT_EQ(fs::path(runLog).parent_path(), inst.prg / "RecoverLog");
    EXPECT_EQ(fs::status(reportFile).permissions() & fs::perms::others_all, fs::perms::none);
}

// A database that cannot be opened ends the run before it starts: one line on standard
// error that names the alias (and a SQLite archive's file), with the hint where one helps,
// and exit status 2.
TEST(StartupErrorTest, EachProblemOnceOnOneLineWithStatus2) {
    const struct {
        const char* name;
        std::function<void(TestInstallation&)> spoil;
        std::string message;  // after "[dbrecover] The archive tables cannot be opened "
    } cases[] = {
        {"garbage",
         [](TestInstallation& inst) {
             std::ofstream(inst.db.path(), std::ios::trunc) << std::string(8192, 'x');
         },
         "): file is not a database"},
        {"no tables",
         [](TestInstallation& inst) {
             fs::remove(inst.db.path());
             std::ofstream{inst.db.path()};
         },
         "): Table does not exist. Table: DICPAT.DB - run dbrecover --create-tables"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestInstallation inst;
        FillPictureFolders(inst, 1);
        c.spoil(inst);
        const ProcessResult run = inst.Run("pic");
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_EQ(run.err, "[dbrecover] The archive tables cannot be opened (alias dicomdb, " +
                               inst.db.path() + c.message + "\n");
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
}  // namespace dbr::test
