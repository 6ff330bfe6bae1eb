#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dbr {

// A failure of the table engine or of the database below it. The text is the
// engine's message as the operator sees it.
class EngineError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A parameter bound to a statement: null, an integer, a real number or text.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string>;

// One result row: every column as text in the database's output form, or nullopt
// for NULL.
using SqlRow = std::vector<std::optional<std::string>>;

enum class SqlDialect { SQLite, PostgreSQL };

// One statement of SqlConnection::QueryMany.
struct SqlStatement {
    std::string sql;
    std::vector<SqlValue> params;
};

// A connection to one database, the narrow interface that the table engine needs.
// Statements are prepared once per distinct SQL text and kept for the life of the
// connection. Outside a transaction every statement commits at once. Statements, their
// text values and the texts of their rows are in the program's code page 1252; each
// backend converts them to and from the database's UTF-8, a text ending at its first NUL.
class SqlConnection {
  public:
    virtual ~SqlConnection() = default;

    virtual SqlDialect dialect() const = 0;

    // Called with the SQL text of every statement when it is prepared (for tests and
    // diagnostics).
    std::function<void(const std::string& sql)> onPrepare;

    // The text of the n-th parameter (1-based): "?1" or "$1".
    virtual std::string Placeholder(int n) const = 0;

    // Runs a prepared statement with its parameters and returns every row it yields.
    // The callers keep result sets small (LIMIT), so rows are returned whole.
    virtual std::vector<SqlRow> Query(const std::string& sql,
                                      const std::vector<SqlValue>& params) = 0;

    // Runs the statements one after the other, as as many Query calls would, and returns
    // the rows of each. A server backend sends them all before it reads the first answer
    // (one exchange instead of one per statement).
    virtual std::vector<std::vector<SqlRow>> QueryMany(
        const std::vector<SqlStatement>& statements) {
        std::vector<std::vector<SqlRow>> results;
        results.reserve(statements.size());
        for (const SqlStatement& statement : statements)
            results.push_back(Query(statement.sql, statement.params));
        return results;
    }

    // A statement whose rows nobody needs (an insert whose key is not read back), inside
    // a transaction: a server backend keeps it and sends it with the next statement of
    // the connection, in the same exchange, or with RunDeferred; elsewhere, and outside a
    // transaction, it runs at once. A failure of it is raised by the statement it went
    // with and aborts the transaction, as its own would. A roll back drops it.
    virtual void Defer(SqlStatement statement) { Query(statement.sql, statement.params); }
    // Sends what Defer kept (nothing to do when nothing is kept); throws its failure.
    virtual void RunDeferred() {}

    // Runs one or more statements without parameters (DDL).
    virtual void ExecuteScript(const std::string& sql) = 0;

    virtual bool TableExists(const std::string& name) = 0;

    virtual void Begin() = 0;
    // Begins a transaction that holds the database's writer lock until it ends: every
    // such transaction of every process and station on the database runs alone, one
    // after another, so that a lookup and the insert that depends on it cannot cross
    // with another's. SQLite: the write lock (BEGIN IMMEDIATE); PostgreSQL: one
    // transaction-level advisory lock that all of them take, which cannot deadlock.
    // Waiting longer than the busy timeout throws EngineError, and leaves no transaction
    // open.
    void BeginLocked() { BeginLocked(std::vector<int64_t>{}); }
    // With keys (e.g. one per patient that the transaction registers), the transaction
    // runs alone only among those that share one of its keys, or take the writer lock
    // without keys: PostgreSQL takes the writer lock shared and a lock of each key
    // exclusively, all in one order, so that they cannot deadlock. SQLite ignores the
    // keys: its write lock is the whole database's.
    virtual void BeginLocked(const std::vector<int64_t>& keys) = 0;
    // As BeginLocked, but where the database can, BEGIN and the locks go to the server
    // with the transaction's first statement, in one exchange: the locks are then held
    // one round trip less. A lock not had fails that statement (and aborts the
    // transaction) instead of the begin.
    virtual void BeginLockedWithNext(const std::vector<int64_t>& keys) { BeginLocked(keys); }
    // Begins a transaction that takes the writer lock only with its first write, where
    // the database can (SQLite: a deferred transaction, whose reads all see one snapshot;
    // elsewhere as BeginLocked). A write that finds the lock held by another writer, or
    // another writer's commit after the snapshot, fails at once and sets WriteConflict:
    // what the transaction read may be stale, so the caller rolls it back and does its
    // work again with BeginLocked. A transaction that only reads never holds the lock.
    virtual void BeginOptimistic(const std::vector<int64_t>& keys) { BeginLocked(keys); }
    // True when a write of the open transaction was refused as above.
    virtual bool WriteConflict() const { return false; }
    // True while the open transaction holds SQLite's write lock (other programs then
    // wait for it); false elsewhere.
    virtual bool HoldsWriteLock() const { return false; }
    // The time before which BeginLocked would wait for other programs to get their turn
    // at the writer lock (see the SQLite backend), so that a caller can do other work
    // meanwhile; BeginLocked called earlier waits itself. A time in the past when there
    // is nothing to wait for.
    virtual std::chrono::steady_clock::time_point LockFreeUntil() const {
        return std::chrono::steady_clock::time_point{};
    }
    // True when the open transaction has held the writer lock as long as it may before
    // other programs get their turn: the caller commits as soon as it can. Always false
    // where the lock is not the whole database's.
    virtual bool TurnDue() const { return false; }
    // How often this connection has held SQLite's write lock: transactions in all, and
    // those of them that took turns with another program it had seen write or hold the
    // lock (the others kept the lock one after another).
    struct WriterLockCounts {
        uint64_t held = 0;
        uint64_t takingTurns = 0;
    };
    virtual WriterLockCounts LockCounts() const { return {}; }
    virtual void Commit() = 0;
    virtual void Rollback() = 0;
    // Begins a read-only transaction whose reads all see one snapshot of the database.
    virtual void BeginSnapshot() = 0;
    // True when the open transaction can no longer commit what it wrote: a statement
    // in it failed in a way that aborted it (PostgreSQL after any error; SQLite after
    // the errors that roll the transaction back themselves).
    virtual bool TransactionAborted() const = 0;

