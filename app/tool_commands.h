#pragma once

#include <cstdio>

#include "app/commands.h"

namespace dbr {

// The one-shot commands: --dump-json, --create-tables and --icon. Each runs the
// normal program start first, so the installation's folders and files are used.
int RunToolCommand(const CommandLine& cmd, std::FILE* out, std::FILE* err);

}  // namespace dbr
