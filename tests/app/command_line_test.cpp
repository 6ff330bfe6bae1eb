#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "app/commands.h"
#include "app/tool_commands.h"

namespace dbr {
namespace {

struct Parsed {
    std::optional<int> status;
    CommandLine cmd;
    std::string out, err;
};

Parsed Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "dbrecover");
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    Parsed p;
    std::ostringstream out, err;
    p.status = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), p.cmd, out, err);
    p.out = out.str();
    p.err = err.str();
    return p;
}

// The option of a command with as many values as it takes.
std::vector<std::string> Invocation(const ToolCommand& command) {
    std::vector<std::string> args{std::string(command.option)};
    for (int i = 0; i < command.ValueCount(); ++i)
        args.push_back("value" + std::to_string(i));
    return args;
}

TEST(CommandLine, HelpListsEveryCommandOfTheTable) {
    Parsed p = Parse({"--help"});
    ASSERT_EQ(p.status, 0);
    for (const ToolCommand& command : ToolCommands()) {
        EXPECT_NE(p.out.find(std::string(command.option)), std::string::npos) << command.option;
        EXPECT_NE(p.out.find(std::string(command.help)), std::string::npos) << command.help;
        if (!command.valueNames.empty()) {
            EXPECT_NE(p.out.find(std::string(command.valueNames)), std::string::npos);
        }
    }
}

TEST(CommandLine, EachCommandAloneIsChosenWithItsValues) {
    for (const ToolCommand& command : ToolCommands()) {
        SCOPED_TRACE(command.option);
        Parsed p = Parse(Invocation(command));
        ASSERT_FALSE(p.status) << p.err;
        EXPECT_EQ(p.cmd.tool, &command);
        ASSERT_EQ(p.cmd.toolValues.size(), static_cast<size_t>(command.ValueCount()));
        for (int n = 0; n < command.ValueCount(); ++n) {
            // Paths are taken from the folder the program was started in.
            const std::string given = "value" + std::to_string(n);
            EXPECT_EQ(p.cmd.toolValues[static_cast<size_t>(n)],
                      command.valuesArePaths ? (std::filesystem::current_path() / given).string()
                                             : given);
        }
    }
    Parsed none = Parse({"--headless"});
    EXPECT_FALSE(none.status);
    EXPECT_EQ(none.cmd.tool, nullptr);
}

TEST(CommandLine, CommandsExcludeEachOtherAndAHeadlessRun) {
    const auto& commands = ToolCommands();
    for (size_t i = 0; i < commands.size(); ++i) {
        std::vector<std::vector<std::string>> others{{"--headless"}};
        for (size_t j = 0; j < commands.size(); ++j) {
            if (j != i)
                others.push_back(Invocation(commands[j]));
        }
        for (const auto& other : others) {
            std::vector<std::string> args = Invocation(commands[i]);
            args.insert(args.end(), other.begin(), other.end());
            SCOPED_TRACE(args[0] + " with " + other[0]);
            Parsed p = Parse(args);
            EXPECT_TRUE(p.status.has_value() && *p.status != 0);
            EXPECT_NE(p.err.find("excludes"), std::string::npos) << p.err;
        }
    }
}

TEST(CommandLine, VersionNeedsNoInstallation) {
    Parsed p = Parse({"--version", "--registry", "/nonexistent-dbr/registry.ini"});
    ASSERT_FALSE(p.status);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(RunToolCommand(p.cmd, out, err), 0);
    auto text = [](std::FILE* f) {
        std::rewind(f);
        std::string s;
        for (int c; (c = std::fgetc(f)) != EOF;)
            s.push_back(static_cast<char>(c));
        std::fclose(f);
        return s;
    };
    EXPECT_EQ(text(out), "dbrecover " DBR_VERSION "\n");
    EXPECT_EQ(text(err), "");
}

}  // namespace
}  // namespace dbr
