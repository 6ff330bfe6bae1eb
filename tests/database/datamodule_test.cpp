#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "database/archive_schema.h"
#include "database/create_tables.h"
#include "database/datmodul.h"
#include "database/deployment_settings.h"
#include "database/summary.h"
#include "platform/clock.h"
#include "platform/operator.h"
#include "tests/database/engine_test_support.h"

namespace dbr {
namespace {

namespace fs = std::filesystem;
using test::Backend;
using test::PgTestServer;
using test::TestDatabase;

// The temporary stream is closed at the end of its statement, so the text is written and the file
// exists before chmod(). The mode is set explicitly because the one given at creation depends on
// the umask, and a password file is only accepted with narrow permissions.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

// A test installation: a registry file whose aliases point at the test database.
class Installation {
  public:
    // A mainDefinition replaces the definition of dicomdb only; DicomQueue keeps the database's
    // own. The password tests use this to reach the same database as another role.
    explicit Installation(const TestDatabase& db, const std::string& mainDefinition = "") {
        // mkdtemp() writes the folder's name over the six X's, so the template must be a writable
        // array.
        char tmpl[] = "/tmp/dbr-install-XXXXXX";
        folder = mkdtemp(tmpl);
        const std::string def = mainDefinition.empty() ? db.definition() : mainDefinition;
        WriteFile(folder + "/registry.ini", "[Table Engine\\Aliases]\ndicomdb=" + def +
                                                "\nDicomQueue=" + db.definition() + "\n");
        program =
            std::make_unique<Program>(ui, clock, RegistryFile::Load(folder + "/registry.ini"));
    }
    ~Installation() {
        // The overload with an error code does not throw, which a destructor must not do; a folder
        // that cannot be removed is left behind silently.
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    std::string folder;
    RecordingOperator ui;
    ManualClock clock{0, 7};
    // Declared last and so destroyed first: the program reports to ui and must not outlive it.
    std::unique_ptr<Program> program;
};

// Each column as the engine's type: "Alpha(30)", "Long", "AutoInc", "Memo", ...
std::vector<std::string> ColumnsFromCatalog(SqlConnection& c, const std::string& table) {
    std::vector<std::string> out;
    if (c.dialect() == SqlDialect::SQLite) {
        for (const auto& r :
             c.Query("SELECT name, type, pk FROM pragma_table_info(?1) ORDER BY cid", {table})) {
            std::string type = *r[1];
            // An INTEGER column is AutoInc only as the primary key, otherwise Long. For VARCHAR
            // the length is kept from the bracket on: "VARCHAR(30)" loses its first 7 characters,
            // which leaves "(30)" and gives "Alpha(30)". An unknown type comes out with a question
            // mark, so the failed comparison shows it.
            std::string t = type == "SMALLINT"               ? "Short"
                            : type == "INTEGER"              ? (*r[2] == "1" ? "AutoInc" : "Long")
                            : type == "TEXT"                 ? "Memo"
                            : type == "BOOLEAN"              ? "Logical"
                            : type == "DATE"                 ? "Date"
                            : type == "TIME"                 ? "Time"
                            : type == "TIMESTAMP"            ? "DateTime"
                            : type == "DOUBLE PRECISION"     ? "Float"
                            : type.rfind("VARCHAR(", 0) == 0 ? "Alpha" + type.substr(7)
                                                             : "?" + type;
            out.push_back(*r[0] + " " + t);
        }
    } else {
        for (const auto& r : c.Query(
                 "SELECT column_name, data_type, character_maximum_length, is_identity "
                 "FROM information_schema.columns WHERE table_name = $1 ORDER BY ordinal_position",
                 {table})) {
            const std::string& type = *r[1];
            // PostgreSQL reports its own type names, with the length in a column apart: "character
            // varying" with 30 gives "Alpha(30)". That length is NULL for types without one, so
            // r[2] is read only in this branch. An identity column is the counterpart of SQLite's
            // integer primary key.
            std::string t = type == "smallint"  ? "Short"
                            : type == "integer" ? (*r[3] == "YES" ? "AutoInc" : "Long")
                            : type == "text"    ? "Memo"
                            : type == "boolean" ? "Logical"
                            : type == "date"    ? "Date"
                            : type == "time without time zone"      ? "Time"
                            : type == "timestamp without time zone" ? "DateTime"
                            : type == "double precision"            ? "Float"
                            : type == "character varying"           ? "Alpha(" + *r[2] + ")"
                                                                    : "?" + type;
            out.push_back(*r[0] + " " + t);
        }
    }
    return out;
}

// Each secondary index as "name: column [NOCASE] [DESC], ...".
std::vector<std::string> IndexesFromCatalog(SqlConnection& c, const std::string& table) {
    std::vector<std::string> out;
    if (c.dialect() == SqlDialect::SQLite) {
        for (const auto& idx :
             c.Query("SELECT name FROM pragma_index_list(?1) ORDER BY name", {table})) {
            std::string line = *idx[0] + ":";
            for (const auto& col : c.Query("SELECT name, coll, desc FROM pragma_index_xinfo(?1) "
                                           "WHERE key = 1 ORDER BY seqno",
                                           {*idx[0]})) {
                line += " " + *col[0] + (*col[1] == "NOCASE" ? " NOCASE" : "") +
                        (*col[2] == "1" ? " DESC" : "");
            }
            out.push_back(line);
        }
    } else {
        // The query gives one row for each column of an index, ordered by index and position, and
        // a new line starts when the index name changes. pg_get_indexdef() counts columns from 1
        // but indoption from 0, hence k - 1; the lowest bit of the option marks a descending
        // column. Primary keys are left out, as they are not secondary indexes.
        std::string current;
        for (const auto& r :
             c.Query("SELECT ic.relname, pg_get_indexdef(i.indexrelid, k, true), i.indoption[k - "
                     "1] & 1 "
                     "FROM pg_index i JOIN pg_class ic ON ic.oid = i.indexrelid "
                     "JOIN pg_class tc ON tc.oid = i.indrelid, generate_series(1, i.indnkeyatts) k "
                     "WHERE tc.relname = $1 AND NOT i.indisprimary ORDER BY ic.relname, k",
                     {table})) {
            if (*r[0] != current) {
                current = *r[0];
                out.push_back(current + ":");
            }
            // A column ("Name", Vnr) or a folded one (lower("Name"::text), lower(bildname::text)).
            std::string def = *r[1];
            // PostgreSQL folds case by an index on lower(), reported as NOCASE to match SQLite.
            // From lower("Name"::text) the text after the 6 characters of "lower(" is taken up to
            // the first colon or bracket, which leaves "Name" in its quotes.
            const bool folded = def.rfind("lower(", 0) == 0;
            if (folded)
                def = def.substr(6, def.find_first_of(":)") - 6);
            // PostgreSQL quotes names with capitals but not plain lower-case ones, so the quotes
            // are dropped to get the same spelling from both engines.
            std::string name;
            for (char ch : def) {
                if (ch != '"')
                    name.push_back(ch);
            }
            // The first row has always opened a line by now, since current starts empty and an
            // index name never is; back() is therefore valid.
            out.back() += " " + name + (folded ? " NOCASE" : "") + (*r[2] == "1" ? " DESC" : "");
        }
    }
    return out;
}

// The parameter is the engine, so each TEST_P of this suite runs once on SQLite and once on
// PostgreSQL.
class ArchiveSchemaTest : public testing::TestWithParam<Backend> {};

TEST_P(ArchiveSchemaTest, CreateTablesMakesTheArchiveTablesAndLeavesExistingOnesAlone) {
    TestDatabase db(GetParam());
    // A table that exists already, in a layout of its own, is left as it is.
    db.Connect()->ExecuteScript(R"(CREATE TABLE "Station.DB" ("Own" INTEGER))");
    Installation inst(db);
    std::ostringstream out, err;
    ASSERT_EQ(CreateTablesCommand(*inst.program, out, err), 0) << err.str();
    // The whole output is compared, so the order of the tables and the alias each one goes to are
    // part of what is tested. The existing table gets its own line and does not make the command
    // fail.
    EXPECT_EQ(out.str(),
              "Created table DICPAT.DB on dicomdb\n"
              "Created table DICSTUD.DB on dicomdb\n"
              "Created table DICBILD.DB on dicomdb\n"
              "Table Station.DB exists on dicomdb; left unchanged\n"
              "Created table pic.DB on dicomdb\n"
              "Created table dicomqueue.DB on DicomQueue\n");

    auto conn = db.Connect();
    const std::vector<std::string> patient = {
        "Patnr AutoInc",    "Name Alpha(30)",       "Id Alpha(30)",        "Vorname Alpha(30)",
        "Geburtstag Date",  "Geschlecht Alpha(1)",  "Adresse Alpha(50)",   "Info Memo",
        "Status Short",     "Bemerkung Alpha(120)", "Isdn Short",          "Bearbeitet Short",
        "Status1 Short",    "Status2 Short",        "Status3 Short",       "Datum Date",
        "Befund Memo",      "Frei1 Alpha(50)",      "Frei2 Alpha(50)",     "Datum2 Date",
        "Gruppe Long",      "Gruppe2 Long",         "InfoPfad Alpha(100)", "Gesperrt Logical",
        "Info2 Alpha(40)",  "Info3 Alpha(40)",      "Info4 Alpha(40)",     "Flag1 Logical",
        "Flag2 Logical",    "Flag3 Logical",        "Flag4 Logical",       "Level Long",
        "SendeStatus Long", "AnzahlStudien Long",   "AnzahlSerien Long",   "AnzahlBilder Long",
        "BirthTime Time",   "NumPatRelStu Long",    "NumPatRelSer Long",   "NumPatRelIma Long",
        "InsertDate Date",  "InsertTime Time",      "Owner Alpha(16)",     "Priv Alpha(12)",
        "RisId Alpha(32)",  "RisId2 Alpha(32)"};
    EXPECT_EQ(ColumnsFromCatalog(*conn, "DICPAT.DB"), patient);
    // Column order and direction matter here as much as the names: PatDatum runs backwards on both
    // of its columns, and PatNa ignores case on both of its own.
    EXPECT_EQ(IndexesFromCatalog(*conn, "DICPAT.DB"),
              (std::vector<std::string>{
                  "DICPAT.DB/PatDatum: Datum DESC Patnr DESC", "DICPAT.DB/PatId: Id NOCASE",
                  "DICPAT.DB/PatIsdn: Isdn", "DICPAT.DB/PatNa: Name NOCASE Vorname NOCASE",
                  "DICPAT.DB/Stats: Isdn Bearbeitet Status1 Status2 Status3 Status Datum"}));
    EXPECT_EQ(ColumnsFromCatalog(*conn, "DICSTUD.DB"),
              (std::vector<std::string>{"Vnr AutoInc", "Zugriffsnummer Alpha(20)", "Patnr Long",
                                        "Id Alpha(20)", "Beschreibung Alpha(50)", "Arzt Alpha(50)",
                                        "Datum Date", "Stationsname Alpha(30)", "Zeit Time",
                                        "Frei1 Alpha(50)"}));
    EXPECT_EQ(IndexesFromCatalog(*conn, "DICSTUD.DB"),
              (std::vector<std::string>{"DICSTUD.DB/Frei1: Frei1", "DICSTUD.DB/Patnr: Patnr"}));
    EXPECT_EQ(ColumnsFromCatalog(*conn, "DICBILD.DB"),
              (std::vector<std::string>{
                  "BildNr AutoInc", "bilddatum Date", "bemerkung Alpha(50)", "bildname Alpha(80)",
                  "Patnr Long", "Vnr Long", "kleinbild Alpha(40)", "Seriesnumber Alpha(25)",
                  "Befund Memo", "Frei1 Alpha(50)", "Datum2 Date", "bildmemo Memo"}));
    EXPECT_EQ(IndexesFromCatalog(*conn, "DICBILD.DB"),
              (std::vector<std::string>{"DICBILD.DB/VnrBildname: Vnr bildname NOCASE",
                                        "DICBILD.DB/bivnr: Vnr"}));
    // This table is created through the DicomQueue alias, but in the test both aliases lead to the
    // same database, so the one connection sees it too.
    EXPECT_EQ(ColumnsFromCatalog(*conn, "dicomqueue.DB"),
              (std::vector<std::string>{
                  "Alias Alpha(30)", "Erledigt Zeit DateTime", "Sende Zeit DateTime",
                  "Letzter Versuch Zeit DateTime", "MessageLog Memo", "Dateiliste Memo",
                  "Intervall Float", "Ae-title Alpha(16)", "Port Long", "Host Alpha(20)",
                  "Max. Versuche Long", "Jobnummer AutoInc", "Beschreibung Alpha(255)",
                  "Prioritaet Long", "Patient Alpha(255)", "Status Alpha(40)", "Versuche Long",
                  "Fehler Long", "Statustext Alpha(255)"}));
    // Still the single column made at the start of the test: the command did not add the schema's
    // columns to it.
    EXPECT_EQ(ColumnsFromCatalog(*conn, "Station.DB"), (std::vector<std::string>{"Own Long"}));

    // A second run finds every table and changes nothing.
    std::ostringstream again, err2;
    EXPECT_EQ(CreateTablesCommand(*inst.program, again, err2), 0);
    EXPECT_EQ(again.str().find("Created"), std::string::npos);
}

// The Station table of the schema, which the test above keeps from being created.
TEST(ArchiveSchema, DeclaresTheStationAndPictureTables) {
    // The name is given in lower case on purpose: the lookup ignores case, as the table is called
    // Station.DB elsewhere.
    const TableSchema* station = ArchiveSchema().FindTable("station.db");
    ASSERT_NE(station, nullptr);
    std::vector<std::string> cols;
    // A size of 0 means that the type has none and is left out: size 16 gives "AE-Title
    // Alpha(16)", size 0 "Port Long".
    for (const auto& c : station->columns)
        cols.push_back(c.name + " " + std::string(FieldTypeName(c.type)) +
                       (c.size ? "(" + std::to_string(c.size) + ")" : ""));
    EXPECT_EQ(cols, (std::vector<std::string>{"AE-Title Alpha(16)", "Host Alpha(32)", "Port Long",
                                              "Alias Alpha(32)", "DataSize Long", "Blocksize Long",
                                              "Nur senden Logical", "Nur Empfang Logical",
                                              "Id AutoInc", "Empfangjob Long", "Frei1 Long",
                                              "Text1 Alpha(255)", "Text2 Alpha(255)"}));
    ASSERT_NE(station->FindIndex("AE"), nullptr);
    EXPECT_NE(ArchiveSchema().FindTable("pic.DB")->FindColumn("bildnr"), nullptr);
}

// Also covers the TEST_P cases further down, since the suite is expanded when the test program
// starts, wherever its tests are defined.
INSTANTIATE_TEST_SUITE_P(Backends, ArchiveSchemaTest,
                         testing::Values(Backend::SQLite, Backend::PostgreSQL), test::BackendName);

TEST_P(ArchiveSchemaTest, SummaryCountsEveryRowNotTheDetailRangeOfTheFirstPatient) {
    TestDatabase db(GetParam());
    db.CreateTables(ArchiveSchema());
    {
        // Patient "A" (first in name order) has two studies, the first with two images;
        // patient "B" has one study with one image.
        auto c = db.Connect();
        // Patient A has the higher number, 2, so name order and key order differ. The rows are
        // chosen so that a count limited to the first patient differs from the full one: A has 2
        // of the 3 studies and 2 of the 3 images.
        c->ExecuteScript(R"(
            INSERT INTO "DICPAT.DB" ("Patnr", "Name") VALUES (1, 'B'), (2, 'A');
            INSERT INTO "DICSTUD.DB" ("Vnr", "Patnr") VALUES (1, 2), (2, 2), (3, 1);
            INSERT INTO "DICBILD.DB" ("BildNr", "Patnr", "Vnr", "bildname")
                VALUES (1, 2, 1, 'i1.000'), (2, 2, 1, 'i2.000'), (3, 1, 3, 'i3.000');)");
    }
    Installation inst(db);
    std::ostringstream out, err;
    EXPECT_EQ(SummaryCommand(*inst.program, out, err), 0) << err.str();
    EXPECT_EQ(out.str(), "Patients: 2\nStudies: 3\nImages: 3\n");
    EXPECT_EQ(err.str(), "");
    EXPECT_TRUE(inst.ui.calls.empty());  // nothing shown in a box
}

TEST_P(ArchiveSchemaTest, SummaryFailsWithOneLineWhenTheTablesCannotBeRead) {
    TestDatabase db(GetParam());
    db.CreateTables(ArchiveSchema());
    // The patient and study tables stay readable, so the failure comes only from the image table;
    // the summary must still print no counts for the other two.
    db.Connect()->ExecuteScript(R"(DROP TABLE "DICBILD.DB")");
    const std::string missingFile = "sqlite:/nonexistent-dbr/archive.sqlite";
    struct Case {
        std::string registry;
        std::string message;
    };
    // The three stages at which reading can fail: no alias for the database, a table missing from
    // it, and a database that cannot be opened. The last message is given only as far as its fixed
    // beginning, as the engine's own text follows.
    const Case cases[] = {
        {"", "Cannot read the archive tables: Unknown database: dicomdb\n"},
        {"[Table Engine\\Aliases]\ndicomdb=" + db.definition() + "\n",
         "Cannot read the archive tables: Table does not exist. Table: DICBILD.DB\n"},
        {"[Table Engine\\Aliases]\ndicomdb=" + missingFile + "\n",
         "Cannot read the archive tables: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registry);
        RecordingOperator ui;
        ManualClock clock;
        Program program(ui, clock, RegistryFile::Parse(c.registry));
        std::ostringstream out, err;
        EXPECT_EQ(SummaryCommand(program, out, err), 1);
        EXPECT_EQ(out.str(), "");
        const std::string text = err.str();
        // Finding the message at position 0 makes this a test of the beginning only, which the
        // shorter text of the third case needs.
        EXPECT_EQ(text.rfind(c.message, 0), 0u) << text;
        // One newline means one line on the error stream, even where the engine's text is part of
        // it.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_TRUE(ui.calls.empty());
    }
    EXPECT_FALSE(fs::exists("/nonexistent-dbr"));  // the summary never makes a database
}

TEST(CreateTables, WithoutAliasesSaysWhatToConfigure) {
    RecordingOperator ui;
    ManualClock clock;
    Program program(ui, clock, RegistryFile::Parse(""));
    std::ostringstream out, err;
    EXPECT_EQ(CreateTablesCommand(program, out, err), 1);
    // The section name must appear in the message, so that the user learns where the aliases
    // belong.
    EXPECT_NE(err.str().find("[Table Engine\\Aliases]"), std::string::npos);
}

class DataModuleTest : public testing::Test {
  protected:
    void SetUp() override {
        db = std::make_unique<TestDatabase>(Backend::SQLite);
        db->CreateTables(ArchiveSchema());
        inst = std::make_unique<Installation>(*db);
    }
    // The order matters: inst is built from db's definition and, declared after it, is destroyed
    // before it.
    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<Installation> inst;
};

TEST_F(DataModuleTest, CreateSetsTheNetworkDirectoryAndOpensTheMainTables) {
    const std::string dbDir = inst->folder + "/DB";
    fs::create_directory(dbDir);
    struct Case {
        std::string DbDir;
        std::string expected;
    };
    // A trailing slash is dropped from an existing folder: both spellings of the DB folder give
    // the same directory. With no folder set, or one that does not exist, the module falls back to
    // its built-in directory.
    const Case cases[] = {
        {dbDir + "/", dbDir},
        {dbDir, dbDir},
        {"", TDataModule1::kDesignNetFileDir},
        {inst->folder + "/missing/", TDataModule1::kDesignNetFileDir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.DbDir);
        inst->program->dirs.DbDir = c.DbDir;
        // Set to true so that the check below shows DataModule1Create() clearing it, not just a
        // flag that was false from the start.
        inst->program->MediaMode = true;
        TDataModule1 module(*inst->program, TablePasswords{});
        module.DataModule1Create();
        EXPECT_EQ(module.DICOMSession.NetFileDir(), c.expected);
        EXPECT_FALSE(inst->program->MediaMode);
        EXPECT_TRUE(module.PatTable.Active() && module.StudyTable.Active() &&
                    module.BildTable.Active());
        // The queue, station and picture tables are left closed by DataModule1Create(); code that
        // uses them has to open them itself.
        EXPECT_FALSE(module.QueueTable.Active() || module.StationTable.Active() ||
                     module.PicTable.Active());
        EXPECT_FALSE(module.BildTableFirstOpen);  // cleared by the image table's after-open
        EXPECT_TRUE(module.QueueTableFirstOpen);
        EXPECT_TRUE(module.JobTimer.Enabled);
        EXPECT_EQ(module.JobTimer.Interval, 5000);
        EXPECT_EQ(module.PasswordRequestCount, 0);  // SQLite never asks
        // Name() is the name of the field object, not of the column it was looked up by. The queue
        // table's field is found although that table is closed.
        EXPECT_EQ(module.PatTable.FieldByName("Patnr").Name(), "d");
        EXPECT_EQ(module.QueueTable.FieldByName("Max. Versuche").Name(), "QueueTableMaxVersuche");
    }
    EXPECT_TRUE(inst->ui.messages.empty());
}

TEST_F(DataModuleTest, MissingTableIsReportedAndLaterTablesStayClosed) {
    db->Connect()->ExecuteScript(R"(DROP TABLE "DICSTUD.DB")");
    TDataModule1 module(*inst->program, TablePasswords{});
    module.DataModule1Create();
    // One line: which database, the engine's reason and what to do.
    ASSERT_EQ(inst->ui.MessageTexts().size(), 1u);
    const std::string text = inst->ui.MessageTexts()[0];
    EXPECT_EQ(text.rfind("The archive tables cannot be opened (alias dicomdb", 0), 0u) << text;
    EXPECT_NE(text.find("Table does not exist. Table: DICSTUD.DB - run dbrecover --create-tables"),
              std::string::npos)
        << text;
    EXPECT_TRUE(module.PatTable.Active());
    EXPECT_FALSE(module.StudyTable.Active());
    EXPECT_FALSE(module.BildTable.Active());
    EXPECT_TRUE(module.BildTableFirstOpen);
}

TEST_F(DataModuleTest, NewRowsTakeTheirDatesAndLinksFromTheCurrentRows) {
    TDataModule1 module(*inst->program, TablePasswords{});
    module.DataModule1Create();
    Program& p = *inst->program;
    // After Post() the new row stays the current one, so the number the engine gave it can be read
    // back at once. The rows added next depend on this too, because they take their links from the
    // current rows.
    auto addPatient = [&](const std::string& name) {
        module.PatTable.Append();
        module.PatTable.FieldByName("Name").SetAsString(name);
        module.PatTable.Post();
        return module.PatTable.FieldByName("Patnr").AsInteger();
    };
    auto addStudy = [&](const std::string& uid) {
        module.StudyTable.Append();
        module.StudyTable.FieldByName("Frei1").SetAsString(uid);
        module.StudyTable.Post();
        return module.StudyTable.FieldByName("Vnr").AsInteger();
    };
    const int pat1 = addPatient("MUSTER");
    // Ten characters, day before month: 05.03.2004 gives 5 March 2004 as the date of the study.
    p.StudyDateText = "05.03.2004";
    addStudy("1.2.3");
    EXPECT_EQ(module.StudyTable.FieldByName("Datum").AsDateTime().date, (Date{2004, 3, 5}));
    EXPECT_EQ(module.StudyTable.FieldByName("Patnr").AsInteger(), pat1);  // from before-post
    // The same date without its leading zeros has 8 characters and is not used; the study gets
    // today's date instead, without an error.
    p.StudyDateText = "5.3.2004";  // shorter than 10 characters
    const int study2 = addStudy("1.2.4");
    EXPECT_EQ(module.StudyTable.FieldByName("Datum").AsDateTime().date, Today());
    EXPECT_FALSE(module.StudyTable.FieldByName("Zeit").IsNull());

    const int pat2 = addPatient("OTHER");
    const int study3 = addStudy("9.9");
    // An image row gets its patient and study as soon as it is appended, so they can be checked
    // before Post(). Cancel() then drops the row, so that it does not stay in the table for the
    // steps below.
    module.BildTable.Append();
    EXPECT_EQ(module.BildTable.FieldByName("Patnr").AsInteger(), pat2);
    EXPECT_EQ(module.BildTable.FieldByName("Vnr").AsInteger(), study3);
    EXPECT_TRUE(module.BildTable.FieldByName("Seriesnumber").IsNull());
    module.BildTable.Cancel();

    // Whatever rows are current at that moment.
    ASSERT_TRUE(module.PatTable.Locate("Patnr", {std::to_string(pat1)}));
    // The current study is now the second one of the first patient, not the one added last. The
    // new image must follow the cursors, not the latest row.
    ASSERT_TRUE(module.StudyTable.Locate("Frei1", {"1.2.4"}));
    module.BildTable.Append();
    module.BildTable.FieldByName("bildname").SetAsString("i1234.000");
    module.BildTable.Post();
    EXPECT_EQ(module.BildTable.FieldByName("Patnr").AsInteger(), pat1);
    EXPECT_EQ(module.BildTable.FieldByName("Vnr").AsInteger(), study2);
    EXPECT_TRUE(module.BildTable.Locate("bildname", {"I1234.000"}, LocateOptions{true}));
}

// The lookups that registration makes for every file run on indexes, so that their
// cost does not grow with the tables.
TEST_F(DataModuleTest, RegistrationLookupsAreServedByIndexes) {
    TDataModule1 module(*inst->program, TablePasswords{});
    module.DataModule1Create();
    std::vector<std::string> statements;
    // Set after DataModule1Create(), so the statements that open the tables are not recorded, only
    // those of the lookups and edits below.
    module.TCPDatabase.Connection().onPrepare = [&](const std::string& sql) {
        statements.push_back(sql);
    };
    module.PatTable.SetIndexFieldNames("ID");
    module.PatTable.Locate("Name;Vorname;Id", {"MUSTER", "ERIKA", "4711"}, LocateOptions{true});
    module.PatTable.Locate("Id", {"4711"}, LocateOptions{true});
    module.PatTable.Append();
    module.PatTable.Post();
    module.StudyTable.Locate("Frei1", {"1.2.3"});
    module.StudyTable.Append();
    module.StudyTable.Post();
    module.BildTable.Locate("bildname", {"i1234.000"}, LocateOptions{true});
    module.BildTable.Append();
    module.BildTable.Post();
    module.BildTable.Edit();
    module.BildTable.FieldByName("bildname").SetAsString("i1234.000");
    module.BildTable.Post();
    module.BildTable.Refresh();
    module.BildTable.First();
    // Without a minimum, a hook that was never called would leave the list empty and the loop
    // below would pass without checking a thing.
    ASSERT_GE(statements.size(), 8u);
    // A connection of its own: the EXPLAIN statements do not go through the hook, which would
    // otherwise add to the list while the loop walks it.
    auto conn = db->Connect();
    for (const auto& sql : statements) {
        SCOPED_TRACE(sql);
        // An INSERT only adds a row; there is no lookup in it to be judged.
        if (sql.rfind("INSERT", 0) == 0)
            continue;
        for (const auto& row : conn->Query("EXPLAIN QUERY PLAN " + sql, {})) {
            // The last column of the plan holds the text of the step. "SEARCH ..." passes, and so
            // does "SCAN ... USING INDEX ...", which reads in index order; a bare "SCAN" of a
            // table means that no index serves the statement.
            const std::string& step = *row.back();
            EXPECT_TRUE(step.rfind("SCAN ", 0) != 0 || step.find("USING") != std::string::npos)
                << step;
        }
    }
}

TEST(DataModulePassword, RequestsHandOutTheTwoPasswordsAndGiveUpFromTheFifth) {
    RecordingOperator ui;
    ManualClock clock;
    Program program(ui, clock);
    TDataModule1 module(program, TablePasswords{"first12", "second1234"});
    std::vector<std::pair<std::string, bool>> seen;
    for (int i = 0; i < 5; ++i) {
        // The handler gets the flag as true and clears it to give up. The first request is
        // answered with the first password and the later ones with the second; the fifth still
        // sets a password but ends the attempts.
        bool cont = true;
        module.DICOMSessionPassword(module.DICOMSession, cont);
        seen.emplace_back(*module.DICOMSession.LatestPassword(), cont);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"first12", true},
                                                               {"second1234", true},
                                                               {"second1234", true},
                                                               {"second1234", true},
                                                               {"second1234", false}}));
    EXPECT_TRUE(ui.calls.empty());  // nothing shown or logged
}

TEST(DataModulePassword, PostgresServerAsksAndTheSessionAnswers) {
    PgTestServer& server = PgTestServer::Shared();
    TestDatabase db(Backend::PostgreSQL);
    db.CreateTables(ArchiveSchema());
    server.CreatePasswordRole("pelto_user", "right-pw", db.name());
    const std::string uri = server.Uri(db.name(), "pelto_user");
    {
        // The second password is the right one: two requests, then every table opens.
        Installation inst(db, uri);
        // The first request is answered with "wrong-1", which the server turns down, the second
        // with "right-pw". The count of 2 shows that the tables opened later do not ask again.
        TDataModule1 module(*inst.program, TablePasswords{"wrong-1", "right-pw"});
        module.DataModule1Create();
        EXPECT_EQ(module.PasswordRequestCount, 2);
        EXPECT_TRUE(module.BildTable.Active());
        EXPECT_TRUE(inst.ui.messages.empty());
    }
    {
        // Both wrong: the fifth request gives up and the open fails with the server's
        // message, which holds no password.
        Installation inst(db, uri);
        TDataModule1 module(*inst.program, TablePasswords{"wrong-1", "wrong-22"});
        module.DataModule1Create();
        EXPECT_EQ(module.PasswordRequestCount, 5);
        EXPECT_FALSE(module.PatTable.Active());
        ASSERT_EQ(inst.ui.messages.size(), 1u);
        const std::string& text = inst.ui.messages[0].text;
        EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
        // Both passwords begin with "wrong-", so one search covers the two of them, here and in
        // the log lines below.
        EXPECT_EQ(text.find("wrong-"), std::string::npos);
        for (const auto& line : inst.ui.logLines)
            EXPECT_EQ(line.find("wrong-"), std::string::npos);
    }
}

// The commands reach the server the way the run does: the session asks, and the
// data module hands out the passwords of the password file.
TEST(DataModulePassword, CommandsTakeTheSessionsPasswordPath) {
    PgTestServer& server = PgTestServer::Shared();
    TestDatabase db(Backend::PostgreSQL);
    server.CreatePasswordRole("pelto_cmd", "right-pw2", db.name());
    const std::string uri = server.Uri(db.name(), "pelto_cmd");
    char tmpl[] = "/tmp/dbr-cmdpw-XXXXXX";
    const std::string folder = mkdtemp(tmpl);
    // Written with the default mode 0600; a file that other users may read would be ignored, and
    // both commands would fail for want of a password.
    WriteFile(folder + "/passwords", "TablePassword1=wrong-1\nTablePassword2=right-pw2\n");
    RecordingOperator ui;
    ManualClock clock;
    // Both aliases use the definition of the password role, so the queue table needs the password
    // as well as the main tables do.
    Program program(ui, clock,
                    RegistryFile::Parse("[Table Engine]\nPasswordFile=" + folder +
                                        "/passwords\n[Table Engine\\Aliases]\ndicomdb=" + uri +
                                        "\nDicomQueue=" + uri + "\n"));
    std::ostringstream out, err;
    EXPECT_EQ(CreateTablesCommand(program, out, err), 0) << err.str();
    EXPECT_NE(out.str().find("Created table dicomqueue.DB on DicomQueue"), std::string::npos);
    // The second command runs on the same Program and needs the password again or still; the
    // tables made just before are empty, so the counts are 0.
    std::ostringstream summary, err2;
    EXPECT_EQ(SummaryCommand(program, summary, err2), 0) << err2.str();
    EXPECT_EQ(summary.str(), "Patients: 0\nStudies: 0\nImages: 0\n");
    EXPECT_TRUE(ui.calls.empty());
    fs::remove_all(folder);
}

TEST(DeploymentSettings, PasswordsComeFromTheEnvironmentOrAnOwnerOnlyFile) {
    char tmpl[] = "/tmp/dbr-settings-XXXXXX";
    const std::string folder = mkdtemp(tmpl);
    WriteFile(folder + "/passwords", "TablePassword1=abc1234\nTablePassword2=defg567890\n", 0600);
    // The password file is given without a folder and is still found, so a relative name is taken
    // from the folder of the registry file.
    WriteFile(folder + "/registry.ini",
              "[Table Engine]\nPasswordFile=passwords\n"
              "[Table Engine\\Aliases]\ndicomdb=sqlite:db/archive.sqlite\n");
    const RegistryFile registry = RegistryFile::Load(folder + "/registry.ini");
    // Stands in for the process environment, so that variables set on the test machine cannot
    // change the result.
    auto noEnv = [](const char*) -> const char* { return nullptr; };
    std::string problem;

    TablePasswords p = LoadTablePasswords(registry, problem, noEnv);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(p.TablePassword1, "abc1234");
    EXPECT_EQ(p.TablePassword2, "defg567890");

    auto env = [](const char* name) -> const char* {
        return std::string(name) == "PELTO_TABLE_PASSWORD1" ? "fromenv" : nullptr;
    };
    p = LoadTablePasswords(registry, problem, env);
    EXPECT_EQ(p.TablePassword1, "fromenv");
    // Empty, not "defg567890": once the environment gives a password, the file is not used to fill
    // in the other one.
    EXPECT_EQ(p.TablePassword2, "");

    // Mode 0644 lets the group and others read the file. Its passwords are then not used, and the
    // problem text gives the reason without repeating what the file holds.
    chmod((folder + "/passwords").c_str(), 0644);
    p = LoadTablePasswords(registry, problem, noEnv);
    EXPECT_EQ(p.TablePassword1, "");
    EXPECT_NE(problem.find("may be read by users other than its owner"), std::string::npos);
    EXPECT_EQ(problem.find("abc1234"), std::string::npos);

    // A relative SQLite path is taken from the registry file's folder.
    EXPECT_EQ(AliasDefinition(registry, "DICOMDB"), "sqlite:" + folder + "/db/archive.sqlite");
    // A missing alias is reported as nullopt, which a caller can tell from an alias with an empty
    // definition.
    EXPECT_EQ(AliasDefinition(registry, "DicomQueue"), std::nullopt);
    fs::remove_all(folder);
}

TEST(DeploymentSettings, ARegistryFileWithAPasswordThatOthersMayReadIsNamed) {
    struct Case {
        const char* definition;
        bool holdsPassword;
    } cases[] = {
        {"postgresql://recover:s3cret@db.example/archive", true},
        {"postgres://recover@db.example/archive?sslmode=require&password=s3cret", true},
        {"host=db.example dbname=archive password = s3cret", true},
        {"postgresql://recover@db.example/archive", false},
        {"postgresql://db.example/archive?passwordfile=x", false},
        {"host=db.example dbname=archive passfile=/etc/pelto/pgpass", false},
        {"sqlite:db/archive.sqlite", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HoldsPassword(c.definition), c.holdsPassword) << c.definition;

    const std::string folder = (fs::temp_directory_path() / "dbr_registry_password").string();
    fs::create_directories(folder);
    const std::string file = folder + "/registry.ini";
    std::ofstream(file) << "[Table Engine\\Aliases]\ndicomdb=" << cases[0].definition << "\n";
    const RegistryFile registry = RegistryFile::Load(file);
    auto noEnv = [](const char*) -> const char* { return nullptr; };
    std::string problem;
    for (mode_t mode : {0644, 0640, 0604}) {
        ::chmod(file.c_str(), mode);
        LoadTablePasswords(registry, problem, noEnv);
        EXPECT_NE(problem.find("The registry file " + file + " holds a database password"),
                  std::string::npos)
            << std::oct << mode << ": " << problem;
        EXPECT_EQ(problem.find("s3cret"), std::string::npos);
    }
    ::chmod(file.c_str(), 0600);
    LoadTablePasswords(registry, problem, noEnv);
    EXPECT_EQ(problem, "");
    // Without a password it may be read by all.
    std::ofstream(file) << "[Table Engine\\Aliases]\ndicomdb=" << cases[3].definition << "\n";
    ::chmod(file.c_str(), 0644);
    LoadTablePasswords(RegistryFile::Load(file), problem, noEnv);
    EXPECT_EQ(problem, "");
    fs::remove_all(folder);
}

}  // namespace
}  // namespace dbr
