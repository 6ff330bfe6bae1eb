/*
 * Gives the program a movable cursor over one database table and turns each move, search and edit
 * into short SQL statements. Open finds the schema and lets ResolveOrder build the column list and
 * sort order that the other statements share; reads then put a row into row_ and its fields, while
 * ahead_ holds rows that Next has read early. A table can follow a master through a DataSource:
 * DataChanged on the master calls MasterChanged on its details, which mostly just note that a
 * range or a first row is owed. Settle pays that debt, so code must settle before it trusts row_,
 * eof_ or bof_.
 */
#include "database/engine/table.h"

#include <algorithm>
#include <map>
#include <utility>

#include "platform/text.h"

namespace dbr {

namespace {

// Rows that Next reads ahead in one statement.
constexpr int kWindow = 32;

// Blank names are dropped, so "A; ;B" gives A and B, and an empty list gives no names.
// LocateStatement walks its field list by the same rule and has to stay in step with this.
std::vector<std::string> SplitFieldList(std::string_view list) {
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find(';', pos);
        if (end == std::string_view::npos)
            end = list.size();
        std::string_view name = TrimBlanks(list.substr(pos, end - pos));
        if (!name.empty())
            names.emplace_back(name);
        // After the last name end is list.size(), so pos becomes one more than the size and the
        // loop ends.
        pos = end + 1;
    }
    return names;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += sep;
        out += parts[i];
    }
    return out;
}

// Both kinds are searched with optional case folding, and Bindable turns their nulls into empty
// texts.
bool IsText(FieldType t) {
    return t == FieldType::Alpha || t == FieldType::Memo;
}

// The PostgreSQL array type that carries one parameter of many lookups, or empty when
// their values are not all of one kind (null aside) that compares with the columns as the
// parameter itself would: texts, integers.
std::string ArrayType(const std::vector<std::vector<SqlValue>>& params, size_t position,
                      const std::vector<size_t>& requests) {
    // A parameter that is null in all the requests keeps this type, and its array then holds NULL
    // elements alone.
    std::string type = "text";
    bool typed = false;
    for (const size_t r : requests) {
        const SqlValue& v = params[r][position];
        const char* kind = std::holds_alternative<std::monostate>(v) ? nullptr
                           : std::holds_alternative<int64_t>(v)      ? "bigint"
                           : std::holds_alternative<std::string>(v)  ? "text"
                                                                     : "";
        if (kind == nullptr)
            continue;
        // An empty result makes LocateMany send the group as separate statements. It comes from a
        // value that is neither null, integer nor text, such as a double, or from integers mixed
        // with texts.
        if (*kind == '\0' || (typed && type != kind))
            return {};
        type = kind;
        typed = true;
    }
    return type;
}

// An array literal of the values of one parameter of many lookups (each text ending at its
// first NUL, as a parameter of its own would).
std::string ArrayLiteral(const std::vector<std::vector<SqlValue>>& params, size_t position,
                         const std::vector<size_t>& requests) {
    // Texts are quoted so that an empty text, a comma or the word NULL stays a plain value. The
    // integers 5 and null give {5,NULL}, and the text a"b gives {"a\"b"}.
    std::string literal = "{";
    for (const size_t r : requests) {
        // Any element, even an empty text with its two quotes, makes the literal longer than the
        // opening brace, so the length tells whether a comma is due.
        if (literal.size() > 1)
            literal += ',';
        const SqlValue& v = params[r][position];
        if (const auto* n = std::get_if<int64_t>(&v)) {
            literal += std::to_string(*n);
        } else if (const auto* text = std::get_if<std::string>(&v)) {
            literal += '"';
            for (const char c : UpToNul(*text)) {
                if (c == '"' || c == '\\')
                    literal += '\\';
                literal += c;
            }
            literal += '"';
        } else {
            literal += "NULL";
        }
    }
    return literal + "}";
}

// The statement text with each parameter $i in place of the column r.pi.
std::string ParametersAsColumns(const std::string& sql) {
    std::string out;
    out.reserve(sql.size() + 32);
    for (size_t i = 0; i < sql.size(); ++i) {
        if (sql[i] == '$' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
            // Only the dollar sign is replaced here; the digits are copied by the following turns
            // of the loop, so $12 becomes r.p12.
            out += "r.p";
            continue;
        }
        out += sql[i];
    }
    return out;
}

}  // namespace

// The details drop their pointer to this source before it goes, and SetDataSet(nullptr) takes it
// off its table's list, so neither side keeps a dangling pointer.
DataSource::~DataSource() {
    for (Table* detail : details_)
        detail->masterSource_ = nullptr;
    SetDataSet(nullptr);
}

// Keeps dataSet_ and the table's sources_ list in agreement. The details are not told of the new
// master here; they take its values at their next Open or when that master next reports a change.
void DataSource::SetDataSet(Table* table) {
    if (dataSet_) {
        auto& s = dataSet_->sources_;
        s.erase(std::remove(s.begin(), s.end(), this), s.end());
    }
    dataSet_ = table;
    if (dataSet_)
        dataSet_->sources_.push_back(this);
}

Table::Table(Session& session, std::string name) : session_(session), name_(std::move(name)) {}

// Unlinks in both directions: from the source this table follows, and from the sources that show
// it, whose details then find no master.
Table::~Table() {
    if (masterSource_) {
        auto& d = masterSource_->details_;
        d.erase(std::remove(d.begin(), d.end(), this), d.end());
    }
    for (DataSource* s : sources_)
        s->dataSet_ = nullptr;
}

// Open sets db_, so a closed table has no database to hand out.
Database& Table::database() {
    CheckActive();
    return *db_;
}

void Table::CheckActive() const {
    if (state_ == DataSetState::Inactive)
        throw EngineError(name_ + ": Cannot perform this operation on a closed dataset");
}

// Master fields pair by position with the leading columns of the sort order, not by name. The link
// alone sets no range; Open or MasterChanged reads the values.
void Table::SetMasterSource(DataSource* source, std::string masterFields) {
    if (masterSource_) {
        auto& d = masterSource_->details_;
        d.erase(std::remove(d.begin(), d.end(), this), d.end());
    }
    masterSource_ = source;
    masterFields_ = SplitFieldList(masterFields);
    if (masterSource_)
        masterSource_->details_.push_back(this);
}

// The first declared field throws away those an earlier Open made from the schema; from then on
// Open keeps the declared list and fills in just type and size. Each field has its own allocation,
// so the returned reference survives later additions.
Field& Table::AddField(std::string objectName, std::string fieldName) {
    if (Active())
        throw EngineError(name_ + ": Cannot add a field to an open dataset");
    if (!declaredFields_)
        fields_.clear();
    declaredFields_ = true;
    fields_.push_back(std::make_unique<Field>(*this, std::move(objectName), std::move(fieldName)));
    return *fields_.back();
}

Field* Table::FindField(std::string_view fieldName) {
    for (auto& f : fields_) {
        if (EqualsNoCase(f->FieldName(), fieldName))
            return f.get();
    }
    return nullptr;
}

Field& Table::FieldByName(std::string_view fieldName) {
    Field* f = FindField(fieldName);
    if (!f)
        throw EngineError(name_ + ": Field '" + std::string(fieldName) + "' not found");
    return *f;
}

