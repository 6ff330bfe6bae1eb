// The database's floor of a rescan: the statements a rescan needs per image, run
// directly through SQLite on the archive tables, with no files, no parsing and no table
// engine. Per image: the patient, study and image lookups in one read snapshot, then,
// when the rows are missing, one INSERT each, every one committed at once (WAL,
// synchronous=NORMAL) as a rescan commits its posts.
//   dbr_db_floor DATABASE PATIENTS STUDIES IMAGES [--lookups-only]
// prints "files N seconds S". With --lookups-only nothing is written (a repeat rescan).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The one connection, shared by the helpers below; null until main opens it.
sqlite3* db = nullptr;

// Prints the connection's latest error, so it has to be called before another SQLite call replaces
// that. Ends with status 1; wrong usage gives 2.
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "dbr_db_floor: %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
}

// The persistent flag tells SQLite that the statement will be kept and reused: each is prepared
// once and then run for image after image.
sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        Fail(sql);
    return stmt;
}

// SQLITE_TRANSIENT makes SQLite copy the text at once. That is needed because callers pass
// literals and char arrays, whose temporary strings are gone before Step runs. Parameters count
// from 1.
void Text(sqlite3_stmt* stmt, int i, const std::string& text) {
    sqlite3_bind_text(stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Runs the statement; the first column of its first row, or -1 when it yields none.
long long Step(sqlite3_stmt* stmt) {
    long long value = -1;
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        value = sqlite3_column_int64(stmt, 0);
        // Runs on to the end: outside a transaction an INSERT with RETURNING commits only when the
        // statement finishes, and an error there shows in rc.
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
    }
    if (rc != SQLITE_DONE)
        Fail("step");
    // Readies the statement for its next use; a parameter not bound again would then be NULL
    // instead of keeping the previous image's value.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: dbr_db_floor DATABASE PATIENTS STUDIES IMAGES [--lookups-only]\n");
        return 2;
    }
    const int patients = std::atoi(argv[2]);
    const int studies = std::atoi(argv[3]);
    const int images = std::atoi(argv[4]);
    const bool lookupsOnly = argc > 5 && std::strcmp(argv[5], "--lookups-only") == 0;
    // Without the create flag a missing database is an error instead of a new empty file. NOMUTEX
    // fits because a single thread uses the connection.
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
        Fail("open");
    // Waits up to 10 seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db, 10000);
    // The WAL setting is stored in the database file and outlasts this program, while synchronous
    // applies to this connection only.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                 nullptr);

    sqlite3_stmt* begin = Prepare("BEGIN");
    sqlite3_stmt* commit = Prepare("COMMIT");
    // LIMIT 1 after the ordering makes the choice definite: among rows whose Id sorts alike, the
    // lowest Patnr wins.
    sqlite3_stmt* findPatient = Prepare(
        "SELECT \"Patnr\" FROM \"DICPAT.DB\" WHERE \"Name\" COLLATE NOCASE = ?1 AND "
        "\"Vorname\" COLLATE NOCASE = ?2 AND \"Id\" COLLATE NOCASE = ?3 "
        "ORDER BY \"Id\" COLLATE NOCASE, \"Patnr\" LIMIT 1");
    // RETURNING hands back the new row's number, so that Step yields it without a second query.
    sqlite3_stmt* addPatient = Prepare(
        "INSERT INTO \"DICPAT.DB\" (\"Name\", \"Vorname\", \"Id\", \"Status\", \"Datum\") "
        "VALUES (?1, ?2, ?3, 1, '2004-03-05') RETURNING \"Patnr\"");
    sqlite3_stmt* findStudy = Prepare(
        "SELECT \"Vnr\" FROM \"DICSTUD.DB\" WHERE \"Patnr\" = ?1 AND \"Frei1\" = ?2 "
        "ORDER BY \"Patnr\", \"Vnr\" LIMIT 1");
    sqlite3_stmt* addStudy = Prepare(
        "INSERT INTO \"DICSTUD.DB\" (\"Patnr\", \"Frei1\", \"Datum\") VALUES (?1, ?2, "
        "'2004-03-05') RETURNING \"Vnr\"");
    sqlite3_stmt* findImage = Prepare(
        "SELECT \"BildNr\" FROM \"DICBILD.DB\" WHERE \"Vnr\" = ?1 AND \"bildname\" COLLATE "
        "NOCASE = ?2 ORDER BY \"Vnr\", \"BildNr\" LIMIT 1");
    sqlite3_stmt* addImage = Prepare(
        "INSERT INTO \"DICBILD.DB\" (\"bilddatum\", \"bemerkung\", \"bildname\", \"Patnr\", "
        "\"Vnr\", \"kleinbild\", \"Seriesnumber\", \"bildmemo\") VALUES ('2004-03-05', '', ?1, "
        "?2, ?3, ?4, '', ?5) RETURNING \"BildNr\"");

    // Opening the database and preparing the statements lie before the clock starts and are not
    // measured.
    const auto start = std::chrono::steady_clock::now();
    long files = 0;
    int n = 0;
    for (int p = 0; p < patients; ++p) {
        // Names, ids and UIDs come from the loop counters alone, so a repeat with the same
        // arguments looks for the same rows. Patient 5 is PATIENT5 with id 1000005.
        const std::string name = "PATIENT" + std::to_string(p);
        const std::string id = std::to_string(1000000 + p);
        for (int s = 0; s < studies; ++s) {
            const std::string uid =
                "1.2.826.0.1.3680043.2.1143." + std::to_string(p) + "." + std::to_string(s);
            // n runs on across studies and patients, which keeps file names distinct: with 2
            // studies of 3 images, the second patient starts at i0000006.000.
            for (int i = 0; i < images; ++i, ++n) {
                char file[16];
                std::snprintf(file, sizeof file, "i%07d.000", n);
                ++files;
                Step(begin);
                Text(findPatient, 1, name);
                Text(findPatient, 2, "ERIKA");
                Text(findPatient, 3, id);
                long long patnr = Step(findPatient);
                long long vnr = -1;
                // Without a patient there can be no study to find, and without a study no image;
                // the numbers then stay -1, which marks the rows to insert below.
                if (patnr >= 0) {
                    sqlite3_bind_int64(findStudy, 1, patnr);
                    Text(findStudy, 2, uid);
                    vnr = Step(findStudy);
                }
                long long bildnr = -1;
                if (vnr >= 0) {
                    sqlite3_bind_int64(findImage, 1, vnr);
                    Text(findImage, 2, file);
                    bildnr = Step(findImage);
                }
                // Ends the read transaction before the inserts. Were it still open, they would
                // join it instead of each committing by itself.
                Step(commit);
                if (lookupsOnly || bildnr >= 0)
                    continue;
                // Only the first image of a new patient or study adds those rows: one patient with
                // 2 studies of 3 images costs 1 + 2 + 6 = 9 inserts.
                if (patnr < 0) {
                    Text(addPatient, 1, name);
                    Text(addPatient, 2, "ERIKA");
                    Text(addPatient, 3, id);
                    patnr = Step(addPatient);
                }
                if (vnr < 0) {
                    sqlite3_bind_int64(addStudy, 1, patnr);
                    Text(addStudy, 2, uid);
                    vnr = Step(addStudy);
                }
                std::string icon = file;
                // The icon's name differs in its first letter only: i0000006.000 gives
                // S0000006.000.
                icon[0] = 'S';
                Text(addImage, 1, file);
                sqlite3_bind_int64(addImage, 2, patnr);
                sqlite3_bind_int64(addImage, 3, vnr);
                Text(addImage, 4, icon);
                Text(addImage, 5,
                     "SeriesUID=" + uid + ".1\r\nSeriesNumber=1\r\nStudyID=1\r\nStudyUID=" + uid +
                         "\r\nStudyDate=05.03.2004\r\nModality=CT\r\nFrames=1\r\n");
                Step(addImage);
            }
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("files %ld seconds %.6f\n", files, seconds);
    sqlite3_close_v2(db);
    return 0;
}
