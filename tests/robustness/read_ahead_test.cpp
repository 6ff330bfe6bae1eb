// Reading files ahead on a second thread changes nothing a run leaves behind: the same
// run log, rows and icons as when every file is read in turn, over every kind of file
// the sample generator writes (images the second reader hands over, and those the run
// must read again itself: compressed objects with work files, big-endian objects that
// need a second attempt, files that are no images at all), and over real compressed
// images whose first frames are decoded ahead for their icons (and one that does not
// decode).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/image_walk.h"

#include "tests/robustness/headless_fixture.h"

namespace dbr::test {
namespace {

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

const fs::path kTestFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files";

// Copies the sample's picture folders and medium files into the installation, and
// pydicom's compressed images onto the medium.
void CopySample(const fs::path& sample, const TestInstallation& inst) {
    fs::copy(sample / "main" / "PIC", inst.pic,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    for (const auto& entry : fs::directory_iterator(sample / "medium")) {
        if (entry.path().filename() != "worm.dat")
            fs::copy(entry.path(), inst.medium / entry.path().filename(),
                     fs::copy_options::recursive);
    }
    int n = 0;
    for (const char* name : {"MR_small_jp2klossless.dcm", "MR_small_jpeg_ls_lossless.dcm",
                             "MR_small_RLE.dcm", "GDCMJ2K_TextGBR.dcm", "693_J2KI.dcm",
                             "SC_rgb_jpeg_gdcm.dcm", "JPEG2000.dcm", "JPGExtended.dcm"}) {
        const fs::path to = inst.medium / ("i80000" + std::to_string(10 + n++) + ".000");
        fs::copy_file(kTestFiles / name, to);
    }
    const fs::path cut = inst.medium / ("i80000" + std::to_string(10 + n) + ".000");
    fs::copy_file(kTestFiles / "693_J2KI.dcm", cut);
    fs::resize_file(cut, fs::file_size(cut) * 3 / 4);  // inside the code stream
}

// Every row of every archive table, without the columns that hold the time of day.
std::string TableDump(const TestInstallation& inst) {
    std::string dump;
    for (const char* table : {"DICPAT.DB", "DICSTUD.DB", "DICBILD.DB"}) {
        std::vector<std::string> columns;
        const std::string columnsSql =
            inst.backend() == Backend::SQLite
                ? std::string("SELECT name FROM pragma_table_info('") + table + "') ORDER BY cid"
                : std::string(
                      "SELECT column_name FROM information_schema.columns WHERE "
                      "table_schema = current_schema() AND table_name = '") +
                      table + "' ORDER BY ordinal_position";
        for (const auto& row : inst.Rows(columnsSql)) {
            if (row[0].find("Zeit") == std::string::npos)
                columns.push_back("\"" + row[0] + "\"");
        }
        std::string list;
        for (const auto& c : columns)
            list += (list.empty() ? "" : ", ") + c;
        for (const auto& row : inst.Rows("SELECT " + list + " FROM \"" + table + "\" ORDER BY 1")) {
            dump += table;
            for (const auto& v : row)
                dump += "|" + v;
            dump += "\n";
        }
    }
    return dump;
}

// The icons below the installation's icon folder, by their path within it.
std::map<std::string, std::string> Icons(const TestInstallation& inst) {
    std::map<std::string, std::string> icons;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(inst.smallPic, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file())
            icons[fs::relative(it->path(), inst.smallPic).string()] = Slurp(it->path());
    }
    return icons;
}

struct Outcome {
    std::string logs;
    std::string tables;
    std::map<std::string, std::string> icons;
};

// threads: those reading ahead (0: none).
Outcome RunBoth(const fs::path& sample, int threads) {
    TestInstallation inst;
    CopySample(sample, inst);
    ChildOptions options;
    options.env.push_back("DBR_READ_AHEAD=" + std::to_string(threads));
    Outcome out;
    for (const char* type : {"medium", "pic", "medium", "pic"}) {
        ProcessResult run = inst.Run(type, options);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        std::string log = inst.NewestRunLog().value_or("<no run log>");
        ReplaceAll(log, inst.root.string(), "<root>");
        out.logs += log;
    }
    out.tables = TableDump(inst);
    ReplaceAll(out.tables, inst.root.string(), "<root>");
    out.icons = Icons(inst);
    return out;
}

TEST(ReadAheadTest, RunsLeaveTheSameLogRowsAndIconsWithAndWithoutReadingAhead) {
    std::string pattern = (fs::temp_directory_path() / "dbr-sample-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path sample = fs::path(pattern) / "sample";
    ASSERT_EQ(std::system(("'" + std::string(DBR_MAKE_SAMPLE) + "' '" + sample.string() +
                           "' --patients 6 --medium-images 24 >/dev/null")
                              .c_str()),
              0);

    const Outcome alone = RunBoth(sample, 0);
    const Outcome ahead = RunBoth(sample, 1);
    const Outcome threeAhead = RunBoth(sample, 3);
    fs::remove_all(pattern);

    ASSERT_NE(alone.logs.find("Images added to DB: "), std::string::npos);
    EXPECT_NE(alone.logs.find("New Image"), std::string::npos);
    EXPECT_NE(alone.logs.find("No image / skip"), std::string::npos);
    EXPECT_FALSE(alone.icons.empty());
    EXPECT_NE(alone.logs.find("Pixel data not decoded"), std::string::npos);
    EXPECT_EQ(ahead.logs, alone.logs);
    EXPECT_EQ(ahead.tables, alone.tables);
    EXPECT_EQ(ahead.icons, alone.icons);
    EXPECT_EQ(threeAhead.logs, alone.logs);
    EXPECT_EQ(threeAhead.tables, alone.tables);
    EXPECT_EQ(threeAhead.icons, alone.icons);
}

// Files of a few patients and studies in one folder, in an order that meets each patient
// again and again, under names given as the patient name and ID, some stored already.
void WriteSharedFiles(const TestInstallation& inst, int from, int to) {
    static const char* const kNames[] = {"MUSTER^ERIKA", "muster^erika", "", "0",
                                         "DOE^JOHN^^DR", "SMITH, ANNA"};
    for (int i = from; i < to; ++i) {
        ImageSpec image;
        const int patient = (i * 7) % 6;
        image.patientName = kNames[patient];
        image.patientId = patient == 1 ? "" : "ID" + std::to_string(patient % 5);
        image.studyUid =
            "1.2.826.0.1.3680043.2.1143.9." + std::to_string(patient) + "." + std::to_string(i % 3);
        image.sopUid = image.studyUid + "." + std::to_string(i);
        char name[16];
        std::snprintf(name, sizeof name, "i%07d.000", i + 1);
        WriteFile(inst.PicFolder('3', 'A') / name, ImageBytes(image));
    }
}

// What a run leaves when it looks up each file's patient, study and image in turn
// (GroupCommitMs=0: every file commits alone, nothing is looked up ahead), and when it
// looks them up ahead for many files at once (PostgreSQL, grouped commits): the same run
// logs and rows, over files of patients met again and again, found by ID or by name,
// new and already stored, in runs that add and runs that find everything.
TEST(LookupsAheadTest, RowsAndLogsAreThoseOfLookupsMadeOneByOne) {
    auto runAll = [](bool ahead) {
        TestInstallation inst(Backend::PostgreSQL);
        if (!ahead)
            std::ofstream(inst.registry, std::ios::app) << "\n[Table Engine]\nGroupCommitMs=0\n";
        std::string logs;
        auto run = [&] {
            ProcessResult result = inst.Run("pic");
            EXPECT_EQ(result.exitCode, 0) << result.err;
            std::string log = inst.NewestRunLog().value_or("<no run log>");
            ReplaceAll(log, inst.root.string(), "<root>");
            logs += log;
        };
        WriteSharedFiles(inst, 0, 150);
        run();
        WriteSharedFiles(inst, 150, 400);
        run();
        run();
        std::string tables = TableDump(inst);
        ReplaceAll(tables, inst.root.string(), "<root>");
        return std::make_pair(logs, tables);
    };
    const auto oneByOne = runAll(false);
    const auto ahead = runAll(true);
    ASSERT_NE(oneByOne.first.find("image already in DB"), std::string::npos);
    EXPECT_NE(oneByOne.first.find("New Image"), std::string::npos);
    EXPECT_EQ(ahead.first, oneByOne.first);
    EXPECT_EQ(ahead.second, oneByOne.second);
}

// Environment that preloads the slow-open shim into the program.
std::vector<std::string> SlowOpens(std::vector<std::string> env) {
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    if (const char* given = std::getenv("ASAN_OPTIONS"))
        asan += std::string(":") + given;
    env.push_back("LD_PRELOAD=" DBR_SLOW_OPEN);
    env.push_back(asan);
    return env;
}

// Many files in flight change nothing a run leaves behind, when files are slow to open
// and their opens end out of order, when files vanish between the folder's listing and
// their open, and when a file cannot be opened at all: the run log, counters and rows
// are those of one file read at a time.
TEST(ReadsInFlightTest, SlowVanishingAndUnreadableFilesLeaveWhatOneFileAtATimeLeaves) {
    auto runAll = [](const std::string& reads) {
        TestInstallation inst;
        for (int i = 0; i < 90; ++i) {
            const char h2 = "05A"[i % 3];
            char name[16];
            std::snprintf(name, sizeof name, "i%07d.000", i + 1);
            WriteFile(inst.PicFolder('2', h2) / name, ImageBytes(NumberedImage(i % 40)));
        }
        fs::permissions(inst.PicFolder('2', '5') / "i0000011.000", fs::perms::none);
        ChildOptions options = ObeyingFilePermissions();
        options.env =
            SlowOpens({"DBR_READ_AHEAD=" + reads, "DBR_SLOW_OPEN_MS=2", "DBR_SLOW_OPEN_VARY=1",
                       "DBR_SLOW_OPEN_VANISH=i0000004.000:i0000060.000"});
        std::string logs;
        for (int run = 0; run < 2; ++run) {
            const ProcessResult result = inst.Run("pic", options);
            EXPECT_EQ(result.exitCode, 0) << result.err;
            std::string log = inst.NewestRunLog().value_or("<no run log>");
            ReplaceAll(log, inst.root.string(), "<root>");
            logs += log;
        }
        std::string tables = TableDump(inst);
        ReplaceAll(tables, inst.root.string(), "<root>");
        return std::make_pair(logs, tables);
    };
    const auto oneAtATime = runAll("0");
    const auto inFlight = runAll("64");
    ASSERT_NE(oneAtATime.first.find("read exception : <root>/main/PIC/2/5/i0000011.000"),
              std::string::npos)
        << oneAtATime.first;
    EXPECT_NE(oneAtATime.first.find("No image / skip : <root>/main/PIC/2/0/i0000004.000"),
              std::string::npos);
    EXPECT_NE(oneAtATime.first.find("Images added to DB: 87"), std::string::npos);
    EXPECT_NE(oneAtATime.first.find("Images skipped: 87"), std::string::npos);
    EXPECT_EQ(inFlight.first, oneAtATime.first);
    EXPECT_EQ(inFlight.second, oneAtATime.second);
}

// Every scan visits the files of one walk: the run with and without reading ahead, with
// many opens in flight, and the archive check name the same files in the same order as
// the walk gives them (folder after folder, the folder's matching plain files in the
// file system's order), on the picture tree and on a medium.
TEST(ImageWalkTest, RunsAndTheCheckVisitTheFilesOfTheWalkInItsOrder) {
    TestInstallation inst;
    int n = 0;
    auto image = [&](const fs::path& path) { WriteFile(path, ImageBytes(NumberedImage(n++))); };
    for (const char* folder : {"0/0", "3/A", "F/F"}) {
        const fs::path dir = inst.pic / folder;
        for (int i = 0; i < 25; ++i)
            image(dir / ("i" + std::to_string(5000 + i * 7) + ".000"));
        image(dir / "I7777.000");              // the pattern ignores case
        image(dir / "x1.000");                 // no match
        image(dir / ".i2.000");                // hidden
        image(dir / "i3.0001");                // no match
        fs::create_directory(dir / "i4.000");  // a folder
    }
    for (int i = 0; i < 30; ++i)
        image(inst.medium / ("i" + std::to_string(900 + i) + ".000"));
    image(inst.medium / "I9.000");
    image(inst.medium / "notes.000");

    struct Case {
        std::string type;
        ImageFiles files;
    };
    const Case cases[] = {
        {"pic", ImageFiles::PictureTree(inst.pic.string() + "/")},
        {"medium", ImageFiles::Medium(inst.medium.string())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::vector<std::string> walked;
        ImageFileWalk walk(c.files);
        while (auto step = walk.Next()) {
            if (step->name)
                walked.push_back(step->folder + *step->name);
        }
        ASSERT_EQ(walked.size(), c.type == "pic" ? 78u : 31u);
        // The paths a text names, in order: lines that start with one of the walk's
        // folders, after the given prefix.
        auto paths = [&](const std::string& text, const std::string& prefix) {
            std::vector<std::string> found;
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                if (line.rfind(prefix, 0) != 0)
                    continue;
                line.erase(0, prefix.size());
                for (const std::string& folder : c.files.folders()) {
                    if (line.rfind(folder, 0) == 0) {
                        found.push_back(line);
                        break;
                    }
                }
            }
            return found;
        };
        // The check before any run: every file lacks its row.
        const std::string folder = c.type == "pic" ? inst.pic.string() : inst.medium.string();
        const ProcessResult check = [&] {
            ChildProcess child(ProgramArgs({"--verify", folder, "--type", c.type, "--registry",
                                            inst.registry.string()}),
                               inst.root / ("verify-" + c.type));
            return child.Wait();
        }();
        EXPECT_EQ(check.exitCode, 1) << check.err;
        EXPECT_EQ(paths(check.out, "No row: "), walked);
        for (const char* reads : {"0", "1", "64"}) {
            SCOPED_TRACE(reads);
            ChildOptions options;
            options.env = {std::string("DBR_READ_AHEAD=") + reads};
            const ProcessResult run = inst.Run(c.type, options);
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(paths(inst.NewestRunLog().value_or(""), ""), walked);
        }
    }
}

}  // namespace
}  // namespace dbr::test
