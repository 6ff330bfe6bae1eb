#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string_view>
#include <thread>

#include "app/window/main_window.h"
#include "app/window/window_main.h"
#include "database/archive_schema.h"
#include "platform/clock.h"
#include "tests/database/engine_test_support.h"

namespace dbr {
namespace {

namespace fs = std::filesystem;

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved = fs::current_path();
        root = fs::temp_directory_path() / ("dbr_window_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "main" / "PRG");
        fs::copy_file(fs::path(DBR_SOURCE_DIR) / "data" / "pool.dat",
                      root / "main" / "PRG" / "pool.dat");
        db.CreateTables(ArchiveSchema());
        app = std::make_unique<Application>(
            ui, *runClock,
            RegistryFile::Parse("[HKEY_LOCAL_MACHINE\\SOFTWARE\\NORLA\\PELTO\\1.0]\nMainDir=" +
                                (root / "main").string() +
                                "\n[Table Engine\\Aliases]\ndicomdb=" + db.definition() + "\n"));
        ui.messageHandler = [this](const MessageBoxRequest& r) {
            messages.push_back(r.text);
            return r.defaultButton;
        };
        window = std::make_unique<TDbRecoverForm>(*app, ui);
        app->Start();
        window->LoadControlsFromCore();
        window->show();
    }
    void TearDown() override {
        window.reset();
        app.reset();
        fs::current_path(saved);
        fs::remove_all(root);
    }
    template <typename T>
    T* Find(const char* name) {
        T* w = window->findChild<T*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    fs::path root, saved;
    test::TestDatabase db{test::Backend::SQLite};
    QtOperator ui;
    SteadyClock clock;
    Clock* runClock = &clock;  // the program's clock
    std::unique_ptr<Application> app;
    std::unique_ptr<TDbRecoverForm> window;
    std::vector<std::string> messages;
};

TEST_F(WindowTest, ControlsHaveTheirNamesCaptionsAndPlaces) {
    EXPECT_EQ(window->windowTitle(), "Pelto DU-Vozuzer-Tool");
    EXPECT_EQ(window->size(), QSize(631, 478));
    struct Geometry {
        const char* name;
        QRect rect;  // a width or height of 0 is not fixed
    } places[] = {
        {"Panel1", {0, 456, 631, 22}},        {"Label1", {4, 4, 216, 13}},
        {"Label2", {224, 4, 0, 0}},           {"Label3", {252, 4, 0, 0}},
        {"Label4", {304, 4, 0, 0}},           {"Label5", {412, 4, 0, 0}},
        {"Label6", {452, 4, 0, 0}},           {"Label7", {536, 4, 0, 0}},
        {"Memo1", {188, 24, 429, 409}},       {"GroupBox1", {8, 20, 169, 265}},
        {"RadioButton1", {8, 24, 0, 0}},      {"Label9", {8, 48, 0, 0}},
        {"ArchivPfadEdit", {8, 64, 145, 21}}, {"Bevel1", {8, 104, 153, 0}},
        {"RadioButton2", {8, 124, 0, 0}},     {"Label8", {28, 148, 0, 0}},
        {"Bevel2", {8, 180, 153, 0}},         {"StartBitBtn", {8, 208, 149, 25}},
    };
    for (const Geometry& g : places) {
        QWidget* w = Find<QWidget>(g.name);
        if (!w)
            continue;
        EXPECT_EQ(w->pos(), g.rect.topLeft()) << g.name;
        if (g.rect.width() > 0) {
            EXPECT_EQ(w->width(), g.rect.width()) << g.name;
        }
        if (g.rect.height() > 0) {
            EXPECT_EQ(w->height(), g.rect.height()) << g.name;
        }
    }
    struct Caption {
        const char* name;
        const char* text;
    } captions[] = {{"Label2", "Files:"},
                    {"Label3", "0"},
                    {"Label4", "Images added to DB:"},
                    {"Label5", "0"},
                    {"Label6", "Images skipped:"},
                    {"Label7", "0"},
                    {"Label9", "Media Drive"},
                    {"Label1", ""}};
    for (const Caption& c : captions)
        EXPECT_EQ(Find<QLabel>(c.name)->text(), c.text) << c.name;
    EXPECT_EQ(Find<QGroupBox>("GroupBox1")->title(), "Recover Type");
    EXPECT_EQ(Find<QRadioButton>("RadioButton1")->text(), "Rescan CD/DVD");
    EXPECT_EQ(Find<QRadioButton>("RadioButton2")->text(), "Rescan Pic-Folder");
    EXPECT_EQ(Find<QLabel>("Label8")->text().toStdString(), (root / "main").string() + "/PIC/");
    auto* start = Find<QPushButton>("StartBitBtn");
    EXPECT_EQ(start->text(), "Start");
    EXPECT_TRUE(start->isDefault());
    EXPECT_TRUE(Find<QRadioButton>("RadioButton1")->isChecked());
    auto* memo = Find<QListView>("Memo1");
    EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(memo->editTriggers(), QAbstractItemView::NoEditTriggers);
}

TEST_F(WindowTest, StartWithAMissingMediumShowsPathNotFound) {
    QTest::mouseClick(Find<QPushButton>("StartBitBtn"), Qt::LeftButton);
    EXPECT_EQ(messages, std::vector<std::string>{"Path not found :"});
    EXPECT_TRUE(Find<QPushButton>("StartBitBtn")->isEnabled());
}

TEST_F(WindowTest, PictureFolderRunUpdatesTheCountersAndTheLog) {
    fs::create_directories(root / "main" / "PIC" / "7" / "7");
    for (int i = 0; i < 3; ++i)
        std::ofstream(root / "main" / "PIC" / "7" / "7" / ("i" + std::to_string(i) + ".000"))
            << "x";
    QTest::mouseClick(Find<QRadioButton>("RadioButton2"), Qt::LeftButton);
    QTest::mouseClick(Find<QPushButton>("StartBitBtn"), Qt::LeftButton);
    EXPECT_EQ(messages, std::vector<std::string>{"Finished"});
    EXPECT_EQ(Find<QLabel>("Label3")->text(), "3");
    auto* memo = Find<QListView>("Memo1");
    const int rows = memo->model()->rowCount();
    ASSERT_GE(rows, 9);  // each file's path, the reader's lines, an empty line; the summary
    EXPECT_TRUE(memo->model()->index(0, 0).data().toString().startsWith(
        QString::fromStdString((root / "main" / "PIC" / "7" / "7").string() + "/i")));
    EXPECT_EQ(memo->model()->index(rows - 1, 0).data().toString(), "Images skipped: 0");
}

// During a run the controls it was started with are greyed (a switch of the recover
// type mid-run would be saved for the next run); the medium label shows whole in the
// status line, a longer one kept at both ends; two runs in one second get two log files.
TEST_F(WindowTest, ARunGreysItsControlsShowsTheWholeLabelAndKeepsEachLog) {
    const fs::path medium = root / "medium";
    fs::create_directories(medium);
    std::ofstream(medium / "worm.dat") << "PELTO-CD-0001\r\n";
    for (int i = 0; i < 3; ++i)
        std::ofstream(medium / ("i000000" + std::to_string(i) + ".000")) << "x";
    Find<QLineEdit>("ArchivPfadEdit")->setText(QString::fromStdString(medium.string()));
    const char* const controls[] = {"StartBitBtn", "RadioButton1", "RadioButton2", "ArchivPfadEdit",
                                    "Label9"};
    std::vector<std::string> enabledDuringRun;
    const auto sync = ui.beforeProcessing;
    ui.beforeProcessing = [&] {
        sync();
        for (const char* name : controls) {
            if (window->findChild<QWidget*>(name)->isEnabled())
                enabledDuringRun.push_back(name);
        }
    };
    for (int run = 0; run < 2; ++run)
        QTest::mouseClick(Find<QPushButton>("StartBitBtn"), Qt::LeftButton);
    ui.beforeProcessing = sync;
    EXPECT_EQ(messages, (std::vector<std::string>{"Finished", "Finished"}));
    EXPECT_EQ(enabledDuringRun, std::vector<std::string>{});
    for (const char* name : controls)
        EXPECT_TRUE(Find<QWidget>(name)->isEnabled()) << name;
    EXPECT_EQ(Find<QLabel>("Label1")->text(), "PELTO-CD-0001");
    size_t logs = 0;
    for (const auto& entry : fs::directory_iterator(root / "main" / "PRG" / "RecoverLog")) {
        (void)entry;
        ++logs;
    }
    EXPECT_EQ(logs, 2u);

    const std::string longLabel = "PELTO-ARCHIVE-CARDIOLOGY-DEPARTMENT-NORTH-WING-2026-CD-000123";
    app->form.controls.Label1 = longLabel;
    window->SyncFromCore();
    auto* label1 = Find<QLabel>("Label1");
    EXPECT_EQ(label1->toolTip().toStdString(), longLabel);
    const QString shown = label1->text();
    EXPECT_TRUE(shown.startsWith("PELTO-")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("000123")) << shown.toStdString();
    EXPECT_LE(label1->fontMetrics().horizontalAdvance(shown), label1->width());
}

// The program's texts are code page 1252: the window shows a euro sign (byte 0x80) as
// the euro sign, and a euro sign typed into the medium path is that byte.
TEST_F(WindowTest, TextsAreShownAndTakenInCodePage1252) {
    fs::create_directories(root / "main" / "PIC" / "7" / "7");
    std::ofstream(root / "main" / "PIC" / "7" / "7" / "i\x80.000") << "x";
    QTest::mouseClick(Find<QRadioButton>("RadioButton2"), Qt::LeftButton);
    QTest::mouseClick(Find<QPushButton>("StartBitBtn"), Qt::LeftButton);
    auto* memo = Find<QListView>("Memo1");
    ASSERT_GT(memo->model()->rowCount(), 0);
    EXPECT_TRUE(memo->model()->index(0, 0).data().toString().endsWith(
        QString::fromUtf8("/7/7/i\u20AC.000")))
        << memo->model()->index(0, 0).data().toString().toStdString();

    fs::create_directories(root / "cd\x80");
    Find<QLineEdit>("ArchivPfadEdit")
        ->setText(QString::fromStdString(root.string()) + QString::fromUtf8("/cd\u20AC"));
    QTest::mouseClick(Find<QRadioButton>("RadioButton1"), Qt::LeftButton);
    messages.clear();
    QTest::mouseClick(Find<QPushButton>("StartBitBtn"), Qt::LeftButton);
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Not found :" + (root / "cd\x80" / "worm.dat").string(), "Finished"}));
}

// Start is the default button: Enter where no control takes it starts a run.
TEST_F(WindowTest, EnterInTheMediaDriveFieldOrOnARadioButtonStartsARun) {
    fs::create_directories(root / "cd");
    fs::create_directories(root / "main" / "PIC" / "7" / "7");
    std::ofstream(root / "main" / "PIC" / "7" / "7" / "i1.000") << "x";
    struct Case {
        const char* widget;
        Qt::Key key;
        std::vector<std::string> messages;
    };
    const std::string worm = (root / "cd" / "worm.dat").string();
    const Case cases[] = {
        {"ArchivPfadEdit", Qt::Key_Return, {"Not found :" + worm, "Finished"}},
        {"ArchivPfadEdit", Qt::Key_Enter, {"Not found :" + worm, "Finished"}},
        {"RadioButton1", Qt::Key_Return, {"Not found :" + worm, "Finished"}},
        {"RadioButton2", Qt::Key_Return, {"Finished"}},
        {"RadioButton2", Qt::Key_Enter, {"Finished"}},
    };
    auto* edit = Find<QLineEdit>("ArchivPfadEdit");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.widget);
        edit->setText(QString::fromStdString((root / "cd").string()));
        auto* target = Find<QWidget>(c.widget);
        if (auto* radio = qobject_cast<QRadioButton*>(target))
            QTest::mouseClick(radio, Qt::LeftButton);
        target->setFocus();
        messages.clear();
        QTest::keyClick(target, c.key);
        EXPECT_EQ(messages, c.messages);
        EXPECT_TRUE(Find<QPushButton>("StartBitBtn")->isEnabled());
    }
    // A key with Ctrl held is not Enter for the default button.
    messages.clear();
    QTest::keyClick(edit, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(messages, std::vector<std::string>{});
}

// The run log is only read: Enter there starts nothing, with or without a line selected.
TEST_F(WindowTest, EnterInTheRunLogDoesNothing) {
    fs::create_directories(root / "main" / "PIC" / "7" / "7");
    std::ofstream(root / "main" / "PIC" / "7" / "7" / "i1.000") << "x";
    QTest::mouseClick(Find<QRadioButton>("RadioButton2"), Qt::LeftButton);
    QTest::mouseClick(Find<QPushButton>("StartBitBtn"), Qt::LeftButton);
    ASSERT_EQ(messages, std::vector<std::string>{"Finished"});
    auto* memo = Find<QListView>("Memo1");
    const int rows = memo->model()->rowCount();
    ASSERT_GT(rows, 0);
    memo->setFocus();
    for (const bool selected : {false, true}) {
        SCOPED_TRACE(selected ? "a line selected" : "no line selected");
        if (selected)
            memo->setCurrentIndex(memo->model()->index(0, 0));
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            messages.clear();
            QTest::keyClick(memo, key);
            EXPECT_EQ(messages, std::vector<std::string>{});
            EXPECT_EQ(memo->model()->rowCount(), rows);
        }
    }
}