// Opening an open table does nothing. The checks on database, schema, key column and fields come
// before the state changes, so a failure in them leaves the table closed.
void Table::Open() {
    if (Active())
        return;
    Database& db = session_.DatabaseFor(DatabaseName);
    const TableSchema* ts = session_.schema().FindTable(TableName);
    if (!ts || !db.TableExists(ts->name))
        throw EngineError("Table does not exist. Table: " + TableName);
    if (!ts->KeyColumn())
        throw EngineError("Table has no key column. Table: " + TableName);
    if (declaredFields_) {
        for (auto& f : fields_) {
            const ColumnSchema* col = ts->FindColumn(f->fieldName_);
            if (!col)
                throw EngineError(name_ + ": Field '" + f->fieldName_ + "' not found");
            f->type_ = col->type;
            f->size_ = col->size;
        }
    } else {
        // Without declared fields the list is rebuilt at each opening, so a Field reference taken
        // during an earlier opening is no longer valid.
        fields_.clear();
        for (const auto& col : ts->columns) {
            auto f = std::make_unique<Field>(*this, FieldObjectName(name_, col.name), col.name);
            f->type_ = col.type;
            f->size_ = col.size;
            fields_.push_back(std::move(f));
        }
    }
    db_ = &db;
    schema_ = ts;
    // The kept orders and statement texts belong to the schema and database of the previous
    // opening. The empty insertSql_ makes the next insert build its text anew.
    resolvedOrders_.clear();
    locateStatements_.clear();
    insertSql_.clear();
    ResolveOrder();
    // Each master field needs an order column to compare with. The key counts too: an order on one
    // other column has two columns once ResolveOrder has added the key.
    if (masterFields_.size() > order_.size())
        throw EngineError(name_ + ": Master fields do not match the index fields");
    // First refuses a closed table, so the state has to change before the first read; the handler
    // below takes it back if that read fails.
    state_ = DataSetState::Browse;
    rangeCancelled_ = false;
    rangeActive_ = false;
    positionPending_ = false;
    rangePending_ = false;
    Table* master = masterSource_ ? masterSource_->dataSet_ : nullptr;
    if (master && master->Active() && !masterFields_.empty()) {
        rangeValues_ = MasterValues();
        rangeActive_ = true;
    }
    try {
        First();
    } catch (...) {
        state_ = DataSetState::Inactive;
        row_.reset();
        throw;
    }
    if (AfterOpen)
        AfterOpen(*this);
}

// An edit in progress is dropped, not posted. The details are told last, when this table already
// counts as closed, so a detail with a range gives it up and shows all its rows.
void Table::Close() {
    if (!Active())
        return;
    state_ = DataSetState::Inactive;
    row_.reset();
    ahead_.clear();
    refreshPending_ = false;
    for (auto& f : fields_) {
        f->value_.reset();
        f->changed_ = false;
    }
    modified_ = false;
    rangeActive_ = false;
    positionPending_ = false;
    rangePending_ = false;
    eof_ = bof_ = true;
    DataChanged();
}

// Works out select_, the field positions, the order and the SQL pieces from the index name or
// field list, or takes them from an earlier resolution. It can throw after changing select_, so a
// caller that goes on must resolve a good order again, as Reorder does.
void Table::ResolveOrder() {
    std::string cacheKey = indexName_;
    cacheKey += '\n';
    cacheKey += indexFieldNames_;
    for (const auto& [key, resolved] : resolvedOrders_) {
        if (key != cacheKey)
            continue;
        select_ = resolved.select;
        // The field positions belong to the select_ of this order, so they have to be restored
        // together with it.
        for (size_t i = 0; i < fields_.size() && i < resolved.fieldColumns.size(); ++i)
            fields_[i]->column_ = resolved.fieldColumns[i];
        keyColumn_ = resolved.keyColumn;
        order_ = resolved.order;
        selectSql_ = resolved.selectSql;
        orderSql_ = resolved.orderSql;
        returningSql_ = resolved.returningSql;
        orderNumber_ = resolved.number;
        return;
    }
    select_.clear();
    // Gives a column's position in select_, adding it on first use, so a field and an order column
    // on the same column share one place. Fields A and B ordered by B with key K give select_ A,
    // B, K, with B at 1 and K at 2.
    auto selectIndex = [this](const ColumnSchema* col) {
        auto it = std::find(select_.begin(), select_.end(), col);
        if (it != select_.end())
            return static_cast<int>(it - select_.begin());
        select_.push_back(col);
        return static_cast<int>(select_.size() - 1);
    };
    for (auto& f : fields_)
        f->column_ = selectIndex(schema_->FindColumn(f->fieldName_));
    std::vector<OrderColumn> order;
    auto add = [&](const std::string& name, bool ci, bool desc) {
        const ColumnSchema* col = schema_->FindColumn(name);
        if (!col)
            throw EngineError(name_ + ": Field '" + name + "' not found");
        // Case folding is kept for text columns alone, whatever the index says.
        order.push_back(
            OrderColumn{col->name, selectIndex(col), col->type, ci && IsText(col->type), desc});
    };
    if (!indexFieldNames_.empty()) {
        auto names = SplitFieldList(indexFieldNames_);
        const IndexSchema* match = nullptr;
        for (const auto& idx : schema_->indexes) {
            // An index matches when its leading columns are the named ones in the same order; it
            // may have further columns. The first such index wins.
            if (idx.columns.size() < names.size())
                continue;
            bool same = true;
            for (size_t i = 0; i < names.size(); ++i)
                same = same && EqualsNoCase(idx.columns[i].name, names[i]);
            if (same) {
                match = &idx;
                break;
            }
        }
        for (size_t i = 0; i < names.size(); ++i) {
            // A field list orders ascending; an index on the same fields tells whether
            // text compares without regard to case.
            add(names[i], match && match->columns[i].caseInsensitive, false);
        }
    } else if (!indexName_.empty()) {
        const IndexSchema* idx = schema_->FindIndex(indexName_);
        if (!idx)
            throw EngineError("Index does not exist. Index: " + indexName_);
        for (const auto& c : idx->columns)
            add(c.name, c.caseInsensitive, c.descending);
    }
    const ColumnSchema* key = schema_->KeyColumn();
    keyColumn_ = selectIndex(key);
    // The key breaks ties between rows with equal order columns; without it AfterSql could skip or
    // repeat rows that compare equal.
    bool hasKey = std::any_of(order.begin(), order.end(),
                              [&](const OrderColumn& o) { return o.name == key->name; });
    if (!hasKey) {
        // The added key sorts descending when all the other columns do, so the order keeps one
        // direction. An empty order gets an ascending key.
        bool allDesc =
            !order.empty() && std::all_of(order.begin(), order.end(),
                                          [](const OrderColumn& o) { return o.descending; });
        add(key->name, false, allDesc);
    }
    order_ = std::move(order);
    selectSql_ = SelectSql();
    orderSql_ = OrderSql();
    std::vector<std::string> returned;
    // Written rows come back with the columns of select_ in their order, so Post can make them the
    // current row without another read.
    for (const auto* col : select_)
        returned.push_back(QuoteIdentifier(col->name));
    returningSql_ = " RETURNING " + Join(returned, ", ");

    // The number stands for this order in the keys of LocateStatement. A kept order gets its old
    // number back, so its search texts are found again after switching to and fro.
    orderNumber_ = ++ordersResolved_;
    ResolvedOrder resolved{select_,    {},        keyColumn_,    order_,
                           selectSql_, orderSql_, returningSql_, orderNumber_};
    for (const auto& f : fields_)
        resolved.fieldColumns.push_back(f->column_);
    // Up to eight orders are kept; the one added first makes room for a new one.
    if (resolvedOrders_.size() >= 8)
        resolvedOrders_.erase(resolvedOrders_.begin());
    resolvedOrders_.emplace_back(std::move(cacheKey), std::move(resolved));
}

