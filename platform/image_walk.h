#pragma once

// Which image files a scan visits, and in which order. One value holds the whole rule
// (the folders in the scan's order, the file-name pattern, the folder form); the run, its
// count of files, its read-ahead and the archive check all take it and walk it the same
// way. Changing which files a scan sees is a change here alone.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace dbr {

// The names the archive gives its image files, in every folder.
inline constexpr const char* kImageFilePattern = "i*.000";

// The image files of a picture folder tree or of a medium: a value, cheap to copy and
// move, that lists nothing until it is walked.
class ImageFiles {
  public:
    enum class Form {
        PictureTree,  // PIC/0/0/ to PIC/F/F/, h1 and h2 one upper-case hex digit each
        Medium,       // the files directly in one folder (a CD, DVD or folder with worm.dat)
    };

    // The picture folders below `picDir` (which ends in "/") in the order a run visits
    // them, PIC/0/0/ first; of part `index` of `count` only folder i = h1 * 16 + h2 when
    // i mod count = index - 1 (a part out of range: every folder). The files are those
    // whose names match `pattern`.
    static ImageFiles PictureTree(const std::string& picDir, int index = 1, int count = 1,
                                  std::string pattern = kImageFilePattern);
    // The files directly in the medium folder (given the archive's folder form: one
    // trailing "/").
    static ImageFiles Medium(const std::string& folder, std::string pattern = kImageFilePattern);

    Form form() const { return form_; }
    // The folders in the order a scan visits them, each ending in "/".
    const std::vector<std::string>& folders() const { return folders_; }
    // The name every visited file matches (wildcards "*" and "?", without regard to case).
    const std::string& pattern() const { return pattern_; }
    bool Matches(const std::string& fileName) const;

  private:
    ImageFiles(Form form, std::vector<std::string> folders, std::string pattern);

    Form form_;
    std::vector<std::string> folders_;
    std::string pattern_;
};

// A walk through the image files of an ImageFiles value: folder after folder, each
// folder's matching plain files in the file system's order and then the folder's end.
// Constant memory however large a folder is. Movable, so that a walk begun in one place
// can go on in another (the read-ahead's thread takes it over from the scan).
class ImageFileWalk {
  public:
    struct Step {
        std::string folder;
        std::optional<std::string> name;  // nullopt: the folder's end
    };

    explicit ImageFileWalk(ImageFiles files) : files_(std::move(files)) {}

    // The next file or folder end; nullopt when every folder is walked. A folder that
    // cannot be read throws; the walk then goes on with the next folder.
    std::optional<Step> Next();
    // Every folder is walked: Next gives nothing more.
    bool Done() const { return folder_ >= files_.folders().size(); }
    const ImageFiles& files() const { return files_; }

  private:
    ImageFiles files_;
    std::size_t folder_ = 0;
    std::optional<FileSearch> search_;
};

// The number of files the walk gives (at most INT32_MAX); `step`, when set, runs after
// each file and folder end (a long listing keeps a window repainted).
template <typename Each>
int32_t CountImageFiles(const ImageFiles& files, Each step) {
    int32_t count = 0;
    ImageFileWalk walk(files);
    while (std::optional<ImageFileWalk::Step> next = walk.Next()) {
        if (next->name && count < INT32_MAX)
            ++count;
        step();
    }
    return count;
}

}  // namespace dbr
