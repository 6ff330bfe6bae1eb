#pragma once

#include <string>

#include "app/recover_form.h"

namespace dbr {

// The one line that ends a headless run on standard error, whatever happens to standard
// output: the files visited and where each went, so that the counts add up, e.g.
// "Files: 4029 = 4025 added + 0 skipped + 4 not images + 0 failed", and after an early
// end "; 2531 of 6560 not visited".
std::string SummaryLine(const RunCounters& counters, const RunReport& report);

// The run's report as JSON (UTF-8), for scripts and monitoring: its start and end, run
// type and part, the counts of SummaryLine, the images left for the next run, whether it
// was interrupted, the exit status and the files that failed with their reasons.
std::string RunReportJson(const DbRecoverForm& form, int exitStatus);

// Writes `text` to `path` as a new file that takes the place of the old one whole (a
// file of its own beside it first, never through a link), readable by its owner and
// group. False, with the reason, when it cannot.
bool WriteReportFile(const std::string& path, const std::string& text, std::string& error);

}  // namespace dbr
