#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/engine/backend.h"
#include "database/engine/schema_catalog.h"
#include "database/engine/session.h"
#include "platform/dates.h"

namespace dbr {

class Table;

struct DateTime {
    Date date;
    TimeOfDay time;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

enum class DataSetState { Inactive, Browse, Edit, Insert };

// A data source: the link through which a detail table follows its master table.
class DataSource {
  public:
    explicit DataSource(std::string name = {}) : Name(std::move(name)) {}
    DataSource(const DataSource&) = delete;
    DataSource& operator=(const DataSource&) = delete;
    ~DataSource();

    std::string Name;
    bool AutoEdit = true;

    Table* DataSet() const { return dataSet_; }
    void SetDataSet(Table* table);

  private:
    friend class Table;
    Table* dataSet_ = nullptr;
    std::vector<Table*> details_;
};

// A typed field object of a table, named after its column. Values are read and
// written as text, integer, date-time, real number or boolean; a date's text is in
// the program's short date format. Writing requires the table to be in edit or
// insert state; an AutoInc field is read-only.
class Field {
  public:
    Field(Table& table, std::string objectName, std::string fieldName);

    const std::string& Name() const { return objectName_; }  // the field object's name
    const std::string& FieldName() const { return fieldName_; }
    FieldType DataType() const { return type_; }
    int Size() const { return size_; }  // declared size (Alpha, Memo), else 0
    bool ReadOnly() const { return type_ == FieldType::AutoInc; }

    // Presentation settings of the field object; the engine does nothing with them.
    std::string DisplayLabel;
    std::string EditMask;
    int DisplayWidth = 0;
    bool Visible = true;

    // Null, or an empty text.
    bool IsNull() const;
    std::string AsString() const;
    // A text longer than an Alpha column is cut to its size. An empty text empties the
    // field. Throws EngineError when the text does not convert to the field's type.
    void SetAsString(std::string_view text);
    int32_t AsInteger() const;
    void SetAsInteger(int32_t value);
    DateTime AsDateTime() const;
    void SetAsDateTime(const DateTime& value);
    double AsFloat() const;
    void SetAsFloat(double value);
    bool AsBoolean() const;
    void SetAsBoolean(bool value);
    void Clear();
    // A memo's lines: each line ended by CR LF.
    std::vector<std::string> Lines() const;
    void SetLines(const std::vector<std::string>& lines);

    // The value in the engine's storage form: text, decimal integer, "1"/"0",
    // "yyyy-mm-dd", "hh:mm:ss", "yyyy-mm-dd hh:mm:ss"; nullopt for null.
    const std::optional<std::string>& StoredValue() const;

  private:
    friend class Table;
    void CheckWritable() const;
    void Store(std::optional<std::string> value);

    Table& table_;
    std::string objectName_;
    std::string fieldName_;
    FieldType type_ = FieldType::Alpha;
    int size_ = 0;
    int column_ = -1;  // position in the table's select list while open
    std::optional<std::string> value_;
    bool changed_ = false;
};

struct LocateOptions {
    bool caseInsensitive = false;  // ASCII letters folded
    // With caseInsensitive: every letter of code page 1252 folded (Ü = ü, Š = š), as
    // names are looked up.
    bool everyLetter = false;
};

// One lookup of Table::LocateMany: the values of the fields and, for a detail table, the
// values its range would have (the master's fields, as text) when the lookup is made.
struct LocateRequest {
    std::vector<std::string> values;
    std::vector<std::optional<std::string>> range;
};

// A table component: a cursor over the rows of one table in the order of an index,
// positioned on one current row, with an edit buffer. The cursor never loads the
// table: moving, refreshing and locating each run one indexed statement that reads a
// few rows. Each post is its own committed statement unless a Transaction of the
// table's database is open.
class Table {
  public:
    Table(Session& session, std::string name);
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table();

    const std::string& Name() const { return name_; }
    Session& session() { return session_; }

    // Design settings; change them while the table is closed (the index also while open).
    std::string DatabaseName;
    std::string TableName;
    void SetIndexName(std::string indexName);
    const std::string& IndexName() const { return indexName_; }
    // Semicolon-separated field names; empty when the table is ordered by an index name.
    void SetIndexFieldNames(std::string fieldNames);
    const std::string& IndexFieldNames() const { return indexFieldNames_; }
    // Makes the table a detail of the data source's table: it shows only the rows whose
    // leading index fields equal the master's `masterFields` (semicolon-separated).
    void SetMasterSource(DataSource* source, std::string masterFields);

    // Declares a field object. A table with field objects exposes only those columns;
    // one without exposes every column of its table.
    Field& AddField(std::string objectName, std::string fieldName);

    // Record events.
    std::function<void(Table&)> BeforeInsert;
    std::function<void(Table&)> OnNewRecord;
    std::function<void(Table&)> BeforePost;
    std::function<void(Table&)> AfterPost;
    std::function<void(Table&)> AfterOpen;