// While a run visits its files, the bar under the run log shows the files done of the
// total that the run's listing found, the share and the time left; while it lists its
// folders it is busy; between runs it is hidden. The counters of the status line are
// those of a run without the bar.
class WindowProgressTest : public WindowTest {
  protected:
    // Every reading of the program's clock moves it on by 40 ms: the run repaints the
    // window every few files.
    WindowProgressTest() { runClock = &manualClock; }
    ManualClock manualClock{0, 40};
};

TEST_F(WindowProgressTest, TheBarShowsTheFilesDoneOfTheTotalAndTheTimeLeft) {
    constexpr int kFiles = 40;
    for (int i = 0; i < kFiles; ++i) {
        const fs::path folder = root / "main" / "PIC" / (i % 2 ? "3" : "C") / "A";
        fs::create_directories(folder);
        std::ofstream(folder / ("i" + std::to_string(i) + ".000")) << "x";
    }
    auto* bar = Find<QProgressBar>("ProgressBar");
    EXPECT_TRUE(bar->isHidden());
    struct Shown {
        bool visible;
        int maximum, value;
        std::string text;
    };
    std::vector<Shown> shown;
    const auto sync = ui.beforeProcessing;
    ui.beforeProcessing = [&] {
        sync();
        shown.push_back(
            {bar->isVisible(), bar->maximum(), bar->value(), bar->text().toStdString()});
    };
    QTest::mouseClick(Find<QRadioButton>("RadioButton2"), Qt::LeftButton);
    QTest::mouseClick(Find<QPushButton>("StartBitBtn"), Qt::LeftButton);
    ASSERT_EQ(messages, std::vector<std::string>{"Finished"});

    ASSERT_GE(shown.size(), 3u);
    EXPECT_TRUE(shown.front().visible);
    EXPECT_EQ(shown.front().maximum, 0);  // busy: the run lists its folders first
    const std::regex counted(
        "([0-9]+)/40 files \\(([0-9]+) %\\)(  ETA [0-9]+ s|  ETA [0-9]+ min [0-9]{2} s)?");
    int counts = 0, withTimeLeft = 0, last = -1;
    for (const Shown& s : shown) {
        std::smatch m;
        if (!std::regex_match(s.text, m, counted))
            continue;
        SCOPED_TRACE(s.text);
        ++counts;
        EXPECT_TRUE(s.visible);
        EXPECT_EQ(s.maximum, kFiles);
        EXPECT_EQ(s.value, std::stoi(m[1]));
        EXPECT_GE(s.value, last);
        last = s.value;
        const int percent = std::stoi(m[2]);
        EXPECT_NEAR(percent, 100.0 * s.value / kFiles, 1.0);
        EXPECT_EQ(percent == 100, s.value == kFiles);
        withTimeLeft += m[3].matched;
    }
    EXPECT_GE(counts, 2);
    EXPECT_GE(withTimeLeft, 1);
    EXPECT_EQ(last, kFiles);  // the summary's repaint shows every file done
    EXPECT_TRUE(bar->isHidden());
    EXPECT_EQ(Find<QLabel>("Label3")->text(), "40");
}

