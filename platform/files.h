#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dbr {

// "*" and "?" wildcards, matched without regard to ASCII case.
bool MatchesWildcard(std::string_view pattern, std::string_view name);

// A search for one folder's entries whose names match a wildcard pattern. It returns
// plain files only (no folders, no hidden dot-files, nothing that is not a regular
// file), in the file system's order, one at a time, so that a folder of any size
// costs constant memory. A missing or unreadable folder gives an empty search.
class FileSearch {
  public:
    // The pattern path is a folder followed by the wildcard name, e.g. "/pic/0/0/i*.000".
    explicit FileSearch(const std::string& patternPath);
    // A search can be handed on (its place goes with it), not copied: two copies would
    // share one place in the folder.
    FileSearch(FileSearch&&) noexcept = default;
    FileSearch& operator=(FileSearch&&) noexcept = default;
    FileSearch(const FileSearch&) = delete;
    FileSearch& operator=(const FileSearch&) = delete;

    // The next matching name, or nullopt at the end.
    std::optional<std::string> Next();

  private:
    std::string folder_;
    std::string pattern_;
    std::filesystem::directory_iterator it_;
};

// True when a search for the path (wildcards allowed in its last part) finds at least
// one entry, file or folder. Any error counts as false.
bool FileFound(const std::string& path);

bool DirectoryExists(const std::string& path);
bool FileExists(const std::string& path);

// Throws std::runtime_error "Not a plain file: PATH" when the path names something that
// exists but is not a plain file (a FIFO, a device, a socket, a folder), so that a
// command never waits on it or reads it. A missing path passes: the caller reports it.
void RequirePlainFile(const std::string& path);

class DirectoryCreateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Creates the folder with every missing parent. Returns false when a folder could not
// be made. A relative path whose first folder does not exist in the current directory
// throws DirectoryCreateError("Unable to create directory"), as the old toolkit did.
bool ForceDirectories(const std::string& path);

// The part of a path up to and including its last "/".
std::string ExtractFilePath(std::string_view path);
std::string ExtractFileName(std::string_view path);

// Appends "/" unless the text already ends in one.
std::string WithTrailingSlash(std::string path);

// Where the program's own file of this name is installed: lib/dbrecover/ beside the
// folder of the running program (/usr/bin -> /usr/lib/dbrecover/NAME); empty when the
// running program's path is not known.
std::string InstalledProgramFile(std::string_view name);

// The one place where the program looks for a file of its own (the window program, the
// decoder program): the first that exists of the installed file (InstalledProgramFile)
// and, in a build, `inBuild` (null or empty: none). Only these absolute paths are tried,
// never a search path. Empty when neither exists.
std::string FindProgramFile(std::string_view name, const char* inBuild);

}  // namespace dbr
