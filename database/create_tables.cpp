#include "database/create_tables.h"

#include <memory>
#include <string>
#include <vector>

#include "database/archive_schema.h"
#include "database/deployment_settings.h"
#include "database/engine/backend.h"
#include "platform/text.h"

namespace dbr {

namespace {

std::unique_ptr<SqlConnection> ConnectForCreate(const std::string& definition,
                                                const TablePasswords& passwords) {
    if (definition.size() >= 7 && EqualsNoCase(definition.substr(0, 7), "sqlite:"))
        return OpenSqlite(definition.substr(7), true, 10000);
    // The server may ask for a password: the table passwords are tried in turn.
    try {
        return OpenPostgres(definition, std::nullopt);
    } catch (const PasswordRequired&) {
    }
    try {
        return OpenPostgres(definition, passwords.TablePassword1);
    } catch (const PasswordRequired&) {
    }
    return OpenPostgres(definition, passwords.TablePassword2);
}

}  // namespace

int CreateTablesCommand(Program& program, std::ostream& out, std::ostream& err) {
    struct AliasTables {
        std::string_view alias;
        std::vector<std::string> tables;
    };
    const AliasTables plan[] = {
        {kMainAlias, {"DICPAT.DB", "DICSTUD.DB", "DICBILD.DB", "Station.DB", "pic.DB"}},
        {kQueueAlias, {"dicomqueue.DB"}},
    };
    const SchemaCatalog& catalog = ArchiveSchema();
    std::string problem;
    const TablePasswords passwords = LoadTablePasswords(program.registry, problem);
    if (!problem.empty())
        err << problem << "\n";

    int result = 0;
    bool anyAlias = false;
    for (const auto& entry : plan) {
        const std::string alias(entry.alias);
        auto definition = AliasDefinition(program.registry, alias);
        if (!definition) {
            out << "Alias " << alias << " is not configured; its tables are skipped\n";
            continue;
        }
        anyAlias = true;
        try {
            auto conn = ConnectForCreate(*definition, passwords);
            for (const auto& name : entry.tables) {
                const TableSchema* table = catalog.FindTable(name);
                if (CreateTableIfMissing(*conn, catalog, *table)) {
                    out << "Created table " << name << " on " << alias << "\n";
                } else {
                    out << "Table " << name << " exists on " << alias << "; left unchanged\n";
                }
            }
        } catch (const EngineError& e) {
            err << "Cannot create the tables on " << alias << ": " << e.what() << "\n";
            result = 1;
        }
    }
    if (!anyAlias) {
        err << "No table alias is configured: set dicomdb (and DicomQueue) in the registry "
               "file section [Table Engine\\Aliases]\n";
        return 1;
    }
    return result;
}

}  // namespace dbr
