// Whole runs on generated installations, against SQLite and PostgreSQL: the image
// files are written with the project's DICOM writer, the run is the one the window
// and the headless mode start.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "app/application.h"
#include "database/archive_schema.h"
#include "database/datmodul.h"
#include "dicom/writer.h"
#include "platform/clock.h"
#include "platform/dates.h"
#include "tests/database/engine_test_support.h"

namespace dbr {
namespace {

namespace fs = std::filesystem;
using test::Backend;
using test::TestDatabase;

struct ImageSpec {
    std::string patientName = "MUSTER^ERIKA";
    std::string patientId = "4711";
    std::string studyUid = "1.2.826.0.1.3680043.2.1143.1.1";
    std::string studyDate = "20040305";
    std::string seriesUid = "1.2.826.0.1.3680043.2.1143.1.1.1";
    std::string sopUid = "1.2.826.0.1.3680043.2.1143.1.1.1.1";
    VrEncoding encoding = VrEncoding::Explicit;
    std::string charset;  // Specific Character Set, none when empty
};

// A small 16-bit CT image with the attributes the registration reads.
void WriteImage(const fs::path& path, const ImageSpec& s) {
    DicomWriter w;
    w.FileMetaHeader({.transferSyntax = s.encoding == VrEncoding::Explicit ? kExplicitLittleEndian
                                                                           : kImplicitLittleEndian,
                      .mediaStorageSopClass = "1.2.840.10008.5.1.4.1.1.2",
                      .mediaStorageSopInstance = s.sopUid});
    w.SetEncoding(ByteOrder::Little, s.encoding);
    if (!s.charset.empty())
        w.Text(0x0008, 0x0005, "CS", s.charset);
    w.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2");
    w.Text(0x0008, 0x0018, "UI", s.sopUid);
    if (!s.studyDate.empty())  // empty: the object gives no study date
        w.Text(0x0008, 0x0020, "DA", s.studyDate);
    w.Text(0x0008, 0x0060, "CS", "CT");
    w.Text(0x0010, 0x0010, "PN", s.patientName);
    w.Text(0x0010, 0x0020, "LO", s.patientId);
    w.Text(0x0010, 0x0030, "DA", "19630412");
    w.Text(0x0010, 0x0040, "CS", "F");
    w.Text(0x0020, 0x000D, "UI", s.studyUid);
    w.Text(0x0020, 0x000E, "UI", s.seriesUid);
    w.Text(0x0020, 0x0010, "SH", "S1");
    w.Text(0x0020, 0x0011, "IS", "1");
    w.US(0x0028, 0x0002, {1});
    w.Text(0x0028, 0x0004, "CS", "MONOCHROME2");
    w.US(0x0028, 0x0010, {16});
    w.US(0x0028, 0x0011, {16});
    w.US(0x0028, 0x0100, {16});
    w.US(0x0028, 0x0101, {12});
    w.US(0x0028, 0x0102, {11});
    w.US(0x0028, 0x0103, {0});
    std::vector<uint8_t> pixels(16 * 16 * 2);
    for (size_t i = 0; i < pixels.size(); i += 2)
        pixels[i] = static_cast<uint8_t>(i);
    w.PixelData(pixels);
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(w.SaveTo(path.string()));
}

// Records every call, and lets a test look around while a message box is open.
class ProbingOperator : public RecordingOperator {
  public:
    MessageButton ShowMessage(const MessageBoxRequest& request) override {
        // The probe runs before the base class records the request, while the caller still waits
        // for its answer. An empty std::function would throw when called, hence the test.
        if (onMessage)
            onMessage(request);
        return RecordingOperator::ShowMessage(request);
    }
    std::function<void(const MessageBoxRequest&)> onMessage;
};

class EndToEndTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        // Start() changes the working directory of the whole test process, so the old one is kept
        // for TearDown().
        saved_ = fs::current_path();
        // The process id keeps parallel test processes apart. The fixture's address can come back
        // in a later test, so whatever lies under that name is removed first.
        root = fs::temp_directory_path() / ("dbr_e2e_" + std::to_string(::getpid()) + "_" +
                                            std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::remove_all(root);
        fs::create_directories(root / "main" / "PRG");
        fs::copy_file(fs::path(DBR_SOURCE_DIR) / "data" / "pool.dat",
                      root / "main" / "PRG" / "pool.dat");
        db = std::make_unique<TestDatabase>(GetParam());
        db->CreateTables(ArchiveSchema());
    }
    void TearDown() override {
        // The application ends first, because it works with ui, clock, the database and the files
        // below root.
        app.reset();
        // The process has to leave root before the folder is deleted; otherwise the next SetUp()
        // would ask for a working directory that no longer exists, and fail.
        fs::current_path(saved_);
        fs::remove_all(root);
    }

