/*
 * Starts the application from the text of its registry key and checks what start-up leaves behind:
 * the derived folders, the recorded messages, the form's controls, the settings file and the read
 * counts. The table-driven tests run start-up once per row in the same process. Start-up can move
 * the process's current folder, so loops whose rows could be affected go back to root first. A
 * start that stops early is recognised by what its later steps did not touch, such as a label
 * still at its initial dashes.
 */
#include <cstdlib>
#include <filesystem>

#include "app_fixture.h"
#include "platform/files.h"

namespace dbr::testing {
namespace {

using StartupTest = AppTest;

// A slash is appended to the value even if it ends in one, so "/inst/" gives "/inst//PRG/". The
// length is judged with that slash: "ab/" has three characters and is kept, "x/" has two and is
// dropped.
TEST_F(StartupTest, MainDirDerivations) {
    struct Case {
        std::string value;
        std::string prgDir;
    };
    const std::string r = Root();
    fs::create_directories(root / "Dicom");  // relative folders can then be made
    fs::create_directories(root / "ab");
    const Case cases[] = {
        {r + "/inst", r + "/inst/PRG/"},
        {r + "/inst/", r + "/inst//PRG/"},
        {"ab", "ab/PRG/"},  // three characters with the slash are enough
        {"x", "PRG/"},      // too short: MainDir is empty
        {"", "PRG/"},
    };
    for (const Case& c : cases) {
        // The "ab" and empty rows are relative, so they must not start from a folder that the
        // previous row's start-up moved to.
        fs::current_path(root);
        ui = RecordingOperator();
        // An empty value leaves the MainDir line out altogether; a line that is present but empty
        // is a test of its own below.
        Application& a = Start(PeltoKey(c.value.empty() ? "" : "MainDir=" + c.value + "\n"));
        EXPECT_EQ(a.program.dirs.PrgDir, c.prgDir) << c.value;
        // Cuts the four characters of "PRG/": "ab/PRG/" leaves "ab/", and "PRG/" leaves an empty
        // main folder.
        const std::string main = c.prgDir.substr(0, c.prgDir.size() - 4);
        EXPECT_EQ(a.program.dirs.MainDir, main);
        EXPECT_EQ(a.program.dirs.DbDir, main + "DB/");
        EXPECT_EQ(a.program.dirs.PicDir, main + "PIC/");
        EXPECT_EQ(a.program.dirs.SmallPicDir, main + "SMALLPIC/");
        EXPECT_EQ(a.program.dirs.DicomDir, main + "Dicom/");
        // Relative results are looked up from Root(), "ab/" as Root() + "/ab/", because the
        // current folder may have changed during the start.
        const std::string made = (main.empty() || main[0] != '/' ? Root() + "/" : "") + main;
        EXPECT_TRUE(DirectoryExists(made + "Dicom/Multi/UFO")) << c.value;
        EXPECT_TRUE(DirectoryExists(made + "Dicom/Multi/DI")) << c.value;
    }
}

TEST_F(StartupTest, ProgramFolderBecomesCurrentFolderOrIsReported) {
    Application& a = StartInstalled();
    // The current folder is reported with symbolic links resolved, so the expected path is
    // resolved too.
    EXPECT_EQ(fs::current_path(), fs::canonical(root / "main" / "PRG"));
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_EQ(a.form.controls.Label8, Root() + "/main/PIC/");

    // The first start ended inside main/PRG. Going back to root lets the last check show that a
    // failed change of folder moves nothing.
    fs::current_path(root);
    ui = RecordingOperator();
    Start(PeltoKey("MainDir=" + Root() + "/other\n"));
    ASSERT_EQ(ui.MessageTexts(), std::vector<std::string>{"Error, Program-Path: " + Root() +
                                                          "/other/PRG/ not found!"});
    EXPECT_EQ(fs::current_path(), root);
}

TEST_F(StartupTest, MissingKeyLeavesEveryFolderEmpty) {
    Application& a = Start("");
    EXPECT_EQ(ui.MessageTexts(), std::vector<std::string>{"Error, Program-Path:  not found!"});
    EXPECT_EQ(a.program.dirs.MainDir, "");
    // A key without a usable MainDir would still give "PIC/" here; with no key the subfolder names
    // are missing too.
    EXPECT_EQ(a.program.dirs.PicDir, "");
    // recover.ini without a folder lands in the current folder.
    EXPECT_EQ(Read(root / "recover.ini"), "[Settings]\r\ntype=0\r\n");
    // Empty, not "------": the step that copies the picture folder into the label did run.
    EXPECT_EQ(a.form.controls.Label8, "");
}

// The same empty main folder passes in MainDirDerivations, where root/Dicom was made beforehand.
TEST_F(StartupTest, EmptyMainDirWithoutDicomFolderStopsStartUp) {
    Application& a = Start(PeltoKey("MainDir=\n"));
    EXPECT_EQ(ui.MessageTexts(), std::vector<std::string>{"Unable to create directory"});
    EXPECT_EQ(ui.messages[0].kind, MessageKind::Error);
    EXPECT_EQ(a.form.controls.Label8, "------");  // the remaining steps were skipped
}

TEST_F(StartupTest, ValueOfAnotherTypeIsShownAndSkipsTheRest) {
    Application& a = Start(PeltoKey("MainDir=dword:00000001\n"));
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].kind, MessageKind::Error);
    EXPECT_NE(ui.messages[0].text.find("MainDir"), std::string::npos);
    EXPECT_EQ(a.form.controls.Label8, "------");
    // A start without any key does write this file into the current folder, so its absence shows
    // that the settings step was not reached.
    EXPECT_FALSE(fs::exists(root / "recover.ini"));
}

