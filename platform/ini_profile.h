#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dbr {

// Profile-string access to an INI file, as the old profile functions behaved:
// sections and keys compared without regard to case, values trimmed of blanks.
// A file without a folder is taken relative to the current directory.
class IniProfile {
  public:
    explicit IniProfile(std::string path) : path_(std::move(path)) {}

    // nullopt when the file, the section or the key is missing.
    std::optional<std::string> ReadString(std::string_view section, std::string_view key) const;
    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view fallback) const;
    // The fallback when the key is missing or its value is not wholly an integer.
    int ReadInteger(std::string_view section, std::string_view key, int fallback) const;

    // Writes one key in place: other lines, keys, comments and line ends stay as they
    // were; a missing key is added at the end of its section, a missing section at the
    // end of the file. Returns false when the file cannot be written.
    bool WriteString(std::string_view section, std::string_view key, std::string_view value) const;
    bool WriteInteger(std::string_view section, std::string_view key, int value) const;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace dbr
