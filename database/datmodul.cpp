/*
 * Sets up the archive's session, tables, data sources and timers in code, and holds the event
 * handlers that keep the records of patient, study and image tied together. Construction only
 * declares and wires these parts; OpenTables or DataModule1Create opens the tables afterwards. The
 * data sources form a chain in which the study table follows the current patient, the image table
 * the current study and the picture table the current image, and the handlers copy keys along the
 * same chain. The queue table stands apart on its own alias. Most handlers swallow exceptions, so
 * a failed refresh, default or save does not stop the edit that triggered it.
 */
#include "database/datmodul.h"

#include "platform/text.h"

#include "database/archive_schema.h"
#include "database/table_helpers.h"
#include "platform/files.h"

namespace dbr {

namespace {

// One row of a table's field list. Rows are filled by position, so the order of the members
// matters: a width can only be given after a label and a visibility.
struct FieldDesign {
    const char* name;
    const char* label = "";
    bool visible = true;
    int width = 0;
    const char* mask = "";
};

// Adds the fields in list order. The object name is derived from the table's name, so TableName
// must be set before this is called.
void DeclareFields(Table& table, std::initializer_list<FieldDesign> fields) {
    for (const auto& d : fields) {
        Field& f = table.AddField(FieldObjectName(table.Name(), d.name), d.name);
        f.DisplayLabel = d.label;
        f.Visible = d.visible;
        f.DisplayWidth = d.width;
        f.EditMask = d.mask;
    }
}

constexpr const char* kDateMask = "!90/90/00;1;_";
// Goes in the visible place of a FieldDesign row, hence false.
constexpr bool kHidden = false;

// A problem with the settings is shown but does not stop the construction: whatever passwords were
// loaded are still returned.
TablePasswords PasswordsFromSettings(Program& program) {
    std::string problem;
    TablePasswords passwords = LoadTablePasswords(program.registry, problem);
    if (!problem.empty())
        program.ShowMessage(problem);
    return passwords;
}

}  // namespace

// Reports password problems in a message; ForCommand takes the other constructor so that they go
// to its error stream instead.
TDataModule1::TDataModule1(Program& program_)
    : TDataModule1(program_, PasswordsFromSettings(program_)) {}

// TCPDatabase ties the name "localDb" to the main alias, and most tables below refer to it by that
// name. DeclareComponents runs in the body because it wires members to each other, so all of them
// must exist by then.
TDataModule1::TDataModule1(Program& program_, TablePasswords passwords)
    : program(program_),
      DICOMSession("tcpSession", ArchiveSchema(), program_.shortDate, kDesignNetFileDir),
      TCPDatabase(DICOMSession, std::string(kMainAlias), "localDb"),
      BildTable(DICOMSession, "BildTable"),
      PatTable(DICOMSession, "PatTable"),
      StudyTable(DICOMSession, "StudyTable"),
      QueueTable(DICOMSession, "QueueTable"),
      StationTable(DICOMSession, "StationTable"),
      PicTable(DICOMSession, "PicTable"),
      passwords_(std::move(passwords)) {
    DeclareComponents();
}

void TDataModule1::DeclareComponents() {
    // The alias is looked up in the registry at each call, not once here. This lambda and the ones
    // below capture this, so the module must stay at its address while the session and tables can
    // call back.
    DICOMSession.aliasLookup = [this](std::string_view alias) {
        return AliasDefinition(program.registry, alias);
    };
    DICOMSession.OnPassword = [this](Session& s, bool& c) { DICOMSessionPassword(s, c); };

    BildTable.DatabaseName = "localDb";
    BildTable.TableName = "DICBILD.DB";
    BildTable.SetIndexName("bivnr");
    // Shows only the images whose Vnr is that of the current study. StudyDataSource gets its table
    // further down, which is early enough because nothing is opened here.
    BildTable.SetMasterSource(&StudyDataSource, "Vnr");
    DeclareFields(BildTable, {{"bilddatum", "#5000"},
                              {"bemerkung", "#5001", true, 80},
                              {"bildname", "#5021"},
                              {"Patnr", "", kHidden},
                              {"Vnr", "", kHidden},
                              {"kleinbild", "", kHidden},
                              {"BildNr", "", kHidden},
                              {"Seriesnumber", "#5003"},
                              {"Befund", "", kHidden},
                              {"Frei1", "", kHidden},
                              {"Datum2", "", kHidden},
                              {"bildmemo"}});
    BildDataSource.SetDataSet(&BildTable);
    PatSource.SetDataSet(&PatTable);

    PatTable.DatabaseName = "localDb";
    PatTable.TableName = "DICPAT.DB";
    PatTable.SetIndexName("patNa");
    // Added by hand because its object name is "d" and not the one FieldObjectName would derive.
    PatTable.AddField("d", "Patnr").Visible = false;
    DeclareFields(PatTable, {{"Name", "#5004"},
                             {"Id", "#5005"},
                             {"Vorname", "#5006"},
                             {"Geburtstag", "#5007", true, 0, kDateMask},
                             {"Geschlecht", "#5008"},
                             {"Datum", "#5020"},
                             {"Bemerkung", "#5010", kHidden},
                             {"Adresse", "#5009"},
                             {"Info", "#5011", kHidden},
                             {"Status", "", kHidden},
                             {"Isdn", "", kHidden},
                             {"Bearbeitet", "", kHidden},
                             {"Status1", "", kHidden},
                             {"Status2", "", kHidden},
                             {"befund", "", kHidden},
                             {"status3", "", kHidden}});

    StudyTable.DatabaseName = "localDb";
    StudyTable.TableName = "DICSTUD.DB";
    StudyTable.SetIndexFieldNames("Patnr");
    // Ordered by Patnr, the field that links it to the patient table.
    StudyTable.SetMasterSource(&PatSource, "Patnr");
    DeclareFields(StudyTable, {{"Vnr", "", kHidden},
                               {"Zugriffsnummer", "#5012"},
                               {"Patnr", "", kHidden},
                               {"Id", "#5013"},
                               {"Beschreibung", "#5014"},
                               {"Arzt", "#5015"},
                               {"Datum", "#5016", true, 0, kDateMask},
                               {"Stationsname", "#5018"},
                               {"Zeit", "#5019"},
                               {"Frei1"}});
    StudyDataSource.SetDataSet(&StudyTable);

    // Uses its alias directly instead of "localDb", so the queue can live in another database;
    // QueueDatabase finds it by this name.
    QueueTable.DatabaseName = std::string(kQueueAlias);
    QueueTable.TableName = "dicomqueue.DB";
    DeclareFields(QueueTable, {{"Alias", "#2771"},
                               {"Erledigt Zeit"},
                               {"Sende Zeit"},
                               {"Letzter Versuch Zeit"},
                               {"MessageLog"},
                               {"Dateiliste"},
                               {"Intervall"},
                               {"Ae-title"},
                               {"Port"},
                               {"Host"},
                               {"Max. Versuche"},
                               {"Jobnummer", "#2770"},
                               {"Beschreibung", "#2774"},
                               {"Prioritaet"},
                               {"Patient", "#2775"},
                               {"Status", "#2772"},
                               {"Versuche"},
                               {"Fehler"},
                               {"Statustext"}});
    QueueDataSource.SetDataSet(&QueueTable);
    // Sets the interval only; DataModule1Create switches the timer on.
    JobTimer.Interval = 5000;

    StationTable.DatabaseName = "localDb";
    StationTable.TableName = "Station.DB";
    StationTable.SetIndexName("ae");
    DeclareFields(StationTable, {{"AE-Title", "#2751", true, 16},
                                 {"Host", "#2752", true, 16},
                                 {"Port", "#2753", true, 5},
                                 {"Alias", "#2754", true, 20},
                                 {"DataSize", "", kHidden, 12},
                                 {"Blocksize", "", kHidden, 12},
                                 {"Nur senden", "", kHidden},
                                 {"Nur Empfang", "", kHidden},
                                 {"Id"},
                                 {"Empfangjob"},
                                 {"Frei1"},
                                 {"Text1"},
                                 {"Text2"}});

    // Names the main alias itself rather than "localDb". No fields are declared for this table.
    PicTable.DatabaseName = std::string(kMainAlias);
    PicTable.TableName = "pic.DB";
    PicTable.SetIndexFieldNames("BildNr");
    PicTable.SetMasterSource(&BildDataSource, "BildNr");
    PicDataSource.SetDataSet(&PicTable);
    PicDataSource.AutoEdit = false;
    InfoTimer.Interval = 3000;

    // Turns a member function into the callback a table event takes, so one handler can serve
    // several tables.
    auto bind = [this](void (TDataModule1::*handler)(Table&)) {
        return [this, handler](Table& t) { (this->*handler)(t); };
    };
    // One handler serves these four tables; the station and picture tables get no events at all.
    for (Table* t : {&BildTable, &PatTable, &StudyTable, &QueueTable})
        t->BeforeInsert = bind(&TDataModule1::StudyTableBeforeInsert);
    StudyTable.OnNewRecord = bind(&TDataModule1::StudyTableNewRecord);
    BildTable.OnNewRecord = bind(&TDataModule1::BildTableNewRecord);
    StudyTable.BeforePost = bind(&TDataModule1::StudyTableBeforePost);
    PatTable.BeforePost = bind(&TDataModule1::PatTableBeforePost);
    PatTable.AfterPost = bind(&TDataModule1::PatTableAfterPost);
    // Studies and images share one handler, since a post in either saves the same three tables.
    StudyTable.AfterPost = bind(&TDataModule1::BildTableAfterPost);
    BildTable.AfterPost = bind(&TDataModule1::BildTableAfterPost);
    QueueTable.AfterPost = bind(&TDataModule1::QueueTableAfterPost);
    BildTable.AfterOpen = bind(&TDataModule1::BildTableAfterOpen);
    QueueTable.AfterOpen = bind(&TDataModule1::QueueTableAfterOpen);
}

// For use from the command line: password problems are written to err and the module is still
// made. The tables are not opened; that is left to the caller.
std::unique_ptr<TDataModule1> TDataModule1::ForCommand(Program& program, std::ostream& err) {
    std::string problem;
    TablePasswords passwords = LoadTablePasswords(program.registry, problem);
    if (!problem.empty())
        err << problem << "\n";
    return std::make_unique<TDataModule1>(program, std::move(passwords));
}

// Opens masters before details, so that each table finds its current master record in place. An
// exception from one leaves the later ones unopened and goes on to the caller.
void TDataModule1::OpenTables() {
    PatTable.Open();
    StudyTable.Open();
    BildTable.Open();
}

Database& TDataModule1::QueueDatabase() {
    return DICOMSession.DatabaseFor(QueueTable.DatabaseName);
}

void TDataModule1::DataModule1Create() {
    program.MediaMode = false;
    // Only the first 255 characters count, and one trailing slash is dropped. A folder of "/"
    // becomes empty and is then skipped.
    std::string folder = program.dirs.DbDir.substr(0, 255);
    if (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    program.WaitProcessing(20);
    if (!folder.empty() && DirectoryExists(folder)) {
        try {
            // A refused folder is reported and the start goes on with the directory the session
            // was constructed with.
            DICOMSession.SetNetFileDir(folder);
        } catch (const std::exception& e) {
            program.ShowMessage("Error setting NetFileDir " + folder + " " + e.what());
        }
    }
    // Both flags must be set before the tables open, because the AfterOpen handlers clear them.
    // OpenTables does not open the queue table, so its flag stays true until something else does.
    BildTableFirstOpen = true;
    QueueTableFirstOpen = true;
    JobTimer.Interval = 5000;
    JobTimer.Enabled = true;
    try {
        OpenTables();
    } catch (const std::exception& e) {
        // The failure ends here as a message; the module stays in use with whichever tables did
        // open.
        program.ShowMessage(TablesProblem(TCPDatabase, e.what()));
    }
}

std::string DatabasePlace(Database& db) {
    // A server's address may hold a password: its alias names it.
    std::string where = "alias " + db.AliasName();
    Session& session = db.session();
    constexpr std::string_view kSqlite = "sqlite:";
    if (session.aliasLookup) {
        // A file path is added only for an SQLite alias: "sqlite:/data/a.db" on dicomdb gives
        // "alias dicomdb, /data/a.db". Another kind of definition is left out of the text.
        if (const std::optional<std::string> definition = session.aliasLookup(db.AliasName());
            definition && definition->starts_with(kSqlite)) {
            where += ", " + definition->substr(kSqlite.size());
        }
    }
    return where;
}

std::string TablesProblem(Database& db, std::string_view what) {
    std::string text =
        "The archive tables cannot be opened (" + DatabasePlace(db) + "): " + JoinLines(what);
    // The advice depends on the wording of the error, so a change to that wording would silently
    // lose it.
    if (what.find("does not exist") != std::string_view::npos)
        text += " - run dbrecover --create-tables";
    return text;
}

void TDataModule1::StudyTableBeforeInsert(Table& table) {
    try {
        // Rereads the table before the new record is begun. A failure is ignored and the insert
        // goes ahead on the data already held.
        table.Refresh();
    } catch (const std::exception&) {
    }
}

void TDataModule1::StudyTableNewRecord(Table& table) {
    try {
        table.FieldByName("Zeit").SetAsDateTime({Today(), Now()});
        // A preset date is taken as text when it has at least 10 characters, the length of a full
        // date such as 01.02.2024; a shorter or empty one gives today. The time is set first, so
        // if that throws the date stays unset as well.
        if (program.StudyDateText.size() >= 10) {
            table.FieldByName("Datum").SetAsString(program.StudyDateText);
        } else {
            table.FieldByName("Datum").SetAsDateTime({Today(), {}});
        }
    } catch (const std::exception&) {
    }
}

void TDataModule1::BildTableNewRecord(Table& table) {
    try {
        // The keys come from the records current in the patient and study tables, so those must be
        // positioned before an image is inserted. The steps share one try: if a key cannot be
        // copied, the later fields are not filled either.
        table.FieldByName("Patnr").SetAsInteger(PatTable.FieldByName("Patnr").AsInteger());
        table.FieldByName("Vnr").SetAsInteger(StudyTable.FieldByName("Vnr").AsInteger());
        // The series number starts out as the image's own number, copied as text.
        table.FieldByName("Seriesnumber").SetAsString(table.FieldByName("BildNr").AsString());
    } catch (const std::exception&) {
    }
}

void TDataModule1::StudyTableBeforePost(Table& table) {
    try {
        // Set again at each post, also when an existing study is edited: the study is stored under
        // whichever patient is current at that moment.
        table.FieldByName("Patnr").SetAsInteger(PatTable.FieldByName("Patnr").AsInteger());
    } catch (const std::exception&) {
    }
}

void TDataModule1::PatTableBeforePost(Table&) {}

void TDataModule1::PatTableAfterPost(Table&) {
    // Saves master before detail. The first failure skips the remaining saves and the flush, and
    // the caller is not told.
    try {
        SaveTableChanges(PatTable);
        SaveTableChanges(StudyTable);
        SaveTableChanges(BildTable);
        FlushTable(PatTable);
    } catch (const std::exception&) {
    }
}

void TDataModule1::BildTableAfterPost(Table&) {
    // Saves the same tables in the same order as PatTableAfterPost, but without the flush.
    try {
        SaveTableChanges(PatTable);
        SaveTableChanges(StudyTable);
        SaveTableChanges(BildTable);
    } catch (const std::exception&) {
    }
}

void TDataModule1::QueueTableAfterPost(Table&) {
    // Not guarded like the other handlers: an exception from saving the queue reaches the code
    // that posted the record.
    SaveTableChanges(QueueTable);
}

void TDataModule1::BildTableAfterOpen(Table&) {
    BildTableFirstOpen = false;
}

void TDataModule1::QueueTableAfterOpen(Table&) {
    QueueTableFirstOpen = false;
}

void TDataModule1::DICOMSessionPassword(Session& session, bool& Continue) {
    // The count is not reset here, so it covers all requests made through this module. The first
    // request offers TablePassword1 and later ones TablePassword2; requests 1 to 4 let the session
    // go on and the fifth sets Continue to false, which ends the asking when no password fits.
    ++PasswordRequestCount;
    const std::string& password =
        PasswordRequestCount == 1 ? passwords_.TablePassword1 : passwords_.TablePassword2;
    Continue = PasswordRequestCount <= 4;
    try {
        session.AddPassword(password);
    } catch (const std::exception&) {
        // A password the session does not accept ends the attempts at once, whatever the count.
        Continue = false;
    }
}

}  // namespace dbr
