#pragma once

// Files that the program writes (icons, work files, profiles, exports, logs) hold patient
// data and are often written as root into folders that others can write to. They are
// created here so that nothing planted in their place redirects them: a new file is opened
// with O_CREAT | O_EXCL | O_NOFOLLOW (a link at its name makes the open fail, it is never
// followed), a replaced file is written under a unique name in its own folder and renamed
// over the old one (a link at the final name is replaced, not followed). Their modes are
// set here, whatever the caller's umask: for the owner and the owner's group only.

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace dbr {

// Files: read and write for the owner, read for the group, nothing for others.
inline constexpr mode_t kDataFileMode = 0640;
// Folders: the same, with search for owner and group.
inline constexpr mode_t kDataFolderMode = 0750;

// Sets the process's umask so that what others create for it (the database's files, a
// library's files) gets no more than the modes above.
void RestrictCreatedFileModes();

// Creates a new file at the path, exclusively: fails (EEXIST) when anything, a link
// among them, is at the path already. Returns the open descriptor (close-on-exec, read and
// write, mode kDataFileMode), or -1 with errno set.
int CreateNewFile(const std::string& path);

// A stream (read and write) on a new file at the path: whatever is there, a file left
// from an earlier write or a link, is removed first (a link is never followed), then the
// file is created with CreateNewFile. Null, with errno set, when it cannot be.
std::FILE* CreateFreshFile(const std::string& path);

// Takes every permission for others from the plain file at the path (not through a link),
// when it has any: for a file of patient data that an earlier version or another program
// made readable by everyone. Nothing happens to a missing file, and the process's locks on
// the file stay as they were.
void WithholdFromOthers(const std::string& path);

// Creates the folder with mode kDataFolderMode. True when it was made or a folder (not a
// link to one) is there already.
bool CreateDataFolder(const std::string& path);

// A file written under a unique temporary name beside its final path and moved into place
// by Commit. Until then the old file (if any) stays as it was; a writer destroyed without
// a Commit removes its temporary file.
class ReplacingFile {
  public:
    explicit ReplacingFile(std::string path);
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    ~ReplacingFile();

    // Whether the temporary file could be created; error() says why not.
    bool ok() const { return stream_ != nullptr; }
    // The stream to write (and seek) the new contents with; null when not ok().
    std::FILE* stream() const { return stream_; }
    bool Write(const void* data, std::size_t size);
    bool Write(std::string_view text) { return Write(text.data(), text.size()); }

    // Flushes and closes the new contents (and with sync, forces them to the disk) and
    // renames them to the final path. False (with error()) when any step failed: then
    // the old file stays and the temporary one is removed.
    bool Commit(bool sync = false);

    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

  private:
    bool Fail(const char* what, int code);
    void Discard();

    std::string path_;
    std::string temp_;
    std::FILE* stream_ = nullptr;
    bool failed_ = false;
    std::string error_;
};

// Replaces the file's contents with the text through a ReplacingFile. False, with the
// reason in *error when given, when it could not be written.
bool ReplaceFile(const std::string& path, std::string_view contents, std::string* error = nullptr);

}  // namespace dbr
