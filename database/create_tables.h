#pragma once

#include <ostream>

#include "platform/program.h"

namespace dbr {

// `dbrecover --create-tables`: creates the archive tables that are missing, with their
// indexes, on the aliases that the registry file configures ("dicomdb": the patient,
// study, image, station and picture tables; "DicomQueue": the queue table). A new
// SQLite file is made when the alias names none. An existing table is never dropped or
// changed. Prints one line per table; returns 0 when every configured alias was
// served, 1 otherwise (and when no alias is configured).
int CreateTablesCommand(Program& program, std::ostream& out, std::ostream& err);

}  // namespace dbr
