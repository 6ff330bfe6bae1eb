/*
 * Converts field values between the typed or displayed forms that callers use and the one text
 * form kept in value_: ISO dates and times, "1" or "0" for logicals, plain digits for numbers,
 * nullopt for NULL. Getters start at StoredValue, which has the table check and settle itself
 * first. Setters end in Store, which demands edit or insert mode and marks field and table as
 * changed. Most setters get there through SetAsString and StoredFromText, so the same parsing and
 * range checks apply to them.
 */
#include <charconv>
#include <cmath>
#include <cstdio>

#include "database/engine/table.h"
#include "platform/text.h"

namespace dbr {

namespace {

bool IsText(FieldType t) {
    return t == FieldType::Alpha || t == FieldType::Memo;
}

bool IsInteger(FieldType t) {
    return t == FieldType::Short || t == FieldType::Long || t == FieldType::AutoInc;
}

[[noreturn]] void NotValid(std::string_view text, std::string_view what) {
    throw EngineError("'" + std::string(text) + "' is not a valid " + std::string(what));
}

// "h:m" or "h:m:s", with ":" or "." between the parts.
std::optional<TimeOfDay> ParseTime(std::string_view text) {
    int parts[3] = {0, 0, 0};
    int count = 0;
    size_t pos = 0;
    while (count < 3) {
        size_t start = pos;
        int value = 0;
        // At most two digits are taken per part, so "123:00" fails at the "3", where a separator
        // is expected.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 2) {
            value = value * 10 + (text[pos] - '0');
            ++pos;
        }
        if (pos == start)
            return std::nullopt;
        parts[count++] = value;
        if (pos == text.size())
            break;
        if (text[pos] != ':' && text[pos] != '.')
            return std::nullopt;
        ++pos;
    }
    // A lone number such as "12" is not a time, and "1:2:3:4" fails because text remains after the
    // third part.
    if (pos != text.size() || count < 2)
        return std::nullopt;
    if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59)
        return std::nullopt;
    return TimeOfDay{parts[0], parts[1], parts[2]};
}

std::string FloatText(double v) {
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // independent of the locale: 0.1 gives "0.1". That form needs far fewer than 64 characters.
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

std::optional<DateTime> ParseStoredDateTime(FieldType type, const std::string& s) {
    DateTime dt;
    if (type == FieldType::Date || type == FieldType::DateTime) {
        auto d = DateFromIso(std::string_view(s).substr(0, 10));
        if (!d)
            return std::nullopt;
        dt.date = *d;
    }
    if (type == FieldType::Time) {
        auto t = TimeFromIso(s);
        if (!t)
            return std::nullopt;
        dt.time = *t;
    }
    // In "2024-03-05 14:30:00" the date fills positions 0 to 9 and the time starts at 11. A value
    // without a time part keeps the default time.
    if (type == FieldType::DateTime && s.size() > 11) {
        auto t = TimeFromIso(std::string_view(s).substr(11));
        if (!t)
            return std::nullopt;
        dt.time = *t;
    }
    return dt;
}

}  // namespace

std::optional<std::string> StoredFromText(FieldType type, std::string_view text,
                                          const DateFormat& format) {
    // Text is kept as given, blanks included, and an empty text stays an empty text. For the other
    // types a blank input means NULL.
    if (IsText(type))
        return std::string(text);
    std::string_view t = TrimBlanks(text);
    if (t.empty())
        return std::nullopt;
    switch (type) {
        case FieldType::Short:
        case FieldType::Long:
        case FieldType::AutoInc: {
            int32_t v = 0;
            if (!TryTextToInt(t, v))
                NotValid(text, "integer value");
            // The text has already passed as a 32-bit integer; a Short is narrower, so 40000 is
            // refused here.
            if (type == FieldType::Short && (v < -32768 || v > 32767))
                throw EngineError(std::to_string(v) + " is not a valid value for a Short field");
            return std::to_string(v);
        }
        case FieldType::Logical: {
            for (std::string_view yes : {"true", "t", "yes", "y", "1"}) {
                if (EqualsNoCase(t, yes))
                    return std::string("1");
            }
            for (std::string_view no : {"false", "f", "no", "n", "0"}) {
                if (EqualsNoCase(t, no))
                    return std::string("0");
            }
            NotValid(text, "boolean value");
        }
        case FieldType::Date: {
            auto d = format.Parse(t);
            if (!d)
                NotValid(text, "date");
            return ToIso(*d);
        }
        case FieldType::Time: {
            auto tm = ParseTime(t);
            if (!tm)
                NotValid(text, "time");
            return ToIso(*tm);
        }
        case FieldType::DateTime: {
            // The first blank separates date from time. Without one, substr takes the whole text
            // as the date and the time keeps its default.
            size_t blank = t.find(' ');
            auto d = format.Parse(t.substr(0, blank));
            if (!d)
                NotValid(text, "date and time");
            TimeOfDay tm;
            if (blank != std::string_view::npos) {
                auto parsed = ParseTime(TrimBlanks(t.substr(blank + 1)));
                if (!parsed)
                    NotValid(text, "date and time");
                tm = *parsed;
            }
            return ToIso(*d) + " " + ToIso(tm);
        }
        case FieldType::Float: {
            double v = 0;
            auto res = std::from_chars(t.data(), t.data() + t.size(), v);
            // The whole text must be consumed, so "1.5x" and "1,5" are refused rather than read as
            // 1.5 or 1.
            if (res.ec != std::errc() || res.ptr != t.data() + t.size())
                NotValid(text, "floating point value");
            return FloatText(v);
        }
        default:
            return std::string(text);
    }
}

