/*
 * Turns a scan's counts and elapsed time into the numbers and text that show its progress.
 * ProgressLine builds a ScanProgress, leaves out the total or the time left where it is -1, and
 * formats the rest with GroupDigits and FormatDuration.
 */
#include "app/progress.h"

#include <cstdio>

namespace dbr {

ScanProgress::ScanProgress(int32_t files_, int32_t total_, double seconds) : files(files_) {
    filesPerSecond = seconds > 0 ? files / seconds : 0.0;
    if (total_ < 0)
        return;
    // Files that appear during the run can take the count past the listing's.
    total = total_ < files ? files : total_;
    // Rounded to the nearest: 8193 of 20000 is 40.97, shown as 41. A counted total of 0 gives 100
    // without dividing.
    percent = total > 0 ? int(100.0 * files / total + 0.5) : 100;
    // 1999 of 2000 rounds to 100, which would look finished with a file left.
    if (files < total && percent > 99)
        percent = 99;
    if (filesPerSecond > 0)
        secondsLeft = (total - files) / filesPerSecond;
}

std::string GroupDigits(long long n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits left are a multiple of three: in 1234567, before the 2 and
        // the 5.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out.push_back(',');
        out.push_back(digits[i]);
    }
    return n < 0 ? "-" + out : out;
}

std::string FormatDuration(double seconds) {
    // Rounded before the unit is chosen, so 59.6 gives "1 min 00 s", not "60 s".
    const long long s = static_cast<long long>(seconds + 0.5);
    char text[48];
    if (s < 60)
        std::snprintf(text, sizeof text, "%lld s", s);
    else if (s < 3600)
        std::snprintf(text, sizeof text, "%lld min %02lld s", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld h %02lld min", s / 3600, s / 60 % 60);
    return text;
}

std::string ProgressLine(int32_t files, int32_t total, int32_t added, int32_t skipped,
                         double seconds) {
    const ScanProgress progress(files, total, seconds);
    std::string line = "files " + GroupDigits(files);
    if (progress.total >= 0) {
        line += '/';
        line += GroupDigits(progress.total);
        line += " (" + std::to_string(progress.percent) + " %)";
    }
    line += "  added " + GroupDigits(added) + "  skipped " + GroupDigits(skipped) + "  " +
            GroupDigits(static_cast<long long>(progress.filesPerSecond + 0.5)) + " files/s";
    if (progress.secondsLeft >= 0)
        line += "  ETA " + FormatDuration(progress.secondsLeft);
    return line;
}

}  // namespace dbr
