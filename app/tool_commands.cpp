/*
 * Holds the table of one-shot commands and runs the one the command line chose. Each table entry
 * points to a small adapter that unpacks a ToolCommandCall and calls the function that does the
 * work. RunToolCommand first settles where the program's folders come from: a registry file, or
 * the shipped dictionary with a temporary work folder. It then starts the application if there is
 * an installation, runs the adapter and turns the exceptions it catches into an exit status.
 * Command output and message boxes both end in the FILE handles the caller passed.
 */
#include "app/tool_commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <ostream>
#include <streambuf>

#include "app/application.h"
#include "app/command_line.h"
#include "app/console_operator.h"
#include "app/verify_command.h"
#include "database/create_tables.h"
#include "database/summary.h"
#include "dicom/dump_json.h"
#include "imaging/icon_command.h"
#include "paradox/paradox.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"

#ifndef DBR_VERSION
#error "DBR_VERSION: the project version, set by the build"
#endif

namespace dbr {

namespace {

int Version(ToolCommandCall& call) {
    call.out << "dbrecover " << DBR_VERSION << "\n";
    return 0;
}

// This adapter and those below index call.values without a check, so the command line must have
// supplied as many values as the entry's valueNames has words.
int DumpJson(ToolCommandCall& call) {
    return DumpJsonCommand(call.app.program, call.app.reader, call.values[0], call.out, call.err);
}

int Icon(ToolCommandCall& call) {
    return IconCommand(call.app.program, call.app.reader, call.app.bmForm, call.values[0],
                       call.values[1], call.err);
}

int CreateTables(ToolCommandCall& call) {
    return CreateTablesCommand(call.app.program, call.out, call.err);
}

int ImportParadox(ToolCommandCall& call) {
    return ImportParadoxCommand(call.app.program, call.values[0], call.out, call.err);
}

int ExportParadox(ToolCommandCall& call) {
    return ExportParadoxCommand(call.app.program, call.values[0], call.out, call.err);
}

int Summary(ToolCommandCall& call) {
    return SummaryCommand(call.app.program, call.out, call.err);
}

// Only the type "pic" selects the picture tree; any other value means a medium folder.
int Verify(ToolCommandCall& call) {
    return VerifyCommand(call.app, call.values[0], call.line.type == "pic", call.out, call.err,
                         call.errIsTerminal);
}

// Message boxes of a one-shot command go to standard error; run-log lines are kept
// in the log only (the commands print what they were asked for).
class QuietConsole final : public OperatorInterface {
  public:
    explicit QuietConsole(std::FILE* err) : err_(err), text_(LocaleIsUtf8()) {}
    void LogLineAppended(std::string_view) override {}
    // Answers at once with the request's default button, so a one-shot command never waits here
    // for an operator.
    MessageButton ShowMessage(const MessageBoxRequest& r) override {
        const std::string line = text_.Line("[" + r.title + "] " + JoinLines(r.text));
        std::fprintf(err_, "%s\n", line.c_str());
        return r.defaultButton;
    }
    void Beep() override {}
    void Exclamation() override {}
    void SetBusyCursor(bool) override {}
    void ProcessMessages() override {}

  private:
    std::FILE* err_;
    ConsoleText text_;
};

// A command's output goes out as it is written (a progress line shows at once).
class FileStreamBuf final : public std::streambuf {
  public:
    // No put area is set up, so single characters reach overflow and strings reach xsputn
    // directly; what buffering remains is that of the FILE.
    explicit FileStreamBuf(std::FILE* file) : file_(file) {}

  protected:
    // An eof argument means there is no character to write, and not_eof then reports success.
    // Otherwise eof is returned only when fputc failed, which puts the stream in a bad state.
    int_type overflow(int_type c) override {
        if (c == traits_type::eof())
            return traits_type::not_eof(c);
        return std::fputc(c, file_) == EOF ? traits_type::eof() : c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<size_t>(n), file_));
    }
    int sync() override { return std::fflush(file_) == 0 ? 0 : -1; }

  private:
    std::FILE* file_;
};

}  // namespace

const std::vector<ToolCommand>& ToolCommands() {
    // Built once, at the first call, and then shared by reference. The entries are positional: the
    // two bools are valuesArePaths and needsInstallation, and --dump-json has to give an empty
    // short option to reach its last field, runsWithDictionaryOnly.
    static const std::vector<ToolCommand> commands = {
        {"--version", "", "Print the program's version", false, false, Version, "-V"},
        {"--dump-json", "FILE", "Read one image file and print its record as JSON", true, true,
         DumpJson, "", true},
        {"--icon", "FILE OUT.jpg", "Write the icon of one image file", true, true, Icon},
        {"--create-tables", "", "Create the archive tables that are missing", false, true,
         CreateTables},
        {"--summary", "", "Print how many patients, studies and images the archive tables hold",
         false, true, Summary},
        {"--import-paradox", "DIR",
         "Import an old installation's Paradox tables from DIR into the empty tables", true, true,
         ImportParadox},
        {"--export-paradox", "DIR",
         "Write the archive tables as Paradox tables into DIR (made when missing)", true, true,
         ExportParadox},
        {"--verify", "DIR",
         "Check the medium folder DIR (--type pic: a picture tree) against the tables", true, true,
         Verify},
    };
    return commands;
}

