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

std::string DataDictionary::FilePath() const {
    return program_.dirs.PrgDir + "pool.dat";
}

const tDictEntry* DataDictionary::LookupDictionary(uint16_t group, uint16_t element) {
    if (entries_.empty()) {
        LoadWithRetries();
    }
    auto it = index_.find(Key(group, element));
    return it == index_.end() ? nullptr : &entries_[it->second];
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
            program_.WaitProcessing(100 + extra(random));
        }
    }
}

bool DataDictionary::LoadDictionary() {
    const std::string path = FilePath();
    if (!FileExists(path)) {
        program_.ShowMessage("not found: " + path);
        throw TerminateProgram("not found: " + path);
    }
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
            std::string_view window = line.substr(open + 1, kMaxToken);
            std::size_t close = window.find('"');
            if (close != std::string_view::npos) {
                entry.Description = std::string(window.substr(0, close));
            }
        }
    }
    uint32_t key = Key(entry.Group, entry.Element);
    index_.try_emplace(key, entries_.size());
    entries_.push_back(std::move(entry));
}

void DataDictionary::FreeDictionary() {
    entries_.clear();
    index_.clear();
}

}  // namespace dbr