    // True once the connection can no longer be used and must be made again: the server
    // closed it, or the database file failed beneath it (an I/O error, a full disk, a
    // damaged or vanished file). A statement that failed on its own (a constraint, a
    // value too long, a lock wait that timed out) does not break the connection.
    virtual bool Broken() const { return false; }
    // The server's or the system's own message of the failure that broke the connection;
    // empty when it is not broken.
    virtual std::string FaultMessage() const { return {}; }

    // A read batch lets consecutive reads share one snapshot where that saves work (each
    // read otherwise takes and drops the database's read locks): the snapshot is taken
    // at the first read and ends before any write or transaction, and at the batch's
    // end. Writes are committed at once as ever. A backend may do nothing here.
    virtual void BeginReadBatch() {}
    virtual void EndReadBatch() noexcept {}

    // The program's texts are in code page 1252, the databases' in UTF-8: a text read
    // that holds characters the code page lacks (another program wrote them) is read
    // with kNot1252 in their place, never as an error. How many values read on this
    // connection so far were such texts.
    uint64_t ValuesWithStandIns() const { return valuesWithStandIns_; }

  protected:
    uint64_t valuesWithStandIns_ = 0;
};

// Quotes an identifier for SQL: "name", with inner quotes doubled.
std::string QuoteIdentifier(std::string_view name);

// Reads every row of `table` (these columns, as Query gives them) in the order of its
// integer key, columns[keyColumn], `pageRows` rows a statement, and hands each page to
// `page` in turn. Each page starts after the last key of the one before (an index seek,
// however large the table), so memory stays within a page. Rows whose key is NULL are
// not read. Engine errors pass through.
void ReadInKeyOrder(SqlConnection& conn, std::string_view table,
                    const std::vector<std::string>& columns, std::size_t keyColumn,
                    std::size_t pageRows, const std::function<void(std::vector<SqlRow>&)>& page);

// Opens a SQLite database file: WAL journal, a busy timeout for rows that another
// process holds. Without `create`, a missing file is an error.
std::unique_ptr<SqlConnection> OpenSqlite(const std::string& path, bool create, int busyTimeoutMs);

// The pause that a SQLite connection's BeginLocked leaves after it has held the write
// lock for `held` since its last pause (see sqlite_backend.cpp): the longest sleep that
// SQLite's standard busy handler makes between its tries in that time, and a margin.
std::chrono::milliseconds SqliteTurnGap(std::chrono::steady_clock::duration held);

// How a SQLite connection shares the write lock. While no other connection has been
// seen writing for kSqliteOthersGone, transactions follow each other without a pause
// for up to kSqliteAloneSpan, then pause once (so a program that has begun waiting
// unseen gets its turn); once another program is seen, they do so for kSqliteTurnHold.
inline constexpr std::chrono::milliseconds kSqliteTurnHold{15};
inline constexpr std::chrono::milliseconds kSqliteAloneSpan{100};
inline constexpr std::chrono::milliseconds kSqliteOthersGone{2000};

// Opens a PostgreSQL connection on a libpq URI. The password, when given, is handed
// to libpq apart from the URI. Throws PasswordRequired when the server asks for a
// password that was not given or was refused. A statement that waits for a lock longer
// than `lockTimeoutMs` fails (0: no limit).
class PasswordRequired : public EngineError {
  public:
    using EngineError::EngineError;
};
std::unique_ptr<SqlConnection> OpenPostgres(const std::string& uri,
                                            const std::optional<std::string>& password,
                                            int lockTimeoutMs = 0);

}  // namespace dbr
