#include "platform/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace dbr {
namespace {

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
    std::string big(3u << 20, 'x');
    log.Append(big);
    log.Append("last");
    EXPECT_EQ(log.Line(2).size(), big.size());
    const std::string path = (std::filesystem::temp_directory_path() / "dbr_runlog.txt").string();
    ASSERT_TRUE(log.SaveToFile(path));
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "one\r\n\r\n" + big + "\r\nlast\r\n");
    std::filesystem::remove(path);
    std::string error;
    EXPECT_FALSE(log.SaveToFile("/nonexistent/dir/log.txt", &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace dbr
