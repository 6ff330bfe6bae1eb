#include <CLI/CLI.hpp>
#include <filesystem>

#include "app/commands.h"
#include "app/tool_commands.h"

namespace dbr {

std::optional<int> ParseCommandLine(int argc, const char* const* argv, CommandLine& cmd,
                                    std::ostream& out, std::ostream& err) {
    CLI::App cli{
        "dbrecover: rebuilds the archive's patient, study and image tables from its image files"};
    cli.add_option("--registry", cmd.registry,
                   "Registry file (default: $PELTO_REGISTRY, else /etc/pelto/registry.ini)");
    auto* headless = cli.add_flag("--headless", cmd.headless,
                                  "Run once without a window: press Start, then close");
    cli.add_option("--type", cmd.type,
                   "Recover type of a headless run (default: as recover.ini says)")
        ->check(CLI::IsMember({"medium", "pic"}))
        ->needs(headless);
    cli.add_option("--medium", cmd.medium, "Medium folder of a headless run (default: Archiv.cfg)")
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
    } catch (const CLI::ParseError& e) {
        return cli.exit(e, out, err);
    }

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
