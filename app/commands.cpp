#include "app/commands.h"

#include <csignal>
#include <cstdio>

#include "app/application.h"
#include "app/console_operator.h"
#include "platform/clock.h"

namespace dbr {

namespace {

volatile std::sig_atomic_t gInterrupted = 0;

extern "C" void OnInterrupt(int) {
    gInterrupted = 1;
}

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
    ConsoleOperator console(out, err);
    DbRecoverForm* formRef = nullptr;
    InterruptibleConsole ui(console, formRef);
    auto registry = LoadRegistryFile(cmd, err);
    if (!registry)
        return 2;
    Application app(ui, clock, std::move(*registry));
    DbRecoverForm& form = app.form;
    formRef = &form;

    gInterrupted = 0;
    auto previous = std::signal(SIGINT, OnInterrupt);
    auto previousTerm = std::signal(SIGTERM, OnInterrupt);
    struct Restore {
        decltype(previous) a, b;
        ~Restore() {
            std::signal(SIGINT, a);
            std::signal(SIGTERM, b);
        }
    } restore{previous, previousTerm};

    try {
        app.Start();
    } catch (const TerminateProgram& t) {
        return t.exitCode;
    }

    if (cmd.type == "medium")
        form.controls.RadioButton1Checked = true;
    if (cmd.type == "pic")
        form.controls.RadioButton1Checked = false;
    if (!cmd.medium.empty())
        form.controls.ArchivPfadEditText = cmd.medium;
    if (cmd.partCount > 0) {
        if (form.controls.RadioButton1Checked) {
            std::fprintf(err,
                         "--part: only a picture-folder run is shared out in parts, not a medium "
                         "run (recover.ini chooses one here; give --type pic)\n"
                         "Run with --help for more information.\n");
            return kCommandLineErrorStatus;
        }
        form.picFolderPart = {cmd.partIndex, cmd.partCount};
    }

    const uint32_t started = clock.TickCount();
    form.countFilesFirst = console.ShowsProgress();
    console.SetProgress([&form, &clock, started] {
        const double seconds = static_cast<uint32_t>(clock.TickCount() - started) / 1000.0;
        return ProgressLine(form.counters.FileCount, form.filesToVisit, form.counters.AddedCount,
                            form.counters.SkippedCount, seconds);
    });

    RunOutcome outcome;
    try {
        outcome = form.StartBitBtnClick();
    } catch (const TerminateProgram& t) {
        return t.exitCode;
    }
    console.ClearProgress();
    form.FormClose();
    std::fflush(out);
    switch (outcome) {
        case RunOutcome::Finished:
            return 0;
        case RunOutcome::Stopped:
            return 130;  // as a shell reports a command that SIGINT ended
        case RunOutcome::NotStarted:
            return 2;
        case RunOutcome::Failed:
            return 1;
    }
    return 1;
}

}  // namespace dbr
