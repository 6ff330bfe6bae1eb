/*
 * Goes through a fixed plan of aliases and their tables, and creates from the schema catalog what
 * is missing. It connects through a data module made for commands, so problems go to the error
 * stream. Each configured alias is served on its own: a failure on one sets the result to 1 but
 * does not keep the next from its turn.
 */
#include "database/create_tables.h"

#include <memory>
#include <string>
#include <vector>

#include "database/archive_schema.h"
#include "database/datmodul.h"
#include "database/deployment_settings.h"

namespace dbr {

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
    // The run's own way to the database: its session, with the password event.
    auto module = TDataModule1::ForCommand(program, err);

    int result = 0;
    bool anyAlias = false;
    for (const auto& entry : plan) {
        const std::string alias(entry.alias);
        auto definition = AliasDefinition(program.registry, alias);
        // A missing alias alone is no error; only when none is configured does the command fail.
        if (!definition) {
            out << "Alias " << alias << " is not configured; its tables are skipped\n";
            continue;
        }
        anyAlias = true;
        try {
            Database& db = alias == kMainAlias ? module->TCPDatabase : module->QueueDatabase();
            // Has to be set before Connection() is called, which needs the file.
            db.CreateMissingFile = true;
            SqlConnection& conn = db.Connection();
            for (const auto& name : entry.tables) {
                const TableSchema* table = catalog.FindTable(name);
                if (CreateTableIfMissing(conn, catalog, *table)) {
                    out << "Created table " << name << " on " << alias << "\n";
                } else {
                    out << "Table " << name << " exists on " << alias << "; left unchanged\n";
                }
            }
        } catch (const EngineError& e) {
            // The rest of this alias's tables are skipped; those already created stay.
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
