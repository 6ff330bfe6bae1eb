#include "database/registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/archive_schema.h"
#include "platform/clock.h"
#include "platform/operator.h"
#include "platform/text.h"
#include "tests/database/engine_test_support.h"

namespace dbr {
namespace {

using test::Backend;
using test::TestDatabase;

// One entry for a record's element list. The depth stands last with a default, so the case tables
// can write just group, element and value for an entry of the object itself.
struct Element {
    uint16_t group;
    uint16_t element;
    std::string value;
    uint8_t depth = 0;  // > 0: from inside a sequence item
};

// A record as the reader leaves it: the fields that registration reads, and the
// element list with the value texts after attribute interpretation.
tDIcomRec MakeRecord(const std::string& patientName, const std::string& patientId,
                     const std::string& studyUid, const std::vector<Element>& extra = {}) {
    // Name and ID go both into the record's fields and into its element list, even when empty.
    // Extra entries follow in the order given, which matters where several elements compete for
    // one column.
    tDIcomRec r;
    r.PatientName = patientName;
    r.PatientID = patientId;
    r.StudyInstanceUID = studyUid;
    auto add = [&](uint16_t g, uint16_t e, const std::string& v, uint8_t depth = 0) {
        r.ElementList.Append(g, e, v, "", 0, depth);
    };
    add(0x0010, 0x0010, patientName);
    add(0x0010, 0x0020, patientId);
    if (!studyUid.empty())
        add(0x0020, 0x000D, studyUid);
    for (const auto& e : extra)
        add(e.group, e.element, e.value, e.depth);
    return r;
}

// Keeps a missing value, nullopt, apart from a stored one, and shows dates in ISO form such as
// 2004-03-05.
std::optional<std::string> Stored(Table& table, const char* field) {
    return table.FieldByName(field).StoredValue();
}

// Gives each test its own database, temporary folder and program objects, so row counts start from
// empty tables.
class RegistrationTest : public testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        db = std::make_unique<TestDatabase>(GetParam());
        db->CreateTables(ArchiveSchema());
        char tmpl[] = "/tmp/dbr-reg-XXXXXX";
        folder = mkdtemp(tmpl);
        // The registry text maps the alias dicomdb to this test's database, so the module opens
        // its tables there without a real registry.
        program = std::make_unique<Program>(
            ui, clock,
            RegistryFile::Parse("[Table Engine\\Aliases]\ndicomdb=" + db->definition() + "\n"));
        program->dirs.DicomDir = folder + "/";
        module = std::make_unique<TDataModule1>(*program, TablePasswords{});
        module->DataModule1Create();
        // A fatal failure in SetUp keeps the test body from running, and the operator messages in
        // the output tell why the tables did not open.
        ASSERT_TRUE(module->BildTable.Active()) << testing::PrintToString(ui.MessageTexts());
        reg = std::make_unique<Registration>(*program, *module);
    }
    void TearDown() override {
        // The registration was built on the module, so it goes first; program and database are
        // released later, with the fixture itself.
        reg.reset();
        module.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    // Asks the database directly, not the module's tables, so a row that is only pending in a
    // cursor is not counted. The condition is pasted into the SQL as it stands, so callers quote
    // column names themselves.
    int Count(const std::string& table, const std::string& where = "1 = 1") {
        auto rows = db->Connect()->Query(
            "SELECT COUNT(*) FROM " + QuoteIdentifier(table) + " WHERE " + where, {});
        return std::stoi(*rows.at(0).at(0));
    }
    // Both numbers come from the row the cursor is on, so they mean something only after a patient
    // or study was found or added.
    int Patnr() { return module->PatTable.FieldByName("Patnr").AsInteger(); }
    int Vnr() { return module->StudyTable.FieldByName("Vnr").AsInteger(); }

    // Registers the record's patient and study and, when new, the image.
    bool Register(const tDIcomRec& r, const std::string& key) {
        // The order is fixed: the first call puts the cursors on the patient and study that the
        // key check and the new row refer to. The result is false only when the key is already
        // known; other failures are reported as test failures. A key i0001.000 gets the small
        // picture name S0001.000, so the key must not be empty.
        EXPECT_TRUE(reg->AddPatientAndStudy(&r));
        if (!reg->IsNewImage(key))
            return false;
        EXPECT_TRUE(reg->AddImage(&r, key, "S" + key.substr(1)));
        return true;
    }

    // Members are destroyed in reverse order of declaration, so the operator and clock handed to
    // the program outlive it, and the database outlives program and module.
    std::string folder;
    RecordingOperator ui;
    ManualClock clock{0, 7};
    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<Program> program;
    std::unique_ptr<TDataModule1> module;
    std::unique_ptr<Registration> reg;
};

// The expected texts follow from one pass each over blanks, commas and carets, in that order. In
// "^, X ,^" the carets shield the commas until the comma pass is over, so ", X ," remains; " , "
// loses its blanks, then its comma, and ends empty.
TEST(TrimName, RemovesBlanksCommasAndCaretsInItsOrder) {
    const std::pair<std::string, std::string> cases[] = {
        {"  MUSTER  ", "MUSTER"},
        {", Anna", " Anna"},  // the comma goes after the blanks were taken
        {",,MUSTER,,", "MUSTER"},
        {"^^ERIKA^", "ERIKA"},
        {"^, X ,^", ", X ,"},
        {" , ", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(TrimName(in), out) << '"' << in << '"';
}

TEST_P(RegistrationTest, PatientsAreFoundByNameAndIdOrByIdAlone) {
    struct Case {
        std::string name, id;                  // the first object
        std::string surname, given, storedId;  // the row it adds
        std::string againName, againId;        // a second object
        bool same;                             // finds that row
    };
    const std::string longName = "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGH, ERIKA";
    const Case cases[] = {
        {"MUSTER, ERIKA", "4711", "MUSTER", "ERIKA", "4711", "Muster, erika", "4711", true},
        {"MUSTER, ERIKA, DR", "4712", "MUSTER", "ERIKA, DR", "4712", "MUSTER, ERIKA, DR", "4712",
         true},
        {"", "4713", "4713", "", "4713", "", "4713", true},
        {"0", "4714", "4714", "", "4714", "", "4714", true},
        // Carets only: an empty name, looked up on the ID alone.
        {", ,", "4715", "", "", "4715", ", ,", "4715", true},
        // A name made of carets finds the patient of that ID whatever its name.
        {"OTHER, NAME", "4716", "OTHER", "NAME", "4716", ", ,", "4716", true},
        {"MUSTER, ERIKA", "4717", "MUSTER", "ERIKA", "4717", "MUSTER, ERIKA", "9999", false},
        {"MUSTER, ERIKA", "4718", "MUSTER", "ERIKA", "4718", "MUSTER, ERIK", "4718", false},
        // Commas and carets around the ID, and a control character in it.
        {"", ",4719^", "4719", "", "4719", "", "4719", true},
        {"", "4720\x05", "4720", "", "4720", "", "4720", true},
        {longName, "4721", longName.substr(0, 30), "ERIKA", "4721", longName, "4721", true},
        {"MEIER", std::string(35, '7'), "MEIER", "", std::string(30, '7'), "meier",
         std::string(35, '7'), true},
        // Every letter of code page 1252 without its case: within the ASCII part the
        // index finds, from the start of the name, and Ÿ, whose small letter is far off.
        {"M\xDCLLER, J\xD6RG", "4722", "M\xDCLLER", "J\xD6RG", "4722", "m\xFCller, j\xF6rg", "4722",
         true},
        {"\xD6Z, \x8ATEFAN", "4723", "\xD6Z", "\x8ATEFAN", "4723", "\xF6z, \x9Atefan", "4723",
         true},
        {"\x9FVES, \xC9MILE", "4724", "\x9FVES", "\xC9MILE", "4724", "\xFFves, \xE9mile", "4724",
         true},
        // A letter is not its letter without the accent.
        {"M\xDCLLER, J\xD6RG", "4725", "M\xDCLLER", "J\xD6RG", "4725", "MULLER, JORG", "4725",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.id);
        const tDIcomRec first = MakeRecord(c.name, c.id, "1.2." + c.storedId);
        ASSERT_TRUE(reg->AddPatientAndStudy(&first));
        Table& pat = module->PatTable;
        EXPECT_EQ(pat.FieldByName("Name").AsString(), c.surname);
        EXPECT_EQ(pat.FieldByName("Vorname").AsString(), c.given);
        EXPECT_EQ(pat.FieldByName("Id").AsString(), c.storedId);
        const int patnr = Patnr();
        const int patients = Count("DICPAT.DB");

        const tDIcomRec again = MakeRecord(c.againName, c.againId, "1.2." + c.storedId);
        ASSERT_TRUE(reg->AddPatientAndStudy(&again));
        EXPECT_EQ(Patnr() == patnr, c.same);
        EXPECT_EQ(Count("DICPAT.DB"), patients + (c.same ? 0 : 1));
    }
    EXPECT_EQ(module->PatTable.IndexFieldNames(), "Name");
}

TEST_P(RegistrationTest, LookupOnTheIdAloneTakesTheFirstPatientInIdOrder) {
    // Two patients of one ID: in name order A comes first, in Id order the older row.
    db->Connect()->ExecuteScript(
        R"(INSERT INTO "DICPAT.DB" ("Name", "Vorname", "Id") VALUES ('B', '', '4711');
           INSERT INTO "DICPAT.DB" ("Name", "Vorname", "Id") VALUES ('A', '', '4711');)");
    // Nothing is left of the name ", ," after trimming, so only the ID counts and the row inserted
    // first, B, wins. With the name "A" below, the other row of the same ID is found.
    ASSERT_TRUE(reg->FindPatient("4711", ", ,"));
    EXPECT_EQ(module->PatTable.FieldByName("Name").AsString(), "B");
    ASSERT_TRUE(reg->FindPatient("4711", "A"));
    EXPECT_EQ(module->PatTable.FieldByName("Name").AsString(), "A");
    EXPECT_FALSE(reg->FindPatient("4712", ""));
}

TEST_P(RegistrationTest, StatusAndDatumFollowTheRunKindAndTheStudyDate) {
    struct Case {
        bool media;
        std::string studyDate;  // StudyDateText when the patient is added
        const char* status;
        const char* status1;
        std::optional<std::string> datum;
    };
    // A medium run stores 0 and 1 in the two status columns, a picture folder run 1 and 0. An
    // empty study date leaves Datum without a value, while 31.02.2004 has the right shape but is
    // no real date and gives today.
    const Case cases[] = {
        {true, "05.03.2004", "0", "1", "2004-03-05"},
        {false, "05.03.2004", "1", "0", "2004-03-05"},
        {false, "", "1", "0", std::nullopt},
        {false, "31.02.2004", "1", "0", ToIso(Today())},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.studyDate + (c.media ? " medium" : " picture folder"));
        program->MediaMode = c.media;
        program->StudyDateText = c.studyDate;
        const std::string tag = std::to_string(++n);
        const tDIcomRec r = MakeRecord("PAT, " + tag, "ID" + tag, "1.2.3." + tag);
        ASSERT_TRUE(reg->AddPatientAndStudy(&r));
        Table& pat = module->PatTable;
        EXPECT_EQ(Stored(pat, "Status"), c.status);
        EXPECT_EQ(Stored(pat, "Status1"), c.status1);
        EXPECT_EQ(Stored(pat, "Datum"), c.datum);
        EXPECT_EQ(pat.FieldByName("Bemerkung").AsString(), "");

        // Found again in either kind of run: Status 1, Datum from a ten-character
        // study date (blanks taken out of the program's own text).
        program->MediaMode = true;
        // Eleven characters with the leading blank, ten without it. The date counts only because
        // the blank is removed first, and the program's own text is changed with it.
        program->StudyDateText = " 07.08.2009";
        ASSERT_TRUE(reg->AddPatientAndStudy(&r));
        EXPECT_EQ(program->StudyDateText, "07.08.2009");
        EXPECT_EQ(Stored(pat, "Status"), "1");
        EXPECT_EQ(Stored(pat, "Status1"), c.status1);
        EXPECT_EQ(Stored(pat, "Datum"), "2009-08-07");
        // A shorter study date leaves Datum; one that does not convert gives today.
        program->StudyDateText = "7.8.2009";
        // "7.8.2009" has eight characters, so Datum keeps the value of the previous lookup.
        ASSERT_TRUE(reg->FindPatient(r.PatientID, r.PatientName));
        EXPECT_EQ(Stored(pat, "Datum"), "2009-08-07");
        program->StudyDateText = "99.99.2009";
        // "99.99.2009" has the ten characters but is no date, so the lookup overwrites Datum with
        // today.
        ASSERT_TRUE(reg->FindPatient(r.PatientID, r.PatientName));
        EXPECT_EQ(Stored(pat, "Datum"), ToIso(Today()));
    }
    // What the cursor showed was written.
    EXPECT_EQ(Count("DICPAT.DB", "\"Status\" = 1 AND \"Datum\" IS NOT NULL"), 4);
}

TEST_P(RegistrationTest, BirthDateSexAndAddressComeFromTheElements) {
    struct Case {
        std::string birth;  // the (0010,0030) value text as the reader left it
        std::optional<std::string> stored;
    };
    // Eight digits and the ten-character form give the same date. A year of zeros or letters still
    // stores 1900-01-01, whereas an impossible month and day, a short text or eight zeros leave
    // the column without a value.
    const Case cases[] = {
        {"19630412", "1963-04-12"},
        {"1963-04-12", "1963-04-12"},  // day, separator, month, separator, year
        {"0000-01-01", "1900-01-01"},
        {"XXXX-01-01", "1900-01-01"},
        {"1963-13-45", std::nullopt},  // does not convert
        {"196304", std::nullopt},
        {"00000000", std::nullopt},  // no date: not today's date
        {"", std::nullopt},
    };
    int n = 0;
    // Ten characters more than the address column keeps, so only the first 50 are expected back.
    // Of "FEMALE" just the first letter is stored.
    const std::string address(60, 'a');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.birth);
        const std::string tag = std::to_string(++n);
        const tDIcomRec r = MakeRecord(
            "BIRTH, " + tag, "B" + tag, "1.9." + tag,
            {{0x0010, 0x0030, c.birth}, {0x0010, 0x0040, "FEMALE"}, {0x0010, 0x1040, address}});
        ASSERT_TRUE(reg->AddPatientAndStudy(&r));
        Table& pat = module->PatTable;
        EXPECT_EQ(Stored(pat, "Geburtstag"), c.stored);
        EXPECT_EQ(pat.FieldByName("Geschlecht").AsString(), "F");
        EXPECT_EQ(pat.FieldByName("Adresse").AsString(), address.substr(0, 50));
    }
}

