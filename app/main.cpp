#include <malloc.h>

#include <cstdio>
#include <iostream>

#include "app/commands.h"
#include "app/tool_commands.h"
#ifdef DBR_WITH_WINDOW
#include "app/window/window_main.h"
#endif

int main(int argc, char** argv) {
    // A run allocates and frees a frame's worth of memory (half a megabyte for a CT,
    // several for a decoded colour frame) for every icon. With the allocator's default
    // thresholds each such block is mapped and unmapped, or the heap grows and shrinks
    // around it, so every frame pays for faulting its pages in again. Blocks up to 16 MB
    // come from the heap, which keeps up to 32 MB it no longer uses.
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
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
