#pragma once

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/command_line.h"

namespace dbr {

// Reads the command line into `cmd`, its options made from the tool command table;
// paths are made absolute. Returns the exit status when the command line ends the
// program here (--help: 0; an error, written to `err`: non-zero), else nullopt.
std::optional<int> ParseCommandLine(int argc, const char* const* argv, CommandLine& cmd,
                                    std::ostream& out, std::ostream& err);

// Exit status of a headless run: 0 when it reached "Finished", 2 when it could not
// start, 1 when an error ended it, 130 when an interrupt ended it (its log is saved),
// kCommandLineErrorStatus when --part meets a medium run that recover.ini chose. The
// first SIGINT or SIGTERM ends the run after its current file; both signals then have
// their default action again, so a second one ends the program at once.
int RunHeadless(const CommandLine& cmd, std::FILE* out, std::FILE* err);

}  // namespace dbr
