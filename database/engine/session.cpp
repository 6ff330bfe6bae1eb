/*
 * Opens a database's connection the first time it is needed, from the definition the session looks
 * up for its alias, and scopes transactions, read batches and read snapshots over it. Nested
 * transactions share one real transaction through a depth count kept in the database: the
 * outermost begins and ends it, and an inner one left without a commit marks the whole for
 * rollback. Closing a database zeroes that count and steps another, by which read guards still in
 * scope notice that their connection is gone.
 */
#include "database/engine/session.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/text.h"

namespace dbr {

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Attempts against a server that keeps asking, whatever the password handler says.
constexpr int kMaxPasswordRounds = 64;

}  // namespace

Database::Database(Session& session, std::string aliasName, std::string databaseName)
    : session_(session), aliasName_(std::move(aliasName)), databaseName_(std::move(databaseName)) {
    session_.AddDatabase(*this);
}

Database::~Database() {
    session_.RemoveDatabase(*this);
}

void Database::Open() {
    if (!conn_)
        Connect();
}

void Database::Close() {
    // Read guards note this count beside the connection's pointer, since a later connection could
    // be allocated at the same address.
    if (conn_)
        ++closes_;
    conn_.reset();
    knownTables_.clear();
    txDepth_ = 0;
    txFailed_ = false;
}

void Database::Reconnect() {
    Close();
    Connect();
}

SqlConnection& Database::Connection() {
    if (!conn_)
        Connect();
    return *conn_;
}

bool Database::TableExists(const std::string& name) {
    if (knownTables_.count(name))
        return true;
    // Only a table that was found is remembered; a missing one is asked for again, as it may be
    // created meanwhile.
    if (!Connection().TableExists(name))
        return false;
    knownTables_.insert(name);
    return true;
}

void Database::Connect() {
    std::optional<std::string> def;
    if (session_.aliasLookup)
        def = session_.aliasLookup(aliasName_);
    if (!def || def->empty())
        throw EngineError("Unknown database: " + aliasName_);
    if (StartsWithNoCase(*def, "sqlite:")) {
        // Drops the seven characters of the prefix, so "sqlite:a.db" opens "a.db"; a PostgreSQL
        // definition is passed whole, because libpq parses the URI itself.
        conn_ = OpenSqlite(def->substr(7), CreateMissingFile, session_.busyTimeoutMs);
        return;
    }
    if (!StartsWithNoCase(*def, "postgresql://") && !StartsWithNoCase(*def, "postgres://")) {
        throw EngineError("Alias " + aliasName_ +
                          ": unknown database driver (expected sqlite: or postgresql://)");
    }
    std::optional<std::string> password = session_.LatestPassword();
    // Round 0 uses the newest password, if there is one. With a limit of 64 the handler is asked
    // after rounds 0 to 63, and a refusal in round 64, the 65th attempt, is thrown. Any failure
    // other than PasswordRequired leaves at once, with conn_ still empty.
    for (int round = 0;; ++round) {
        try {
            conn_ = OpenPostgres(*def, password, session_.busyTimeoutMs);
            return;
        } catch (const PasswordRequired&) {
            if (!session_.OnPassword || round >= kMaxPasswordRounds)
                throw;
            bool continueTrying = true;
            session_.OnPassword(session_, continueTrying);
            if (!continueTrying)
                throw;
            password = session_.LatestPassword();
        }
    }
}

ReadBatch::ReadBatch(Database& db) : db_(db) {
    try {
        conn_ = &db.Connection();
        closes_ = db.closes_;
        conn_->BeginReadBatch();
    } catch (const std::exception&) {
        conn_ = nullptr;  // no connection: nothing to share
    }
}

ReadBatch::~ReadBatch() {
    // A database closed meanwhile took its connection, and the batch, with it.
    if (conn_ != nullptr && db_.StillConnection(conn_, closes_))
        conn_->EndReadBatch();
}

ReadTransaction::ReadTransaction(Database& db) : db_(db) {
    if (db_.InTransaction())
        throw EngineError("A read snapshot cannot begin inside a transaction");
    conn_ = &db_.Connection();
    closes_ = db_.closes_;
    // Must come before the depth is raised: if it throws, no destructor runs to lower the count
    // again.
    conn_->BeginSnapshot();
    // Joined by any Transaction meanwhile, so that nothing begins or commits inside it.
    ++db_.txDepth_;
}

ReadTransaction::~ReadTransaction() {
    if (!db_.StillConnection(conn_, closes_) || db_.txDepth_ == 0)
        return;  // the database was closed meanwhile, and the transaction with it
    db_.txDepth_ = 0;
    try {
        conn_->Rollback();
    } catch (const EngineError&) {
    }
}