// A data dictionary that is missing when a run first needs it ends the program after
// its message: no error box of the run follows, and the window does not stay open.
TEST_F(WindowTest, MissingDataDictionaryDuringARunEndsTheProgram) {
    fs::remove(root / "main" / "PRG" / "pool.dat");
    fs::create_directories(root / "main" / "PIC" / "7" / "7");
    fs::copy_file(fs::path(DBR_SOURCE_DIR) / "fuzz" / "corpus" / "read_file" / "mr-implicit-le.dcm",
                  root / "main" / "PIC" / "7" / "7" / "i1.000");
    QTest::mouseClick(Find<QRadioButton>("RadioButton2"), Qt::LeftButton);
    QTimer::singleShot(
        0, [this] { QTest::mouseClick(Find<QPushButton>("StartBitBtn"), Qt::LeftButton); });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });  // still open: a fault
    EXPECT_EQ(QApplication::exec(), 1);
    EXPECT_EQ(messages, std::vector<std::string>{"not found: " +
                                                 (root / "main" / "PRG" / "pool.dat").string()});
}

// The window program as a child of these tests, on the registry file given after it:
// it presses Start once its window shows, and prints "Start" just before.
constexpr const char* kWindowProgramArg = "--window-program-pressing-start";

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts this test program again as `self arg option`, its standard output and error
// written to the files `out` and `err`; `inChild` runs in the child first.
pid_t StartSelf(const char* arg, const std::string& option, const std::string& out,
                const std::string& err, const std::function<void()>& inChild = {}) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        if (inChild)
            inChild();
        ::execl(self.c_str(), self.c_str(), arg, option.c_str(), nullptr);
        ::_exit(127);
    }
    return pid;
}