// Picture paths gain a missing final slash, while the database path is taken as written. Without
// NetSmallPicPath all three folders stay local, even though netdb exists. With both values present
// each is judged alone: a missing netpic folder falls back to main/PIC/ while netsmall is still
// used.
TEST_F(StartupTest, NetworkPathsNeedBothPictureValues) {
    for (const char* d : {"netpic", "netsmall", "netdb"})
        fs::create_directories(root / d);
    const std::string r = Root();
    struct Case {
        std::string lines;
        std::string pic, small, db;
    } cases[] = {
        {"NetPicPath=" + r + "/netpic\nNetSmallPicPath=" + r + "/netsmall\nNetDBPath=" + r +
             "/netdb\n",
         r + "/netpic/", r + "/netsmall/", r + "/netdb"},
        {"NetPicPath=" + r + "/netpic/\nNetSmallPicPath=" + r + "/netsmall\nNetDBPath=" + r +
             "/netdb/\n",
         r + "/netpic/", r + "/netsmall/", r + "/netdb/"},
        {"NetPicPath=" + r + "/netpic\nNetDBPath=" + r + "/netdb\n", r + "/main/PIC/",
         r + "/main/SMALLPIC/", r + "/main/DB/"},
        {"NetPicPath=" + r + "/missing\nNetSmallPicPath=" + r + "/netsmall\n", r + "/main/PIC/",
         r + "/netsmall/", r + "/main/DB/"},
    };
    for (const Case& c : cases) {
        fs::current_path(root);
        Application& a = StartInstalled(c.lines);
        EXPECT_EQ(a.program.dirs.PicDir, c.pic) << c.lines;
        EXPECT_EQ(a.program.dirs.SmallPicDir, c.small) << c.lines;
        EXPECT_EQ(a.program.dirs.DbDir, c.db) << c.lines;
    }
}

// The path ends at the first semicolon or line end, and a slash is added unless it is already the
// last character. Spaces are kept, so "/media/cd/ ; comment" becomes "/media/cd/ /".
TEST_F(StartupTest, ArchiveConfigFirstLine) {
    struct Case {
        std::string content;
        std::string path;
    } cases[] = {
        {"/media/cd;drive of the archive\nsecond", "/media/cd/"},
        {"/media/cd/ ; comment", "/media/cd/ /"},
        {"/media/cd\r\n", "/media/cd/"},
        {"/media/cd/", "/media/cd/"},
        {"", "/"},
        {";only a comment", "/"},
    };
    for (const Case& c : cases) {
        fs::current_path(root);
        Write(root / "main" / "PRG" / "Archiv.cfg", c.content);
        Application& a = StartInstalled();
        EXPECT_EQ(a.program.ArchivePath, c.path) << c.content;
        EXPECT_EQ(a.form.controls.ArchivPfadEditText, c.path);
    }
    fs::current_path(root);
    // No file leaves the path empty, unlike an empty file, which gives "/".
    fs::remove(root / "main" / "PRG" / "Archiv.cfg");
    Application& a = StartInstalled();
    EXPECT_EQ(a.program.ArchivePath, "");
    EXPECT_EQ(a.form.controls.ArchivPfadEditText, "");
}

