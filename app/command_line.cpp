#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string_view>

#include "app/commands.h"
#include "app/tool_commands.h"

namespace dbr {

namespace {

constexpr int kMaxParts = 256;  // one picture folder each

// Reads "K/N" (two whole numbers, 1 <= K <= N <= 256) into index and count; returns
// what is wrong with the text, or an empty string.
std::string ReadPart(const std::string& text, int& index, int& count) {
    const size_t slash = text.find('/');
    auto number = [](std::string_view digits, int& value) {
        if (digits.empty())
            return false;
        value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return false;
            value = std::min(value * 10 + (c - '0'), kMaxParts + 1);  // too large stays so
        }
        return true;
    };
    const std::string_view view(text);
    if (slash == std::string::npos || !number(view.substr(0, slash), index) ||
        !number(view.substr(slash + 1), count))
        return "\"" + text + "\" is not K/N (two whole numbers, such as 1/4)";
    if (index < 1 || count > kMaxParts || index > count)
        return text + " is not a part: K/N needs 1 <= K <= N <= " + std::to_string(kMaxParts);
    return {};
}

// --help is read by a person at a terminal: no line is wider than this.
constexpr size_t kHelpWidth = 100;
// Where the options' descriptions begin.
constexpr size_t kDescriptionColumn = 24;

constexpr const char* kRunGroup = "Run options";
constexpr const char* kToolGroup = "Tool commands (one command at a time, not with --headless)";

// Breaks `text` into lines of at most `width` characters at its blanks, and where it
// holds a line break.
std::string Wrap(const std::string& text, size_t width) {
    std::string out;
    size_t lineLength = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = std::min(text.find_first_of(" \n", pos), text.size());
        const size_t wordLength = end - pos;
        if (lineLength > 0 && lineLength + 1 + wordLength > width) {
            out += '\n';
            lineLength = 0;
        } else if (lineLength > 0) {
            out += ' ';
            ++lineLength;
        }
        out.append(text, pos, wordLength);
        lineLength += wordLength;
        if (end < text.size() && text[end] == '\n') {
            out += '\n';
            lineLength = 0;
        }
        pos = end + 1;
    }
    return out;
}

// The help's layout: how the program is called, then the options in their two groups,
// each with the names of its values and its description wrapped to the width. Which
// options exclude or need which is said once, in the groups' titles, not on every line.
class HelpFormatter final : public CLI::Formatter {
  public:
    HelpFormatter() { column_width(kDescriptionColumn); }

    std::string make_description(const CLI::App* app) const override {
        return app->get_description() + "\n\n";
    }
    std::string make_usage(const CLI::App*, std::string) const override {
        return "Usage: dbrecover [--registry FILE]\n"
               "  or:  dbrecover --headless [--registry FILE] [--type medium|pic] [--medium PATH] "
               "[--part K/N]\n"
               "                   [--report FILE] [--quiet]\n"
               "  or:  dbrecover TOOL-COMMAND [--registry FILE]\n\n";
    }
    std::string make_group(std::string group, bool positional,
                           std::vector<const CLI::Option*> options) const override {
        // One blank line between the groups (which the caller puts after each).
        return CLI::Formatter::make_group(std::move(group), positional, std::move(options))
            .substr(1);
    }
    std::string make_option_opts(const CLI::Option* option) const override {
        const std::string& values = option->get_option_text();
        return values.empty() ? std::string() : " " + values;
    }
    std::string make_option_desc(const CLI::Option* option) const override {
        return Wrap(option->get_description(), kHelpWidth - kDescriptionColumn);
    }
};

}  // namespace

