#pragma once

#include <string>
#include <vector>

namespace dbr::test {

// A throwaway PostgreSQL server for tests: initdb into a fresh folder under /tmp,
// started with pg_ctl, listening only on a Unix socket inside that folder, stopped
// and removed when the object ends. Run as root, the server runs as the user
// "nobody" (or $DBR_PG_TEST_USER). The server binaries are taken from $DBR_PG_BIN,
// else from the newest /usr/lib/postgresql/<version>/bin.
//
// Roles created by CreatePasswordRole must log in with their password; every other
// role is trusted.
class PgTestServer {
  public:
    PgTestServer();
    ~PgTestServer();
    PgTestServer(const PgTestServer&) = delete;
    PgTestServer& operator=(const PgTestServer&) = delete;

    // The server of this test process, started on first use and stopped at exit.
    static PgTestServer& Shared();

    // Creates a new empty database (UTF8, "C" locale) and returns its name.
    std::string CreateDatabase();

    // The libpq URI of a database for a role.
    std::string Uri(const std::string& database, const std::string& user = "postgres") const;

    // Creates a login role that must give its password, with all rights on `database`.
    void CreatePasswordRole(const std::string& user, const std::string& password,
                            const std::string& database);

    // Runs SQL as the superuser; returns the first column of the first row, or "".
    std::string Execute(const std::string& database, const std::string& sql) const;

    // Runs SQL with psql, as a person at a UTF-8 terminal types it; returns what psql
    // prints (unaligned, rows only), without the last line end.
    std::string Psql(const std::string& database, const std::string& sql) const;

    // Stops the server at once, as a crash or a power cut would, and starts it again
    // on the same data.
    void Stop();
    void Start();

    const std::string& folder() const { return folder_; }

  private:
    void Run(const std::string& program, const std::vector<std::string>& args) const;

    std::string bin_;
    std::string folder_;
    std::string dataDir_;
    int databaseCount_ = 0;
    bool started_ = false;
};

}  // namespace dbr::test
