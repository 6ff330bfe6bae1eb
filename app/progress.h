#pragma once

#include <cstdint>
#include <string>

namespace dbr {

// How far a scan is after `seconds`: the files visited, out of the total that its
// listing found, and the time left at the rate so far. The headless progress line and
// the window's progress bar both show it.
struct ScanProgress {
    int32_t files = 0;
    // The total shown: the listing's, or the files visited when files appeared during the
    // run (never more than 100 %); -1 when the scan did not count its files.
    int32_t total = -1;
    int percent = 0;  // below 100 while files are left
    double filesPerSecond = 0;
    double secondsLeft = -1;  // -1: not known (no total, or no rate yet)

    ScanProgress(int32_t files, int32_t total, double seconds);
};

// 1234567 -> "1,234,567".
std::string GroupDigits(long long n);

// 5 -> "5 s", 99 -> "1 min 39 s", 999960 -> "277 h 46 min".
std::string FormatDuration(double seconds);

// The progress line of a headless run after `seconds`: the files visited, out of
// `total` when known (-1: not known) with the share and the time left at the rate so
// far, the images added and skipped, and the rate, e.g.
// "files 8,193/20,000 (41 %)  added 8,000  skipped 193  11,300 files/s  ETA 1 s".
std::string ProgressLine(int32_t files, int32_t total, int32_t added, int32_t skipped,
                         double seconds);

}  // namespace dbr
