#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/engine/backend.h"

namespace dbr {

// The table engine's column types.
enum class FieldType { Alpha, Short, Long, AutoInc, Memo, Logical, Date, Time, DateTime, Float };

std::string_view FieldTypeName(FieldType type);

struct ColumnSchema {
    std::string name;
    FieldType type = FieldType::Alpha;
    int size = 0;  // characters of an Alpha column, in-row bytes of a Memo column
};

struct IndexColumn {
    std::string name;
    bool caseInsensitive = false;
    bool descending = false;
};

struct IndexSchema {
    std::string name;     // the engine's index name, e.g. "PatNa"
    std::string sqlName;  // the database's name, "<table>/<index>"
    bool unique = false;
    std::vector<IndexColumn> columns;
};

struct TableSchema {
    std::string name;
    std::vector<ColumnSchema> columns;
    std::vector<IndexSchema> indexes;

    const ColumnSchema* FindColumn(std::string_view name) const;  // without regard to case
    const IndexSchema* FindIndex(std::string_view name) const;    // without regard to case
    // The AutoInc column, the row's key that never changes; nullptr when there is none.
    const ColumnSchema* KeyColumn() const;
};

// The tables of a database, read from the schema's SQL text. The text holds
// CREATE TABLE and CREATE INDEX statements in the engine's own column types (ALPHA(n),
// SHORT, LONG, AUTOINC, MEMO(n), LOGICAL, DATE, TIME, DATETIME, FLOAT) and marks
// case-insensitive index fields as NOCASE("column"); index names are written
// "<table>/<index>". The same text gives the DDL for each backend.
class SchemaCatalog {
  public:
    static SchemaCatalog Parse(std::string_view sql);

    const TableSchema* FindTable(std::string_view name) const;  // without regard to case
    const std::vector<TableSchema>& tables() const { return tables_; }

    // The CREATE TABLE and CREATE INDEX statements of one table for a backend.
    std::vector<std::string> CreateStatements(const TableSchema& table, SqlDialect dialect) const;

  private:
    std::vector<TableSchema> tables_;
};

// Creates the table with its indexes, in one transaction, unless a table of that name
// exists; an existing table is never changed. Returns true when it was created.
bool CreateTableIfMissing(SqlConnection& conn, const SchemaCatalog& catalog,
                          const TableSchema& table);

// The SQL expression of a column compared without regard to ASCII case.
std::string FoldedExpression(const std::string& quotedExpr, SqlDialect dialect);
// The expression as a value that holds the small letters `smalls` (beyond ASCII) compares
// with every letter of code page 1252 in its small form (see Cp1252Lower): the capitals
// of those letters replaced by them (no other capital can match one of the value), then
// ASCII folded. No index serves it. SQLite nests at most 24 replacements; a value of
// more such letters than that (no name has them) compares the rest as they are.
std::string LetterFoldedExpression(const std::string& quotedExpr, SqlDialect dialect,
                                   std::string_view smalls);

}  // namespace dbr
