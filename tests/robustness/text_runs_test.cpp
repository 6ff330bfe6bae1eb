// The archive's text as the other programs on its database see it: code page 1252 in the
// program, UTF-8 in both databases, and the character sets of the files. Whole headless
// runs and commands on an installation, the database read and written the way another
// program does (UTF-8 through the sqlite3 library and shell, libpq and psql).

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tests/robustness/headless_fixture.h"

namespace dbr::test {
namespace {

// Runs SQL (UTF-8) on the installation's database as another program does; returns the
// first column of every row, one line each.
std::string OtherProgram(const TestInstallation& inst, const std::string& sql) {
    if (inst.backend() == Backend::PostgreSQL)
        return PgTestServer::Shared().Psql(inst.db.name(), sql);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(inst.db.path().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    std::string out;
    auto collect = [](void* text, int, char** values, char**) {
        auto& s = *static_cast<std::string*>(text);
        s += (s.empty() ? "" : "\n") + std::string(values[0] ? values[0] : "");
        return 0;
    };
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), collect, &out, &err), SQLITE_OK)
        << (err ? err : "") << " " << sql;
    sqlite3_free(err);
    sqlite3_close(db);
    return out;
}

// The sqlite3 shell's answer to a query, as a person types it.
std::string SqliteShell(const TestInstallation& inst, const std::string& sql) {
    const std::string command = "sqlite3 -readonly '" + inst.db.path() + "' \"" + sql + "\"";
    std::FILE* shell = ::popen(command.c_str(), "r");
    EXPECT_NE(shell, nullptr);
    std::string shown;
    char buffer[256];
    while (shell != nullptr && std::fgets(buffer, sizeof buffer, shell) != nullptr)
        shown += buffer;
    EXPECT_EQ(shell != nullptr ? ::pclose(shell) : -1, 0) << command;
    if (!shown.empty() && shown.back() == '\n')
        shown.pop_back();
    return shown;
}

ProcessResult RunCommand(const TestInstallation& inst, std::vector<std::string> args,
                         const std::string& stem) {
    args.push_back("--registry");
    args.push_back(inst.registry.string());
    return ChildProcess(ProgramArgs(std::move(args)), inst.root / stem)
        .Wait(std::chrono::seconds(120));
}

ImageSpec Image(int patient, int image, const std::string& characterSet, const std::string& name) {
    ImageSpec s = NumberedImage(patient);
    s.characterSet = characterSet;
    s.patientName = name;
    s.sopUid += "." + std::to_string(image);
    return s;
}

class TextRunTest : public ::testing::TestWithParam<Backend> {};

