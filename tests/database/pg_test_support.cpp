/*
 * Runs a private PostgreSQL server for database tests by driving the installed server programs as
 * child processes. The constructor makes a temporary folder, hands it to the account the server
 * will run under, initialises a cluster there, replaces its access rules and starts it. Run
 * launches initdb and pg_ctl, Execute goes through libpq and Psql through a shell pipe; the last
 * two reach the server by the socket in that same folder. Start and Stop share started_, which
 * turns a repeated call into a no-op and tells the destructor whether a server is left to stop.
 */
#include "tests/database/pg_test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace dbr::test {

namespace fs = std::filesystem;

namespace {

// With no TCP address to listen on, the port only forms part of the socket's file name, so servers
// in different folders can share the number.
constexpr int kPort = 5432;

// The environment setting is returned unchecked. Otherwise versions compare as numbers: of "9.6"
// and "16" atoi makes 9 and 16, where text order would prefer "9.6". A missing directory only sets
// ec and ends in the throw below.
std::string FindBinDir() {
    if (const char* env = std::getenv("DBR_PG_BIN"); env && *env)
        return env;
    std::string best;
    int bestVersion = -1;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string name = entry.path().filename().string();
        int version = std::atoi(name.c_str());
        if (version > bestVersion && fs::exists(entry.path() / "bin" / "initdb")) {
            bestVersion = version;
            best = (entry.path() / "bin").string();
        }
    }
    if (best.empty())
        throw std::runtime_error("PostgreSQL server binaries not found (install postgresql)");
    return best;
}

// The user the server runs as when the tests run as root.
const passwd* ServerUser() {
    // PostgreSQL refuses to run as root, so only then is another account needed; nullptr means the
    // current user stays.
    if (geteuid() != 0)
        return nullptr;
    const char* name = std::getenv("DBR_PG_TEST_USER");
    const passwd* pw = getpwnam(name && *name ? name : "nobody");
    if (!pw)
        throw std::runtime_error("no unprivileged user to run the test server as");
    return pw;
}

// A file that cannot be opened gives an empty string, so Run can append server.log to an error
// even before the server has written one.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// PQconnectdb hands back an object to be freed even when the connection failed.
struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};

}  // namespace

