/*
 * Checks how command lines are turned into a CommandLine, by running the real parser in-process
 * and looking at its status, its result and the text it writes to two string streams. Most tests
 * go through one helper that builds argv and gathers these in one value. The checks on tool
 * commands loop over the ToolCommands() table, so a new table entry is tested without a change
 * here. An empty status means the program should go on with the parsed command; a set one is the
 * exit status to end with, 0 after help and nonzero after a refusal. Only the version test goes on
 * to run the command it parsed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "app/commands.h"
#include "app/tool_commands.h"

namespace dbr {
namespace {

struct Parsed {
    // Tested as an optional, not as a number: ASSERT_FALSE(p.status) demands that no status is
    // set, so a status of 0 fails it too.
    std::optional<int> status;
    CommandLine cmd;
    std::string out, err;
};

// Takes the arguments without the program name, which is put in front as argv[0].
Parsed Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "dbrecover");
    std::vector<const char*> argv;
    // The pointers refer to the strings in args, so this has to come after the insert, and args
    // must not change until the parser has returned.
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
    // The values are numbered so that swapped or lost ones show: a command with two values gives
    // its option, "value0", "value1". A command without values gives the option alone.
    for (int i = 0; i < command.ValueCount(); ++i)
        args.push_back("value" + std::to_string(i));
    return args;
}

TEST(CommandLine, HelpListsEveryCommandOfTheTable) {
    Parsed p = Parse({"--help"});
    ASSERT_EQ(p.status, 0);
    for (const ToolCommand& command : ToolCommands()) {
        EXPECT_NE(p.out.find(std::string(command.option)), std::string::npos) << command.option;
        // The search is for the whole help text as it stands in the table, so a line break added
        // by wrapping would fail here.
        EXPECT_NE(p.out.find(std::string(command.help)), std::string::npos) << command.help;
        // An empty string is found in any text, so the check would prove nothing for a command
        // without values.
        if (!command.valueNames.empty()) {
            EXPECT_NE(p.out.find(std::string(command.valueNames)), std::string::npos);
        }
    }
}

// --help is for a person at a terminal: no line wider than 100 columns, the run options
// and the tool commands each under their own heading, and which options go together said
// once (in the tool commands' heading), not beside every option.
TEST(CommandLine, HelpGroupsRunOptionsAndToolCommandsWithin100Columns) {
    const Parsed p = Parse({"--help"});
    ASSERT_EQ(p.status, 0);
    std::istringstream lines(p.out);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_LE(line.size(), 100u) << line;

    const std::string runHeading = "\nRun options:\n";
    const std::string toolHeading =
        "\nTool commands (one command at a time, not with --headless):\n";
    const size_t run = p.out.find(runHeading);
    const size_t tools = p.out.find(toolHeading);
    ASSERT_NE(run, std::string::npos) << p.out;
    ASSERT_NE(tools, std::string::npos) << p.out;
    // The order matters below: the run options are looked for between the two headings, the tool
    // commands from the second heading to the end.
    ASSERT_LT(run, tools);
    // Each option in its group: its line starts with its name (and its values' names).
    auto lineIn = [&](const std::string& start, size_t from, size_t to) {
        // The line break and two blanks tie the match to the start of an option's line; the blank
        // after it keeps a name from matching the beginning of a longer one.
        const size_t at = p.out.find("\n  " + start + " ", from);
        return at != std::string::npos && at < to;
    };
    for (const char* option :
         {"--registry FILE", "--headless", "--type medium|pic", "--medium PATH", "--part K/N"})
        EXPECT_TRUE(lineIn(option, run, tools)) << option << "\n" << p.out;
    for (const ToolCommand& command : ToolCommands()) {
        // Builds the left column as help prints it: short option, comma, long option, then the
        // value names, in the form of "-h,--help".
        std::string start(command.option);
        if (!command.shortOption.empty())
            start = std::string(command.shortOption) + "," + start;
        if (!command.valueNames.empty())
            start += " " + std::string(command.valueNames);
        EXPECT_TRUE(lineIn(start, tools, p.out.size())) << start << "\n" << p.out;
    }
    EXPECT_TRUE(lineIn("-h,--help", tools, p.out.size())) << p.out;
    // The first and the last occurrence are the same, so the phrase is there once; that it is
    // there at all follows from the heading found above.
    EXPECT_EQ(p.out.find("one command at a time"), p.out.rfind("one command at a time"));
    for (const char* noise : {"Excludes", "Needs", "TEXT"})
        EXPECT_EQ(p.out.find(noise), std::string::npos) << noise << "\n" << p.out;
}

TEST(CommandLine, EachCommandAloneIsChosenWithItsValues) {
    for (const ToolCommand& command : ToolCommands()) {
        SCOPED_TRACE(command.option);
        Parsed p = Parse(Invocation(command));
        ASSERT_FALSE(p.status) << p.err;
        // Compares addresses, so the parser must point into the same table that ToolCommands()
        // gives here, not at a copy.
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
        // Each command is paired with --headless and with each other command, and since i and j
        // both cover the table, both orders are tried: three commands make nine command lines.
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

// --part K/N takes 1 <= K <= N <= 256 and nothing else; every other value, and a part of
// a medium run, is refused as a bad --type value is, with the same exit status.
TEST(CommandLine, PartTakesKOfNAndRefusesEverythingElse) {
    // The status of a bad --type is the yardstick for the refusals below.
    const Parsed badType = Parse({"--headless", "--type", "cd"});
    ASSERT_TRUE(badType.status.has_value() && *badType.status != 0);
    EXPECT_EQ(*badType.status, kCommandLineErrorStatus);

    struct Good {
        const char* text;
        int index, count;
    };
    // Covers both ends of the range, and leading zeros: "01/004" is read as part 1 of 4.
    for (const Good& g :
         {Good{"1/1", 1, 1}, Good{"1/4", 1, 4}, Good{"4/4", 4, 4}, Good{"3/7", 3, 7},
          Good{"256/256", 256, 256}, Good{"1/256", 1, 256}, Good{"01/004", 1, 4}}) {
        SCOPED_TRACE(g.text);
        // The empty type leaves --type out, so a part must also be accepted by the default kind of
        // run.
        for (const char* type : {"", "pic"}) {
            std::vector<std::string> args{"--headless", "--part", g.text};
            if (*type != '\0')
                args.insert(args.end(), {"--type", type});
            const Parsed p = Parse(args);
            ASSERT_FALSE(p.status) << p.err;
            EXPECT_EQ(p.cmd.partIndex, g.index);
            EXPECT_EQ(p.cmd.partCount, g.count);
        }
    }
    // A count of 0 marks a run that is not shared out; it can't be mistaken for a part, as N is at
    // least 1.
    EXPECT_EQ(Parse({"--headless"}).cmd.partCount, 0);

    struct Bad {
        std::vector<std::string> args;
        const char* message;
    };
    // The form is judged before the range. "-1/4" is malformed because of its sign, while twenty
    // nines are still a whole number, though too big for 64 bits, and so count as out of range.
    const char* const kMalformed = "is not K/N (two whole numbers, such as 1/4)";
    const char* const kOutOfRange = "is not a part: K/N needs 1 <= K <= N <= 256";
    const Bad bad[] = {
        {{"--part", "0/4"}, kOutOfRange},
        {{"--part", "5/4"}, kOutOfRange},
        {{"--part", "1/0"}, kOutOfRange},
        {{"--part", "0/0"}, kOutOfRange},
        {{"--part", "1/257"}, kOutOfRange},
        {{"--part", "257/257"}, kOutOfRange},
        {{"--part", "1/99999999999999999999"}, kOutOfRange},
        {{"--part", ""}, kMalformed},
        {{"--part", "4"}, kMalformed},
        {{"--part", "1/"}, kMalformed},
        {{"--part", "/4"}, kMalformed},
        {{"--part", "1/2/3"}, kMalformed},
        {{"--part", "a/b"}, kMalformed},
        {{"--part", "1.5/4"}, kMalformed},
        {{"--part", "-1/4"}, kMalformed},
        {{"--part", "+1/4"}, kMalformed},
        {{"--part", " 1/4"}, kMalformed},
        {{"--part", "1/4 "}, kMalformed},
        {{"--part", "1 of 4"}, kMalformed},
        {{"--part", "1/2", "--type", "medium"},
         "--part: only a picture-folder run is shared out in parts, not a medium run"},
    };
    for (const Bad& b : bad) {
        std::vector<std::string> args{"--headless"};
        args.insert(args.end(), b.args.begin(), b.args.end());
        SCOPED_TRACE(b.args[1]);
        const Parsed p = Parse(args);
        EXPECT_EQ(p.status, badType.status) << p.err;
        EXPECT_NE(p.err.find(b.message), std::string::npos) << p.err;
        // Searching backwards from position 0 can only match at position 0, so this tests how the
        // message starts.
        EXPECT_EQ(p.err.rfind("dbrecover: --part: ", 0), 0u) << p.err;
    }
    // Like --type, it belongs to a headless run.
    const Parsed windowed = Parse({"--part", "1/2"});
    EXPECT_TRUE(windowed.status.has_value() && *windowed.status != 0);
    EXPECT_NE(windowed.err.find("--part requires --headless"), std::string::npos) << windowed.err;
}

TEST(CommandLine, HelpShowsThePartOption) {
    const Parsed p = Parse({"--help"});
    ASSERT_EQ(p.status, 0);
    EXPECT_NE(p.out.find("--part K/N"), std::string::npos) << p.out;
    // K counts from 1 but the remainder from 0: part 3/7 takes i = 2, 9, 16 and so on.
    EXPECT_NE(p.out.find("i mod N = K - 1"), std::string::npos) << p.out;
}

TEST(CommandLine, VersionNeedsNoInstallation) {
    Parsed p = Parse({"--version", "--registry", "/nonexistent-dbr/registry.ini"});
    // Unlike --help, --version is not answered while parsing: it leaves no status, and the text
    // comes from RunToolCommand, which must succeed although the registry path doesn't exist.
    ASSERT_FALSE(p.status);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(RunToolCommand(p.cmd, out, err), 0);
    // Reads a stream from its start and closes it, which also removes the temporary file, so it
    // can be used once for each stream.
    auto text = [](std::FILE* f) {
        std::rewind(f);
        std::string s;
        // c is an int so that EOF stays distinct from a byte of 0xFF.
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