    // Starts the program as a new process would, on the installation below root.
    Application& Start() {
        app.reset();
        ui = ProbingOperator();
        fs::current_path(root);
        app = std::make_unique<Application>(ui, clock, Registry());
        app->Start();
        return *app;
    }

    RegistryFile Registry() const {
        return RegistryFile::Parse("[HKEY_LOCAL_MACHINE\\SOFTWARE\\NORLA\\PELTO\\1.0]\nMainDir=" +
                                   (root / "main").string() +
                                   "\n[Table Engine\\Aliases]\ndicomdb=" + db->definition() +
                                   "\nDicomQueue=" + db->definition() + "\n" + registryExtra);
    }

    // A second station on the same installation and database, started beside the first.
    struct Station {
        ProbingOperator ui;
        SteadyClock clock;
        std::unique_ptr<Application> app;
    };
    std::unique_ptr<Station> StartStation() {
        auto station = std::make_unique<Station>();
        station->app = std::make_unique<Application>(station->ui, station->clock, Registry());
        station->app->Start();
        return station;
    }

    // The connection of a started program's archive tables.
    static SqlConnection& ConnectionOf(Application& a) {
        return a.dataModule->TCPDatabase.Connection();
    }

    // Keeps using the application that is already there, so consecutive runs share its state, such
    // as the medium label. A test that wants a fresh program calls Start() in between. With medium
    // false the picture folder is scanned and mediumPath plays no part.
    RunOutcome Run(bool medium, const std::string& mediumPath = "") {
        Application& a = app ? *app : Start();
        a.form.controls.RadioButton1Checked = medium;
        a.form.controls.ArchivPfadEditText = mediumPath;
        return a.form.StartBitBtnClick();
    }

    // Every value comes back as text, whatever its column type, and NULL as "<null>" so that it
    // can't be mistaken for an empty string.
    std::vector<std::vector<std::string>> Rows(const std::string& sql) {
        auto conn = db->Connect();
        std::vector<std::vector<std::string>> out;
        for (const SqlRow& row : conn->Query(sql, {})) {
            std::vector<std::string> r;
            for (const auto& v : row)
                r.push_back(v.value_or("<null>"));
            out.push_back(r);
        }
        return out;
    }

    // Pic("7", "A", "i0000004.000") is root/main/PIC/7/A/i0000004.000. The two folder names are
    // single upper-case hex digits.
    fs::path Pic(const char* h1, const char* h2, const std::string& name) const {
        return root / "main" / "PIC" / h1 / h2 / name;
    }

    fs::path root;
    std::string registryExtra;  // more sections of the registry file
    std::unique_ptr<TestDatabase> db;
    ProbingOperator ui;
    SteadyClock clock;
    // Declared after db, ui and clock, so that it is destroyed before them.
    std::unique_ptr<Application> app;

