#pragma once

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace dbr {

struct ToolCommand;

struct CommandLine {
    std::string registry;  // --registry FILE
    bool headless = false;
    std::string type;    // --type medium|pic
    std::string medium;  // --medium PATH
    // --part K/N: a headless picture-folder run takes only its share of the picture
    // folders (see DbRecoverForm::picFolderPart); 0 of 0 when not given.
    int partIndex = 0;
    int partCount = 0;
    // The one-shot command named, with its values; nullptr when there is none.
    const ToolCommand* tool = nullptr;
    std::vector<std::string> toolValues;
};

// The exit status of a command line that the program refuses (an unknown option, a bad
// option value, an option that does not fit the run or the command).
inline constexpr int kCommandLineErrorStatus = 2;

// Reads the command line into `cmd`, its options made from the tool command table;
// paths are made absolute. Returns the exit status when the command line ends the
// program here (--help: 0; an error, written to `err`: non-zero), else nullopt.
std::optional<int> ParseCommandLine(int argc, const char* const* argv, CommandLine& cmd,
                                    std::ostream& out, std::ostream& err);

// The registry file that `registryOption` (--registry), $PELTO_REGISTRY or the default
// names. When no file exists there, returns nullopt and sets `missing` to
// "Registry file not found: PATH".
std::optional<RegistryFile> FindRegistryFile(const std::string& registryOption,
                                             std::string& missing);

// FindRegistryFile for the command line; writes what is missing to `err` (the caller
// exits with status 2).
std::optional<RegistryFile> LoadRegistryFile(const CommandLine& cmd, std::FILE* err);

// Exit status of a headless run: 0 when it reached "Finished", 2 when it could not
// start, 1 when an error ended it, 130 when an interrupt ended it (its log is saved),
// kCommandLineErrorStatus when --part meets a medium run that recover.ini chose. The
// first SIGINT or SIGTERM ends the run after its current file; both signals then have
// their default action again, so a second one ends the program at once.
int RunHeadless(const CommandLine& cmd, std::FILE* out, std::FILE* err);

}  // namespace dbr
