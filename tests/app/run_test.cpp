/*
 * Drives the main form through whole runs and checks what a run visits, counts, shows and logs.
 * FakeRegistration takes the place of the registration step, so the files need no image content;
 * it records each call and, when told to, raises the added count or throws. Install() starts a
 * program and connects the fake, then the test sets the form's controls, calls StartBitBtnClick()
 * and compares outcome, messages, log lines and saved log files. The folder below root lasts for
 * the whole test, so a loop that calls Install() again deletes the files that would disturb its
 * next round.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "app_fixture.h"

namespace dbr::testing {
namespace {

// Records what the scans hand to the registration step.
class FakeRegistration : public RegistrationStep {
  public:
    explicit FakeRegistration(DbRecoverForm& form) : form_(form) {}
    void BeginRegistration() override { ++begins; }
    // The file is recorded before anything else happens, so a file that makes the step throw is in
    // the list too, and files.size() already includes it below.
    void RegisterFile(const std::string& path, const std::string& name) override {
        files.push_back({path, name});
        labels.push_back(form_.program.MediumLabel);
        totals.push_back(form_.filesToVisit);
        // A run sets its counters to 0 when it starts, so a count given beforehand would be lost;
        // the first file puts it in place instead.
        if (files.size() == 1 && addedBefore > 0)
            form_.counters.AddedCount = addedBefore;
        if (name == failOn)
            throw std::runtime_error("disk on fire");
        // With 3, files 3, 6 and 9 count as added. 0 adds none, and is tested first because the
        // remainder of a division by 0 is undefined.
        if (addEvery > 0 && files.size() % addEvery == 0)
            form_.CountAdded();
    }
    int begins = 0;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> labels;  // the medium label as each file met it
    std::vector<int32_t> totals;      // the files to visit as each file met it
    std::string failOn;
    size_t addEvery = 0;
    int32_t addedBefore = 0;  // the added count that the first file finds

  private:
    // The fake reads and changes this form's state, so it has to be connected to the same form
    // that it was built with.
    DbRecoverForm& form_;
};

class RunTest : public AppTest {
  protected:
    // The form gets only a plain pointer, and the fixture keeps the fake alive for the runs. The
    // operator is replaced last, so that messages from the program's start don't show up in a
    // test's checks; a test sets its callbacks after this call.
    Application& Install() {
        Application& a = StartInstalled();
        reg = std::make_unique<FakeRegistration>(a.form);
        a.form.SetRegistrationStep(reg.get());
        ui = RecordingOperator();
        return a;
    }
    std::vector<fs::path> LogFiles() const {
        std::vector<fs::path> files;
        // The folder doesn't exist until a log has been saved, and iterating over a missing one
        // would throw. The order of the result is unspecified, so tests must not rely on it.
        if (fs::exists(root / "main" / "PRG" / "RecoverLog"))
            for (auto& e : fs::directory_iterator(root / "main" / "PRG" / "RecoverLog"))
                files.push_back(e.path());
        return files;
    }
    std::unique_ptr<FakeRegistration> reg;
};

// The path is checked before anything else starts: without a valid one there is no registration,
// no log line and no log file. The message carries the path as typed, which is nothing at all in
// the first try.
TEST_F(RunTest, MissingMediumPathStopsBeforeTheScan) {
    Application& a = Install();
    EXPECT_EQ(a.form.StartBitBtnClick(), RunOutcome::NotStarted);
    EXPECT_EQ(ui.MessageTexts(), std::vector<std::string>{"Path not found :"});
    EXPECT_TRUE(std::any_of(ui.calls.begin(), ui.calls.end(),
                            [](auto& c) { return c.kind == RecordingOperator::CallKind::Beep; }));
    EXPECT_EQ(reg->begins, 0);
    EXPECT_TRUE(LogFiles().empty());
    EXPECT_TRUE(LogLines().empty());

    a.form.controls.ArchivPfadEditText = Root() + "/nowhere";
    EXPECT_EQ(a.form.StartBitBtnClick(), RunOutcome::NotStarted);
    EXPECT_EQ(ui.messages.back().text, "Path not found :" + Root() + "/nowhere");
}

// A missing worm.dat is reported but doesn't stop the run, and a scan without files still begins
// the registration once and saves its three summary lines.
TEST_F(RunTest, EmptyMediumFolderFinishesWithZeroCountsAndALogFile) {
    Application& a = Install();
    fs::create_directories(root / "cd");
    a.form.controls.ArchivPfadEditText = Root() + "/cd";
    EXPECT_EQ(a.form.StartBitBtnClick(), RunOutcome::Finished);
    EXPECT_EQ(ui.MessageTexts(),
              (std::vector<std::string>{"Not found :" + Root() + "/cd/worm.dat", "Finished"}));
    // The program's own copy of the path gets a closing slash, while the edit field is left alone.
    EXPECT_EQ(a.program.ArchivePath, Root() + "/cd/");
    EXPECT_EQ(a.form.controls.ArchivPfadEditText, Root() + "/cd");  // kept as typed
    EXPECT_TRUE(a.program.MediaMode);
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{"Files: 0", "Images added to DB: 0", "Images skipped: 0"}));
    auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Read(files[0]), "Files: 0\r\nImages added to DB: 0\r\nImages skipped: 0\r\n");
    EXPECT_EQ(reg->begins, 1);
}

TEST_F(RunTest, MediumRunVisitsMatchingFilesOnly) {
    Application& a = Install();
    for (const char* f : {"i0012345.000", "I0012346.000", "x1.000", ".i9.000", "i2.001"})
        Write(root / "cd" / f, "x");
    fs::create_directories(root / "cd" / "i3.000");
    fs::create_directories(root / "cd" / "sub");
    Write(root / "cd" / "sub" / "i4.000", "x");
    Write(root / "cd" / "worm.dat", "MEDIUM 7\r\nsecond line\r\n");
    // This time the path is typed with its closing slash, and the visited paths must not get a
    // second one.
    a.form.controls.ArchivPfadEditText = Root() + "/cd/";
    reg->addEvery = 1;
    EXPECT_EQ(a.form.StartBitBtnClick(), RunOutcome::Finished);
    // Only the first line of worm.dat is the label, without its line end.
    EXPECT_EQ(a.program.MediumLabel, "MEDIUM 7");
    EXPECT_EQ(a.form.controls.Label1, "MEDIUM 7");
    EXPECT_EQ(a.form.controls.Label3, "2");
    EXPECT_EQ(a.form.controls.Label5, "2");
    std::vector<std::string> names;
    for (auto& f : reg->files) {
        EXPECT_EQ(f.first, Root() + "/cd/" + f.second);
        names.push_back(f.second);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"I0012346.000", "i0012345.000"}));
    // Each file: its path, then one empty line.
    auto lines = LogLines();
    // Two files with two lines each, then the three summary lines: 2 * 2 + 3 = 7.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "Files: 2");
}

TEST_F(RunTest, PictureFolderRunSearchesAll256Folders) {
    Application& a = Install();
    Write(root / "main" / "PIC" / "0" / "0" / "i1.000", "x");
    Write(root / "main" / "PIC" / "F" / "F" / "I2.000", "x");
    Write(root / "main" / "PIC" / "f" / "0" / "i3.000", "x");  // lower-case folder: not searched
    a.form.controls.RadioButton1Checked = false;
    EXPECT_EQ(a.form.StartBitBtnClick(), RunOutcome::Finished);
    EXPECT_FALSE(a.program.MediaMode);
    ASSERT_EQ(reg->files.size(), 2u);
    // The folders are searched in ascending order, so 0/0 comes before F/F.
    EXPECT_EQ(reg->files[0].first, Root() + "/main/PIC/0/0/i1.000");
    EXPECT_EQ(reg->files[1].first, Root() + "/main/PIC/F/F/I2.000");
    EXPECT_EQ(a.form.counters.FileCount, 2);
}

// Each run saves the whole log since program start under the date and time of its
// end: a second run, a second later, writes a second file holding both runs.
TEST_F(RunTest, TwoRunsAndTheSecondLogFileHoldsBoth) {
    Application& a = Install();
    Write(root / "main" / "PIC" / "3" / "A" / "i1.000", "x");
    a.form.controls.RadioButton1Checked = false;
    // The time that follows the date isn't known in advance, so only the part before it is
    // compared.
    const std::string prefix =
        Root() + "/main/PRG/RecoverLog/Recover_" + a.program.shortDate.Format(Today()) + "_";
    const std::string oneRun = Root() +
                               "/main/PIC/3/A/i1.000\r\n\r\nFiles: 1\r\n"
                               "Images added to DB: 0\r\nImages skipped: 0\r\n";
    ASSERT_EQ(a.form.StartBitBtnClick(), RunOutcome::Finished);
    auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    const fs::path first = files[0];
    EXPECT_EQ(first.string().substr(0, prefix.size()), prefix);
    EXPECT_EQ(Read(first), oneRun);
    // The file name holds the time to the second.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (a.form.RunLogFileName() == first.string() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    ASSERT_EQ(a.form.StartBitBtnClick(), RunOutcome::Finished);
    EXPECT_EQ(a.form.controls.Label3, "1");  // counters start again at 0
    EXPECT_EQ(reg->begins, 2);
    files = LogFiles();
    ASSERT_EQ(files.size(), 2u);
    // The listing has no fixed order, so the new file is the one that isn't the first.
    const fs::path second = files[0] == first ? files[1] : files[0];
    EXPECT_EQ(second.string().substr(0, prefix.size()), prefix);
    EXPECT_EQ(Read(first), oneRun);  // the first file stays as it was
    EXPECT_EQ(Read(second), oneRun + oneRun);
}

// A run stops adding after 1,000,000 images, in either scan: the file that reaches the
// limit is the last one visited, in its folder and in every later one.
TEST_F(RunTest, RunStopsAfterAMillionAddedImages) {
    for (const bool medium : {true, false}) {
        SCOPED_TRACE(medium ? "medium" : "pic");
        Application& a = Install();
        // In the medium round i4.000 lies outside the scanned folder. In the other it lies in the
        // next folder, 0/1, and shows that the limit also ends the scan of later folders.
        const fs::path folder1 = medium ? root / "cd" : root / "main" / "PIC" / "0" / "0";
        for (const char* f : {"i1.000", "i2.000", "i3.000"})
            Write(folder1 / f, "x");
        Write(root / "main" / "PIC" / "0" / "1" / "i4.000", "x");
        a.form.controls.RadioButton1Checked = medium;
        a.form.controls.ArchivPfadEditText = (root / "cd").string();
        reg->addEvery = 1;
        // The first file finds 999,998 and makes it 999,999, the second reaches 1,000,000, and the
        // third and fourth are never visited. Which names come first depends on the listing, so
        // only their number is checked.
        reg->addedBefore = DbRecoverForm::kMaxAddedPerRun - 2;
        EXPECT_EQ(a.form.StartBitBtnClick(), RunOutcome::Finished);
        EXPECT_EQ(reg->files.size(), 2u);
        EXPECT_EQ(a.form.counters.FileCount, 2);
        EXPECT_EQ(a.form.controls.Label5, "1000000");
        const auto lines = LogLines();
        // The summary is read from the end of the log, and with fewer than three lines the
        // unsigned index would wrap around.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 3], "Files: 2");
        EXPECT_EQ(lines[lines.size() - 2], "Images added to DB: 1000000");
        // The next round uses the same root, where these files would be visited again.
        fs::remove_all(root / "cd");
        fs::remove_all(root / "main" / "PIC");
    }
}

// A medium whose worm.dat is empty or missing keeps the label of the medium before it,
// which its files' keys then carry.
TEST_F(RunTest, MediumWithoutALabelKeepsThePreviousLabel) {
    // One application serves all three media, since the label lives in the program. Calling
    // Install() within the loop would lose the label that the second and third medium are to keep.
    Application& a = Install();
    Write(root / "cd1" / "worm.dat", "CD-0001\r\n");
    Write(root / "cd2" / "worm.dat", "");
    fs::create_directories(root / "cd3");
    struct Case {
        const char* folder;
        std::vector<std::string> messages;
    };
    // An empty worm.dat passes without a message, while a missing one is reported; the label is
    // kept in both cases.
    const Case cases[] = {
        {"cd1", {"Finished"}},
        {"cd2", {"Finished"}},
        {"cd3", {"Not found :" + Root() + "/cd3/worm.dat", "Finished"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        Write(root / c.folder / "i1.000", "x");
        a.form.controls.ArchivPfadEditText = (root / c.folder).string();
        ui = RecordingOperator();
        reg->labels.clear();
        EXPECT_EQ(a.form.StartBitBtnClick(), RunOutcome::Finished);
        EXPECT_EQ(ui.MessageTexts(), c.messages);
        EXPECT_EQ(a.program.MediumLabel, "CD-0001");
        EXPECT_EQ(a.form.controls.Label1, "CD-0001");
        // Checks the label at the moment the file was registered, not just after the run, because
        // that is when it enters the key.
        EXPECT_EQ(reg->labels, std::vector<std::string>{"CD-0001"});
    }
}

// Asked to, a scan lists its folders first and knows from its first file how many it
// will visit; without, it does not list them twice.
TEST_F(RunTest, ScanCountsItsFilesFirstWhenAsked) {
    for (const bool count : {false, true}) {
        for (const bool medium : {true, false}) {
            SCOPED_TRACE(std::string(medium ? "medium" : "pic") + (count ? ", counted" : ""));
            Application& a = Install();
            const fs::path folder = medium ? root / "cd" : root / "main" / "PIC" / "0" / "0";
            for (const char* f : {"i1.000", "i2.000", "x3.000"})
                Write(folder / f, "x");
            Write(root / "main" / "PIC" / "F" / "E" / "i4.000", "x");
            a.form.controls.RadioButton1Checked = medium;
            a.form.controls.ArchivPfadEditText = (root / "cd").string();
            a.form.countFilesFirst = count;
            EXPECT_EQ(a.form.StartBitBtnClick(), RunOutcome::Finished);
            // Uncounted scans leave the total at -1. Counted, the medium has i1 and i2, as x3
            // doesn't match, and the picture folder has i4 in F/E besides.
            const int32_t expected = count ? (medium ? 2 : 3) : -1;
            // One entry per visited file, all with the same value: the total was known before the
            // first file and didn't change on the way.
            EXPECT_EQ(reg->totals,
                      std::vector<int32_t>(size_t(a.form.counters.FileCount), expected));
            EXPECT_EQ(a.form.filesToVisit, expected);
            fs::remove_all(root / "cd");
            fs::remove_all(root / "main" / "PIC");
        }
    }
}

// A part K of N of a picture-folder run visits folder i (h1 * 16 + h2) only when
// i mod N == K - 1, and says so in its log; the N parts together visit every file once.
// 1 of 1 is the whole run, log and log file name alike.
TEST_F(RunTest, PartsOfAPictureFolderRunShareTheFoldersOut) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // A multiset, so that a file visited twice makes the comparison fail instead of vanishing.
    std::multiset<std::string> all;
    for (int i = 0; i < 256; ++i) {
        const fs::path folder =
            root / "main" / "PIC" / std::string(1, kHex[i / 16]) / std::string(1, kHex[i % 16]);
        // Folders 0, 5, ... 255 hold two files, which makes 256 + 52 = 308. Because of i * 10 + n
        // no name occurs twice: folder 5 holds i50.000 and i51.000, folder 6 holds i60.000.
        for (int n = 0; n < (i % 5 == 0 ? 2 : 1); ++n) {  // some folders hold two files
            const fs::path file = folder / ("i" + std::to_string(i * 10 + n) + ".000");
            Write(file, "x");
            all.insert(file.string());
        }
    }
    // Counts back from the last slash: for .../PIC/3/A/i580.000 the character before it is A and
    // the one three before it is 3, so the folder is 3 * 16 + 10 = 58.
    auto folderOf = [](const std::string& path) {  // ".../PIC/h1/h2/name"
        const size_t name = path.rfind('/');
        return int(std::string_view(kHex).find(path[name - 3])) * 16 +
               int(std::string_view(kHex).find(path[name - 1]));
    };
    struct Visited {
        std::vector<std::string> files, log;
        std::string logFile;
    };
    // Every part runs in a newly started program, as a log holds everything since the start, and
    // without the earlier log files, so that the single file found afterwards is this run's.
    auto run = [&](DbRecoverForm::FolderPart part) {
        Application& a = Install();
        fs::remove_all(root / "main" / "PRG" / "RecoverLog");
        a.form.controls.RadioButton1Checked = false;
        a.form.picFolderPart = part;
        EXPECT_EQ(a.form.StartBitBtnClick(), RunOutcome::Finished);
        Visited v;
        for (const auto& file : reg->files)
            v.files.push_back(file.first);
        v.log = LogLines();
        const auto logFiles = LogFiles();
        EXPECT_EQ(logFiles.size(), 1u);
        if (!logFiles.empty())
            v.logFile = logFiles[0].filename().string();
        return v;
    };

    const Visited whole = run({});
    ASSERT_EQ(std::multiset<std::string>(whole.files.begin(), whole.files.end()), all);
    const Visited oneOfOne = run({1, 1});
    // Compared as lists, so the order of the visits must be the same too, not just the files.
    EXPECT_EQ(oneOfOne.files, whole.files);
    EXPECT_EQ(oneOfOne.log, whole.log);
    EXPECT_EQ(oneOfOne.logFile.find("_part"), std::string::npos) << oneOfOne.logFile;

    struct Case {
        int count;
        std::vector<int> indices;
        bool everyPart;  // the parts listed are all of them
    };
    // For 256 parts only the first and the last are run; they can't add up to all files, so
    // everyPart is false.
    for (const Case& c :
         {Case{2, {1, 2}, true}, Case{3, {1, 2, 3}, true}, Case{256, {1, 256}, false}}) {
        std::multiset<std::string> together;
        for (int index : c.indices) {
            const std::string part = std::to_string(index) + " of " + std::to_string(c.count);
            SCOPED_TRACE(part);
            const Visited v = run({index, c.count});
            // Counts the folders i from 0 to 255 with i mod N == K - 1. For three parts that is
            // 255 / 3 + 1 = 86, 254 / 3 + 1 = 85 and 253 / 3 + 1 = 85, together 256; part 256 of
            // 256 gets 0 / 256 + 1 = 1.
            const int folders = (255 - (index - 1)) / c.count + 1;
            ASSERT_FALSE(v.log.empty());
            EXPECT_EQ(v.log[0],
                      "Part " + part + ": " + std::to_string(folders) + " of 256 folders");
            EXPECT_EQ(v.log[v.log.size() - 3], "Files: " + std::to_string(v.files.size()));
            const std::string suffix =
                "_part" + std::to_string(index) + "of" + std::to_string(c.count) + ".txt";
            EXPECT_TRUE(v.logFile.ends_with(suffix)) << v.logFile;
            EXPECT_FALSE(v.files.empty());
            for (const std::string& file : v.files) {
                EXPECT_EQ(folderOf(file) % c.count, index - 1) << file;
                together.insert(file);
            }
            if (c.count == 2) {
                // Even and odd folders hold equally many files: 128 folders each, 26 of them with
                // a second file, so 154 of the 308.
                EXPECT_EQ(v.files.size() * 2, all.size());  // half each
            }
        }
        if (c.everyPart) {
            EXPECT_EQ(together, all) << "the parts of " << c.count;
        }
    }
}

// An exception from the registration step ends the run as Failed, with its text in an error box.
// The log shows the file's path but neither the empty line after it nor a summary, and no log file
// is saved. The form must not count as running afterwards.
TEST_F(RunTest, ErrorEscapingTheFileStepEndsTheRunWithoutSummary) {
    Application& a = Install();
    Write(root / "main" / "PIC" / "0" / "0" / "i1.000", "x");
    reg->failOn = "i1.000";
    a.form.controls.RadioButton1Checked = false;
    EXPECT_EQ(a.form.StartBitBtnClick(), RunOutcome::Failed);
    EXPECT_EQ(ui.MessageTexts(), std::vector<std::string>{"disk on fire"});
    EXPECT_EQ(ui.messages[0].kind, MessageKind::Error);
    EXPECT_TRUE(LogFiles().empty());
    EXPECT_EQ(LogLines(), std::vector<std::string>{Root() + "/main/PIC/0/0/i1.000"});
    EXPECT_FALSE(a.form.running());
}

TEST_F(RunTest, CloseDuringARunEndsAfterTheCurrentFileAndSavesTheLog) {
    Application& a = Install();
    for (int i = 0; i < 5; ++i)
        Write(root / "main" / "PIC" / "0" / "0" / ("i" + std::to_string(i) + ".000"), "x");
    clock.SetStep(1000);  // every file takes long enough for the window to be serviced
    // The request arrives while the second file is the latest one counted, and FileCount staying
    // at 2 shows that no third one was begun.
    ui.onProcessMessages = [&] {
        if (a.form.running() && a.form.counters.FileCount >= 2)
            a.form.RequestStop();
    };
    a.form.controls.RadioButton1Checked = false;
    EXPECT_EQ(a.form.StartBitBtnClick(), RunOutcome::Stopped);
    EXPECT_EQ(a.form.counters.FileCount, 2);
    EXPECT_TRUE(ui.MessageTexts().empty());  // no "Finished"
    // Unlike a run that failed, a stopped one still saves its log.
    EXPECT_EQ(LogFiles().size(), 1u);
}

TEST_F(RunTest, LogFileNameReplacesCharactersFileNamesCannotHold) {
    Application& a = Install();
    // A date such as 3/5/2004 would put slashes into the name and so point to folders that don't
    // exist.
    a.program.shortDate = DateFormat("M/d/yyyy", '/');
    const std::string name = a.form.RunLogFileName();
    const std::string expected = Root() + "/main/PRG/RecoverLog/Recover_";
    ASSERT_EQ(name.substr(0, expected.size()), expected);
    // Only the part after the known prefix is checked, since the folders before it do contain
    // slashes.
    const std::string rest = name.substr(expected.size());
    EXPECT_EQ(rest.find('/'), std::string::npos) << rest;
    EXPECT_EQ(rest.substr(rest.size() - 4), ".txt");
    // Counted from the end, as the length of the date varies: in 12.34.56.txt the extension takes
    // 4 characters and the seconds 2, so the dots stand 7 and 10 places from the end.
    EXPECT_EQ(rest[rest.size() - 7], '.');  // hh.nn.ss
    EXPECT_EQ(rest[rest.size() - 10], '.');
}

}  // namespace
}  // namespace dbr::testing