TEST_P(RegistrationTest, StudiesAreKeyedOnTheirUidOrItsStandIns) {
    // The UID has 14 + 46 = 60 characters and the column keeps 50, so substr(10) expects the last
    // 50, the part in which UIDs of one root differ.
    const std::string uid60 = "1.2.840.99999." + std::string(46, '7');
    // Different letters at both ends show which side was cut: the first 50 characters begin with
    // P, the last 50 end with Q.
    const std::string long60 = "P" + std::string(58, '5') + "Q";
    struct Case {
        const char* what;
        std::string uid;
        std::vector<Element> extra;
        std::string frei1;
    };
    // Without a study UID the private text is used, and it wins over the SOP instance UID when
    // both are present. Blanks and the tab inside it are dropped, giving "4.5.6". The private text
    // keeps its first 50 characters, the SOP instance its last 50: "9. " plus 60 characters
    // shrinks to 62 without the blank, and the first 12 go.
    const Case cases[] = {
        {"plain UID", "1.2.3", {}, "1.2.3"},
        {"60 characters", uid60, {}, uid60.substr(10)},
        {"private text", "", {{0x0021, 0x1071, " 4.5\t.6 "}, {0x0008, 0x0018, "7.8"}}, "4.5.6"},
        {"private text cut at its end", "", {{0x0021, 0x1071, long60}}, long60.substr(0, 50)},
        {"SOP instance", "", {{0x0008, 0x0018, "9. " + long60}}, long60.substr(10)},
    };
    // Registers the patient beforehand, so that each case adds a study but no patient and all
    // studies must carry this one number.
    const tDIcomRec owner = MakeRecord("STUDY, OWNER", "S1", "0.0");
    ASSERT_TRUE(reg->AddPatientAndStudy(&owner));
    const int patnr = Patnr();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const tDIcomRec r = MakeRecord("STUDY, OWNER", "S1", c.uid, c.extra);
        const int studies = Count("DICSTUD.DB");
        ASSERT_TRUE(reg->AddPatientAndStudy(&r));
        EXPECT_EQ(Count("DICSTUD.DB"), studies + 1);
        Table& study = module->StudyTable;
        EXPECT_EQ(study.FieldByName("Frei1").AsString(), c.frei1);
        EXPECT_EQ(study.FieldByName("Patnr").AsInteger(), patnr);
        const int vnr = Vnr();
        // The newest study has the highest number, so this proves that the cursor stands on the
        // row just inserted.
        EXPECT_EQ(vnr, std::stoi(*db->Connect()->Query("SELECT MAX(\"Vnr\") FROM \"DICSTUD.DB\"",
                                                       {})[0][0]));

        // The object again (a rescan): its study is found by what the row keeps, also
        // where that is a stand-in for a missing UID.
        ASSERT_TRUE(reg->AddPatientAndStudy(&r));
        EXPECT_EQ(Count("DICSTUD.DB"), studies + 1);
        EXPECT_EQ(Vnr(), vnr);
        EXPECT_EQ(Patnr(), patnr);
    }
}

