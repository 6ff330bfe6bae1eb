#include "paradox/paradox.h"

// pxlib's header declares C functions without saying so.
extern "C" {
#include <paradox.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/archive_schema.h"
#include "database/datmodul.h"
#include "paradox/paradox_writer.h"
#include "platform/shared_library.h"
#include "platform/text.h"

namespace dbr {

namespace {

namespace fs = std::filesystem;

// Rows read from the database per statement.
constexpr int kPage = 500;
// A Paradox table holds at most this many bytes per record.
constexpr int kMaxRecordSize = 4000;
// The in-row part of a memo field, and the pointer to its .MB data after it.
constexpr int kBlobPointerSize = 10;

struct AliasTables {
    std::string_view alias;
    std::vector<std::string_view> tables;
};

const AliasTables kPlan[] = {
    {kMainAlias, {"DICPAT.DB", "DICSTUD.DB", "DICBILD.DB", "Station.DB", "pic.DB"}},
    {kQueueAlias, {"dicomqueue.DB"}},
};

// The Paradox library, loaded when a Paradox table is first read (tables are written
// by the program itself: database/paradox_writer.h).
struct LibPx {
    SharedLibrary library{"libpx.so.0"};
    DBR_LIBRARY_FUNCTION(library, PX_boot);
    DBR_LIBRARY_FUNCTION(library, PX_close);
    DBR_LIBRARY_FUNCTION(library, PX_delete);
    DBR_LIBRARY_FUNCTION(library, PX_get_field);
    DBR_LIBRARY_FUNCTION(library, PX_get_num_fields);
    DBR_LIBRARY_FUNCTION(library, PX_get_num_records);
    DBR_LIBRARY_FUNCTION(library, PX_get_record);
    DBR_LIBRARY_FUNCTION(library, PX_get_recordsize);
    DBR_LIBRARY_FUNCTION(library, PX_new2);
    DBR_LIBRARY_FUNCTION(library, PX_open_file);
    DBR_LIBRARY_FUNCTION(library, PX_shutdown);
};

// Throws std::runtime_error when the library cannot be loaded.
const LibPx& Px() {
    static const LibPx px;
    return px;
}

// pxlib reports its errors here; the last one is kept for the message.
void KeepError(pxdoc_t*, int level, const char* message, void* data) {
    if (level != PX_Warning && data != nullptr)
        *static_cast<std::string*>(data) = message;
}

struct PxDoc {
    std::string error;
    pxdoc_t* doc = nullptr;
    PxDoc() {
        doc = Px().PX_new2(KeepError, nullptr, nullptr, nullptr);
        if (doc)
            doc->errorhandler_user_data = &error;
    }
    ~PxDoc() {
        if (doc) {
            Px().PX_close(doc);
            Px().PX_delete(doc);
        }
    }
    PxDoc(const PxDoc&) = delete;
    PxDoc& operator=(const PxDoc&) = delete;
};

struct PxLibrary {
    PxLibrary() { Px().PX_boot(); }
    ~PxLibrary() { Px().PX_shutdown(); }
};

// Days since 1 January of year 1 (that day is 1), as Paradox counts dates.
int64_t DayNumber(int y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 + 719163;  // days since 1970 -> day number
}

std::string DateText(int64_t dayNumber) {
    int64_t z = dayNumber - 719163 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp + (mp < 10 ? 3 : -9);
    const int64_t y = yoe + era * 400 + (m <= 2);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d));
    return text;
}

std::string TimeText(int64_t ms) {
    const int64_t s = ms / 1000;
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    return text;
}

bool ParseDate(std::string_view t, int& y, int& m, int& d) {
    return t.size() >= 10 &&
           std::sscanf(std::string(t.substr(0, 10)).c_str(), "%d-%d-%d", &y, &m, &d) == 3;
}

bool ParseTime(std::string_view t, int& h, int& mi, int& s) {
    return t.size() >= 8 &&
           std::sscanf(std::string(t.substr(0, 8)).c_str(), "%d:%d:%d", &h, &mi, &s) == 3;
}

paradox::Type PxType(FieldType type) {
    switch (type) {
        case FieldType::Alpha:
            return paradox::Type::Alpha;
        case FieldType::Short:
            return paradox::Type::Short;
        case FieldType::Long:
            return paradox::Type::Long;
        case FieldType::AutoInc:
            return paradox::Type::AutoInc;
        case FieldType::Memo:
            return paradox::Type::Memo;
        case FieldType::Logical:
            return paradox::Type::Logical;
        case FieldType::Date:
            return paradox::Type::Date;
        case FieldType::Time:
            return paradox::Type::Time;
        case FieldType::DateTime:
            return paradox::Type::Timestamp;
        case FieldType::Float:
            return paradox::Type::Number;
    }
    return paradox::Type::Alpha;
}

int PxLength(const ColumnSchema& c) {
    switch (c.type) {
        case FieldType::Alpha:
            return std::clamp(c.size, 1, 255);
        case FieldType::Memo:
            // Paradox keeps 1 to 240 bytes of a memo in the row.
            return std::clamp(c.size, 1, 240) + kBlobPointerSize;
        case FieldType::Short:
            return 2;
        case FieldType::Logical:
            return 1;
        case FieldType::DateTime:
        case FieldType::Float:
            return 8;
        default:
            return 4;
    }
}

uint32_t Le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A table's .MB file, read on its own: every offset and length it gives is checked
// against the file before it is used.
class BlobFile {
  public:
    explicit BlobFile(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        if (in)
            data_.assign(std::istreambuf_iterator<char>(in), {});
    }
    bool Present() const { return !data_.empty(); }

    // The memo of a record's field (its in-row part and pointer); nullopt when the
    // pointer leads nowhere sound.
    std::optional<std::string> Read(const unsigned char* field, int leader) const {
        const unsigned char* ptr = field + leader;
        const uint32_t pointer = Le32(ptr);
        const uint32_t size = Le32(ptr + 4);
        if (size == 0)
            return std::string();
        if (size <= static_cast<uint32_t>(leader))
            return std::string(reinterpret_cast<const char*>(field), size);
        const uint64_t offset = pointer & 0xffffff00u;
        const unsigned index = pointer & 0xffu;
        if (offset == 0 || offset + 12 > data_.size() || size > data_.size())
            return std::nullopt;
        const unsigned char* block = reinterpret_cast<const unsigned char*>(data_.data()) + offset;
        if (block[0] == 2 && index == 0xff) {
            if (Le32(block + 3) != size || offset + 9 + size > data_.size())
                return std::nullopt;
            return std::string(reinterpret_cast<const char*>(block) + 9, size);
        }
        if (block[0] == 3 && index < 64 && offset + 12 + 64 * 5 <= data_.size()) {
            const unsigned char* entry = block + 12 + index * 5;
            if (entry[1] == 0 || (entry[1] - 1u) * 16u + entry[4] != size)
                return std::nullopt;
            const uint64_t start = offset + entry[0] * 16u;
            if (start + size > data_.size())
                return std::nullopt;
            return std::string(data_.data() + start, size);
        }
        return std::nullopt;
    }

  private:
    std::string data_;
};

uint16_t Le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The header's field list as pxlib reads it: each field's type and size, the table
// name's pointer, the field names' pointers (in tables and secondary indexes), the
// table name, then each field's name up to its NUL. True when every part, as many
// fields as the header claims, lies within the header.
bool FieldListFits(const unsigned char* h, uint64_t headerSize) {
    const int fields = static_cast<int16_t>(Le16(h + 0x21));
    const unsigned type = h[0x04];
    const unsigned version = h[0x39];
    if (fields <= 0 || version < 3 || version > 15)
        return false;
    const bool named = type == 0 || type == 2 || type == 3 || type == 5 || type == 6 || type == 8;
    const bool dataHeader = named && version >= 5 && version <= 12;
    uint64_t at = 0x58 + (dataHeader ? 0x20 : 0) + fields * 2 + 4 + (named ? fields * 4 : 0) +
                  (version == 12 ? 261 : 79);
    for (int i = 0; i < fields; ++i) {
        while (at < headerSize && h[at] != 0)
            ++at;
        if (at++ >= headerSize)
            return false;
    }
    return true;
}

// pxlib follows a table's chain of data blocks without a bound, so a chain that loops
// would hold the program forever, as would the decryption of a damaged file; and it
// reads the field names byte by byte, up to 300 bytes each, for as many fields as the
// header claims (a damaged header that claimed 27,950 fields held it for 25 s). The
// header, its field list and the chain are checked here first; empty when they are
// sound, else what is wrong.
std::string CheckTableFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    if (data.size() < 0x58)
        return "the file is shorter than a table header";
    const auto* h = reinterpret_cast<const unsigned char*>(data.data());
    const uint64_t headerSize = Le16(h + 0x02);
    const uint64_t blockSize = static_cast<uint64_t>(h[0x05]) * 0x400;
    if (headerSize < 0x58 || blockSize == 0)
        return "the table header is damaged";
    // The archive's tables are not encrypted; pxlib's decryption of a damaged file may
    // never end.
    uint32_t encryption = Le32(h + 0x25);
    if (encryption == 0xFF00FF00u && data.size() >= 0x60)
        encryption = Le32(h + 0x5C);
    if (encryption != 0)
        return "the table is encrypted, or its header is damaged";
    if (!FieldListFits(h, std::min<uint64_t>(headerSize, data.size())))
        return "its header does not hold the fields it lists";
    const uint64_t blocksInFile =
        data.size() > headerSize ? (data.size() - headerSize + blockSize - 1) / blockSize : 0;
    std::vector<bool> seen(blocksInFile + 1, false);
    // A chain that leaves the file is a table cut short: pxlib reads what is there.
    for (uint64_t block = Le16(h + 0x0E); block != 0 && block <= blocksInFile;) {
        if (seen[block])
            return "its blocks form a loop";
        seen[block] = true;
        const uint64_t at = headerSize + (block - 1) * blockSize;
        if (at + 6 > data.size())
            break;
        block = Le16(h + at);
    }
    return {};
}

