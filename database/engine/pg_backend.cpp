#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "database/engine/backend.h"
#include "platform/shared_library.h"
#include "platform/text.h"

namespace dbr {

namespace {

// The PostgreSQL client library, loaded when the first connection is made.
struct LibPq {
    SharedLibrary library{"libpq.so.5"};
    DBR_LIBRARY_FUNCTION(library, PQclear);
    const decltype(&::PQcmdStatus) PQcmdStatus =
        library.Symbol<decltype(&::PQcmdStatus)>("PQcmdStatus");
    const decltype(&::PQconnectdbParams) PQconnectdbParams =
        library.Symbol<decltype(&::PQconnectdbParams)>("PQconnectdbParams");
    const decltype(&::PQconnectionNeedsPassword) PQconnectionNeedsPassword =
        library.Symbol<decltype(&::PQconnectionNeedsPassword)>("PQconnectionNeedsPassword");
    const decltype(&::PQconnectionUsedPassword) PQconnectionUsedPassword =
        library.Symbol<decltype(&::PQconnectionUsedPassword)>("PQconnectionUsedPassword");
    const decltype(&::PQenterPipelineMode) PQenterPipelineMode =
        library.Symbol<decltype(&::PQenterPipelineMode)>("PQenterPipelineMode");
    const decltype(&::PQerrorMessage) PQerrorMessage =
        library.Symbol<decltype(&::PQerrorMessage)>("PQerrorMessage");
    DBR_LIBRARY_FUNCTION(library, PQexec);
    const decltype(&::PQexecPrepared) PQexecPrepared =
        library.Symbol<decltype(&::PQexecPrepared)>("PQexecPrepared");
    const decltype(&::PQexitPipelineMode) PQexitPipelineMode =
        library.Symbol<decltype(&::PQexitPipelineMode)>("PQexitPipelineMode");
    DBR_LIBRARY_FUNCTION(library, PQfinish);
    const decltype(&::PQgetResult) PQgetResult =
        library.Symbol<decltype(&::PQgetResult)>("PQgetResult");
    const decltype(&::PQgetisnull) PQgetisnull =
        library.Symbol<decltype(&::PQgetisnull)>("PQgetisnull");
    const decltype(&::PQgetlength) PQgetlength =
        library.Symbol<decltype(&::PQgetlength)>("PQgetlength");
    const decltype(&::PQgetvalue) PQgetvalue =
        library.Symbol<decltype(&::PQgetvalue)>("PQgetvalue");
    DBR_LIBRARY_FUNCTION(library, PQnfields);
    DBR_LIBRARY_FUNCTION(library, PQntuples);
    const decltype(&::PQparameterStatus) PQparameterStatus =
        library.Symbol<decltype(&::PQparameterStatus)>("PQparameterStatus");
    const decltype(&::PQpipelineSync) PQpipelineSync =
        library.Symbol<decltype(&::PQpipelineSync)>("PQpipelineSync");
    DBR_LIBRARY_FUNCTION(library, PQprepare);
    const decltype(&::PQresultErrorMessage) PQresultErrorMessage =
        library.Symbol<decltype(&::PQresultErrorMessage)>("PQresultErrorMessage");
    const decltype(&::PQresultStatus) PQresultStatus =
        library.Symbol<decltype(&::PQresultStatus)>("PQresultStatus");
    const decltype(&::PQsendQueryPrepared) PQsendQueryPrepared =
        library.Symbol<decltype(&::PQsendQueryPrepared)>("PQsendQueryPrepared");
    DBR_LIBRARY_FUNCTION(library, PQstatus);
    const decltype(&::PQtransactionStatus) PQtransactionStatus =
        library.Symbol<decltype(&::PQtransactionStatus)>("PQtransactionStatus");
};

// Throws std::runtime_error when the library cannot be loaded.
const LibPq& Pq() {
    static const LibPq pq;
    return pq;
}

// A message of the server or of libpq (UTF-8) in the program's code page.
std::string TrimMessage(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    if (IsAscii(s))
        return s;
    Utf8Conversion counts;
    std::string converted = Utf8ToCp1252(s, counts);
    return counts.malformed == 0 ? converted : s;
}

// A statement's text, in the program's code page like its values, as the server takes it.
std::string SqlText(const std::string& sql) {
    return IsAscii(sql) ? sql : Cp1252ToUtf8(sql);
}

struct ResultDeleter {
    void operator()(PGresult* r) const { Pq().PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// The advisory lock key of the writer lock ("dbrw" in ASCII).
constexpr int64_t kWriterLockKey = 0x64627277;

// The per-key writer locks are advisory locks of the two-number form, the first number
// this program's ("dbrk" in ASCII), the second the key folded to 32 bits. PostgreSQL
// keeps the two-number locks apart from the one-number locks (another lock tag), so
// that no key can take the place of the writer lock, whatever its value; the first
// number keeps them apart from other programs' two-number locks. Keys within the 32-bit
// range have locks of their own; keys that fold to the same number share one lock, which
// costs only that their transactions wait for each other, never a missed exclusion.
constexpr int32_t kKeyLockClass = 0x6462726b;

int32_t FoldedKey(int64_t key) {
    const auto bits = static_cast<uint64_t>(key);
    const auto low = static_cast<uint32_t>(bits);
    const auto high = static_cast<uint32_t>(bits >> 32);
    // The high half of a key within the 32-bit range: such a key folds to itself, so that
    // no two of them share a lock.
    const uint32_t signFill = (low & 0x80000000u) != 0 ? 0xffffffffu : 0u;
    return static_cast<int32_t>(low ^ high ^ signFill);
}

class PgConnection final : public SqlConnection {
  public:
    explicit PgConnection(PGconn* conn) : conn_(conn) {}
    ~PgConnection() override { Pq().PQfinish(conn_); }

    SqlDialect dialect() const override { return SqlDialect::PostgreSQL; }

    std::string Placeholder(int n) const override {
        std::string text(1, '$');
        text += std::to_string(n);
        return text;
    }

    std::vector<SqlRow> Query(const std::string& sql,
                              const std::vector<SqlValue>& params) override {
        if (!deferred_.empty()) {
            std::vector<SqlStatement> statements = TakeDeferred();
            statements.push_back({sql, params});
            return std::move(Pipeline(statements).back());
        }
        const std::string& name = Prepared(sql);
        const ParamTexts texts(params);
        Result r(Pq().PQexecPrepared(conn_, name.c_str(), static_cast<int>(params.size()),
                                     texts.values.data(), nullptr, nullptr, 0));
        Check(r.get());
        return Rows(r.get());
    }

    std::vector<std::vector<SqlRow>> QueryMany(
        const std::vector<SqlStatement>& statements) override {
        if (deferred_.empty())
            return Pipeline(statements);
        std::vector<SqlStatement> all = TakeDeferred();
        const size_t first = all.size();
        all.insert(all.end(), statements.begin(), statements.end());
        std::vector<std::vector<SqlRow>> results = Pipeline(all);
        results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(first));
        return results;
    }

    void Defer(SqlStatement statement) override {
        // Kept also behind a BEGIN that waits for the next statement.
        if (Pq().PQtransactionStatus(conn_) != PQTRANS_INTRANS && deferred_.empty()) {
            Query(statement.sql, statement.params);
            return;
        }
        deferred_.push_back(std::move(statement));
        if (deferred_.size() >= kMaxDeferred)
            RunDeferred();
    }

    void RunDeferred() override {
        if (!deferred_.empty())
            Pipeline(TakeDeferred());
    }

  private:
    // Statements kept by Defer at most, before they are sent by themselves.
    static constexpr size_t kMaxDeferred = 1024;

    // BEGIN and the locks of BeginLocked.
    static std::vector<SqlStatement> BeginStatements(const std::vector<int64_t>& keys) {
        if (keys.empty()) {
            return {{"BEGIN", {}},
                    {"SELECT pg_advisory_xact_lock(" + std::to_string(kWriterLockKey) + ")", {}}};
        }
        std::vector<int32_t> locks;
        locks.reserve(keys.size());
        for (int64_t key : keys)
            locks.push_back(FoldedKey(key));
        std::sort(locks.begin(), locks.end());
        locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
        std::string array = "{";
        for (int32_t lock : locks) {
            if (array.size() > 1)
                array += ',';
            array += std::to_string(lock);
        }
        array += '}';
        // A function scan of the array yields its elements in their order, and the
        // select list takes each lock as its row comes.
        return {{"BEGIN", {}},
                {"SELECT pg_advisory_xact_lock_shared(" + std::to_string(kWriterLockKey) + ")", {}},
                {"SELECT count(pg_advisory_xact_lock(" + std::to_string(kKeyLockClass) +
                     ", k)) FROM unnest($1::int4[]) AS k",
                 {SqlValue(std::move(array))}}};
    }

    std::vector<SqlStatement> TakeDeferred() { return std::exchange(deferred_, {}); }

    // In pipeline mode: every statement is sent, then the answers are read in order. The
    // server runs them one after the other as it would have; a failed one aborts the
    // rest, and the failure is raised when all answers are in.
    std::vector<std::vector<SqlRow>> Pipeline(const std::vector<SqlStatement>& statements) {
        if (statements.size() <= 1)
            return SqlConnection::QueryMany(statements);
        std::vector<std::string> names;
        names.reserve(statements.size());
        for (const SqlStatement& statement : statements)
            names.push_back(Prepared(statement.sql));
        if (!Pq().PQenterPipelineMode(conn_))
            return SqlConnection::QueryMany(statements);
        std::vector<std::vector<SqlRow>> results(statements.size());
        std::string failure;
        size_t sent = 0;
        for (; sent < statements.size(); ++sent) {
            const ParamTexts texts(statements[sent].params);
            if (!Pq().PQsendQueryPrepared(conn_, names[sent].c_str(),
                                          static_cast<int>(statements[sent].params.size()),
                                          texts.values.data(), nullptr, nullptr, 0)) {
                failure = TrimMessage(Pq().PQerrorMessage(conn_));
                break;
            }
        }
        const bool synced = Pq().PQpipelineSync(conn_) == 1;
        if (!synced && failure.empty())
            failure = TrimMessage(Pq().PQerrorMessage(conn_));
        // Every answer up to the synchronisation point is read, whatever happened.
        for (size_t i = 0; i < sent && synced; ++i) {
            while (PGresult* raw = Pq().PQgetResult(conn_)) {
                Result r(raw);
                const ExecStatusType st = Pq().PQresultStatus(raw);
                if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
                    results[i] = Rows(raw);
                } else if (failure.empty()) {
                    failure = st == PGRES_PIPELINE_ABORTED
                                  ? "A statement was not run: an earlier one failed"
                                  : TrimMessage(Pq().PQresultErrorMessage(raw));
                }
            }
        }
        if (synced) {
            while (PGresult* raw = Pq().PQgetResult(conn_)) {
                Result r(raw);
                if (Pq().PQresultStatus(raw) == PGRES_PIPELINE_SYNC)
                    break;
            }
        }
        if (!Pq().PQexitPipelineMode(conn_) && failure.empty())
            failure = TrimMessage(Pq().PQerrorMessage(conn_));
        if (!failure.empty())
            Fail(failure);
        return results;
    }