// Start-up replaces an unreadable or negative type with 0 but leaves a 2 as it is. Closing stores
// the button's state instead, 0 when checked and 1 when not, so that 2 becomes 1.
TEST_F(StartupTest, RecoverTypeIsRestoredAndSaved) {
    const fs::path ini = root / "main" / "PRG" / "recover.ini";
    struct Case {
        const char* content;  // nullptr: no file
        bool medium;
        const char* afterStart;
        const char* afterClose;
    } cases[] = {
        {nullptr, true, "[Settings]\r\ntype=0\r\n", "[Settings]\r\ntype=0\r\n"},
        {"[Settings]\r\ntype=2\r\n", false, "[Settings]\r\ntype=2\r\n", "[Settings]\r\ntype=1\r\n"},
        {"[Settings]\r\ntype=abc\r\n", true, "[Settings]\r\ntype=0\r\n",
         "[Settings]\r\ntype=0\r\n"},
        {"[Settings]\r\ntype=-1\r\n", true, "[Settings]\r\ntype=0\r\n", "[Settings]\r\ntype=0\r\n"},
        {"[Settings]\r\ntype=0\r\n", true, "[Settings]\r\ntype=0\r\n", "[Settings]\r\ntype=0\r\n"},
    };
    for (const Case& c : cases) {
        fs::current_path(root);
        // The previous row's close left a file behind, and the nullptr row needs there to be none.
        fs::remove(ini);
        if (c.content)
            Write(ini, c.content);
        Application& a = StartInstalled();
        EXPECT_EQ(a.form.controls.RadioButton1Checked, c.medium) << (c.content ? c.content : "-");
        EXPECT_EQ(Read(ini), c.afterStart);
        a.form.FormClose();
        EXPECT_EQ(Read(ini), c.afterClose);
    }
}

TEST_F(StartupTest, UnwritableRecoverIniIsSwallowed) {
    // The program folder does not exist: nothing can be stored, start-up goes on.
    Application& a = Start(PeltoKey("MainDir=" + Root() + "/nothing\n"));
    EXPECT_TRUE(a.form.controls.RadioButton1Checked);
    // Changes the choice, so that closing has a new value to store and meets the missing folder
    // again.
    a.form.controls.RadioButton1Checked = false;
    a.form.FormClose();
    EXPECT_FALSE(fs::exists(root / "nothing" / "PRG" / "recover.ini"));
}

// The reads in flight of each kind of scan, from the program's key: a number from 0 up
// (beyond the most the run's memory holds: that most), else the kind's default.
TEST_F(StartupTest, ReadsInFlightComeFromTheRegistry) {
    if (std::getenv("DBR_READ_AHEAD") != nullptr)
        GTEST_SKIP() << "DBR_READ_AHEAD overrides the registry";
    using Reads = DbRecoverForm::ReadsInFlight;
    struct Case {
        std::string values;
        unsigned pictureTree, medium;
    };
    const Case cases[] = {
        {"", Reads::kDefault, Reads::kMediumDefault},
        {"ReadsInFlight=16\nMediumReadsInFlight=1\n", 16, 1},
        {"ReadsInFlight=0\nMediumReadsInFlight=0\n", 0, 0},
        {"ReadsInFlight=100000\n", Reads::kMax, Reads::kMediumDefault},
        {"ReadsInFlight=-3\nMediumReadsInFlight=many\n", Reads::kDefault, Reads::kMediumDefault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        ui = RecordingOperator();
        // The absolute MainDir makes the rows independent of the current folder, so this loop does
        // not reset it.
        Application& a = Start(PeltoKey("MainDir=" + Root() + "/inst\n" + c.values));
        EXPECT_EQ(a.form.readsInFlight.pictureTree, c.pictureTree);
        EXPECT_EQ(a.form.readsInFlight.medium, c.medium);
    }
    // Opening threads of their own only when more files are in flight than readers.
    EXPECT_EQ(Reads::For(64, 2).prepare, 2u);
    EXPECT_EQ(Reads::For(64, 2).open, 64u);
    EXPECT_EQ(Reads::For(2, 2).open, 0u);
    // The preparers are capped by the reads: one read in flight gives one preparer, though two are
    // offered.
    EXPECT_EQ(Reads::For(1, 2).prepare, 1u);
    EXPECT_EQ(Reads::For(1, 2).open, 0u);
}

}  // namespace
}  // namespace dbr::testing
