#pragma once

#include "database/engine/table.h"

namespace dbr {

// Has the engine write the cached changes of one open table to disk at once.
void SaveTableChanges(Table& table);

// Leaves edit or insert state (posting the row when it was modified, cancelling it
// otherwise), then SaveTableChanges.
void FlushTable(Table& table);

}  // namespace dbr
