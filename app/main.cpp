#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>

#include "app/commands.h"
#include "app/tool_commands.h"
#ifdef DBR_WITH_WINDOW
#include "app/window/window_main.h"
#endif

int main(int argc, char** argv) {
    dbr::CommandLine cmd;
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
    auto* dump = cli.add_option("--dump-json", cmd.dumpJson,
                                "Read one image file and print its record as JSON");
    auto* create = cli.add_flag("--create-tables", cmd.createTables,
                                "Create the archive tables that are missing");
    std::vector<std::string> icon;
    auto* iconOpt = cli.add_option("--icon", icon, "FILE OUT.jpg: write the icon of one image file")
                        ->expected(2);
    headless->excludes(dump)->excludes(create)->excludes(iconOpt);
    dump->excludes(create)->excludes(iconOpt);
    create->excludes(iconOpt);
    CLI11_PARSE(cli, argc, argv);
    if (icon.size() == 2) {
        cmd.iconIn = icon[0];
        cmd.iconOut = icon[1];
    }
    // Start-up moves into the program folder: paths from the command line are taken
    // relative to the folder the program was started in.
    for (std::string* path :
         {&cmd.registry, &cmd.medium, &cmd.dumpJson, &cmd.iconIn, &cmd.iconOut}) {
        if (!path->empty())
            *path = std::filesystem::absolute(*path).string();
    }

    if (cmd.headless)
        return dbr::RunHeadless(cmd, stdout, stderr);
    if (!cmd.dumpJson.empty() || cmd.createTables || !cmd.iconIn.empty())
        return dbr::RunToolCommand(cmd, stdout, stderr);
#ifdef DBR_WITH_WINDOW
    return dbr::RunWindow(argc, argv, cmd.registry);
#else
    std::fprintf(stderr, "This build has no window; use --headless.\n");
    return 2;
#endif
}
