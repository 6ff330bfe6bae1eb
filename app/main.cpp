#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/tool_commands.h"
#include "platform/files.h"
#include "platform/safe_file.h"
#ifdef DBR_WITH_WINDOW
#include "app/window/window_main.h"
#endif

namespace {

#ifdef DBR_WINDOW_PROGRAM
// Becomes the window program with the same arguments; returns only when it cannot. It is
// found beside the installed program, or (in a build) in the build folder.
int ExecWindowProgram(char** argv) {
#ifdef DBR_WINDOW_PROGRAM_IN_BUILD
    const char* inBuild = DBR_WINDOW_PROGRAM_IN_BUILD;
#else
    const char* inBuild = nullptr;
#endif
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string path = dbr::FindProgramFile(DBR_WINDOW_PROGRAM, inBuild);
    if (path.empty() || ::access(path.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "The window program %s is missing; use --headless.\n",
                     DBR_WINDOW_PROGRAM);
        return 2;
    }
    ::execv(path.c_str(), argv);
    std::fprintf(stderr, "Cannot start the window program %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return 2;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // A run allocates and frees a frame's worth of memory (half a megabyte for a CT,
    // several for a decoded colour frame) for every icon. With the allocator's default
    // thresholds each such block is mapped and unmapped, or the heap grows and shrinks
    // around it, so every frame pays for faulting its pages in again. Blocks up to 16 MB
    // come from the heap, which keeps up to 32 MB it no longer uses.
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
    // What the program writes holds patient data: for its owner and group only, whatever
    // the umask it was started with (the database's own files among it).
    dbr::RestrictCreatedFileModes();
    // A file-size limit (ulimit -f) makes a write beyond it fail with EFBIG, as a full
    // disk does, instead of ending the program before its summary and its rows' commit.
    ::signal(SIGXFSZ, SIG_IGN);
    dbr::CommandLine cmd;
    if (auto status = dbr::ParseCommandLine(argc, argv, cmd, std::cout, std::cerr))
        return *status;
    if (cmd.headless)
        return dbr::RunHeadless(cmd, stdout, stderr);
    if (cmd.tool != nullptr)
        return dbr::RunToolCommand(cmd, stdout, stderr);
#if defined(DBR_WITH_WINDOW)
    return dbr::RunWindow(argc, argv, cmd.registry);
#elif defined(DBR_WINDOW_PROGRAM)
    return ExecWindowProgram(argv);
#else
    std::fprintf(stderr, "This build has no window; use --headless.\n");
    return 2;
#endif
}
