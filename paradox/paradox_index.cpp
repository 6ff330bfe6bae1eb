/*
 * Builds a table's primary index from the block list that the finished table file kept in memory,
 * so no data block is read back. It picks a block size, writes the root entries first when two
 * levels are needed, then one entry per data block, all through a BlockFile whose records are the
 * entries.
 */
#include "paradox/paradox_index.h"

#include <cstring>
#include <stdexcept>

namespace dbr::paradox {

void WritePrimaryIndex(const std::filesystem::path& path, const std::string& tableName,
                       const std::vector<Field>& keyFields,
                       const std::vector<BlockFile::Block>& blocks) {
    size_t keySize = 0;
    for (const auto& f : keyFields)
        keySize += static_cast<size_t>(f.length);
    // Each entry: the key, then three Shorts: block number, records, 0.
    const size_t entrySize = keySize + 6;
    const size_t count = blocks.size();
    // The smallest block that takes every entry in two levels at most.
    int blockKB = 0;
    // This must equal the capacity BlockFile works out for the same entry size, since the root's
    // block numbers rest on it.
    size_t perBlock = 0;
    for (int kb : {2, 4, 8, 16, 32}) {
        perBlock = (static_cast<size_t>(kb) * 1024 - 6) / entrySize;
        // With a 4-byte key an entry takes 10 bytes, so a 2 KB block holds 2042 / 10 = 204 entries
        // and two levels reach 204 * 204 = 41616 data blocks.
        if (perBlock > 0 && (count + perBlock - 1) / perBlock <= perBlock) {
            blockKB = kb;
            break;
        }
    }
    if (blockKB == 0)
        throw std::runtime_error("it has more blocks than a primary index of two levels holds");

    HeaderInfo header;
    header.fileType = 1;
    header.tableName = tableName;
    header.fields = keyFields;
    header.blockKB = blockKB;
    BlockFile index(path, header);
    std::vector<unsigned char> entry(entrySize, 0);
    auto append = [&](const std::string& key, size_t block, int64_t records) {
        // The count is stored in a Short, which ends at 32767.
        if (records > 32767)
            throw std::runtime_error("it has more rows than a primary index of two levels holds");
        std::memcpy(entry.data(), key.data(), keySize);
        PutInteger(Type::Short, static_cast<int64_t>(block), &entry[keySize]);
        PutInteger(Type::Short, records, &entry[keySize + 2]);
        PutInteger(Type::Short, 0, &entry[keySize + 4]);
        index.Append(entry.data());
    };

    const bool twoLevels = count > perBlock;
    if (twoLevels) {
        // The root: one entry for each index block of the level below, which are the
        // blocks 2, 3, ... of the file.
        for (size_t first = 0, block = 2; first < count; first += perBlock, ++block) {
            // With 204 entries per block, 500 data blocks give three root entries, for index
            // blocks 2, 3 and 4.
            int64_t records = 0;
            for (size_t i = first; i < count && i < first + perBlock; ++i)
                records += blocks[i].records;
            append(blocks[first].firstKey, block, records);
        }
        // The root is rarely full, and without this the first lower entries would land in it.
        index.EndBlock();
    }
    for (size_t i = 0; i < count; ++i) {
        append(blocks[i].firstKey, i + 1, blocks[i].records);
        if ((i + 1) % perBlock == 0)
            index.EndBlock();
    }
    if (count == 0)
        index.Close(1);
    else
        index.Close(1, 1, twoLevels ? 2 : 1);
}

}  // namespace dbr::paradox
