/*
 * Checks wildcard matching, file search, folder creation and path splitting against a real file
 * system. The tests that touch the disk share a fixture that gives them an empty folder under the
 * system's temporary directory and removes it afterwards. The matching and path tests work on
 * strings alone and need no fixture.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

namespace dbr {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test's own name is part of the folder name, so tests of this fixture running side by
        // side do not delete each other's files.
        dir = fs::temp_directory_path() /
              ("dbr_files_" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Removes what an aborted run may have left, which would otherwise show up in the search
        // results.
        fs::remove_all(dir);
        fs::create_directories(dir);
        base = dir.string() + "/";
    }
    void TearDown() override {
        // Leaves the folder before deleting it, since one test makes it the current directory.
        fs::current_path(fs::temp_directory_path());
        fs::remove_all(dir);
    }
    void Touch(const std::string& name) { std::ofstream(base + name) << "x"; }
    fs::path dir;
    std::string base;
};

TEST(WildcardTest, MatchesWithoutRegardToCase) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"i*.000", "i0012345.000", true},
        {"i*.000", "I0012345.000", true},
        {"i*.000", "i.000", true},
        {"i*.000", "x0012345.000", false},
        {"i*.000", "i1.0001", false},
        {"i*.000", "i1.000.bak", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*", "", true},
        {"*.*", "abc", false},
    };
    // The dot in a pattern is literal: *.* does not match abc, unlike on Windows, while * matches
    // even an empty name.
    for (const Case& c : cases)
        EXPECT_EQ(MatchesWildcard(c.pattern, c.name), c.match) << c.name;
}

TEST_F(FilesTest, SearchReturnsPlainFilesOnly) {
    Touch("i1.000");
    Touch("I2.000");
    Touch(".i3.000");
    Touch("x4.000");
    fs::create_directory(dir / "i5.000");
    fs::create_symlink(dir / "i1.000", dir / "i6.000");
    // Links count by their target: i6.000 leads to a plain file and is found, while these two lead
    // nowhere and must be skipped without an error.
    fs::create_symlink(dir / "loop.000", dir / "i7.000");  // dangling
    fs::create_symlink(dir / "i8.000", dir / "i8.000");    // loop to itself
    std::vector<std::string> names;
    FileSearch search(base + "i*.000");
    while (auto n = search.Next())
        names.push_back(*n);
    // Directory order is unspecified, so the names are sorted; by byte value I2.000 comes before
    // i1.000.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"I2.000", "i1.000", "i6.000"}));
    FileSearch missing(base + "nope/i*.000");
    EXPECT_FALSE(missing.Next());
}

TEST_F(FilesTest, FileFoundSeesFilesAndFolders) {
    Touch("worm.dat");
    fs::create_directory(dir / "sub");
    EXPECT_TRUE(FileFound(base + "worm.dat"));
    EXPECT_TRUE(FileFound(base + "WORM.*"));
    EXPECT_TRUE(FileFound(base + "sub"));
    EXPECT_FALSE(FileFound(base + "none.dat"));
    EXPECT_FALSE(FileFound(base + "none/*.dat"));
    EXPECT_FALSE(FileFound(""));
}

TEST_F(FilesTest, ForceDirectoriesMakesParents) {
    EXPECT_TRUE(ForceDirectories(base + "a/b/c/"));
    EXPECT_TRUE(DirectoryExists(base + "a/b/c"));
    EXPECT_TRUE(ForceDirectories(base + "a/b/c"));
    Touch("file");
    // A plain file in the way gives false, not an exception.
    EXPECT_FALSE(ForceDirectories(base + "file/sub/"));
}

TEST_F(FilesTest, RelativePathWithMissingFirstFolderThrows) {
    fs::current_path(dir);
    // A relative path throws while its first folder is missing; once Dicom exists, the deeper
    // folders are created.
    EXPECT_THROW(ForceDirectories("Dicom/Multi/UFO/"), DirectoryCreateError);
    fs::create_directory(dir / "Dicom");
    EXPECT_TRUE(ForceDirectories("Dicom/Multi/UFO/"));
    EXPECT_TRUE(DirectoryExists(base + "Dicom/Multi/UFO"));
    EXPECT_THROW(ForceDirectories(""), DirectoryCreateError);
}

TEST(PathTest, SplitsAndSlashes) {
    EXPECT_EQ(ExtractFilePath("/a/b/c.txt"), "/a/b/");
    EXPECT_EQ(ExtractFileName("/a/b/c.txt"), "c.txt");
    EXPECT_EQ(ExtractFilePath("c.txt"), "");
    EXPECT_EQ(WithTrailingSlash("/a"), "/a/");
    EXPECT_EQ(WithTrailingSlash("/a/"), "/a/");
    EXPECT_EQ(WithTrailingSlash(""), "/");
}

}  // namespace
}  // namespace dbr