    bool Active() const { return state_ != DataSetState::Inactive; }
    DataSetState State() const { return state_; }
    // Throws EngineError: unknown database, table missing, refused password, ...
    void Open();
    // Unposted changes are dropped.
    void Close();

    // Re-reads the current row by its key (rows written by other programs are seen);
    // when it is gone, moves on to the next row. Called by the before-insert event, it
    // reads the row only when something looks at it (a field, Eof, Next, Edit, ...) before
    // the new row replaces it.
    void Refresh();
    void First();
    void Next();
    bool Eof() const;
    bool Bof() const;
    bool IsEmpty() const;

    // Enters insert state with an empty row, raising before-insert and new-record. A
    // detail's link fields take the master's values.
    void Append();
    void Edit();
    // Writes the row (INSERT or UPDATE by key), raising before-post and after-post.
    void Post();
    // Posts the row without reading it back: the INSERT or UPDATE may go with the
    // connection's next statement (see SqlConnection::Defer), and a failure of it is
    // raised there. After an insert (whose key stays unknown) the cursor owes its
    // position, the range's first row, read when something looks at it; after an edit it
    // stays on the row, as written.
    void PostDeferred();
    void Cancel();
    bool Modified() const { return modified_; }
    // Shows all rows until the master moves or the table is opened again.
    void CancelRange();
    // How many rows the table shows: a detail table counts the rows of its master's
    // current row (every row once its range is cancelled). One counting statement; an
    // unposted insert is not counted.
    int64_t RecordCount();

    // Moves to the first row, in index order, whose fields equal the values (exact;
    // case-insensitive text comparison on request). An empty value matches an empty
    // column. Leaves the cursor where it was when no row matches.
    bool Locate(std::string_view fieldNames, const std::vector<std::string>& values,
                LocateOptions options = {});

    // For each request, the row that Locate(fieldNames, request.values, options) finds
    // with the table's range at request.range, or nullopt: the same lookups, made at once
    // in the current index order (PostgreSQL: on text and integer columns, the requests of
    // one statement text as one statement over arrays of their values, all in one
    // exchange). Moves nothing.
    std::vector<std::optional<SqlRow>> LocateMany(std::string_view fieldNames,
                                                  const std::vector<LocateRequest>& requests,
                                                  LocateOptions options = {});
    // For each of these ranges of a detail table (the values its range would have, as in
    // LocateRequest), its rows in the current index order, at most `limit` of them: what
    // First and Next would walk through, read at once (PostgreSQL sends the statements in
    // one exchange). Moves nothing.
    std::vector<std::vector<SqlRow>> RowsOfRanges(
        const std::vector<std::vector<std::optional<std::string>>>& ranges, int limit);
    // Moves the cursor onto a row that LocateMany found, as Locate would have; the row
    // must lie within the table's current range.
    void ShowRow(SqlRow row);
    // The current row as ShowRow takes it; nullopt on an empty range.
    const std::optional<SqlRow>& CurrentRow();
    // The value of a field in a row that LocateMany found (stored form, as
    // Field::StoredValue gives it).
    const std::optional<std::string>& ValueIn(const SqlRow& row, std::string_view fieldName);

    Field& FieldByName(std::string_view fieldName);
    Field* FindField(std::string_view fieldName);
    const std::vector<std::unique_ptr<Field>>& Fields() const { return fields_; }

    // Suspends and resumes the notification of attached controls and detail tables.
    void DisableControls() { ++disableCount_; }
    void EnableControls();
    bool ControlsDisabled() const { return disableCount_ > 0; }

    // Writes cached changes. Every post is committed as it happens, so nothing waits.
    void FlushBuffers();

    Database& database();

    // A detail table follows its master lazily: when the master moves, the detail only
    // notes it, and reads its first row when something looks at its row (a field, Eof,
    // Next, Edit, ...). A Locate within the new range needs no first row at all. Settle
    // reads what is owed; true when it moved the cursor.
    bool Settle();

  private:
    friend class Field;
    friend class DataSource;

    struct OrderColumn {
        std::string name;
        int column = -1;  // position in the select list
        FieldType type = FieldType::Alpha;
        bool caseInsensitive = false;
        bool descending = false;
    };

