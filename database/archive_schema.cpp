/*
 * Hands out the embedded schema text and a catalog parsed from it once, on first use.
 */
#include "database/archive_schema.h"

namespace dbr {

extern const char kArchiveSchemaSql[];

std::string_view ArchiveSchemaSql() {
    return kArchiveSchemaSql;
}

const SchemaCatalog& ArchiveSchema() {
    static const SchemaCatalog catalog = SchemaCatalog::Parse(kArchiveSchemaSql);
    return catalog;
}

}  // namespace dbr
