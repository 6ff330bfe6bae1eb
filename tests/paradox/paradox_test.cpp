// Paradox tables in and out: tables that pxlib makes here stand in for an old
// installation's files.

#include "paradox/paradox.h"

#include <gtest/gtest.h>
// pxlib's header declares C functions without saying so.
extern "C" {
#include <paradox.h>
}
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "database/archive_schema.h"
#include "platform/clock.h"
#include "platform/operator.h"
#include "tests/database/engine_test_support.h"

namespace dbr {
namespace {

namespace fs = std::filesystem;
using test::Backend;
using test::TestDatabase;

// A value of a record that the test writes: text (bytes), integer, or null.
struct Cell {
    // Selects which member of pxval_t's union WriteParadox fills. A default-built Cell stays Null,
    // which is how the tests write an empty field.
    enum Kind { Null, Text, Int, Real } kind = Null;
    std::string text;
    long number = 0;
    double real = 0;
    Cell() = default;
    // Stops at the first NUL, as any C string does. Text with a NUL inside has to come in through
    // the std::string constructor below, with its length given.
    Cell(const char* t) : kind(Text), text(t) {}
    Cell(std::string t) : kind(Text), text(std::move(t)) {}
    // Separate int and long constructors let plain literals and the long that Day returns both
    // convert without ambiguity. Both end up in `number`.
    Cell(int n) : kind(Int), number(n) {}
    Cell(long n) : kind(Int), number(n) {}
    Cell(double d) : kind(Real), real(d) {}
};

// One column of a table to be made: pxlib's pxf type constant, and the width in bytes that the
// field takes in the record.
struct PxField {
    const char* name;
    int type;
    int length;
};

// Writes a Paradox table (and its .MB when it has memos) with pxlib.
void WriteParadox(const fs::path& db, const std::vector<PxField>& fields,
                  const std::vector<std::vector<Cell>>& records, int codepage,
                  const fs::path& mb = {}) {
    // The ASSERT macros need a function that returns void. When one fails it leaves only this
    // helper, so the calling test still runs on with whatever was written so far.
    PX_boot();
    pxdoc_t* doc = PX_new();
    // The array and the names in it come from the document's own allocator and are not freed here:
    // pxlib keeps them as the table's field list and releases them with the document.
    auto* pf = static_cast<pxfield_t*>(doc->malloc(doc, sizeof(pxfield_t) * fields.size(), "f"));
    for (size_t i = 0; i < fields.size(); ++i) {
        pf[i].px_fname = PX_strdup(doc, fields[i].name);
        pf[i].px_ftype = static_cast<char>(fields[i].type);
        pf[i].px_flen = fields[i].length;
        pf[i].px_fdc = 0;
    }
    // The table is made without a key, so no .PX file goes with it. The import under test
    // therefore reads these tables by their data blocks alone.
    ASSERT_EQ(
        PX_create_file(doc, pf, static_cast<int>(fields.size()), db.c_str(), pxfFileTypNonIndexDB),
        0);
    // This only records the number in the table's header. The cells already carry raw bytes of
    // that code page, so a test that passes 850 must spell its accents in 850, such as 0x81 for
    // u-umlaut.
    PX_set_value(doc, "codepage", codepage);
    if (!mb.empty()) {
        // The blob file has to be attached before the first record goes in, since a memo too long
        // for its field is stored there during the insert.
        ASSERT_EQ(PX_set_blob_file(doc, mb.c_str()), 0);
    }
    for (const auto& record : records) {
        // Both vectors get their full size up front because `pointers` and the string values point
        // into them. Growing them inside the loop would move the elements and leave those pointers
        // dangling until the insert.
        std::vector<pxval_t> values(fields.size());
        std::vector<pxval_t*> pointers;
        std::vector<std::string> texts(fields.size());
        for (size_t i = 0; i < fields.size(); ++i) {
            pxval_t& v = values[i];
            std::memset(&v, 0, sizeof v);
            v.type = fields[i].type;
            // A record needs one cell per field, in field order; nothing checks the length. The
            // cell's kind must also suit the field's type, because the kind picks the union member
            // that is written and the type picks the one pxlib reads.
            const Cell& c = record[i];
            v.isnull = c.kind == Cell::Null;
            if (c.kind == Cell::Text) {
                // pxlib wants a writable char pointer while the cell is const, so the text is
                // copied. The copy lives until the record has been inserted. The length is passed
                // along, so a NUL inside the text is kept.
                texts[i] = c.text;
                v.value.str.val = texts[i].data();
                v.value.str.len = static_cast<int>(texts[i].size());
            }
            // Whole numbers of every width share lval: keys, Shorts, Longs, logicals as 0 or 1,
            // dates as day numbers and times as milliseconds.
            if (c.kind == Cell::Int)
                v.value.lval = c.number;
            if (c.kind == Cell::Real)
                v.value.dval = c.real;
            pointers.push_back(&v);
        }
        // Success is a number from 0 up, so 0 is no error here.
        ASSERT_GE(PX_insert_record(doc, pointers.data()), 0);
    }
    PX_close(doc);
    PX_delete(doc);
}

// Gives the day number by which a Paradox date field stores a date, worked out by pxlib so that
// the tests need no calendar arithmetic. The result is a long, ready to be used as a Cell.
long Day(int y, int m, int d) {
    PX_boot();
    pxdoc_t* doc = PX_new();
    pxval_t* v = PX_make_date(doc, y, m, d);
    // The number is copied out first, as the value belongs to the document's allocator and goes
    // back to it before the document is deleted.
    const long day = v->value.lval;
    doc->free(doc, v);
    PX_delete(doc);
    return day;
}

// A throwaway installation around one test database: a temporary folder with a registry.ini, an
// empty `tables` folder for Paradox files, and a Program that finds the database through that
// registry. The database belongs to the caller and must outlive this object; the folder goes away
// with it.
class Installation {
  public:
    explicit Installation(const TestDatabase& db) {
        // mkdtemp replaces the X's in place with the name it chose, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/dbr-paradox-XXXXXX";
        folder = mkdtemp(tmpl);
        tables = folder / "tables";
        fs::create_directories(tables);
        // Both aliases lead to the same database, so Rows can read every table over one
        // connection. The stream is a temporary: it is flushed and closed at the end of this
        // statement, before RegistryFile::Load reads the file.
        std::ofstream(folder / "registry.ini")
            << "[Table Engine\\Aliases]\ndicomdb=" << db.definition()
            << "\nDicomQueue=" << db.definition() << "\n";
        program = std::make_unique<Program>(ui, clock, RegistryFile::Load(folder / "registry.ini"));
    }
    ~Installation() {
        // With an error code remove_all reports a failure instead of throwing, which a destructor
        // must not do.
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    fs::path folder;
    fs::path tables;
    RecordingOperator ui;
    ManualClock clock{0, 7};
    // Declared last on purpose of order: the program is built from `ui` and `clock`, and members
    // are destroyed in reverse, so it goes before them.
    std::unique_ptr<Program> program;
};

// Every row of a table as text, NULL and empty alike, in key order.
std::vector<std::string> Rows(const TestDatabase& db, const std::string& table) {
    auto conn = db.Connect();
    // The result is used unchecked, so `table` must be a name that the archive schema knows. The
    // key column it gives fixes the order, which makes two databases comparable row by row.
    const TableSchema* ts = ArchiveSchema().FindTable(table);
    std::vector<std::string> out;
    for (const auto& row : conn->Query("SELECT * FROM " + QuoteIdentifier(ts->name) + " ORDER BY " +
                                           QuoteIdentifier(ts->KeyColumn()->name),
                                       {})) {
        std::string line;
        for (const auto& v : row) {
            std::string value = v.value_or("");
            // The backends spell truth values differently, so they are brought to 1 and 0. A text
            // that is just "t" or "f" changes too, but alike on both sides of a comparison.
            if (value == "t" || value == "true")
                value = "1";
            if (value == "f" || value == "false")
                value = "0";
            // A bar follows each value, the last one included, so empty columns still show and can
            // be counted.
            line += value + "|";
        }
        out.push_back(line);
    }
    return out;
}

// 304 bytes, too long for the 42-byte memo field of the test below, so it has to travel through
// the .MB file. The accent comes after the 300 x's, so converting only the start of a memo would
// show.
const std::string kLongMemo = std::string(300, 'x') + "\x82nde";  // "ende" with é in CP850

// A Paradox table opened with pxlib, with its primary index when it has one.
struct PxTable {
    pxdoc_t* db = PX_new();
    // Stays null until AddPrimaryIndex is called; the destructor closes it only then.
    pxdoc_t* index = nullptr;
    explicit PxTable(const fs::path& file) {
        PX_boot();
        // Reports the failure without stopping the test, because a constructor cannot return early
        // the way ASSERT does.
        if (PX_open_file(db, file.c_str()) != 0)
            ADD_FAILURE() << "pxlib cannot open " << file;
    }
    ~PxTable() {
        // Closing frees what the open and the index read took; deleting alone does not.
        PX_close(db);
        PX_delete(db);
        if (index) {
            PX_close(index);
            PX_delete(index);
        }
    }
    // Opens the .PX beside the table and makes pxlib reach the records through it.
    bool AddPrimaryIndex(const fs::path& file) {
        // Stored in the member before it is opened, so the destructor cleans up even when a later
        // step fails. The order of the chain matters: the index entries have to be read before
        // they can be attached to the table.
        index = PX_new();
        return PX_open_file(index, file.c_str()) == 0 && PX_read_primary_index(index) == 0 &&
               PX_add_primary_index(db, index) == 0;
    }
    // Reads the key of a record counted from 0. It takes the first four bytes of the record, so it
    // suits only tables whose key is a 4-byte field in first place.
    int32_t Key(int record) {
        std::vector<char> data(static_cast<size_t>(PX_get_recordsize(db)));
        long key = 0;
        // A record that cannot be read and an empty key both give INT32_MIN. That cannot be
        // mistaken for a stored key, since the same bit pattern codes an empty Long.
        if (PX_get_record(db, record, data.data()) == nullptr ||
            PX_get_data_long(db, data.data(), 4, &key) <= 0)
            return INT32_MIN;
        return static_cast<int32_t>(key);
    }
};

// Makes the archive tables in `target` and imports the Paradox tables of `folder` into
// them: the import's exit status, and its standard error in `err`.
int ImportInto(const TestDatabase& target, const fs::path& folder, std::string& err) {
    // The target must be a fresh database: the tables are made here, and an import refuses tables
    // that hold rows.
    target.CreateTables(ArchiveSchema());
    // A second installation whose registry names `target`. The Paradox files stay in the caller's
    // `folder`; only the database behind the aliases differs. The import's standard output is
    // dropped.
    Installation to(target);
    std::ostringstream out, errors;
    const int status = ImportParadoxCommand(*to.program, folder.string(), out, errors);
    err = errors.str();
    return status;
}

// Each TEST_P below runs once per backend and opens its own TestDatabase from GetParam(), so no
// rows pass from one test to another.
class ParadoxTest : public testing::TestWithParam<Backend> {};

// The file names deliberately mix upper and lower case (dicpat.db, DICPAT.mb, DICSTUD.DB), so the
// import has to find tables and memo files whatever their case. The other archive tables are
// absent, which must not count as an error.
TEST_P(ParadoxTest, ImportsAnOldInstallationsTablesWithTheirKeysMemosAndAccents) {
    TestDatabase db(GetParam());
    db.CreateTables(ArchiveSchema());
    Installation inst(db);
    // Code page 850: 0x81 is u-umlaut, 0x82 e-acute.
    WriteParadox(inst.tables / "dicpat.db",
                 {{"Patnr", pxfAutoInc, 4},
                  {"Name", pxfAlpha, 30},
                  {"Vorname", pxfAlpha, 30},
                  {"Geburtstag", pxfDate, 4},
                  {"Info", pxfMemoBLOb, 42},
                  {"Status", pxfShort, 2},
                  {"Gesperrt", pxfLogical, 1}},
                 {{7, "M\x81ller", "Ren\x82", Day(1950, 3, 1), kLongMemo, 3, 1},
                  {12, "Short", Cell(), Cell(), "kurz", Cell(), 0}},
                 850, inst.tables / "DICPAT.mb");
    // Paradox keeps a time as milliseconds since midnight: 13 hours, 14 minutes and 15 seconds are
    // 46800000 + 840000 + 15000 = 47655000, expected back below as 13:14:15.
    WriteParadox(inst.tables / "DICSTUD.DB",
                 {{"Vnr", pxfAutoInc, 4}, {"Patnr", pxfLong, 4}, {"Zeit", pxfTime, 4}},
                 {{40, 7, 13L * 3600000 + 14 * 60000 + 15000}}, 850);
    std::ostringstream out, err;
    EXPECT_EQ(ImportParadoxCommand(*inst.program, inst.tables.string(), out, err), 0) << err.str();
    // Two patients and one study make the three rows.
    EXPECT_NE(out.str().find("Imported 2 tables, 3 rows, 0 records unreadable"), std::string::npos)
        << out.str();

    auto conn = db.Connect();
    auto rows = conn->Query(
        "SELECT \"Patnr\", \"Name\", \"Vorname\", \"Geburtstag\", \"Info\", \"Status\" FROM "
        "\"DICPAT.DB\" ORDER BY \"Patnr\"",
        {});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(*rows[0][0], "7");
    EXPECT_EQ(*rows[0][1], "M\xfcller");  // Windows-1252
    EXPECT_EQ(*rows[0][2], "Ren\xe9");
    EXPECT_EQ(*rows[0][3], "1950-03-01");
    EXPECT_EQ(*rows[0][4], std::string(300, 'x') + "\xe9nde");
    EXPECT_EQ(*rows[0][5], "3");
    EXPECT_EQ(*rows[1][4], "kurz");
    // Ten columns: the key 40, an empty one, patient 7, five empty ones, the time, and a last
    // empty one. Columns that the old table did not have stay empty.
    EXPECT_EQ(Rows(db, "DICSTUD.DB"), (std::vector<std::string>{"40||7||||||13:14:15||"}));

    // The next key follows the imported ones.
    conn->ExecuteScript(R"(INSERT INTO "DICPAT.DB" ("Name") VALUES ('Next'))");
    // The highest imported key is 12. If the database's key counter had not been moved past it,
    // the new row would take a low number and the maximum would still be 12.
    EXPECT_EQ(*conn->Query(R"(SELECT MAX("Patnr") FROM "DICPAT.DB")", {})[0][0], "13");

    // A second import finds rows and writes nothing.
    std::ostringstream out2, err2;
    EXPECT_EQ(ImportParadoxCommand(*inst.program, inst.tables.string(), out2, err2), 1);
    EXPECT_NE(err2.str().find("holds rows already; nothing imported"), std::string::npos);
    // The count is still one, so the refused import neither doubled the study nor removed it.
    EXPECT_EQ(Rows(db, "DICSTUD.DB").size(), 1u);
}

TEST_P(ParadoxTest, ExportThenImportGivesTheSameRows) {
    TestDatabase source(GetParam());
    source.CreateTables(ArchiveSchema());
    // The raw literals are broken off around \xfc and \xe9 because a raw string does not interpret
    // escapes. The rows cover a negative number, a fraction, a logical, date, time and timestamp,
    // NULL next to empty text, and memos of 500 and 5000 bytes.
    source.Connect()->ExecuteScript(R"(
        INSERT INTO "DICPAT.DB" ("Patnr", "Name", "Vorname", "Geburtstag", "Info", "Gesperrt",
                                 "BirthTime", "Gruppe")
            VALUES (5, 'M)"
                                    "\xfc"
                                    R"(ller', 'Jos)"
                                    "\xe9"
                                    R"(', '1960-12-31', ')" +
                                    std::string(500, 'm') + R"(', TRUE, '08:30:00', -7),
                   (9, 'Zweiter', '', NULL, '', FALSE, NULL, NULL);
        INSERT INTO "DICSTUD.DB" ("Vnr", "Patnr", "Datum", "Zeit") VALUES (3, 5, '2001-02-03', '04:05:06');
        INSERT INTO "DICBILD.DB" ("BildNr", "Patnr", "Vnr", "bildname", "bildmemo")
            VALUES (11, 5, 3, 'i0000001.000', 'memo'), (12, 5, 3, 'i0000002.000', ')" +
                                    std::string(5000, 'b') + R"(');
        INSERT INTO "Station.DB" ("Id", "AE-Title", "Port", "Nur senden") VALUES (2, 'AE1', 104, TRUE);
        INSERT INTO "dicomqueue.DB" ("Jobnummer", "Alias", "Erledigt Zeit", "Intervall", "MessageLog")
            VALUES (4, 'Q', '2020-01-02 03:04:05', 1.5, 'log');
    )");
    Installation from(source);
    std::ostringstream out, err;
    ASSERT_EQ(ExportParadoxCommand(*from.program, from.tables.string(), out, err), 0)
        << err.str() << out.str();
    // Two patients, one study, two images, one station and one queue job are seven rows. The sixth
    // table, pic.DB, is empty and is exported all the same.
    EXPECT_NE(out.str().find("Exported 6 tables, 7 rows, 0 rows skipped"), std::string::npos)
        << out.str();
    EXPECT_TRUE(fs::exists(from.tables / "DICPAT.MB"));

    // pxlib reads the export: the code page, the fields in the schema's order.
    {
        // The inner block closes pxlib's hold on the file before the import opens it.
        PxTable exported(from.tables / "DICPAT.DB");
        pxdoc_t* doc = exported.db;
        EXPECT_EQ(doc->px_head->px_doscodepage, 1252);
        EXPECT_EQ(PX_get_num_records(doc), 2);
        const TableSchema* patients = ArchiveSchema().FindTable("DICPAT.DB");
        ASSERT_EQ(PX_get_num_fields(doc), static_cast<int>(patients->columns.size()));
        for (int i = 0; i < PX_get_num_fields(doc); ++i)
            EXPECT_EQ(PX_get_field(doc, i)->px_fname,
                      patients->columns[static_cast<size_t>(i)].name);
    }

    // Importing into a second, empty database keeps the source rows untouched for the comparison.
    TestDatabase target(GetParam());
    std::string importErrors;
    ASSERT_EQ(ImportInto(target, from.tables, importErrors), 0) << importErrors;
    for (const char* table :
         {"DICPAT.DB", "DICSTUD.DB", "DICBILD.DB", "Station.DB", "pic.DB", "dicomqueue.DB"}) {
        SCOPED_TRACE(table);
        // Rows treats NULL and empty text alike, so the empty first name of patient 9 may come
        // back as NULL without failing here.
        EXPECT_EQ(Rows(target, table), Rows(source, table));
    }
}

// Finds a key as a keyed table is searched: the last entry of the primary index's
// lowest level whose first key is not above it names the data block (its entries are
// in the order of the blocks' keys), then a search of that block's records. Returns
// the record number pxlib gives the row, or -1.
int FindThroughIndex(PxTable& t, int32_t key) {
    // The attached index is one flat array with the entries of its levels mixed; level 1 is the
    // lowest, whose entries name data blocks.
    const auto* entries = static_cast<const pxpindex_t*>(t.db->px_indexdata);
    std::vector<const pxpindex_t*> level1;
    for (int i = 0; i < t.db->px_indexdatalen; ++i) {
        if (entries[i].level == 1)
            level1.push_back(&entries[i]);
    }
    char want[4];
    // Paradox stores a Long with its high byte first and its sign bit flipped, so 10 becomes 80 00
    // 00 0A and -1 becomes 7F FF FF FF. In that form memcmp orders keys as numbers, which the loop
    // below relies on.
    PX_put_data_long(t.db, want, 4, key);
    int first = 0;  // the first record of the entry's block
    const pxpindex_t* block = nullptr;
    for (const pxpindex_t* e : level1) {
        if (std::memcmp(e->data, want, 4) > 0)
            break;
        // Adds the records of the block being left behind. With image keys 10, 13, 16 and so on,
        // 50 to a block, the blocks start at 10, 160 and 310. Key 163 passes the first two entries
        // and stops at the third, so `first` is 50 and the search finds it at record 51.
        if (block)
            first += block->numrecords;
        block = e;
    }
    // The key lies below the first key of the table, or the index has no entries.
    if (!block)
        return -1;
    // A binary search within the one block, which needs its records in ascending key order. A key
    // that should be there but sits in another block is not found, so a wrong index entry shows up
    // as -1.
    for (int lo = first, hi = first + block->numrecords - 1; lo <= hi;) {
        const int mid = (lo + hi) / 2;
        const int32_t got = t.Key(mid);
        if (got == key)
            return mid;
        if (got < key)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

// The keys of a table in ascending order, so back() is the largest. The table must be in the
// archive schema, and its keys must fit into 32 bits.
std::vector<int32_t> Keys(const TestDatabase& db, const std::string& table) {
    const TableSchema* ts = ArchiveSchema().FindTable(table);
    const std::string key = QuoteIdentifier(ts->KeyColumn()->name);
    std::vector<int32_t> keys;
    for (const auto& row : db.Connect()->Query(
             "SELECT " + key + " FROM " + QuoteIdentifier(ts->name) + " ORDER BY " + key, {}))
        keys.push_back(std::stoi(*row[0]));
    return keys;
}

TEST_P(ParadoxTest, ExportsKeyedTablesWithAPrimaryIndexThatFindsEveryRowAndTheLargestKey) {
    TestDatabase source(GetParam());
    source.CreateTables(ArchiveSchema());
    // Enough images for the primary index to need a root above its entries (an entry
    // per data block of 50 images, 204 entries per index block); keys with gaps.
    source.Connect()->ExecuteScript(R"(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10500)
        INSERT INTO "DICBILD.DB" ("BildNr", "Patnr", "Vnr", "bildname", "bildmemo")
            SELECT 3 * i + 7, i % 40 + 1, i % 90 + 1, 'i' || i || '.000',
                   CASE WHEN i % 7 = 0 THEN 'SeriesUID=2.25.' || i ELSE '' END FROM n;
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
        INSERT INTO "DICPAT.DB" ("Patnr", "Name", "Status") SELECT 2 * i, 'P' || i, i FROM n;
        INSERT INTO "DICSTUD.DB" ("Vnr", "Patnr", "Frei1") VALUES (4, 2, '2.25.4'), (90, 2, '2.25.90');
        INSERT INTO "pic.DB" ("PicNr", "BildNr") VALUES (1, 10), (2, 13);
        INSERT INTO "Station.DB" ("Id", "AE-Title") VALUES (3, 'A'), (8, 'B');
    )");
    // The image keys run from 10 to 31507 in steps of three, the patients' from 2 to 80 in steps
    // of two. The gaps keep a record's position from passing for its key.
    Installation from(source);
    // An old primary index beside a table that is written without a key would not fit it.
    std::ofstream(from.tables / "Station.PX") << "old";
    std::ostringstream out, err;
    ASSERT_EQ(ExportParadoxCommand(*from.program, from.tables.string(), out, err), 0)
        << err.str() << out.str();

    for (const char* table : {"DICPAT", "DICSTUD", "DICBILD", "pic"}) {
        SCOPED_TRACE(table);
        const std::vector<int32_t> keys = Keys(source, std::string(table) + ".DB");
        PxTable t(from.tables / (std::string(table) + ".DB"));
        EXPECT_EQ(t.db->px_head->px_filetype, pxfFileTypIndexDB);
        EXPECT_EQ(t.db->px_head->px_primarykeyfields, 1);
        // The header carries the largest key in use, from which a program that adds rows to the
        // table counts on.
        EXPECT_EQ(t.db->px_head->px_autoinc, keys.back());
        // Has to stop the test on failure, because FindThroughIndex walks the entries that this
        // call attaches.
        ASSERT_TRUE(t.AddPrimaryIndex(from.tables / (std::string(table) + ".PX")));
        ASSERT_EQ(PX_get_num_records(t.db), static_cast<int>(keys.size()));
        std::vector<int32_t> missed;
        for (int32_t key : keys) {
            if (FindThroughIndex(t, key) < 0)
                missed.push_back(key);
        }
        EXPECT_TRUE(missed.empty())
            << missed.size() << " keys not found, the first " << missed.front();
        // One past the largest key leads to the last block and must come up empty there.
        EXPECT_EQ(FindThroughIndex(t, keys.back() + 1), -1);
        // 3 is a key in none of the four tables: it lies in a gap of DICPAT, below the first key
        // of DICSTUD and DICBILD, and above the last of pic. So it tests both a miss inside a
        // block and a key before the first one.
        EXPECT_EQ(FindThroughIndex(t, 3), -1);
    }
    {
        // The root's entries: each names an index block of the level below, with that
        // block's first key and the records below it.
        PxTable images(from.tables / "DICBILD.DB");
        ASSERT_TRUE(images.AddPrimaryIndex(from.tables / "DICBILD.PX"));
        // 10500 images at 50 to a block make 210 data blocks. An index block holds 204 entries, so
        // the lowest level needs a second block and a root above the two.
        EXPECT_EQ(images.index->px_head->px_numindexlevels, 2);
        const auto* entries = static_cast<const pxpindex_t*>(images.db->px_indexdata);
        const int count = images.db->px_indexdatalen;
        int roots = 0;
        for (int i = 0; i < count; ++i) {
            if (entries[i].level != 2)
                continue;
            ++roots;
            const pxpindex_t* first = nullptr;
            int records = 0;
            for (int j = 0; j < count; ++j) {
                // `myblocknumber` is the index block an entry sits in, `blocknumber` the block it
                // points to. Matching the two gathers the children of this root entry.
                if (entries[j].level == 1 && entries[j].myblocknumber == entries[i].blocknumber) {
                    first = first ? first : &entries[j];
                    records += entries[j].numrecords;
                }
            }
            ASSERT_NE(first, nullptr) << "root entry " << i;
            EXPECT_EQ(std::memcmp(first->data, entries[i].data, 4), 0) << "root entry " << i;
            EXPECT_EQ(records, entries[i].numrecords) << "root entry " << i;
        }
        // One root entry for each of the two index blocks that the 210 entries fill.
        EXPECT_EQ(roots, 2);
    }
    PxTable stations(from.tables / "Station.DB");
    // Station is written without a key and so without an index, but its header still carries the
    // largest key, 8.
    EXPECT_EQ(stations.db->px_head->px_filetype, pxfFileTypNonIndexDB);
    EXPECT_EQ(stations.db->px_head->px_autoinc, 8);
    EXPECT_FALSE(fs::exists(from.tables / "Station.PX"));
}

TEST_P(ParadoxTest, AValueNoParadoxFieldHoldsIsWrittenEmptyAndNamed) {
    TestDatabase source(GetParam());
    source.CreateTables(ArchiveSchema());
    // -32768 and -2147483648 are the codings of an empty Short and an empty Long.
    source.Connect()->ExecuteScript(R"(
        INSERT INTO "DICPAT.DB" ("Patnr", "Name", "Status", "Isdn", "Gruppe", "Level")
            VALUES (5, 'A', -32768, 7, -2147483648, 2147483647), (6, 'B', 3, -32767, 1, 1);
    )");
    // With the sign bit flipped, -32768 is stored as 00 00 and -2147483648 as four zero bytes,
    // just what an empty field holds. Their neighbours -32767 and 2147483647 are in the data as
    // well, to show that the limit is drawn exactly there.
    Installation from(source);
    std::ostringstream out, err;
    // The rows are written, yet the exit status is 1, because two values were lost on the way.
    EXPECT_EQ(ExportParadoxCommand(*from.program, from.tables.string(), out, err), 1);
    EXPECT_NE(
        err.str().find("DICPAT.DB: 2 values that no Paradox field of its type holds, "
                       "written empty: Status -32768 in row 5, Gruppe -2147483648 in row 5\n"),
        std::string::npos)
        << err.str();
    EXPECT_NE(out.str().find("DICPAT.DB: 2 rows, 2 values written empty"), std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find(", 0 rows skipped, 2 values written empty"), std::string::npos);

    TestDatabase target(GetParam());
    std::string importErrors;
    ASSERT_EQ(ImportInto(target, from.tables, importErrors), 0) << importErrors;
    auto rows = target.Connect()->Query(
        R"(SELECT "Patnr", "Status", "Isdn", "Gruppe", "Level" FROM "DICPAT.DB" ORDER BY "Patnr")",
        {});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].value_or("-"), "5");
    // The lost value arrives as NULL, not as 0 or some other number that could pass for real data.
    EXPECT_FALSE(rows[0][1].has_value());
    EXPECT_EQ(rows[0][2].value_or("-"), "7");
    EXPECT_FALSE(rows[0][3].has_value());
    EXPECT_EQ(rows[0][4].value_or("-"), "2147483647");
    EXPECT_EQ(rows[1][1].value_or("-"), "3");
    EXPECT_EQ(rows[1][2].value_or("-"), "-32767");
}

// A key that no Paradox field of its type holds (-2147483648 codes an empty Long) keeps its
// row out of the table, named and counted: never a row without its key.
TEST_P(ParadoxTest, ARowWhoseKeyNoParadoxFieldHoldsIsLeftOutAndNamed) {
    TestDatabase source(GetParam());
    source.CreateTables(ArchiveSchema());
    source.Connect()->ExecuteScript(R"(
        INSERT INTO "DICPAT.DB" ("Patnr", "Name") VALUES (-2147483648, 'C'), (7, 'D');
    )");
    Installation from(source);
    std::ostringstream out, err;
    // One row left out is enough for status 1, while the remaining row is still exported.
    EXPECT_EQ(ExportParadoxCommand(*from.program, from.tables.string(), out, err), 1);
    EXPECT_NE(err.str().find("DICPAT.DB: row -2147483648 cannot be written: its key does not "
                             "fit into a Paradox field\n"),
              std::string::npos)
        << err.str();
    EXPECT_NE(out.str().find("DICPAT.DB: 1 rows, 1 skipped\n"), std::string::npos) << out.str();

    TestDatabase target(GetParam());
    std::string importErrors;
    ASSERT_EQ(ImportInto(target, from.tables, importErrors), 0) << importErrors;
    auto rows =
        target.Connect()->Query(R"(SELECT "Patnr", "Name" FROM "DICPAT.DB" ORDER BY "Patnr")", {});
    // Only patient 7 arrives. The row of patient C is missing altogether instead of turning up
    // under a new key.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].value_or("-"), "7");
    EXPECT_EQ(rows[0][1].value_or("-"), "D");
}

TEST_P(ParadoxTest, ATruncatedTableImportsItsReadableRecordsAndNamesTheRest) {
    TestDatabase db(GetParam());
    db.CreateTables(ArchiveSchema());
    Installation inst(db);
    std::vector<std::vector<Cell>> records;
    for (int i = 1; i <= 300; ++i)
        records.push_back({i, "Patient " + std::to_string(i)});
    WriteParadox(inst.tables / "DICPAT.DB", {{"Patnr", pxfAutoInc, 4}, {"Name", pxfAlpha, 100}},
                 records, 1252);
    // The header still promises 300 records of 4 + 100 = 104 bytes, 31200 bytes in all. In 6000
    // bytes at most 57 of them could fit, even without the header.
    fs::resize_file(inst.tables / "DICPAT.DB", 6000);
    std::ostringstream out, err;
    // Status 1 although rows were imported: the readable part goes in and the loss is still
    // signalled.
    EXPECT_EQ(ImportParadoxCommand(*inst.program, inst.tables.string(), out, err), 1) << err.str();
    // The exact count depends on the block layout, so the test only bounds it. It then requires
    // that imported and unreadable records add up to 300.
    const size_t imported = Rows(db, "DICPAT.DB").size();
    EXPECT_GT(imported, 0u);
    EXPECT_LT(imported, 300u);
    EXPECT_NE(err.str().find(" to 300 lie beyond the end of the file"), std::string::npos)
        << err.str();
    EXPECT_NE(out.str().find(std::to_string(imported) + " rows, " + std::to_string(300 - imported) +
                             " records unreadable"),
              std::string::npos)
        << out.str();
}

// The export's folder is made, with its parents, when it is missing; a path that is
// something else than a folder is refused, and nothing is written beside it.
TEST(ParadoxExport, MakesAMissingFolderAndRefusesAFile) {
    TestDatabase db(Backend::SQLite);
    db.CreateTables(ArchiveSchema());
    Installation inst(db);
    // Neither `new` nor `export` exists yet, so two levels have to be made.
    const fs::path missing = inst.folder / "new" / "export";
    std::ostringstream out, err;
    ASSERT_EQ(ExportParadoxCommand(*inst.program, missing.string(), out, err), 0) << err.str();
    // The archive is empty, and its tables are still written as files without records.
    EXPECT_TRUE(fs::is_regular_file(missing / "DICPAT.DB"));
    EXPECT_NE(out.str().find("Exported 6 tables, 0 rows"), std::string::npos) << out.str();

    const fs::path file = inst.folder / "a-file";
    std::ofstream(file) << "x";
    // Two ways to fail: the path is itself a file, or it would need a folder inside a file, which
    // cannot be made.
    for (const fs::path& target : {file, file / "below"}) {
        SCOPED_TRACE(target.string());
        std::ostringstream out2, err2;
        EXPECT_EQ(ExportParadoxCommand(*inst.program, target.string(), out2, err2), 1);
        EXPECT_NE(err2.str().find(target.string()), std::string::npos) << err2.str();
        EXPECT_EQ(out2.str(), "");
    }
    // Still the single "x" that was written above, so the refused exports did not touch the file.
    EXPECT_EQ(fs::file_size(file), 1u);
}

// SQLite keeps a text longer than its column when another program stores one: the
// export cuts it to its Paradox field, names it and counts it, and the row goes across.
TEST(ParadoxExport, ATextLongerThanItsFieldIsCutNamedAndCounted) {
    TestDatabase db(Backend::SQLite);
    db.CreateTables(ArchiveSchema());
    const std::string longName(40, 'N');
    db.Connect()->ExecuteScript(R"(INSERT INTO "DICPAT.DB" ("Patnr", "Name") VALUES (5, ')" +
                                longName + R"('), (6, 'Kurz');)");
    Installation inst(db);
    std::ostringstream out, err;
    // A cut text is reported, but the status stays 0, unlike a number written empty, which gives
    // 1.
    ASSERT_EQ(ExportParadoxCommand(*inst.program, inst.tables.string(), out, err), 0) << err.str();
    EXPECT_EQ(err.str(),
              "DICPAT.DB: 1 text longer than their Paradox field, cut to it: Name "
              "(40 characters cut to 30) in row 5\n");
    EXPECT_NE(out.str().find("DICPAT.DB: 2 rows; 1 values cut to their column's size\n"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("0 rows skipped; 1 values cut to their column's size\n"),
              std::string::npos)
        << out.str();

    TestDatabase target(Backend::SQLite);
    std::string importErrors;
    ASSERT_EQ(ImportInto(target, inst.tables, importErrors), 0) << importErrors;
    const auto rows =
        target.Connect()->Query(R"(SELECT "Name" FROM "DICPAT.DB" ORDER BY "Patnr")", {});
    ASSERT_EQ(rows.size(), 2u);
    // The cut happened on the way out, so the import sees a text that fits and brings back the
    // first 30 characters.
    EXPECT_EQ(rows[0][0], longName.substr(0, 30));
    EXPECT_EQ(rows[1][0], "Kurz");
}

// Damage that would hold pxlib forever, or for long: the table is reported, the others go
// on.
TEST(ParadoxImport, ATableWhoseBlocksLoopThatLooksEncryptedOrClaimsTooManyFieldsIsRefusedAtOnce) {
    struct Case {
        const char* name;
        // The offset in the file at which the two bytes of `value` are written.
        std::streamoff at;  // -1: the first block's link to the next; 0x25: encryption
        uint16_t value;
        const char* message;
    };
    // The table really has two fields. With 27950 claimed, at up to 300 bytes a name, pxlib could
    // make more than eight million one-byte reads before giving up.
    const Case cases[] = {
        {"loop", -1, 1, "its blocks form a loop"},
        {"encrypted", 0x25, 0x1234, "the table is encrypted, or its header is damaged"},
        // pxlib would read a name of up to 300 bytes for each of them, one byte at a time.
        {"fields", 0x21, 27950, "its header does not hold the fields it lists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDatabase db(Backend::SQLite);
        db.CreateTables(ArchiveSchema());
        Installation inst(db);
        WriteParadox(inst.tables / "DICPAT.DB", {{"Patnr", pxfAutoInc, 4}, {"Name", pxfAlpha, 30}},
                     {{1, "A"}}, 1252);
        // A healthy second table, to show that the damage to the first does not end the import.
        WriteParadox(inst.tables / "DICSTUD.DB", {{"Vnr", pxfAutoInc, 4}, {"Patnr", pxfLong, 4}},
                     {{2, 1}}, 1252);
        {
            // Opened for reading and writing, which keeps the contents; an output stream alone
            // would empty the file. The block closes the stream so that the change is on disk
            // before the import starts.
            std::fstream f(inst.tables / "DICPAT.DB",
                           std::ios::in | std::ios::out | std::ios::binary);
            char head[4];
            f.read(head, 4);
            // Bytes 2 and 3 of the header hold its size, low byte first, and the first data block
            // begins right after it.
            const std::streamoff headerSize =
                static_cast<unsigned char>(head[2]) | (static_cast<unsigned char>(head[3]) << 8);
            // -1: the first data block names itself as the next one.
            f.seekp(c.at < 0 ? headerSize : c.at);
            // Low byte first, as the table stores it: 27950 is 0x6D2E and is written as 2E 6D.
            const char bytes[2] = {static_cast<char>(c.value & 0xff),
                                   static_cast<char>(c.value >> 8)};
            f.write(bytes, 2);
        }
        std::ostringstream out, err;
        EXPECT_EQ(ImportParadoxCommand(*inst.program, inst.tables.string(), out, err), 1);
        EXPECT_NE(err.str().find(std::string("DICPAT.DB: the table cannot be read: ") + c.message),
                  std::string::npos)
            << err.str();
        // The refused table adds no rows, while DICSTUD goes across. The status above is 1 all the
        // same.
        EXPECT_TRUE(Rows(db, "DICPAT.DB").empty());
        EXPECT_EQ(Rows(db, "DICSTUD.DB").size(), 1u);
    }
}

// The 1252 characters that Latin-1 lacks go out and back in as themselves; a character
// that 1252 lacks, written by another program, goes out as "?" and is counted, not a
// failure.
TEST_P(ParadoxTest, CodePage1252CharactersGoOutAndBackAndOthersAreCounted) {
    TestDatabase source(GetParam());
    source.CreateTables(ArchiveSchema());
    // Most of these bytes lie between 0x80 and 0x9F, where code page 1252 has the euro sign,
    // dashes and curly quotes but Latin-1 has control codes. A conversion that took the one for
    // the other would lose them.
    const std::string name = "\x80 \x82\x84\x85 \x96\x97 \x91\x92\x93\x94";
    const std::string given = "\x8A\x9A\x8E\x9E\x8C\x9C\x9F \xC4\xD6\xDC\xDF";
    {
        auto conn = source.Connect();
        // The values are bound as parameters, and the connection supplies the placeholders, since
        // their spelling depends on the backend.
        conn->Query(R"(INSERT INTO "DICPAT.DB" ("Patnr", "Name", "Vorname") VALUES (1, )" +
                        conn->Placeholder(1) + ", " + conn->Placeholder(2) + ")",
                    {SqlValue(name), SqlValue(given)});
    }
    // Another program's note: UTF-8, with a check mark that 1252 lacks.
    const std::string note = "Rechnung 20 \xE2\x82\xAC \xE2\x9C\x93";
    // Written past the program's own connection, directly through SQLite or the PostgreSQL test
    // server, so that the text reaches the database as the UTF-8 it is.
    if (GetParam() == Backend::SQLite) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(source.path().c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw,
                               ("INSERT INTO \"DICPAT.DB\" (\"Patnr\", \"Name\", \"Info\") VALUES "
                                "(2, 'Zwei', '" +
                                note + "')")
                                   .c_str(),
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    } else {
        test::PgTestServer::Shared().Execute(
            source.name(),
            "INSERT INTO \"DICPAT.DB\" (\"Patnr\", \"Name\", \"Info\") VALUES (2, 'Zwei', '" +
                note + "')");
    }
    Installation from(source);
    std::ostringstream out, err;
    // A replaced character is counted and reported but leaves the status at 0.
    ASSERT_EQ(ExportParadoxCommand(*from.program, from.tables.string(), out, err), 0)
        << err.str() << out.str();
    EXPECT_NE(out.str().find("DICPAT.DB: 2 rows; 1 values with characters that code page 1252 "
                             "lacks, each now \"?\""),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("Exported 6 tables, 2 rows, 0 rows skipped; 1 values with"),
              std::string::npos)
        << out.str();

    // The Paradox table holds the bytes of code page 1252.
    {
        PxTable exported(from.tables / "DICPAT.DB");
        std::vector<char> record(static_cast<size_t>(PX_get_recordsize(exported.db)));
        ASSERT_NE(PX_get_record(exported.db, 0, record.data()), nullptr);
        EXPECT_EQ(std::string(record.data() + 4, name.size()), name);  // after the 4-byte Patnr
    }

    TestDatabase target(GetParam());
    std::string importErrors;
    ASSERT_EQ(ImportInto(target, from.tables, importErrors), 0) << importErrors;
    const auto rows = target.Connect()->Query(
        R"(SELECT "Name", "Vorname", "Info" FROM "DICPAT.DB" ORDER BY "Patnr")", {});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], name);
    EXPECT_EQ(rows[0][1], given);
    // The euro sign came through as 0x80. The check mark was replaced during the export, so the
    // import has only a plain question mark to read.
    EXPECT_EQ(rows[1][2], "Rechnung 20 \x80 ?");
}

// An old table's texts: a value longer than its archive column is cut to it, a text ends
// at its first NUL, and a code page 850 character that 1252 lacks becomes "?"; each is
// reported with its record and field, and every record goes across.
TEST_P(ParadoxTest, ImportCutsLongValuesEndsTextsAtNulAndReportsEachChange) {
    TestDatabase db(GetParam());
    db.CreateTables(ArchiveSchema());
    Installation inst(db);
    // 26 letters, ten digits and four letters more. Name takes 30 characters in the archive, so
    // the text should end after "0123".
    const std::string longName = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD";  // 40
    // The old table's Name is 40 wide, more than the archive's column. The memo is built with an
    // explicit length of 9, because without it the string would end at its NUL before reaching the
    // table.
    WriteParadox(inst.tables / "DICPAT.DB",
                 {{"Patnr", pxfAutoInc, 4},
                  {"Name", pxfAlpha, 40},
                  {"Vorname", pxfAlpha, 30},
                  {"Info", pxfMemoBLOb, 20}},
                 {{1, longName, "Y\xD5lmaz", std::string("memo\0rest", 9)}, {2, "Kurz", "A", "m"}},
                 850, inst.tables / "DICPAT.MB");
    std::ostringstream out, err;
    EXPECT_EQ(ImportParadoxCommand(*inst.program, inst.tables.string(), out, err), 0) << err.str();
    // The whole error output is compared, so it also shows that ending a memo at its NUL adds no
    // line of its own.
    EXPECT_EQ(err.str(),
              "DICPAT.DB: record 1, field Name: 40 characters cut to 30\n"
              "DICPAT.DB: record 1, field Vorname: 1 characters without a code page 1252 "
              "equivalent read as \"?\"\n");
    EXPECT_NE(out.str().find("Imported 1 tables, 2 rows, 0 records unreadable; 1 values cut to "
                             "their column's size; 1 values with characters that code page "
                             "1252 lacks, each now \"?\""),
              std::string::npos)
        << out.str();
    const auto rows = db.Connect()->Query(
        R"(SELECT "Name", "Vorname", "Info" FROM "DICPAT.DB" ORDER BY "Patnr")", {});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], longName.substr(0, 30));
    // 0xD5 is the dotless i in code page 850, a letter that 1252 does not have.
    EXPECT_EQ(rows[0][1], "Y?lmaz");
    EXPECT_EQ(rows[0][2], "memo");
    EXPECT_EQ(rows[1][0], "Kurz");
}

// Runs the TEST_P cases on both backends and puts the backend's name into the test's name. The
// plain TEST cases above open SQLite themselves and run once.
INSTANTIATE_TEST_SUITE_P(Backends, ParadoxTest,
                         testing::Values(Backend::SQLite, Backend::PostgreSQL), test::BackendName);

}  // namespace
}  // namespace dbr
