// Faults of the machine around a run: a run killed in the middle, a database that
// another process holds or that cannot be written, a disk that is full, two runs at
// once. Whatever happens, no row is corrupted, and a later run registers what is left.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "tests/robustness/headless_fixture.h"

namespace dbr::test {
namespace {

// Waits until the running child has logged `lines` lines with the text, or has ended.
void WaitForLog(ChildProcess& child, const std::string& text, size_t lines) {
    for (;;) {
        if (Count(child.OutputSoFar(), text) >= lines)
            return;
        siginfo_t info{};
        if (::waitid(P_PID, id_t(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == child.pid()) {
            return;  // it ended before it got there
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Sets [Table Engine] GroupCommitMs in the installation's registry file.
void SetGroupCommitMs(const TestInstallation& inst, int ms) {
    std::ofstream(inst.registry, std::ios::app) << "\n[Table Engine]\nGroupCommitMs=" << ms << "\n";
}

void ExpectFinished(const ProcessResult& run) {
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("Finished"), std::string::npos) << run.err;
}

int ImageRows(const TestInstallation& inst) {
    return std::stoi(inst.Rows("SELECT COUNT(*) FROM \"DICBILD.DB\"")[0][0]);
}

// The summary of a run says no more than the tables hold.
void ExpectCountersMatchRows(const ProcessResult& run, const TestInstallation& inst) {
    EXPECT_EQ(SummaryNumber(run.out, "Images added to DB:"), ImageRows(inst)) << run.out;
}

// Backend, images logged before the kill, GroupCommitMs (-1: not set, grouped commits).
class KillTest : public ::testing::TestWithParam<std::tuple<Backend, int, int>> {};

// Killed after the given number of images, the run leaves whole rows only; the next run
// adds the rest, each image exactly once: with the rows committed in groups, and with a
// commit for every file.
TEST_P(KillTest, RunKilledInTheMiddleLeavesWholeRowsAndTheNextRunCompletes) {
    const auto [backend, killAfter, groupMs] = GetParam();
    TestInstallation inst(backend);
    if (groupMs >= 0)
        SetGroupCommitMs(inst, groupMs);
    // Enough images that the run is still going when the first lines reach the test,
    // however fast the machine: lines arrive in batches, a tenth of a second apart.
    const std::vector<std::string> names = FillPictureFolders(inst, 3000);

    auto child = inst.StartRun("pic");
    WaitForLog(*child, "New Image", size_t(killAfter));
    child->Signal(SIGKILL);
    const ProcessResult killed = child->Wait();
    EXPECT_FALSE(killed.hung);
    EXPECT_EQ(killed.signal, SIGKILL) << "the run ended before it could be killed";
    EXPECT_EQ(inst.TableProblems(), std::vector<std::string>());
    EXPECT_LE(inst.ImageNames().size(), names.size());
    // With a commit for every file, each file before the last one logged is committed.
    if (groupMs == 0) {
        EXPECT_GE(inst.ImageNames().size(), size_t(killAfter - 1));
    }

    const ProcessResult again = inst.Run("pic");
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(inst.TableProblems(), std::vector<std::string>());
    EXPECT_EQ(inst.ImageNames(), names);
    EXPECT_EQ(inst.Rows("SELECT COUNT(*) FROM \"DICPAT.DB\"")[0][0], "3000");
    EXPECT_EQ(inst.Rows("SELECT COUNT(*) FROM \"DICSTUD.DB\"")[0][0], "3000");
}

INSTANTIATE_TEST_SUITE_P(Points, KillTest,
                         ::testing::Combine(::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                                            ::testing::Values(1, 23, 47), ::testing::Values(-1)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == Backend::SQLite
                                                    ? "SQLite"
                                                    : "PostgreSQL") +
                                    "_after" + std::to_string(std::get<1>(info.param));
                         });
INSTANTIATE_TEST_SUITE_P(CommitPerFile, KillTest,
                         ::testing::Combine(::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                                            ::testing::Values(23), ::testing::Values(0)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == Backend::SQLite
                                                    ? "SQLite"
                                                    : "PostgreSQL") +
                                    "_after" + std::to_string(std::get<1>(info.param));
                         });

// What a run logged for each file: the lines from its path line up to the empty line
// that ends it, keyed by the file's name.
std::map<std::string, std::string> FileBlocks(const std::string& out) {
    std::map<std::string, std::string> blocks;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find("\n\n", pos);
        if (end == std::string::npos)
            end = out.size();
        const std::string block = out.substr(pos, end - pos);
        const size_t lineEnd = block.find('\n');
        const std::string first = block.substr(0, lineEnd);
        if (first.ends_with(".000"))
            blocks[first.substr(first.rfind('/') + 1)] = block;
        pos = end + 2;
    }
    return blocks;
}

// A SQLite file that another process holds locked for the whole run: every file gets
// "Could not add Patient to database", the run finishes, nothing is written; the next
// run adds everything.
TEST(SqliteLockTest, DatabaseLockedByAnotherProcessLosesNothing) {
    TestInstallation inst;
    const std::vector<std::string> names = FillPictureFolders(inst, 2);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(inst.db.path().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    const ProcessResult locked = inst.Run("pic");
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    ASSERT_FALSE(locked.hung);
    // The run finishes, but says that it left images for the next run.
    EXPECT_EQ(locked.exitCode, 1) << locked.err;
    EXPECT_NE(locked.err.find("Finished. 2 images are left for the next run"), std::string::npos)
        << locked.err;
    EXPECT_EQ(SummaryNumber(locked.out, "Images left for the next run:"), 2) << locked.out;
    const auto blocks = FileBlocks(locked.out);
    ASSERT_EQ(blocks.size(), names.size()) << locked.out;
    for (const std::string& name : names) {
        ASSERT_TRUE(blocks.contains(name)) << name;
        EXPECT_EQ(Count(blocks.at(name), "Could not add Patient to database"), 1u)
            << blocks.at(name);
    }
    EXPECT_EQ(inst.ImageNames(), std::vector<std::string>());
    EXPECT_EQ(inst.TableProblems(), std::vector<std::string>());

    const ProcessResult again = inst.Run("pic");
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(inst.ImageNames(), names);
}

// A database file that may not be written: the run says why, tries again a few times,
// then ends with its summary; the new files are left for the next run, and the rows
// written before stay as they were.
TEST(ReadOnlyDatabaseTest, ReadOnlyDatabaseFileGivesAClearMessage) {
    TestInstallation inst;
    WriteFile(inst.PicFolder('0', '1') / "i0000001.000", ImageBytes(NumberedImage(1)));
    ASSERT_EQ(inst.Run("pic").exitCode, 0);
    const auto rowsBefore = inst.Rows("SELECT * FROM \"DICPAT.DB\"");
    WriteFile(inst.PicFolder('0', '2') / "i0000002.000", ImageBytes(NumberedImage(2)));
    WriteFile(inst.PicFolder('0', '3') / "i0000003.000", ImageBytes(NumberedImage(3)));
    fs::permissions(inst.db.path(), fs::perms::owner_read | fs::perms::group_read);

    const ProcessResult run = inst.Run("pic", ObeyingFilePermissions());
    fs::permissions(inst.db.path(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(Count(run.out, "Database error: attempt to write a readonly database"), 1u)
        << run.out;
    EXPECT_EQ(Count(run.out, "The database cannot be reached"), 1u) << run.out;
    // The database's own reason, once, with the file.
    EXPECT_EQ(Count(run.err, "[Error] The database (alias dicomdb, " + inst.db.path() +
                                 ") failed: attempt to write a readonly database"),
              1u)
        << run.err;
    const auto blocks = FileBlocks(run.out);
    for (const char* name : {"i0000002.000", "i0000003.000"}) {
        ASSERT_TRUE(blocks.contains(name)) << name << "\n" << run.out;
        EXPECT_EQ(Count(blocks.at(name), "Not registered: left for the next run"), 1u)
            << blocks.at(name);
        EXPECT_EQ(Count(blocks.at(name), "New Image"), 0u) << blocks.at(name);
    }
    // The image registered before is found by its lookup, which writes nothing: it is
    // skipped, not left for the next run.
    ASSERT_TRUE(blocks.contains("i0000001.000")) << run.out;
    EXPECT_EQ(Count(blocks.at("i0000001.000"), "image already in DB"), 1u) << run.out;
    EXPECT_EQ(SummaryNumber(run.out, "Images added to DB:"), 0) << run.out;
    EXPECT_EQ(SummaryNumber(run.out, "Images skipped:"), 1) << run.out;
    EXPECT_EQ(SummaryNumber(run.out, "Images left for the next run:"), 2) << run.out;
    EXPECT_NE(run.err.find("Files: 3 = 0 added + 1 skipped + 0 not images + 2 failed"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(inst.ImageNames(), std::vector<std::string>{"i0000001.000"});
    EXPECT_EQ(inst.Rows("SELECT * FROM \"DICPAT.DB\""), rowsBefore);
    EXPECT_EQ(inst.TableProblems(), std::vector<std::string>());
}

// A full file system: the program may write files of a few hundred bytes only (a file
// size limit on its process, which needs no mounting and works for any user). The tables
// live on a PostgreSQL server, whose writes the limit does not touch.
std::vector<std::string> PutMediumImages(TestInstallation& inst, int count) {
    std::vector<std::string> keys;
    for (int i = 1; i <= count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "i%07d.000", i);
        WriteFile(inst.medium / name, ImageBytes(NumberedImage(i)));
        keys.push_back(std::string(name) + "#PELTO-CD-0001@" + inst.medium.string() + "/");
    }
    return keys;
}

size_t CountIconFiles(const TestInstallation& inst) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(inst.smallPic, ec))
        // Not an icon being written (a hidden temporary file that a kill left).
        n += e.is_regular_file() && !e.path().filename().string().starts_with(".") ? 1 : 0;
    return n;
}

class MediumKillTest : public ::testing::TestWithParam<Backend> {};

// A medium run killed in the middle: an icon is made only after its row is committed, so
// the kill may leave rows without their icons, never an icon without its row. The next
// run adds every image once and makes each missing icon, also for the images it has.
TEST_P(MediumKillTest, IconsMissingAfterAKillAreMadeByTheNextRun) {
    TestInstallation inst(GetParam());
    const std::vector<std::string> keys = PutMediumImages(inst, 1500);

    auto child = inst.StartRun("medium");
    WaitForLog(*child, "Create Iconimage", 40);
    child->Signal(SIGKILL);
    const ProcessResult killed = child->Wait();
    EXPECT_EQ(killed.signal, SIGKILL) << "the run ended before it could be killed";
    const size_t rowsBefore = inst.ImageNames().size();
    const size_t iconsBefore = CountIconFiles(inst);
    EXPECT_LE(iconsBefore, rowsBefore);

    const ProcessResult again = inst.Run("medium");
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(inst.ImageNames(), keys);
    EXPECT_EQ(inst.TableProblems(), std::vector<std::string>());
    EXPECT_EQ(CountIconFiles(inst), keys.size());
    EXPECT_EQ(Count(again.out, "Iconimage already availabe"), 0u) << again.out;
    EXPECT_EQ(Count(again.out, "Create Iconimage"), keys.size() - iconsBefore);
    EXPECT_EQ(Count(again.out, "image already in DB"), rowsBefore);

    // A third run has every row and every icon: it makes nothing.
    const ProcessResult third = inst.Run("medium");
    ASSERT_EQ(third.exitCode, 0) << third.err;
    EXPECT_EQ(Count(third.out, "Create Iconimage"), 0u);
    EXPECT_EQ(Count(third.out, "Read Pixeldata"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, MediumKillTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

// Rows committed in groups are seen by other programs while the run goes on, not only
// at its end.
TEST(GroupCommitTest, OtherProgramsSeeRowsDuringTheRun) {
    TestInstallation inst;
    const std::vector<std::string> names = FillPictureFolders(inst, 3000);
    auto child = inst.StartRun("pic");
    bool seenInTheMiddle = false;
    for (;;) {
        siginfo_t info{};
        const bool ended =
            ::waitid(P_PID, id_t(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == child->pid();
        if (ended)
            break;
        const size_t rows = std::stoul(inst.Rows("SELECT COUNT(*) FROM \"DICBILD.DB\"")[0][0]);
        if (rows > 0 && rows < names.size())
            seenInTheMiddle = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ExpectFinished(child->Wait());
    EXPECT_TRUE(seenInTheMiddle);
    EXPECT_EQ(inst.ImageNames(), names);
}

// An icon that cannot be written ends the run with an error box that names the file and
// the reason; the image rows already committed stay whole (icons are made after their
// group commits, so the group's images stay registered without their icon files), and
// the next run adds the rest and makes the missing icons.
TEST(FullDiskTest, IconFolderFullEndsTheRunWithAClearMessage) {
    TestInstallation inst(Backend::PostgreSQL);
    const std::vector<std::string> keys = PutMediumImages(inst, 3);

    const ProcessResult full = inst.Run("medium", WithFileSizeLimit(200));
    ASSERT_FALSE(full.hung);
    EXPECT_EQ(full.signal, 0) << full.err;
    EXPECT_EQ(full.exitCode, 1) << full.err;
    EXPECT_NE(full.err.find("Cannot write icon file " + inst.smallPic.string()), std::string::npos)
        << full.err;
    EXPECT_EQ(Count(full.err, "Cannot write icon file"), 1u) << full.err;
    EXPECT_GE(inst.ImageNames().size(), 1u);
    EXPECT_EQ(inst.TableProblems(), std::vector<std::string>());
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(inst.smallPic, ec)) {
        EXPECT_FALSE(e.is_regular_file()) << "icon left behind: " << e.path();
    }

    const ProcessResult again = inst.Run("medium");
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(inst.ImageNames(), keys);
    EXPECT_EQ(inst.TableProblems(), std::vector<std::string>());
    EXPECT_EQ(CountIconFiles(inst), keys.size());
}

// A run log file that cannot be written: the run registers everything, then reports
// that the file could not be written.
TEST(FullDiskTest, RunLogThatCannotBeWrittenIsReportedAndTheTablesAreWhole) {
    TestInstallation inst(Backend::PostgreSQL);
    WriteFile(inst.PicFolder('0', '1') / "i0000001.000", ImageBytes(NumberedImage(1)));
    WriteFile(inst.PicFolder('0', '2') / "i0000002.000", ImageBytes(NumberedImage(2)));

    const ProcessResult run = inst.Run("pic", WithFileSizeLimit(200));
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("Finished"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Error writing file \"" + (inst.prg / "RecoverLog").string()),
              std::string::npos)
        << run.err;
    EXPECT_EQ(inst.ImageNames(), (std::vector<std::string>{"i0000001.000", "i0000002.000"}));
    EXPECT_EQ(inst.TableProblems(), std::vector<std::string>());
}

// The PostgreSQL server stops in the middle of a run (an immediate stop, as a crash
// would): the run does not hang or crash, it says what happened, and the rows it had
// posted are whole. With the server back, the next run adds the rest, each image once.
TEST(PostgresStopTest, ServerStoppedInTheMiddleOfARun) {
    TestInstallation inst(Backend::PostgreSQL);
    const std::vector<std::string> names = FillPictureFolders(inst, 4000);

    auto child = inst.StartRun("pic");
    WaitForLog(*child, "New Image", 10);
    PgTestServer::Shared().Stop();
    const ProcessResult run = child->Wait();
    PgTestServer::Shared().Start();
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.signal, 0) << run.err;
    // Either an error ended the run (exit 1, its error box on standard error), or every
    // later file was reported as not registered.
    if (run.exitCode == 1) {
        EXPECT_NE(run.err.find("[Error]"), std::string::npos) << run.err;
    } else {
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.out.find("Could not add Patient to database"), std::string::npos) << run.out;
    }
    EXPECT_EQ(inst.TableProblems(), std::vector<std::string>());
    EXPECT_LE(inst.ImageNames().size(), names.size());

    const ProcessResult again = inst.Run("pic");
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(inst.ImageNames(), names);
    EXPECT_EQ(inst.TableProblems(), std::vector<std::string>());
}

// Puts `count` images into the picture folders: five images a study, two studies a
// patient, so that runs at once meet on the same patients and studies, not only on the
// same images. Returns the image names.
std::vector<std::string> FillSharedPatients(TestInstallation& inst, int count) {
    static const char kHex[] = "0123456789ABCDEF";
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        const int study = i / 5;
        const int patient = study / 2;
        ImageSpec image;
        image.patientName = "SHARED^PATIENT" + std::to_string(patient);
        image.patientId = std::string("S") + std::to_string(patient);
        image.studyUid = "1.2.826.0.1.3680043.2.1143.7." + std::to_string(study);
        image.sopUid = image.studyUid + "." + std::to_string(i);
        char name[16];
        std::snprintf(name, sizeof name, "i%07d.000", i + 1);
        // Neighbouring images lie in different folders: each run meets every patient
        // again and again over its whole course.
        WriteFile(inst.PicFolder(kHex[i % 16], kHex[(i / 16) % 16]) / name, ImageBytes(image));
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct RowCounts {
    std::string images, patients, studies;
    bool operator==(const RowCounts&) const = default;
};

void PrintTo(const RowCounts& c, std::ostream* os) {
    *os << c.images << " images, " << c.patients << " patients, " << c.studies << " studies";
}

RowCounts CountRows(const TestInstallation& inst) {
    return {inst.Rows("SELECT COUNT(*) FROM \"DICBILD.DB\"")[0][0],
            inst.Rows("SELECT COUNT(*) FROM \"DICPAT.DB\"")[0][0],
            inst.Rows("SELECT COUNT(*) FROM \"DICSTUD.DB\"")[0][0]};
}

// What one run alone makes of the files of FillSharedPatients.
RowCounts AloneCounts(Backend backend, int count) {
    TestInstallation alone(backend);
    FillSharedPatients(alone, count);
    const ProcessResult run = alone.Run("pic");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return CountRows(alone);
}

class ConcurrentRunsTest : public ::testing::TestWithParam<std::tuple<Backend, int>> {};

// Two or three runs (stations) over the same picture folders at once: every run
// finishes, and together they leave the rows of one run alone, each image, patient and
// study once, however their lookups crossed.
TEST_P(ConcurrentRunsTest, RunsAtOnceRegisterEachRowOnce) {
    const auto [backend, runs] = GetParam();
    constexpr int kImages = 400;
    const RowCounts alone = AloneCounts(backend, kImages);
    EXPECT_EQ(alone, (RowCounts{"400", "40", "80"}));

    TestInstallation inst(backend);
    const std::vector<std::string> names = FillSharedPatients(inst, kImages);
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < runs; ++i)
        children.push_back(inst.StartRun("pic"));
    size_t added = 0;
    for (auto& child : children) {
        const ProcessResult run = child->Wait();
        ExpectFinished(run);
        added += Count(run.out, "New Image");
        EXPECT_EQ(Count(run.out, "Could not add Patient to database"), 0u) << run.out;
    }
    EXPECT_EQ(added, names.size()) << "each image is added by exactly one of the runs";
    EXPECT_EQ(CountRows(inst), alone);
    EXPECT_EQ(inst.ImageNames(), names);
    EXPECT_EQ(inst.TableProblems(), std::vector<std::string>());
}

// A second station starts while the first is in the middle of its run: both finish, and
// the rows are those of one run alone.
TEST_P(ConcurrentRunsTest, SecondStationStartingInTheMiddle) {
    const auto [backend, runs] = GetParam();
    constexpr int kImages = 2000;
    TestInstallation inst(backend);
    const std::vector<std::string> names = FillSharedPatients(inst, kImages);

    auto first = inst.StartRun("pic");
    WaitForLog(*first, "New Image", 300);
    std::vector<std::unique_ptr<ChildProcess>> later;
    for (int i = 1; i < runs; ++i)
        later.push_back(inst.StartRun("pic"));
    siginfo_t info{};
    const bool firstStillRunning =
        ::waitid(P_PID, id_t(first->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == 0;
    EXPECT_TRUE(firstStillRunning) << "the first run ended before the others started";
    ExpectFinished(first->Wait());
    for (auto& child : later)
        ExpectFinished(child->Wait());

    EXPECT_EQ(CountRows(inst), (RowCounts{"2000", "200", "400"}));
    EXPECT_EQ(inst.ImageNames(), names);
    EXPECT_EQ(inst.TableProblems(), std::vector<std::string>());
    const ProcessResult again = inst.Run("pic");
    ExpectFinished(again);
    EXPECT_EQ(Count(again.out, "New Image"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Runs, ConcurrentRunsTest,
                         ::testing::Combine(::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                                            ::testing::Values(2, 3)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == Backend::SQLite
                                                    ? "SQLite"
                                                    : "PostgreSQL") +
                                    "_" + std::to_string(std::get<1>(info.param)) + "Runs";
                         });

// Another station holds the writer lock of a PostgreSQL archive for the whole run: the
// run waits for it no longer than the busy timeout, says so for the file, finishes with
// the file left for the next run and writes nothing; the next run adds everything.
TEST(PostgresLockTest, WriterLockHeldByAnotherStationLosesNothing) {
    TestInstallation inst(Backend::PostgreSQL);
    const std::vector<std::string> names = FillPictureFolders(inst, 1);
    auto holder = inst.db.Connect();
    holder->Query("SELECT pg_advisory_lock(" + std::to_string(0x64627277) + ")", {});

    const ProcessResult locked = inst.Run("pic");
    holder.reset();
    EXPECT_EQ(locked.exitCode, 1) << locked.err;
    EXPECT_EQ(Count(locked.out, "Could not add Patient to database"), 1u) << locked.out;
    EXPECT_EQ(SummaryNumber(locked.out, "Images left for the next run:"), 1) << locked.out;
    EXPECT_EQ(inst.ImageNames(), std::vector<std::string>());
    EXPECT_EQ(inst.TableProblems(), std::vector<std::string>());

    const ProcessResult again = inst.Run("pic");
    ExpectFinished(again);
    EXPECT_EQ(inst.ImageNames(), names);
}

// The disk fills in the middle of a run (the SQLite file and its journal may grow only so
// far): the run says why once, tries again a few times, then ends with its summary and
// exit status 1. The summary counts only the images the tables hold; the rest are left
// for the next run, which adds them.
TEST(FullDiskTest, DatabaseThatCannotGrowEndsTheRunWithCountersEqualToRows) {
    TestInstallation inst;
    const std::vector<std::string> names = FillPictureFolders(inst, 3000);
    const uint64_t limit = fs::file_size(inst.db.path()) + (400 << 10);

    const ProcessResult full = inst.Run("pic", WithFileSizeLimit(limit));
    ASSERT_FALSE(full.hung);
    EXPECT_EQ(full.signal, 0) << full.err;
    EXPECT_EQ(full.exitCode, 1) << full.err;
    const int added = SummaryNumber(full.out, "Images added to DB:");
    EXPECT_GT(added, 0) << full.out;
    EXPECT_LT(added, 3000) << full.out;
    ExpectCountersMatchRows(full, inst);
    EXPECT_EQ(Count(full.out, "New Image"), size_t(added));
    EXPECT_GT(SummaryNumber(full.out, "Images left for the next run:"), 0) << full.out;
    // A new connection may win room back for a while (SQLite folds its journal into the
    // file when the last connection closes, and each time the file holds more rows); each
    // failure is one line, each recovery one more, never a line for every file.
    const size_t failures = Count(full.out, "Database error: ");
    EXPECT_GE(failures, 1u) << full.out;
    EXPECT_LE(failures, 50u) << full.out;
    EXPECT_EQ(Count(full.out, "The database is reachable again"), failures - 1) << full.out;
    EXPECT_EQ(Count(full.out, "The database cannot be reached"), 1u) << full.out;
    EXPECT_EQ(Count(full.err, "Finished"), 0u) << full.err;
    EXPECT_EQ(inst.TableProblems(), std::vector<std::string>());

    const ProcessResult again = inst.Run("pic");
    ExpectFinished(again);
    EXPECT_EQ(inst.ImageNames(), names);
    EXPECT_EQ(SummaryNumber(again.out, "Images added to DB:"), 3000 - added);
}

// The run's PostgreSQL connection is ended by the server in the middle of the run: one
// line with the server's message, a new connection, and the files of the group that was
// lost are registered again on it: every image once, and the run finishes.
TEST(PostgresStopTest, DroppedConnectionCostsAReconnectNotTheRun) {
    TestInstallation inst(Backend::PostgreSQL);
    const std::vector<std::string> names = FillPictureFolders(inst, 4000);

    auto child = inst.StartRun("pic");
    WaitForLog(*child, "New Image", 200);
    auto admin = inst.db.Connect();
    const auto ended = admin->Query(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
        "WHERE datname = current_database() AND pid <> pg_backend_pid()",
        {});
    EXPECT_EQ(ended.size(), 1u) << "the run's connection was not found";
    const ProcessResult run = child->Wait();
    ExpectFinished(run);
    EXPECT_EQ(Count(run.out, "Database error: "), 1u) << run.out;
    EXPECT_EQ(Count(run.out, "The database is reachable again"), 1u) << run.out;
    EXPECT_EQ(inst.ImageNames(), names);
    EXPECT_EQ(SummaryNumber(run.out, "Images added to DB:"), 4000) << run.out;
    EXPECT_EQ(Count(run.out, "New Image"), names.size());
    EXPECT_EQ(inst.TableProblems(), std::vector<std::string>());
}

// A statement that fails in the middle of a group (the server refuses one image row)
// takes only that file with it: the files before and after it in the group are
// registered, the file is left for the next run, and the summary says so.
TEST(PostgresStopTest, StatementFailingInAGroupCostsOnlyItsFile) {
    TestInstallation inst(Backend::PostgreSQL);
    std::vector<std::string> names;
    for (int i = 1; i <= 20; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "i%07d.000", i);
        WriteFile(inst.PicFolder('0', '0') / name, ImageBytes(NumberedImage(i)));
        if (i != 5)
            names.push_back(name);
    }
    auto admin = inst.db.Connect();
    admin->ExecuteScript(
        "CREATE FUNCTION refuse_one() RETURNS trigger AS $$ BEGIN "
        "IF NEW.bildname = 'i0000005.000' THEN RAISE EXCEPTION 'refused by the test'; END IF; "
        "RETURN NEW; END $$ LANGUAGE plpgsql; "
        "CREATE TRIGGER refuse_one BEFORE INSERT ON \"DICBILD.DB\" "
        "FOR EACH ROW EXECUTE FUNCTION refuse_one()");

    const ProcessResult run = inst.Run("pic");
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(inst.ImageNames(), names);
    EXPECT_EQ(SummaryNumber(run.out, "Images added to DB:"), 19) << run.out;
    EXPECT_EQ(SummaryNumber(run.out, "Images left for the next run:"), 1) << run.out;
    const auto blocks = FileBlocks(run.out);
    ASSERT_TRUE(blocks.contains("i0000005.000")) << run.out;
    EXPECT_EQ(Count(blocks.at("i0000005.000"), "New Image"), 0u) << blocks.at("i0000005.000");
    EXPECT_EQ(Count(blocks.at("i0000005.000"), "Not registered: left for the next run"), 1u)
        << blocks.at("i0000005.000");
    // The refused file's patient and study were added before its group, in their own
    // transaction, and stay: the next run finds them and adds the image.
    EXPECT_EQ(inst.Rows("SELECT COUNT(*) FROM \"DICPAT.DB\"")[0][0], "20");
    EXPECT_EQ(inst.Rows("SELECT COUNT(*) FROM \"DICSTUD.DB\"")[0][0], "20");
    EXPECT_EQ(inst.TableProblems(), std::vector<std::string>());
}

// Another program of the archive writes to the same SQLite file while runs go on, with
// SQLite's standard busy handler and a 1 s timeout, as such programs do: none of its
// writes fails, and none waits longer than half a second.
TEST(SqliteLockTest, OtherProgramWithTheStandardBusyHandlerGetsItsTurn) {
    TestInstallation inst;
    FillPictureFolders(inst, 12000);
    PutMediumImages(inst, 1500);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(inst.db.path().c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 1000);
    ASSERT_EQ(
        sqlite3_exec(other, "CREATE TABLE other_program (n INTEGER)", nullptr, nullptr, nullptr),
        SQLITE_OK);

    for (const char* type : {"pic", "medium"}) {
        auto child = inst.StartRun(type);
        int writes = 0, failures = 0;
        std::chrono::steady_clock::duration longest{};
        std::string failure;
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_PID, id_t(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == child->pid()) {
                break;
            }
            const auto start = std::chrono::steady_clock::now();
            const std::string sql =
                "INSERT INTO other_program VALUES (" + std::to_string(++writes) + ")";
            if (sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
                ++failures;
                failure = sqlite3_errmsg(other);
            }
            longest = std::max(longest, std::chrono::steady_clock::now() - start);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const ProcessResult run = child->Wait();
        ExpectFinished(run);
        EXPECT_GE(writes, 10) << type << ": the run ended too soon to tell";
        EXPECT_EQ(failures, 0) << type << ": " << failure;
        EXPECT_LE(longest, std::chrono::milliseconds(500)) << type;
    }
    sqlite3_close(other);
    EXPECT_EQ(ImageRows(inst), 13500);
}

// A slow medium (every file takes 800 ms to open): each file's row is visible to other
// programs well before the run could have read the next one. The bound is half an open,
// so a busy machine (other tests, the poll's own queries) cannot make it fail, while a
// run that commits a file's row only with the next file's can never meet it.
TEST(GroupCommitTest, RowsOfASlowMediumAreVisibleSoonAfterEachFileIsRead) {
    TestInstallation inst;
    const std::vector<std::string> names = FillPictureFolders(inst, 6);
    const fs::path opens = inst.root / "opens.txt";
    ChildOptions options;
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    if (const char* given = std::getenv("ASAN_OPTIONS"))
        asan += std::string(":") + given;
    options.env = {"LD_PRELOAD=" DBR_SLOW_OPEN, "DBR_SLOW_OPEN_MS=800",
                   "DBR_SLOW_OPEN_LOG=" + opens.string(), asan};
    auto child = inst.StartRun("pic", options);
    std::map<std::string, std::chrono::steady_clock::time_point> seen;
    for (;;) {
        siginfo_t info{};
        const bool ended =
            ::waitid(P_PID, id_t(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == child->pid();
        for (const std::string& name : inst.ImageNames())
            seen.emplace(name, std::chrono::steady_clock::now());
        if (ended)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ExpectFinished(child->Wait());
    // When each file's first open returned, on the same clock as steady_clock's.
    std::map<std::string, std::chrono::steady_clock::time_point> read;
    std::ifstream in(opens);
    std::string path;
    long long ns = 0;
    while (in >> path >> ns) {
        read.emplace(fs::path(path).filename().string(),
                     std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns)));
    }
    ASSERT_EQ(seen.size(), names.size());
    for (const std::string& name : names) {
        ASSERT_TRUE(read.contains(name)) << name;
        EXPECT_LE(seen[name] - read[name], std::chrono::milliseconds(400))
            << name << " became visible "
            << std::chrono::duration_cast<std::chrono::milliseconds>(seen[name] - read[name])
                   .count()
            << " ms after it was read";
    }
}

}  // namespace
}  // namespace dbr::test
