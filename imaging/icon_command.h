#pragma once

#include <ostream>
#include <string>

#include "dicom/reader.h"
#include "imaging/bmfo.h"
#include "platform/program.h"

namespace dbr {

// Reads one image file and writes to outJpeg the icon that a medium run would make for
// it (an existing file is replaced). Returns 0 on success; otherwise writes one line
// saying why to `err` and returns 1.
int IconCommand(Program& program, DicomReader& reader, TBMForm& form, const std::string& file,
                const std::string& outJpeg, std::ostream& err);

}  // namespace dbr
