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

}  // namespace
}  // namespace dbr::test
