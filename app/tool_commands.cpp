#include "app/tool_commands.h"

#include <iostream>
#include <sstream>

#include "app/application.h"
#include "app/console_operator.h"
#include "database/create_tables.h"
#include "dicom/dump_json.h"
#include "imaging/icon_command.h"
#include "platform/clock.h"

namespace dbr {

namespace {

// Message boxes of a one-shot command go to standard error; run-log lines are kept
// in the log only (the commands print what they were asked for).
class QuietConsole final : public OperatorInterface {
  public:
    explicit QuietConsole(std::FILE* err) : err_(err) {}
    void LogLineAppended(std::string_view) override {}
    MessageButton ShowMessage(const MessageBoxRequest& r) override {
        std::fprintf(err_, "[%s] %s\n", r.title.c_str(), r.text.c_str());
        return r.defaultButton;
    }
    void Beep() override {}
    void Exclamation() override {}
    void SetBusyCursor(bool) override {}
    void ProcessMessages() override {}

  private:
    std::FILE* err_;
};

void Emit(std::FILE* to, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

}  // namespace

int RunToolCommand(const CommandLine& cmd, std::FILE* out, std::FILE* err) {
    SteadyClock clock;
    QuietConsole ui(err);
    Application app(ui, clock, RegistryFile::Load(RegistryFile::Locate(cmd.registry)));
    try {
        app.Start(false);
        if (cmd.createTables) {
            std::ostringstream text, errors;
            const int status = CreateTablesCommand(app.program, text, errors);
            Emit(out, text.str());
            Emit(err, errors.str());
            return status;
        }
        if (!cmd.dumpJson.empty()) {
            std::ostringstream text;
            const int status = DumpJsonCommand(app.program, app.reader, cmd.dumpJson, text);
            Emit(out, text.str());
            return status;
        }
        if (!cmd.iconIn.empty()) {
            std::ostringstream errors;
            const int status =
                IconCommand(app.program, app.reader, app.bmForm, cmd.iconIn, cmd.iconOut, errors);
            Emit(err, errors.str());
            return status;
        }
    } catch (const TerminateProgram& t) {
        return t.exitCode;
    } catch (const std::exception& e) {
        std::fprintf(err, "%s\n", e.what());
        return 1;
    }
    std::fprintf(err, "not available yet\n");
    return 2;
}

}  // namespace dbr
