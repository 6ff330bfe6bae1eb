#include "app/commands.h"

#include <signal.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "app/application.h"
#include "app/console_operator.h"
#include "app/run_report.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace dbr {

namespace {

volatile std::sig_atomic_t gInterrupted = 0;

// The first SIGINT or SIGTERM asks the run to stop after its current file. Both signals
// then have their default action again: a second one ends the program at once (the
// operator's "really stop now"). Only async-signal-safe calls.
extern "C" void OnInterrupt(int) {
    // sigaction may change errno, which the interrupted code may be about to read.
    const int savedErrno = errno;
    gInterrupted = 1;
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(SIGINT, &defaultAction, nullptr);
    sigaction(SIGTERM, &defaultAction, nullptr);
    errno = savedErrno;
}

// Installs OnInterrupt for SIGINT and SIGTERM while it lives, and puts back what was
// there before.
class InterruptHandlers {
  public:
    InterruptHandlers() {
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        // The other signal waits while the handler runs; it then meets the default action.
        sigaddset(&action.sa_mask, SIGINT);
        sigaddset(&action.sa_mask, SIGTERM);
        // SA_RESTART resumes interrupted system calls where the system allows it, so a signal does
        // not show up as a failed read in the file being processed.
        action.sa_flags = SA_RESTART | SA_RESETHAND;
        sigaction(SIGINT, &action, &previousInt_);
        sigaction(SIGTERM, &action, &previousTerm_);
    }
    ~InterruptHandlers() {
        sigaction(SIGINT, &previousInt_, nullptr);
        sigaction(SIGTERM, &previousTerm_, nullptr);
    }
    InterruptHandlers(const InterruptHandlers&) = delete;
    InterruptHandlers& operator=(const InterruptHandlers&) = delete;

  private:
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
};

// Holds a reference to the form pointer, not a copy, because the operator must exist before the
// application that owns the form; RunHeadless fills the pointer in afterwards.
class InterruptibleConsole final : public OperatorInterface {
  public:
    InterruptibleConsole(ConsoleOperator& console, DbRecoverForm*& form)
        : console_(console), form_(form) {}
    void LogLineAppended(std::string_view line) override { console_.LogLineAppended(line); }
    MessageButton ShowMessage(const MessageBoxRequest& r) override {
        return console_.ShowMessage(r);
    }
    void Beep() override {}
    void Exclamation() override {}
    void SetBusyCursor(bool) override {}
    void ProcessMessages() override {
        if (gInterrupted && form_ != nullptr)
            form_->RequestStop();
        console_.ProcessMessages();
    }

  private:
    ConsoleOperator& console_;
    DbRecoverForm*& form_;
};

}  // namespace

int RunHeadless(const CommandLine& cmd, std::FILE* out, std::FILE* err) {
    static char outBuffer[1 << 16];
    if (out == stdout)
        std::setvbuf(out, outBuffer, _IOFBF, sizeof outBuffer);

    SteadyClock clock;
    ConsoleOperator console(out, err, {.utf8 = LocaleIsUtf8(), .quiet = cmd.quiet});
    DbRecoverForm* formRef = nullptr;
    InterruptibleConsole ui(console, formRef);
    auto registry = LoadRegistryFile(cmd.registry, err);
    if (!registry)
        return 2;
    Application app(ui, clock, std::move(*registry));
    DbRecoverForm& form = app.form;
    formRef = &form;

    gInterrupted = 0;
    const InterruptHandlers handlers;

    // The report, when asked for, is written however the run ends (but for a signal
    // that ends the program at once).
    const auto finish = [&](int status) {
        if (!cmd.report.empty()) {
            std::string error;
            if (!WriteReportFile(cmd.report, RunReportJson(form, status), error)) {
                console.ErrorLine("dbrecover: --report: " + error);
                if (status == 0)
                    status = 1;
            }
        }
        return status;
    };

    try {
        app.Start();
    } catch (const TerminateProgram& t) {
        return finish(t.exitCode);
    }
    // Tables that cannot be opened have been named with the reason when the program
    // started: the run cannot start, and does not say it again.
    if (!app.TablesOpen())
        return finish(2);

    if (cmd.type == "medium")
        form.controls.RadioButton1Checked = true;
    if (cmd.type == "pic")
        form.controls.RadioButton1Checked = false;
    if (!cmd.medium.empty())
        form.controls.ArchivPfadEditText = cmd.medium;
    if (cmd.partCount > 0) {
        if (form.controls.RadioButton1Checked) {
            console.ErrorLine(
                "dbrecover: --part: only a picture-folder run is shared out in parts, not a "
                "medium run (recover.ini chooses one here; give --type pic)");
            std::fprintf(err, "Run with --help for more information.\n");
            return kCommandLineErrorStatus;
        }
        form.picFolderPart = {cmd.partIndex, cmd.partCount};
    }

    const uint32_t started = clock.TickCount();
    form.countFilesFirst = console.ShowsProgress();
    console.SetProgress([&form, &clock, started] {
        const double seconds = static_cast<uint32_t>(clock.TickCount() - started) / 1000.0;
        std::string line =
            ProgressLine(form.counters.FileCount, form.filesToVisit, form.counters.AddedCount,
                         form.counters.SkippedCount, seconds);
        // What the run waits for comes first, where a narrow terminal still shows it.
        return form.activity.empty() ? line : form.activity + "  " + line;
    });

    RunOutcome outcome;
    try {
        outcome = form.StartBitBtnClick();
    } catch (const TerminateProgram& t) {
        return finish(t.exitCode);
    }
    console.ClearProgress();
    form.FormClose();
    std::fflush(out);
    int status = 1;
    switch (outcome) {
        case RunOutcome::Finished:
            status = 0;
            break;
        case RunOutcome::Stopped:
            status = 130;  // as a shell reports a command that SIGINT ended
            break;
        case RunOutcome::NotStarted:
            status = 2;
            break;
        case RunOutcome::Failed:
        case RunOutcome::Incomplete:
            status = 1;
            break;
    }
    // Standard error ends with the counts, also when standard output goes to a file.
    if (outcome != RunOutcome::NotStarted)
        console.ErrorLine("[dbrecover] " + SummaryLine(form.counters, form.report));
    return finish(status);
}

}  // namespace dbr
