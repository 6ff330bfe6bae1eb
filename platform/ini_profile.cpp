/*
 * Reads and writes single keys in an INI text file, going back to the file on each call, so no
 * state but the path is kept between calls. Both directions split the file into lines and
 * recognise headers and keys with the same helpers. A write edits the line list in memory, leaves
 * unrelated lines as they were, and then replaces the whole file.
 */
#include "platform/ini_profile.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/safe_file.h"
#include "platform/text.h"

namespace dbr {

namespace {

struct Line {
    std::string text;
    std::string end;  // the line end as found: "\r\n", "\n" or "" for the last line
};

bool LoadLines(const std::string& path, std::vector<Line>& lines) {
    // Binary mode keeps each "\r\n" intact, so that a later write can put back the line ends it
    // found.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        Line line;
        if (nl == std::string::npos) {
            line.text = text.substr(pos);
            pos = text.size();
        } else {
            line.text = text.substr(pos, nl - pos);
            line.end.assign(1, '\n');
            // Only a "\r" directly before the "\n" belongs to the line end; one elsewhere stays in
            // the text.
            if (!line.text.empty() && line.text.back() == '\r') {
                line.text.pop_back();
                line.end = "\r\n";
            }
            pos = nl + 1;
        }
        lines.push_back(std::move(line));
    }
    return true;
}

// Blanks around the brackets and the name are dropped, and text after the first "]" is ignored: "
// [ Main ] x" gives "Main". The name is set only when the result is true.
bool IsSectionHeader(std::string_view line, std::string_view& name) {
    line = TrimBlanks(line);
    if (line.size() < 2 || line.front() != '[')
        return false;
    size_t close = line.find(']');
    if (close == std::string_view::npos)
        return false;
    name = TrimBlanks(line.substr(1, close - 1));
    return true;
}

bool IsKeyLine(std::string_view line, std::string_view key, std::string_view* value) {
    std::string_view t = TrimBlanks(line);
    if (t.empty() || t[0] == ';')
        return false;
    // The first "=" divides key from value, so "a=b=c" has the key "a" and the value "b=c".
    size_t eq = t.find('=');
    if (eq == std::string_view::npos)
        return false;
    if (!EqualsNoCase(TrimBlanks(t.substr(0, eq)), key))
        return false;
    if (value != nullptr) {
        std::string_view v = TrimBlanks(t.substr(eq + 1));
        // One matching pair of quotes is removed after trimming, so blanks inside the quotes
        // survive. The size check stops a single quote character from counting as both ends of a
        // pair.
        if (v.size() >= 2 &&
            ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\''))) {
            v = v.substr(1, v.size() - 2);
        }
        *value = v;
    }
    return true;
}

}  // namespace

std::optional<std::string> IniProfile::ReadString(std::string_view section,
                                                  std::string_view key) const {
    std::vector<Line> lines;
    if (!LoadLines(path_, lines))
        return std::nullopt;
    bool inSection = false;
    for (const Line& line : lines) {
        std::string_view name;
        if (IsSectionHeader(line.text, name)) {
            // Set anew at every header, so a section that appears twice is searched in both
            // places, and the first matching key wins.
            inSection = EqualsNoCase(name, section);
            continue;
        }
        std::string_view value;
        if (inSection && IsKeyLine(line.text, key, &value))
            return std::string(value);
    }
    return std::nullopt;
}

std::string IniProfile::ReadString(std::string_view section, std::string_view key,
                                   std::string_view fallback) const {
    // The fallback is for a missing file, section or key; a key with nothing after its "=" gives
    // an empty string instead.
    return ReadString(section, key).value_or(std::string(fallback));
}

int IniProfile::ReadInteger(std::string_view section, std::string_view key, int fallback) const {
    std::optional<std::string> text = ReadString(section, key);
    int32_t value = 0;
    // Text that does not convert to an integer gets the fallback just as a missing key does.
    if (!text || !TryTextToInt(*text, value))
        return fallback;
    return value;
}

bool IniProfile::WriteString(std::string_view section, std::string_view key,
                             std::string_view value) const {
    std::vector<Line> lines;
    LoadLines(path_, lines);
    // New lines take the first line end found in the file, and "\r\n" when there is none.
    std::string newline = "\r\n";
    for (const Line& l : lines) {
        if (!l.end.empty()) {
            newline = l.end;
            break;
        }
    }
    const std::string entry = std::string(key) + "=" + std::string(value);

    bool inSection = false;
    bool sectionFound = false;
    size_t insertAt = lines.size();
    bool done = false;
    for (size_t i = 0; i < lines.size() && !done; ++i) {
        std::string_view name;
        if (IsSectionHeader(lines[i].text, name)) {
            // The next header ends the search, so only the first section of this name is edited.
            if (inSection)
                break;
            inSection = EqualsNoCase(name, section);
            if (inSection) {
                sectionFound = true;
                insertAt = i + 1;
            }
            continue;
        }
        if (!inSection)
            continue;
        if (IsKeyLine(lines[i].text, key, nullptr)) {
            // Only the text is replaced, so the line keeps its own line end; the old key's
            // spelling and any quotes around the value give way to the new entry.
            lines[i].text = entry;
            done = true;
        } else if (!TrimBlanks(lines[i].text).empty()) {
            // Follows the last line that is not blank, so a new key lands before the blank lines
            // that part sections: with "[A]", "x=1", "", "[B]" it goes in at index 2.
            insertAt = i + 1;
        }
    }
    if (!done) {
        // Without this, a new line added after an unterminated last line would run on from its
        // text.
        if (!lines.empty() && lines.back().end.empty())
            lines.back().end = newline;
        if (sectionFound) {
            if (insertAt > 0 && lines[insertAt - 1].end.empty())
                lines[insertAt - 1].end = newline;
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt),
                         Line{entry, newline});
        } else {
            lines.push_back(Line{"[" + std::string(section) + "]", newline});
            lines.push_back(Line{entry, newline});
        }
    }

    // Write beside the file and move it into place, so that a failed write never
    // leaves a half-written profile behind.
    ReplacingFile out(path_);
    for (const Line& l : lines)
        out.Write(l.text) && out.Write(l.end);
    return out.Commit();
}

bool IniProfile::WriteInteger(std::string_view section, std::string_view key, int value) const {
    return WriteString(section, key, std::to_string(value));
}

}  // namespace dbr
