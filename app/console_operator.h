#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/operator.h"

namespace dbr {

// The progress line of a headless run after `seconds`: the files visited, out of
// `total` when known (-1: not known) with the share and the time left at the rate so
// far, the images added and skipped, and the rate, e.g.
// "files 8,193/20,000 (41 %)  added 8,000  skipped 193  11,300 files/s  ETA 1 s".
std::string ProgressLine(int32_t files, int32_t total, int32_t added, int32_t skipped,
                         double seconds);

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
    // Whether the progress line is shown (standard error is a terminal).
    bool ShowsProgress() const { return errIsTerminal_; }

  private:
    std::FILE* out_;
    std::FILE* err_;
    bool errIsTerminal_;
    bool progressShown_ = false;
    std::function<std::string()> progress_;
};

}  // namespace dbr
