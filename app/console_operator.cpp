#include "app/console_operator.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "platform/text.h"

namespace dbr {

namespace {

// Raised by SIGWINCH: the terminal's width is asked again before the next progress line.
std::atomic<unsigned> gWindowChanges{0};

extern "C" void OnWindowChange(int) {
    gWindowChanges.fetch_add(1, std::memory_order_relaxed);
}

// A terminal that does not say its width is taken as the classic 80 columns.
constexpr size_t kDefaultWidth = 80;

}  // namespace

std::string ConsoleText::Line(std::string_view text) const {
    std::string line = EscapeControls(text);
    if (utf8_)
        return Cp1252ToUtf8(line);
    // A terminal of a single-byte code page may take the bytes 80 to 9F as C1 controls
    // (9B starts a command as ESC [ does): they are shown by their code there too.
    std::string out;
    out.reserve(line.size());
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 && byte <= 0x9F) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string FitToWidth(std::string line, size_t width) {
    const size_t columns = width > 1 ? width - 1 : 1;
    if (line.size() > columns)
        line.resize(columns);
    return line;
}

ConsoleOperator::ConsoleOperator(std::FILE* out, std::FILE* err, Options options)
    : out_(out),
      err_(err),
      errIsTerminal_(::isatty(::fileno(err)) != 0),
      outIsTerminal_(::isatty(::fileno(out)) != 0),
      options_(options),
      text_(options.utf8) {
    if (errIsTerminal_) {
        struct sigaction action {};
        action.sa_handler = OnWindowChange;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGWINCH, &action, nullptr);
        widthGeneration_ = gWindowChanges.load() - 1;  // asked before the first line
    }
}

ConsoleOperator::~ConsoleOperator() {
    ClearProgress();
    WriteLines();
    if (errIsTerminal_)
        signal(SIGWINCH, SIG_DFL);
}

void ConsoleOperator::LogLineAppended(std::string_view line) {
    if (options_.quiet)
        return;
    lines_.append(text_.Line(line));
    lines_.push_back('\n');
    if (lines_.size() >= options_.heldBytes)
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
    ErrorLine("[" + request.title + "] " + JoinLines(request.text));
    return request.defaultButton;
}

void ConsoleOperator::ErrorLine(std::string_view text) {
    ClearProgress();
    WriteLines();
    const std::string line = text_.Line(text);
    std::fprintf(err_, "%s\n", line.c_str());
    std::fflush(err_);
}

size_t ConsoleOperator::TerminalWidth() {
    const unsigned changes = gWindowChanges.load(std::memory_order_relaxed);
    if (changes != widthGeneration_ || width_ == 0) {
        widthGeneration_ = changes;
        struct winsize size {};
        width_ = ::ioctl(::fileno(err_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col
                                                                                    : kDefaultWidth;
    }
    return width_;
}

void ConsoleOperator::ProcessMessages() {
    // Lines reach a pipe or a file at least as often as the window would repaint.
    WriteLines();
    if (!errIsTerminal_ || !progress_)
        return;
    const std::string text = FitToWidth(progress_(), TerminalWidth());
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
