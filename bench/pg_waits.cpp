// pg_waits: samples what the sessions of one PostgreSQL database are doing, until its
// standard input ends, and prints for each application name (PGAPPNAME of the client)
// how many samples saw one of its sessions and how many saw it waiting for a lock.
//
//   pg_waits CONNINFO DATABASE [INTERVAL_US] < pipe
//
// The stations of a benchmark each get an application name of their own; the share of
// samples in which a station waits for a lock is the share of its time spent so.

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace {

struct Counts {
    long samples = 0;  // samples that saw a session of the station
    long lockWaits = 0;
};

bool InputEnded() {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0)
        return false;
    char buffer[256];
    return read(STDIN_FILENO, buffer, sizeof buffer) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: pg_waits CONNINFO DATABASE [INTERVAL_US] < pipe\n");
        return 2;
    }
    const auto interval = std::chrono::microseconds(argc > 3 ? std::atol(argv[3]) : 1000);
    PGconn* conn = PQconnectdb(argv[1]);
    if (PQstatus(conn) != CONNECTION_OK) {
        std::fprintf(stderr, "pg_waits: %s", PQerrorMessage(conn));
        return 1;
    }
    const char* sql =
        "SELECT application_name, bool_or(wait_event_type = 'Lock') FROM pg_stat_activity "
        "WHERE datname = $1 AND pid <> pg_backend_pid() AND application_name <> '' "
        "GROUP BY application_name";
    PGresult* prepared = PQprepare(conn, "waits", sql, 1, nullptr);
    if (PQresultStatus(prepared) != PGRES_COMMAND_OK) {
        std::fprintf(stderr, "pg_waits: %s", PQerrorMessage(conn));
        return 1;
    }
    PQclear(prepared);
    std::map<std::string, Counts> counts;
    const char* params[] = {argv[2]};
    auto next = std::chrono::steady_clock::now();
    while (!InputEnded()) {
        PGresult* r = PQexecPrepared(conn, "waits", 1, params, nullptr, nullptr, 0);
        if (PQresultStatus(r) == PGRES_TUPLES_OK) {
            for (int i = 0; i < PQntuples(r); ++i) {
                Counts& c = counts[PQgetvalue(r, i, 0)];
                ++c.samples;
                if (PQgetvalue(r, i, 1)[0] == 't')
                    ++c.lockWaits;
            }
        }
        PQclear(r);
        next += interval;
        std::this_thread::sleep_until(next);
    }
    PQfinish(conn);
    for (const auto& [name, c] : counts)
        std::printf("%s %ld %ld\n", name.c_str(), c.samples, c.lockWaits);
    return 0;
}