// SIGTERM ends the window program as closing its window does. During a run (here one
// whose first file waits for the database, which the test holds locked meanwhile) the run
// stops after its current file; after a run its "Finished" box takes its answer. Either
// way the run's log file is written and the program exits normally.
TEST(WindowSigtermTest, SigtermSavesTheRunLogAndEndsTheProgram) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // More files than a run queues before it registers them: a run that waits for the
    // database's lock has visited only some of them.
    constexpr int kFiles = 1200;
    for (const bool duringRun : {true, false}) {
        SCOPED_TRACE(duringRun ? "during a run" : "after a run");
        struct Folder {
            fs::path path;
            ~Folder() {
                std::error_code ec;
                fs::remove_all(path, ec);
            }
        } folder{fs::temp_directory_path() / ("dbr_window_term_" + std::to_string(::getpid()))};
        const fs::path& root = folder.path;
        fs::remove_all(root);
        const fs::path prg = root / "main" / "PRG";
        fs::create_directories(prg);
        fs::copy_file(fs::path(DBR_SOURCE_DIR) / "data" / "pool.dat", prg / "pool.dat");
        std::ofstream(prg / "recover.ini") << "[Settings]\r\ntype=1\r\n";
        for (int i = 0; i < kFiles; ++i) {
            const fs::path folder = root / "main" / "PIC" / std::string(1, kHex[i % 16]) /
                                    std::string(1, kHex[(i / 16) % 16]);
            fs::create_directories(folder);
            fs::copy_file(
                fs::path(DBR_SOURCE_DIR) / "fuzz" / "corpus" / "read_file" / "mr-implicit-le.dcm",
                folder / ("i" + std::to_string(1000000 + i) + ".000"));
        }
        const test::TestDatabase db{test::Backend::SQLite};
        db.CreateTables(ArchiveSchema());
        const fs::path registry = root / "registry.ini";
        std::ofstream(registry) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\NORLA\\PELTO\\1.0]\nMainDir="
                                << (root / "main").string()
                                << "\n[Table Engine\\Aliases]\ndicomdb=" << db.definition() << "\n";
        auto images = [&db] {
            const auto rows = db.Connect()->Query("SELECT COUNT(*) FROM \"DICBILD.DB\"", {});
            return std::stoi(rows.at(0).at(0).value_or("-1"));
        };
        auto release = [](sqlite3* db) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        };
        std::unique_ptr<sqlite3, decltype(release)> holder(nullptr, release);
        if (duringRun) {
            sqlite3* opened = nullptr;
            ASSERT_EQ(sqlite3_open(db.path().c_str(), &opened), SQLITE_OK);
            holder.reset(opened);
            ASSERT_EQ(sqlite3_exec(opened, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
                      SQLITE_OK);
        }

        const std::string out = (root / "out").string(), err = (root / "err").string();
        const pid_t pid = StartSelf(kWindowProgramArg, registry.string(), out, err);
        ASSERT_GE(pid, 0);
        int status = 0;
        auto ended = [&](int waitMs) {
            for (int waited = 0; waited <= waitMs; waited += 10) {
                if (::waitpid(pid, &status, WNOHANG) == pid)
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return false;
        };
        auto waitFor = [&](const std::function<bool()>& done) {
            for (int waited = 0; waited < 60000 && !done(); waited += 10) {
                if (ended(0))
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return done();
        };
        bool ready = waitFor([&] { return ReadText(out).find("Start") != std::string::npos; });
        if (ready && !duringRun)
            ready = waitFor([&] { return images() == kFiles; });
        if (ready)
            ::kill(pid, SIGTERM);
        if (holder) {
            // The run's current file goes on once the lock is gone, long after the signal.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            holder.reset();
        }
        const bool exited = ended(60000);
        if (!exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(ready) << "the window program did not start its run: " << ReadText(err);
        ASSERT_TRUE(exited) << "the window program is still running after SIGTERM";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                    : "exit status " + std::to_string(WEXITSTATUS(status)))
            << "\n"
            << ReadText(err);

        std::vector<fs::path> logs;
        if (fs::exists(prg / "RecoverLog"))
            for (const auto& e : fs::directory_iterator(prg / "RecoverLog"))
                logs.push_back(e.path());
        ASSERT_EQ(logs.size(), 1u);
        const std::string log = ReadText(logs[0]);
        const std::regex summary(
            "Files: ([0-9]+)\r\nImages added to DB: ([0-9]+)\r\nImages skipped: [0-9]+\r\n$");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(log, m, summary)) << log.substr(log.size() - 200);
        const int files = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), images());
        // A close during the run says so before the summary, with the files not visited.
        const std::string interrupted =
            "Interrupted after " + std::to_string(files) + " of " + std::to_string(kFiles) +
            " files: " + std::to_string(kFiles - files) + " not visited\r\nFiles: ";
        if (duringRun) {
            EXPECT_LT(files, kFiles);
            EXPECT_NE(log.find(interrupted), std::string::npos) << log.substr(log.size() - 200);
        } else {
            EXPECT_EQ(files, kFiles);
            EXPECT_EQ(log.find("Interrupted"), std::string::npos);
        }
    }
}

