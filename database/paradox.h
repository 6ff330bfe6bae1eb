#pragma once

#include <ostream>
#include <string>

#include "platform/program.h"

namespace dbr {

// `dbrecover --export-paradox DIR`: writes the archive tables (DICPAT.DB, DICSTUD.DB,
// DICBILD.DB, Station.DB, pic.DB from the alias "dicomdb", dicomqueue.DB from
// "DicomQueue") as Paradox tables into DIR, which is made (with its parents) when
// missing: the schema's fields in its order, a memo's text in the table's .MB file, code
// page 1252. A file in DIR is replaced only once its new version is complete. Prints a
// progress line per table and a summary; returns 0 when every row went across, else 1.
int ExportParadoxCommand(Program& program, const std::string& folder, std::ostream& out,
                         std::ostream& err);

// `dbrecover --import-paradox DIR`: reads the Paradox tables in DIR (names matched
// without regard to case, each .DB with its .MB) into the archive tables, keeping
// every value and the key numbers; the keys the tables hand out next continue after
// the imported ones. Text is converted from the table's code page (1252 or 850) to
// the program's. Refuses, with nothing written, when a target table holds rows or is
// missing. Each table is one transaction. A record that cannot be read is reported
// with its number and the rest go on; returns 0 when every record went across.
int ImportParadoxCommand(Program& program, const std::string& folder, std::ostream& out,
                         std::ostream& err);

}  // namespace dbr
