#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "app/progress.h"
#include "platform/operator.h"

namespace dbr {

// The operator interface of a headless run: run-log lines to standard output, message
// boxes to standard error as one line each ("[Title] text"), answered at once with their
// default button; on a terminal a live progress line. The log lines are held and written
// at each ProcessMessages (and whenever `heldBytes` of them wait), so that the progress
// line can be taken away before they reach its terminal; it is drawn again below them.
class ConsoleOperator final : public OperatorInterface {
  public:
    ConsoleOperator(std::FILE* out, std::FILE* err, size_t heldBytes = 64 << 10);
    ~ConsoleOperator() override;

    void LogLineAppended(std::string_view line) override;
    MessageButton ShowMessage(const MessageBoxRequest& request) override;
    void Beep() override {}
    void Exclamation() override {}
    void SetBusyCursor(bool) override {}
    void ProcessMessages() override;

    // Supplies the text of the progress line; shown only when standard error is a terminal.
    void SetProgress(std::function<std::string()> progress) { progress_ = std::move(progress); }
    void ClearProgress();
    // Whether the progress line is shown (standard error is a terminal).
    bool ShowsProgress() const { return errIsTerminal_; }

  private:
    // Writes the lines held, after the progress line has given way to them.
    void WriteLines();

    std::FILE* out_;
    std::FILE* err_;
    bool errIsTerminal_;
    bool outIsTerminal_;
    size_t heldBytes_;
    std::string lines_;  // log lines not written yet
    bool progressShown_ = false;
    std::function<std::string()> progress_;
};

}  // namespace dbr