// One field value of a raw Paradox record in the engine's storage form; nullopt for
// an empty (null) field.
std::optional<std::string> DecodeNumber(const unsigned char* p, int length, bool isFloat,
                                        bool& ok) {
    ok = true;
    bool allZero = std::all_of(p, p + length, [](unsigned char b) { return b == 0; });
    if (allZero)
        return std::nullopt;
    unsigned char b[8] = {};
    std::memcpy(b, p, static_cast<size_t>(length));
    if (isFloat) {
        if (b[0] & 0x80) {
            b[0] &= 0x7f;
        } else {
            for (int i = 0; i < length; ++i)
                b[i] = static_cast<unsigned char>(~b[i]);
        }
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = (bits << 8) | b[i];
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) {
            ok = false;
            return std::nullopt;
        }
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", d);
        return std::string(text);
    }
    b[0] ^= 0x80;
    int64_t v = (b[0] & 0x80) ? -1 : 0;  // sign extension
    for (int i = 0; i < length; ++i)
        v = static_cast<int64_t>((static_cast<uint64_t>(v) << 8) | b[i]);
    return std::to_string(v);
}

// A value in the engine's storage form as a statement parameter of its column; an
// empty text column is stored as an empty text, as the engine stores it.
SqlValue Bindable(const ColumnSchema& c, const std::optional<std::string>& text) {
    const bool isText = c.type == FieldType::Alpha || c.type == FieldType::Memo;
    if (!text)
        return isText ? SqlValue(std::string()) : SqlValue();
    switch (c.type) {
        case FieldType::Short:
        case FieldType::Long:
        case FieldType::AutoInc:
        case FieldType::Logical:
            return SqlValue(static_cast<int64_t>(std::stoll(*text)));
        case FieldType::Float:
            return SqlValue(std::stod(*text));
        default:
            return SqlValue(*text);
    }
}

