#pragma once

#include <ostream>
#include <string>

namespace dbr {

class Application;

// The archive check: how far the archive tables and the image files of a medium folder
// (or, with `pictureTree`, of the picture tree below `folder`) agree, reading both and
// writing nothing. One line per finding on `out` ("No row: PATH", "No file: KEY",
// "No image: PATH"), then a summary; a progress line on `err` when it is a terminal.
// Returns 0 when every file has its image row and every image row of the medium or tree
// its file, 1 when something is missing or the database failed, 2 when `folder` is no
// folder (or a medium folder has no label file).
int VerifyCommand(Application& app, const std::string& folder, bool pictureTree, std::ostream& out,
                  std::ostream& err, bool progress);

}  // namespace dbr
