#include "app/tool_commands.h"

#include <sstream>

#include "app/application.h"
#include "app/commands.h"
#include "app/console_operator.h"
#include "database/create_tables.h"
#include "database/summary.h"
#include "dicom/dump_json.h"
#include "imaging/icon_command.h"
#include "platform/clock.h"

#ifndef DBR_VERSION
#error "DBR_VERSION: the project version, set by the build"
#endif

namespace dbr {

namespace {

int Version(ToolCommandCall& call) {
    call.out << "dbrecover " << DBR_VERSION << "\n";
    return 0;
}

int DumpJson(ToolCommandCall& call) {
    return DumpJsonCommand(call.app.program, call.app.reader, call.values[0], call.out);
}

int Icon(ToolCommandCall& call) {
    return IconCommand(call.app.program, call.app.reader, call.app.bmForm, call.values[0],
                       call.values[1], call.err);
}

int CreateTables(ToolCommandCall& call) {
    return CreateTablesCommand(call.app.program, call.out, call.err);
}

int Summary(ToolCommandCall& call) {
    return SummaryCommand(call.app.program, call.out, call.err);
}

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

const std::vector<ToolCommand>& ToolCommands() {
    static const std::vector<ToolCommand> commands = {
        {"--version", "", "Print the program's version", false, false, Version},
        {"--dump-json", "FILE", "Read one image file and print its record as JSON", true, true,
         DumpJson},
        {"--icon", "FILE OUT.jpg", "Write the icon of one image file", true, true, Icon},
        {"--create-tables", "", "Create the archive tables that are missing", false, true,
         CreateTables},
        {"--summary", "", "Print how many patients, studies and images the archive tables hold",
         false, true, Summary},
    };
    return commands;
}

int ToolCommand::ValueCount() const {
    int count = 0;
    bool inWord = false;
    for (char c : valueNames) {
        if (c != ' ' && !inWord)
            ++count;
        inWord = c != ' ';
    }
    return count;
}

int RunToolCommand(const CommandLine& cmd, std::FILE* out, std::FILE* err) {
    const ToolCommand& command = *cmd.tool;
    SteadyClock clock;
    QuietConsole ui(err);
    RegistryFile registry;
    if (command.needsInstallation) {
        auto found = LoadRegistryFile(cmd, err);
        if (!found)
            return 2;
        registry = std::move(*found);
    }
    Application app(ui, clock, std::move(registry));
    std::ostringstream text, errors;
    int status = 1;
    try {
        if (command.needsInstallation)
            app.Start(false);
        ToolCommandCall call{app, cmd.toolValues, text, errors};
        status = command.run(call);
    } catch (const TerminateProgram& t) {
        status = t.exitCode;
    } catch (const std::exception& e) {
        errors << e.what() << "\n";
        status = 1;
    }
    Emit(out, text.str());
    Emit(err, errors.str());
    return status;
}

}  // namespace dbr