// Counts the starts of words: "FILE OUT.jpg" gives 2, at the F and at the O. Several spaces in a
// row count as one gap, and an empty text gives 0.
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

std::string ShippedDictionaryFolder() {
    namespace fs = std::filesystem;
    std::error_code error;
    // The link names the running executable itself, whatever the current folder or the way it was
    // called. If it cannot be read, only a build's own folder is left to try.
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    std::vector<fs::path> folders;
    if (!error) {
        // For /usr/bin/dbrecover this gives /usr/share/dbrecover, and the next line gives
        // /usr/bin.
        folders.push_back(program.parent_path().parent_path() / "share" / "dbrecover");
        folders.push_back(program.parent_path());
    }
#ifdef DBR_DICTIONARY_IN_BUILD
    folders.emplace_back(DBR_DICTIONARY_IN_BUILD);
#endif
    // The first folder that holds pool.dat wins, so the order above is the order of preference.
    // The slash is added because the result serves as a path prefix.
    for (const fs::path& folder : folders) {
        if (fs::is_regular_file(folder / "pool.dat", error))
            return folder.string() + "/";
    }
    return {};
}

namespace {

// The folders of a command that runs without an installation: the shipped dictionary,
// and a fresh private folder for the reader's work files, removed at the end.
class DictionaryOnly {
  public:
    bool Prepare(Program& program, std::FILE* err) {
        const std::string dictionary = ShippedDictionaryFolder();
        if (dictionary.empty()) {
            std::fprintf(err,
                         "dbrecover: no data dictionary (pool.dat): give --registry FILE of an "
                         "installation, or install the package's /usr/share/dbrecover/pool.dat\n");
            return false;
        }
        std::string temp = (std::filesystem::temp_directory_path() / "dbrecover-XXXXXX").string();
        if (::mkdtemp(temp.data()) == nullptr) {
            std::fprintf(err, "dbrecover: cannot make a work folder: %s\n", std::strerror(errno));
            return false;
        }
        // Set only once the folder exists, so the destructor removes nothing after an earlier
        // failure, and set before the steps below, so it cleans up after them too.
        work_ = temp;
        program.dirs.PrgDir = dictionary;
        program.dirs.MainDir = temp + "/";
        program.dirs.DicomDir = temp + "/Dicom/";
        ForceDirectories(program.dirs.DicomDir);
        return true;
    }
    // The error_code form keeps remove_all from throwing file system errors out of a destructor.
    ~DictionaryOnly() {
        std::error_code error;
        if (!work_.empty())
            std::filesystem::remove_all(work_, error);
    }

  private:
    std::string work_;
};

}  // namespace

// Returns 2 when the registry file or the dictionary folders cannot be had, before any command
// runs; otherwise the status comes from the command or from the exception that ended it.
int RunToolCommand(const CommandLine& cmd, std::FILE* out, std::FILE* err) {
    const ToolCommand& command = *cmd.tool;
    SteadyClock clock;
    QuietConsole ui(err);
    RegistryFile registry;
    bool installed = command.needsInstallation;
    if (command.needsInstallation) {
        std::string missing;
        // Falling back to the shipped dictionary requires that no registry file was named on the
        // command line: a named one that is missing ends the command, even if the entry could do
        // without.
        auto found = FindRegistryFile(cmd.registry, missing);
        if (found) {
            registry = std::move(*found);
        } else if (command.runsWithDictionaryOnly && cmd.registry.empty()) {
            installed = false;
        } else {
            std::fprintf(err, "%s\n", missing.c_str());
            return 2;
        }
    }
    Application app(ui, clock, std::move(registry));
    DictionaryOnly dictionaryOnly;
    // Prepare writes into app.program.dirs, so it must follow the construction of `app` and
    // precede the command. Start is skipped on this path.
    if (command.needsInstallation && !installed && !dictionaryOnly.Prepare(app.program, err))
        return 2;
    FileStreamBuf outBuf(out), errBuf(err);
    std::ostream text(&outBuf), errors(&errBuf);
    int status = 1;
    try {
        if (installed)
            app.Start(false);
        ToolCommandCall call{app, cmd.toolValues, text, errors, cmd, ::isatty(::fileno(err)) == 1};
        status = command.run(call);
    } catch (const TerminateProgram& t) {
        status = t.exitCode;
    } catch (const std::exception& e) {
        errors << e.what() << "\n";
        status = 1;
    }
    // Flushing runs through sync to fflush, so the output has left the FILE buffers before the
    // status is returned.
    text.flush();
    errors.flush();
    return status;
}

}  // namespace dbr
