#pragma once

#include <sys/resource.h>

#include <string>

namespace dbr {

// The limits the decoder program sets itself, 0 for none.
struct SandboxLimits {
    rlim_t addressSpaceBytes = 0;  // RLIMIT_AS (not in a sanitizer build)
    rlim_t cpuSeconds = 0;         // RLIMIT_CPU, for the process's whole life
};

// What the decoder program gives up once it has started, before it reads its first frame:
//
// - every descriptor but its standard input (requests), output (answers) and error;
// - the right to gain privileges (no set-user-ID program, no file capabilities: it cannot
//   run any program anyway), to be traced or to dump core (a frame's pixels stay in it);
// - every capability (all sets and the bounding set), also when started as root;
// - memory and processor time beyond the limits given;
// - on x86-64 and arm64, every system call but reading its standard input, writing its
//   standard output and error, memory (never executable), its own signals and timer,
//   sleeping and ending (a seccomp filter; any other call fails with EPERM). It cannot
//   open, create or remove a file, connect anywhere, start a program or a thread, or
//   signal another process.
//
// Returns the empty text, or what could not be given up (the program then ends).
std::string EnterSandbox(const SandboxLimits& limits = {});

}  // namespace dbr
