#pragma once

#include <ostream>
#include <string>

#include "platform/program.h"

namespace dbr {

// `dbrecover --export-paradox DIR`: writes the archive tables (DICPAT.DB, DICSTUD.DB,
// DICBILD.DB, Station.DB, pic.DB from the alias "dicomdb", dicomqueue.DB from
// "DicomQueue") as Paradox tables into DIR, which is made (with its parents) when
// missing: the schema's fields in its order, a memo's text in the table's .MB file, code
// page 1252, the header's AutoInc counter at the largest key. A table whose key is its
// first field (DICPAT, DICSTUD, DICBILD, pic) is keyed on it and gets its primary index
// (.PX). A value that its Paradox field cannot hold is written empty and named per
// table. A file in DIR is replaced only once its new version is complete. Prints a
// progress line per table and a summary, which also count the values that held
// characters code page 1252 lacks (written as "?", not a failure); returns 0 when every
// row and value went across, else 1.
int ExportParadoxCommand(Program& program, const std::string& folder, std::ostream& out,
                         std::ostream& err);

// `dbrecover --import-paradox DIR`: reads the Paradox tables in DIR (names matched
// without regard to case, each .DB with its .MB) into the archive tables, keeping
// every value and the key numbers; the keys the tables hand out next continue after
// the imported ones. Text ends at its first NUL and is converted from the table's code
// page (1252 or 850) to the program's; an Alpha value longer than its archive column is
// cut to it. Each cut, and each value with characters that 1252 lacks (read as "?"), is
// reported with its record and field. Refuses, with nothing written, when a target
// table holds rows or is missing. Each table is one transaction. A record that cannot
// be read is reported with its number and the rest go on; returns 0 when every record
// went across (cut or not).
int ImportParadoxCommand(Program& program, const std::string& folder, std::ostream& out,
                         std::ostream& err);

}  // namespace dbr
