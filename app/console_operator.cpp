#include "app/console_operator.h"

#include <unistd.h>

namespace dbr {

ConsoleOperator::ConsoleOperator(std::FILE* out, std::FILE* err)
    : out_(out), err_(err), errIsTerminal_(::isatty(::fileno(err)) != 0) {}

ConsoleOperator::~ConsoleOperator() {
    ClearProgress();
    std::fflush(out_);
}

void ConsoleOperator::LogLineAppended(std::string_view line) {
    if (!line.empty())
        std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
}

MessageButton ConsoleOperator::ShowMessage(const MessageBoxRequest& request) {
    ClearProgress();
    std::fflush(out_);
    std::fprintf(err_, "[%s] %s\n", request.title.c_str(), request.text.c_str());
    std::fflush(err_);
    return request.defaultButton;
}

void ConsoleOperator::ProcessMessages() {
    // Lines reach a pipe or a file at least as often as the window would repaint.
    std::fflush(out_);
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
