#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "database/engine/schema_catalog.h"
#include "database/engine/session.h"
#include "tests/database/pg_test_support.h"

namespace dbr::test {

enum class Backend { SQLite, PostgreSQL };

inline std::string BackendName(const testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::SQLite ? "SQLite" : "PostgreSQL";
}

// A fresh, empty database on a backend: a SQLite file in a temporary folder, or a
// new database on the shared throwaway PostgreSQL server. `definition` is what an
// alias of the registry file says for it.
class TestDatabase {
  public:
    explicit TestDatabase(Backend backend) : backend_(backend) {
        if (backend == Backend::SQLite) {
            char tmpl[] = "/tmp/dbr-sqlite-XXXXXX";
            if (!mkdtemp(tmpl))
                throw std::runtime_error("cannot make a temporary folder");
            folder_ = tmpl;
            path_ = folder_ + "/archive.sqlite";
            definition_ = "sqlite:" + path_;
        } else {
            name_ = PgTestServer::Shared().CreateDatabase();
            definition_ = PgTestServer::Shared().Uri(name_);
        }
    }
    ~TestDatabase() {
        if (!folder_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(folder_, ec);
        }
    }

    // A connection that may create the database file.
    std::unique_ptr<SqlConnection> Connect() const {
        return backend_ == Backend::SQLite ? OpenSqlite(path_, true, 5000)
                                           : OpenPostgres(definition_, std::nullopt);
    }

    void CreateTables(const SchemaCatalog& catalog) const {
        auto conn = Connect();
        for (const auto& t : catalog.tables())
            CreateTableIfMissing(*conn, catalog, t);
    }

    Backend backend() const { return backend_; }
    const std::string& definition() const { return definition_; }
    const std::string& folder() const { return folder_; }  // SQLite only
    const std::string& path() const { return path_; }      // SQLite only
    const std::string& name() const { return name_; }      // PostgreSQL only

  private:
    Backend backend_;
    std::string folder_;
    std::string path_;
    std::string name_;
    std::string definition_;
};

}  // namespace dbr::test
