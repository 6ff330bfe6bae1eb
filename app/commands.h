#pragma once

#include <cstdio>
#include <string>

namespace dbr {

struct CommandLine {
    std::string registry;  // --registry FILE
    bool headless = false;
    std::string type;    // --type medium|pic
    std::string medium;  // --medium PATH
    std::string dumpJson;
    bool createTables = false;
    std::string iconIn;
    std::string iconOut;
};

// Exit status of a headless run: 0 when it reached "Finished", 2 when it could not
// start, 1 when an error ended it, 130 when an interrupt ended it (its log is saved).
int RunHeadless(const CommandLine& cmd, std::FILE* out, std::FILE* err);

}  // namespace dbr
