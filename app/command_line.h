#pragma once

#include <string>
#include <vector>

namespace dbr {

struct ToolCommand;

// What the command line asks for, as the parser (ParseCommandLine) read it.
struct CommandLine {
    std::string registry;  // --registry FILE
    bool headless = false;
    std::string type;    // --type medium|pic
    std::string medium;  // --medium PATH
    // --part K/N: a headless picture-folder run takes only its share of the picture
    // folders (see DbRecoverForm::picFolderPart); 0 of 0 when not given.
    int partIndex = 0;
    int partCount = 0;
    std::string report;  // --report FILE: the run's report as JSON
    bool quiet = false;  // --quiet: no run-log lines on standard output
    // The one-shot command named, with its values; nullptr when there is none.
    const ToolCommand* tool = nullptr;
    std::vector<std::string> toolValues;
};

// The exit status of a command line that the program refuses (an unknown option, a bad
// option value, an option that does not fit the run or the command).
inline constexpr int kCommandLineErrorStatus = 2;

}  // namespace dbr
