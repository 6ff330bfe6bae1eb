#include <gtest/gtest.h>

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

}  // namespace
}  // namespace dbr
