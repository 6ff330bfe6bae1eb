#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "platform/operator.h"

namespace dbr {

// The operator interface of a headless run: run-log lines to standard output as they
// are appended, message boxes to standard error as one line each ("[Title] text"),
// answered at once with their default button; on a terminal a live progress line.
class ConsoleOperator final : public OperatorInterface {
  public:
    ConsoleOperator(std::FILE* out, std::FILE* err);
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

  private:
    std::FILE* out_;
    std::FILE* err_;
    bool errIsTerminal_;
    bool progressShown_ = false;
    std::function<std::string()> progress_;
};

}  // namespace dbr
