#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "database/deployment_settings.h"
#include "database/engine/session.h"
#include "database/engine/table.h"
#include "platform/program.h"

namespace dbr {

// The archive database as the operator's messages name it: its alias, and for a SQLite
// archive its file.
std::string DatabasePlace(Database& db);

// Why the archive tables could not be opened, on one line, with the hint to create them
// when they are missing.
std::string TablesProblem(Database& db, std::string_view what);

// A timer component that the module declares; no handler is bound to it.
struct InertTimer {
    int Interval = 0;
    bool Enabled = false;
};

// The data module: the table-engine session, the database connection on the alias
// "dicomdb" and the archive's table components with their field objects, indexes,
// master/detail links and record events. Created once, right after the main window,
// living until the program ends; DataModule1Create runs next.
class TDataModule1 {
  public:
    // Takes the table passwords from the deployment settings; a refused password
    // file is reported in a message box.
    explicit TDataModule1(Program& program);
    TDataModule1(Program& program, TablePasswords passwords);
    TDataModule1(const TDataModule1&) = delete;
    TDataModule1& operator=(const TDataModule1&) = delete;

    // The module for a one-shot command, the way every command reaches the archive
    // database (this session and its password event): a refused password file is
    // written to `err` instead of a message box, and nothing is opened yet. The command
    // opens the tables with OpenTables, or works on TCPDatabase and the queue alias's
    // database; failures are thrown to it.
    static std::unique_ptr<TDataModule1> ForCommand(Program& program, std::ostream& err);

    // The module's creation event: network control directory, flags, timer, and the
    // opening of PatTable, StudyTable and BildTable. What fails is shown in a message
    // box and the window carries on.
    void DataModule1Create();

    // Opens PatTable, StudyTable and BildTable. Throws what the opening throws
    // (EngineError: unknown alias, missing table, refused password, ...).
    void OpenTables();

    // The database on the queue alias "DicomQueue", on which QueueTable opens.
    Database& QueueDatabase();

    // Record events.
    void StudyTableBeforeInsert(Table& table);
    void StudyTableNewRecord(Table& table);
    void BildTableNewRecord(Table& table);
    void StudyTableBeforePost(Table& table);
    void PatTableBeforePost(Table& table);
    void PatTableAfterPost(Table& table);
    void BildTableAfterPost(Table& table);
    void QueueTableAfterPost(Table& table);
    void BildTableAfterOpen(Table& table);
    void QueueTableAfterOpen(Table& table);
    // The session's password event.
    void DICOMSessionPassword(Session& session, bool& Continue);

    Program& program;

    // The session and the connection come first: every table is built on them.
    Session DICOMSession;
    // The connection on the alias "dicomdb", named "localDb" (the tables' DatabaseName);
    // despite its name it serves a SQLite file as well as a PostgreSQL server.
    Database TCPDatabase;

    Table BildTable;  // the images (DICBILD.DB)
    DataSource BildDataSource{"BildDataSource"};
    DataSource PatSource{"PatSource"};
    Table PatTable;    // the patients (DICPAT.DB)
    Table StudyTable;  // the studies (DICSTUD.DB), a detail of PatTable
    DataSource StudyDataSource{"StudyDataSource"};
    Table QueueTable;
    DataSource QueueDataSource{"QueueDataSource"};
    InertTimer JobTimer;
    Table StationTable;
    Table PicTable;  // the pictures (pic.DB), a detail of BildTable
    DataSource PicDataSource{"PicDataSource"};
    InertTimer InfoTimer;

    // Set by DataModule1Create, cleared by the after-open events.
    bool BildTableFirstOpen = false;
    bool QueueTableFirstOpen = false;
    // Password requests of the session since the program started.
    int PasswordRequestCount = 0;

    // The network control directory of the design, kept until DataModule1Create sets
    // the installation's.
    static constexpr const char* kDesignNetFileDir = "C:/PELTO/DB";

  private:
    void DeclareComponents();

    TablePasswords passwords_;
};

}  // namespace dbr