TEST_P(RegistrationTest, StudyColumnsComeFromTheElementsInListOrder) {
    struct Case {
        std::vector<Element> elements;
        std::string zugriffsnummer, beschreibung, arzt, id, station;
    };
    // For the accession number the later of (0008,0050) and (0020,0012) wins: "7" in the first
    // case, "ACC2" in the second, where the order is reversed. Two descriptions are joined with a
    // blank. Only the first caret of a physician's name becomes a blank, so DOE^JOHN^DR gives "DOE
    // JOHN^DR", and a later (0032,1032) replaces the earlier name.
    const Case cases[] = {
        {{{0x0008, 0x0050, "ACC1"},
          {0x0020, 0x0012, "7"},
          {0x0008, 0x1030, "CT"},
          {0x0008, 0x1030, "THORAX"},
          {0x0008, 0x0090, "DOE^JOHN^DR"},
          {0x0020, 0x0010, "S42"},
          {0x0008, 0x1010, "CT01"}},
         "7",
         "CT THORAX",
         "DOE JOHN^DR",
         "S42",
         "CT01"},
        {{{0x0020, 0x0012, "7"},
          {0x0008, 0x0050, "ACC2"},
          {0x0008, 0x0090, "DOE^JOHN"},
          {0x0032, 0x1032, "ROE^JANE"}},
         "ACC2",
         "",
         "ROE JANE",
         "",
         ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zugriffsnummer);
        const tDIcomRec r = MakeRecord("COLS, X", "C1", "5.5." + std::to_string(++n), c.elements);
        ASSERT_TRUE(reg->AddPatientAndStudy(&r));
        Table& study = module->StudyTable;
        EXPECT_EQ(study.FieldByName("Zugriffsnummer").AsString(), c.zugriffsnummer);
        EXPECT_EQ(study.FieldByName("Beschreibung").AsString(), c.beschreibung);
        EXPECT_EQ(study.FieldByName("Arzt").AsString(), c.arzt);
        EXPECT_EQ(study.FieldByName("Id").AsString(), c.id);
        EXPECT_EQ(study.FieldByName("Stationsname").AsString(), c.station);
    }
}