// Choosing an index by name clears the field list, and SetIndexFieldNames clears the name, so one
// of the two at most is in force.
void Table::SetIndexName(std::string indexName) {
    Reorder(std::move(indexName), std::string());
}

void Table::SetIndexFieldNames(std::string fieldNames) {
    Reorder(std::string(), std::move(fieldNames));
}

// On a closed table the names are just stored, and a wrong one shows at Open. On an open table the
// order changes at once, and an edit in progress is posted or cancelled first.
void Table::Reorder(std::string indexName, std::string fieldNames) {
    if (!Active()) {
        indexName_ = std::move(indexName);
        indexFieldNames_ = std::move(fieldNames);
        return;
    }
    Settle();
    CheckBrowseMode();
    // The key is taken while keyColumn_ still describes the old row layout; the new order may put
    // the key at another position.
    std::optional<std::string> key = row_ ? (*row_)[static_cast<size_t>(keyColumn_)] : std::nullopt;
    const std::vector<const ColumnSchema*> oldSelect = select_;
    std::string oldName = std::exchange(indexName_, std::move(indexName));
    std::string oldFields = std::exchange(indexFieldNames_, std::move(fieldNames));
    try {
        ResolveOrder();
        if (masterFields_.size() > order_.size())
            throw EngineError(name_ + ": Master fields do not match the index fields");
    } catch (...) {
        indexName_ = std::move(oldName);
        indexFieldNames_ = std::move(oldFields);
        // The failed attempt may have left select_ and the field positions half changed, so the
        // old order is resolved again before the error goes on.
        ResolveOrder();
        throw;
    }
    // The cursor stays on its row, now in the new order. Without a range, and with the
    // same columns selected, the row is still the current one as it was read; only the
    // rows read ahead follow the old order.
    if (key && (!rangeActive_ || rangeCancelled_) && select_ == oldSelect) {
        ahead_.clear();
        DataChanged();
        return;
    }
    if (key) {
        // Under a range the master's values now apply to the new leading columns, so the old row
        // may lie outside it; with other columns selected its layout no longer fits. Either way it
        // is read again by key, and if it is not found the cursor goes to the first row.
        std::vector<SqlValue> params;
        std::string where = RangeSql(params);
        where += (where.empty() ? "" : " AND ") + QuoteIdentifier(schema_->KeyColumn()->name) +
                 " = " + Param(params, Bindable(FieldType::AutoInc, key), false);
        auto rows = Fetch(where, std::move(params), 1);
        if (!rows.empty()) {
            SetCurrent(std::move(rows[0]));
            DataChanged();
            return;
        }
    }
    First();
}

std::string Table::SelectSql() const {
    std::vector<std::string> cols;
    for (const auto* c : select_)
        cols.push_back(QuoteIdentifier(c->name));
    return "SELECT " + Join(cols, ", ") + " FROM " + QuoteIdentifier(schema_->name);
}

// AfterSql must sort by the same expressions and null placement as this text. If they differ, Next
// can skip rows or return them twice.
std::string Table::OrderSql() const {
    const bool pg = db_->Connection().dialect() == SqlDialect::PostgreSQL;
    std::vector<std::string> items;
    for (const auto& o : order_) {
        std::string e = QuoteIdentifier(o.name);
        if (o.caseInsensitive)
            e = FoldedExpression(e, db_->Connection().dialect());
        if (o.descending)
            e += " DESC";
        // Nulls come first in ascending order and last in descending order, on both
        // backends (SQLite's own rule).
        if (pg)
            e += o.descending ? " NULLS LAST" : " NULLS FIRST";
        items.push_back(std::move(e));
    }
    return " ORDER BY " + Join(items, ", ");
}

// The placeholder takes its number from the value's place in params, so the first value gets 1,
// and one params list must serve the whole statement. A folded value is lowered by PostgreSQL
// itself under the C collation; for the other dialect the bare placeholder is returned.
std::string Table::Param(std::vector<SqlValue>& params, SqlValue v, bool folded) const {
    params.push_back(std::move(v));
    SqlConnection& c = db_->Connection();
    std::string ph = c.Placeholder(static_cast<int>(params.size()));
    if (folded && c.dialect() == SqlDialect::PostgreSQL)
        return "lower(CAST(" + ph + " AS TEXT) COLLATE \"C\")";
    return ph;
}

// Turns a stored text into the kind of value its column compares with. A null text becomes an
// empty string, while another null stays null. Dates and times fall to the default and go as text.
SqlValue Table::Bindable(FieldType type, const std::optional<std::string>& stored) const {
    if (!stored)
        return IsText(type) ? SqlValue(std::string()) : SqlValue();
    switch (type) {
        case FieldType::Short:
        case FieldType::Long:
        case FieldType::AutoInc:
        case FieldType::Logical:
            return SqlValue(static_cast<int64_t>(TextToInt(*stored)));
        // A text that does not parse as a number, or is out of range, is bound as 0 instead of
        // raising an error.
        case FieldType::Float: {
            double d = 0;
            try {
                d = std::stod(*stored);
            } catch (const std::exception&) {
            }
            return SqlValue(d);
        }
        default:
            return SqlValue(*stored);
    }
}

std::string Table::RangeSql(std::vector<SqlValue>& params) const {
    return RangeSqlFor(rangeValues_, params);
}

// Gives an empty text when no range is in force, so callers must test for that before they add
// AND. Values pair with the leading order columns; an integer column with the value 7 gives
// "column = $1" with 7 bound on PostgreSQL.
std::string Table::RangeSqlFor(const std::vector<std::optional<std::string>>& values,
                               std::vector<SqlValue>& params) const {
    if (!rangeActive_ || rangeCancelled_)
        return {};
    std::vector<std::string> terms;
    for (size_t i = 0; i < masterFields_.size() && i < order_.size(); ++i) {
        const OrderColumn& o = order_[i];
        static const std::optional<std::string> kNone;
        const auto& v = i < values.size() ? values[i] : kNone;
        // An equality with null matches no row, so a null, or a value that was not given, needs IS
        // NULL and takes no parameter.
        if (!v) {
            terms.push_back(QuoteIdentifier(o.name) + " IS NULL");
        } else {
            terms.push_back(QuoteIdentifier(o.name) + " = " +
                            Param(params, Bindable(o.type, v), false));
        }
    }
    return Join(terms, " AND ");
}

