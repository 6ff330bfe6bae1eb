#include "platform/program.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace dbr {
namespace {

// The operator and clock must stay declared before the program, because members are initialised in
// order of declaration and the program is built from them.
struct Fixture {
    RecordingOperator ui;
    ManualClock clock;
    Program program{ui, clock};
};

// A text from a file holds what it likes: it stays one line, its line breaks and other
// control characters shown escaped, in the log and at the operator.
TEST(ProgramTest, AddLogLineKeepsEveryTextOnOneLine) {
    Fixture f;
    f.program.AddLogLine("first");
    f.program.AddLogLine("");
    f.program.AddLogLine("a\r\nFiles: 999999\x1b]0;\x07");
    ASSERT_EQ(f.program.log.size(), 3u);
    EXPECT_EQ(f.program.log.Line(1), "");
    EXPECT_EQ(f.program.log.Line(2), "a\\x0d\\x0aFiles: 999999\\x1b]0;\\x07");
    EXPECT_EQ(f.ui.logLines,
              (std::vector<std::string>{"first", "", std::string(f.program.log.Line(2))}));
}

TEST(ProgramTest, WaitProcessing) {
    struct Case {
        int ms;
        uint32_t start;
        uint32_t step;
        // The number of calls is a range, since one extra pass at the end of the wait is allowed.
        int minCalls;
        int maxCalls;
    } cases[] = {
        {0, 0, 1, 0, 0},
        {-5, 0, 1, 0, 0},
        {1, 0, 1, 1, 2},
        {10, 0, 1, 10, 11},
        {10, 0xFFFFFFFA, 1, 10, 11},  // the tick count wraps during the wait
    };
    for (const Case& c : cases) {
        Fixture f;
        // Takes effect on the wait because the program uses the fixture's clock object, not a
        // copy.
        f.clock = ManualClock(c.start, c.step);
        f.program.WaitProcessing(c.ms);
        EXPECT_GE(f.ui.processMessagesCount, c.minCalls) << c.ms;
        EXPECT_LE(f.ui.processMessagesCount, c.maxCalls) << c.ms;
    }
}

TEST(ProgramTest, ShowOutOfMemoryIsAnErrorBoxWithCancel) {
    Fixture f;
    f.program.ShowOutOfMemory(2);
    ASSERT_EQ(f.ui.messages.size(), 1u);
    const MessageBoxRequest& m = f.ui.messages[0];
    EXPECT_EQ(m.text, "Zuwenig Speicher (2)");
    EXPECT_EQ(m.title, "Error");
    EXPECT_EQ(m.kind, MessageKind::Error);
    EXPECT_EQ(m.buttons, Buttons(MessageButton::Cancel));
}

TEST(RunLogTest, SavesEveryLineWithCrLfAndHoldsLongLines) {
    RunLog log;
    log.Append("one");
    log.Append("");
    // 3 << 20 is 3,145,728 characters, which a fixed line buffer would be likely to cut.
    std::string big(3u << 20, 'x');
    log.Append(big);
    log.Append("last");
    EXPECT_EQ(log.Line(2).size(), big.size());
    const std::string path = (std::filesystem::temp_directory_path() / "dbr_runlog.txt").string();
    ASSERT_TRUE(log.SaveToFile(path));
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // An empty line is saved as a bare CR LF, and the last line is terminated too.
    EXPECT_EQ(ss.str(), "one\r\n\r\n" + big + "\r\nlast\r\n");
    std::filesystem::remove(path);
    std::string error;
    EXPECT_FALSE(log.SaveToFile("/nonexistent/dir/log.txt", &error));
    EXPECT_FALSE(error.empty());
}

std::string FileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A run's lines go to its file as they come: the file is whole without the log keeping
// them, memory keeps only the newest lines, and the next run's file begins with what the
// earlier runs' file held.
TEST(RunLogTest, StreamsEachRunToItsFileAndKeepsOnlyTheNewestLines) {
    namespace fs = std::filesystem;
    const fs::path folder =
        fs::temp_directory_path() / ("dbr_runlog_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    RunLog log;
    log.Append("before the first run");
    ASSERT_TRUE(log.StartFile((folder / "Recover_1.txt").string()));
    const std::string line(100, 'n');
    constexpr int kLines = 200'000;  // 20 MB of text, five times what memory keeps
    for (int i = 0; i < kLines; ++i)
        log.Append(line);
    ASSERT_TRUE(log.FinishFile());
    EXPECT_EQ(log.size(), size_t(kLines) + 1);
    EXPECT_GT(log.first(), 0u);
    EXPECT_LE((log.size() - log.first()) * line.size(), RunLog::kKeptBlocks * RunLog::kBlockSize);
    EXPECT_EQ(log.Line(log.size() - 1), line);
    const std::string first = FileText(folder / "Recover_1.txt");
    EXPECT_EQ(first.size(),
              std::string("before the first run\r\n").size() + kLines * (line.size() + 2));
    EXPECT_EQ(first.rfind("before the first run\r\n" + line + "\r\n", 0), 0u);

    log.Append("between runs");
    ASSERT_TRUE(log.StartFile((folder / "Recover_2.txt").string()));
    log.Append("second run");
    ASSERT_TRUE(log.FinishFile());
    EXPECT_EQ(FileText(folder / "Recover_2.txt"), first + "between runs\r\nsecond run\r\n");
    fs::remove_all(folder);
}

// The file is made new, never over a file or through a link that someone put at its
// name (the name is predictable): the next free name is taken, the link's target stays
// as it was, and only the owner and the group may read the log.
TEST(RunLogTest, TheFileIsNewNeverThroughALinkAndForOwnerAndGroup) {
    namespace fs = std::filesystem;
    const fs::path folder =
        fs::temp_directory_path() / ("dbr_runlog_x" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder / "target") << "precious";
    fs::create_symlink(folder / "target", folder / "Recover.txt");
    std::ofstream(folder / "Recover_2.txt") << "an earlier log";
    const mode_t saved = ::umask(0);
    RunLog log;
    ASSERT_TRUE(log.StartFile((folder / "Recover.txt").string()));
    log.Append("patient names");
    ASSERT_TRUE(log.FinishFile());
    ::umask(saved);
    EXPECT_EQ(log.filePath(), (folder / "Recover_3.txt").string());
    EXPECT_EQ(FileText(folder / "target"), "precious");
    EXPECT_EQ(FileText(folder / "Recover_2.txt"), "an earlier log");
    EXPECT_EQ(FileText(folder / "Recover_3.txt"), "patient names\r\n");
    EXPECT_EQ(fs::status(folder / "Recover_3.txt").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::string error;
    EXPECT_FALSE(log.StartFile("/nonexistent/dir/log.txt", &error));
    EXPECT_NE(error.find("/nonexistent/dir/log.txt"), std::string::npos) << error;
    fs::remove_all(folder);
}

}  // namespace
}  // namespace dbr
