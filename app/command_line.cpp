#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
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

}  // namespace

std::optional<int> ParseCommandLine(int argc, const char* const* argv, CommandLine& cmd,
                                    std::ostream& out, std::ostream& err) {
    CLI::App cli{
        "dbrecover: rebuilds the archive's patient, study and image tables from its image files"};
    cli.add_option("--registry", cmd.registry,
                   "Registry file (default: $PELTO_REGISTRY, else /etc/pelto/registry.ini)");
    auto* headless = cli.add_flag("--headless", cmd.headless,
                                  "Run once without a window: press Start, then close");
    auto* type = cli.add_option("--type", cmd.type,
                                "Recover type of a headless run or of --verify (default: as "
                                "recover.ini says; --verify: medium)")
                     ->check(CLI::IsMember({"medium", "pic"}));
    cli.add_option("--medium", cmd.medium, "Medium folder of a headless run (default: Archiv.cfg)")
        ->needs(headless);
    std::string partText;
    auto* part =
        cli.add_option("--part", partText,
                       "Part K of N of a headless picture-folder run, so that N stations "
                       "share one picture tree: picture folder i (0/0 to F/F, i = h1 * 16 + h2) "
                       "only when i mod N = K - 1; 1 <= K <= N <= 256")
            ->type_name("K/N")
            ->check(CLI::Validator(
                [](std::string& text) {
                    int index = 0, count = 0;
                    return ReadPart(text, index, count);
                },
                ""))
            ->needs(headless);

    // The one-shot commands: each excludes --headless and every other command.
    std::vector<CLI::Option*> options;
    for (const ToolCommand& command : ToolCommands()) {
        const std::string name(command.option);
        const int count = command.ValueCount();
        CLI::Option* option = count == 0 ? cli.add_flag(name) : cli.add_option(name);
        option->description(std::string(command.help));
        if (count > 0)
            option->expected(count)->type_name(std::string(command.valueNames));
        option->excludes(headless);
        for (CLI::Option* earlier : options)
            option->excludes(earlier);
        options.push_back(option);
    }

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

std::optional<RegistryFile> LoadRegistryFile(const CommandLine& cmd, std::FILE* err) {
    const std::filesystem::path path = RegistryFile::Locate(cmd.registry);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        std::fprintf(err, "Registry file not found: %s\n", path.string().c_str());
        return std::nullopt;
    }
    return RegistryFile::Load(path);
}

}  // namespace dbr
