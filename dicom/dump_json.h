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
// appended. Prints null when the file holds no image object. Texts are taken as
// Latin-1 and written as UTF-8. Returns 0, or 1 when no file exists at the path.
int DumpJsonCommand(Program& program, DicomReader& reader, const std::string& file,
                    std::ostream& out);

// The record as the JSON text DumpJsonCommand prints (without "log").
std::string RecordToJsonText(const tDIcomRec& record);

}  // namespace dbr