  private:
    fs::path saved_;
};

TEST_P(EndToEndTest, PictureFolderRescanAddsEverythingOnceThenSkipsIt) {
    ImageSpec a;  // patient 4711, study 1, two images
    WriteImage(Pic("0", "0", "i0000001.000"), a);
    ImageSpec a2 = a;
    // Same study and series as the first image, so both must end up below one study row; the other
    // encoding checks that implicit VR is read too.
    a2.sopUid += ".2";
    a2.encoding = VrEncoding::Implicit;
    WriteImage(Pic("0", "1", "i0000002.000"), a2);
    ImageSpec b;  // another study of the same patient
    b.studyUid = "1.2.826.0.1.3680043.2.1143.1.2";
    b.sopUid = "1.2.826.0.1.3680043.2.1143.1.2.1.1";
    WriteImage(Pic("F", "F", "I0000003.000"), b);
    ImageSpec c;  // another patient
    c.patientName = "DOE^JOHN";
    c.patientId = "0815";
    c.studyUid = "1.2.826.0.1.3680043.2.1143.2.1";
    c.sopUid = "1.2.826.0.1.3680043.2.1143.2.1.1.1";
    WriteImage(Pic("7", "A", "i0000004.000"), c);
    // The name fits the search, so the file is visited and counted, but it is neither added nor
    // skipped: 5 files, 4 added, 0 skipped.
    std::ofstream(Pic("7", "A", "i0000005.000")) << "not an image";

    ASSERT_EQ(Run(false), RunOutcome::Finished);
    EXPECT_EQ(app->form.counters.FileCount, 5);
    EXPECT_EQ(app->form.counters.AddedCount, 4);
    EXPECT_EQ(app->form.counters.SkippedCount, 0);

    // The patient name is split at its caret: DOE^JOHN becomes Name DOE and Vorname JOHN. Status1
    // is 0 after a picture-folder run, while the medium test below expects 1.
    EXPECT_EQ(
        Rows("SELECT \"Name\", \"Vorname\", \"Id\", \"Status\", \"Status1\" FROM \"DICPAT.DB\" "
             "ORDER BY \"Id\""),
        (std::vector<std::vector<std::string>>{{"DOE", "JOHN", "0815", "1", "0"},
                                               {"MUSTER", "ERIKA", "4711", "1", "0"}}));
    EXPECT_EQ(Rows("SELECT p.\"Id\", s.\"Frei1\" FROM \"DICSTUD.DB\" s JOIN \"DICPAT.DB\" p ON "
                   "p.\"Patnr\" = s.\"Patnr\" ORDER BY s.\"Frei1\""),
              (std::vector<std::vector<std::string>>{
                  {"4711", a.studyUid}, {"4711", b.studyUid}, {"0815", c.studyUid}}));
    EXPECT_EQ(
        Rows("SELECT b.\"bildname\", b.\"kleinbild\", s.\"Frei1\" FROM \"DICBILD.DB\" b JOIN "
             "\"DICSTUD.DB\" s ON s.\"Vnr\" = b.\"Vnr\" ORDER BY b.\"bildname\""),
        (std::vector<std::vector<std::string>>{{"I0000003.000", "S0000003.000", b.studyUid},
                                               {"i0000001.000", "S0000001.000", a.studyUid},
                                               {"i0000002.000", "S0000002.000", a.studyUid},
                                               {"i0000004.000", "S0000004.000", c.studyUid}}));

    // Again, in a new program: nothing is added.
    Start();
    ASSERT_EQ(Run(false), RunOutcome::Finished);
    EXPECT_EQ(app->form.counters.AddedCount, 0);
    EXPECT_EQ(app->form.counters.SkippedCount, 4);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM \"DICBILD.DB\"")[0][0], "4");
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM \"DICSTUD.DB\"")[0][0], "3");
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM \"DICPAT.DB\"")[0][0], "2");
}

// The patient step takes the blanks out of the study date text, and that text is what the
// next file without a study date of its own sees: with a short date format of blanks the
// text is then too short for a date, and a new study of that file is dated today, never
// with the date the text carried before (also when the files were read ahead together).
TEST_P(EndToEndTest, TheStudyDateTextWithoutBlanksIsWhatTheNextFileSees) {
    registryExtra =
        "[HKEY_CURRENT_USER\\Control Panel\\International]\nsShortDate=d. M. yyyy\n"
        "sDate=.\n";
    ImageSpec a;  // adds the patient and its study of 5 March 2004 ("5. 3. 2004")
    WriteImage(Pic("0", "0", "i0000001.000"), a);
    ImageSpec a2 = a;  // finds the patient: the text becomes "5.3.2004"
    a2.sopUid += ".2";
    WriteImage(Pic("0", "1", "i0000002.000"), a2);
    ImageSpec b = a;  // a new patient's study, without a study date
    b.patientName = "DOE^JOHN";
    b.patientId = "0815";
    b.studyUid = "1.2.826.0.1.3680043.2.1143.1.2";
    b.sopUid = "1.2.826.0.1.3680043.2.1143.1.2.1.1";
    b.studyDate = "";
    WriteImage(Pic("0", "2", "i0000003.000"), b);

    ASSERT_EQ(Run(false), RunOutcome::Finished);
    EXPECT_EQ(app->form.counters.AddedCount, 3);
    EXPECT_EQ(Rows("SELECT \"Frei1\", \"Datum\" FROM \"DICSTUD.DB\" ORDER BY \"Frei1\""),
              (std::vector<std::vector<std::string>>{{a.studyUid, "2004-03-05"},
                                                     {b.studyUid, ToIso(Today())}}));
}

