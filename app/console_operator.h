#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "app/progress.h"
#include "platform/operator.h"

namespace dbr {

// How a headless run's text reaches the operator's terminal: in the locale's encoding
// (UTF-8 on a UTF-8 locale; the archive's code page 1252 otherwise, its bytes 80 to 9F
// shown by their code, as a single-byte terminal may take them for C1 controls), on one
// line, every control character escaped (see EscapeControls).
class ConsoleText {
  public:
    explicit ConsoleText(bool utf8) : utf8_(utf8) {}
    // A text of the program (code page 1252) as one line for the terminal, without its
    // line break.
    std::string Line(std::string_view text) const;
    bool utf8() const { return utf8_; }

  private:
    bool utf8_;
};

// The operator interface of a headless run: run-log lines to standard output, message
// boxes to standard error as one line each ("[Title] text"), answered at once with their
// default button; on a terminal a live progress line, cut to the terminal's width. The
// log lines are held and written at each ProcessMessages (and whenever `heldBytes` of
// them wait), so that the progress line can be taken away before they reach its
// terminal; it is drawn again below them.
class ConsoleOperator final : public OperatorInterface {
  public:
    struct Options {
        size_t heldBytes = 64 << 10;
        bool utf8 = false;   // the terminal's encoding (see ConsoleText)
        bool quiet = false;  // no run-log lines on standard output
    };
    ConsoleOperator(std::FILE* out, std::FILE* err, Options options);
    ConsoleOperator(std::FILE* out, std::FILE* err) : ConsoleOperator(out, err, Options{}) {}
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
    // Writes a line of the program's own to standard error (after the progress line has
    // given way to it).
    void ErrorLine(std::string_view text);

    const ConsoleText& text() const { return text_; }

  private:
    // Writes the lines held, after the progress line has given way to them.
    void WriteLines();
    // The terminal's width in columns, asked again after it changed (SIGWINCH).
    size_t TerminalWidth();

    std::FILE* out_;
    std::FILE* err_;
    bool errIsTerminal_;
    bool outIsTerminal_;
    Options options_;
    ConsoleText text_;
    std::string lines_;  // log lines not written yet
    bool progressShown_ = false;
    size_t width_ = 0;
    unsigned widthGeneration_ = 0;
    std::function<std::string()> progress_;
};

// The progress line cut so that it fills at most `width` - 1 columns of a terminal (the
// last column would wrap on some terminals); each of its characters is one column.
std::string FitToWidth(std::string line, size_t width);

}  // namespace dbr
