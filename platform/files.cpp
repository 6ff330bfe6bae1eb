/*
 * Answers path questions for the rest of the program: which names match a wildcard, what exists at
 * a path and of what kind, and how a path splits into folder and name. A search is set up by
 * splitting its pattern path into a folder and a wildcard name, then walks the folder one entry
 * per call. The existence checks report errors as false, whereas creating folders and requiring a
 * plain file can throw.
 */
#include "platform/files.h"

#include "platform/safe_file.h"

#include <sys/stat.h>

#include <system_error>

namespace dbr {

namespace fs = std::filesystem;

namespace {

// Only the bytes a to z change, whatever the locale, so the bytes of a multi-byte UTF-8 character
// compare exactly.
char Fold(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

bool MatchesWildcard(std::string_view pattern, std::string_view name) {
    // Iterative match with backtracking to the last star: linear in practice.
    size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || Fold(pattern[p]) == Fold(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The star first stands for nothing: p moves past it while n stays, and mark remembers
            // where the text after the star was first tried.
            star = p++;
            mark = n;
        } else if (star != std::string_view::npos) {
            // Mismatch after a star: let the star swallow one more character and retry the rest of
            // the pattern. With "i*.000" and "i1.0.000", the ".0" at index 2 fails at the next
            // dot, mark moves on to 4, and ".000" then matches to the end.
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    // The name is used up, so only stars, which can stand for nothing, may remain: "a*" matches
    // "a", but "a?" does not.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

FileSearch::FileSearch(const std::string& patternPath) {
    folder_ = ExtractFilePath(patternPath);
    pattern_ = ExtractFileName(patternPath);
    std::error_code ec;
    it_ = fs::directory_iterator(folder_.empty() ? fs::path(".") : fs::path(folder_), ec);
    // An end iterator makes the first Next return nullopt, which is how a missing folder becomes
    // an empty search.
    if (ec)
        it_ = fs::directory_iterator();
}

std::optional<std::string> FileSearch::Next() {
    std::error_code ec;
    while (it_ != fs::directory_iterator()) {
        const fs::directory_entry& entry = *it_;
        std::string name = entry.path().filename().string();
        bool take = !name.empty() && name[0] != '.' && MatchesWildcard(pattern_, name);
        if (take) {
            // A link that ends in a plain file counts as one; a loop or dangling
            // link, a folder, a device or a socket does not. The folder listing gives
            // the type of every entry but a link, so only links cost a look-up.
            take = entry.is_regular_file(ec) && !ec;
        }
        // Advance only after the name is copied and the type is tested, because entry refers to
        // the iterator's current element. If advancing fails, the search ends, but a name already
        // taken is still returned.
        it_.increment(ec);
        if (ec)
            it_ = fs::directory_iterator();
        if (take)
            return name;
    }
    return std::nullopt;
}

bool FileFound(const std::string& path) {
    try {
        std::string name = ExtractFileName(path);
        if (name.find_first_of("*?") == std::string::npos) {
            std::error_code ec;
            // Without a wildcard the path itself is looked up, following links, so a dangling link
            // is not found. The wildcard branch below compares names alone and so counts dangling
            // links and dot-files too.
            return !name.empty() && fs::exists(fs::path(path), ec) && !ec;
        }
        std::string folder = ExtractFilePath(path);
        std::error_code ec;
        for (fs::directory_iterator it(folder.empty() ? fs::path(".") : fs::path(folder), ec), end;
             !ec && it != end; it.increment(ec)) {
            if (MatchesWildcard(name, it->path().filename().string()))
                return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
    struct stat st {};
    // Everything but a folder counts, devices and sockets included; stat follows links, so a link
    // is judged by its target.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void RequirePlainFile(const std::string& path) {
    struct stat st {};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw std::runtime_error("Not a plain file: " + path);
}

std::string ExtractFilePath(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string ExtractFileName(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string WithTrailingSlash(std::string path) {
    if (path.empty() || path.back() != '/')
        path.push_back('/');
    return path;
}

bool ForceDirectories(const std::string& path) {
    std::string dir = path;
    // With a trailing slash left on, ExtractFilePath would return the folder itself as its parent
    // ("/a/b/" gives "/a/b/") and the recursion would never climb. A lone "/" is kept.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (dir.empty())
        throw DirectoryCreateError("Unable to create directory");
    if (dir == "/" || DirectoryExists(dir))
        return true;
    std::string parent = ExtractFilePath(dir);
    if (parent == dir + "/")
        return true;
    if (!parent.empty() && !ForceDirectories(parent))
        return false;
    // A relative path climbs until no parent is left: for "a/b" with "a" missing, the call for
    // "a/" strips it to "a", finds an empty parent and throws through the outer call.
    if (parent.empty())
        throw DirectoryCreateError("Unable to create directory");
    // A failed creation still succeeds if the folder is there by now, for example because another
    // process made it.
    return CreateDataFolder(dir) || DirectoryExists(dir);
}

std::string InstalledProgramFile(std::string_view name) {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return {};
    return (program.parent_path().parent_path() / "lib" / "dbrecover" / name).string();
}

std::string FindProgramFile(std::string_view name, const char* inBuild) {
    std::error_code error;
    std::string installed = InstalledProgramFile(name);
    if (!installed.empty() && std::filesystem::is_regular_file(installed, error))
        return installed;
    if (inBuild != nullptr && *inBuild != '\0' && std::filesystem::is_regular_file(inBuild, error))
        return inBuild;
    return {};
}

}  // namespace dbr