// A name in other cases finds its patient, also with letters beyond ASCII and from a file
// of another character set (the files of one group looked up together).
TEST_P(EndToEndTest, ANameInOtherCasesFindsItsPatient) {
    ImageSpec a;
    a.patientName = "M\xDCLLER^J\xD6RG";  // Latin-1
    WriteImage(Pic("0", "0", "i0000001.000"), a);
    ImageSpec b = a;
    b.charset = "ISO_IR 192";
    b.patientName = "m\xC3\xBCller^j\xC3\xB6rg";
    b.sopUid += ".2";
    WriteImage(Pic("0", "1", "i0000002.000"), b);
    ASSERT_EQ(Run(false), RunOutcome::Finished);
    EXPECT_EQ(app->form.counters.AddedCount, 2);
    EXPECT_EQ(Rows("SELECT \"Name\", \"Vorname\" FROM \"DICPAT.DB\""),
              (std::vector<std::vector<std::string>>{{"M\xDCLLER", "J\xD6RG"}}));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM \"DICSTUD.DB\"")[0][0], "1");
}

// The two media hold the same image with the same UIDs. It still gets two rows, because a medium
// image's key is its name, the label and the folder.
TEST_P(EndToEndTest, MediumRescanKeysImagesByLabelAndFolder) {
    ImageSpec a;
    WriteImage(root / "cd1" / "i0000001.000", a);
    std::ofstream(root / "cd1" / "worm.dat") << "CD-0001\r\n";
    WriteImage(root / "cd2" / "i0000001.000", a);  // the same file on a second medium
    std::ofstream(root / "cd2" / "worm.dat") << "CD-0002\r\n";

    ASSERT_EQ(Run(true, (root / "cd1").string()), RunOutcome::Finished);
    ASSERT_EQ(Run(true, (root / "cd2").string()), RunOutcome::Finished);
    EXPECT_EQ(app->form.counters.AddedCount, 1);
    const std::string cd1 = (root / "cd1").string() + "/";
    const std::string cd2 = (root / "cd2").string() + "/";
    // Name, #, label and @ take 12 + 1 + 7 + 1 = 21 characters, which leaves 59 of the 80 for the
    // folder. A longer path is cut, yet the keys still differ, as the label stands before it.
    EXPECT_EQ(Rows("SELECT \"bildname\", \"kleinbild\" FROM \"DICBILD.DB\" ORDER BY \"bildname\""),
              (std::vector<std::vector<std::string>>{
                  {("i0000001.000#CD-0001@" + cd1).substr(0, 80), "S0000001.000"},
                  {("i0000001.000#CD-0002@" + cd2).substr(0, 80), "S0000001.000"}}));
    // Two image rows, but one patient row: the second medium finds the patient of the first.
    EXPECT_EQ(Rows("SELECT \"Status\", \"Status1\" FROM \"DICPAT.DB\""),
              (std::vector<std::vector<std::string>>{{"1", "1"}}));

    // The same medium again, its file name now in other letter case: skipped.
    fs::rename(root / "cd1" / "i0000001.000", root / "cd1" / "I0000001.000");
    ASSERT_EQ(Run(true, (root / "cd1").string()), RunOutcome::Finished);
    EXPECT_EQ(app->form.counters.AddedCount, 0);
    EXPECT_EQ(app->form.counters.SkippedCount, 1);
}

// A medium whose worm.dat is empty, or missing, keys its images with the label of the
// medium run before it.
TEST_P(EndToEndTest, MediumWithoutALabelKeysItsImagesWithThePreviousLabel) {
    ImageSpec a;
    for (const char* cd : {"cd1", "cd2", "cd3"})
        WriteImage(root / cd / "i0000001.000", a);
    std::ofstream(root / "cd1" / "worm.dat") << "CD-0001\r\n";
    std::ofstream(root / "cd2" / "worm.dat");  // empty
    // All three runs use one application, and cd1 must come first: its label is the one that the
    // other two inherit.
    for (const char* cd : {"cd1", "cd2", "cd3"})
        ASSERT_EQ(Run(true, (root / cd).string()), RunOutcome::Finished) << cd;
    std::vector<std::vector<std::string>> keys;
    // Name and label are equal in all three keys, so only the folder tells them apart and sets
    // their order. For the digit of cd1 to survive the cut, root may have at most 55 characters:
    // 21 + 55 + 4 = 80.
    for (const char* cd : {"cd1", "cd2", "cd3"})
        keys.push_back({("i0000001.000#CD-0001@" + (root / cd).string() + "/").substr(0, 80)});
    EXPECT_EQ(Rows("SELECT \"bildname\" FROM \"DICBILD.DB\" ORDER BY \"bildname\""), keys);
}