struct TableFile {
    const TableSchema* schema = nullptr;
    fs::path db;
    fs::path mb;  // empty when there is none
};

std::string JoinWith(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += sep;
        out += parts[i];
    }
    return out;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

Database& DatabaseOf(TDataModule1& module, std::string_view alias) {
    return alias == kMainAlias ? module.TCPDatabase : module.QueueDatabase();
}

}  // namespace

// ---------------------------------------------------------------------------------
// Export

namespace {

// What the progress and summary lines add about texts that were changed on the way: ""
// when none was. Neither is a failure: the row went across, with the value its target
// can hold.
std::string TextChanges(int64_t cut, int64_t replaced) {
    std::string text;
    if (cut > 0)
        text += "; " + std::to_string(cut) + " values cut to their column's size";
    if (replaced > 0)
        text += "; " + std::to_string(replaced) +
                " values with characters that code page 1252 lacks, each now \"" + kNot1252 + "\"";
    return text;
}

// Values that were changed on their way out, counted; the first few are named with
// their row ("Status -32768 in row 5").
struct NamedValues {
    static constexpr size_t kNamed = 10;
    int64_t count = 0;
    std::vector<std::string> named;
    void Add(const std::string& value, int64_t row) {
        if (named.size() < kNamed)
            named.push_back(value + " in row " + std::to_string(row));
        ++count;
    }
    std::string List() const {
        return JoinWith(named, ", ") + (count > static_cast<int64_t>(named.size()) ? ", ..." : "");
    }
};

struct ExportCounts {
    int64_t rows = 0;
    int64_t skipped = 0;
    int64_t emptied = 0;   // values that no Paradox field holds, written empty
    int64_t cut = 0;       // texts longer than their Paradox field, cut to it
    int64_t replaced = 0;  // values with characters that code page 1252 lacks
};

// Writes one table into `folder` under temporary names and moves the files into place
// once they are complete. A table whose key column comes first (Paradox keys are a
// table's leading fields) is written keyed on it, with its primary index. Throws
// std::runtime_error with the reason.
ExportCounts ExportTable(SqlConnection& conn, const TableSchema& ts, const fs::path& folder,
                         std::ostream& err) {
    ExportCounts counts;
    const ColumnSchema* key = ts.KeyColumn();
    if (!key)
        throw std::runtime_error("the table has no key column");
    std::vector<paradox::Field> fields;
    bool hasMemo = false;
    int recordSize = 0;
    size_t keyIndex = 0;
    for (size_t i = 0; i < ts.columns.size(); ++i) {
        const ColumnSchema& c = ts.columns[i];
        hasMemo = hasMemo || c.type == FieldType::Memo;
        recordSize += PxLength(c);
        fields.push_back({c.name, PxType(c.type), PxLength(c)});
        if (&c == key)
            keyIndex = i;
    }
    if (recordSize > kMaxRecordSize)
        throw std::runtime_error("its rows are longer than a Paradox record");
    const bool keyed = keyIndex == 0;
    const std::string stem = ts.name.substr(0, ts.name.size() - 3);  // without ".DB"
    const fs::path tmpDb = folder / (stem + ".DB.partial");
    const fs::path tmpMb = folder / (stem + ".MB.partial");
    const fs::path tmpPx = folder / (stem + ".PX.partial");
    // An export that fails leaves no partial file behind; the old files stay.
    struct RemovePartial {
        std::vector<fs::path> paths;
        bool keep = false;
        ~RemovePartial() {
            std::error_code ec;
            for (const auto& p : paths) {
                if (!keep)
                    fs::remove(p, ec);
            }
        }
    } partial{{tmpDb, tmpMb, tmpPx}};

    NamedValues unheld;   // numbers that their Paradox field cannot hold, written empty
    NamedValues cuts;     // texts cut to their Paradox field
    int64_t largest = 0;  // the largest key written: the header's AutoInc counter
    {
        paradox::TableWriter writer({tmpDb, tmpMb, tmpPx}, stem, fields, keyed ? 1 : 0);
        std::vector<std::string> columns;
        for (const auto& c : ts.columns)
            columns.push_back(c.name);
        const uint64_t standInsBefore = conn.ValuesWithStandIns();
        ReadInKeyOrder(conn, ts.name, columns, keyIndex, kPage, [&](std::vector<SqlRow>& rows) {
            for (const auto& row : rows) {
                const int64_t last = std::stoll(row[keyIndex].value_or("0"));
                writer.Clear();
                bool rowOk = static_cast<bool>(row[keyIndex]);
                std::string reason;
                std::vector<std::string> emptied;
                std::vector<std::string> cutHere;
                for (size_t i = 0; i < ts.columns.size() && rowOk; ++i) {
                    const ColumnSchema& c = ts.columns[i];
                    const auto& cell = row[i];
                    if (!cell ||
                        (cell->empty() && c.type != FieldType::Alpha && c.type != FieldType::Memo))
                        continue;  // empty
                    const std::string& t = *cell;
                    // An integer or number that the field cannot hold is written empty
                    // and named; a key that it cannot hold keeps the row out.
                    auto setInteger = [&](int64_t value) {
                        if (paradox::HoldsInteger(fields[i].type, value)) {
                            writer.SetInteger(i, value);
                        } else if (i == keyIndex) {
                            rowOk = false;
                            reason = "its key does not fit into a Paradox field";
                        } else {
                            emptied.push_back(c.name + " " + t);
                        }
                    };
                    int y, m, d, h, mi, s;
                    try {
                        switch (c.type) {
                            case FieldType::Alpha: {
                                // Another program may have stored a text longer than
                                // its column (SQLite keeps what it is given).
                                std::string text = t;
                                const auto size = static_cast<size_t>(PxLength(c));
                                if (text.size() > size) {
                                    cutHere.push_back(c.name + " (" + std::to_string(text.size()) +
                                                      " characters cut to " + std::to_string(size) +
                                                      ")");
                                    text.resize(size);
                                }
                                writer.SetText(i, text);
                                break;
                            }
                            case FieldType::Memo:
                                writer.SetMemo(i, t);
                                break;
                            case FieldType::Short:
                            case FieldType::Long:
                            case FieldType::AutoInc:
                                setInteger(std::stoll(t));
                                break;
                            case FieldType::Logical:
                                setInteger(
                                    (t == "1" || t == "t" || t == "true" || t == "TRUE") ? 1 : 0);
                                break;
                            case FieldType::Float:
                                if (const double v = std::stod(t); paradox::HoldsNumber(v))
                                    writer.SetNumber(i, v);
                                else
                                    emptied.push_back(c.name + " " + t);
                                break;
                            case FieldType::Date:
                                if (!ParseDate(t, y, m, d))
                                    throw std::invalid_argument(t);
                                setInteger(DayNumber(y, m, d));
                                break;
                            case FieldType::Time:
                                if (!ParseTime(t, h, mi, s))
                                    throw std::invalid_argument(t);
                                setInteger(((h * 60L + mi) * 60L + s) * 1000L);
                                break;
                            case FieldType::DateTime: {
                                if (!ParseDate(t, y, m, d))
                                    throw std::invalid_argument(t);
                                h = mi = s = 0;
                                if (t.size() >= 19)
                                    ParseTime(std::string_view(t).substr(11), h, mi, s);
                                writer.SetNumber(
                                    i, static_cast<double>(DayNumber(y, m, d)) * 86400000.0 +
                                           ((h * 60.0 + mi) * 60.0 + s) * 1000.0);
                                break;
                            }
                        }
                    } catch (const std::invalid_argument&) {
                        rowOk = false;
                    } catch (const std::out_of_range&) {
                        rowOk = false;
                    }
                }
                if (!rowOk) {
                    err << ts.name << ": row " << last << " cannot be written"
                        << (reason.empty() ? "" : ": " + reason) << "\n";
                    ++counts.skipped;
                    continue;
                }
                writer.Append();
                ++counts.rows;
                largest = std::max(largest, last);
                for (const auto& value : emptied)
                    unheld.Add(value, last);
                for (const auto& value : cutHere)
                    cuts.Add(value, last);
            }
        });
        writer.Close(static_cast<int32_t>(largest));
        counts.replaced = static_cast<int64_t>(conn.ValuesWithStandIns() - standInsBefore);
    }
    counts.emptied = unheld.count;
    counts.cut = cuts.count;
    if (unheld.count > 0) {
        err << ts.name << ": " << unheld.count << (unheld.count == 1 ? " value" : " values")
            << " that no Paradox field of its type holds, written empty: " << unheld.List() << "\n";
    }
    if (cuts.count > 0) {
        err << ts.name << ": " << cuts.count << (cuts.count == 1 ? " text" : " texts")
            << " longer than their Paradox field, cut to it: " << cuts.List() << "\n";
    }
    // Complete: the new files take the place of the old ones. An unkeyed table has no
    // primary index; one left from an earlier table would not fit it.
    std::error_code ec;
    fs::rename(tmpDb, folder / (stem + ".DB"));
    if (hasMemo)
        fs::rename(tmpMb, folder / (stem + ".MB"));
    if (keyed)
        fs::rename(tmpPx, folder / (stem + ".PX"));
    else
        fs::remove(folder / (stem + ".PX"), ec);
    partial.keep = true;
    return counts;
}

}  // namespace

