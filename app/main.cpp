#include <cstdio>
#include <iostream>

#include "app/commands.h"
#include "app/tool_commands.h"
#ifdef DBR_WITH_WINDOW
#include "app/window/window_main.h"
#endif

int main(int argc, char** argv) {
    dbr::CommandLine cmd;
    if (auto status = dbr::ParseCommandLine(argc, argv, cmd, std::cout, std::cerr))
        return *status;
    if (cmd.headless)
        return dbr::RunHeadless(cmd, stdout, stderr);
    if (cmd.tool != nullptr)
        return dbr::RunToolCommand(cmd, stdout, stderr);
#ifdef DBR_WITH_WINDOW
    return dbr::RunWindow(argc, argv, cmd.registry);
#else
    std::fprintf(stderr, "This build has no window; use --headless.\n");
    return 2;
#endif
}
