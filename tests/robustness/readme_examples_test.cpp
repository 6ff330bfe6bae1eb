// The configuration examples of the documentation (docs/configuration.md, which the README
// links for its settings), copied as they stand (with the installation root moved into a
// temporary folder), make a working installation.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/robustness/headless_fixture.h"

namespace dbr::test {
namespace {

// A file that can't be opened reads as an empty string. A missing README.md then gives no blocks
// and stops the test at the block count.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The ```ini blocks of a document, in their order.
std::vector<std::string> IniBlocks(const std::string& document) {
    std::vector<std::string> blocks;
    const std::string open = "```ini\n";
    for (size_t pos = document.find(open); pos != std::string::npos;
         pos = document.find(open, pos)) {
        pos += open.size();
        const size_t end = document.find("```", pos);
        if (end == std::string::npos)
            break;
        blocks.push_back(document.substr(pos, end - pos));
        pos = end + 3;
    }
    return blocks;
}

// The search goes on behind the inserted text, which matters here: the new root, such as
// /tmp/dbr-readme-abc123/srv/pelto, itself contains /srv/pelto, and searching from the same place
// again would never end. The text to replace must not be empty.
std::string Replaced(std::string text, const std::string& what, const std::string& by) {
    for (size_t pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + by.size()))
        text.replace(pos, what.size(), by);
    return text;
}

TEST(ReadmeExamplesTest, RegistryFileAndRecoverIniWorkAsShown) {
    const std::vector<std::string> blocks =
        IniBlocks(ReadAll(fs::path(DBR_SOURCE_DIR) / "docs" / "configuration.md"));
    ASSERT_EQ(blocks.size(), 2u) << "the registry file and recover.ini";
    const std::string& registryExample = blocks[0];
    const std::string& recoverIniExample = blocks[1];
    ASSERT_NE(registryExample.find("MainDir=/srv/pelto\n"), std::string::npos) << registryExample;
    ASSERT_NE(recoverIniExample.find("[Settings]"), std::string::npos) << recoverIniExample;

    std::string pattern = (fs::temp_directory_path() / "dbr-readme-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path top = pattern;
    const fs::path root = top / "srv" / "pelto";
    fs::create_directories(root / "PRG");
    fs::create_directories(root / "DB");
    fs::copy_file(fs::path(DBR_SOURCE_DIR) / "data" / "pool.dat", root / "PRG" / "pool.dat");
    ImageSpec spec;
    WriteFile(root / "PIC" / "0" / "1" / "i0000001.000", ImageBytes(spec));
    const fs::path registry = top / "registry.ini";
    std::ofstream(registry) << Replaced(registryExample, "/srv/pelto", root.string());
    std::ofstream(root / "PRG" / "recover.ini") << recoverIniExample;

    const ProcessResult created =
        ChildProcess(ProgramArgs({"--create-tables", "--registry", registry.string()}),
                     top / "create")
            .Wait();
    ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
    // No --type: the run takes its type from recover.ini, a rescan of the picture folders.
    const ProcessResult run =
        ChildProcess(ProgramArgs({"--headless", "--registry", registry.string()}), top / "run")
            .Wait();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err.find("Program-Path"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find((root / "PIC" / "0" / "1" / "i0000001.000").string()), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("New Image"), std::string::npos) << run.out;
    EXPECT_NE(ReadAll(root / "PRG" / "recover.ini").find("type=1"), std::string::npos);
    // Nothing was made outside the installation (a value holding its comment would name
    // another folder).
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(top))
        made.push_back(e.path().filename().string());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"create.err", "create.out", "registry.ini", "run.err",
                                              "run.out", "srv"}));
    std::vector<std::string> inSrv;
    for (const auto& e : fs::directory_iterator(top / "srv"))
        inSrv.push_back(e.path().filename().string());
    EXPECT_EQ(inSrv, std::vector<std::string>{"pelto"});
    std::error_code ec;
    fs::remove_all(top, ec);
}

// The GitHub anchor of a heading: lower case, blanks to "-", other punctuation dropped.
std::string HeadingAnchor(const std::string& heading) {
    std::string anchor;
    for (const char c : heading) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')
            anchor += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else if (c == ' ')
            anchor += '-';
    }
    return anchor;
}

std::set<std::string> HeadingAnchors(const std::string& document) {
    std::set<std::string> anchors;
    std::istringstream lines(document);
    bool inCode = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("```", 0) == 0)
            inCode = !inCode;
        else if (!inCode && line.rfind("#", 0) == 0)
            anchors.insert(HeadingAnchor(line.substr(line.find_first_not_of('#') + 1)));
    }
    return anchors;
}

// Every relative link of the README and of the documents in docs/ leads to a file of the
// checkout and, with an anchor, to a heading of that file: moving a section cannot leave
// a link behind that leads nowhere.
TEST(ReadmeExamplesTest, DocumentLinksLeadToTheirFilesAndHeadings) {
    const fs::path source = DBR_SOURCE_DIR;
    std::vector<fs::path> documents{source / "README.md"};
    for (const auto& e : fs::directory_iterator(source / "docs"))
        if (e.path().extension() == ".md")
            documents.push_back(e.path());
    const std::regex link(R"(\]\(([^)\s]+)\))");
    std::vector<std::string> broken;
    for (const fs::path& document : documents) {
        const std::string text = ReadAll(document);
        for (auto m = std::sregex_iterator(text.begin(), text.end(), link);
             m != std::sregex_iterator(); ++m) {
            const std::string target = (*m)[1];
            if (target.find("://") != std::string::npos)
                continue;
            const size_t hash = target.find('#');
            const fs::path file =
                hash == 0 ? document : document.parent_path() / target.substr(0, hash);
            if (!fs::is_regular_file(file))
                broken.push_back(document.filename().string() + ": " + target);
            else if (hash != std::string::npos &&
                     HeadingAnchors(ReadAll(file)).count(target.substr(hash + 1)) == 0)
                broken.push_back(document.filename().string() + ": " + target);
        }
    }
    EXPECT_EQ(broken, std::vector<std::string>{});
}

}  // namespace
}  // namespace dbr::test
