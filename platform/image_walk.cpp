/*
 * Builds the ordered folder list for a scan and walks it, keeping at most one folder search open.
 * Each call to Next yields a file of the current folder or, once its search runs dry, that
 * folder's end.
 */
#include "platform/image_walk.h"

namespace dbr {

ImageFiles::ImageFiles(Form form, std::vector<std::string> folders, std::string pattern)
    : form_(form), folders_(std::move(folders)), pattern_(std::move(pattern)) {}

ImageFiles ImageFiles::PictureTree(const std::string& picDir, int index, int count,
                                   std::string pattern) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (count < 1 || index < 1 || index > count)
        index = count = 1;
    std::vector<std::string> folders;
    folders.reserve(static_cast<std::size_t>(256 / count + 1));
    for (int h1 = 0; h1 < 16; ++h1) {
        for (int h2 = 0; h2 < 16; ++h2) {
            // Part 2 of 4 takes the folder numbers 1, 5, 9 and so on: "0/1/", "0/5/", "0/9/", 64
            // in all. The parts share no folder and together cover all 256.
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
    return ImageFiles(Form::PictureTree, std::move(folders), std::move(pattern));
}

ImageFiles ImageFiles::Medium(const std::string& folder, std::string pattern) {
    return ImageFiles(Form::Medium, {WithTrailingSlash(folder)}, std::move(pattern));
}

bool ImageFiles::Matches(const std::string& fileName) const {
    return MatchesWildcard(pattern_, fileName);
}

std::optional<ImageFileWalk::Step> ImageFileWalk::Next() {
    const std::vector<std::string>& folders = files_.folders();
    if (folder_ >= folders.size())
        return std::nullopt;
    const std::string& folder = folders[folder_];
    try {
        // The search opens on the first call for a folder and keeps its place between calls.
        if (!search_)
            search_.emplace(folder + files_.pattern());
        if (std::optional<std::string> name = search_->Next())
            return Step{folder, std::move(name)};
    } catch (...) {
        // Step past the folder before rethrowing; otherwise the next call would try the same
        // folder again.
        search_.reset();
        ++folder_;
        throw;
    }
    search_.reset();
    ++folder_;
    return Step{folder, std::nullopt};
}

}  // namespace dbr
