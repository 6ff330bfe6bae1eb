/*
 * Reads a medium's label and builds image keys, passing the folder through ArchiveFolder in both
 * cases.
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
    // An empty file fails here and gives nullopt; a blank first line gives an empty label.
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

}  // namespace dbr
