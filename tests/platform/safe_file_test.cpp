/*
 * Exercises the creation and replacement of files and folders on the real file system, against
 * planted links, abandoned writes and wide permissions. Each test gets a fresh folder from the
 * fixture, holding one file that links point at, so a write that followed a link would show in its
 * text. The fixture also sets the umask for the test and puts the old one back afterwards.
 */
#include "platform/safe_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files.h"

namespace dbr {
namespace {

namespace fs = std::filesystem;

std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    // lstat looks at a link itself rather than its target, and the mask drops the file type so
    // that only the permission bits are compared.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class SafeFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("dbr_safe_" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // The folder is named after the test alone, so a run that broke off may have left one
        // behind.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Elsewhere: what a planted link points at.
        target = dir / "elsewhere";
        std::ofstream(target) << "precious";
        // The umask belongs to the whole process, hence the saved value for TearDown; a fixed one
        // keeps the expected modes independent of the caller's shell.
        oldMask = ::umask(022);
    }
    void TearDown() override {
        ::umask(oldMask);
        fs::remove_all(dir);
    }
    // Leftovers of a writer: anything in the folder but the names given.
    size_t Entries() const {
        // Links count as entries and subfolders are not entered; the target file is always one of
        // them.
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
    }
    fs::path dir, target;
    mode_t oldMask = 0;
};

TEST_F(SafeFileTest, LinkAtTheFinalNameIsReplacedAndItsTargetKept) {
    const fs::path path = dir / "icon.jpg";
    fs::create_symlink(target, path);
    ASSERT_TRUE(ReplaceFile(path.string(), "new"));
    EXPECT_EQ(Contents(target), "precious");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(Contents(path), "new");
    EXPECT_EQ(ModeOf(path), kDataFileMode);
    EXPECT_EQ(Entries(), 2u);  // the target and the new file: no temporary one left
}

TEST_F(SafeFileTest, NewFileRefusesAnyLinkAndKeepsTheOldFile) {
    const fs::path link = dir / "log.txt", dangling = dir / "dangling.txt";
    fs::create_symlink(target, link);
    fs::create_symlink(dir / "not-there", dangling);
    for (const fs::path& path : {link, dangling}) {
        // Cleared so that an EEXIST left by the previous pass cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(CreateNewFile(path.string()), -1) << path;
        EXPECT_EQ(errno, EEXIST) << path;
    }
    EXPECT_EQ(Contents(target), "precious");
    // An open that followed the dangling link would have created this file.
    EXPECT_FALSE(fs::exists(dir / "not-there"));

    const int fd = CreateNewFile((dir / "new.txt").string());
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(ModeOf(dir / "new.txt"), kDataFileMode);
}

TEST_F(SafeFileTest, FailedReplacementKeepsTheOldContents) {
    const fs::path path = dir / "recover.ini";
    std::ofstream(path) << "old";
    {
        // The inner block ends the object's life before the checks, since its destructor has to
        // discard the half-written text.
        ReplacingFile file(path.string());
        ASSERT_TRUE(file.ok());
        file.Write("half");
    }  // destroyed without a commit
    EXPECT_EQ(Contents(path), "old");
    EXPECT_EQ(Entries(), 2u);

    EXPECT_FALSE(ReplaceFile((dir / "no-folder" / "x").string(), "y"));
    std::string error;
    EXPECT_FALSE(ReplaceFile((dir / "no-folder" / "x").string(), "y", &error));
    EXPECT_NE(error.find("no-folder/x"), std::string::npos) << error;
}

TEST_F(SafeFileTest, FoldersAreForOwnerAndGroupWhateverTheUmask) {
    ASSERT_TRUE(ForceDirectories((dir / "a" / "b").string()));
    EXPECT_EQ(ModeOf(dir / "a"), kDataFolderMode);
    EXPECT_EQ(ModeOf(dir / "a" / "b"), kDataFolderMode);
    // A link to a folder is not taken for one.
    fs::create_directory_symlink(dir / "a", dir / "link");
    EXPECT_FALSE(CreateDataFolder((dir / "link").string()));
    // A real folder that already exists counts as success.
    EXPECT_TRUE(CreateDataFolder((dir / "a").string()));
}

TEST_F(SafeFileTest, WithholdingFromOthersKeepsTheGroupAndTheProcesssLocks) {
    const fs::path db = dir / "archive.sqlite";
    std::ofstream(db) << "tables";
    ::chmod(db.c_str(), 0664);
    // A lock such as a database takes on its file.
    const int fd = ::open(db.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    // A write lock on the first byte only: l_start stays zero from the initialiser.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);

    // POSIX record locks vanish when the process closes any descriptor of the file, so opening and
    // closing it in this call would lose the lock although fd stays open.
    WithholdFromOthers(db.string());
    WithholdFromOthers((dir / "missing").string());
    fs::create_symlink(target, dir / "link");
    ::chmod(target.c_str(), 0644);
    WithholdFromOthers((dir / "link").string());

    // From 0664 only the others' read bit goes; the group keeps its write access.
    EXPECT_EQ(ModeOf(db), 0660);
    EXPECT_EQ(ModeOf(target), 0644);  // not through a link
    // Another process still finds the file locked.
    const pid_t child = ::fork();
    // The question needs a second process: F_GETLK does not report the caller's own locks, and a
    // forked child does not inherit its parent's. With no conflict it sets l_type to F_UNLCK, so
    // an unchanged F_WRLCK means the lock still holds. Leaving by _exit keeps the child from
    // running the rest of the tests or the parent's exit handlers.
    if (child == 0) {
        const int other = ::open(db.c_str(), O_RDWR);
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_len = 1;
        ::_exit(other >= 0 && ::fcntl(other, F_GETLK, &probe) == 0 && probe.l_type == F_WRLCK ? 0
                                                                                              : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lock was lost";
    ::close(fd);
}

}  // namespace
}  // namespace dbr
