#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/console_operator.h"

namespace dbr {
namespace {

TEST(ProgressLineTest, ShowsTheTotalTheShareAndTheTimeLeft) {
    struct Case {
        int32_t files, total, added, skipped;
        double seconds;
        const char* line;
    };
    const Case cases[] = {
        {8193, 20000, 8000, 193, 0.725,
         "files 8,193/20,000 (41 %)  added 8,000  skipped 193  11,301 files/s  ETA 1 s"},
        {0, 20000, 0, 0, 0.0, "files 0/20,000 (0 %)  added 0  skipped 0  0 files/s"},
        {10, 1000, 10, 0, 1.0,
         "files 10/1,000 (1 %)  added 10  skipped 0  10 files/s  ETA 1 min 39 s"},
        {1, 1000000, 1, 0, 1.0,
         "files 1/1,000,000 (0 %)  added 1  skipped 0  1 files/s  ETA 277 h 46 min"},
        {5, 5, 5, 0, 2.0, "files 5/5 (100 %)  added 5  skipped 0  3 files/s  ETA 0 s"},
        // Files that appeared during the run: never more than 100 %.
        {7, 5, 7, 0, 1.0, "files 7/7 (100 %)  added 7  skipped 0  7 files/s  ETA 0 s"},
        {19999, 20000, 0, 19999, 1.0,
         "files 19,999/20,000 (99 %)  added 0  skipped 19,999  19,999 files/s  ETA 0 s"},
        {0, 0, 0, 0, 0.5, "files 0/0 (100 %)  added 0  skipped 0  0 files/s"},
        // Not counted: no total, no time left.
        {1234, -1, 1000, 234, 2.0, "files 1,234  added 1,000  skipped 234  617 files/s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProgressLine(c.files, c.total, c.added, c.skipped, c.seconds), c.line);
}

// What a terminal shows of `bytes`: its lines, as carriage return, line feed and "erase to
// the end of the line" (ESC [ K) leave them.
std::vector<std::string> Screen(const std::string& bytes) {
    std::vector<std::string> lines(1);
    size_t column = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
        } else if (bytes.compare(i, 3, "\033[K") == 0) {
            if (lines.back().size() > column)
                lines.back().resize(column);
            i += 2;
        } else {
            std::string& line = lines.back();
            if (column < line.size())
                line[column] = c;
            else
                line.append(column - line.size(), ' ').push_back(c);
            ++column;
        }
    }
    return lines;
}

// On a terminal that shows both the run log (standard output) and the progress line
// (standard error), every log line and message starts on a line of its own: the progress
// line is taken away before them, however standard output is buffered, and drawn again
// after them.
TEST(ConsoleOperatorTest, TheProgressLineGivesWayToEveryOtherOutput) {
    struct Case {
        const char* name;
        int mode;  // how standard output is buffered
        size_t size;
        size_t heldBytes;  // log lines the console holds before it writes them
    };
    const Case cases[] = {
        {"lines wait for the next service", _IOFBF, 4096, 64 << 10},
        {"lines are written between services", _IOFBF, 64, 64},
        {"line buffered", _IOLBF, 4096, 64 << 10},
        {"unbuffered", _IONBF, 0, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(terminal, 0);
        std::FILE* out = ::fdopen(::dup(terminal), "w");
        std::FILE* err = ::fdopen(::dup(terminal), "w");
        std::vector<char> buffer(c.size);
        std::setvbuf(out, c.size ? buffer.data() : nullptr, c.mode, c.size);

        std::vector<std::string> expected;
        {
            ConsoleOperator console(out, err, {.heldBytes = c.heldBytes});
            ASSERT_TRUE(console.ShowsProgress());
            int draws = 0;
            console.SetProgress(
                [&draws] { return "files " + std::to_string(draws++) + "/10  ETA 11 s"; });
            console.ProcessMessages();
            for (int i = 0; i < 10; ++i) {
                const std::string line = "/medium/i000230" + std::to_string(i) + ".000";
                console.LogLineAppended(line);
                console.LogLineAppended("New Image");
                console.LogLineAppended("");
                expected.insert(expected.end(), {line, "New Image", ""});
                if (i == 4) {
                    console.ShowMessage({MessageKind::Plain, "Dbrecover", "a box",
                                         Buttons(MessageButton::Ok), MessageButton::Ok});
                    expected.push_back("[Dbrecover] a box");
                }
                if (i % 3 == 2)
                    console.ProcessMessages();
            }
            ASSERT_GE(draws, 4);
            console.ClearProgress();
        }
        std::fclose(out);
        std::fclose(err);
        ::close(terminal);
        std::string shown;
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        char bytes[4096];
        for (ssize_t n; (n = ::read(master, bytes, sizeof bytes)) > 0;)
            shown.append(bytes, static_cast<size_t>(n));
        ::close(master);

        EXPECT_NE(shown.find("files 3/10  ETA 11 s"), std::string::npos) << shown;
        expected.push_back("");  // the line after the last one, the progress line gone
        EXPECT_EQ(Screen(shown), expected) << shown;
    }
}

// A file's text on the terminal: one line, nothing that drives the terminal, in the
// locale's encoding.
TEST(ConsoleTextTest, EscapesControlsAndSpeaksTheLocalesEncoding) {
    const std::string text =
        "M\xDCLLER \x80 \x9b"
        "31m\x1b[2J\r\nFiles: 1";
    EXPECT_EQ(ConsoleText(true).Line(text),
              "M\u00DCLLER \u20AC \u203A31m\\x1b[2J\\x0d\\x0aFiles: 1");
    EXPECT_EQ(ConsoleText(false).Line(text), "M\xDCLLER \\x80 \\x9b31m\\x1b[2J\\x0d\\x0aFiles: 1");
}

}  // namespace
}  // namespace dbr