TEST_P(RegistrationTest, EntriesFromInsideItemsFillOnlyWhatTheObjectLeavesOpen) {
    // The object's own accession number and study ID win over those of a Request
    // Attributes item, before or after them; a station name only an item carries is taken.
    const tDIcomRec r = MakeRecord("ITEMS, X", "I1", "6.6.1",
                                   {{0x0008, 0x0050, "ITEM-ACC", 1},
                                    {0x0008, 0x0050, "OWN-ACC"},
                                    {0x0020, 0x0010, "OWN-ID"},
                                    {0x0020, 0x0010, "ITEM-ID", 1},
                                    {0x0020, 0x000D, "9.9.9", 1},
                                    {0x0008, 0x1010, "ITEM-STATION", 2}});
    ASSERT_TRUE(reg->AddPatientAndStudy(&r));
    Table& study = module->StudyTable;
    EXPECT_EQ(study.FieldByName("Zugriffsnummer").AsString(), "OWN-ACC");
    EXPECT_EQ(study.FieldByName("Id").AsString(), "OWN-ID");
    // The item's study UID 9.9.9 comes later in the list but must not replace the object's own, or
    // the study would be stored under a foreign key.
    EXPECT_EQ(study.FieldByName("Frei1").AsString(), "6.6.1");
    EXPECT_EQ(study.FieldByName("Stationsname").AsString(), "ITEM-STATION");
}

