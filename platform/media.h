#pragma once

// Where the archive's image files are, and how the archive names them: the picture
// folder tree (PIC/0/0/ to PIC/F/F/) and media (a CD, DVD or folder with worm.dat).
// The recovery run, the archive check and the tests take these from here; which files a
// scan visits is ImageFiles (platform/image_walk.h).

#include <optional>
#include <string>

#include "platform/files.h"

namespace dbr {

// The file on a medium whose first line is the medium's label.
inline constexpr const char* kMediumLabelFile = "worm.dat";

// A folder as the archive writes it: with one trailing "/".
std::string ArchiveFolder(std::string folder);

// The label of the medium in `folder`: the first line of its worm.dat (a carriage return
// at its end dropped); nullopt when the file is missing or cannot be read.
std::optional<std::string> ReadMediumLabel(const std::string& folder);

// The image name a file of a medium is registered under: file name, "#", medium label,
// "@", medium folder (ArchiveFolder form).
std::string MediumImageKey(const std::string& fileName, const std::string& label,
                           const std::string& folder);

}  // namespace dbr
