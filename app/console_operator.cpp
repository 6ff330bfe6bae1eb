#include "app/console_operator.h"

#include <unistd.h>

namespace dbr {

ConsoleOperator::ConsoleOperator(std::FILE* out, std::FILE* err, size_t heldBytes)
    : out_(out),
      err_(err),
      errIsTerminal_(::isatty(::fileno(err)) != 0),
      outIsTerminal_(::isatty(::fileno(out)) != 0),
      heldBytes_(heldBytes) {}

ConsoleOperator::~ConsoleOperator() {
    ClearProgress();
    WriteLines();
}

void ConsoleOperator::LogLineAppended(std::string_view line) {
    lines_.append(line);
    lines_.push_back('\n');
    if (lines_.size() >= heldBytes_)
        WriteLines();
}

void ConsoleOperator::WriteLines() {
    if (lines_.empty())
        return;
    // On the progress line's terminal the lines take its place; the next ProcessMessages
    // draws it again below them.
    if (outIsTerminal_)
        ClearProgress();
    std::fwrite(lines_.data(), 1, lines_.size(), out_);
    std::fflush(out_);
    lines_.clear();
}

MessageButton ConsoleOperator::ShowMessage(const MessageBoxRequest& request) {
    ClearProgress();
    WriteLines();
    std::fprintf(err_, "[%s] %s\n", request.title.c_str(), request.text.c_str());
    std::fflush(err_);
    return request.defaultButton;
}

void ConsoleOperator::ProcessMessages() {
    // Lines reach a pipe or a file at least as often as the window would repaint.
    WriteLines();
    if (!errIsTerminal_ || !progress_)
        return;
    std::string text = progress_();
    std::fprintf(err_, "\r\033[K%s", text.c_str());
    std::fflush(err_);
    progressShown_ = true;
}

void ConsoleOperator::ClearProgress() {
    if (!progressShown_)
        return;
    std::fprintf(err_, "\r\033[K");
    std::fflush(err_);
    progressShown_ = false;
}

}  // namespace dbr