    void CheckActive() const;
    void CheckBrowseMode();
    void ResolveOrder();
    void Reorder(std::string indexName, std::string fieldNames);
    std::vector<SqlRow> Fetch(const std::string& extraWhere, std::vector<SqlValue> params,
                              int limit);
    std::string SelectSql() const;
    std::string OrderSql() const;
    std::string RangeSql(std::vector<SqlValue>& params) const;
    std::string RangeSqlFor(const std::vector<std::optional<std::string>>& values,
                            std::vector<SqlValue>& params) const;
    // The term of a Locate that compares a text field with every letter folded.
    std::string EveryLetterFoldedTerm(const std::string& col, const std::string& value,
                                      std::vector<SqlValue>& params) const;
    // The WHERE text of a Locate, with its parameters; `range` the range's values.
    std::string LocateWhere(std::string_view fieldNames, const std::vector<std::string>& values,
                            LocateOptions options,
                            const std::vector<std::optional<std::string>>& range,
                            std::vector<SqlValue>& params);
    std::string FetchSql(const std::string& where, int limit) const;
    // The statement of a Locate of one row, with its parameters: its text taken again
    // when fields, case rule, which values are null and the order are those of an
    // earlier one (see locateStatements_).
    const std::string& LocateStatement(std::string_view fieldNames,
                                       const std::vector<std::string>& values,
                                       LocateOptions options, std::vector<SqlValue>& params);
    // The INSERT of the row being inserted, with its parameters.
    std::string InsertSql(std::vector<SqlValue>& params) const;
    // The UPDATE of the changed fields of the row being edited; empty when none changed.
    std::string UpdateSql(std::vector<SqlValue>& params) const;
    std::string AfterSql(const SqlRow& row, std::vector<SqlValue>& params) const;
    std::string Param(std::vector<SqlValue>& params, SqlValue v, bool folded) const;
    SqlValue Bindable(FieldType type, const std::optional<std::string>& stored) const;
    SqlRow Normalize(SqlRow row) const;
    void SetCurrent(std::optional<SqlRow> row);
    void LoadFields();
    void DataChanged();
    void MasterChanged();
    void SettleRange();
    void FirstNow();
    bool Pending() const { return positionPending_ || rangePending_; }
    std::vector<std::optional<std::string>> MasterValues() const;

    Session& session_;
    std::string name_;
    std::string indexName_;
    std::string indexFieldNames_;
    DataSource* masterSource_ = nullptr;
    std::vector<std::string> masterFields_;
    std::vector<DataSource*> sources_;  // data sources whose data set this table is

    std::vector<std::unique_ptr<Field>> fields_;
    bool declaredFields_ = false;

    // While open:
    Database* db_ = nullptr;
    const TableSchema* schema_ = nullptr;
    std::vector<const ColumnSchema*> select_;
    int keyColumn_ = -1;
    std::vector<OrderColumn> order_;
    // The statement parts that depend only on the columns and the order, made when the
    // order is resolved.
    std::string selectSql_;
    std::string orderSql_;
    std::string returningSql_;
    // Orders resolved since the table was opened, by index name and field list: a
    // lookup that switches the order and back resolves nothing again.
    struct ResolvedOrder {
        std::vector<const ColumnSchema*> select;
        std::vector<int> fieldColumns;
        int keyColumn = -1;
        std::vector<OrderColumn> order;
        std::string selectSql, orderSql, returningSql;
        uint64_t number = 0;
    };
    std::vector<std::pair<std::string, ResolvedOrder>> resolvedOrders_;
    // The number of the order resolved last; a new one for every order resolved anew.
    uint64_t orderNumber_ = 0;
    uint64_t ordersResolved_ = 0;
    // Locate statements made so far (a few), by what their text depends on.
    struct LocateStatementText {
        std::string key;
        std::string sql;
    };
    std::vector<LocateStatementText> locateStatements_;
    std::size_t nextLocateStatement_ = 0;  // the one replaced next when there are enough
    std::string locateKey_;                // the buffer of the next key
    std::string uncachedLocate_;           // the text of the last one not kept
    // The last insert's statement and the fields it writes (by their place in fields_),
    // and the buffer of the next one's.
    std::string insertSql_;
    std::vector<size_t> insertFields_;
    std::vector<size_t> insertFieldsNow_;
    DataSetState state_ = DataSetState::Inactive;
    std::optional<SqlRow> row_;
    std::deque<SqlRow> ahead_;
    bool eof_ = true;
    bool bof_ = true;
    bool modified_ = false;
    int disableCount_ = 0;
    bool rangeCancelled_ = false;
    bool rangeActive_ = false;
    std::vector<std::optional<std::string>> rangeValues_;
    // The range is current, but the cursor has not moved to its first row yet.
    bool positionPending_ = false;
    // The master moved while its own row was still owed: the range is to be taken from
    // the master once it has settled, and the cursor moves to the range's first row.
    bool rangePending_ = false;
    // Refresh was called: the current row is read again when something looks at it.
    bool refreshPending_ = false;
    bool appending_ = false;  // the before-insert event runs
    void RefreshNow();
};

// The storage form of a text for a column type (see Field::StoredValue); nullopt for
// an empty text of a non-text column. Throws EngineError when the text does not
// convert.
std::optional<std::string> StoredFromText(FieldType type, std::string_view text,
                                          const DateFormat& format);

// The name of a field object: the component name followed by the field name without
// its blanks, hyphens and full stops ("QueueTable" + "Erledigt Zeit").
std::string FieldObjectName(std::string_view component, std::string_view fieldName);

}  // namespace dbr
