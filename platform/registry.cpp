/*
 * Turns INI-style text into keys and values once, then answers lookups from memory. Load reads the
 * file and hands its text to Parse; lookups go through FindKey, which brings the wanted path into
 * the form Parse stored. Values written with a type prefix are kept but marked as not being
 * strings: ReadString throws for them, StringValues leaves them out.
 */
#include "platform/registry.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/text.h"

namespace dbr {

namespace {

// Gives the one form in which key paths are stored and compared: no blanks or backslashes at the
// ends, upper case. "\Software\X\" and "SOFTWARE\X" thus name the same key.
std::string NormalizeKeyPath(std::string_view path) {
    std::string p(TrimBlanks(path));
    while (!p.empty() && p.back() == '\\')
        p.pop_back();
    while (!p.empty() && p.front() == '\\')
        p.erase(p.begin());
    return AsciiUpper(p);
}

// Removes the quotes of a quoted token and resolves \\ and \" inside it.
std::string Unquote(std::string_view token) {
    if (token.size() < 2 || token.front() != '"' || token.back() != '"')
        return std::string(token);
    std::string out;
    for (size_t i = 1; i + 1 < token.size(); ++i) {
        // The bound i + 2 keeps the closing quote from being taken as an escaped character.
        // "C:\\DB" becomes C:\DB, while in "a\" the backslash stands last and is kept as it is.
        if (token[i] == '\\' && i + 2 < token.size() &&
            (token[i + 1] == '\\' || token[i + 1] == '"')) {
            ++i;
        }
        out.push_back(token[i]);
    }
    return out;
}

bool HasTypePrefix(std::string_view data) {
    for (std::string_view prefix : {"dword:", "hex:", "hex(", "qword:"}) {
        if (data.size() >= prefix.size() && EqualsNoCase(data.substr(0, prefix.size()), prefix))
            return true;
    }
    return false;
}

}  // namespace

RegistryFile RegistryFile::Load(const std::filesystem::path& path) {
    RegistryFile reg;
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        reg = Parse(text.str());
    }
    // Set after parsing, because the assignment from Parse replaces the whole object, path_
    // included. A file that cannot be opened still leaves its path here, with no keys.
    reg.path_ = path;
    return reg;
}

RegistryFile RegistryFile::Parse(std::string_view text) {
    RegistryFile reg;
    Key* current = nullptr;
    size_t pos = 0;
    // A last line without a line feed ends at text.size(), which puts pos one past the size and
    // stops the loop. Text that ends in a line feed gives one more, empty line, which is skipped.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = TrimBlanks(line);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            std::string keyPath = NormalizeKeyPath(line.substr(1, line.size() - 2));
            current = nullptr;
            // A section that appears again adds to the key it named before, so a path is stored
            // once and FindKey can stop at its first match.
            for (Key& k : reg.keys_) {
                if (k.path == keyPath)
                    current = &k;
            }
            if (current == nullptr) {
                reg.keys_.push_back(Key{keyPath, {}});
                // The pointer is taken after push_back, which may move the keys. It stays good for
                // the lines that follow, since keys_ grows only at a section line, where current
                // is set anew.
                current = &reg.keys_.back();
            }
            continue;
        }
        if (current == nullptr)
            continue;
        // A quoted name may itself hold "=".
        size_t eq;
        if (line.front() == '"') {
            size_t close = line.find('"', 1);
            // The search starts at the closing quote, so "a=b"="x" is split after the name a=b and
            // not inside it. A name with no closing quote makes the line be skipped.
            eq = close == std::string_view::npos ? std::string_view::npos : line.find('=', close);
        } else {
            eq = line.find('=');
        }
        if (eq == std::string_view::npos)
            continue;
        Value v;
        v.name = Unquote(TrimBlanks(line.substr(0, eq)));
        std::string_view data = TrimBlanks(line.substr(eq + 1));
        // Quoted data is a string whatever it holds: "dword:1" in quotes stays text, and only the
        // unquoted form is checked for a type prefix.
        if (data.size() >= 2 && data.front() == '"' && data.back() == '"') {
            v.data = Unquote(data);
        } else {
            v.isString = !HasTypePrefix(data);
            v.data = std::string(data);
        }
        bool replaced = false;
        // A repeated name takes the later data but keeps the earlier place in the order. Names
        // differing only in case count as the same.
        for (Value& old : current->values) {
            if (EqualsNoCase(old.name, v.name)) {
                old = v;
                replaced = true;
            }
        }
        if (!replaced)
            current->values.push_back(std::move(v));
    }
    return reg;
}

std::filesystem::path RegistryFile::Locate(const std::string& option) {
    if (!option.empty())
        return option;
    // A variable that is set but empty counts as not set.
    if (const char* env = std::getenv("PELTO_REGISTRY"); env != nullptr && *env != '\0')
        return env;
    return "/etc/pelto/registry.ini";
}

const RegistryFile::Key* RegistryFile::FindKey(std::string_view keyPath) const {
    std::string wanted = NormalizeKeyPath(keyPath);
    for (const Key& k : keys_) {
        if (k.path == wanted)
            return &k;
    }
    return nullptr;
}

bool RegistryFile::HasKey(std::string_view keyPath) const {
    return FindKey(keyPath) != nullptr;
}

std::optional<std::string> RegistryFile::ReadString(std::string_view keyPath,
                                                    std::string_view name) const {
    const Key* key = FindKey(keyPath);
    if (key == nullptr)
        return std::nullopt;
    for (const Value& v : key->values) {
        if (EqualsNoCase(v.name, name)) {
            if (!v.isString) {
                throw RegistryError("Invalid data type for '" + std::string(name) + "'");
            }
            return v.data;
        }
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> RegistryFile::StringValues(
    std::string_view keyPath) const {
    std::vector<std::pair<std::string, std::string>> values;
    if (const Key* key = FindKey(keyPath)) {
        for (const Value& value : key->values) {
            if (value.isString)
                values.emplace_back(value.name, value.data);
        }
    }
    return values;
}

// Only a missing key or value becomes empty; the RegistryError for a value of another type still
// reaches the caller.
std::string RegistryFile::ReadStringOrEmpty(std::string_view keyPath, std::string_view name) const {
    return ReadString(keyPath, name).value_or(std::string());
}

}  // namespace dbr
