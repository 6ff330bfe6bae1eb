#include <string>

#include "database/engine/backend.h"

namespace dbr {

void ReadInKeyOrder(SqlConnection& conn, std::string_view table,
                    const std::vector<std::string>& columns, std::size_t keyColumn,
                    std::size_t pageRows, const std::function<void(std::vector<SqlRow>&)>& page) {
    if (keyColumn >= columns.size())
        throw EngineError("the key column is not among the columns read");
    std::string list;
    for (const std::string& column : columns) {
        if (!list.empty())
            list += ", ";
        list += QuoteIdentifier(column);
    }
    const std::string key = QuoteIdentifier(columns[keyColumn]);
    const std::string from = "SELECT " + list + " FROM " + QuoteIdentifier(table);
    const std::string order = " ORDER BY " + key + " LIMIT " + std::to_string(pageRows);
    // The first page from the table's start, each later one after the last key read: an
    // index seek per page, whatever the table's size, and no key value assumed to lie
    // below all others.
    const std::string first = from + " WHERE " + key + " IS NOT NULL" + order;
    const std::string next = from + " WHERE " + key + " > " + conn.Placeholder(1) + order;
    std::optional<std::string> last;
    for (;;) {
        std::vector<SqlRow> rows =
            last ? conn.Query(next, {SqlValue(std::stoll(*last))}) : conn.Query(first, {});
        if (rows.empty())
            return;
        const bool full = rows.size() >= pageRows;
        last = rows.back()[keyColumn];
        page(rows);
        if (!full || !last)
            return;
    }
}

}  // namespace dbr