Transaction::Transaction(Database& db, Locking locking) : Transaction(db, locking, {}) {}

// Only at depth 0 is anything begun. A nested transaction joins the open one and its locking and
// keys are ignored, so the outermost must ask for every lock needed.
Transaction::Transaction(Database& db, Locking locking, std::vector<int64_t> keys) : db_(db) {
    if (db_.txDepth_ == 0) {
        if (locking == Locking::Writer)
            db_.Connection().BeginLocked(keys);
        else if (locking == Locking::WriterWithNext)
            db_.Connection().BeginLockedWithNext(keys);
        else if (locking == Locking::Optimistic)
            db_.Connection().BeginOptimistic(keys);
        else
            db_.Connection().Begin();
        // Clears a mark left by an earlier transaction, or by one nested in a read snapshot, which
        // does not reset it.
        db_.txFailed_ = false;
    }
    ++db_.txDepth_;
}

Transaction::~Transaction() {
    if (done_)
        return;
    done_ = true;
    if (db_.txDepth_ == 0)
        return;  // the connection was closed meanwhile
    // With an outer and an inner transaction the depth is 2; dropping the inner one uncommitted
    // makes it 1 and sets txFailed_, and the outer Commit then rolls back and throws.
    if (--db_.txDepth_ == 0) {
        try {
            db_.Connection().Rollback();
        } catch (const EngineError&) {
            // Nothing more can be done; the server drops the transaction with the link.
        }
    } else {
        db_.txFailed_ = true;
    }
}

void Transaction::Commit() {
    if (done_)
        throw EngineError("Transaction already ended");
    // Set before anything can throw, so that the destructor does not lower the depth a second
    // time.
    done_ = true;
    if (db_.txDepth_ == 0)
        throw EngineError("Transaction ended by closing its database");
    if (--db_.txDepth_ > 0)
        return;
    SqlConnection& conn = db_.Connection();
    if (db_.txFailed_ || conn.TransactionAborted()) {
        conn.Rollback();
        throw EngineError("Transaction rolled back: a part of it failed");
    }
    try {
        conn.Commit();
    } catch (const EngineError&) {
        // A commit that failed leaves nothing open behind it.
        try {
            conn.Rollback();
        } catch (const EngineError&) {
        }
        throw;
    }
}

// Reads conn_ directly, because Connection() would open a new connection just to answer.
bool Transaction::Conflict() const {
    return !done_ && db_.txDepth_ > 0 && db_.conn_ != nullptr && db_.conn_->WriteConflict();
}

bool Transaction::Aborted() const {
    // An ended transaction counts as aborted too, even after a successful Commit.
    if (done_ || db_.txDepth_ == 0)
        return true;
    return db_.txFailed_ || (db_.conn_ != nullptr && db_.conn_->TransactionAborted());
}

Session::Session(std::string name, const SchemaCatalog& schema, const DateFormat& dateFormat,
                 std::string netFileDir)
    : name_(std::move(name)),
      schema_(schema),
      dateFormat_(dateFormat),
      netFileDir_(std::move(netFileDir)) {}

// Databases made by DatabaseFor call RemoveDatabase while being destroyed, so databases_ must
// outlive aliasDatabases_.
Session::~Session() = default;

void Session::SetNetFileDir(const std::string& folder) {
    if (!DirectoryExists(folder))
        throw EngineError("Directory does not exist: " + folder);
    netFileDir_ = folder;
}

void Session::AddPassword(const std::string& password) {
    passwords_.push_back(password);
}

std::optional<std::string> Session::LatestPassword() const {
    if (passwords_.empty())
        return std::nullopt;
    return passwords_.back();
}

void Session::AddDatabase(Database& db) {
    databases_.push_back(&db);
}

void Session::RemoveDatabase(Database& db) {
    databases_.erase(std::remove(databases_.begin(), databases_.end(), &db), databases_.end());
}

Database& Session::DatabaseFor(std::string_view databaseName) {
    for (Database* db : databases_) {
        if (EqualsNoCase(db->DatabaseName(), databaseName))
            return *db;
    }
    // The constructor registers the new database, so the next call finds it in the loop above.
    // Nothing connects yet, and the reference stays valid when the vector grows, since the vector
    // holds only pointers.
    aliasDatabases_.push_back(
        std::make_unique<Database>(*this, std::string(databaseName), std::string(databaseName)));
    return *aliasDatabases_.back();
}

}  // namespace dbr
