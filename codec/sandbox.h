#pragma once

#include <string>

namespace dbr {

// What the decoder program gives up once it has started, before it reads its first frame:
//
// - every descriptor but its standard input (requests), output (answers) and error;
// - the right to gain privileges (no set-user-ID program, no file capabilities: it cannot
//   run any program anyway), to be traced or to dump core (a frame's pixels stay in it);
// - on x86-64 and arm64, every system call but reading its standard input, writing its
//   standard output and error, memory (never executable), its own signals and timer,
//   sleeping and ending (a seccomp filter; any other call fails with EPERM). It cannot
//   open, create or remove a file, connect anywhere, start a program or a thread, or
//   signal another process.
//
// Returns the empty text, or what could not be given up (the program then ends).
std::string EnterSandbox();

}  // namespace dbr
