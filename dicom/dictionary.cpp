/*
 * Finds dictionary entries by tag, reading their text file at the first lookup. LookupDictionary
 * loads with retries while no entry is held, each line passes through ParseDictionaryLine, and the
 * hash index is built just before the first search. Entries and index live in one block that
 * several dictionaries can share, so a load lets go of the block and fills a new one. A returned
 * entry pointer is good only while something holds its block.
 */
#include "dicom/dictionary.h"

#include <chrono>
#include <fstream>
#include <random>

#include "platform/files.h"
#include "platform/program.h"
#include "platform/text.h"

namespace dbr {

namespace {

constexpr std::size_t kMaxToken = 64;

// The text from pos up to the next blank; empty when no blank follows (each of the
// first three tokens must be followed by one). pos moves past the blank.
std::string_view NextToken(std::string_view line, std::size_t& pos) {
    // A position past the end means an earlier token had no blank after it; the tokens that follow
    // are then empty too. Two blanks in a row also give an empty token, as blanks are not skipped.
    if (pos > line.size()) {
        return {};
    }
    std::size_t blank = line.find(' ', pos);
    if (blank == std::string_view::npos) {
        pos = line.size() + 1;
        return {};
    }
    std::string_view token = line.substr(pos, blank - pos);
    pos = blank + 1;
    return token;
}

}  // namespace

uint16_t VrCodeOf(std::string_view vrName) {
    vrName = vrName.substr(0, 5);
    if (vrName.size() != 5 || vrName.substr(0, 3) != "VR_") {
        return 0;
    }
    // "VR_US" gives 0x55 << 8 | 0x53 = 0x5553. The casts to uint8_t keep a character above 0x7F
    // from turning negative and spoiling the upper byte.
    return static_cast<uint16_t>(static_cast<uint8_t>(vrName[3]) << 8 |
                                 static_cast<uint8_t>(vrName[4]));
}

std::string DataDictionary::FilePath() const {
    return program_.dirs.PrgDir + "pool.dat";
}

const tDictEntry* DataDictionary::LookupDictionary(uint16_t group, uint16_t element) {
    if (size() == 0) {
        LoadWithRetries();
        // Still empty when no attempt could open the file or no line made an entry; the next
        // lookup then loads again.
        if (size() == 0) {
            return nullptr;
        }
    }
    if (!data_->indexed) {
        BuildIndex();
    }
    const Data& d = *data_;
    const uint32_t key = Key(group, element) + 1;
    const std::size_t mask = d.slotKeys.size() - 1;
    // The probe must step as BuildIndex does. It ends because the table has free slots, and a free
    // slot proves that the tag is absent.
    for (std::size_t slot = Slot(key, d.shift);; slot = (slot + 1) & mask) {
        if (d.slotKeys[slot] == key) {
            return &d.entries[d.slotEntries[slot]];
        }
        if (d.slotKeys[slot] == 0) {
            return nullptr;
        }
    }
}

void DataDictionary::BuildIndex() {
    Data& d = *data_;
    std::size_t slots = 16;
    d.shift = 60;
    // Each doubling uses one more hash bit, so slots and shift must change together. 7 entries
    // need 2 * 7 + 2 = 16 slots and keep shift 60; 8 entries need 18 and get 32 slots with shift
    // 59.
    while (slots < 2 * d.entries.size() + 2) {
        slots *= 2;
        --d.shift;
    }
    d.slotKeys.assign(slots, 0);
    d.slotEntries.assign(slots, 0);
    const std::size_t mask = slots - 1;
    for (std::size_t i = 0; i < d.entries.size(); ++i) {
        const uint32_t key = Key(d.entries[i].Group, d.entries[i].Element) + 1;
        std::size_t slot = Slot(key, d.shift);
        while (d.slotKeys[slot] != 0 && d.slotKeys[slot] != key) {
            slot = (slot + 1) & mask;
        }
        if (d.slotKeys[slot] == 0) {  // the first entry of a tag wins
            d.slotKeys[slot] = key;
            d.slotEntries[slot] = static_cast<uint32_t>(i);
        }
    }
    d.indexed = true;
}

void DataDictionary::LoadWithRetries() {
    std::minstd_rand random(
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> extra(0, 99);
    for (int attempt = 1; attempt <= kLoadAttempts; ++attempt) {
        if (LoadDictionary()) {
            return;
        }
        if (attempt < kLoadAttempts) {
            // Waits 100 to 199, a random amount so that programs started together do not retry in
            // step. No wait follows the last attempt.
            program_.WaitProcessing(100 + extra(random));
        }
    }
}

bool DataDictionary::LoadDictionary() {
    const std::string path = FilePath();
    // The exception leaves LoadWithRetries at once: a missing file is not tried again.
    if (!FileExists(path)) {
        program_.ShowMessage("not found: " + path);
        throw TerminateProgram("not found: " + path);
    }
    // Done before the file is opened, so a failed open leaves no entries, which is what makes a
    // later lookup try again.
    FreeDictionary();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        ParseDictionaryLine(line);
    }
    if (in.bad()) {
        throw std::runtime_error("read error: " + path);
    }
    return true;
}

void DataDictionary::ParseDictionaryLine(std::string_view line) {
    std::size_t pos = 0;
    std::string_view groupToken = NextToken(line, pos);
    std::string_view elementToken = NextToken(line, pos);
    std::string_view vrToken = NextToken(line, pos);
    // Only the first token decides whether the line is used: a line without a blank, or starting
    // with one, makes no entry.
    if (groupToken.empty() || groupToken.size() > 8) {
        return;
    }
    tDictEntry entry;
    entry.Group = static_cast<uint16_t>(TextToInt(groupToken.substr(0, kMaxToken)));
    entry.Element = static_cast<uint16_t>(TextToInt(elementToken.substr(0, kMaxToken)));
    entry.VrName = std::string(vrToken.substr(0, kMaxToken));
    // The description: between the first double quote after the third blank and the
    // next one, looked for only within the 64 characters after the opening quote.
    if (pos <= line.size()) {
        std::size_t open = line.find('"', pos);
        if (open != std::string_view::npos) {
            // A text of 63 characters has its closing quote at index 63, the last in the window. A
            // longer one leaves the description empty, not cut.
            std::string_view window = line.substr(open + 1, kMaxToken);
            std::size_t close = window.find('"');
            if (close != std::string_view::npos) {
                entry.Description = std::string(window.substr(0, close));
            }
        }
    }
    entry.Vr = VrCodeOf(entry.VrName);
    if (!data_ || data_->indexed) {
        // Entries already shared or indexed stay as they are: the new line starts a
        // dictionary of its own only when there is none, else it joins the open one.
        auto fresh = std::make_shared<Data>();
        if (data_) {
            // Only the entries are copied. The new block is not indexed, so the next lookup builds
            // an index that includes the added line.
            fresh->entries = data_->entries;
        }
        data_ = std::move(fresh);
    }
    data_->entries.push_back(std::move(entry));
}

void DataDictionary::FreeDictionary() {
    data_.reset();
}

}  // namespace dbr