// Another program wrote a note with 1252 characters and one that 1252 lacks into a
// patient that later files belong to: the run registers every file, the note stays as
// it was written, and --summary and --export-paradox succeed, the export counting the
// one value it could not write as it is.
TEST_P(TextRunTest, ANoteThatAnotherProgramWroteStopsNoRunSummaryOrExport) {
    TestInstallation inst(GetParam());
    WriteFile(inst.PicFolder('0', '0') / "i0000001.000", ImageBytes(NumberedImage(1)));
    WriteFile(inst.PicFolder('0', '1') / "i0000002.000", ImageBytes(NumberedImage(2)));
    ASSERT_EQ(inst.Run("pic").exitCode, 0);

    const std::string note = "Rechnung 20 € – “bezahlt” ✓";
    OtherProgram(inst, "UPDATE \"DICPAT.DB\" SET \"Info\" = '" + note +
                           "', \"Bemerkung\" = "
                           "'Šimon “Œuvre”' WHERE \"Id\" = 'P2'");
    // New images of both patients, and new patients before and after them.
    WriteFile(inst.PicFolder('0', '2') / "i0000003.000",
              ImageBytes(Image(1, 3, "", "PATIENT^NUMBER1")));
    WriteFile(inst.PicFolder('0', '3') / "i0000004.000",
              ImageBytes(Image(2, 4, "", "PATIENT^NUMBER2")));
    WriteFile(inst.PicFolder('0', '4') / "i0000005.000", ImageBytes(NumberedImage(3)));
    WriteFile(inst.PicFolder('0', '5') / "i0000006.000",
              ImageBytes(Image(2, 6, "", "PATIENT^NUMBER2")));
    WriteFile(inst.PicFolder('0', '6') / "i0000007.000", ImageBytes(NumberedImage(4)));
    const ProcessResult run = inst.Run("pic");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(Count(run.out, "New Image"), 5u) << run.out;
    EXPECT_EQ(inst.Rows("SELECT COUNT(*) FROM \"DICPAT.DB\""),
              (std::vector<std::vector<std::string>>{{"4"}}));
    EXPECT_EQ(inst.Rows("SELECT COUNT(*) FROM \"DICBILD.DB\""),
              (std::vector<std::vector<std::string>>{{"7"}}));
    EXPECT_EQ(inst.TableProblems(), std::vector<std::string>());
    EXPECT_EQ(OtherProgram(inst, "SELECT \"Info\" FROM \"DICPAT.DB\" WHERE \"Id\" = 'P2'"), note);

    const ProcessResult summary = RunCommand(inst, {"--summary"}, "summary");
    EXPECT_EQ(summary.exitCode, 0) << summary.err;
    EXPECT_EQ(summary.out, "Patients: 4\nStudies: 4\nImages: 7\n");

    const fs::path exported = inst.root / "export";
    fs::create_directories(exported);
    const ProcessResult exportRun =
        RunCommand(inst, {"--export-paradox", exported.string()}, "export");
    EXPECT_EQ(exportRun.exitCode, 0) << exportRun.out << exportRun.err;
    EXPECT_NE(exportRun.out.find("DICPAT.DB: 4 rows; 1 values with characters that code page "
                                 "1252 lacks, each now \"?\""),
              std::string::npos)
        << exportRun.out;
    EXPECT_EQ(exportRun.err, "");
}

// One name in Latin-1 and in UTF-8 files is one patient, stored as the characters it
// is: the sqlite3 shell and psql find it as typed. A character that 1252 lacks is read
// as "?", and the file's run log says so once.
TEST_P(TextRunTest, OneNameInLatin1AndUtf8FilesIsOnePatientFoundAsTyped) {
    TestInstallation inst(GetParam());
    WriteFile(inst.PicFolder('0', '0') / "i0000001.000",
              ImageBytes(Image(1, 1, "ISO_IR 100", "M\xDCLLER^J\xD6RG")));
    WriteFile(inst.PicFolder('0', '1') / "i0000002.000",
              ImageBytes(Image(1, 2, "ISO_IR 192", "MÜLLER^JÖRG")));
    WriteFile(inst.PicFolder('0', '2') / "i0000003.000",
              ImageBytes(Image(1, 3, "ISO_IR 192", "MÜLLER^JÖRG ")));
    WriteFile(inst.PicFolder('0', '3') / "i0000004.000",
              ImageBytes(Image(2, 4, "ISO_IR 192", "ŁUKASZ^ČECH €")));
    // The terminal gets the locale's encoding; the run log file keeps code page 1252.
    ChildOptions utf8;
    utf8.env.push_back("LC_ALL=C.UTF-8");
    const ProcessResult run = inst.Run("pic", utf8);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(Count(run.out, "New Image"), 4u) << run.out;
    EXPECT_EQ(Count(run.out, "Patient : MÜLLER, JÖRG\n"), 3u) << run.out;
    EXPECT_EQ(Count(run.out,
                    "Patient : ?UKASZ, ?ECH €\n"
                    "Text in ISO_IR 192: 2 characters without a code page 1252 "
                    "equivalent read as \"?\"\n"),
              1u)
        << run.out;
    const std::optional<std::string> log = inst.NewestRunLog();
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(Count(*log, "Patient : M\xDCLLER, J\xD6RG\r\n"), 3u) << *log;
    EXPECT_EQ(Count(*log, "Patient : ?UKASZ, ?ECH \x80\r\n"), 1u) << *log;
    EXPECT_EQ(Count(run.out, "Text in ISO_IR"), 1u) << run.out;

    const std::string query =
        "SELECT COUNT(*) FROM \\\"DICPAT.DB\\\" WHERE \\\"Name\\\" = 'MÜLLER' AND "
        "\\\"Vorname\\\" = 'JÖRG'";
    if (inst.backend() == Backend::SQLite) {
        EXPECT_EQ(SqliteShell(inst, query), "1");
        EXPECT_EQ(SqliteShell(inst,
                              "SELECT \\\"Vorname\\\" FROM \\\"DICPAT.DB\\\" WHERE "
                              "\\\"Id\\\" = 'P2'"),
                  "?ECH €");
    } else {
        EXPECT_EQ(PgTestServer::Shared().Psql(inst.db.name(),
                                              "SELECT COUNT(*) FROM \"DICPAT.DB\" WHERE \"Name\" = "
                                              "'MÜLLER' AND \"Vorname\" = 'JÖRG'"),
                  "1");
        EXPECT_EQ(PgTestServer::Shared().Psql(
                      inst.db.name(), "SELECT \"Vorname\" FROM \"DICPAT.DB\" WHERE \"Id\" = 'P2'"),
                  "?ECH €");
    }
    EXPECT_EQ(inst.Rows("SELECT COUNT(*) FROM \"DICPAT.DB\""),
              (std::vector<std::vector<std::string>>{{"2"}}));
}