TEST_P(RegistrationTest, StudiesStoredWithBlanksOrControlCharactersAreFoundAgain) {
    // Rows that another program wrote: the UID with a trailing blank, a control
    // character, a leading blank. A rescan finds each study instead of adding another.
    const tDIcomRec owner = MakeRecord("STORED, BY OTHERS", "O1", "7.7.0");
    // Creates the patient the inserted rows belong to, and with 7.7.0 a cleanly stored study for
    // comparison.
    ASSERT_TRUE(reg->AddPatientAndStudy(&owner));
    const int patnr = Patnr();
    auto connection = db->Connect();
    // These rows go in by plain SQL because the registration would not store such blanks. The
    // placeholder text is asked from the connection, as it depends on the backend.
    for (const std::string frei1 : {"7.7.1 ", "7.7.2\t", " 7.7.3"}) {
        connection->Query("INSERT INTO \"DICSTUD.DB\" (\"Patnr\", \"Frei1\") VALUES (" +
                              connection->Placeholder(1) + ", " + connection->Placeholder(2) + ")",
                          {SqlValue(int64_t{patnr}), SqlValue(frei1)});
    }
    const int studies = Count("DICSTUD.DB");
    for (const char* uid : {"7.7.1", "7.7.2", "7.7.3", "7.7.0"}) {
        SCOPED_TRACE(uid);
        const tDIcomRec r = MakeRecord("STORED, BY OTHERS", "O1", uid);
        ASSERT_TRUE(reg->AddPatientAndStudy(&r));
        EXPECT_EQ(Count("DICSTUD.DB"), studies);
        // The row found may still hold its blank or tab, so the copy is cleaned before it is
        // compared.
        std::string found = module->StudyTable.FieldByName("Frei1").AsString();
        RemoveSpaces(found);
        RemoveControlChars(found);
        EXPECT_EQ(found, uid);
    }
    // A study of another patient with the same UID is not taken for this one's.
    const tDIcomRec other = MakeRecord("SOMEONE, ELSE", "O2", "7.7.1");
    // The UID 7.7.1 exists by now, but under another patient number, so a fifth study has to
    // appear.
    ASSERT_TRUE(reg->AddPatientAndStudy(&other));
    EXPECT_EQ(Count("DICSTUD.DB"), studies + 1);
}

TEST_P(RegistrationTest, ImageRowsHoldRemarkMarkerDateAndMemo) {
    struct Case {
        std::string remark, remark2;
        bool compressed;
        uint16_t bits, samples;
        std::string imageDate, studyDate;
        uint16_t frames;
        std::string bemerkung, frei1;
        std::string bilddatum;  // stored form
    };
    const std::string today = ToIso(Today());
    // Remarks are trimmed one by one and joined with " / ", so " ,A" and "B, " give "A / B". The
    // JPEGFRAMES marker is expected only for the compressed image with 8 bits and one sample. The
    // image date comes first, an empty one gives way to the study date, and with no usable date
    // today is stored.
    const Case cases[] = {
        {"", "", true, 8, 1, "01.02.2003", "04.05.2006", 0, "", "JPEGFRAMES", "2003-02-01"},
        {"LEFT", "", false, 8, 1, "", "04.05.2006", 3, "LEFT", "", "2006-05-04"},
        {"LEFT", "HAND", true, 16, 1, "1.2.", "", 1, "LEFT / HAND", "", today},
        {" ,A", "B, ", true, 8, 3, "", "", 0, "A / B", "", today},
        {std::string(48, 'R'), "TAIL", false, 8, 1, "no date!", "", 0,
         std::string(48, 'R') + " / TAIL", "", today},
    };
    const tDIcomRec owner = MakeRecord("IMAGE, OWNER", "I1", "3.3");
    ASSERT_TRUE(reg->AddPatientAndStudy(&owner));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bemerkung);
        tDIcomRec r = MakeRecord("IMAGE, OWNER", "I1", "3.3");
        // These values are set as record fields, not as list elements; the remark, marker, date
        // and memo of the image row are built from them.
        r.Remark = c.remark;
        r.Remark2 = c.remark2;
        r.Compressed = c.compressed;
        r.BitsAllocated = c.bits;
        r.SamplesPerPixel = c.samples;
        r.ImageDate = c.imageDate;
        r.StudyDate = c.studyDate;
        r.NumberOfFrames = c.frames;
        r.SeriesInstanceUID = "3.3.1";
        r.SeriesNumber = "2";
        r.StudyID = "77";
        r.Modality = "CT";
        const std::string key = "i000" + std::to_string(++n) + ".000";
        ASSERT_TRUE(reg->AddPatientAndStudy(&r));
        ASSERT_TRUE(reg->IsNewImage(key));
        ASSERT_TRUE(reg->AddImage(&r, key, "S000" + std::to_string(n) + ".000"));
        // The step counter shows how far an append got; 21 is its value after a complete one,
        // whereas the refused insert in a later test stops at 19.
        EXPECT_EQ(reg->AppendStep, 21);
        Table& bild = module->BildTable;
        // The expected text is written uncut: 48 letters and " / TAIL" make 55 characters, of
        // which the column keeps 50, ending in " /".
        EXPECT_EQ(bild.FieldByName("bemerkung").AsString(), c.bemerkung.substr(0, 50));
        EXPECT_EQ(bild.FieldByName("Frei1").AsString(), c.frei1);
        EXPECT_EQ(Stored(bild, "bilddatum"), c.bilddatum);
        EXPECT_EQ(bild.FieldByName("bildname").AsString(), key);
        EXPECT_EQ(bild.FieldByName("kleinbild").AsString(), "S000" + std::to_string(n) + ".000");
        EXPECT_EQ(bild.FieldByName("Patnr").AsInteger(), Patnr());
        EXPECT_EQ(bild.FieldByName("Vnr").AsInteger(), Vnr());
        // The series number 2 appears only in the memo text; the column of that name stays empty.
        EXPECT_EQ(bild.FieldByName("Seriesnumber").AsString(), "");
        EXPECT_EQ(bild.FieldByName("bildmemo").AsString(),
                  "SeriesUID=3.3.1\r\nSeriesNumber=2\r\nStudyID=77\r\nStudyUID=3.3\r\n"
                  "StudyDate=" +
                      c.studyDate + "\r\nModality=CT\r\nFrames=" + std::to_string(c.frames) +
                      "\r\n");
    }
    // One row per case, all in the same study, because the five keys differ.
    EXPECT_EQ(Count("DICBILD.DB"), 5);
    EXPECT_TRUE(ui.messages.empty());
}

