/*
 * Ends a pending edit of a table before flushing it, so no row is left half edited at the flush.
 */
#include "database/table_helpers.h"

namespace dbr {

void SaveTableChanges(Table& table) {
    table.FlushBuffers();
}

void FlushTable(Table& table) {
    if (table.State() == DataSetState::Edit || table.State() == DataSetState::Insert) {
        if (table.Modified()) {
            table.Post();
        } else {
            table.Cancel();
        }
    }
    SaveTableChanges(table);
}

}  // namespace dbr