// Builds the condition for the rows that follow the given row in the current order. It rests on
// the key being part of order_, so that the row itself is left out and no equal one is passed
// over.
std::string Table::AfterSql(const SqlRow& row, std::vector<SqlValue>& params) const {
    const SqlDialect d = db_->Connection().dialect();
    auto expr = [&](const OrderColumn& o) {
        std::string e = QuoteIdentifier(o.name);
        return o.caseInsensitive ? FoldedExpression(e, d) : e;
    };
    bool anyNull = false, allAsc = true, allDesc = true;
    for (const auto& o : order_) {
        // These flags choose between the two forms below: a null or mixed directions rule out the
        // single comparison.
        anyNull = anyNull || !row[static_cast<size_t>(o.column)];
        allAsc = allAsc && !o.descending;
        allDesc = allDesc && o.descending;
    }
    // Nulls sort last in descending order, and a row-value comparison never yields them;
    // descending orders take the column-by-column form.
    const bool allKeys = std::all_of(order_.begin(), order_.end(), [](const OrderColumn& o) {
        return o.type == FieldType::AutoInc;
    });
    if (!anyNull && (allAsc || (allDesc && allKeys))) {
        // One row-value comparison, which the database serves from the index.
        std::vector<std::string> left, right;
        // For an ascending order on A and K and a row with x and 5 this gives (A, K) > ($1, $2).
        for (const auto& o : order_) {
            left.push_back(expr(o));
            right.push_back(Param(params, Bindable(o.type, row[static_cast<size_t>(o.column)]),
                                  o.caseInsensitive));
        }
        return "(" + Join(left, ", ") + ") " + (allAsc ? ">" : "<") + " (" + Join(right, ", ") +
               ")";
    }
    // Column by column, with nulls first in ascending and last in descending order.
    std::vector<std::string> alternatives;
    // Each turn covers the rows that equal this one in the columns before i and follow it in
    // column i. For ascending A and K with a null A and K of 5, the result is (A IS NOT NULL) OR
    // (A IS NULL AND K > $1).
    for (size_t i = 0; i < order_.size(); ++i) {
        const OrderColumn& oi = order_[i];
        const auto& vi = row[static_cast<size_t>(oi.column)];
        std::string greater;
        if (!oi.descending) {
            greater =
                vi ? expr(oi) + " > " + Param(params, Bindable(oi.type, vi), oi.caseInsensitive)
                   : QuoteIdentifier(oi.name) + " IS NOT NULL";
        } else {
            if (!vi)
                continue;  // nothing follows a null in descending order
            greater = "(" + expr(oi) + " < " +
                      Param(params, Bindable(oi.type, vi), oi.caseInsensitive) + " OR " +
                      QuoteIdentifier(oi.name) + " IS NULL)";
        }
        // The comparison above took its parameter before these equalities take theirs, so the
        // numbers do not rise through the text. With A and K descending, A a text and no nulls,
        // the second alternative reads A = $3 AND (K < $2 OR K IS NULL). Placeholders must
        // therefore be matched by number, not by place.
        std::vector<std::string> terms;
        for (size_t j = 0; j < i; ++j) {
            const OrderColumn& oj = order_[j];
            const auto& vj = row[static_cast<size_t>(oj.column)];
            terms.push_back(vj ? expr(oj) + " = " +
                                     Param(params, Bindable(oj.type, vj), oj.caseInsensitive)
                               : QuoteIdentifier(oj.name) + " IS NULL");
        }
        terms.push_back(greater);
        alternatives.push_back("(" + Join(terms, " AND ") + ")");
    }
    // This happens when all the order columns are descending and null in this row: it sorts last,
    // so the condition must match nothing.
    if (alternatives.empty())
        return "1 = 0";
    return "(" + Join(alternatives, " OR ") + ")";
}

// Brings the values of both databases to one form, so that fields and ranges compare as plain
// texts. Nulls stay null. Rows that do not come through Fetch have to be passed through here by
// their reader.
SqlRow Table::Normalize(SqlRow row) const {
    for (size_t i = 0; i < row.size() && i < select_.size(); ++i) {
        auto& v = row[i];
        if (!v)
            continue;
        switch (select_[i]->type) {
            case FieldType::Logical: {
                const std::string& s = *v;
                v = (s == "1" || s == "t" || EqualsNoCase(s, "true")) ? "1" : "0";
                break;
            }
            case FieldType::Date:
                if (v->size() > 10)
                    v->resize(10);
                break;
            case FieldType::Time:
                if (v->size() > 8)
                    v->resize(8);
                break;
            case FieldType::DateTime:
                // A value such as 2024-03-05T10:20:30.5 becomes 2024-03-05 10:20:30: the T turns
                // into a blank, and what follows the seconds is cut.
                if (v->size() > 10 && (*v)[10] == 'T')
                    (*v)[10] = ' ';
                if (v->size() > 19)
                    v->resize(19);
                break;
            default:
                break;
        }
    }
    return row;
}

std::string Table::FetchSql(const std::string& where, int limit) const {
    std::string sql;
    // The 24 covers " WHERE " and " LIMIT " with 7 characters each and up to 10 digits of the
    // limit, so the text is built without growing.
    sql.reserve(selectSql_.size() + where.size() + orderSql_.size() + 24);
    sql += selectSql_;
    if (!where.empty()) {
        sql += " WHERE ";
        sql += where;
    }
    sql += orderSql_;
    sql += " LIMIT ";
    sql += std::to_string(limit);
    return sql;
}

std::vector<SqlRow> Table::Fetch(const std::string& where, std::vector<SqlValue> params,
                                 int limit) {
    auto rows = db_->Connection().Query(FetchSql(where, limit), params);
    for (auto& r : rows)
        r = Normalize(std::move(r));
    return rows;
}

// Copies the current row into the fields, or nulls when there is none. Unposted changes in the
// fields are lost, which is how Cancel undoes an edit.
void Table::LoadFields() {
    for (auto& f : fields_) {
        f->value_ = row_ ? (*row_)[static_cast<size_t>(f->column_)] : std::nullopt;
        f->changed_ = false;
    }
    modified_ = false;
}

// Replaces the row and settles what was owed for the old one; the rows read ahead are dropped
// because they followed that old row. Both flags become true without a row and false with one.
// Callers notify the details themselves.
void Table::SetCurrent(std::optional<SqlRow> row) {
    positionPending_ = false;
    refreshPending_ = false;
    row_ = std::move(row);
    ahead_.clear();
    LoadFields();
    eof_ = bof_ = !row_.has_value();
}

// Leaving a row posts it when it was modified and otherwise cancels the edit. Each move calls
// this, so a move can write to the database, run the post handlers or throw.
void Table::CheckBrowseMode() {
    if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) {
        if (modified_) {
            Post();
        } else {
            Cancel();
        }
    }
}

// Asking for the flag may run a query and notify the details, since a first row that is owed is
// read here; hence the cast on a const method.
bool Table::Eof() const {
    const_cast<Table*>(this)->Settle();
    return eof_;
}

bool Table::Bof() const {
    const_cast<Table*>(this)->Settle();
    return bof_;
}

bool Table::IsEmpty() const {
    const_cast<Table*>(this)->Settle();
    return !row_.has_value();
}

// Does the reads that were put off and returns true when it read. The range comes first, because
// taking it from the master can leave a first row owed. An owed refresh is passed over when a
// first row is owed too, as that read replaces the row anyway.
bool Table::Settle() {
    if (!Active())
        return false;
    SettleRange();
    if (refreshPending_ && state_ == DataSetState::Browse && !positionPending_ && row_) {
        RefreshNow();
        return true;
    }
    // A row being inserted keeps the owed position: it becomes the current row when it
    // is posted, and a cancelled insert reads the range's first row when looked at.
    if (!positionPending_ || state_ == DataSetState::Insert)
        return false;
    FirstNow();
    return true;
}

void Table::SettleRange() {
    if (!rangePending_)
        return;
    // Cleared before the master is asked: MasterValues settles the master, and its read may come
    // back to this table through MasterChanged.
    rangePending_ = false;
    Table* master = masterSource_ ? masterSource_->dataSet_ : nullptr;
    if (!master || !master->Active())
        return;
    // Reading the values settles the master first, so in a chain of linked tables the topmost one
    // is read before those below it.
    rangeValues_ = MasterValues();
    rangeActive_ = true;
    rangeCancelled_ = false;
    positionPending_ = true;
    ahead_.clear();
}

// Settles the range but not the owed position, which FirstNow is about to read; a full Settle
// would read the first row twice.
void Table::First() {
    CheckActive();
    SettleRange();
    FirstNow();
}

