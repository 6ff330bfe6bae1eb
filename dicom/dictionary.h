#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dbr {

class Program;

// One usable line of the data dictionary.
struct tDictEntry {
    uint16_t Group = 0;
    uint16_t Element = 0;
    std::string VrName;       // "VR_US"; at most 64 characters
    std::string Description;  // at most 63 characters
};

// The data dictionary "pool.dat" in the program folder. It is loaded at the first
// lookup and kept for the life of the program; lookups take constant time and give the
// first entry of the file for a tag.
class DataDictionary {
  public:
    // How many times a file that exists but cannot be opened is tried.
    static constexpr int kLoadAttempts = 10;

    explicit DataDictionary(Program& program) : program_(program) {}

    // The first entry with the tag, or null. Loads the file when no entry is held; a
    // missing file shows "not found: " with its path and ends the program
    // (TerminateProgram).
    const tDictEntry* LookupDictionary(uint16_t group, uint16_t element);

    // Reads PrgDir + "pool.dat"; false when it cannot be opened.
    bool LoadDictionary();
    // Appends the entry of one line (when the line makes one).
    void ParseDictionaryLine(std::string_view line);
    void FreeDictionary();
    // Takes the entries of another dictionary (a second reader's copy of a loaded one).
    void CopyFrom(const DataDictionary& other) {
        entries_ = other.entries_;
        index_ = other.index_;
    }

    std::size_t size() const { return entries_.size(); }
    std::string FilePath() const;

  private:
    static uint32_t Key(uint16_t group, uint16_t element) {
        return (static_cast<uint32_t>(group) << 16) | element;
    }
    void LoadWithRetries();

    Program& program_;
    std::vector<tDictEntry> entries_;
    std::unordered_map<uint32_t, std::size_t> index_;  // tag -> first entry in file order
};

}  // namespace dbr