    // The parameters as libpq takes them: texts (UTF-8, each ending at its first NUL as
    // libpq would end it), or null for NULL.
    struct ParamTexts {
        explicit ParamTexts(const std::vector<SqlValue>& params)
            : texts(params.size()), values(params.size(), nullptr) {
            for (size_t i = 0; i < params.size(); ++i) {
                const SqlValue& v = params[i];
                if (std::holds_alternative<std::monostate>(v))
                    continue;
                if (auto* n = std::get_if<int64_t>(&v)) {
                    texts[i] = std::to_string(*n);
                } else if (auto* d = std::get_if<double>(&v)) {
                    char buf[64];
                    auto res = std::to_chars(buf, buf + sizeof buf, *d);
                    texts[i].assign(buf, res.ptr);
                } else {
                    const std::string_view text = UpToNul(std::get<std::string>(v));
                    texts[i] = IsAscii(text) ? std::string(text) : Cp1252ToUtf8(text);
                }
                values[i] = texts[i].c_str();
            }
        }
        std::vector<std::string> texts;
        std::vector<const char*> values;
    };

    // The rows of a result, their texts in code page 1252 (the server sends valid UTF-8).
    std::vector<SqlRow> Rows(PGresult* r) {
        std::vector<SqlRow> rows;
        const int nrows = Pq().PQntuples(r);
        const int ncols = Pq().PQnfields(r);
        rows.reserve(static_cast<size_t>(nrows));
        for (int i = 0; i < nrows; ++i) {
            SqlRow row(static_cast<size_t>(ncols));
            for (int c = 0; c < ncols; ++c) {
                if (Pq().PQgetisnull(r, i, c))
                    continue;
                const std::string_view text(Pq().PQgetvalue(r, i, c),
                                            static_cast<size_t>(Pq().PQgetlength(r, i, c)));
                if (IsAscii(text)) {
                    row[static_cast<size_t>(c)] = std::string(text);
                    continue;
                }
                Utf8Conversion counts;
                row[static_cast<size_t>(c)] = Utf8ToCp1252(text, counts);
                if (counts.replaced + counts.malformed > 0)
                    ++valuesWithStandIns_;
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

  public:
    void ExecuteScript(const std::string& sql) override {
        RunDeferred();
        Result r(Pq().PQexec(conn_, SqlText(sql).c_str()));
        Check(r.get());
    }

    bool TableExists(const std::string& name) override {
        return !Query(
                    "SELECT 1 FROM information_schema.tables "
                    "WHERE table_schema = current_schema() AND table_name = $1",
                    {SqlValue(name)})
                    .empty();
    }

    void Begin() override { ExecuteScript("BEGIN"); }
    // One round trip for BEGIN and the locks; lock_timeout bounds each lock's wait.
    // Without keys: the writer lock, exclusively. Its key is the same for every process
    // on the database (an arbitrary constant of this program), so the holders never wait
    // for each other in a circle.
    // With keys: the writer lock shared (so that a writer without keys still excludes
    // this one), then each key's lock (see kKeyLockClass) exclusively, in ascending order
    // of the locks' numbers, each once: every writer takes its locks in the one order,
    // so that none waits for a lock while holding one that the other waits for. One
    // statement takes them all, in the order of its array, however many there are.
    void BeginLocked(const std::vector<int64_t>& keys) override {
        deferred_.clear();
        try {
            QueryMany(BeginStatements(keys));
        } catch (const EngineError&) {
            // The locks were not had: the transaction that BEGIN opened goes too.
            Result r(Pq().PQexec(conn_, "ROLLBACK"));
            throw;
        }
    }
    // A lock not had fails the statement sent with it, which leaves the transaction
    // aborted until its rollback.
    void BeginLockedWithNext(const std::vector<int64_t>& keys) override {
        deferred_ = BeginStatements(keys);
    }
    void Commit() override {
        if (!deferred_.empty()) {
            // With the statements kept back, in one exchange: COMMIT runs only when they
            // all did.
            std::vector<SqlStatement> statements = TakeDeferred();
            statements.push_back({"COMMIT", {}});
            Pipeline(statements);
            return;
        }
        Result r(Pq().PQexec(conn_, "COMMIT"));
        Check(r.get());
        // COMMIT of a transaction that an error aborted ends it with a roll back.
        const char* tag = Pq().PQcmdStatus(r.get());
        if (tag != nullptr && std::string_view(tag) == "ROLLBACK")
            throw EngineError("The transaction was rolled back: a statement in it failed");
    }
    void Rollback() override {
        deferred_.clear();
        ExecuteScript("ROLLBACK");
    }
    // Read committed would give each statement its own snapshot.
    void BeginSnapshot() override {
        ExecuteScript("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    }
    bool TransactionAborted() const override {
        return Pq().PQtransactionStatus(conn_) == PQTRANS_INERROR;
    }

    // The server closed the connection (it was ended, or the server stopped), or it was
    // lost.
    bool Broken() const override { return Pq().PQstatus(conn_) == CONNECTION_BAD; }
    std::string FaultMessage() const override {
        if (!Broken())
            return {};
        return fault_.empty() ? TrimMessage(Pq().PQerrorMessage(conn_)) : fault_;
    }

  private:
    const std::string& Prepared(const std::string& sql) {
        auto it = statements_.find(sql);
        if (it != statements_.end())
            return it->second;
        std::string name = "dbr_" + std::to_string(statements_.size() + 1);
        if (onPrepare)
            onPrepare(sql);
        Result r(Pq().PQprepare(conn_, name.c_str(), SqlText(sql).c_str(), 0, nullptr));
        Check(r.get());
        return statements_.emplace(sql, std::move(name)).first->second;
    }

    void Check(PGresult* r) {
        ExecStatusType st = r ? Pq().PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)
            return;
        std::string msg = r ? TrimMessage(Pq().PQresultErrorMessage(r)) : "";
        if (msg.empty())
            msg = TrimMessage(Pq().PQerrorMessage(conn_));
        Fail(msg);
    }

    // Throws a failure. One that lost the connection is told in the connection's message,
    // which has the server's own ("terminating connection due to administrator command")
    // before libpq's ("server closed the connection unexpectedly"), and is kept as the
    // fault message.
    [[noreturn]] void Fail(std::string msg) {
        if (Broken()) {
            std::string full = TrimMessage(Pq().PQerrorMessage(conn_));
            if (!full.empty())
                msg = std::move(full);
            if (fault_.empty())
                fault_ = msg;
        }
        throw EngineError(msg);
    }

    PGconn* conn_;
    std::unordered_map<std::string, std::string> statements_;
    std::vector<SqlStatement> deferred_;  // kept by Defer, sent with the next statement
    std::string fault_;                   // the message of the failure that lost the connection
};

}  // namespace

std::unique_ptr<SqlConnection> OpenPostgres(const std::string& uri,
                                            const std::optional<std::string>& password,
                                            int lockTimeoutMs) {
    // Texts go both ways as UTF-8, converted from and to the program's code page 1252
    // here: every character that another program stores is read, the ones that 1252
    // lacks as a stand-in, never as an error (a client encoding of LATIN1 or WIN1252
    // would make the server refuse the whole row). ISO dates are what the engine reads and writes.
    // A commit returns without waiting for the server's disk flush: every commit is still visible
    // to other sessions at once, and a server crash can lose only the last moments' rows, which a
    // recovery run registers again when it is repeated. A statement waits for a lock no longer than
    // the SQLite backend's busy timeout.
    const std::string options = "-c DateStyle=ISO,YMD -c synchronous_commit=off -c lock_timeout=" +
                                std::to_string(std::max(lockTimeoutMs, 0));
    std::vector<const char*> keys = {"dbname", "client_encoding", "options"};
    std::vector<const char*> values = {uri.c_str(), "UTF8", options.c_str()};
    if (password) {
        keys.push_back("password");
        values.push_back(password->c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = Pq().PQconnectdbParams(keys.data(), values.data(), 1);
    if (conn == nullptr)
        throw EngineError("Out of memory while connecting to the database server");
    if (Pq().PQstatus(conn) != CONNECTION_OK) {
        const bool passwordAsked = Pq().PQconnectionNeedsPassword(conn) ||
                                   (password.has_value() && Pq().PQconnectionUsedPassword(conn));
        std::string msg = TrimMessage(Pq().PQerrorMessage(conn));
        Pq().PQfinish(conn);
        if (passwordAsked)
            throw PasswordRequired(msg);
        throw EngineError(msg);
    }
    // The archive's text is stored as UTF-8, as the other programs on the database read
    // it. A database of another encoding would refuse the characters that it lacks (or,
    // SQL_ASCII, store the bytes unchecked), so it is not used at all.
    const char* encoding = Pq().PQparameterStatus(conn, "server_encoding");
    if (encoding == nullptr || std::string_view(encoding) != "UTF8") {
        const std::string name = encoding != nullptr ? encoding : "unknown";
        Pq().PQfinish(conn);
        throw EngineError("The database's encoding is " + name +
                          ", not UTF8: the archive tables need a database created with "
                          "ENCODING 'UTF8' (createdb -E UTF8 -T template0 ...)");
    }
    return std::make_unique<PgConnection>(conn);
}

}  // namespace dbr
