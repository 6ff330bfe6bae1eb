#pragma once

#include <string>

namespace dbr {

// Opens the main window and runs until it closes; returns the exit status.
int RunWindow(int argc, char** argv, const std::string& registryOption);

}  // namespace dbr
