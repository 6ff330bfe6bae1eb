#pragma once

#include <ostream>

#include "platform/program.h"

namespace dbr {

// `dbrecover --summary`: prints how many patients, studies and images the archive
// tables on the alias "dicomdb" hold ("Patients: N", "Studies: N", "Images: N"), all
// read from one snapshot of the database. Returns 0; 1 with a line on `err` when the
// tables cannot be read.
int SummaryCommand(Program& program, std::ostream& out, std::ostream& err);

}  // namespace dbr