std::optional<int> ParseCommandLine(int argc, const char* const* argv, CommandLine& cmd,
                                    std::ostream& out, std::ostream& err) {
    CLI::App cli{
        "dbrecover rebuilds the archive's patient, study and image tables from its image files.\n"
        "Without a tool command it opens its window; with --headless it runs once without one."};
    cli.formatter(std::make_shared<HelpFormatter>());
    // Every usage error says whose it is, as the operator's other tools do.
    cli.failure_message([](const CLI::App* app, const CLI::Error& e) {
        return "dbrecover: " + CLI::FailureMessage::simple(app, e);
    });
    cli.option_defaults()->group(kRunGroup);
    cli.footer("Exit status, environment, files and examples: man dbrecover");
    cli.add_option("--registry", cmd.registry,
                   "Registry file (default: $PELTO_REGISTRY, else /etc/pelto/registry.ini)")
        ->option_text("FILE");
    auto* headless = cli.add_flag("--headless", cmd.headless,
                                  "Run once without a window: press Start, then close");
    auto* type = cli.add_option("--type", cmd.type,
                                "Recover type of a headless run, or what --verify checks\n"
                                "(default: as recover.ini says; --verify: a medium)")
                     ->check(CLI::IsMember({"medium", "pic"}))
                     ->option_text("medium|pic");
    cli.add_option("--medium", cmd.medium, "Medium folder of a headless run (default: Archiv.cfg)")
        ->option_text("PATH")
        ->needs(headless);
    std::string partText;
    const char* const partHelp =
        "Part K of N of a headless picture-folder run (N stations share one tree):\n"
        "picture folder i (0/0 to F/F, i = h1 * 16 + h2) only when i mod N = K - 1;\n"
        "1 <= K <= N <= 256";
    auto* part = cli.add_option("--part", partText, partHelp)
                     ->type_name("K/N")
                     ->option_text("K/N")
                     ->check(CLI::Validator(
                         [](std::string& text) {
                             int index = 0, count = 0;
                             return ReadPart(text, index, count);
                         },
                         ""))
                     ->needs(headless);
    cli.add_option("--report", cmd.report,
                   "Write the run's report as JSON to FILE: its start and end, counts, exit\n"
                   "status and the files left for the next run")
        ->option_text("FILE")
        ->needs(headless);
    cli.add_flag("-q,--quiet", cmd.quiet,
                 "No run-log lines on standard output: only the summary and problems")
        ->needs(headless);

    // The tool commands: each excludes --headless and every other command.
    std::vector<CLI::Option*> options;
    for (const ToolCommand& command : ToolCommands()) {
        const std::string name(command.option);
        const int count = command.ValueCount();
        const std::string names =
            command.shortOption.empty() ? name : std::string(command.shortOption) + "," + name;
        CLI::Option* option = count == 0 ? cli.add_flag(names) : cli.add_option(names);
        option->description(std::string(command.help));
        option->group(kToolGroup);
        if (count > 0)
            option->expected(count)->type_name(std::string(command.valueNames));
        option->option_text(std::string(command.valueNames));
        option->excludes(headless);
        for (CLI::Option* earlier : options)
            option->excludes(earlier);
        options.push_back(option);
    }
    cli.set_help_flag("-h,--help", "Print this help")->group(kToolGroup);

    try {
        cli.parse(argc, argv);
        if (part->count() > 0 && cmd.type == "medium")
            throw CLI::ValidationError(
                "--part", "only a picture-folder run is shared out in parts, not a medium run");
        const bool verify = std::any_of(options.begin(), options.end(), [](CLI::Option* o) {
            return o->count() > 0 && o->get_name() == "--verify";
        });
        if (type->count() > 0 && !cmd.headless && !verify)
            throw CLI::ValidationError("--type", "needs --headless or --verify");
    } catch (const CLI::ParseError& e) {
        // --help and --help-all end the program with status 0; every usage error with 2,
        // after the parser's message.
        const int status = cli.exit(e, out, err);
        return status == 0 ? 0 : kCommandLineErrorStatus;
    }

    if (part->count() > 0)
        ReadPart(partText, cmd.partIndex, cmd.partCount);
    for (size_t i = 0; i < options.size(); ++i) {
        if (options[i]->count() == 0)
            continue;
        cmd.tool = &ToolCommands()[i];
        if (cmd.tool->ValueCount() > 0)
            cmd.toolValues = options[i]->results();
        if (cmd.tool->valuesArePaths) {
            for (std::string& value : cmd.toolValues)
                value = std::filesystem::absolute(value).string();
        }
    }
    // Start-up moves into the program folder: paths from the command line are taken
    // relative to the folder the program was started in.
    for (std::string* path : {&cmd.registry, &cmd.medium}) {
        if (!path->empty())
            *path = std::filesystem::absolute(*path).string();
    }
    return std::nullopt;
}

}  // namespace dbr
