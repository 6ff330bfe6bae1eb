#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dbr {

// Key paths the program reads.
inline constexpr std::string_view kPeltoKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\NORLA\\PELTO\\1.0";
inline constexpr std::string_view kInternationalKey =
    "HKEY_CURRENT_USER\\Control Panel\\International";
inline constexpr std::string_view kAliasKey = "Table Engine\\Aliases";

class RegistryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The registry, read only, kept in an INI-style text file: each section names a key
// path, each line "Name=value" one value. A value is a string unless written with a
// type prefix ("dword:00000001", "hex:..."), as exported registry files write them.
// Names and values may be quoted ("Name"="value"). Key paths and value names are
// compared without regard to case. A missing file is an empty registry.
class RegistryFile {
  public:
    RegistryFile() = default;

    static RegistryFile Load(const std::filesystem::path& path);
    static RegistryFile Parse(std::string_view text);

    // --registry option, else $PELTO_REGISTRY, else /etc/pelto/registry.ini.
    static std::filesystem::path Locate(const std::string& option);

    bool HasKey(std::string_view keyPath) const;

    // The string value, nullopt when key or value is missing. Throws RegistryError when
    // the value is stored with another type.
    std::optional<std::string> ReadString(std::string_view keyPath, std::string_view name) const;

    // A missing value reads as "".
    std::string ReadStringOrEmpty(std::string_view keyPath, std::string_view name) const;

    // The string values of the key, in the file's order; none when the key is missing.
    std::vector<std::pair<std::string, std::string>> StringValues(std::string_view keyPath) const;

    const std::filesystem::path& path() const { return path_; }

  private:
    struct Value {
        std::string name;
        std::string data;
        bool isString = true;
    };
    struct Key {
        std::string path;
        std::vector<Value> values;
    };
    const Key* FindKey(std::string_view keyPath) const;

    std::filesystem::path path_;
    std::vector<Key> keys_;
};

}  // namespace dbr