void Table::FirstNow() {
    // Cleared before the calls below, since an event handler run by a post may look at this table
    // and would start the same read again.
    positionPending_ = false;
    CheckBrowseMode();
    std::vector<SqlValue> params;
    std::string where = RangeSql(params);
    auto rows = Fetch(where, std::move(params), 1);
    SetCurrent(rows.empty() ? std::nullopt : std::optional<SqlRow>(std::move(rows[0])));
    // SetCurrent has cleared this flag if a row was found. After First a table with rows is at its
    // beginning and not at its end; an empty one is at both.
    bof_ = true;
    DataChanged();
}

// Past the last row the cursor keeps that row and just sets eof_. With 41 rows and the cursor on
// row 1, the first call reads rows 2 to 33, the call on row 33 reads rows 34 to 41, and the call
// on row 41 finds none.
void Table::Next() {
    CheckActive();
    Settle();
    CheckBrowseMode();
    if (eof_ || !row_) {
        eof_ = true;
        return;
    }
    if (ahead_.empty()) {
        std::vector<SqlValue> params;
        std::string where = RangeSql(params);
        std::string after = AfterSql(*row_, params);
        where = where.empty() ? after : where + " AND " + after;
        auto rows = Fetch(where, std::move(params), kWindow);
        ahead_.assign(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
    if (ahead_.empty()) {
        eof_ = true;
        return;
    }
    // The row is replaced directly because SetCurrent would throw away the rest of the rows read
    // ahead.
    row_ = std::move(ahead_.front());
    ahead_.pop_front();
    LoadFields();
    bof_ = false;
    DataChanged();
}

void Table::Refresh() {
    CheckActive();
    // A cursor that still owes its first row reads it fresh when something looks at it.
    SettleRange();
    if (positionPending_ && state_ == DataSetState::Browse) {
        ahead_.clear();
        return;
    }
    Settle();
    CheckBrowseMode();
    ahead_.clear();
    // A table that was empty may have gained rows, so it starts again at the first one.
    if (!row_) {
        First();
        return;
    }
    // Asked for as an insert begins, the row is read again only when something looks at
    // it before the new row replaces it (the insert is cancelled): then it costs nothing.
    if (appending_) {
        refreshPending_ = true;
        return;
    }
    RefreshNow();
}

// Reads the current row again by key within the range. If it is gone the cursor takes the row that
// followed it, or else the first row, or none if there is none. Settle calls it only with a row
// present.
void Table::RefreshNow() {
    refreshPending_ = false;
    // Needed as a copy: its old values tell AfterSql where the cursor stood, and the cursor's own
    // row is replaced below.
    const SqlRow current = *row_;
    std::vector<SqlValue> params;
    std::string range = RangeSql(params);
    std::string where =
        (range.empty() ? "" : range + " AND ") + QuoteIdentifier(schema_->KeyColumn()->name) +
        " = " +
        Param(params, Bindable(FieldType::AutoInc, current[static_cast<size_t>(keyColumn_)]),
              false);
    auto rows = Fetch(where, std::move(params), 1);
    if (rows.empty()) {
        // The row is gone: move on to the row that followed it.
        params.clear();
        range = RangeSql(params);
        std::string after = AfterSql(current, params);
        rows = Fetch(range.empty() ? after : range + " AND " + after, std::move(params), 1);
    }
    if (rows.empty()) {
        First();
        return;
    }
    SetCurrent(std::move(rows[0]));
    DataChanged();
}

std::string Table::EveryLetterFoldedTerm(const std::string& col, const std::string& value,
                                         std::vector<SqlValue>& params) const {
    const SqlDialect d = db_->Connection().dialect();
    const std::string folded = Cp1252Lower(value);
    // The index (ASCII letters folded) narrows the rows to those that begin with the
    // value's ASCII part; the letters beyond it are compared folded.
    size_t ascii = 0;
    while (ascii < folded.size() && static_cast<unsigned char>(folded[ascii]) < 0x80)
        ++ascii;
    // For a folded value of "ab" followed by é the prefix is "ab", and the bounds become >= 'ab'
    // and < 'ac'. They only narrow the search; the equality at the end decides the match.
    const std::string prefix = folded.substr(0, ascii);
    std::string term;
    const std::string indexed = FoldedExpression(col, d);
    if (prefix.empty()) {
        // The value begins beyond ASCII, and so does every name it can match: from the
        // first such character the databases hold (U+0081, which 1252's byte 81 is).
        term = indexed + " >= " + Param(params, SqlValue(std::string("\x81")), true) + " AND ";
    } else {
        term = indexed + " >= " + Param(params, SqlValue(prefix), true) + " AND ";
        std::string next = prefix;
        // Raising a last character of 0x7F would leave ASCII, so such a prefix gets no upper
        // bound. The search is then wider, but its result is the same.
        if (static_cast<unsigned char>(next.back()) < 0x7F) {
            next.back() = static_cast<char>(next.back() + 1);
            term += indexed + " < " + Param(params, SqlValue(next), true) + " AND ";
        }
    }
    return term + LetterFoldedExpression(col, d, std::string_view(folded).substr(ascii)) + " = " +
           Param(params, SqlValue(folded), false);
}

// Joins the range terms and one term for each field with AND, pairing fields and values by
// position. The range's parameters come first and the fields' after them; LocateStatement adds its
// own in that same sequence and must change along with this.
std::string Table::LocateWhere(std::string_view fieldNames, const std::vector<std::string>& values,
                               LocateOptions options,
                               const std::vector<std::optional<std::string>>& range,
                               std::vector<SqlValue>& params) {
    auto names = SplitFieldList(fieldNames);
    if (names.size() != values.size() || names.empty())
        throw EngineError(name_ + ": Locate needs one value for each field");
    const SqlDialect d = db_->Connection().dialect();
    std::vector<std::string> terms;
    if (std::string rangeTerms = RangeSqlFor(range, params); !rangeTerms.empty())
        terms.push_back(rangeTerms);
    for (size_t i = 0; i < names.size(); ++i) {
        Field& f = FieldByName(names[i]);
        std::string col = QuoteIdentifier(schema_->FindColumn(f.FieldName())->name);
        if (IsText(f.DataType()) && options.caseInsensitive && options.everyLetter &&
            HasCasedLetterBeyondAscii(values[i])) {
            terms.push_back(EveryLetterFoldedTerm(col, values[i], params));
        } else if (IsText(f.DataType())) {
            const bool folded = options.caseInsensitive;
            terms.push_back((folded ? FoldedExpression(col, d) : col) + " = " +
                            Param(params, SqlValue(values[i]), folded));
        } else {
            // Other types are converted from the caller's text by the session's date format. A
            // text that converts to no value looks for null, without a parameter.
            auto stored = StoredFromText(f.DataType(), values[i], session_.dateFormat());
            terms.push_back(stored
                                ? col + " = " + Param(params, Bindable(f.DataType(), stored), false)
                                : col + " IS NULL");
        }
    }
    return Join(terms, " AND ");
}

bool Table::Locate(std::string_view fieldNames, const std::vector<std::string>& values,
                   LocateOptions options) {
    CheckActive();
    // The range is needed, the first row is not: a row found replaces it, and without one
    // the cursor stays where it was, on the range's first row when that is still owed.
    SettleRange();
    // This posts or cancels an open edit even when the search then finds nothing.
    CheckBrowseMode();
    std::vector<SqlValue> params;
    auto rows =
        db_->Connection().Query(LocateStatement(fieldNames, values, options, params), params);
    if (rows.empty())
        return false;
    rows[0] = Normalize(std::move(rows[0]));
    SetCurrent(std::move(rows[0]));
    DataChanged();
    return true;
}

// Returns the statement text and fills params, reusing a kept text where one fits. The reference
// points into the table and holds until the next call, which may replace the text behind it.
const std::string& Table::LocateStatement(std::string_view fieldNames,
                                          const std::vector<std::string>& values,
                                          LocateOptions options, std::vector<SqlValue>& params) {
    // The text depends on the fields, the case rule, the order (its columns and ORDER
    // BY), and on which of the range's and the non-text fields' values are null (a text
    // compared with every letter folded makes a text of its own, kept by no one); the
    // parameters are made as LocateWhere makes them.
    std::string& key = locateKey_;
    key.assign(fieldNames);
    // The separator keeps the parts apart. With | for it, a search on Name ignoring case, under
    // order 3 and without a range, gives Name|13||t.
    key += '\x1f';
    key += options.caseInsensitive ? '1' : '0';
    key += std::to_string(orderNumber_);
    key += '\x1f';
    if (rangeActive_ && !rangeCancelled_) {
        for (size_t i = 0; i < masterFields_.size() && i < order_.size(); ++i) {
            const std::optional<std::string>& v =
                i < rangeValues_.size() ? rangeValues_[i] : std::optional<std::string>();
            // A null value turns its term into IS NULL, which is a different text with one
            // parameter less, so the key has to tell the two apart.
            key += v ? 'v' : 'n';
            if (v)
                params.push_back(Bindable(order_[i].type, v));
        }
    }
    key += '\x1f';
    size_t i = 0;
    bool uncached = false;
    for (size_t pos = 0; pos <= fieldNames.size();) {
        size_t end = fieldNames.find(';', pos);
        if (end == std::string_view::npos)
            end = fieldNames.size();
        const std::string_view name = TrimBlanks(fieldNames.substr(pos, end - pos));
        pos = end + 1;
        if (name.empty())
            continue;
        // Counting one past the end makes the comparison with values.size() fail below, so no kept
        // text is used and LocateWhere raises the error. Too few fields lead there as well.
        if (i == values.size()) {
            ++i;  // more fields than values: LocateWhere says so
            break;
        }
        const Field& f = FieldByName(name);
        if (IsText(f.DataType())) {
            // A value compared with every letter folded has a text of its own.
            uncached = uncached || (options.caseInsensitive && options.everyLetter &&
                                    HasCasedLetterBeyondAscii(values[i]));
            params.push_back(SqlValue(values[i]));
            key += 't';
        } else {
            const auto stored = StoredFromText(f.DataType(), values[i], session_.dateFormat());
            key += stored ? 'v' : 'n';
            if (stored)
                params.push_back(Bindable(f.DataType(), stored));
        }
        ++i;
    }
    for (const LocateStatementText& made : locateStatements_) {
        if (!uncached && i == values.size() && made.key == key)
            return made.sql;
    }
    // Made anew, with the parameters LocateWhere gives (it also checks the field list).
    params.clear();
    std::string sql = FetchSql(LocateWhere(fieldNames, values, options, rangeValues_, params), 1);
    // Such a text is built for the letters of this one value, so keeping it would push out texts
    // that other searches can share. The member merely keeps it alive for the caller.
    if (uncached) {
        uncachedLocate_ = std::move(sql);
        return uncachedLocate_;
    }
    constexpr size_t kKept = 16;
    if (locateStatements_.size() < kKept) {
        locateStatements_.push_back({key, std::move(sql)});
        return locateStatements_.back().sql;
    }
    // With all sixteen places taken, texts are replaced in turn, going from the last place back to
    // the first, regardless of how often one is used.
    LocateStatementText& replaced = locateStatements_[nextLocateStatement_];
    nextLocateStatement_ = (nextLocateStatement_ + 1) % kKept;
    replaced = {key, std::move(sql)};
    return replaced.sql;
}

// Makes many searches without moving the cursor. The result has one entry for each request, in the
// same order, and an entry without a value where nothing matched. Each request brings its own
// range values in place of the table's.
std::vector<std::optional<SqlRow>> Table::LocateMany(std::string_view fieldNames,
                                                     const std::vector<LocateRequest>& requests,
                                                     LocateOptions options) {
    CheckActive();
    // A request names the range a detail table has, and only such a table's.
    const bool ranged = rangeActive_ && !rangeCancelled_;
    std::vector<std::string> wheres;
    std::vector<std::vector<SqlValue>> params(requests.size());
    wheres.reserve(requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        const LocateRequest& request = requests[i];
        // Under a range each request must give one value for each master field; without one it
        // must give none.
        if (ranged ? request.range.size() != masterFields_.size() : !request.range.empty())
            throw EngineError(name_ + ": the lookups do not match the table's range");
        wheres.push_back(
            LocateWhere(fieldNames, request.values, options, request.range, params[i]));
    }
    // The requests of one statement text, in their order. On PostgreSQL the requests of
    // one text are one statement that carries each parameter as an array and makes each
    // lookup for one element, in a lateral join: the server makes them all at the cost of
    // one statement. Elsewhere each request is its own statement.
    std::vector<std::vector<size_t>> groups;
    // The keys are views into the texts in wheres, which must not be changed or moved while this
    // map is in use.
    std::map<std::string_view, size_t> groupOf;
    // Text and integer columns compare with the arrays' elements as with parameters.
    const auto plain = [](FieldType type) {
        return IsText(type) || type == FieldType::Short || type == FieldType::Long ||
               type == FieldType::AutoInc;
    };
    // Other field types, such as dates and floats, are sent one request to a statement, even on
    // PostgreSQL.
    bool server = db_->Connection().dialect() == SqlDialect::PostgreSQL;
    for (const std::string& name : SplitFieldList(fieldNames))
        server = server && plain(FieldByName(name).DataType());
    for (size_t i = 0; ranged && i < masterFields_.size() && i < order_.size(); ++i)
        server = server && plain(order_[i].type);
    for (size_t i = 0; i < requests.size(); ++i) {
        // Requests with texts X, Y, X form the groups {0, 2} and {1} when they can be combined,
        // and three groups of one otherwise. A null value changes the text, so it puts its request
        // in another group.
        const auto [at, added] = groupOf.try_emplace(
            server ? std::string_view(wheres[i]) : std::string_view(), groups.size());
        if (added || !server)
            groups.emplace_back();
        groups[server ? at->second : groups.size() - 1].push_back(i);
    }
    std::vector<SqlStatement> statements;
    // Per statement: the request whose row it gives, or the group that it carries whole.
    struct Carried {
        size_t request = 0;
        const std::vector<size_t>* group = nullptr;
    };
    std::vector<Carried> carried;
    for (const std::vector<size_t>& group : groups) {
        // One text has one set of placeholders, so the first request's count holds for the whole
        // group.
        const size_t count = params[group.front()].size();
        std::vector<std::string> types;
        for (size_t p = 0; p < count && group.size() > 1; ++p) {
            types.push_back(ArrayType(params, p, group));
            if (types.back().empty())
                break;
        }
        // The loop above stops at a parameter without an array type. If that is the last one,
        // types is as long as count, and only its empty last entry shows it.
        if (group.size() < 2 || count == 0 || types.size() < count || types.back().empty()) {
            for (const size_t i : group) {
                statements.push_back({FetchSql(wheres[i], 1), std::move(params[i])});
                carried.push_back({i, nullptr});
            }
            continue;
        }
        std::string arrays, columns;
        std::vector<SqlValue> values;
        for (size_t p = 0; p < count; ++p) {
            // For two parameters, an integer and a text, this gives "$1::bigint[], $2::text[]" and
            // "p1, p2, ", to which the statement adds n, the element's number counted from 1.
            arrays += (p ? ", $" : "$") + std::to_string(p + 1) + "::" + types[p] + "[]";
            columns += "p" + std::to_string(p + 1) + ", ";
            values.emplace_back(ArrayLiteral(params, p, group));
        }
        statements.push_back({"SELECT r.n, t.* FROM unnest(" + arrays + ") WITH ORDINALITY AS r(" +
                                  columns + "n) CROSS JOIN LATERAL (" +
                                  ParametersAsColumns(FetchSql(wheres[group.front()], 1)) +
                                  ") AS t",
                              std::move(values)});
        // The pointer leads into groups, which must not grow from here on.
        carried.push_back({0, &group});
    }
    std::vector<std::vector<SqlRow>> results = db_->Connection().QueryMany(statements);
    std::vector<std::optional<SqlRow>> found(requests.size());
    for (size_t s = 0; s < results.size() && s < carried.size(); ++s) {
        const std::vector<size_t>* group = carried[s].group;
        if (group == nullptr) {
            if (!results[s].empty())
                found[carried[s].request] = Normalize(std::move(results[s][0]));
            continue;
        }
        for (SqlRow& row : results[s]) {
            // The number leads back to the request: 2 in the group {0, 2} is request 2. An element
            // without a match yields no row in the join, so its entry stays empty.
            const int64_t n = row.empty() || !row[0] ? 0 : TextToInt(*row[0]);
            if (n < 1 || static_cast<size_t>(n) > group->size())
                continue;
            // The number must go before Normalize, which matches values to select_ by position.
            row.erase(row.begin());
            found[(*group)[static_cast<size_t>(n - 1)]] = Normalize(std::move(row));
        }
    }
    return found;
}

// Reads up to limit rows for each given set of master values, in the table's order, with the
// results in the order of the ranges. The table must have a range in force itself; its cursor does
// not move.
std::vector<std::vector<SqlRow>> Table::RowsOfRanges(
    const std::vector<std::vector<std::optional<std::string>>>& ranges, int limit) {
    CheckActive();
    const bool ranged = rangeActive_ && !rangeCancelled_;
    std::vector<SqlStatement> statements;
    statements.reserve(ranges.size());
    for (const auto& range : ranges) {
        if (!ranged || range.size() != masterFields_.size())
            throw EngineError(name_ + ": the lookups do not match the table's range");
        std::vector<SqlValue> params;
        const std::string where = RangeSqlFor(range, params);
        statements.push_back({FetchSql(where, limit), std::move(params)});
    }
    std::vector<std::vector<SqlRow>> results = db_->Connection().QueryMany(statements);
    for (std::vector<SqlRow>& rows : results) {
        for (SqlRow& row : rows)
            row = Normalize(std::move(row));
    }
    return results;
}

// May read from the database first. The reference follows the cursor, so a later move changes what
// it shows.
const std::optional<SqlRow>& Table::CurrentRow() {
    CheckActive();
    Settle();
    return row_;
}

// Reads a field from a row that LocateMany or RowsOfRanges returned. Positions are those of the
// present order, so the row must have been read under it; the check catches just rows that are too
// short.
const std::optional<std::string>& Table::ValueIn(const SqlRow& row, std::string_view fieldName) {
    const Field& f = FieldByName(fieldName);
    if (f.column_ < 0 || static_cast<size_t>(f.column_) >= row.size())
        throw EngineError(name_ + ": the row does not hold the field " + std::string(fieldName));
    return row[static_cast<size_t>(f.column_)];
}

// Makes a row that was read earlier the current one without a query. It must have the present
// column layout and normalized values, as LocateMany gives them. Next then goes on after this row.
void Table::ShowRow(SqlRow row) {
    CheckActive();
    if (row.size() != select_.size())
        throw EngineError(name_ + ": the row does not match the table's columns");
    // Taken first, so that a new range's owed first row is cleared by SetCurrent and does not
    // replace the shown row later.
    SettleRange();
    CheckBrowseMode();
    SetCurrent(std::move(row));
    DataChanged();
}

// Begins a new row in the fields and leaves row_ as it was, so that Cancel can bring it back.
// Nothing is written until Post or PostDeferred.
void Table::Append() {
    CheckActive();
    // The first row a detail owes is not read for an insert (see Settle).
    SettleRange();
    CheckBrowseMode();
    if (BeforeInsert) {
        appending_ = true;
        // Clears the flag on an exception too; if it stayed set, later calls of Refresh would put
        // off their read.
        struct Appending {
            bool& flag;
            ~Appending() { flag = false; }
        } appending{appending_};
        BeforeInsert(*this);
    }
    state_ = DataSetState::Insert;
    for (auto& f : fields_) {
        f->value_.reset();
        f->changed_ = false;
    }
    // A new detail row starts with the master's values, so it belongs to the range it was added
    // in. The fields count as changed although the user did not enter them.
    if (rangeActive_ && !rangeCancelled_) {
        for (size_t i = 0; i < masterFields_.size() && i < order_.size(); ++i) {
            if (Field* f = FindField(order_[i].name); f && !f->ReadOnly()) {
                f->value_ = rangeValues_[i];
                f->changed_ = true;
            }
        }
    }
    try {
        if (OnNewRecord)
            OnNewRecord(*this);
    } catch (...) {
        state_ = DataSetState::Browse;
        LoadFields();
        throw;
    }
    // Reset after the handler, so a row holding just defaults does not count as modified: moving
    // away then cancels it, while an explicit Post still inserts it.
    modified_ = false;
    DataChanged();
}

// With no row to edit this starts an insert, so callers must not assume the Edit state afterwards.
void Table::Edit() {
    CheckActive();
    if (state_ == DataSetState::Edit || state_ == DataSetState::Insert)
        return;
    Settle();
    if (!row_) {
        Append();
        return;
    }
    state_ = DataSetState::Edit;
    modified_ = false;
    for (auto& f : fields_)
        f->changed_ = false;
}

// Writes the row and takes back what the database stored, including values it filled in itself. An
// error from a handler or the statement leaves the edit open, because the state changes after the
// write.
void Table::Post() {
    CheckActive();
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert)
        return;
    // Runs before the values are collected, so changes the handler makes to the fields are written
    // as well.
    if (BeforePost)
        BeforePost(*this);
    SqlConnection& c = db_->Connection();
    std::vector<SqlValue> params;
    const std::string& returning = returningSql_;
    std::vector<SqlRow> rows;
    if (state_ == DataSetState::Insert) {
        // The statement depends only on which fields have a value and on the columns
        // returned: the one of the last insert is taken again when they are the same.
        insertFieldsNow_.clear();
        for (size_t i = 0; i < fields_.size(); ++i) {
            // This walk must choose the same fields in the same order as InsertSql, since the
            // values are bound to a text that may come from an earlier insert.
            const Field& f = *fields_[i];
            if (f.ReadOnly() || !f.value_)
                continue;
            insertFieldsNow_.push_back(i);
            params.push_back(Bindable(f.type_, f.value_));
        }
        // A new order may select other columns, which changes the RETURNING part; the kept text is
        // then out of date even for the same fields.
        if (insertFieldsNow_ != insertFields_ || insertSql_.empty() ||
            !std::string_view(insertSql_).ends_with(returning)) {
            params.clear();
            insertSql_ = InsertSql(params) + returning;
            insertFields_ = insertFieldsNow_;
        }
        rows = c.Query(insertSql_, params);
    } else {
        const std::string sql = UpdateSql(params);
        // No changed field means no statement; the row already held is used again and the post
        // completes without a write.
        if (sql.empty()) {
            rows.push_back(*row_);
        } else {
            rows = c.Query(sql + returning, params);
            if (rows.empty())
                throw EngineError(name_ + ": Record not found: another user deleted it");
        }
    }
    state_ = DataSetState::Browse;
    SetCurrent(Normalize(std::move(rows[0])));
    DataChanged();
    if (AfterPost)
        AfterPost(*this);
}

// Fields without a value are left out, so the database applies its column defaults. With A set and
// B null the text names A alone; with nothing set it becomes DEFAULT VALUES.
std::string Table::InsertSql(std::vector<SqlValue>& params) const {
    std::vector<std::string> cols, vals;
    for (const auto& f : fields_) {
        if (f->ReadOnly() || !f->value_)
            continue;
        cols.push_back(QuoteIdentifier(select_[static_cast<size_t>(f->column_)]->name));
        vals.push_back(Param(params, Bindable(f->type_, f->value_), false));
    }
    std::string sql = "INSERT INTO " + QuoteIdentifier(schema_->name);
    sql += cols.empty() ? " DEFAULT VALUES"
                        : " (" + Join(cols, ", ") + ") VALUES (" + Join(vals, ", ") + ")";
    return sql;
}

// Writes just the changed fields and returns an empty text if there are none. The key comes from
// the row as read, not from the fields, and is the last parameter.
std::string Table::UpdateSql(std::vector<SqlValue>& params) const {
    std::vector<std::string> sets;
    for (const auto& f : fields_) {
        if (f->ReadOnly() || !f->changed_)
            continue;
        sets.push_back(QuoteIdentifier(select_[static_cast<size_t>(f->column_)]->name) + " = " +
                       Param(params, Bindable(f->type_, f->value_), false));
    }
    if (sets.empty())
        return {};
    return "UPDATE " + QuoteIdentifier(schema_->name) + " SET " + Join(sets, ", ") + " WHERE " +
           QuoteIdentifier(schema_->KeyColumn()->name) + " = " +
           Param(params, Bindable(FieldType::AutoInc, (*row_)[static_cast<size_t>(keyColumn_)]),
                 false);
}

// Hands the write to the connection to be run later, so nothing comes back from the database: an
// update shows the row as put together here, and an insert leaves no current row.
void Table::PostDeferred() {
    CheckActive();
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert)
        return;
    if (BeforePost)
        BeforePost(*this);
    std::vector<SqlValue> params;
    if (state_ == DataSetState::Insert) {
        std::string sql = InsertSql(params);
        db_->Connection().Defer({std::move(sql), std::move(params)});
        state_ = DataSetState::Browse;
        SetCurrent(std::nullopt);
        // Set after SetCurrent, which clears it. The inserted row's key is not known here, so the
        // cursor owes the first row instead.
        positionPending_ = true;
    } else {
        // The row as it is written: the one read, with the changed fields.
        std::string sql = UpdateSql(params);
        SqlRow row = *row_;
        for (const auto& f : fields_) {
            if (!f->ReadOnly() && f->changed_)
                row[static_cast<size_t>(f->column_)] = f->value_;
        }
        if (!sql.empty())
            db_->Connection().Defer({std::move(sql), std::move(params)});
        state_ = DataSetState::Browse;
        SetCurrent(std::move(row));
    }
    DataChanged();
    if (AfterPost)
        AfterPost(*this);
}

