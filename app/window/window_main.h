#pragma once

#include <functional>
#include <string>

namespace dbr {

class TDbRecoverForm;

// Opens the main window and runs until it closes; returns the exit status. SIGTERM ends
// the program as closing the window does: a run in progress stops after its current file
// and saves its run log (an open message box takes its default answer), then the window
// closes and the program exits normally. `shown`, when given, is called once the window
// is shown, before the event loop starts.
int RunWindow(int argc, char** argv, const std::string& registryOption,
              const std::function<void(TDbRecoverForm&)>& shown = {});

}  // namespace dbr
