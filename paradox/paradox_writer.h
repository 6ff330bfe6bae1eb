#pragma once

// Paradox table files as the export writes them: the table (.DB) with its header and
// chain of data blocks, and its memo file (.MB), in the layout that pxlib reads and
// writes. The program writes them itself: pxlib 0.6.8 searches every data block for
// room before each record it adds (an lseek and a read per block, so a table of
// 20,000 rows took minutes) and rewrites the header after each one.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dbr::paradox {

// Field types by the codes a Paradox header gives them.
enum class Type : uint8_t {
    Alpha = 0x01,
    Date = 0x02,
    Short = 0x03,
    Long = 0x04,
    Number = 0x06,
    Logical = 0x09,
    Memo = 0x0C,
    Time = 0x14,
    Timestamp = 0x15,
    AutoInc = 0x16,
};

struct Field {
    std::string name;
    Type type = Type::Alpha;
    int length = 0;  // bytes in the record; a memo's in-row part and its 10-byte pointer
};

// The in-row part of a memo field is followed by the memo's place and size.
inline constexpr int kMemoPointerSize = 10;

// Paradox marks an empty field with zero bytes, so the integer whose coding is zero
// (-32768 in a Short, -2147483648 in a Long) is no value a field can hold, nor is
// anything beyond the field's width, nor a number that is not finite.
bool HoldsInteger(Type type, int64_t value);
bool HoldsNumber(double value);

// The coding of a value in a record: integers (Short, Long, AutoInc, Date as its day
// number, Time as milliseconds, Logical as 0 or 1) big-endian with the sign bit
// flipped, numbers (Number, Timestamp) as big-endian doubles flipped so that their
// bytes sort as the numbers do.
void PutInteger(Type type, int64_t value, unsigned char* at);
void PutNumber(double value, unsigned char* at);

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// What a file's header says beyond its fields.
struct HeaderInfo {
    uint8_t fileType = 2;   // 0 a table with a primary key, 1 its primary index, 2 unkeyed
    std::string tableName;  // the table's name without extension
    std::vector<Field> fields;
    int keyFields = 0;        // of a table: the leading fields that form its primary key
    int blockKB = 16;         // size of a block
    int32_t autoInc = 0;      // of a table: the largest AutoInc value handed out
    uint16_t indexRoot = 0;   // of a primary index: its root block
    uint8_t indexLevels = 0;  // of a primary index: its levels
};

// A file of Paradox blocks: the header, then blocks of records linked in a chain, each
// written once, when the next one begins or the file is closed. Throws
// std::runtime_error when the file cannot be written or holds too many blocks.
class BlockFile {
  public:
    BlockFile(const std::filesystem::path& path, HeaderInfo header);

    const std::string& TableName() const { return header_.tableName; }

    // Appends a record of RecordSize() bytes; a full block is followed by a new one.
    void Append(const unsigned char* record);
    // The next record begins a new block.
    void EndBlock();

    struct Block {
        int records = 0;
        std::string firstKey;  // the key fields of its first record (keyed tables)
    };
    // The data blocks so far, in the chain's order; block n is the file's n-th.
    const std::vector<Block>& Blocks() const { return blocks_; }

    // Writes the last block and then the header with its counts.
    void Close(int32_t autoInc, uint16_t indexRoot = 0, uint8_t indexLevels = 0);

  private:
    void WriteBlock(bool last);

    std::filesystem::path path_;
    HeaderInfo header_;
    File file_;
    int recordSize_ = 0;
    int keySize_ = 0;
    int blockSize_ = 0;
    int perBlock_ = 0;
    int headerSize_ = 0;
    int64_t records_ = 0;
    std::vector<unsigned char> block_;
    int inBlock_ = 0;
    bool endBlock_ = false;
    std::vector<Block> blocks_;
};

// A table's memo file (.MB): memos longer than their field's in-row part, in blocks of
// 4 KB: up to 64 short ones share a block, a long one has blocks of its own.
class MemoFile {
  public:
    explicit MemoFile(const std::filesystem::path& path);

    // Fills a memo field of `fieldLength` bytes: the in-row part, and the memo's place
    // in this file when it is longer.
    void Put(std::string_view text, int fieldLength, unsigned char* field);
    void Close();

  private:
    void WriteAt(uint64_t offset, const unsigned char* data, size_t size);
    void FlushShared();

    std::filesystem::path path_;
    File file_;
    uint32_t nextBlock_ = 1;             // the header is block 0
    std::vector<unsigned char> shared_;  // the block that short memos share
    uint32_t sharedBlock_ = 0;           // its number; 0: none yet
    int sharedUsed_ = 0;                 // its 16-byte units taken
    int sharedCount_ = 0;                // its memos
    uint32_t modification_ = 0;          // the last memo's modification number
};

// A table being written: its .DB, its .MB when a field is a memo, and when it has a
// primary key its primary index (.PX). Records are filled field by field and appended
// in the order of the key.
class TableWriter {
  public:
    struct Paths {
        std::filesystem::path db, mb, px;
    };
    TableWriter(const Paths& paths, std::string tableName, std::vector<Field> fields,
                int keyFields);

    // Every field of the next record empty.
    void Clear();
    void SetInteger(size_t field, int64_t value);        // only values HoldsInteger accepts
    void SetNumber(size_t field, double value);          // only values HoldsNumber accepts
    void SetText(size_t field, std::string_view bytes);  // at most the field's length
    void SetMemo(size_t field, std::string_view text);
    // Appends the record; a keyed table's keys must ascend.
    void Append();
    // Completes the files; `autoInc` is the header's AutoInc counter.
    void Close(int32_t autoInc);

  private:
    Paths paths_;
    std::vector<Field> fields_;
    std::vector<int> offsets_;
    int keyFields_ = 0;
    int keySize_ = 0;
    BlockFile table_;
    std::unique_ptr<MemoFile> memos_;
    std::vector<unsigned char> record_;
    std::string lastKey_;
    bool any_ = false;
};

}  // namespace dbr::paradox