TEST_P(RegistrationTest, ImageKeysMatchWithoutAsciiCaseWithinTheStudyAndAsStored) {
    const tDIcomRec first = MakeRecord("KEYS, A", "K1", "8.1");
    const tDIcomRec second = MakeRecord("KEYS, A", "K1", "8.2");
    // Longer than the 80 characters of the key column, which the assertion below makes sure of
    // should the text ever change.
    const std::string longKey =
        "i0012345.000#MEDIUM-LABEL-2004@/mnt/archive/medium/with/a/long/path/" +
        std::string(30, 'x') + "/";
    ASSERT_GT(longKey.size(), 80u);
    struct Case {
        const tDIcomRec* record;
        std::string key;
        bool isNew;
    };
    // Keys are compared without regard to case, but only within one study. Since the column cuts
    // at 80, a key that differs only after that point counts as known, while the first 79
    // characters alone are a different, new key.
    const Case cases[] = {
        {&first, "i1234.000", true},
        {&first, "I1234.000", false},
        {&first, "i1234.000", false},
        {&second, "I1234.000", true},  // another study
        {&first, longKey, true},
        {&first, longKey, false},
        {&first, longKey.substr(0, 80) + "other", false},  // the column holds 80
        {&first, longKey.substr(0, 79), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(Register(*c.record, c.key), c.isNew);
    }
    EXPECT_EQ(Count("DICBILD.DB", "\"bildname\" = '" + longKey.substr(0, 80) + "'"), 1);
    // Four cases were new: the short key in each of the two studies, the long key and its
    // 79-character form.
    EXPECT_EQ(Count("DICBILD.DB"), 4);
}

TEST_P(RegistrationTest, AFailedAppendLeavesNoRowAndTheNextAppendWorks) {
    // Each backend needs its own trigger syntax, but both refuse just the one key, so the other
    // appends in this test go through.
    if (GetParam() == Backend::SQLite) {
        db->Connect()->ExecuteScript(
            R"(CREATE TRIGGER refuse BEFORE INSERT ON "DICBILD.DB"
               WHEN NEW."bildname" = 'refused.000' BEGIN SELECT RAISE(ABORT, 'refused'); END;)");
    } else {
        db->Connect()->ExecuteScript(
            R"(CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN
                 IF NEW.bildname = 'refused.000' THEN RAISE EXCEPTION 'refused'; END IF;
                 RETURN NEW; END $$ LANGUAGE plpgsql;
               CREATE TRIGGER refuse BEFORE INSERT ON "DICBILD.DB"
                 FOR EACH ROW EXECUTE FUNCTION refuse();)");
    }
    const tDIcomRec r = MakeRecord("FAIL, X", "F1", "6.6");
    ASSERT_TRUE(Register(r, "i0001.000"));
    // The key must count as new, so that the refusal comes from the insert itself and not from the
    // duplicate check.
    ASSERT_TRUE(reg->IsNewImage("refused.000"));
    EXPECT_FALSE(reg->AddImage(&r, "refused.000", "Sefused.000"));
    EXPECT_EQ(ui.logLines.back(), "DB exception append pic 19");
    // After the failure the table is left closed, so the next use has to open it again.
    EXPECT_FALSE(module->BildTable.Active());
    EXPECT_EQ(Count("DICBILD.DB"), 1);  // nothing of the refused row is left

    // The next image opens the table again and finds what is there.
    EXPECT_FALSE(Register(r, "I0001.000"));
    EXPECT_TRUE(Register(r, "i0002.000"));
    EXPECT_EQ(Count("DICBILD.DB"), 2);

    // An image table that cannot be opened.
    module->BildTable.Close();
    // The name is changed on a closed table, so the next open looks for a table that does not
    // exist.
    module->BildTable.TableName = "missing.DB";
    EXPECT_FALSE(reg->AddImage(&r, "i0003.000", "S0003.000"));
    EXPECT_EQ(ui.logLines.back(), "DB-Error #8");
    EXPECT_EQ(ui.MessageTexts(), std::vector<std::string>{"DB-Error \"BildTable\""});
    // The position counts from the end: two more calls are recorded after the exclamation.
    EXPECT_EQ(ui.calls.at(ui.calls.size() - 3).kind, RecordingOperator::CallKind::Exclamation);
    EXPECT_EQ(Count("DICBILD.DB"), 2);
}

// A patient lookup that the database fails changes nothing: the patient table keeps its
// order, on which the lookups and new patients of the later files rely.
TEST_P(RegistrationTest, AFailedPatientLookupLeavesThePatientTableInItsOrder) {
    // Statements are prepared once: the first lookup of the patient table fails.
    bool failing = true;
    // Throws while any statement on the patient table is being prepared. The flag is captured by
    // reference, so clearing it below lets the same hook pass.
    module->TCPDatabase.Connection().onPrepare = [&](const std::string& sql) {
        if (failing && sql.find("\"DICPAT.DB\"") != std::string::npos)
            throw EngineError("the lookup failed");
    };
    const tDIcomRec second = MakeRecord("ZWEITER, B", "P2", "7.2");
    EXPECT_FALSE(reg->AddPatientAndStudy(&second));
    const std::string afterFailure = module->PatTable.IndexFieldNames();
    // "ID" is the order used for looking up by ID alone; a failure in the middle of the lookup
    // must not leave the table in it.
    EXPECT_NE(afterFailure, "ID");

    // The later files find and add their patients as ever, in the table's own order.
    failing = false;
    EXPECT_TRUE(Register(MakeRecord("ERSTER, A", "P1", "7.1"), "i0001.000"));
    EXPECT_EQ(module->PatTable.IndexFieldNames(), afterFailure);
    // The record that failed before is now added like a new one, which shows that the failed
    // attempt left nothing behind.
    EXPECT_TRUE(Register(second, "i0002.000"));
    EXPECT_FALSE(Register(MakeRecord("ERSTER, A", "P1", "7.1"), "i0001.000"));
    EXPECT_EQ(module->PatTable.IndexFieldNames(), afterFailure);
    // Three successful registrations make two patients, as the last one finds the first patient
    // again.
    EXPECT_EQ(Count("DICPAT.DB"), 2);
}

TEST_P(RegistrationTest, NilRecordsAndBusyTables) {
    EXPECT_FALSE(reg->AddPatientAndStudy(nullptr));
    EXPECT_EQ(ui.logLines, std::vector<std::string>{"NO DICOM-Object"});
    EXPECT_FALSE(reg->AddImage(nullptr, "i1.000", "S1.000"));
    reg->AddStudy(nullptr);
    // None of the three calls with a null record may have written a study or an image.
    EXPECT_EQ(Count("DICSTUD.DB") + Count("DICBILD.DB"), 0);

    // A table at rest is idle at once; one left in insert state is given up after 15 s.
    Table& study = module->StudyTable;
    const uint32_t start = clock.TickCount();
    const int processed = ui.processMessagesCount;
    EXPECT_TRUE(reg->WaitForTableIdle(study));
    // An unchanged count proves that the idle case returns without a single round of message
    // processing.
    EXPECT_EQ(ui.processMessagesCount, processed);
    study.Append();
    EXPECT_FALSE(reg->WaitForTableIdle(study));
    // Time is read from the test's own clock, so the 15 seconds are measured on it and not in real
    // time.
    EXPECT_GE(clock.TickCount() - start, 15000u);
    // ... or taken as soon as another part of the program leaves that state.
    ui.onProcessMessages = [&] { study.Cancel(); };
    // The callback runs while the wait processes messages and cancels the insert, so this wait
    // ends with success.
    study.Append();
    EXPECT_TRUE(reg->WaitForTableIdle(study));
    // Removed again, because the waits below must run out their full time.
    ui.onProcessMessages = nullptr;

    // A study table still inserting after 15 s: the operator is told, and the study is
    // added all the same.
    const tDIcomRec r = MakeRecord("BUSY, X", "BZ", "4.4");
    ASSERT_TRUE(reg->AddPatientAndStudy(&r));
    study.Append();
    const tDIcomRec r2 = MakeRecord("BUSY, X", "BZ", "4.5");
    // Called directly, without a patient lookup: the patient cursor still rests on the patient
    // registered above.
    reg->AddStudy(&r2);
    EXPECT_EQ(ui.MessageTexts(), std::vector<std::string>{"No access: Studytable"});
    EXPECT_EQ(study.FieldByName("Frei1").AsString(), "4.5");
    // Only 4.4 and 4.5 are there; the insert that was left open did not become a row of its own.
    EXPECT_EQ(Count("DICSTUD.DB"), 2);

    // Likewise an image table: the run log says so, and the image is appended.
    module->BildTable.Append();
    EXPECT_TRUE(reg->AddImage(&r2, "i0001.000", "S0001.000"));
    // Searched for in the whole log, since other lines may follow it.
    EXPECT_NE(std::find(ui.logLines.begin(), ui.logLines.end(), "No access: BildTable"),
              ui.logLines.end());
    EXPECT_EQ(Count("DICBILD.DB", "\"bildname\" = 'i0001.000'"), 1);
    EXPECT_EQ(Count("DICBILD.DB"), 1);
}

// Writes restricted to the patients of some lock keys: a patient or study of another
// patient is neither added nor half added, and LockWanted says that its lock is wanted;
// with that patient's key, or without a restriction, the same step adds the rows.
TEST_P(RegistrationTest, RestrictedWritesAddOnlyTheRowsOfPatientsWhoseLocksAreHeld) {
    const tDIcomRec newPatient = MakeRecord("NEW, ONE", "N1", "7.1");
    const tDIcomRec otherStudy = MakeRecord("NEW, ONE", "N1", "7.2");
    const tDIcomRec other = MakeRecord("OTHER, TWO", "N2", "7.3");
    const tDIcomRec accented = MakeRecord("ACCENT, THREE", "M\xdc", "7.4");
    struct Case {
        const tDIcomRec* record;
        std::optional<std::vector<int64_t>> keys;
        bool added;
        int patients, studies;  // rows afterwards
    };
    const int64_t n1 = reg->PatientLockKey("N1");
    const Case cases[] = {
        {&newPatient, std::vector<int64_t>{}, false, 0, 0},
        {&newPatient, std::vector<int64_t>{reg->PatientLockKey("N2")}, false, 0, 0},
        {&newPatient, std::vector<int64_t>{n1}, true, 1, 1},
        {&otherStudy, std::vector<int64_t>{reg->PatientLockKey("n1 ")}, true, 1, 2},
        {&other, std::vector<int64_t>{n1}, false, 1, 2},
        {&other, std::nullopt, true, 2, 3},
        // The lock of an ID is that of every ID the lookup takes as the same.
        {&accented, std::vector<int64_t>{reg->PatientLockKey("m\xfc")}, true, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.record->PatientID.str()) + " " +
                     c.record->StudyInstanceUID.str());
        reg->RestrictWrites(c.keys);
        EXPECT_EQ(reg->AddPatientAndStudy(c.record), c.added);
        EXPECT_EQ(reg->LockWanted(), !c.added);
        EXPECT_EQ(Count("DICPAT.DB"), c.patients);
        EXPECT_EQ(Count("DICSTUD.DB"), c.studies);
    }
}

