#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "paradox/paradox_writer.h"

namespace dbr::paradox {

// Writes the primary index (.PX) of a keyed table whose data blocks, in the order of
// the key, are `blocks`: an entry for each data block (the key fields of its first
// record, the block's number, its records), and when those entries fill more than one
// index block, a root block before them with an entry for each of those blocks (its
// first key, its number, the records below it). The root is the first block of the
// chain, where pxlib's PX_read_primary_index looks for it. Throws std::runtime_error
// when the file cannot be written or the table is too large for two levels.
void WritePrimaryIndex(const std::filesystem::path& path, const std::string& tableName,
                       const std::vector<Field>& keyFields,
                       const std::vector<BlockFile::Block>& blocks);

}  // namespace dbr::paradox
