/*
 * Sends log lines and message boxes to the log and the operator or, while held is set, into a
 * HeldOutput. Held output is replayed by Release, which leaves the items in place; DropFront then
 * removes them. The named box helpers all end in ShowMessageBox, so the check of held there covers
 * them too.
 */
#include "platform/program.h"

#include <algorithm>

#include "platform/text.h"

namespace dbr {

// Members are initialised in the order the class declares them: registry takes over registry_
// first, so regional has to read the member and not the emptied parameter.
Program::Program(OperatorInterface& ui_, Clock& clock_, RegistryFile registry_)
    : ui(ui_),
      clock(clock_),
      registry(std::move(registry_)),
      regional(RegionalSettings::FromRegistry(registry)),
      shortDate(regional) {}

// Log lines go through AddLogLine, which would append to the items_ being walked if held still
// pointed here. Boxes go straight to ui and their result is dropped, as the caller got the default
// answer long ago.
void HeldOutput::Release(Program& program, std::size_t from, std::size_t to) const {
    to = std::min(to, items_.size());
    for (std::size_t i = from; i < to; ++i) {
        const Item& item = items_[i];
        if (item.box)
            program.ui.ShowMessage(item.request);
        else
            program.AddLogLine(item.line);
    }
}

void HeldOutput::DropFront(std::size_t to) {
    items_.erase(items_.begin(),
                 items_.begin() + static_cast<std::ptrdiff_t>(std::min(to, items_.size())));
}

void Program::AddLogLine(std::string_view text) {
    if (held != nullptr) {
        held->Line(text);
        return;
    }
    size_t before = log.size();
    // A text from a file may hold line breaks and other control characters: shown
    // escaped, it stays one line, and the terminal, the file and the window show it as it is.
    log.Append(EscapeControls(text));
    for (size_t i = before; i < log.size(); ++i)
        ui.LogLineAppended(log.Line(i));
}

void Program::WaitProcessing(int milliseconds) {
    if (milliseconds <= 0)
        return;
    // Unsigned subtraction gives the elapsed ticks across a wrap: from 0xFFFFFFF0 to 0x10 it
    // yields 32.
    const uint32_t start = clock.TickCount();
    const uint32_t limit = static_cast<uint32_t>(milliseconds);
    do {
        ui.ProcessMessages();
    } while (static_cast<uint32_t>(clock.TickCount() - start) <= limit);
}

void Program::ShowOutOfMemory(int number) {
    ShowMessageBox(MessageKind::Error, "Error", "Zuwenig Speicher (" + std::to_string(number) + ")",
                   Buttons(MessageButton::Cancel), MessageButton::Cancel);
}

void Program::ShowMessage(std::string_view text) {
    ShowMessageBox(MessageKind::Plain, kTitle, text, Buttons(MessageButton::Ok), MessageButton::Ok);
}

MessageButton Program::ShowMessageBox(MessageKind kind, std::string_view title,
                                      std::string_view text, MessageButtons buttons,
                                      MessageButton defaultButton) {
    MessageBoxRequest r;
    r.kind = kind;
    r.title = std::string(title);
    r.text = std::string(text);
    r.buttons = buttons;
    r.defaultButton = defaultButton;
    if (held != nullptr) {
        held->Box(std::move(r));
        return defaultButton;
    }
    return ui.ShowMessage(r);
}

}  // namespace dbr