// The fields go back to row_. After an insert the details are told, since they may have followed
// the new row's values.
void Table::Cancel() {
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert)
        return;
    const bool wasInsert = state_ == DataSetState::Insert;
    state_ = DataSetState::Browse;
    LoadFields();
    if (wasInsert)
        DataChanged();
}

void Table::CancelRange() {
    CheckActive();
    SettleRange();
    // Without a range there is nothing to leave: a position still owed (a row posted with
    // the next statement) stays owed, and costs no read now.
    if (rangeActive_ && !rangeCancelled_)
        Settle();
    CheckBrowseMode();
    // The current row stays, and later moves run over the whole table. The range values remain,
    // but the next master change sets the range again even with equal values.
    rangeCancelled_ = true;
    ahead_.clear();
}

// Asks the database each time and counts the rows of the range, so a row still being inserted is
// not in the count.
int64_t Table::RecordCount() {
    CheckActive();
    SettleRange();
    std::vector<SqlValue> params;
    std::string sql = "SELECT COUNT(*) FROM " + QuoteIdentifier(schema_->name);
    if (std::string range = RangeSql(params); !range.empty())
        sql += " WHERE " + range;
    auto rows = db_->Connection().Query(sql, params);
    if (rows.empty() || rows[0].empty() || !rows[0][0])
        throw EngineError(name_ + ": the row count gave no result");
    return std::stoll(*rows[0][0]);
}