int ExportParadoxCommand(Program& program, const std::string& folderText, std::ostream& out,
                         std::ostream& err) {
    const fs::path folder(folderText);
    std::error_code ec;
    // A folder that is missing is made, with its parents.
    if (!fs::exists(fs::symlink_status(folder, ec)) && !fs::create_directories(folder, ec) && ec) {
        err << "Cannot make the folder " << folderText << ": " << ec.message() << "\n";
        return 1;
    }
    if (!fs::is_directory(folder, ec)) {
        err << "Not a folder: " << folderText << "\n";
        return 1;
    }
    auto module = TDataModule1::ForCommand(program, err);
    int tables = 0;
    int failed = 0;
    int64_t rows = 0, skipped = 0, emptied = 0, cut = 0, replaced = 0;
    for (const auto& entry : kPlan) {
        for (std::string_view name : entry.tables) {
            const TableSchema* ts = ArchiveSchema().FindTable(name);
            try {
                SqlConnection& conn = DatabaseOf(*module, entry.alias).Connection();
                if (!conn.TableExists(ts->name))
                    throw std::runtime_error("the table does not exist on " +
                                             std::string(entry.alias));
                out << "Exporting " << ts->name << " ...\n" << std::flush;
                ExportCounts c = ExportTable(conn, *ts, folder, err);
                out << ts->name << ": " << c.rows << " rows"
                    << (c.skipped ? ", " + std::to_string(c.skipped) + " skipped" : "")
                    << (c.emptied ? ", " + std::to_string(c.emptied) + " values written empty" : "")
                    << TextChanges(c.cut, c.replaced) << "\n";
                ++tables;
                rows += c.rows;
                skipped += c.skipped;
                emptied += c.emptied;
                cut += c.cut;
                replaced += c.replaced;
            } catch (const std::exception& e) {
                err << "Cannot export " << ts->name << ": " << e.what() << "\n";
                ++failed;
            }
        }
    }
    out << "Exported " << tables << " tables, " << rows << " rows, " << skipped << " rows skipped"
        << (emptied ? ", " + std::to_string(emptied) + " values written empty" : "")
        << (failed ? ", " + std::to_string(failed) + " tables failed" : "")
        << TextChanges(cut, replaced) << "\n";
    return failed == 0 && skipped == 0 && emptied == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------
// Import

namespace {

struct ImportCounts {
    int64_t rows = 0;
    int64_t skipped = 0;
    int64_t cut = 0;       // values cut to their column's size
    int64_t replaced = 0;  // values with characters that code page 1252 lacks
};

// Reads one Paradox table into its archive table in one transaction.
ImportCounts ImportTable(Database& db, const TableFile& file, std::ostream& err) {
    ImportCounts counts;
    const TableSchema& ts = *file.schema;
    if (std::string damage = CheckTableFile(file.db); !damage.empty())
        throw std::runtime_error("the table cannot be read: " + damage);
    PxDoc px;
    if (!px.doc || Px().PX_open_file(px.doc, file.db.c_str()) < 0)
        throw std::runtime_error("cannot open " + file.db.string() + ": " + px.error);
    pxhead_t* head = px.doc->px_head;
    const int numFields = Px().PX_get_num_fields(px.doc);
    const int recordSize = Px().PX_get_recordsize(px.doc);
    if (numFields <= 0 || recordSize <= 0 || recordSize > kMaxRecordSize)
        throw std::runtime_error("the table's header is damaged");
    // A text of the table in the program's code page 1252: it ends at its first NUL;
    // a table of code page 850 is converted, the characters that 1252 lacks reported.
    const bool cp850 = head->px_doscodepage == 850;
    int recordNumber = 0;  // of the record being read
    ImportCounts pending;  // cuts and replacements in it, counted once it is imported
    auto textOf = [&](std::string_view raw, const ColumnSchema& column) {
        raw = UpToNul(raw);
        size_t replaced = 0;
        std::string text = cp850 ? Cp850ToCp1252(raw, replaced) : std::string(raw);
        if (replaced > 0) {
            err << ts.name << ": record " << recordNumber << ", field " << column.name << ": "
                << replaced << " characters without a code page 1252 equivalent read as \""
                << kNot1252 << "\"\n";
            ++pending.replaced;
        }
        // A longer value than its column holds would be refused (PostgreSQL) or never
        // found again (SQLite): it is cut to the column.
        if (column.type == FieldType::Alpha && column.size > 0 &&
            text.size() > static_cast<size_t>(column.size)) {
            err << ts.name << ": record " << recordNumber << ", field " << column.name << ": "
                << text.size() << " characters cut to " << column.size << "\n";
            text.resize(static_cast<size_t>(column.size));
            ++pending.cut;
        }
        return text;
    };

    struct Column {
        const ColumnSchema* target = nullptr;
        int type = 0;
        int offset = 0;
        int length = 0;
    };
    std::vector<Column> columns;
    int offset = 0;
    for (int i = 0; i < numFields; ++i) {
        pxfield_t* f = Px().PX_get_field(px.doc, i);
        if (!f || f->px_flen <= 0 || offset + f->px_flen > recordSize)
            throw std::runtime_error("the table's field list is damaged");
        Column c;
        c.target = ts.FindColumn(f->px_fname ? f->px_fname : "");
        c.type = f->px_ftype;
        c.offset = offset;
        c.length = f->px_flen;
        if (!c.target)
            err << ts.name << ": field " << (f->px_fname ? f->px_fname : "?")
                << " has no column in the archive table; its values are not imported\n";
        offset += f->px_flen;
        columns.push_back(c);
    }
    BlobFile blobs(file.mb);

    std::vector<std::string> names;
    std::vector<const ColumnSchema*> targets;
    for (const auto& c : columns) {
        if (c.target) {
            names.push_back(QuoteIdentifier(c.target->name));
            targets.push_back(c.target);
        }
    }
    SqlConnection& conn = db.Connection();
    std::vector<std::string> placeholders;
    for (size_t i = 0; i < names.size(); ++i)
        placeholders.push_back(conn.Placeholder(static_cast<int>(i) + 1));
    const std::string insert = "INSERT INTO " + QuoteIdentifier(ts.name) + " (" +
                               JoinWith(names, ", ") + ") VALUES (" + JoinWith(placeholders, ", ") +
                               ")";

    Transaction tx(db);
    std::vector<char> record(static_cast<size_t>(recordSize));
    // A header may promise more records than the file can hold: those are reported
    // together, not tried one by one.
    const int numRecords = std::max(Px().PX_get_num_records(px.doc), 0);
    std::error_code ec;
    const auto fileSize = fs::file_size(file.db, ec);
    const int64_t fit = ec ? 0 : static_cast<int64_t>(fileSize / static_cast<uint64_t>(recordSize));
    const int readable = static_cast<int>(std::min<int64_t>(numRecords, fit));
    if (readable < numRecords) {
        err << ts.name << ": records " << (readable + 1) << " to " << numRecords
            << " lie beyond the end of the file\n";
        counts.skipped += numRecords - readable;
    }
    for (int r = 0; r < readable; ++r) {
        recordNumber = r + 1;
        pending = {};
        px.error.clear();
        if (Px().PX_get_record(px.doc, r, record.data()) == nullptr) {
            err << ts.name << ": record " << (r + 1) << " cannot be read"
                << (px.error.empty() ? "" : ": " + px.error) << "\n";
            ++counts.skipped;
            continue;
        }
        std::vector<SqlValue> params;
        bool ok = true;
        for (const auto& c : columns) {
            if (!c.target)
                continue;
            const auto* p = reinterpret_cast<const unsigned char*>(record.data()) + c.offset;
            std::optional<std::string> text;
            bool fieldOk = true;
            switch (c.type) {
                case pxfAlpha: {
                    const auto* end = std::find(p, p + c.length, 0);
                    if (end != p)
                        text = textOf(std::string_view(reinterpret_cast<const char*>(p),
                                                       static_cast<size_t>(end - p)),
                                      *c.target);
                    break;
                }
                case pxfMemoBLOb:
                case pxfFmtMemoBLOb:
                case pxfBLOb: {
                    if (c.length < kBlobPointerSize) {
                        fieldOk = false;
                        break;
                    }
                    auto memo = blobs.Read(p, c.length - kBlobPointerSize);
                    if (!memo)
                        fieldOk = false;
                    else if (!memo->empty())
                        text = c.type == pxfBLOb ? *memo : textOf(*memo, *c.target);
                    break;
                }
                case pxfShort:
                case pxfLong:
                case pxfAutoInc:
                    text = DecodeNumber(p, c.type == pxfShort ? 2 : 4, false, fieldOk);
                    break;
                case pxfLogical:
                    if (p[0] != 0)
                        text = (p[0] & 0x7f) ? "1" : "0";
                    break;
                case pxfDate: {
                    auto n = DecodeNumber(p, 4, false, fieldOk);
                    if (n)
                        text = DateText(std::stoll(*n));
                    break;
                }
                case pxfTime: {
                    auto n = DecodeNumber(p, 4, false, fieldOk);
                    if (n)
                        text = TimeText(std::stoll(*n));
                    break;
                }
                case pxfTimestamp: {
                    auto n = DecodeNumber(p, 8, true, fieldOk);
                    if (n) {
                        const double ms = std::stod(*n);
                        if (ms < 0 || ms > 4e14) {
                            fieldOk = false;
                            break;
                        }
                        const auto total = static_cast<int64_t>(ms);
                        text = DateText(total / 86400000) + " " + TimeText(total % 86400000);
                    }
                    break;
                }
                case pxfNumber:
                case pxfCurrency:
                    text = DecodeNumber(p, 8, true, fieldOk);
                    break;
                default:
                    fieldOk = false;
            }
            // A record without its key was not written whole (a block cut short).
            if (!fieldOk || (c.target->type == FieldType::AutoInc && !text)) {
                ok = false;
                break;
            }
            try {
                params.push_back(Bindable(*c.target, text));
            } catch (const std::exception&) {
                ok = false;
                break;
            }
        }
        if (!ok) {
            err << ts.name << ": record " << (r + 1) << " cannot be read\n";
            ++counts.skipped;
            continue;
        }
        conn.Query(insert, params);
        ++counts.rows;
        counts.cut += pending.cut;
        counts.replaced += pending.replaced;
    }
    // The keys the table hands out next follow the imported ones.
    const ColumnSchema* key = ts.KeyColumn();
    if (key && conn.dialect() == SqlDialect::PostgreSQL && counts.rows > 0) {
        conn.Query("SELECT setval(pg_get_serial_sequence(" + conn.Placeholder(1) + ", " +
                       conn.Placeholder(2) + "), (SELECT MAX(" + QuoteIdentifier(key->name) +
                       ") FROM " + QuoteIdentifier(ts.name) + "))",
                   {SqlValue(QuoteIdentifier(ts.name)), SqlValue(key->name)});
    }
    tx.Commit();
    return counts;
}

}  // namespace

int ImportParadoxCommand(Program& program, const std::string& folderText, std::ostream& out,
                         std::ostream& err) {
    const fs::path folder(folderText);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        err << "Not a folder: " << folderText << "\n";
        return 1;
    }
    // The files of the folder by lower-case name.
    std::map<std::string, fs::path> files;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        if (e.is_regular_file(ec))
            files[Lower(e.path().filename().string())] = e.path();
    }
    PxLibrary library;
    auto module = TDataModule1::ForCommand(program, err);
    struct Planned {
        std::string_view alias;
        TableFile file;
    };
    std::vector<Planned> plan;
    // Every target is checked before anything is written.
    for (const auto& entry : kPlan) {
        for (std::string_view name : entry.tables) {
            auto it = files.find(Lower(name));
            if (it == files.end())
                continue;
            TableFile f;
            f.schema = ArchiveSchema().FindTable(name);
            f.db = it->second;
            const std::string mb = Lower(name.substr(0, name.size() - 3)) + ".mb";
            if (auto m = files.find(mb); m != files.end())
                f.mb = m->second;
            try {
                SqlConnection& conn = DatabaseOf(*module, entry.alias).Connection();
                if (!conn.TableExists(f.schema->name)) {
                    err << "The archive table " << f.schema->name << " does not exist on "
                        << entry.alias
                        << " (dbrecover --create-tables makes it); nothing imported\n";
                    return 1;
                }
                if (!conn.Query("SELECT 1 FROM " + QuoteIdentifier(f.schema->name) + " LIMIT 1", {})
                         .empty()) {
                    err << "The archive table " << f.schema->name << " on " << entry.alias
                        << " holds rows already; nothing imported\n";
                    return 1;
                }
            } catch (const std::exception& e) {
                err << "Cannot reach the archive tables on " << entry.alias << ": " << e.what()
                    << "; nothing imported\n";
                return 1;
            }
            plan.push_back({entry.alias, f});
        }
    }
    if (plan.empty()) {
        err << "No Paradox table of the archive in " << folderText << "\n";
        return 1;
    }
    int failed = 0;
    int64_t rows = 0, skipped = 0, cut = 0, replaced = 0;
    for (const auto& p : plan) {
        out << "Importing " << p.file.db.filename().string() << " ...\n" << std::flush;
        try {
            ImportCounts c = ImportTable(DatabaseOf(*module, p.alias), p.file, err);
            out << p.file.schema->name << ": " << c.rows << " rows"
                << (c.skipped ? ", " + std::to_string(c.skipped) + " records unreadable" : "")
                << TextChanges(c.cut, c.replaced) << "\n";
            rows += c.rows;
            skipped += c.skipped;
            cut += c.cut;
            replaced += c.replaced;
        } catch (const std::exception& e) {
            err << "Cannot import " << p.file.db.string() << ": " << e.what()
                << "; the table is left as it was\n";
            ++failed;
        }
    }
    out << "Imported " << (plan.size() - static_cast<size_t>(failed)) << " tables, " << rows
        << " rows, " << skipped << " records unreadable"
        << (failed ? ", " + std::to_string(failed) + " tables failed" : "")
        << TextChanges(cut, replaced) << "\n";
    return failed == 0 && skipped == 0 ? 0 : 1;
}

}  // namespace dbr
