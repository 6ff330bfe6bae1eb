#pragma once

#include <string_view>

#include "database/engine/schema_catalog.h"

namespace dbr {

// The archive's tables as database/schema.sql declares them (embedded at build time).
std::string_view ArchiveSchemaSql();
const SchemaCatalog& ArchiveSchema();

// The tables that live on each alias.
inline constexpr std::string_view kMainAlias = "dicomdb";
inline constexpr std::string_view kQueueAlias = "DicomQueue";

}  // namespace dbr
