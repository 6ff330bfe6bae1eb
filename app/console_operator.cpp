#include "app/console_operator.h"

#include <unistd.h>

namespace dbr {

namespace {

// 1234567 -> "1,234,567".
std::string Grouped(long long n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out.push_back(',');
        out.push_back(digits[i]);
    }
    return n < 0 ? "-" + out : out;
}

std::string Duration(double seconds) {
    const long long s = static_cast<long long>(seconds + 0.5);
    char text[48];
    if (s < 60)
        std::snprintf(text, sizeof text, "%lld s", s);
    else if (s < 3600)
        std::snprintf(text, sizeof text, "%lld min %02lld s", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld h %02lld min", s / 3600, s / 60 % 60);
    return text;
}

}  // namespace

std::string ProgressLine(int32_t files, int32_t total, int32_t added, int32_t skipped,
                         double seconds) {
    const double rate = seconds > 0 ? files / seconds : 0.0;
    std::string line = "files " + Grouped(files);
    if (total >= 0) {
        // Files that appear during the run can take the count past the listing's.
        const int32_t shownTotal = total < files ? files : total;
        int percent = shownTotal > 0 ? int(100.0 * files / shownTotal + 0.5) : 100;
        if (files < shownTotal && percent > 99)
            percent = 99;
        line += '/';
        line += Grouped(shownTotal);
        line += " (" + std::to_string(percent) + " %)";
    }
    line += "  added " + Grouped(added) + "  skipped " + Grouped(skipped) + "  " +
            Grouped(static_cast<long long>(rate + 0.5)) + " files/s";
    if (total >= 0 && rate > 0) {
        const int32_t left = total > files ? total - files : 0;
        line += "  ETA " + Duration(left / rate);
    }
    return line;
}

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