// A writer that pads a name with NUL instead of a blank: the same patient as the name
// padded with a blank, stored without the NUL.
TEST_P(TextRunTest, ANulPaddedNameIsThePatientOfTheBlankPaddedOne) {
    TestInstallation inst(GetParam());
    WriteFile(inst.PicFolder('0', '0') / "i0000001.000",
              ImageBytes(Image(1, 1, "", std::string("MUSTER^ERIK\0", 12))));
    WriteFile(inst.PicFolder('0', '1') / "i0000002.000",
              ImageBytes(Image(1, 2, "", "MUSTER^ERIK")));
    WriteFile(inst.PicFolder('0', '2') / "i0000003.000",
              ImageBytes(Image(1, 3, "ISO_IR 192", std::string("MUSTER^ERIK\0", 12))));
    const ProcessResult run = inst.Run("pic");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(Count(run.out, "New Image"), 3u) << run.out;
    EXPECT_EQ(OtherProgram(inst,
                           "SELECT \"Vorname\" || '|' || length(\"Vorname\") FROM "
                           "\"DICPAT.DB\""),
              "ERIK|4");
}

// An archive on a PostgreSQL database of another encoding is refused with the reason,
// before anything is written: a run, --create-tables and --summary fail.
TEST(TextRunPgTest, ADatabaseThatIsNotUtf8IsRefusedWithTheReason) {
    TestInstallation inst(Backend::PostgreSQL);
    const std::string name = "latin1_" + std::to_string(::getpid());
    PgTestServer& server = PgTestServer::Shared();
    server.Execute("postgres", "CREATE DATABASE " + name +
                                   " TEMPLATE template0 ENCODING 'LATIN1' LC_COLLATE 'C' "
                                   "LC_CTYPE 'C'");
    std::ofstream(inst.registry) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\NORLA\\PELTO\\1.0]\nMainDir="
                                 << inst.main.string()
                                 << "\n[Table Engine\\Aliases]\ndicomdb=" << server.Uri(name)
                                 << "\nDicomQueue=" << server.Uri(name) << "\n";
    WriteFile(inst.PicFolder('0', '0') / "i0000001.000", ImageBytes(NumberedImage(1)));
    const std::string reason = "The database's encoding is LATIN1, not UTF8";
    const ProcessResult run = inst.Run("pic");
    // The run could not start: said once, on one line.
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(Count(run.err, reason), 1u) << run.err;
    EXPECT_EQ(Count(run.err, "\n"), 1u) << run.err;
    for (const char* command : {"--create-tables", "--summary"}) {
        SCOPED_TRACE(command);
        const ProcessResult r = RunCommand(inst, {command}, command + 2);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
    }
    EXPECT_EQ(server.Execute(name,
                             "SELECT COUNT(*) FROM information_schema.tables WHERE "
                             "table_schema = 'public'"),
              "0");
}

INSTANTIATE_TEST_SUITE_P(Backends, TextRunTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

}  // namespace
}  // namespace dbr::test
