#pragma once

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace dbr {

class Application;
struct CommandLine;

// What a one-shot command runs with: the program (started, unless its entry says it
// needs no installation), the values given after its option, and its output and
// error streams. The command returns its exit status.
struct ToolCommandCall {
    Application& app;
    const std::vector<std::string>& values;
    std::ostream& out;
    std::ostream& err;
    // The whole command line (the options a command also takes, such as --type).
    const CommandLine& line;
    // The error stream is a terminal: a command may show its progress there.
    bool errIsTerminal = false;
};

// One one-shot command of the command line. `--help`, the rule that a command line
// names at most one of them (and none beside --headless) and the dispatch are all
// derived from ToolCommands(): adding a command is one entry there and one function
// in the library the command belongs to.
struct ToolCommand {
    std::string_view option;  // "--summary"
    // The names of its values, one word each ("FILE OUT.jpg"); empty for a flag.
    std::string_view valueNames;
    std::string_view help;
    // Its values are paths, taken relative to the folder the program was started in.
    bool valuesArePaths = false;
    // Runs the program's start first, so that the installation's folders and files (and
    // the registry file, which must then exist) are used.
    bool needsInstallation = true;
    int (*run)(ToolCommandCall& call) = nullptr;
    // Its short option ("-V"), if it has one.
    std::string_view shortOption = {};
    // Without a registry file it still runs, with the data dictionary that the program
    // ships (see ShippedDictionaryFolder) and work files in a folder of its own.
    bool runsWithDictionaryOnly = false;

    // How many values follow the option.
    int ValueCount() const;
};

// Every one-shot command, in the order --help lists them.
const std::vector<ToolCommand>& ToolCommands();

// The folder of the data dictionary that the program ships, for a command without an
// installation: the installed one (share/dbrecover/ beside the program's bin/), one
// beside the program, or in a build the source tree's; empty when there is none.
std::string ShippedDictionaryFolder();

// Runs the one-shot command that the command line names.
int RunToolCommand(const CommandLine& cmd, std::FILE* out, std::FILE* err);

}  // namespace dbr