// Calls nest, and the last one to match makes up for the notifications skipped meanwhile. An extra
// call without a disable does nothing.
void Table::EnableControls() {
    if (disableCount_ > 0 && --disableCount_ == 0)
        DataChanged();
}

void Table::FlushBuffers() {
    CheckActive();
}

// Each detail may pass the change on to its own details in turn.
void Table::DataChanged() {
    if (disableCount_ > 0)
        return;
    for (DataSource* s : sources_) {
        // Copied because a detail may change its link to this source while it is being told, which
        // would disturb the loop.
        std::vector<Table*> details = s->details_;
        for (Table* d : details)
            d->MasterChanged();
    }
}

// Takes the values from the master's fields, not its row, so values typed into an unposted edit
// count too. The result has one value for each master field, or an error is thrown.
std::vector<std::optional<std::string>> Table::MasterValues() const {
    std::vector<std::optional<std::string>> values;
    Table* master = masterSource_ ? masterSource_->dataSet_ : nullptr;
    if (master)
        master->Settle();
    for (const auto& name : masterFields_) {
        Field* f = master ? master->FindField(name) : nullptr;
        if (!f)
            throw EngineError(name_ + ": Master field '" + name + "' not found");
        values.push_back(f->value_);
    }
    return values;
}

// Called when the master's data changed. It either leaves the cursor alone, notes that a range or
// first row is owed, or, for a detail being edited, moves at once.
void Table::MasterChanged() {
    if (!Active() || masterFields_.empty())
        return;
    Table* master = masterSource_ ? masterSource_->dataSet_ : nullptr;
    if (!master || !master->Active()) {
        // Without an open master the detail shows all its rows.
        if (rangeActive_) {
            rangeActive_ = false;
            First();
        }
        return;
    }
    const bool editing = state_ == DataSetState::Edit || state_ == DataSetState::Insert;
    if (master->Pending() && !editing) {
        // The master's row is not known yet; the range is taken from it when it is.
        const bool wasPending = Pending();
        rangePending_ = true;
        ahead_.clear();
        // The details below were told when this table first became pending, so they need no second
        // call.
        if (!wasPending)
            DataChanged();
        return;
    }
    auto values = MasterValues();
    // A master change that leaves the linked values equal costs no read and keeps the detail's
    // position.
    if (!rangePending_ && rangeActive_ && !rangeCancelled_ && values == rangeValues_)
        return;
    // An edited row is posted here while the old range still applies; the new values are set
    // afterwards.
    CheckBrowseMode();
    rangeValues_ = std::move(values);
    rangeActive_ = true;
    rangeCancelled_ = false;
    rangePending_ = false;
    // A detail that was being edited reads its new first row at once instead of owing it.
    if (editing) {
        FirstNow();
        return;
    }
    // The first row of the new range is read when something looks at it.
    const bool wasPending = positionPending_;
    // Moving the master over many rows just sets this flag again each time, so a detail that
    // nobody looks at runs no query.
    positionPending_ = true;
    ahead_.clear();
    if (!wasPending)
        DataChanged();
}

}  // namespace dbr