// Joins the component name and the field name without blanks, hyphens and dots: "PatTable" and
// "Last-Name" give "PatTableLastName". Field names that differ only in those characters get the
// same object name.
std::string FieldObjectName(std::string_view component, std::string_view fieldName) {
    std::string name(component);
    for (char c : fieldName) {
        if (c != ' ' && c != '-' && c != '.')
            name.push_back(c);
    }
    return name;
}

Field::Field(Table& table, std::string objectName, std::string fieldName)
    : table_(table), objectName_(std::move(objectName)), fieldName_(std::move(fieldName)) {}

// Getters must read through here instead of using value_ directly, so that the table's active
// check and Settle run first. The result refers to the field's own value, so a later Store changes
// what the caller sees.
const std::optional<std::string>& Field::StoredValue() const {
    table_.CheckActive();
    table_.Settle();
    return value_;
}

bool Field::IsNull() const {
    const auto& v = StoredValue();
    // An empty text counts as null although it is stored differently from NULL.
    return !v || (IsText(type_) && v->empty());
}

std::string Field::AsString() const {
    const auto& v = StoredValue();
    if (!v)
        return {};
    switch (type_) {
        case FieldType::Logical:
            return *v == "1" ? "True" : "False";
        case FieldType::Date: {
            auto dt = ParseStoredDateTime(type_, *v);
            // A stored date that cannot be parsed is shown as it stands, whereas AsDateTime throws
            // for it.
            return dt ? table_.session().dateFormat().Format(dt->date) : *v;
        }
        case FieldType::DateTime: {
            auto dt = ParseStoredDateTime(type_, *v);
            if (!dt)
                return *v;
            return table_.session().dateFormat().Format(dt->date) + " " + ToIso(dt->time);
        }
        default:
            return *v;
    }
}

void Field::CheckWritable() const {
    table_.CheckActive();
    if (table_.State() != DataSetState::Edit && table_.State() != DataSetState::Insert)
        throw EngineError(table_.Name() + ": Dataset not in edit or insert mode");
    if (ReadOnly())
        throw EngineError("Field '" + fieldName_ + "' cannot be modified");
}

// Every setter ends here. The flags are set even when the new value equals the old one, since
// nothing is compared.
void Field::Store(std::optional<std::string> value) {
    CheckWritable();
    value_ = std::move(value);
    changed_ = true;
    table_.modified_ = true;
}

void Field::SetAsString(std::string_view text) {
    // Checked before the conversion as well as in Store, so that a wrong dataset state is reported
    // ahead of an invalid text.
    CheckWritable();
    // A text ends at its first NUL, as every backend stores it (a DICOM value padded
    // with NULs is the same name as the one padded with blanks).
    if (IsText(type_))
        text = UpToNul(text);
    // Too long a text is cut silently: with size_ 5, "Schmidt" is stored as "Schmi". A size of 0
    // sets no limit, and memos are not cut.
    if (type_ == FieldType::Alpha && size_ > 0 && text.size() > static_cast<size_t>(size_))
        text = text.substr(0, static_cast<size_t>(size_));
    Store(StoredFromText(type_, text, table_.session().dateFormat()));
}

int32_t Field::AsInteger() const {
    const auto& v = StoredValue();
    if (!v || v->empty())
        return 0;
    // lround rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
    if (type_ == FieldType::Float)
        return static_cast<int32_t>(std::lround(AsFloat()));
    if (type_ == FieldType::Logical)
        return *v == "1" ? 1 : 0;
    int32_t n = 0;
    if (!TryTextToInt(*v, n))
        NotValid(*v, "integer value");
    return n;
}

