/*
 * Checks the two text-file readers: registry files, which are only read here, and INI profiles,
 * which are also written. Registry tests mostly parse text held in memory, while INI tests work on
 * files in a temporary folder. After writing, the INI tests compare the whole file byte for byte,
 * so a change to untouched lines is noticed as well.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/ini_profile.h"
#include "platform/registry.h"

namespace dbr {
namespace {

namespace fs = std::filesystem;

// Opens the file in binary mode so that CR LF reaches the comparison unchanged.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("dbr_ini_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Starts from an empty folder; a leftover new.ini would defeat the test that creates a
        // missing file.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST(RegistryTest, ReadsStringsAcrossSectionAndNameCase) {
    // The text mixes CR LF with bare LF, quoted with unquoted entries, and comments starting with
    // ; or #, one of them indented.
    RegistryFile reg = RegistryFile::Parse(
        "; comment\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Norla\\Pelto\\1.0]\r\n"
        "MainDir=/srv/pelto\r\n"
        "  ; installation root, on a line of its own\r\n"
        "# NetDBPath=/net/db\r\n"
        "\"NetPicPath\"=\"/net/pic\"\r\n"
        "Flag=dword:00000001\r\n"
        "[Table Engine\\Aliases]\n"
        "dicomdb=sqlite:/x.sqlite\n");
    EXPECT_TRUE(reg.HasKey(kPeltoKey));
    EXPECT_EQ(reg.ReadString(kPeltoKey, "maindir").value(), "/srv/pelto");
    EXPECT_EQ(reg.ReadString(kPeltoKey, "NetPicPath").value(), "/net/pic");
    // The entry stands behind a #, so it counts as absent: no value here, and an empty string from
    // the call below.
    EXPECT_FALSE(reg.ReadString(kPeltoKey, "NetDBPath").has_value());
    EXPECT_EQ(reg.ReadStringOrEmpty(kPeltoKey, "NetDBPath"), "");
    // A value that exists but is a dword throws, which sets it apart from a missing one.
    EXPECT_THROW(reg.ReadString(kPeltoKey, "Flag"), RegistryError);
    EXPECT_EQ(reg.ReadString(kAliasKey, "DICOMDB").value(), "sqlite:/x.sqlite");
    EXPECT_FALSE(reg.HasKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\Other"));
}

TEST(RegistryTest, MissingFileIsAnEmptyRegistry) {
    RegistryFile reg = RegistryFile::Load("/nonexistent/registry.ini");
    EXPECT_FALSE(reg.HasKey(kPeltoKey));
    // A path given explicitly comes back unchanged.
    EXPECT_EQ(RegistryFile::Locate("/a/b.ini"), fs::path("/a/b.ini"));
}

using IniTest = TempDir;

TEST_F(IniTest, ReadsValuesWithFallbacks) {
    const fs::path p = dir / "recover.ini";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // profile reads it.
    std::ofstream(p) << "[settings]\nTYPE = 2\nname= x \n[Other]\ntype=5\n";
    IniProfile ini(p.string());
    EXPECT_EQ(ini.ReadInteger("Settings", "type", -1), 2);
    EXPECT_EQ(ini.ReadString("Settings", "name").value(), "x");
    EXPECT_EQ(ini.ReadInteger("Settings", "missing", -1), -1);
    // The value is x, not a number, so the default is returned just as for a missing key.
    EXPECT_EQ(ini.ReadInteger("Settings", "name", -1), -1);
    EXPECT_EQ(IniProfile((dir / "none.ini").string()).ReadInteger("Settings", "type", -1), -1);
}

TEST_F(IniTest, WritesOneKeyInPlaceKeepingTheRest) {
    const fs::path p = dir / "recover.ini";
    std::ofstream(p, std::ios::binary) << "; keep me\r\n[Settings]\r\ntype=2\r\nother=a\r\n\r\n"
                                          "[More]\r\nx=1\r\n";
    IniProfile ini(p.string());
    // The key is found without regard to case, but its line is rewritten with the caller's
    // spelling: type=2 becomes Type=1, while the [Settings] header stays as it was.
    ASSERT_TRUE(ini.WriteInteger("settings", "Type", 1));
    EXPECT_EQ(ReadAll(p), "; keep me\r\n[Settings]\r\nType=1\r\nother=a\r\n\r\n[More]\r\nx=1\r\n");
    // A new key goes at the end of its existing section; the write below adds a section that does
    // not exist yet.
    ASSERT_TRUE(ini.WriteString("More", "y", "2"));
    EXPECT_EQ(ReadAll(p),
              "; keep me\r\n[Settings]\r\nType=1\r\nother=a\r\n\r\n[More]\r\nx=1\r\ny=2\r\n");
    ASSERT_TRUE(ini.WriteString("New", "k", "v"));
    EXPECT_EQ(ini.ReadString("New", "k").value(), "v");
}

TEST_F(IniTest, WritingIntoAMissingFolderFails) {
    // A missing file is created on writing, but a missing folder is not, and the write returns
    // false.
    IniProfile ini((dir / "missing" / "recover.ini").string());
    EXPECT_FALSE(ini.WriteInteger("Settings", "type", 0));
}

TEST_F(IniTest, CreatesAMissingFile) {
    IniProfile ini((dir / "new.ini").string());
    ASSERT_TRUE(ini.WriteInteger("Settings", "type", 0));
    EXPECT_EQ(ReadAll(dir / "new.ini"), "[Settings]\r\ntype=0\r\n");
}

}  // namespace
}  // namespace dbr
