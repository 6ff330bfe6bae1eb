#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "database/engine/backend.h"
#include "platform/safe_file.h"
#include "platform/text.h"

namespace dbr {

std::string QuoteIdentifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

namespace {

// SQLite's standard busy handler (sqlite3_busy_timeout), which the archive's other
// programs use, polls a lock that another connection holds on this schedule: a try `at`
// milliseconds after its first one is followed by a sleep of `sleep` milliseconds; past
// the last entry it sleeps its last time again and again, until its time-out.
struct BusySleep {
    int at;
    int sleep;
};
constexpr BusySleep kStandardBusySchedule[] = {
    {0, 1},   {1, 2},   {3, 5},    {8, 10},   {18, 15},  {33, 20},
    {53, 25}, {78, 25}, {103, 25}, {128, 50}, {178, 50}, {228, 100},
};
// Above the longest sleep: the other program's own try, and its sleep running over.
constexpr auto kTurnMargin = std::chrono::milliseconds(2);

// The primary result codes of a failure of the database file itself, after which the
// connection cannot go on.
bool BreaksConnection(int rc) {
    switch (rc & 0xff) {
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
            return true;
        default:
            return false;
    }
}

// The program's texts are in code page 1252; SQLite's are UTF-8, as every other program
// that opens the file (the sqlite3 shell, Python, database browsers) expects. Values
// are converted where they are bound and where they are read.

// A value read: valid UTF-8 comes back in code page 1252, a character that the code page
// lacks as kNot1252 (counted in `replaced`). Anything else (text that earlier versions
// wrote as single bytes) is taken as it is.
std::string ReadText(const char* data, size_t size, size_t& replaced) {
    const std::string_view text(data, size);
    if (IsAscii(text))
        return std::string(text);
    Utf8Conversion counts;
    std::string converted = Utf8ToCp1252(text, counts);
    if (counts.malformed > 0)
        return std::string(text);
    replaced += counts.replaced;
    return converted;
}

// A statement's text, in the program's code page like its values, as SQLite takes it.
std::string SqlText(const std::string& sql) {
    return IsAscii(sql) ? sql : Cp1252ToUtf8(sql);
}

class SqliteConnection final : public SqlConnection {
  public:
    SqliteConnection(const std::string& path, bool create, int busyTimeoutMs) {
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
        if (create)
            flags |= SQLITE_OPEN_CREATE;
        int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
        if (rc != SQLITE_OK) {
            std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close(db_);
            db_ = nullptr;
            throw EngineError("Cannot open database file " + path + ": " + msg);
        }
        // The extended codes tell apart the failures that break the connection.
        sqlite3_extended_result_codes(db_, 1);
        busyTimeout_ = std::chrono::milliseconds(std::max(busyTimeoutMs, 0));
        sqlite3_busy_handler(db_, &SqliteConnection::BusyWait, this);
        // WAL lets other processes read while this one writes; NORMAL synchronisation
        // makes each commit visible at once without a disk flush per row. A file that is
        // no database fails here, and the connection is closed again.
        try {
            ExecuteScript("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
            // Another program's commits from now on tell at the first hold that it writes.
            WatchOtherWriters();
            // Patient data, for the owner and the group only, whatever made the files.
            for (const char* suffix : {"", "-wal", "-shm", "-journal"})
                WithholdFromOthers(path + suffix);
        } catch (...) {
            statements_.clear();
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw;
        }
    }

    ~SqliteConnection() override {
        statements_.clear();
        sqlite3_close_v2(db_);
    }

    SqlDialect dialect() const override { return SqlDialect::SQLite; }

    std::string Placeholder(int n) const override {
        std::string text(1, '?');
        text += std::to_string(n);
        return text;
    }

    std::vector<SqlRow> Query(const std::string& sql,
                              const std::vector<SqlValue>& params) override {
        sqlite3_stmt* stmt = Prepared(sql);
        if (batchDepth_ > 0)
            FollowBatch(stmt, sql);
        // The first write of an optimistic transaction takes the lock: not before the
        // other programs have had their turn.
        if (optimistic_ && !locked_ && sqlite3_stmt_readonly(stmt) == 0) {
            const auto until = LockFreeUntil();
            if (Clock::now() < until)
                std::this_thread::sleep_until(until);
        }
        // Texts are bound where they are, not copied: the parameters, and the converted
        // texts kept here, outlive the statement's run (its bindings are cleared at its end).
        std::size_t converted = 0;
        for (size_t i = 0; i < params.size(); ++i) {
            const int idx = static_cast<int>(i) + 1;
            const SqlValue& v = params[i];
            int rc = SQLITE_OK;
            if (std::holds_alternative<std::monostate>(v)) {
                rc = sqlite3_bind_null(stmt, idx);
            } else if (auto* n = std::get_if<int64_t>(&v)) {
                rc = sqlite3_bind_int64(stmt, idx, *n);
            } else if (auto* d = std::get_if<double>(&v)) {
                rc = sqlite3_bind_double(stmt, idx, *d);
            } else {
                // A text ends at its first NUL, as libpq hands it to PostgreSQL.
                std::string_view s = UpToNul(std::get<std::string>(v));
                if (!IsAscii(s)) {
                    if (converted == utf8Params_.size())
                        utf8Params_.emplace_back();
                    std::string& utf8 = utf8Params_[converted++];
                    utf8 = Cp1252ToUtf8(s);
                    s = utf8;
                }
                rc = sqlite3_bind_text(stmt, idx, s.data(), static_cast<int>(s.size()),
                                       SQLITE_STATIC);
            }
            if (rc != SQLITE_OK)
                Fail(stmt, rc, 0);
        }
        std::vector<SqlRow> rows;
        // The hold of an optimistic transaction's lock begins with its first write.
        struct WriteStart {
            SqliteConnection& c;
            ~WriteStart() {
                if (c.optimistic_ && !c.locked_ &&
                    sqlite3_txn_state(c.db_, nullptr) == SQLITE_TXN_WRITE) {
                    c.LockTaken();
                }
            }
        } writeStart{*this};
        for (;;) {
            errno = 0;
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW) {
                // An optimistic transaction's write that another writer came before.
                if (optimistic_ && (rc & 0xff) == SQLITE_BUSY) {
                    conflict_ = true;
                    OthersSeen();
                }
                Fail(stmt, rc, errno);
            }
            const int n = sqlite3_column_count(stmt);
            SqlRow row(static_cast<size_t>(n));
            for (int c = 0; c < n; ++c) {
                const int type = sqlite3_column_type(stmt, c);
                if (type == SQLITE_NULL)
                    continue;
                if (type == SQLITE_INTEGER) {
                    // The text SQLite would give, without the buffer it makes for it.
                    char digits[24];
                    const auto end =
                        std::to_chars(digits, digits + sizeof digits, sqlite3_column_int64(stmt, c))
                            .ptr;
                    row[static_cast<size_t>(c)] = std::string(digits, end);
                    continue;
                }
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt, c));
                size_t replaced = 0;
                row[static_cast<size_t>(c)] = ReadText(text, size, replaced);
                if (replaced > 0)
                    ++valuesWithStandIns_;
            }
            rows.push_back(std::move(row));
        }
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return rows;
    }

