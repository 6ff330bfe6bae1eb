#pragma once

#include <ostream>
#include <string>

#include "dicom/record.h"

namespace dbr {

class Program;
class DicomReader;

// Reads one file with ReadDicomFile and prints the result as one JSON object: every
// field of the record under its own name (texts as strings, flags as 0/1, numbers as
// numbers, the palette tables only while HasPalette is set), ElementList as an array of
// {Tag, Description, Value, Position}, and "log", the run-log lines that the read
// appended. Texts are taken as code page 1252 and written as UTF-8. Returns 0; a file
// that cannot be read, is no plain file or holds no image object is named on `err` with
// the reason, and the command returns 1 without printing a record.
int DumpJsonCommand(Program& program, DicomReader& reader, const std::string& file,
                    std::ostream& out, std::ostream& err);

// The record as the JSON text DumpJsonCommand prints (without "log").
std::string RecordToJsonText(const tDIcomRec& record);

}  // namespace dbr
