#pragma once

// Where the archive's image files are, and how the archive names them: the picture
// folder tree (PIC/0/0/ to PIC/F/F/) and media (a CD, DVD or folder with worm.dat).
// The recovery run, the archive check and the tests take these from here.

#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace dbr {

// The names of image files in every folder.
inline constexpr const char* kImageFilePattern = "i*.000";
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

// The picture folders in the order a run visits them, PIC/0/0/ first; of part `index` of
// `count` only folder i = h1 * 16 + h2 when i mod count = index - 1.
std::vector<std::string> PictureFolders(const std::string& picDir, int index = 1, int count = 1);

// The image files of some folders, one at a time, in the order a run visits them: folder
// after folder, each folder's matching files in the file system's order and then the
// folder's end. Constant memory however large a folder is.
class ImageFileWalk {
  public:
    struct Step {
        std::string folder;
        std::optional<std::string> name;  // nullopt: the folder's end
    };

    explicit ImageFileWalk(std::vector<std::string> folders) : folders_(std::move(folders)) {}

    // The next file or folder end; nullopt when every folder is walked. A folder that
    // cannot be read throws; the walk then goes on with the next folder.
    std::optional<Step> Next();
    // Every folder is walked: Next gives nothing more.
    bool Done() const { return folder_ >= folders_.size(); }

  private:
    std::vector<std::string> folders_;
    std::size_t folder_ = 0;
    std::optional<FileSearch> search_;
};

}  // namespace dbr
