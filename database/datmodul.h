#pragma once

#include <string>

#include "database/deployment_settings.h"
#include "database/engine/session.h"
#include "database/engine/table.h"
#include "platform/program.h"

namespace dbr {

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

    // The module's creation event: network control directory, flags, timer, and the
    // opening of PatTable, StudyTable and BildTable.
    void DataModule1Create();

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
    Database TCPDatabase;

    Table BildTable;
    DataSource BildDataSource{"BildDataSource"};
    DataSource PatSource{"PatSource"};
    Table PatTable;
    Table StudyTable;
    DataSource StudyDataSource{"StudyDataSource"};
    Table QueueTable;
    DataSource QueueDataSource{"QueueDataSource"};
    InertTimer JobTimer;
    Table StationTable;
    Table PicTable;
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