// A message box that a run shows (here the out-of-memory box of every icon, with frames
// allowed no memory) never keeps the database's writer lock: while it is open, another
// program can write, and the row of its image is visible.
TEST_P(EndToEndTest, MessageBoxesOfARunLeaveTheWriterLockFree) {
    constexpr int kImages = 6;
    for (int i = 1; i <= kImages; ++i) {
        ImageSpec image;
        image.sopUid += "." + std::to_string(i);
        WriteImage(root / "cd" / ("i000000" + std::to_string(i) + ".000"), image);
    }
    std::ofstream(root / "cd" / "worm.dat") << "CD-BOXES\r\n";
    // Started here and not by Run(), so that the frame limit and the probe are set on the very
    // application that Run() then uses.
    Application& a = Start();
    a.bmForm.maxFrameBytes = 1;
    int boxes = 0;
    // The probe is called from inside the application's run, so it notes its findings as text and
    // the test compares them afterwards.
    std::vector<std::string> problems;
    ui.onMessage = [&](const MessageBoxRequest& request) {
        // Other boxes, such as the one at the end of the run, are not counted.
        if (request.text != "Zuwenig Speicher (2)")
            return;
        ++boxes;
        try {
            if (GetParam() == Backend::SQLite) {
                // If the run held the lock, Begin() would throw at once, and the catch below would
                // turn that into a problem.
                auto other = OpenSqlite(db->path(), false, 0);
                other->Begin();  // the write lock, without waiting for it
                other->Rollback();
            } else {
                // The try variant answers t or f without waiting. It needs a second connection,
                // since PostgreSQL grants an advisory lock again to the session that already holds
                // it. The number must be the key the application itself locks, or the check would
                // prove nothing.
                auto other = db->Connect();
                const auto got = other->Query("SELECT pg_try_advisory_lock(1684173431)", {});
                if (got.at(0).at(0) != "t")
                    problems.push_back("box " + std::to_string(boxes) + ": writer lock held");
                // Given back at once, so that the probe doesn't stand in the way of the run it
                // watches.
                other->Query("SELECT pg_advisory_unlock_all()", {});
            }
        } catch (const std::exception& e) {
            problems.push_back("box " + std::to_string(boxes) + ": " + e.what());
        }
        // Box n belongs to the nth image, whose row must be visible by then: at box 3 at least 3
        // rows.
        const int rows = std::stoi(Rows("SELECT COUNT(*) FROM \"DICBILD.DB\"").at(0).at(0));
        if (rows < boxes)
            problems.push_back("box " + std::to_string(boxes) + ": " + std::to_string(rows) +
                               " rows visible");
    };
    ASSERT_EQ(Run(true, (root / "cd").string()), RunOutcome::Finished);
    EXPECT_EQ(boxes, kImages);
    // Compared with an empty list, so that a failure prints the collected texts.
    EXPECT_EQ(problems, std::vector<std::string>());
    EXPECT_EQ(app->form.counters.AddedCount, kImages);
}

// A fresh rescan into SQLite alone keeps the write lock group after group: none of its
// transactions takes turns. With another program writing a row every 20 ms meanwhile
// (SQLite's standard busy handler, a 1 s time-out), the rescan takes turns with it: none
// of that program's writes fails, and none waits half a second.
using SqliteTurnTest = EndToEndTest;

// Runs `during` once, when the connection first prepares a statement that begins with `sql`.
void OnFirstUse(SqlConnection& conn, std::string sql, std::function<void()> during);

