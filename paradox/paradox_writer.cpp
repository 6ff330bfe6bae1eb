/*
 * Turns field values into Paradox record bytes and lays them out as table, memo and index files.
 * The table writer fills one record buffer field by field and hands it to a block file, which
 * packs records into a block in memory and writes that block once it knows whether another
 * follows. Long memo text goes to the memo file as its field is set, and the field receives the
 * memo's place. Headers of block files need the final counts, so their room is reserved at the
 * start and filled on closing. Closing the table writer finishes table and memos, then derives the
 * index from the blocks' first keys.
 */
#include "paradox/paradox_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "paradox/paradox_index.h"

namespace dbr::paradox {

namespace {

namespace fs = std::filesystem;

// The header's fixed part, the data header that follows it in a table (not in a primary
// index), the room for the table's name (Paradox 7), and the block header of each data
// block (next block, previous block, bytes of its records less one record).
constexpr int kFixedHeader = 0x58;
constexpr int kDataHeader = 0x20;
constexpr int kTableNameRoom = 261;
constexpr int kBlockHeader = 6;
constexpr int kMaxBlocks = 65535;  // block numbers are 16 bits wide

// The memo file's blocks, the 16-byte units of a shared block, the memos it holds and
// where its data begins (after its 12-byte header and 64 five-byte entries), and the
// longest memo that shares a block.
constexpr int kMemoBlock = 4096;
constexpr int kUnit = 16;
constexpr int kSharedEntries = 64;
// The entries end at 12 + 64 * 5 = 332 bytes; rounded up to whole 16-byte units that is 336, or 21
// units.
constexpr int kSharedFirstUnit = 21;
constexpr size_t kSharedLimit = 2048;

// Headers, block links and memo pointers are little-endian, unlike the field values that
// PutInteger and PutNumber code. Bits above the lowest 16 are dropped, so callers keep their
// values in range.
void Le16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void Le32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Reads errno, so it has to be called before another library call can change it.
std::string Failure(const std::string& what, const fs::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// Types 0 and 2 are both tables. Only they carry the data header, field names and field numbers;
// an index has six extra bytes in each record instead.
bool IsTable(const HeaderInfo& h) {
    return h.fileType != 1;
}

// The extra byte per name is its closing NUL.
int NamesSize(const std::vector<Field>& fields) {
    int size = 0;
    for (const auto& f : fields)
        size += static_cast<int>(f.name.size()) + 1;
    return size;
}

// Headers take whole multiples of 2 KB, as pxlib sizes them.
int HeaderSize(const HeaderInfo& h) {
    const int n = static_cast<int>(h.fields.size());
    int size = kFixedHeader + n * 2 + 4 + kTableNameRoom;
    // These parts have to match what HeaderBytes writes: data header, name pointers, names, field
    // numbers, and the eight letters of the sort order with their NUL.
    if (IsTable(h))
        size += kDataHeader + n * 4 + NamesSize(h.fields) + n * 2 + 8 + 1;
    // A sum of 474 bytes gives 2048. A sum that is exactly 2048 still gets a further 2 KB.
    return (size / 0x800 + 1) * 0x800;
}

// The header as pxlib writes it for a table of Paradox 7, code page 1252, sort order
// "ANSIINTL"; pointer fields, which hold addresses in the memory of the program that
// wrote a file, stay 0.
std::vector<unsigned char> HeaderBytes(const HeaderInfo& h, int recordSize, int headerSize,
                                       int64_t records, int blocks) {
    // Starting from zeros matters: the NULs after the names and the pointers that are skipped
    // below are never written separately.
    std::vector<unsigned char> b(static_cast<size_t>(headerSize), 0);
    const bool table = IsTable(h);
    const int n = static_cast<int>(h.fields.size());
    const int names = NamesSize(h.fields);
    Le16(&b[0x00], static_cast<uint32_t>(recordSize));
    Le16(&b[0x02], static_cast<uint32_t>(headerSize));
    b[0x04] = h.fileType;
    b[0x05] = static_cast<unsigned char>(h.blockKB);
    Le32(&b[0x06], static_cast<uint32_t>(records));
    Le16(&b[0x0A], static_cast<uint32_t>(blocks));  // the next block to use, as pxlib has it
    Le16(&b[0x0C], static_cast<uint32_t>(blocks));
    // An empty table has no blocks, so its first and last block are both 0.
    Le16(&b[0x0E], blocks > 0 ? 1 : 0);             // first block
    Le16(&b[0x10], static_cast<uint32_t>(blocks));  // last block
    Le16(&b[0x12], h.fileType == 0 ? 12 : h.fileType == 1 ? 17 : 0);
    Le16(&b[0x1E], h.indexRoot);
    b[0x20] = h.indexLevels;
    Le16(&b[0x21], static_cast<uint32_t>(n));
    Le16(&b[0x23], static_cast<uint32_t>(h.keyFields));
    if (table)
        Le32(&b[0x25], 0xFF00FF00u);  // encryption: see the data header (none)
    b[0x29] = 0x62;                   // sort order
    if (h.fileType == 1)
        b[0x2C] = 102;
    if (table) {
        b[0x2D] = 2;  // change counts
        b[0x2E] = 1;
    }
    b[0x39] = 0x0C;  // file version: Paradox 7
    Le16(&b[0x3A], static_cast<uint32_t>(blocks));
    if (table) {
        b[0x3E] = 0x1F;
        b[0x3F] = 0x0F;
    }
    Le32(&b[0x49], static_cast<uint32_t>(h.autoInc));
    // The header bytes in use, which is the sum in HeaderSize before rounding. In a table each
    // field accounts for 8 of them besides its name: type and length (2), name pointer (4) and
    // field number (2).
    Le16(&b[0x51], static_cast<uint32_t>(table ? kFixedHeader + kDataHeader + n * 8 + 4 +
                                                     kTableNameRoom + names + 9
                                               : kFixedHeader + n * 2 + 4 + kTableNameRoom));
    if (table)
        b[0x56] = 0x20;
    size_t at = kFixedHeader;
    if (table) {
        Le16(&b[0x58], 0x010C);
        Le16(&b[0x5A], 0x010C);
        // The current time makes two exports of the same rows differ in these four bytes.
        Le32(&b[0x60], static_cast<uint32_t>(std::time(nullptr)));
        // One past the last of the field numbers written below, which run from 1 to n.
        Le16(&b[0x64], static_cast<uint32_t>(n + 1));
        // Comes to the start of the field numbers, counted from the data header at 0x58.
        Le16(&b[0x66], static_cast<uint32_t>(0x20 + n * 6 + 4 + kTableNameRoom + names));
        Le16(&b[0x6A], 1252);
        b[0x6C] = 1;
        b[0x6D] = 1;
        // Comes to the end of the sort order's eight letters, counted from 0x60.
        Le16(&b[0x6E], static_cast<uint32_t>(0x18 + n * 8 + 4 + kTableNameRoom + names + 8));
        at += kDataHeader;
    }
    // The length is stored in one byte, so a field longer than 255 bytes cannot be described here.
    for (const auto& f : h.fields) {
        b[at++] = static_cast<unsigned char>(f.type);
        b[at++] = static_cast<unsigned char>(f.length);
    }
    at += 4;  // the table name's pointer
    if (table)
        at += static_cast<size_t>(n) * 4;  // the field names' pointers
    // Cutting the name at 260 bytes leaves the last byte of its room as a NUL.
    std::memcpy(&b[at], h.tableName.data(), std::min<size_t>(h.tableName.size(), 260));
    at += kTableNameRoom;
    if (table) {
        for (const auto& f : h.fields) {
            std::memcpy(&b[at], f.name.data(), f.name.size());
            at += f.name.size() + 1;
        }
        for (int i = 1; i <= n; ++i, at += 2)
            Le16(&b[at], static_cast<uint32_t>(i));
        std::memcpy(&b[at], "ANSIINTL", 8);
    }
    return b;
}

int RecordSizeOf(const std::vector<Field>& fields) {
    int size = 0;
    for (const auto& f : fields)
        size += f.length;
    return size;
}

// The block size pxlib chooses, with 4 KB where it takes 3 KB (a size the archive's
// older programs do not offer).
int TableBlockKB(int recordSize) {
    // Records of 29 bytes go 70 to a 2 KB block, those of 30 bytes 136 to a 4 KB block, and those
    // of 120 bytes 136 to a 16 KB block.
    return recordSize < 30 ? 2 : recordSize < 120 ? 4 : 16;
}

}  // namespace

// The default case covers the four-byte types. Both ranges are symmetric because the lowest value
// of each width would be coded as zero bytes: -32768 is 0x8000, and flipping its sign bit leaves
// 0x0000.
bool HoldsInteger(Type type, int64_t value) {
    switch (type) {
        case Type::Short:
            return value >= -32767 && value <= 32767;
        case Type::Logical:
            return value == 0 || value == 1;
        default:
            return value >= -2147483647 && value <= 2147483647;
    }
}

// Besides having no place in the sort order, a NaN with all its bits set would be inverted by
// PutNumber into zero bytes, the mark of an empty field.
bool HoldsNumber(double value) {
    return std::isfinite(value);
}

// Flipping the sign bit makes plain byte comparison follow numeric order, which
// TableWriter::Append relies on for keys. As a Short, -1 becomes 7F FF and 1 becomes 80 01. The
// value is cut to the field's width without a check, so HoldsInteger has to be asked first.
void PutInteger(Type type, int64_t value, unsigned char* at) {
    switch (type) {
        case Type::Logical:
            // False is 0x80 and true 0x81, so false stays distinct from an empty field.
            at[0] = static_cast<unsigned char>(0x80 | (value ? 1 : 0));
            return;
        case Type::Short: {
            const auto u = static_cast<uint16_t>(static_cast<uint16_t>(value) ^ 0x8000u);
            at[0] = static_cast<unsigned char>(u >> 8);
            at[1] = static_cast<unsigned char>(u);
            return;
        }
        // Writes four bytes whatever the field's declared length, so fields of these types must be
        // four bytes long.
        default: {
            const uint32_t u = static_cast<uint32_t>(value) ^ 0x80000000u;
            for (int i = 0; i < 4; ++i)
                at[i] = static_cast<unsigned char>(u >> (24 - 8 * i));
            return;
        }
    }
}

// Writes eight bytes. 1.0 is 3F F0 and zeros, and becomes BF F0 and zeros; -1.0 is BF F0 and
// zeros, and becomes 40 0F followed by FF bytes, which sorts below it.
void PutNumber(double value, unsigned char* at) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    // Negative zero also takes this branch and gets the same bytes as zero.
    if (value >= 0) {
        at[0] |= 0x80;
    } else {
        // Among negatives a greater magnitude must sort lower, so all bits are inverted, not just
        // the sign.
        for (int i = 0; i < 8; ++i)
            at[i] = static_cast<unsigned char>(~at[i]);
    }
}

// ---------------------------------------------------------------------------------
// BlockFile

BlockFile::BlockFile(const fs::path& path, HeaderInfo header)
    : path_(path), header_(std::move(header)) {
    // An index record is the key fields plus three Shorts: block number, record count and 0.
    recordSize_ = RecordSizeOf(header_.fields) + (IsTable(header_) ? 0 : 6);
    // Stays 0 for an unkeyed table and for an index, whose blocks then have an empty firstKey.
    for (int i = 0; i < header_.keyFields; ++i)
        keySize_ += header_.fields[static_cast<size_t>(i)].length;
    blockSize_ = header_.blockKB * 1024;
    // Records do not span blocks: with 100-byte records a 4 KB block holds 4090 / 100 = 40, and
    // the rest stays zero. The check below comes before the file is created, so a failure there
    // leaves an existing file untouched.
    perBlock_ = recordSize_ > 0 ? (blockSize_ - kBlockHeader) / recordSize_ : 0;
    if (perBlock_ < 1)
        throw std::runtime_error("its records do not fit into a block");
    headerSize_ = HeaderSize(header_);
    block_.assign(static_cast<size_t>(blockSize_), 0);
    file_.reset(std::fopen(path_.c_str(), "wb"));
    if (!file_)
        throw std::runtime_error(Failure("cannot create", path_));
    // The header's room; the header itself follows when the counts are known.
    const std::vector<unsigned char> room(static_cast<size_t>(headerSize_), 0);
    if (std::fwrite(room.data(), 1, room.size(), file_.get()) != room.size())
        throw std::runtime_error(Failure("cannot write", path_));
}

// A full block waits in memory until the next record arrives, because only then is it known that
// its link must point to a following block.
void BlockFile::Append(const unsigned char* record) {
    // Asking for inBlock_ > 0 keeps EndBlock from producing an empty block when no record has been
    // added yet.
    if (inBlock_ == perBlock_ || (inBlock_ > 0 && endBlock_)) {
        WriteBlock(false);
        inBlock_ = 0;
    }
    endBlock_ = false;
    if (inBlock_ == 0) {
        if (blocks_.size() == static_cast<size_t>(kMaxBlocks))
            throw std::runtime_error("it has more rows than a Paradox table holds");
        // The new entry is added only after the previous block is written, as WriteBlock takes its
        // block number from the size of this list.
        blocks_.push_back(
            {0, std::string(reinterpret_cast<const char*>(record), static_cast<size_t>(keySize_))});
    }
    std::memcpy(&block_[static_cast<size_t>(kBlockHeader + inBlock_ * recordSize_)], record,
                static_cast<size_t>(recordSize_));
    ++inBlock_;
    ++blocks_.back().records;
    ++records_;
}

// Only sets a flag. If no record follows, Close writes the current block as the last one and no
// empty block is added.
void BlockFile::EndBlock() {
    endBlock_ = true;
}

// Needs at least one record in the block. Blocks are numbered from 1, so the first gets 0 as its
// previous block and the last gets 0 as its next.
void BlockFile::WriteBlock(bool last) {
    const auto number = static_cast<uint32_t>(blocks_.size());
    Le16(&block_[0], last ? 0 : number + 1);
    Le16(&block_[2], number - 1);
    // Three records of 100 bytes are noted as 200; a single record is noted as 0.
    Le16(&block_[4], static_cast<uint32_t>((inBlock_ - 1) * recordSize_));
    // The buffer is reused, so a block that ends early would otherwise carry records of the block
    // before it.
    std::fill(block_.begin() + kBlockHeader + inBlock_ * recordSize_, block_.end(), 0);
    if (std::fwrite(block_.data(), 1, block_.size(), file_.get()) != block_.size())
        throw std::runtime_error(Failure("cannot write", path_));
}

// Must be the last call that writes: the file handle is given up here. An object destroyed without
// it leaves a file whose header is still zeros.
void BlockFile::Close(int32_t autoInc, uint16_t indexRoot, uint8_t indexLevels) {
    // Without any records no block is written and the file is the header alone.
    if (inBlock_ > 0)
        WriteBlock(true);
    header_.autoInc = autoInc;
    header_.indexRoot = indexRoot;
    header_.indexLevels = indexLevels;
    const auto head =
        HeaderBytes(header_, recordSize_, headerSize_, records_, static_cast<int>(blocks_.size()));
    // Released from its owner so that the result of fclose can be checked; FileCloser ignores it,
    // and buffered data may fail to reach the disk only at that point.
    std::FILE* file = file_.release();
    const bool ok = std::fseek(file, 0, SEEK_SET) == 0 &&
                    std::fwrite(head.data(), 1, head.size(), file) == head.size() &&
                    std::fflush(file) == 0;
    // fclose stands first so that the file is closed even when an earlier step failed.
    if ((std::fclose(file) != 0) || !ok)
        throw std::runtime_error(Failure("cannot write", path_));
}

// ---------------------------------------------------------------------------------
// MemoFile

MemoFile::MemoFile(const fs::path& path) : path_(path) {
    file_.reset(std::fopen(path_.c_str(), "wb"));
    if (!file_)
        throw std::runtime_error(Failure("cannot create", path_));
    // The header block, as pxlib writes it: block size 1 (4 KB), modification count 1,
    // the sizes of blocks and shared units, and the longest memo that shares a block.
    std::vector<unsigned char> head(kMemoBlock, 0);
    const unsigned char fixed[] = {0x00, 0x01, 0x00, 0x01, 0x00, 0x82, 0x73, 0x02,
                                   0x00, 0x29, 0x00, 0x00, 0x10, 0x00, 0x10, 0x00,
                                   0x10, 0x40, 0x00, 0x00, 0x08, 0x00};
    std::memcpy(head.data(), fixed, sizeof fixed);
    WriteAt(0, head.data(), head.size());
}

// Seeks each time because blocks are not written in order. If shared block 1 is still in memory, a
// long memo is written to block 2 onward, and block 1 is filled in later.
void MemoFile::WriteAt(uint64_t offset, const unsigned char* data, size_t size) {
    if (fseeko(file_.get(), static_cast<off_t>(offset), SEEK_SET) != 0 ||
        std::fwrite(data, 1, size, file_.get()) != size)
        throw std::runtime_error(Failure("cannot write", path_));
}

void MemoFile::FlushShared() {
    // Block 0 is the header, so 0 can stand for no shared block yet.
    if (sharedBlock_ != 0)
        WriteAt(uint64_t{sharedBlock_} * kMemoBlock, shared_.data(), shared_.size());
}

// The field is laid out as the in-row text, then place (4 bytes), size (4) and modification number
// (2). It must be zeroed beforehand, since short and empty texts leave part of it untouched, and
// must be at least kMemoPointerSize long, or the in-row length turns negative.
void MemoFile::Put(std::string_view text, int fieldLength, unsigned char* field) {
    const int leader = fieldLength - kMemoPointerSize;
    const size_t size = text.size();
    if (size == 0)
        return;  // empty: zero bytes
    std::memcpy(field, text.data(), std::min(size, static_cast<size_t>(leader)));
    unsigned char* pointer = field + leader;
    if (size > 0x7FFFFFFF)
        throw std::runtime_error("a memo is longer than a memo file holds");
    // Set for in-row memos too; their place and modification number remain zero.
    Le32(pointer + 4, static_cast<uint32_t>(size));
    if (size <= static_cast<size_t>(leader))
        return;  // all in the row: no place in the file
    // Each memo in the file has a modification number of its own, as pxlib numbers them.
    modification_ = modification_ == 0xFFFF ? 1 : modification_ + 1;
    // After 0xFFFF the count restarts at 1, so the number fits its 16 bits and is never 0.
    const uint32_t modification = modification_;
    uint32_t place;
    if (size > kSharedLimit) {
        // Blocks of its own: type 2, their count, the length, the modification number.
        const size_t blocks = (size + 9 + kMemoBlock - 1) / kMemoBlock;
        // The 9 bytes in front of the text count too: 4087 bytes fill one block exactly, 4088 need
        // two. The place keeps 12 of its 32 bits for the low part, which leaves 20 for the block
        // number.
        if (blocks > 0xFFFF || nextBlock_ + blocks >= (1u << 20))
            throw std::runtime_error("the memos are more than a memo file holds");
        std::vector<unsigned char> data(blocks * kMemoBlock, 0);
        data[0] = 2;
        Le16(&data[1], static_cast<uint32_t>(blocks));
        Le32(&data[3], static_cast<uint32_t>(size));
        Le16(&data[7], modification);
        std::memcpy(&data[9], text.data(), size);
        WriteAt(uint64_t{nextBlock_} * kMemoBlock, data.data(), data.size());
        // The low byte tells the two kinds apart: shared entries use 0 to 63, so 0xFF marks a memo
        // with its own blocks. Block 3 gives 0x30FF.
        place = nextBlock_ * kMemoBlock | 0xFF;
        nextBlock_ += static_cast<uint32_t>(blocks);
    } else {
        // Rounded up: 100 bytes take 7 units, the last holding 4 bytes.
        const int units = static_cast<int>((size + kUnit - 1) / kUnit);
        // A new block is begun when there is none, when its 64 entries are used up, or when the
        // text does not fit. Of 256 units 235 are left for text, so the longest sharing memo (128
        // units) fits into a fresh block, but two of them do not.
        if (sharedBlock_ == 0 || sharedCount_ == kSharedEntries ||
            kSharedFirstUnit + sharedUsed_ + units > kMemoBlock / kUnit) {
            FlushShared();
            if (nextBlock_ + 1 >= (1u << 20))
                throw std::runtime_error("the memos are more than a memo file holds");
            // The number is taken now although the block is written later, so that long memos
            // stored meanwhile land behind it.
            sharedBlock_ = nextBlock_++;
            shared_.assign(kMemoBlock, 0);
            shared_[0] = 3;
            Le16(&shared_[1], 1);
            sharedUsed_ = 0;
            sharedCount_ = 0;
        }
        // Entries are taken from the last one down, as pxlib takes them: the memo's
        // first unit, its units, the modification number, the bytes of its last unit.
        const int index = kSharedEntries - 1 - sharedCount_;
        const int first = kSharedFirstUnit + sharedUsed_;
        unsigned char* entry = &shared_[static_cast<size_t>(12 + index * 5)];
        entry[0] = static_cast<unsigned char>(first);
        entry[1] = static_cast<unsigned char>(units);
        Le16(entry + 2, modification);
        // A length that is a multiple of 16 fills its last unit, which is noted as 16 rather than
        // 0.
        entry[4] = static_cast<unsigned char>(size % kUnit == 0 ? kUnit : size % kUnit);
        std::memcpy(&shared_[static_cast<size_t>(first * kUnit)], text.data(), size);
        sharedUsed_ += units;
        ++sharedCount_;
        // The first memo in shared block 1 has entry 63, which gives 0x103F.
        place = sharedBlock_ * kMemoBlock | static_cast<uint32_t>(index);
    }
    Le32(pointer, place);
    Le16(pointer + 8, modification);
}

// The last shared block exists only in memory until this point. As in BlockFile::Close, the handle
// is released so that a failing fclose is noticed.
void MemoFile::Close() {
    FlushShared();
    std::FILE* file = file_.release();
    const bool ok = std::fflush(file) == 0;
    if (std::fclose(file) != 0 || !ok)
        throw std::runtime_error(Failure("cannot write", path_));
}

// ---------------------------------------------------------------------------------
// TableWriter

TableWriter::TableWriter(const Paths& paths, std::string tableName, std::vector<Field> fields,
                         int keyFields)
    : paths_(paths),
      fields_(fields),
      keyFields_(keyFields),
      table_(paths.db, HeaderInfo{static_cast<uint8_t>(keyFields > 0 ? 0 : 2), tableName, fields,
                                  keyFields, TableBlockKB(RecordSizeOf(fields))}) {
    int offset = 0;
    for (const auto& f : fields_) {
        offsets_.push_back(offset);
        offset += f.length;
        // All memo fields share one memo file, which is created only if the table has such a
        // field.
        if (f.type == Type::Memo && !memos_)
            memos_ = std::make_unique<MemoFile>(paths_.mb);
    }
    // The key is made of the leading fields, so its bytes are simply the start of the record.
    for (int i = 0; i < keyFields_; ++i)
        keySize_ += fields_[static_cast<size_t>(i)].length;
    record_.assign(static_cast<size_t>(offset), 0);
}

// Needed before each further record: Append keeps the buffer, and the setters do not erase what a
// longer earlier text left behind.
void TableWriter::Clear() {
    std::fill(record_.begin(), record_.end(), 0);
}

void TableWriter::SetInteger(size_t field, int64_t value) {
    PutInteger(fields_[field].type, value, &record_[static_cast<size_t>(offsets_[field])]);
}

void TableWriter::SetNumber(size_t field, double value) {
    PutNumber(value, &record_[static_cast<size_t>(offsets_[field])]);
}

// Longer text is cut at the field's length; shorter text relies on the zeros from Clear as
// padding.
void TableWriter::SetText(size_t field, std::string_view bytes) {
    std::memcpy(&record_[static_cast<size_t>(offsets_[field])], bytes.data(),
                std::min(bytes.size(), static_cast<size_t>(fields_[field].length)));
}

// Only for a memo field, as the memo file does not exist in a table without one. Text too long for
// the row enters that file at once, before the record is appended.
void TableWriter::SetMemo(size_t field, std::string_view text) {
    memos_->Put(text, fields_[field].length, &record_[static_cast<size_t>(offsets_[field])]);
}

void TableWriter::Append() {
    if (keyFields_ > 0) {
        // Keys are compared as raw bytes, which follows numeric order because of the coding in
        // PutInteger and PutNumber. Equal keys are refused as well, so keys stay unique and each
        // block's first key is its lowest, as the index needs.
        std::string key(reinterpret_cast<const char*>(record_.data()),
                        static_cast<size_t>(keySize_));
        if (any_ && key <= lastKey_)
            throw std::logic_error("the rows of a keyed table come in the order of its key");
        lastKey_ = std::move(key);
    }
    any_ = true;
    table_.Append(record_.data());
}

void TableWriter::Close(int32_t autoInc) {
    table_.Close(autoInc);
    if (memos_)
        memos_->Close();
    if (keyFields_ > 0) {
        const std::vector<Field> keys(fields_.begin(), fields_.begin() + keyFields_);
        // Comes after the last Append because it needs the final record counts and first keys; the
        // block list outlives the closed table file.
        WritePrimaryIndex(paths_.px, table_.TableName(), keys, table_.Blocks());
    }
}

}  // namespace dbr::paradox
