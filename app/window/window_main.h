#pragma once

#include <functional>
#include <string>

#include "platform/operator.h"

namespace dbr {

class TDbRecoverForm;

// Opens the main window and runs until it closes; returns the exit status. A registry
// file that does not exist is named in an error box (and on standard error), and the
// program ends with status 2, as a headless run does. SIGTERM ends the program as
// closing the window does: a run in progress stops after its current file and saves its
// run log (an open message box takes its default answer), then the window closes and
// the program exits normally. `shown`, when given, is called once the window is shown,
// before the event loop starts; `answer`, when given, answers the message boxes instead
// of the person at the screen.
int RunWindow(int argc, char** argv, const std::string& registryOption,
              const std::function<void(TDbRecoverForm&)>& shown = {},
              const std::function<MessageButton(const MessageBoxRequest&)>& answer = {});

}  // namespace dbr
