#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dbr {

// The run log: every line appended since program start, never cleared. A run streams its
// lines to its run log file as they come (the file begins with what the files of earlier
// runs held, so each file holds every line since program start); in memory only the
// newest lines stay, at most kKeptBytes of their text, for a view to read by number.
class RunLog {
  public:
    // The text kept in memory for a view: the newest lines, whole blocks of them.
    static constexpr size_t kBlockSize = 1u << 20;
    static constexpr size_t kKeptBlocks = 4;

    RunLog() = default;
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;
    ~RunLog();

    // Appends the text as one line; line breaks inside it start further lines, as a
    // memo's line list splits text. Returns the number of lines added.
    size_t Append(std::string_view text);

    // The number of lines appended; the lines first() to size() - 1 can be read.
    size_t size() const { return first_ + index_.size(); }
    size_t first() const { return first_; }
    // Drops every line (for a log that only passes lines on).
    void Clear();
    std::string_view Line(size_t i) const;
    uint64_t TextBytes() const { return textBytes_; }

    // Creates the run log file at `path` (or, when a file or link of that name is there,
    // at the first free name with "_2", "_3", ... before its extension), never through a
    // link and never over a file, readable by its owner and group only. It gets what
    // earlier files held and the lines not written to any yet, then every line appended
    // until FinishFile. False, with the reason, when it cannot be made.
    bool StartFile(const std::string& path, std::string* error = nullptr);
    // Ends the file that StartFile made; false (with the reason) when any of its lines
    // could not be written.
    bool FinishFile(std::string* error = nullptr);
    // Removes the file that StartFile made (a run that failed leaves none); its lines go
    // to the next file as far as memory still holds them.
    void DiscardFile();
    // The file that the last StartFile made (also after FinishFile); empty before.
    const std::string& filePath() const { return filePath_; }

    // Writes every line kept in memory, each ended by CR LF. Returns false when the file
    // could not be written completely.
    bool SaveToFile(const std::string& path, std::string* error = nullptr) const;

  private:
    void AppendOne(std::string_view line);
    void WriteToFile(std::string_view line);

    struct Ref {
        uint64_t block;  // its number since the first block
        uint32_t offset;
        uint32_t length;
    };
    struct Block {
        std::unique_ptr<char[]> data;
        size_t capacity = 0;
        size_t used = 0;
    };
    std::deque<Block> blocks_;
    uint64_t firstBlock_ = 0;  // the number of blocks_.front()
    std::deque<Ref> index_;
    size_t first_ = 0;
    uint64_t textBytes_ = 0;

    std::FILE* file_ = nullptr;
    bool fileOk_ = true;
    int fileErrno_ = 0;
    std::string filePath_;
    std::string finishedPath_;  // the file of the last run: the next one begins with it
    size_t filedLines_ = 0;     // lines [0, filedLines_) are in a file
    size_t filedBefore_ = 0;    // filedLines_ when the current file was started
};

}  // namespace dbr
