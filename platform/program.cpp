#include "platform/program.h"

namespace dbr {

Program::Program(OperatorInterface& ui_, Clock& clock_, RegistryFile registry_)
    : ui(ui_),
      clock(clock_),
      registry(std::move(registry_)),
      regional(RegionalSettings::FromRegistry(registry)),
      shortDate(regional) {}

void Program::AddLogLine(std::string_view text) {
    size_t before = log.size();
    log.Append(text);
    for (size_t i = before; i < log.size(); ++i)
        ui.LogLineAppended(log.Line(i));
}

void Program::WaitProcessing(int milliseconds) {
    if (milliseconds <= 0)
        return;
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
    return ui.ShowMessage(r);
}

}  // namespace dbr