// The read-only lookup chain says which row is missing, writes nothing (not even the
// patient's found-again mark), and tells a database failure from a missing row.
TEST_P(RegistrationTest, LookUpImageFindsTheRowsWithoutWriting) {
    // A full ten-character date, so that a lookup which marks the patient as found would also have
    // a date to write.
    program->StudyDateText = "01.02.2003";
    const tDIcomRec r = MakeRecord("LOOKUP, ANNA", "L1", "1.2.77");
    ASSERT_TRUE(Register(r, "i0000001.000"));
    // Takes all rows in a fixed order, so that two snapshots can be compared as a whole.
    auto table = [&](const char* name) {
        return db->Connect()->Query("SELECT * FROM " + QuoteIdentifier(name) + " ORDER BY 1", {});
    };
    // Registration has left Status at 1, the very value a found-again mark writes. Setting it to 0
    // first makes such a write visible in the comparison.
    db->Connect()->Query("UPDATE \"DICPAT.DB\" SET \"Status\" = 0", {});
    const auto patients = table("DICPAT.DB");
    const auto studies = table("DICSTUD.DB");
    const auto images = table("DICBILD.DB");

    using Outcome = Registration::ImageRows::Outcome;
    // Each missing-row case breaks the chain one step earlier: image, study, patient. The patient
    // case uses a study UID and a key that do exist, so the answer has to name the first missing
    // link. The found case differs from the stored key in its first letter's case.
    const struct {
        const char* what;
        tDIcomRec record;
        std::string key;
        Outcome outcome;
    } cases[] = {
        {"every row", MakeRecord("LOOKUP, ANNA", "L1", "1.2.77"), "I0000001.000", Outcome::Found},
        {"no image row", MakeRecord("LOOKUP, ANNA", "L1", "1.2.77"), "i0000002.000",
         Outcome::NoImage},
        {"no study row", MakeRecord("LOOKUP, ANNA", "L1", "1.2.78"), "i0000001.000",
         Outcome::NoStudy},
        {"no patient row", MakeRecord("LOOKUP, OTTO", "L2", "1.2.77"), "i0000001.000",
         Outcome::NoPatient},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Registration::ImageRows rows = reg->LookUpImage(c.record, c.key);
        EXPECT_EQ(rows.outcome, c.outcome) << rows.error;
    }
    EXPECT_EQ(table("DICPAT.DB"), patients);
    EXPECT_EQ(table("DICSTUD.DB"), studies);
    EXPECT_EQ(table("DICBILD.DB"), images);

    // The connection gone: a database error with the database's message, not "no row".
    if (GetParam() == Backend::PostgreSQL) {
        // The process number is asked over the module's own connection, so exactly that one is
        // ended, from a second connection. The 10000 ms limit makes the server wait until the
        // process is gone, and "t" confirms it.
        const auto pid = module->TCPDatabase.Connection().Query("SELECT pg_backend_pid()", {});
        ASSERT_EQ(test::PgTestServer::Shared().Execute(
                      db->name(), "SELECT pg_terminate_backend(" + *pid[0][0] + ", 10000)"),
                  "t");
    } else {
        // The database file gone: it cannot be opened again.
        std::filesystem::remove(db->path());
        std::filesystem::remove(db->path() + "-wal");
        std::filesystem::remove(db->path() + "-shm");
        // An open SQLite connection could go on using the deleted file, so it is closed to force
        // the next lookup to open the database anew.
        module->TCPDatabase.Close();
    }
    // The same record and key were found a moment ago, so only the lost database can explain the
    // different outcome.
    const Registration::ImageRows gone = reg->LookUpImage(cases[0].record, cases[0].key);
    EXPECT_EQ(gone.outcome, Outcome::DatabaseError);
    EXPECT_NE(gone.error, "");
}

// Runs each TEST_P above once per backend, with the backend's name in the test name; the TrimName
// test needs no database and runs once.
INSTANTIATE_TEST_SUITE_P(Backends, RegistrationTest,
                         testing::Values(Backend::SQLite, Backend::PostgreSQL), test::BackendName);

}  // namespace
}  // namespace dbr
