#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dbr {

class Program;

// One usable line of the data dictionary.
struct tDictEntry {
    uint16_t Group = 0;
    uint16_t Element = 0;
    std::string VrName;       // "VR_US"; at most 64 characters
    std::string Description;  // at most 63 characters
    // The VR's two letters as one number ('U' << 8 | 'S'), or 0 when the name is not
    // "VR_" followed by two letters and nothing else within its first 5 characters.
    uint16_t Vr = 0;
};

// The VR letters of a name such as "VR_US" (only its first 5 characters count), as
// tDictEntry::Vr holds them.
uint16_t VrCodeOf(std::string_view vrName);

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
    // Shares the entries of another dictionary (a second reader's view of a loaded
    // one); the entries never change once loaded.
    void CopyFrom(const DataDictionary& other) { data_ = other.data_; }

    std::size_t size() const { return data_ ? data_->entries.size() : 0; }
    std::string FilePath() const;
    // The loaded entries, for element lists that show their descriptions: they stay
    // alive as long as such a list holds this pointer, also after the dictionary is
    // freed or loaded again.
    std::shared_ptr<const void> Storage() const { return data_; }

  private:
    static uint32_t Key(uint16_t group, uint16_t element) {
        return (static_cast<uint32_t>(group) << 16) | element;
    }
    void LoadWithRetries();
    // Makes the index of the entries (open addressing on the tag, a power-of-two table
    // at most half full): a lookup is a multiplication and a probe or two.
    void BuildIndex();

    struct Data {
        std::vector<tDictEntry> entries;
        std::vector<uint32_t> slotKeys;     // tag + 1 per slot; 0: empty
        std::vector<uint32_t> slotEntries;  // the first entry in file order with the tag
        int shift = 60;                     // 64 - log2 of the number of slots
        bool indexed = false;
    };
    // The home slot of a key: the high bits of its Fibonacci hash.
    static std::size_t Slot(uint32_t key, int shift) {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);
    }
    Program& program_;
    std::shared_ptr<Data> data_;
};

}  // namespace dbr