// The window program as a child of these tests, on the registry file given after it (an
// empty one: none): it prints each message box as "[Title] text" and answers it with its
// default button, and closes its window as soon as it shows, printing "Shown".
constexpr const char* kWindowProgramAnsweringArg = "--window-program-answering-boxes";

// Started without its registry file, the window program says which file it looked for, as
// a headless run does ("Registry file not found: PATH"), in an error box and on standard
// error, and ends with status 2 before its window shows; the file named by --registry
// or by $PELTO_REGISTRY alike.
TEST(WindowRegistryTest, AMissingRegistryFileIsNamedAndEndsTheProgram) {
    const fs::path folder =
        fs::temp_directory_path() / ("dbr_window_registry_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string missing = (folder / "nowhere" / "registry.ini").string();
    const std::string out = (folder / "out").string(), err = (folder / "err").string();
    for (const bool fromEnvironment : {false, true}) {
        SCOPED_TRACE(fromEnvironment ? "PELTO_REGISTRY" : "--registry");
        const pid_t pid =
            StartSelf(kWindowProgramAnsweringArg, fromEnvironment ? "" : missing, out, err, [&] {
                if (fromEnvironment)
                    ::setenv("PELTO_REGISTRY", missing.c_str(), 1);
                else
                    ::unsetenv("PELTO_REGISTRY");
            });
        ASSERT_GE(pid, 0);
        int status = 0;
        bool exited = false;
        for (int waited = 0; waited < 30000 && !exited; waited += 10) {
            exited = ::waitpid(pid, &status, WNOHANG) == pid;
            if (!exited)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(exited) << "the window program is still running: " << ReadText(out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << ReadText(err);
        EXPECT_EQ(ReadText(out), "[Error] Registry file not found: " + missing + "\n");
        EXPECT_NE(ReadText(err).find("Registry file not found: " + missing + "\n"),
                  std::string::npos)
            << ReadText(err);
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace dbr

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    if (argc == 3 && std::string_view(argv[1]) == dbr::kWindowProgramArg) {
        return dbr::RunWindow(1, argv, argv[2], [](dbr::TDbRecoverForm& window) {
            QTimer::singleShot(0, &window, [&window] {
                std::puts("Start");
                std::fflush(stdout);
                window.StartBitBtnClick();
            });
        });
    }
    if (argc == 3 && std::string_view(argv[1]) == dbr::kWindowProgramAnsweringArg) {
        return dbr::RunWindow(
            1, argv, argv[2],
            [](dbr::TDbRecoverForm& window) {
                std::puts("Shown");
                QTimer::singleShot(0, &window, [&window] { window.close(); });
            },
            [](const dbr::MessageBoxRequest& r) {
                std::printf("[%s] %s\n", r.title.c_str(), r.text.c_str());
                std::fflush(stdout);
                return r.defaultButton;
            });
    }
    QApplication qapp(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