void Field::SetAsInteger(int32_t value) {
    if (IsInteger(type_) || IsText(type_) || type_ == FieldType::Float) {
        // Going through the text form applies the Short range check and the Alpha size limit to
        // integers too.
        SetAsString(std::to_string(value));
    } else if (type_ == FieldType::Logical) {
        SetAsBoolean(value != 0);
    } else {
        throw EngineError("Field '" + fieldName_ + "' is not an integer field");
    }
}

DateTime Field::AsDateTime() const {
    const auto& v = StoredValue();
    if (!v || v->empty())
        return {};
    if (IsText(type_)) {
        // A text field is parsed in the session's date format, the form that SetAsDateTime writes
        // to it. A text of blanks only gives the default DateTime.
        auto stored = StoredFromText(FieldType::DateTime, *v, table_.session().dateFormat());
        return stored ? *ParseStoredDateTime(FieldType::DateTime, *stored) : DateTime{};
    }
    auto dt = ParseStoredDateTime(type_, *v);
    if (!dt)
        throw EngineError("Field '" + fieldName_ + "' holds no date or time");
    return *dt;
}

void Field::SetAsDateTime(const DateTime& value) {
    switch (type_) {
        case FieldType::Date:
            Store(ToIso(value.date));
            break;
        case FieldType::Time:
            Store(ToIso(value.time));
            break;
        case FieldType::DateTime:
            Store(ToIso(value.date) + " " + ToIso(value.time));
            break;
        case FieldType::Alpha:
        case FieldType::Memo:
            SetAsString(table_.session().dateFormat().Format(value.date) + " " + ToIso(value.time));
            break;
        default:
            throw EngineError("Field '" + fieldName_ + "' is not a date or time field");
    }
}

double Field::AsFloat() const {
    const auto& v = StoredValue();
    if (!v || v->empty())
        return 0;
    double d = 0;
    auto res = std::from_chars(v->data(), v->data() + v->size(), d);
    if (res.ec != std::errc())
        NotValid(*v, "floating point value");
    return d;
}

void Field::SetAsFloat(double value) {
    if (type_ == FieldType::Float || IsText(type_)) {
        SetAsString(FloatText(value));
    } else if (IsInteger(type_)) {
        // An integer field receives the rounded value, so 2.5 is stored as 3, and a Short field
        // still has its range checked.
        SetAsInteger(static_cast<int32_t>(std::lround(value)));
    } else {
        throw EngineError("Field '" + fieldName_ + "' is not a numeric field");
    }
}

bool Field::AsBoolean() const {
    const auto& v = StoredValue();
    if (!v || v->empty())
        return false;
    if (type_ == FieldType::Logical)
        return *v == "1";
    // Other types are read by the words that a logical field accepts: "Yes" is true, blanks are
    // false, and an integer field holding 2 throws.
    auto stored = StoredFromText(FieldType::Logical, *v, table_.session().dateFormat());
    return stored && *stored == "1";
}

void Field::SetAsBoolean(bool value) {
    if (type_ == FieldType::Logical) {
        Store(std::string(value ? "1" : "0"));
    } else {
        // A text field gets "True" or "False", which AsBoolean reads back.
        SetAsString(value ? "True" : "False");
    }
}

void Field::Clear() {
    // Stores NULL for text fields too, unlike SetAsString with an empty text; IsNull is true after
    // either.
    Store(std::nullopt);
}

std::vector<std::string> Field::Lines() const {
    std::vector<std::string> lines;
    const auto& v = StoredValue();
    if (!v)
        return lines;
    size_t pos = 0;
    while (pos < v->size()) {
        size_t end = v->find_first_of("\r\n", pos);
        if (end == std::string::npos) {
            lines.push_back(v->substr(pos));
            break;
        }
        lines.push_back(v->substr(pos, end - pos));
        pos = end + 1;
        // CR followed by LF is one line break, while either alone also ends a line. So
        // "a\r\n\r\nb" gives "a", an empty line and "b", and a break at the very end adds no
        // further line.
        if ((*v)[end] == '\r' && pos < v->size() && (*v)[pos] == '\n')
            ++pos;
    }
    return lines;
}

void Field::SetLines(const std::vector<std::string>& lines) {
    if (!IsText(type_))
        throw EngineError("Field '" + fieldName_ + "' is not a memo field");
    std::string text;
    for (const auto& line : lines) {
        text += line;
        // The last line gets its break too, which Lines does not turn into an extra line. An empty
        // list stores an empty text, not NULL.
        text += "\r\n";
    }
    SetAsString(text);
}

}  // namespace dbr