    void ExecuteScript(const std::string& sql) override {
        char* err = nullptr;
        errno = 0;
        const int rc = sqlite3_exec(db_, SqlText(sql).c_str(), nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            const int callErrno = errno;
            std::string msg = err ? err : sqlite3_errmsg(db_);
            sqlite3_free(err);
            throw EngineError(Failure(rc, std::move(msg), callErrno));
        }
    }

    bool TableExists(const std::string& name) override {
        return !Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                      {SqlValue(name)})
                    .empty();
    }

    // Prepared once like every other statement, not parsed again for each transaction.
    // BEGIN IMMEDIATE takes the write lock at once, so every transaction is one that
    // holds the writer lock.
    void Begin() override {
        Query("BEGIN IMMEDIATE", {});
        inTransaction_ = true;
        LockTaken();
    }
    // SQLite queues no one for its write lock: a writer that commits and begins again at
    // once keeps it from the other programs, which poll for it on the standard schedule
    // (kStandardBusySchedule) and leave no trace while they wait. So the connection
    // watches for other writers: PRAGMA data_version under the lock tells whether another
    // connection has committed since this one last held it, and a wait of its own for the
    // lock, or a write refused, shows one holding it. While none has been seen for
    // kSqliteOthersGone, the next transaction begins at once, until the lock has been had
    // for kSqliteAloneSpan since the last pause: then one pause of SqliteTurnGap(that
    // span) lets a program that began to wait meanwhile in (it sleeps no longer than
    // that), and its commit is seen. Once another program is seen, the span is
    // kSqliteTurnHold, and the pause after it as long as that span needs. TurnDue tells
    // an open transaction that its span is over.
    void BeginLocked(const std::vector<int64_t>& /*keys: the lock is the database's*/) override {
        const auto until = LockFreeUntil();
        if (Clock::now() < until)
            std::this_thread::sleep_until(until);
        Begin();
    }
    // A deferred transaction: its first write takes the lock, after the same wait (its
    // reads go on meanwhile). In WAL
    // mode SQLite refuses that write at once (SQLITE_BUSY, no busy handler) when another
    // writer holds the lock or has committed since this transaction's snapshot.
    void BeginOptimistic(const std::vector<int64_t>& /*keys*/) override {
        Query("BEGIN", {});
        inTransaction_ = true;
        optimistic_ = true;
        conflict_ = false;
    }
    bool WriteConflict() const override { return inTransaction_ && conflict_; }
    bool HoldsWriteLock() const override { return inTransaction_ && locked_; }
    std::chrono::steady_clock::time_point LockFreeUntil() const override {
        if (!lockEnded_)
            return {};
        const Clock::duration span = lastLockEnd_ - spanStart_;
        if (span < SpanLimit())
            return {};
        return lastLockEnd_ + SqliteTurnGap(span);
    }
    bool TurnDue() const override {
        return inTransaction_ && locked_ && Clock::now() - spanStart_ >= SpanLimit();
    }
    WriterLockCounts LockCounts() const override { return lockCounts_; }
    void Commit() override {
        Query("COMMIT", {});
        inTransaction_ = false;
        EndLock();
    }
    void Rollback() override {
        inTransaction_ = false;
        try {
            // A transaction that SQLite rolled back itself is gone already.
            if (sqlite3_get_autocommit(db_) == 0)
                Query("ROLLBACK", {});
        } catch (const EngineError&) {
            EndLock();
            throw;
        }
        EndLock();
    }
    bool TransactionAborted() const override {
        return inTransaction_ && sqlite3_get_autocommit(db_) != 0;
    }
    // A deferred transaction: in WAL mode its first read fixes the snapshot, and it takes
    // no write lock.
    void BeginSnapshot() override { Query("BEGIN", {}); }

    void BeginReadBatch() override { ++batchDepth_; }

    void EndReadBatch() noexcept override {
        if (batchDepth_ > 0 && --batchDepth_ == 0)
            EndSnapshot();
    }

    bool Broken() const override { return broken_; }
    std::string FaultMessage() const override { return fault_; }

  private:
    using Clock = std::chrono::steady_clock;

    void EndLock() {
        optimistic_ = false;
        conflict_ = false;
        if (!locked_)
            return;
        locked_ = false;
        lockEnded_ = true;
        lastLockEnd_ = Clock::now();
        ++lockCounts_.held;
        if (TakingTurns())
            ++lockCounts_.takingTurns;
    }

    // The write lock has just been taken. A free time since the last hold long enough for
    // that hold's pause begins a new span.
    void LockTaken() noexcept {
        const auto now = Clock::now();
        locked_ = true;
        if (!lockEnded_ || now - lastLockEnd_ >= SqliteTurnGap(lastLockEnd_ - spanStart_))
            spanStart_ = now;
        WatchOtherWriters();
    }

    void OthersSeen() {
        othersSeen_ = true;
        othersSeenAt_ = Clock::now();
    }
    bool TakingTurns() const {
        return othersSeen_ && Clock::now() - othersSeenAt_ < kSqliteOthersGone;
    }
    // How long transactions may follow each other without a pause.
    Clock::duration SpanLimit() const {
        return TakingTurns() ? Clock::duration(kSqliteTurnHold) : Clock::duration(kSqliteAloneSpan);
    }

    // Once the write lock is had, the transaction's snapshot is the newest (a write on an
    // older one is refused): a data version other than the one of the last hold (or of
    // the connection's opening) means that another connection has committed in between.
    // A failure here only leaves the rule as it was.
    void WatchOtherWriters() noexcept {
        try {
            sqlite3_stmt* stmt = Prepared("PRAGMA data_version");
            if (sqlite3_step(stmt) == SQLITE_ROW) {
                const int64_t version = sqlite3_column_int64(stmt, 0);
                if (dataVersionKnown_ && version != dataVersion_)
                    OthersSeen();
                dataVersion_ = version;
                dataVersionKnown_ = true;
            }
            sqlite3_reset(stmt);
        } catch (...) {
        }
    }

    // The message of a failure with result code `rc`. A failure of the database file
    // breaks the connection for good, and its message gets the system's reason where
    // there is one: SQLite keeps it (sqlite3_system_errno) for a failure within a
    // statement, but not for one of a commit's write; then it is the errno that the
    // failing call left (`callErrno`, cleared before the call).
    std::string Failure(int rc, std::string msg, int callErrno) {
        if (!BreaksConnection(rc))
            return msg;
        const int primary = rc & 0xff;
        if (primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN) {
            int sys = sqlite3_system_errno(db_);
            if (sys == 0)
                sys = callErrno;
            if (sys != 0)
                msg += " (" + std::error_code(sys, std::generic_category()).message() + ")";
        }
        if (!broken_) {
            broken_ = true;
            fault_ = msg;
        }
        return msg;
    }

    // Waits for a lock another connection holds, polling every millisecond, up to the
    // busy timeout.
    static int BusyWait(void* self, int count) {
        auto* c = static_cast<SqliteConnection*>(self);
        const auto now = Clock::now();
        if (count == 0) {
            c->busySince_ = now;
            c->OthersSeen();
        }
        if (now - c->busySince_ >= c->busyTimeout_)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 1;
    }

    // Within a read batch: a read outside any transaction starts the shared snapshot; a
    // write, or a statement that begins or ends a transaction, ends it first.
    void FollowBatch(sqlite3_stmt* stmt, const std::string& sql) {
        const bool control = sql.starts_with("BEGIN") || sql.starts_with("COMMIT") ||
                             sql.starts_with("ROLLBACK") || sql.starts_with("SAVEPOINT") ||
                             sql.starts_with("RELEASE");
        if (!control && sqlite3_stmt_readonly(stmt) != 0) {
            if (!snapshot_ && sqlite3_get_autocommit(db_) != 0) {
                Step(Prepared("BEGIN"));
                snapshot_ = true;
            }
        } else {
            EndSnapshot();
        }
    }

    void EndSnapshot() noexcept {
        if (!snapshot_)
            return;
        snapshot_ = false;
        // Nothing was written in it: the end only drops the read locks.
        if (sqlite3_get_autocommit(db_) != 0)
            return;
        try {
            Step(Prepared("COMMIT"));
        } catch (const EngineError&) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }

    void Step(sqlite3_stmt* stmt) {
        errno = 0;
        const int rc = sqlite3_step(stmt);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW)
            Fail(stmt, rc, errno);
        sqlite3_reset(stmt);
    }

    struct StmtDeleter {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };

    sqlite3_stmt* Prepared(const std::string& sql) {
        auto it = statements_.find(sql);
        if (it != statements_.end())
            return it->second.get();
        sqlite3_stmt* stmt = nullptr;
        if (onPrepare)
            onPrepare(sql);
        errno = 0;
        const std::string text = SqlText(sql);
        const int rc = sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()),
                                          SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            const int callErrno = errno;
            throw EngineError(Failure(rc, sqlite3_errmsg(db_), callErrno));
        }
        statements_.emplace(sql, std::unique_ptr<sqlite3_stmt, StmtDeleter>(stmt));
        return stmt;
    }

    // `rc`: the failing call's result code; `callErrno`: the errno it left.
    [[noreturn]] void Fail(sqlite3_stmt* stmt, int rc, int callErrno) {
        std::string msg = Failure(rc, sqlite3_errmsg(db_), callErrno);
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        throw EngineError(msg);
    }

    sqlite3* db_ = nullptr;
    int batchDepth_ = 0;
    bool inTransaction_ = false;  // Begin() succeeded, and no commit or roll back followed
    std::chrono::milliseconds busyTimeout_{0};
    Clock::time_point busySince_{};
    bool locked_ = false;      // a transaction that holds the write lock is open
    bool optimistic_ = false;  // the open transaction was begun by BeginOptimistic
    bool conflict_ = false;    // and a write of it was refused
    bool lockEnded_ = false;   // one has ended, at lastLockEnd_
    Clock::time_point lastLockEnd_{};
    // When the lock was taken first after the last pause that was long enough.
    Clock::time_point spanStart_{};
    bool othersSeen_ = false;  // another connection was seen writing, last at othersSeenAt_
    Clock::time_point othersSeenAt_{};
    bool dataVersionKnown_ = false;
    int64_t dataVersion_ = 0;  // PRAGMA data_version in the last hold, or at the opening
    WriterLockCounts lockCounts_;
    bool broken_ = false;    // a failure of the database file broke the connection
    std::string fault_;      // that failure's message
    bool snapshot_ = false;  // the read batch's transaction is open
    std::unordered_map<std::string, std::unique_ptr<sqlite3_stmt, StmtDeleter>> statements_;
    // The UTF-8 forms of the statement's text parameters that are not ASCII, while it runs.
    std::deque<std::string> utf8Params_;  // a deque: a text bound stays where it is
};

}  // namespace

// Another program that began to wait for the lock while this connection held it, for
// `held`, has waited no longer than that when the lock is freed: its sleep then is one
// that follows a try made before `held` had passed, and no longer than the longest of
// those. With a pause at least as long (and a margin), its next try falls in the pause.
// A program whose sleeps run over is behind the schedule, at a sleep no longer.
std::chrono::milliseconds SqliteTurnGap(std::chrono::steady_clock::duration held) {
    int longest = 0;
    for (const BusySleep& s : kStandardBusySchedule) {
        if (std::chrono::milliseconds(s.at) <= held)
            longest = std::max(longest, s.sleep);
    }
    return std::chrono::milliseconds(longest) + kTurnMargin;
}

std::unique_ptr<SqlConnection> OpenSqlite(const std::string& path, bool create, int busyTimeoutMs) {
    // No statistics of SQLite's memory use are kept: they cost a global mutex for every
    // allocation. Taken only before SQLite's first use; refused (and harmless) after it.
    static const bool kNoMemoryStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)kNoMemoryStatistics;
    return std::make_unique<SqliteConnection>(path, create, busyTimeoutMs);
}

}  // namespace dbr