PgTestServer::PgTestServer() : bin_(FindBinDir()) {
    char tmpl[] = "/tmp/dbr-pg-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("cannot make a temporary folder");
    folder_ = tmpl;
    dataDir_ = folder_ + "/data";
    if (const passwd* pw = ServerUser()) {
        // This has to come before Run, whose child has already switched to that user when initdb
        // creates the data folder.
        if (chown(folder_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
            throw std::runtime_error("cannot hand the test server's folder to its user");
    }
    chmod(folder_.c_str(), 0700);
    Run("initdb",
        {"-D", dataDir_, "-U", "postgres", "-A", "trust", "-E", "UTF8", "--locale=C", "-N"});
    {
        // Members of dbr_password_users must give their password; the rest is trusted.
        std::ofstream hba(dataDir_ + "/pg_hba.conf", std::ios::trunc);
        // PostgreSQL applies the first line that matches, so the password line must stand above
        // the general one. The block closes the file before Start reads it.
        hba << "local all +dbr_password_users scram-sha-256\n"
            << "local all all trust\n";
    }
    Start();
    Execute("postgres", "CREATE ROLE dbr_password_users NOLOGIN");
}

void PgTestServer::Start() {
    if (started_)
        return;
    // With -w the call returns once the server accepts connections, so SQL may follow directly.
    // The -o text passes through a shell, which turns '' into an empty address list.
    Run("pg_ctl", {"-D", dataDir_, "-l", folder_ + "/server.log", "-w", "-o",
                   "-k " + folder_ + " -p " + std::to_string(kPort) +
                       " -c listen_addresses='' -c fsync=off -c full_page_writes=off",
                   "start"});
    started_ = true;
}

void PgTestServer::Stop() {
    if (!started_)
        return;
    // Immediate mode skips the shutdown checkpoint, so the next Start recovers from the
    // write-ahead log.
    Run("pg_ctl", {"-D", dataDir_, "-m", "immediate", "-w", "stop"});
    started_ = false;
}

PgTestServer::~PgTestServer() {
    try {
        if (started_)
            Run("pg_ctl", {"-D", dataDir_, "-m", "immediate", "-w", "stop"});
    } catch (const std::exception&) {
        // The folder goes anyway.
    }
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

PgTestServer& PgTestServer::Shared() {
    // Built on the first call; if the constructor throws, the next call tries again.
    static PgTestServer server;
    return server;
}

void PgTestServer::Run(const std::string& program, const std::vector<std::string>& args) const {
    const std::string path = bin_ + "/" + program;
    const std::string logPath = folder_ + "/" + program + ".out";
    // Looked up before the fork because it can throw, and an exception must not unwind through the
    // test's code in the child.
    const passwd* pw = ServerUser();
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (pw) {
            // Groups and group ID must change while the process is still root; after setuid it may
            // no longer do so.
            if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
                _exit(126);
        }
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers copied from the parent,
        // which could otherwise destroy the shared server.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(program + " failed: " + ReadFile(logPath) +
                                 ReadFile(folder_ + "/server.log"));
    }
}

std::string PgTestServer::Uri(const std::string& database, const std::string& user) const {
    // The part before the database is empty, so libpq takes the host from the query; a host that
    // starts with a slash is a socket folder. Names go in without percent-encoding.
    return "postgresql:///" + database + "?host=" + folder_ + "&port=" + std::to_string(kPort) +
           "&user=" + user;
}

std::string PgTestServer::Execute(const std::string& database, const std::string& sql) const {
    std::unique_ptr<PGconn, ConnDeleter> conn(PQconnectdb(Uri(database).c_str()));
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error(std::string("test server: ") + PQerrorMessage(conn.get()));
    PGresult* r = PQexec(conn.get(), sql.c_str());
    const auto st = PQresultStatus(r);
    std::string value;
    if (st == PGRES_TUPLES_OK && PQntuples(r) > 0 && !PQgetisnull(r, 0, 0))
        value = PQgetvalue(r, 0, 0);
    // The text belongs to the result and must be copied before PQclear.
    std::string err = PQresultErrorMessage(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        throw std::runtime_error("test server: " + err);
    return value;
}

std::string PgTestServer::CreateDatabase() {
    // The process ID and a counter raised before use keep names apart, as in test_4242_1.
    // template0 allows an encoding and locale that differ from the cluster's.
    std::string name = "test_" + std::to_string(getpid()) + "_" + std::to_string(++databaseCount_);
    Execute("postgres", "CREATE DATABASE " + name +
                            " TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'");
    return name;
}

std::string PgTestServer::Psql(const std::string& database, const std::string& sql) const {
    // Inside single quotes the shell treats only the quote itself specially, so it's becomes
    // 'it'\''s'.
    auto quoted = [](const std::string& text) {
        std::string q = "'";
        for (char c : text) {
            if (c == '\'')
                q += "'\\''";
            else
                q.push_back(c);
        }
        return q + "'";
    };
    const std::string command = "PGCLIENTENCODING=UTF8 " + quoted(bin_ + "/psql") +
                                " -X -q -t -A -h " + quoted(folder_) + " -p " +
                                std::to_string(kPort) + " -U postgres -d " + quoted(database) +
                                " -c " + quoted(sql) + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot start psql");
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    if (::pclose(pipe) != 0)
        throw std::runtime_error("psql failed: " + output);
    if (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

void PgTestServer::CreatePasswordRole(const std::string& user, const std::string& password,
                                      const std::string& database) {
    // The name enters the SQL unquoted, so only characters that need no quoting pass.
    for (char c : user) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            throw std::invalid_argument("role names of the test server are lower-case words");
    }
    std::string literal = "'";
    for (char c : password) {
        if (c == '\'')
            literal.push_back('\'');
        literal.push_back(c);
    }
    literal.push_back('\'');
    Execute("postgres",
            "CREATE ROLE " + user + " LOGIN PASSWORD " + literal + " IN ROLE dbr_password_users");
    // Roles belong to the whole cluster but grants to one database, hence the second connection.
    // Only tables that exist by now are covered.
    Execute(database, "GRANT ALL ON SCHEMA public TO " + user +
                          "; GRANT ALL ON ALL TABLES IN SCHEMA public TO " + user);
}

}  // namespace dbr::test