TEST_P(SqliteTurnTest, AFreshRescanAloneKeepsTheLockAndAnotherProgramGetsItsTurn) {
    constexpr int kImages = 1200;
    static const char kHex[] = "0123456789ABCDEF";
    const auto writeImages = [&](int first) {
        for (int i = first; i < first + kImages; ++i) {
            ImageSpec image;
            image.patientId = "P" + std::to_string(i / 20);
            image.studyUid += "." + std::to_string(i / 20);
            image.sopUid += "." + std::to_string(i);
            const std::string h1(1, kHex[i % 16]), h2(1, kHex[(i / 16) % 16]);
            WriteImage(Pic(h1.c_str(), h2.c_str(), "i" + std::to_string(1000000 + i) + ".000"),
                       image);
        }
    };
    writeImages(0);
    ASSERT_EQ(Run(false), RunOutcome::Finished);
    EXPECT_EQ(app->form.counters.AddedCount, kImages);
    SqlConnection::WriterLockCounts alone = app->dataModule->TCPDatabase.Connection().LockCounts();
    // Groups hold at most 256 files each.
    EXPECT_GE(alone.held, uint64_t{kImages / 256});
    EXPECT_EQ(alone.takingTurns, 0u);

    writeImages(kImages);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db->path().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(other, 1000);
    ASSERT_EQ(
        sqlite3_exec(other, "CREATE TABLE other_program (n INTEGER)", nullptr, nullptr, nullptr),
        SQLITE_OK);
    std::atomic<bool> done{false};
    int writes = 0;
    std::vector<std::string> failures;
    std::chrono::steady_clock::duration longest{};
    std::thread writer([&] {
        while (!done) {
            const auto start = std::chrono::steady_clock::now();
            const std::string sql =
                "INSERT INTO other_program VALUES (" + std::to_string(++writes) + ")";
            if (sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
                failures.push_back(sqlite3_errmsg(other));
            longest = std::max(longest, std::chrono::steady_clock::now() - start);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // However quickly the rescan ends, another program commits once while it runs: at its
    // first write, before that write takes the lock.
    std::string duringFailure;
    Application& second = Start();
    OnFirstUse(second.dataModule->TCPDatabase.Connection(), "INSERT INTO \"DICPAT.DB\"", [&] {
        sqlite3* during = nullptr;
        if (sqlite3_open_v2(db->path().c_str(), &during, SQLITE_OPEN_READWRITE, nullptr) !=
                SQLITE_OK ||
            sqlite3_busy_timeout(during, 1000) != SQLITE_OK ||
            sqlite3_exec(during, "INSERT INTO other_program VALUES (0)", nullptr, nullptr,
                         nullptr) != SQLITE_OK) {
            duringFailure = sqlite3_errmsg(during);
        }
        sqlite3_close(during);
    });
    const RunOutcome outcome = Run(false);
    done = true;
    writer.join();
    sqlite3_close(other);
    ASSERT_EQ(outcome, RunOutcome::Finished);
    EXPECT_EQ(app->form.counters.AddedCount, kImages);
    EXPECT_EQ(failures, std::vector<std::string>());
    EXPECT_EQ(duringFailure, "");
    EXPECT_LT(longest, std::chrono::milliseconds(500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
    EXPECT_GT(app->dataModule->TCPDatabase.Connection().LockCounts().takingTurns, 0u)
        << writes << " writes";
}

INSTANTIATE_TEST_SUITE_P(SQLite, SqliteTurnTest, ::testing::Values(Backend::SQLite),
                         test::BackendName);

// The statement whose first use by a station comes after it has looked up its first group's
// rows and before it writes any: PostgreSQL's taking of the group's locks, SQLite's first
// insert (its transaction then holds no write lock yet).
std::string BeforeTheFirstWrite(Backend backend) {
    return backend == Backend::PostgreSQL ? "SELECT count(pg_advisory_xact_lock("
                                          : "INSERT INTO \"DICPAT.DB\"";
}

// Runs `during` once, when the station's connection first prepares a statement that
// begins with `sql`.
void OnFirstUse(SqlConnection& conn, std::string sql, std::function<void()> during) {
    conn.onPrepare = [sql = std::move(sql), during = std::move(during),
                      done = false](const std::string& text) mutable {
        if (done || !text.starts_with(sql))
            return;
        done = true;
        during();
    };
}

// Has the second station make its whole picture-folder run, to `outcome`, when the first
// has looked up its first group's rows and is about to write.
void SecondRunBeforeTheFirstWrite(Application& first, Application& second, RunOutcome& outcome) {
    OnFirstUse(first.dataModule->TCPDatabase.Connection(),
               BeforeTheFirstWrite(first.dataModule->TCPDatabase.Connection().dialect() ==
                                           SqlDialect::PostgreSQL
                                       ? Backend::PostgreSQL
                                       : Backend::SQLite),
               [&second, &outcome] {
                   second.form.controls.RadioButton1Checked = false;
                   outcome = second.form.StartBitBtnClick();
               });
}

// Two stations over the same files, both meeting a patient and a study that neither
// finds: the second runs whole after the first has looked them up and before it writes.
// The patient, the study and each image are there once; the first station adds nothing
// and passes over every image.
TEST_P(EndToEndTest, TwoStationsRacingOnANewPatientAndStudyAddThemOnce) {
    ImageSpec a;
    WriteImage(Pic("0", "0", "i0000001.000"), a);
    ImageSpec a2 = a;
    a2.sopUid += ".2";
    WriteImage(Pic("3", "1", "i0000002.000"), a2);
    Application& first = Start();
    std::unique_ptr<Station> second = StartStation();
    RunOutcome secondRun = RunOutcome::NotStarted;
    SecondRunBeforeTheFirstWrite(first, *second->app, secondRun);
    ASSERT_EQ(Run(false), RunOutcome::Finished);
    ASSERT_EQ(secondRun, RunOutcome::Finished);
    EXPECT_EQ(second->app->form.counters.AddedCount, 2);
    EXPECT_EQ(first.form.counters.AddedCount, 0);
    EXPECT_EQ(first.form.counters.SkippedCount, 2);
    EXPECT_EQ(Rows("SELECT \"Id\" FROM \"DICPAT.DB\""),
              (std::vector<std::vector<std::string>>{{"4711"}}));
    EXPECT_EQ(Rows("SELECT \"Frei1\" FROM \"DICSTUD.DB\""),
              (std::vector<std::vector<std::string>>{{a.studyUid}}));
    EXPECT_EQ(Rows("SELECT b.\"bildname\" FROM \"DICBILD.DB\" b JOIN \"DICSTUD.DB\" s ON "
                   "s.\"Vnr\" = b.\"Vnr\" ORDER BY 1"),
              (std::vector<std::vector<std::string>>{{"i0000001.000"}, {"i0000002.000"}}));
}

// Parts 1/2 and 2/2 share a new patient and study, whose images lie in both parts'
// folders: part 2 creates them after part 1 has found them missing and before part 1
// writes. Part 1 files its images under the study that part 2 created.
TEST_P(EndToEndTest, AStudyThatOnePartCreatesAndTheOtherNeedsIsThereOnce) {
    ImageSpec image;
    const char* folders[] = {"0", "1", "2", "3"};  // folders 0/0 and 0/2 are part 1's
    for (int i = 0; i < 4; ++i) {
        image.sopUid = "1.2.826.0.1.3680043.2.1143.1.1.1." + std::to_string(i + 1);
        WriteImage(Pic("0", folders[i], "i000000" + std::to_string(i + 1) + ".000"), image);
    }
    Application& first = Start();
    first.form.picFolderPart = {1, 2};
    std::unique_ptr<Station> second = StartStation();
    second->app->form.picFolderPart = {2, 2};
    RunOutcome secondRun = RunOutcome::NotStarted;
    SecondRunBeforeTheFirstWrite(first, *second->app, secondRun);
    ASSERT_EQ(Run(false), RunOutcome::Finished);
    ASSERT_EQ(secondRun, RunOutcome::Finished);
    EXPECT_EQ(first.form.counters.AddedCount, 2);
    EXPECT_EQ(second->app->form.counters.AddedCount, 2);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM \"DICPAT.DB\""),
              (std::vector<std::vector<std::string>>{{"1"}}));
    EXPECT_EQ(Rows("SELECT s.\"Frei1\", COUNT(b.\"BildNr\"), COUNT(DISTINCT b.\"bildname\") "
                   "FROM \"DICSTUD.DB\" s JOIN \"DICBILD.DB\" b ON b.\"Vnr\" = s.\"Vnr\" "
                   "GROUP BY s.\"Frei1\""),
              (std::vector<std::vector<std::string>>{{image.studyUid, "4", "4"}}));
}

INSTANTIATE_TEST_SUITE_P(Backends, EndToEndTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         test::BackendName);

}  // namespace
}  // namespace dbr

namespace dbr {
namespace {

class PgStationTest : public EndToEndTest {};

// The lookups before a group's locks found the patient and the study, so the group holds
// no patient's lock; then the study is gone when the group looks again under its locks
// (as if another program had removed it). The step that must add the study does not
// write without the patient's lock: the group is done again holding it, and every image
// is registered, under the study added again (none is left for the next run).
TEST_P(PgStationTest, AGroupThatMustWriteAnUnlockedPatientsRowsIsDoneAgainWithItsLock) {
    ImageSpec image;
    WriteImage(Pic("0", "0", "i0000001.000"), image);
    ASSERT_EQ(Run(false), RunOutcome::Finished);
    for (int i = 2; i <= 3; ++i) {
        image.sopUid = "1.2.826.0.1.3680043.2.1143.1.1.1." + std::to_string(i);
        WriteImage(Pic("0", "1", "i000000" + std::to_string(i) + ".000"), image);
    }
    Application& a = Start();
    OnFirstUse(ConnectionOf(a), BeforeTheFirstWrite(Backend::PostgreSQL),
               [&] { Rows("DELETE FROM \"DICSTUD.DB\""); });
    ASSERT_EQ(Run(false), RunOutcome::Finished);
    // The first image too: its row stays under the study removed.
    EXPECT_EQ(a.form.counters.AddedCount, 3);
    EXPECT_EQ(
        std::count(ui.logLines.begin(), ui.logLines.end(), "Could not add Patient to database"), 0);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM \"DICPAT.DB\""),
              (std::vector<std::vector<std::string>>{{"1"}}));
    EXPECT_EQ(Rows("SELECT b.\"bildname\" FROM \"DICBILD.DB\" b JOIN \"DICSTUD.DB\" s ON "
                   "s.\"Vnr\" = b.\"Vnr\" WHERE s.\"Frei1\" = '" +
                   image.studyUid + "' ORDER BY 1"),
              (std::vector<std::vector<std::string>>{
                  {"i0000001.000"}, {"i0000002.000"}, {"i0000003.000"}}));
}

// The connection is lost while a group's image rows wait to be sent with its commit:
// nothing of the group was committed, and nothing of it is counted or said to be added
// until the group is registered again on the new connection, each image once.
TEST_P(PgStationTest, AConnectionLostInTheMiddleOfAGroupCountsOnlyWhatWasCommitted) {
    ImageSpec image;
    for (int i = 1; i <= 3; ++i) {
        image.sopUid = "1.2.826.0.1.3680043.2.1143.1.1.1." + std::to_string(i);
        WriteImage(Pic("0", std::to_string(i).c_str(), "i000000" + std::to_string(i) + ".000"),
                   image);
    }
    Application& a = Start();
    SqlConnection& conn = ConnectionOf(a);
    const std::string pid = *conn.Query("SELECT pg_backend_pid()", {}).at(0).at(0);
    int rowsWhenLost = -1;
    OnFirstUse(conn, "INSERT INTO \"DICBILD.DB\"", [&] {
        rowsWhenLost = std::stoi(Rows("SELECT COUNT(*) FROM \"DICBILD.DB\"").at(0).at(0));
        test::PgTestServer::Shared().Execute(db->name(),
                                             "SELECT pg_terminate_backend(" + pid + ", 10000)");
    });
    ASSERT_EQ(Run(false), RunOutcome::Finished);
    EXPECT_EQ(rowsWhenLost, 0);
    const std::vector<std::string>& lines = ui.logLines;
    const auto lost = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("Database error: ");
    });
    ASSERT_NE(lost, lines.end());
    // Nothing was said to be added before the connection was lost.
    EXPECT_EQ(std::count(lines.begin(), lost, "New Image"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "New Image"), 3);
    EXPECT_EQ(a.form.counters.AddedCount, 3);
    EXPECT_EQ(Rows("SELECT COUNT(*), COUNT(DISTINCT \"bildname\") FROM \"DICBILD.DB\""),
              (std::vector<std::vector<std::string>>{{"3", "3"}}));
}

INSTANTIATE_TEST_SUITE_P(PostgreSQL, PgStationTest, ::testing::Values(Backend::PostgreSQL),
                         test::BackendName);

}  // namespace
}  // namespace dbr
