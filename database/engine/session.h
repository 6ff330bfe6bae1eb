#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "database/engine/backend.h"
#include "database/engine/schema_catalog.h"
#include "platform/dates.h"

namespace dbr {

class Session;

// A database connection opened on an alias: the alias names a SQLite file
// ("sqlite:/path/archive.sqlite") or a PostgreSQL database (a libpq URI,
// "postgresql://user@host:port/dbname"). The connection is made when the first
// table opens on it, so that a password the server asks for reaches the session's
// password event at that moment.
class Database {
  public:
    Database(Session& session, std::string aliasName, std::string databaseName);
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    const std::string& AliasName() const { return aliasName_; }
    const std::string& DatabaseName() const { return databaseName_; }
    Session& session() { return session_; }

    // A SQLite alias whose file does not exist gets a new, empty file (for creating the
    // tables); otherwise a missing file is an error.
    bool CreateMissingFile = false;

    bool Connected() const { return conn_ != nullptr; }
    // Connects now (when not yet connected). Throws EngineError.
    void Open();
    // Drops the connection: an open transaction is gone with it.
    void Close();
    // Closes the connection and connects again at once, e.g. after it broke (see
    // Broken). Open tables go on with the new connection. Throws EngineError when the
    // connection cannot be made; the database is closed then, and its next use tries
    // again.
    void Reconnect();

    // True when the connection broke and must be made again (see
    // SqlConnection::Broken); false without a connection.
    bool Broken() const { return conn_ != nullptr && conn_->Broken(); }
    // The message of the failure that broke the connection; empty when it is not broken.
    std::string FaultMessage() const { return conn_ ? conn_->FaultMessage() : std::string(); }
    // Before this time a writer transaction would wait for other programs to get their
    // turn at the lock (see SqlConnection::LockFreeUntil); a past time without a
    // connection.
    std::chrono::steady_clock::time_point LockFreeUntil() const {
        return conn_ ? conn_->LockFreeUntil() : std::chrono::steady_clock::time_point{};
    }

    // The connection, made on first use.
    SqlConnection& Connection();

    // True when the table exists in the database (an existing table is remembered).
    bool TableExists(const std::string& name);

    bool InTransaction() const { return txDepth_ > 0; }
    // True while the connection is the database's current one.
    bool IsConnection(const SqlConnection* conn) const { return conn_.get() == conn; }

  private:
    friend class Transaction;
    friend class ReadTransaction;
    friend class ReadBatch;
    void Connect();
    // True while `conn`, the connection when `closes` connections had been closed, is
    // still the current one (a new connection may have the address of a closed one).
    bool StillConnection(const SqlConnection* conn, uint64_t closes) const {
        return closes == closes_ && IsConnection(conn);
    }

    Session& session_;
    std::string aliasName_;
    std::string databaseName_;
    std::unique_ptr<SqlConnection> conn_;
    std::set<std::string> knownTables_;
    int txDepth_ = 0;
    bool txFailed_ = false;
    uint64_t closes_ = 0;  // connections closed so far
};

// Groups the posts of one step into one transaction: they are committed together by
// Commit(), or rolled back together when the object goes out of scope without it
// (an exception, an early return). Nested objects join the outermost one; a nested
// roll back makes the whole transaction roll back. Tables that were positioned on
// rows that a roll back removed should be refreshed. A commit that fails rolls back.
class Transaction {
  public:
    // Writer: the transaction holds the database's writer lock until it ends (see
    // SqlConnection::BeginLocked).
    // Optimistic: the writer lock from the first write on (see
    // SqlConnection::BeginOptimistic); Conflict() tells when the work must be done again
    // as a Writer.
    // WriterWithNext: as Writer, its locks taken with its first statement (see
    // SqlConnection::BeginLockedWithNext).
    enum class Locking { Plain, Writer, Optimistic, WriterWithNext };
    explicit Transaction(Database& db, Locking locking = Locking::Plain);
    // A writer transaction that excludes only those that share one of the keys (or take
    // the writer lock without keys) where the database can tell them apart. The keys
    // count where the transaction begins: a nested one joins the outer one's locks, and
    // a plain one takes none.
    Transaction(Database& db, Locking locking, std::vector<int64_t> keys);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    void Commit();
    // True when the transaction can no longer commit (see
    // SqlConnection::TransactionAborted), or has ended.
    bool Aborted() const;
    // True when an optimistic transaction's write was refused (another writer came
    // first): it must be rolled back and its work done again.
    bool Conflict() const;

  private:
    Database& db_;
    bool done_ = false;
};

// Reads of one step from one snapshot of the database: a read-only transaction, ended
// when the object goes out of scope. Throws EngineError when a transaction is open
// already (its snapshot could not be promised) or the database cannot be reached.
class ReadTransaction {
  public:
    explicit ReadTransaction(Database& db);
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;
    ~ReadTransaction();

  private:
    Database& db_;
    SqlConnection* conn_ = nullptr;
    uint64_t closes_ = 0;  // the database's closes when the snapshot began
};

// Lets the reads of one step share one snapshot of the database (see
// SqlConnection::BeginReadBatch) until the object goes out of scope.
class ReadBatch {
  public:
    explicit ReadBatch(Database& db);
    ReadBatch(const ReadBatch&) = delete;
    ReadBatch& operator=(const ReadBatch&) = delete;
    ~ReadBatch();

  private:
    Database& db_;
    SqlConnection* conn_ = nullptr;
    uint64_t closes_ = 0;  // the database's closes when the batch began
};

// The table engine's session: the databases and tables that belong together, the
// network control directory and the passwords of password-protected databases.
class Session {
  public:
    // `schema` gives the tables' columns and indexes; `dateFormat` is the program's
    // short date format, used by the date fields' text accessors.
    // `netFileDir` is the design value of the network control directory, taken as it is.
    Session(std::string name, const SchemaCatalog& schema, const DateFormat& dateFormat,
            std::string netFileDir = {});
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    const std::string& SessionName() const { return name_; }
    const SchemaCatalog& schema() const { return schema_; }
    const DateFormat& dateFormat() const { return dateFormat_; }

    // Alias name -> definition ("sqlite:..." or a "postgresql://" URI), nullopt when the
    // alias is not configured.
    std::function<std::optional<std::string>(std::string_view alias)> aliasLookup;

    // Milliseconds that a statement waits for rows another process holds (SQLite).
    int busyTimeoutMs = 10000;

    // The shared folder of the engine's control files. Throws EngineError when the
    // folder does not exist; the previous folder stays.
    const std::string& NetFileDir() const { return netFileDir_; }
    void SetNetFileDir(const std::string& folder);

    // Raised when a database asks for a password: the handler adds a password with
    // AddPassword and leaves `continueTrying` true to have the engine try again, or sets
    // it false to give up (the open then fails).
    std::function<void(Session&, bool& continueTrying)> OnPassword;
    void AddPassword(const std::string& password);
    // The most recently added password. It is handed to the database server only.
    std::optional<std::string> LatestPassword() const;

    // Registers a database component under its database name.
    void AddDatabase(Database& db);
    void RemoveDatabase(Database& db);
    // The database with that database name, else a database made on the alias of that
    // name (kept by the session).
    Database& DatabaseFor(std::string_view databaseName);

  private:
    std::string name_;
    const SchemaCatalog& schema_;
    const DateFormat& dateFormat_;
    std::string netFileDir_;
    std::vector<std::string> passwords_;
    std::vector<Database*> databases_;
    std::vector<std::unique_ptr<Database>> aliasDatabases_;
};

}  // namespace dbr
