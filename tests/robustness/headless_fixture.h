#pragma once

// Whole headless runs of the dbrecover program as a child process, on an installation
// below a temporary folder, and what the tests look at afterwards: the exit, the output,
// the run log file and the rows of the archive tables.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/database/engine_test_support.h"

namespace dbr::test {

namespace fs = std::filesystem;

struct ProcessResult {
    int exitCode = -1;  // -1 when a signal ended it
    int signal = 0;     // the signal that ended it, else 0
    bool hung = false;  // it outlived the wait and was killed
    std::string out;
    std::string err;
};

struct ChildOptions {
    // "NAME=value" entries added to the environment.
    std::vector<std::string> env;
    // The child cannot read past file permissions, even when the tests run as root
    // (the capabilities that override them are dropped before it starts).
    bool obeyFilePermissions = false;
    // Largest file the child may write, in bytes (RLIMIT_FSIZE); 0: no limit.
    uint64_t fileSizeLimit = 0;
};

inline ChildOptions ObeyingFilePermissions() {
    ChildOptions o;
    o.obeyFilePermissions = true;
    return o;
}
inline ChildOptions WithFileSizeLimit(uint64_t bytes) {
    ChildOptions o;
    o.fileSizeLimit = bytes;
    return o;
}

// A child process whose standard output and error go to files.
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& args, const fs::path& outputStem,
                 const ChildOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void Signal(int signal) const;
    // What it has written to standard output so far.
    std::string OutputSoFar() const;
    // Waits for its end; a child still running after `limit` counts as hung and is killed.
    ProcessResult Wait(std::chrono::seconds limit = std::chrono::seconds(600));

  private:
    pid_t pid_ = -1;
    fs::path out_;
    fs::path err_;
};

// The command line of the program under test with the given arguments.
std::vector<std::string> ProgramArgs(std::vector<std::string> args);

// An installation below a fresh temporary folder: main/PRG with the shipped pool.dat,
// the picture folders, a medium folder with worm.dat, a registry file whose aliases name
// a fresh database on the backend, and the archive tables, created by the program.
class TestInstallation {
  public:
    explicit TestInstallation(Backend backend = Backend::SQLite);
    ~TestInstallation();
    TestInstallation(const TestInstallation&) = delete;
    TestInstallation& operator=(const TestInstallation&) = delete;

    // PIC/<h1>/<h2>/, made when missing.
    fs::path PicFolder(char h1, char h2) const;

    std::vector<std::string> HeadlessArgs(const std::string& type) const;
    // A headless run of the given type ("pic" or "medium") to its end.
    ProcessResult Run(const std::string& type, const ChildOptions& options = {});
    std::unique_ptr<ChildProcess> StartRun(const std::string& type,
                                           const ChildOptions& options = {});

    // The rows of a query on the archive's database, every value as text.
    std::vector<std::vector<std::string>> Rows(const std::string& sql) const;
    // The names of the registered images, sorted.
    std::vector<std::string> ImageNames() const;
    // Problems of the tables: the database's own integrity check (SQLite), rows that
    // are only partly filled and rows whose parent row is missing. Empty when none.
    std::vector<std::string> TableProblems() const;
    // The text of the newest run log file in PRG/RecoverLog/, or nullopt.
    std::optional<std::string> NewestRunLog() const;

    Backend backend() const { return db.backend(); }

    fs::path root;
    fs::path main;
    fs::path prg;
    fs::path pic;
    fs::path smallPic;
    fs::path medium;
    fs::path registry;
    TestDatabase db;

  private:
    int runs_ = 0;
};

// Attributes of a small valid image.
struct ImageSpec {
    std::string characterSet = "";  // (0008,0005); none when empty
    std::string patientName = "MUSTER^ERIKA";
    std::string patientId = "4711";
    std::string studyUid = "1.2.826.0.1.3680043.2.1143.1.1";
    std::string sopUid = "1.2.826.0.1.3680043.2.1143.1.1.1.1";
    uint16_t rows = 16;
    uint16_t columns = 16;
};

// A 16-bit CT image file with the attributes the registration reads.
std::vector<uint8_t> ImageBytes(const ImageSpec& spec = {});
void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes);

// The image of the n-th patient (its own patient, study and image), for runs of many.
ImageSpec NumberedImage(int n);

// Puts `count` images into the picture folders, each its own patient; returns their
// names, sorted.
std::vector<std::string> FillPictureFolders(TestInstallation& inst, int count);

// The number a summary line of the run log gives ("Images added to DB: 12"), or -1.
int SummaryNumber(const std::string& out, const std::string& caption);

// The whole file's bytes; empty when it cannot be read.
std::string ReadText(const fs::path& path);

// How often `what` occurs in `text` (overlapping occurrences counted).
size_t Count(const std::string& text, const std::string& what);

}  // namespace dbr::test
