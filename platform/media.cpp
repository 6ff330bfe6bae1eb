/*
 * Builds the archive's folder and image names and walks the image files folder by folder.
 * PictureFolders gives the list that an ImageFileWalk can take, and the medium functions pass
 * folders through ArchiveFolder, so a path with or without its last "/" gives the same result.
 */
#include "platform/media.h"

#include <fstream>

namespace dbr {

std::string ArchiveFolder(std::string folder) {
    return WithTrailingSlash(std::move(folder));
}

std::optional<std::string> ReadMediumLabel(const std::string& folder) {
    const std::string path = ArchiveFolder(folder) + kMediumLabelFile;
    if (!FileFound(path))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // An empty file has no first line and gives nullopt; a file with a blank first line gives an
    // empty label.
    if (!in || !std::getline(in, line))
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::string MediumImageKey(const std::string& fileName, const std::string& label,
                           const std::string& folder) {
    return fileName + "#" + label + "@" + ArchiveFolder(folder);
}

// An index or count out of range selects all 256 folders. Part 2 of 3 takes i = 1, 4, 7 and so on,
// starting with 0/1/ and 0/4/. The parts are disjoint and together cover the tree. picDir is used
// as it stands, so it must end in "/".
std::vector<std::string> PictureFolders(const std::string& picDir, int index, int count) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (count < 1 || index < 1 || index > count)
        index = count = 1;
    std::vector<std::string> folders;
    folders.reserve(static_cast<std::size_t>(256 / count + 1));
    for (int h1 = 0; h1 < 16; ++h1) {
        for (int h2 = 0; h2 < 16; ++h2) {
            if ((h1 * 16 + h2) % count != index - 1)
                continue;
            std::string folder = picDir;
            folder += kHex[h1];
            folder += '/';
            folder += kHex[h2];
            folder += '/';
            folders.push_back(std::move(folder));
        }
    }
    return folders;
}

std::optional<ImageFileWalk::Step> ImageFileWalk::Next() {
    if (folder_ >= folders_.size())
        return std::nullopt;
    const std::string& folder = folders_[folder_];
    try {
        if (!search_)
            search_.emplace(folder + kImageFilePattern);
        if (std::optional<std::string> name = search_->Next())
            return Step{folder, std::move(name)};
    } catch (...) {
        // Moves on before rethrowing, or the next call would try the same folder again. A folder
        // that throws gets no end step.
        search_.reset();
        ++folder_;
        throw;
    }
    search_.reset();
    ++folder_;
    return Step{folder, std::nullopt};
}

}  // namespace dbr
