#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dbr {

// The run log: every line appended since program start, never cleared. Lines are
// packed into large blocks with a small index, so millions of lines cost little more
// than their text, and a view can read any line by number at any time.
class RunLog {
  public:
    RunLog() = default;
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // Appends the text as one line; line breaks inside it start further lines, as a
    // memo's line list splits text. Returns the number of lines added.
    size_t Append(std::string_view text);

    size_t size() const { return index_.size(); }
    // Drops every line (for a log that only passes lines on).
    void Clear();
    std::string_view Line(size_t i) const;
    uint64_t TextBytes() const { return textBytes_; }

    // Writes every line, each ended by CR LF. Returns false when the file could not
    // be written completely.
    bool SaveToFile(const std::string& path, std::string* error = nullptr) const;

  private:
    void AppendOne(std::string_view line);

    struct Ref {
        uint32_t block;
        uint32_t offset;
        uint32_t length;
    };
    static constexpr size_t kBlockSize = 1u << 20;
    struct Block {
        std::unique_ptr<char[]> data;
        size_t capacity = 0;
        size_t used = 0;
    };
    std::vector<Block> blocks_;
    std::vector<Ref> index_;
    uint64_t textBytes_ = 0;
};

}  // namespace dbr
