#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/dates.h"
#include "platform/operator.h"
#include "platform/registry.h"
#include "platform/run_log.h"

namespace dbr {

// Thrown where the program must end at once (after its message has been shown);
// the program's entry point catches it and exits with the code.
class TerminateProgram : public std::runtime_error {
  public:
    explicit TerminateProgram(const std::string& why, int exitCode = 1)
        : std::runtime_error(why), exitCode(exitCode) {}
    int exitCode;
};

// The installation's folders, computed once at start and read-only afterwards. Each
// ends in "/" unless its source says otherwise (DbDir from the network value).
struct InstallDirs {
    std::string MainDir;
    std::string PrgDir;
    std::string DbDir;
    std::string PicDir;
    std::string SmallPicDir;
    std::string DicomDir;
};

class Program;

// Output kept back while it could say more than is true yet (a run's rows that are not
// committed): log lines and message boxes in the order they came, given to the operator
// later by Release. A box kept back is answered with its default button at once.
class HeldOutput {
  public:
    struct Item {
        bool box = false;
        std::string line;           // a log line (box false)
        MessageBoxRequest request;  // a message box (box true)
    };
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void Line(std::string_view text) { items_.push_back({false, std::string(text), {}}); }
    void Box(MessageBoxRequest request) { items_.push_back({true, {}, std::move(request)}); }
    void Insert(std::size_t at, std::string_view text) {
        items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at),
                      Item{false, std::string(text), {}});
    }
    // Gives the items [from, to) to the program's log and operator (the program must not
    // hold its output in this object meanwhile).
    void Release(Program& program, std::size_t from, std::size_t to) const;
    // Drops the items [0, to).
    void DropFront(std::size_t to);
    void Clear() { items_.clear(); }
    // The last log line held; empty when none.
    std::string LastLine() const {
        for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
            if (!it->box)
                return it->line;
        }
        return {};
    }

  private:
    std::vector<Item> items_;
};

// The program-wide state that every subsystem shares: the operator at the screen,
// the clock, the registry, the regional settings with the program's own copy of the
// short date format, the folders, the run log and the state of the current run.
// The program owns exactly one; tests make a fresh one each.
class Program {
  public:
    Program(OperatorInterface& ui, Clock& clock, RegistryFile registry = {});
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    OperatorInterface& ui;
    Clock& clock;
    RegistryFile registry;
    RegionalSettings regional;
    DateFormat shortDate;  // the program's copy; the reader may change it for the run
    InstallDirs dirs;
    RunLog log;

    // State of the recovery run.
    std::string ArchivePath;
    std::string MediumLabel;
    bool MediaMode = false;
    // The converted study date of the most recent object that had one.
    std::string StudyDateText;

    // Appends the text as one new line of the run log; an empty text appends an empty line.
    // While `held` is set, the line (and any message box) is kept there instead.
    void AddLogLine(std::string_view text);
    HeldOutput* held = nullptr;

    // Returns at once for 0 or less; otherwise lets the window handle its messages, at
    // least once and again, until more than the given time has passed. Measured as
    // elapsed ticks, so the wrap of the tick count does not end it early.
    void WaitProcessing(int milliseconds);

    // Modal error box "Zuwenig Speicher (<number>)" with a single Cancel button.
    void ShowOutOfMemory(int number);

    // A plain message box with an OK button, titled with the program's name.
    void ShowMessage(std::string_view text);
    MessageButton ShowMessageBox(MessageKind kind, std::string_view title, std::string_view text,
                                 MessageButtons buttons, MessageButton defaultButton);

    static constexpr std::string_view kTitle = "dbrecover";
};

}  // namespace dbr
