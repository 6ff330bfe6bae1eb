#include "app/tool_commands.h"

namespace dbr {

int RunToolCommand(const CommandLine& cmd, std::FILE* out, std::FILE* err) {
    (void)cmd;
    (void)out;
    std::fprintf(err, "not available yet\n");
    return 2;
}

}  // namespace dbr
