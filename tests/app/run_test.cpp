#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "app_fixture.h"

namespace dbr::testing {
namespace {

// Records what the scans hand to the registration step.
class FakeRegistration : public RegistrationStep {
  public:
    explicit FakeRegistration(DbRecoverForm& form) : form_(form) {}
    void BeginRegistration() override { ++begins; }
    void RegisterFile(const std::string& path, const std::string& name) override {
        files.push_back({path, name});
        if (name == failOn)
            throw std::runtime_error("disk on fire");
        if (addEvery > 0 && files.size() % addEvery == 0)
            form_.CountAdded();
    }
    int begins = 0;
    std::vector<std::pair<std::string, std::string>> files;
    std::string failOn;
    size_t addEvery = 0;

  private:
    DbRecoverForm& form_;
};

class RunTest : public AppTest {
  protected:
    Application& Install() {
        Application& a = StartInstalled();
        reg = std::make_unique<FakeRegistration>(a.form);
        a.form.SetRegistrationStep(reg.get());
        ui = RecordingOperator();
        return a;
    }
    std::vector<fs::path> LogFiles() const {
        std::vector<fs::path> files;
        if (fs::exists(root / "main" / "PRG" / "RecoverLog"))
            for (auto& e : fs::directory_iterator(root / "main" / "PRG" / "RecoverLog"))
                files.push_back(e.path());
        return files;
    }
    std::unique_ptr<FakeRegistration> reg;
};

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

TEST_F(RunTest, EmptyMediumFolderFinishesWithZeroCountsAndALogFile) {
    Application& a = Install();
    fs::create_directories(root / "cd");
    a.form.controls.ArchivPfadEditText = Root() + "/cd";
    EXPECT_EQ(a.form.StartBitBtnClick(), RunOutcome::Finished);
    EXPECT_EQ(ui.MessageTexts(),
              (std::vector<std::string>{"Not found :" + Root() + "/cd/worm.dat", "Finished"}));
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
    a.form.controls.ArchivPfadEditText = Root() + "/cd/";
    reg->addEvery = 1;
    EXPECT_EQ(a.form.StartBitBtnClick(), RunOutcome::Finished);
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
    EXPECT_EQ(reg->files[0].first, Root() + "/main/PIC/0/0/i1.000");
    EXPECT_EQ(reg->files[1].first, Root() + "/main/PIC/F/F/I2.000");
    EXPECT_EQ(a.form.counters.FileCount, 2);
}

TEST_F(RunTest, TwoRunsAndTheSecondLogFileHoldsBoth) {
    Application& a = Install();
    Write(root / "main" / "PIC" / "3" / "A" / "i1.000", "x");
    a.form.controls.RadioButton1Checked = false;
    ASSERT_EQ(a.form.StartBitBtnClick(), RunOutcome::Finished);
    clock.Advance(1000);
    ASSERT_EQ(a.form.StartBitBtnClick(), RunOutcome::Finished);
    EXPECT_EQ(a.form.controls.Label3, "1");  // counters start again at 0
    EXPECT_EQ(reg->begins, 2);
    auto files = LogFiles();
    ASSERT_GE(files.size(), 1u);
    std::sort(files.begin(), files.end());
    const std::string last = Read(files.back());
    const std::string oneRun = Root() +
                               "/main/PIC/3/A/i1.000\r\n\r\nFiles: 1\r\n"
                               "Images added to DB: 0\r\nImages skipped: 0\r\n";
    EXPECT_EQ(last, oneRun + oneRun);
}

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
    ui.onProcessMessages = [&] {
        if (a.form.running() && a.form.counters.FileCount >= 2)
            a.form.RequestStop();
    };
    a.form.controls.RadioButton1Checked = false;
    EXPECT_EQ(a.form.StartBitBtnClick(), RunOutcome::Stopped);
    EXPECT_EQ(a.form.counters.FileCount, 2);
    EXPECT_TRUE(ui.MessageTexts().empty());  // no "Finished"
    EXPECT_EQ(LogFiles().size(), 1u);
}

TEST_F(RunTest, LogFileNameReplacesCharactersFileNamesCannotHold) {
    Application& a = Install();
    a.program.shortDate = DateFormat("M/d/yyyy", '/');
    const std::string name = a.form.RunLogFileName();
    const std::string expected = Root() + "/main/PRG/RecoverLog/Recover_";
    ASSERT_EQ(name.substr(0, expected.size()), expected);
    const std::string rest = name.substr(expected.size());
    EXPECT_EQ(rest.find('/'), std::string::npos) << rest;
    EXPECT_EQ(rest.substr(rest.size() - 4), ".txt");
    EXPECT_EQ(rest[rest.size() - 7], '.');  // hh.nn.ss
    EXPECT_EQ(rest[rest.size() - 10], '.');
}

}  // namespace
}  // namespace dbr::testing
