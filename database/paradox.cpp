/*
 * Copies the archive's tables between the database and Paradox .DB files, with memo text in .MB
 * files beside them. Export reads a table in pages by key and lets pxlib write temporary files,
 * which take the final names once they are complete. Import checks the target tables first, then
 * inspects each file before pxlib opens it, decodes the raw record bytes here and inserts them in
 * one transaction per table. On that way a value is text in the engine's form until Bindable turns
 * it into a statement parameter. pxlib must be booted through PxLibrary before a PxDoc is made,
 * and both commands return 0 only when no table failed and nothing was skipped.
 */
#include "database/paradox.h"

#include <iconv.h>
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

// Both commands walk this list in order, and the alias decides which database a table belongs to.
// A name added here must be known to ArchiveSchema, because the result of FindTable is used
// directly, and must end in a three-character extension, which is cut off to build the .MB name.
const AliasTables kPlan[] = {
    {kMainAlias, {"DICPAT.DB", "DICSTUD.DB", "DICBILD.DB", "Station.DB", "pic.DB"}},
    {kQueueAlias, {"dicomqueue.DB"}},
};

// The Paradox library, loaded when a Paradox table is first read or written.
struct LibPx {
    // Declared first because members are initialised in the order of their declaration, and each
    // entry below names it.
    SharedLibrary library{"libpx.so.0"};
    DBR_LIBRARY_FUNCTION(library, PX_boot);
    DBR_LIBRARY_FUNCTION(library, PX_close);
    DBR_LIBRARY_FUNCTION(library, PX_create_file);
    DBR_LIBRARY_FUNCTION(library, PX_delete);
    DBR_LIBRARY_FUNCTION(library, PX_get_field);
    DBR_LIBRARY_FUNCTION(library, PX_get_num_fields);
    DBR_LIBRARY_FUNCTION(library, PX_get_num_records);
    DBR_LIBRARY_FUNCTION(library, PX_get_record);
    DBR_LIBRARY_FUNCTION(library, PX_get_recordsize);
    DBR_LIBRARY_FUNCTION(library, PX_insert_record);
    DBR_LIBRARY_FUNCTION(library, PX_new2);
    DBR_LIBRARY_FUNCTION(library, PX_open_file);
    DBR_LIBRARY_FUNCTION(library, PX_set_blob_file);
    DBR_LIBRARY_FUNCTION(library, PX_set_parameter);
    DBR_LIBRARY_FUNCTION(library, PX_set_value);
    DBR_LIBRARY_FUNCTION(library, PX_shutdown);
    DBR_LIBRARY_FUNCTION(library, PX_strdup);
};

// Throws std::runtime_error when the library cannot be loaded.
const LibPx& Px() {
    // A local static is built by the first call only. If that construction throws, the next call
    // tries again.
    static const LibPx px;
    return px;
}

// pxlib reports its errors here; the last one is kept for the message.
void KeepError(pxdoc_t*, int level, const char* message, void* data) {
    // Warnings are dropped. The data pointer is null until PxDoc has set it, so an error raised
    // while the document is being created leaves no message. The assignment copies the text, so
    // the message outlives pxlib's own buffer.
    if (level != PX_Warning && data != nullptr)
        *static_cast<std::string*>(data) = message;
}

// Owns one pxlib document and the text of its last error. The document holds the address of the
// error member, so the object must stay where it was built. After construction the caller has to
// test doc, which is null when pxlib could not create one.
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
    // A copy would close and delete the same document twice, and its document would still report
    // into the first object's error string.
    PxDoc(const PxDoc&) = delete;
    PxDoc& operator=(const PxDoc&) = delete;
};

// Ties pxlib's boot and shutdown to a scope. Each command creates it ahead of its first PxDoc, so
// that shutdown runs after the last document is gone.
struct PxLibrary {
    PxLibrary() { Px().PX_boot(); }
    ~PxLibrary() { Px().PX_shutdown(); }
};

// Days since 1 January of year 1 (that day is 1), as Paradox counts dates.
int64_t DayNumber(int y, int m, int d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at the end. For 1970-01-01 this gives y = 1969, era = 4, yoe = 369 and doy = 306,
    // hence doe = 135080. The sum 4 * 146097 + 135080 is 719468, and the result is 719163.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // The term (153 * k + 2) / 5 gives the days before the k-th month counted from March,
    // following the pattern of 31 and 30 day months without a table: k = 0 gives 0, k = 1 gives
    // 31, k = 2 gives 61.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 + 719163;  // days since 1970 -> day number
}

// The inverse of DayNumber: it undoes the same shift and takes the 400-year era, the year, the
// month and the day apart again. 719163 becomes z = 719468 and ends as "1970-01-01".
std::string DateText(int64_t dayNumber) {
    int64_t z = dayNumber - 719163 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The three corrections take out the leap days met so far within the era, so that the division
    // by 365 gives the right year on the last day of a leap year too.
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

// Takes milliseconds since midnight and drops the fraction of a second: 45296000 gives 45296
// seconds, which is "12:34:56".
std::string TimeText(int64_t ms) {
    const int64_t s = ms / 1000;
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    return text;
}

// Looks at the first ten characters only, so a date followed by a time is accepted as well. The
// piece is copied into a string because sscanf needs a terminating zero, which a string_view does
// not promise.
bool ParseDate(std::string_view t, int& y, int& m, int& d) {
    return t.size() >= 10 &&
           std::sscanf(std::string(t.substr(0, 10)).c_str(), "%d-%d-%d", &y, &m, &d) == 3;
}

// Needs the full eight characters, so "12:34" is refused. Anything after them, such as a fraction
// of a second, is ignored.
bool ParseTime(std::string_view t, int& h, int& mi, int& s) {
    return t.size() >= 8 &&
           std::sscanf(std::string(t.substr(0, 8)).c_str(), "%d:%d:%d", &h, &mi, &s) == 3;
}

int PxType(FieldType type) {
    switch (type) {
        case FieldType::Alpha:
            return pxfAlpha;
        case FieldType::Short:
            return pxfShort;
        case FieldType::Long:
            return pxfLong;
        case FieldType::AutoInc:
            return pxfAutoInc;
        case FieldType::Memo:
            return pxfMemoBLOb;
        case FieldType::Logical:
            return pxfLogical;
        case FieldType::Date:
            return pxfDate;
        case FieldType::Time:
            return pxfTime;
        case FieldType::DateTime:
            return pxfTimestamp;
        case FieldType::Float:
            return pxfNumber;
    }
    return pxfAlpha;
}

// Bytes the field takes in a record. ExportTable uses this both for the record size and for the
// field definitions, so the two agree. An Alpha column of size 300 is held to 255, one of size 0
// becomes 1, and a Memo of size 240 takes 250 with its pointer.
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

// Text between code pages (iconv names such as "CP850"); bytes that the target lacks
// become '?'.
std::string Convert(const std::string& text, const std::string& from, const std::string& to) {
    // With equal code pages the bytes pass through untouched, even those the code page does not
    // define. A conversion that iconv does not offer also returns the text unchanged, below.
    if (from == to || text.empty())
        return text;
    iconv_t cd = iconv_open((to + "//TRANSLIT").c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return text;
    std::string out;
    std::vector<char> buffer(text.size() * 4 + 16);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    while (inLeft > 0) {
        char* o = buffer.data();
        size_t oLeft = buffer.size();
        // iconv stops at a byte it cannot convert. If it wrote something first, that output is
        // kept and the loop calls it again from the stopping point; if it wrote nothing, the byte
        // itself is the obstacle and is replaced. With "abXc" and no counterpart for X, the passes
        // yield "ab", "?" and "c". Each pass uses up input or writes output, so the loop ends.
        if (iconv(cd, &in, &inLeft, &o, &oLeft) == static_cast<size_t>(-1) && inLeft > 0 &&
            o == buffer.data()) {
            ++in;  // a byte without a counterpart
            --inLeft;
            out.push_back('?');
            continue;
        }
        out.append(buffer.data(), static_cast<size_t>(o - buffer.data()));
        if (inLeft > 0 && o != buffer.data())
            continue;
        if (inLeft > 0) {
            ++in;
            --inLeft;
            out.push_back('?');
        }
    }
    iconv_close(cd);
    return out;
}

uint32_t Le32(const unsigned char* p) {
    // The top byte is widened to unsigned before the shift, since shifting a set bit into the sign
    // of an int is not a valid way to build the value.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A table's .MB file, read on its own: every offset and length it gives is checked
// against the file before it is used.
class BlobFile {
  public:
    // A file that cannot be opened, or an empty path for a table without one, leaves data_ empty.
    // Read then still returns memos that lie wholly in the row and gives nullopt for longer ones.
    explicit BlobFile(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        if (in)
            data_.assign(std::istreambuf_iterator<char>(in), {});
    }
    bool Present() const { return !data_.empty(); }

    // The memo of a record's field (its in-row part and pointer); nullopt when the
    // pointer leads nowhere sound.
    std::optional<std::string> Read(const unsigned char* field, int leader) const {
        // The field is `leader` bytes of text followed by a four-byte pointer and a four-byte
        // total length, so the caller must have made sure that the field holds them.
        const unsigned char* ptr = field + leader;
        const uint32_t pointer = Le32(ptr);
        const uint32_t size = Le32(ptr + 4);
        if (size == 0)
            return std::string();
        // A text no longer than the in-row part is complete there, and the .MB file is not needed.
        if (size <= static_cast<uint32_t>(leader))
            return std::string(reinterpret_cast<const char*>(field), size);
        // The low byte of the pointer is an index and the rest is the offset of a block, a
        // multiple of 256: 0x00001203 means entry 3 of the block at 0x1200. Offsets are held in 64
        // bits so that the sums in the bounds checks cannot wrap.
        const uint64_t offset = pointer & 0xffffff00u;
        const unsigned index = pointer & 0xffu;
        if (offset == 0 || offset + 12 > data_.size() || size > data_.size())
            return std::nullopt;
        const unsigned char* block = reinterpret_cast<const unsigned char*>(data_.data()) + offset;
        // A block of type 2 holds a single memo, marked by index 0xff. Its length is stored again
        // at byte 3 and must agree with the record's, and the text starts at byte 9.
        if (block[0] == 2 && index == 0xff) {
            if (Le32(block + 3) != size || offset + 9 + size > data_.size())
                return std::nullopt;
            return std::string(reinterpret_cast<const char*>(block) + 9, size);
        }
        // A block of type 3 is shared by several small memos, with a table of 64 five-byte entries
        // from byte 12. The whole table must lie in the file before an entry is read.
        if (block[0] == 3 && index < 64 && offset + 12 + 64 * 5 <= data_.size()) {
            const unsigned char* entry = block + 12 + index * 5;
            // The entry counts its length in units of 16 bytes, with the bytes used in the last
            // unit kept apart. For 100 bytes entry[1] is 7 and entry[4] is 4, as 6 * 16 + 4 = 100.
            // A zero count is refused before the subtraction, which would wrap.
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

// pxlib follows a table's chain of data blocks without a bound, so a chain that loops
// would hold the program forever, as would the
// decryption of a damaged file. The header and the chain are checked here first;
// empty when they are sound, else what is wrong.
std::string CheckBlockChain(const fs::path& path) {
    // A file that cannot be opened reads as empty and is reported as too short.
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
    // This marker in the first field means that the value to test is kept further on, at 0x5C,
    // which a file of at least 0x60 bytes contains.
    if (encryption == 0xFF00FF00u && data.size() >= 0x60)
        encryption = Le32(h + 0x5C);
    if (encryption != 0)
        return "the table is encrypted, or its header is damaged";
    // Rounded up, so that a last block cut short still counts. With a header of 2048 bytes, blocks
    // of 2048 and a file of 7000, the result is 6999 / 2048 = 3.
    const uint64_t blocksInFile =
        data.size() > headerSize ? (data.size() - headerSize + blockSize - 1) / blockSize : 0;
    // Blocks are numbered from 1 and 0 ends the chain, hence the extra element. As a block can be
    // marked only once, the walk takes at most blocksInFile steps.
    std::vector<bool> seen(blocksInFile + 1, false);
    // A chain that leaves the file is a table cut short: pxlib reads what is there.
    for (uint64_t block = Le16(h + 0x0E); block != 0 && block <= blocksInFile;) {
        if (seen[block])
            return "its blocks form a loop";
        seen[block] = true;
        const uint64_t at = headerSize + (block - 1) * blockSize;
        if (at + 6 > data.size())
            break;
        // A block starts with the number of the next one.
        block = Le16(h + at);
    }
    return {};
}

// One field value of a raw Paradox record in the engine's storage form; nullopt for
// an empty (null) field.
std::optional<std::string> DecodeNumber(const unsigned char* p, int length, bool isFloat,
                                        bool& ok) {
    // Two results come back: nullopt with ok true is an empty field, nullopt with ok false is a
    // value that cannot be used. A stored zero is not all zero bytes, because its top bit is set,
    // so it is not taken for null.
    ok = true;
    bool allZero = std::all_of(p, p + length, [](unsigned char b) { return b == 0; });
    if (allZero)
        return std::nullopt;
    unsigned char b[8] = {};
    std::memcpy(b, p, static_cast<size_t>(length));
    if (isFloat) {
        // Numbers are stored so that their bytes sort in numeric order: positive ones have the
        // sign bit set, negative ones have all bits inverted. 1.0 is stored as BF F0 and six zero
        // bytes; clearing the top bit gives 3F F0, the usual form with the high byte first.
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
        // Seventeen significant digits are enough for a double to come back unchanged when the
        // text is parsed again.
        std::snprintf(text, sizeof text, "%.17g", d);
        return std::string(text);
    }
    // Integers are stored high byte first with the sign bit flipped. 80 00 00 05 becomes 00 00 00
    // 05, which is 5; 7F FF FF FF becomes FF FF FF FF, and starting from -1 keeps the result at -1
    // in 64 bits.
    b[0] ^= 0x80;
    int64_t v = (b[0] & 0x80) ? -1 : 0;  // sign extension
    for (int i = 0; i < length; ++i)
        v = static_cast<int64_t>((static_cast<uint64_t>(v) << 8) | b[i]);
    return std::to_string(v);
}

// A value in the engine's storage form as a statement parameter of its column; an
// empty text column is stored as an empty text, as the engine stores it.
SqlValue Bindable(const ColumnSchema& c, const std::optional<std::string>& text) {
    // The type of the archive column decides here, not the type of the field in the file. Where
    // the two differ and the text is no number, stoll or stod throws, and ImportTable counts the
    // record as unreadable.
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
    // tolower is defined only for values of an unsigned char, so a character above 127 has to be
    // cast before the call.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

Database& DatabaseOf(TDataModule1& module, std::string_view alias) {
    // Every alias other than kMainAlias leads to the queue database.
    return alias == kMainAlias ? module.TCPDatabase : module.QueueDatabase();
}

// Keeps the order of ts.columns. ExportTable relies on it when it takes row[i] as the value of
// ts.columns[i].
std::string ColumnList(const TableSchema& ts) {
    std::vector<std::string> cols;
    for (const auto& c : ts.columns)
        cols.push_back(QuoteIdentifier(c.name));
    return JoinWith(cols, ", ");
}

}  // namespace

// ---------------------------------------------------------------------------------
// Export

namespace {

struct ExportCounts {
    int64_t rows = 0;
    int64_t skipped = 0;
};

// Writes one table into `folder` under temporary names and moves the files into place
// once they are complete. Throws std::runtime_error with the reason.
ExportCounts ExportTable(SqlConnection& conn, const TableSchema& ts, const fs::path& folder,
                         std::ostream& err) {
    ExportCounts counts;
    const ColumnSchema* key = ts.KeyColumn();
    if (!key)
        throw std::runtime_error("the table has no key column");
    bool hasMemo = false;
    int recordSize = 0;
    for (const auto& c : ts.columns) {
        hasMemo = hasMemo || c.type == FieldType::Memo;
        recordSize += PxLength(c);
    }
    if (recordSize > kMaxRecordSize)
        throw std::runtime_error("its rows are longer than a Paradox record");
    const std::string stem = ts.name.substr(0, ts.name.size() - 3);  // without ".DB"
    const fs::path tmpDb = folder / (stem + ".DB.partial");
    const fs::path tmpMb = folder / (stem + ".MB.partial");
    // An export that fails leaves no partial file behind; the old files stay.
    struct RemovePartial {
        // References to the two paths in ExportTable, which are declared earlier and so outlive
        // this object.
        const fs::path& db;
        const fs::path& mb;
        bool keep = false;
        ~RemovePartial() {
            // The overloads with an error code do not throw, which matters here because the
            // destructor may run while another exception is on its way. A file that was not
            // created is no error.
            std::error_code ec;
            if (!keep) {
                fs::remove(db, ec);
                fs::remove(mb, ec);
            }
        }
    } partial{tmpDb, tmpMb};
    {
        // The block around px ends its life before the renames, so pxlib has closed both files by
        // then. On an exception too, the document is closed before `partial` removes the files.
        PxDoc px;
        if (!px.doc)
            throw std::runtime_error("pxlib could not start");
        // pxlib takes the field array over and frees it (and the names) on close.
        auto* pf = static_cast<pxfield_t*>(
            px.doc->malloc(px.doc, sizeof(pxfield_t) * ts.columns.size(), "fields"));
        for (size_t i = 0; i < ts.columns.size(); ++i) {
            // The names are allocated through the document, like the array, because pxlib releases
            // both with its own functions.
            pf[i].px_fname = Px().PX_strdup(px.doc, ts.columns[i].name.c_str());
            pf[i].px_ftype = static_cast<char>(PxType(ts.columns[i].type));
            pf[i].px_flen = PxLength(ts.columns[i]);
            pf[i].px_fdc = 0;
        }
        if (Px().PX_create_file(px.doc, pf, static_cast<int>(ts.columns.size()), tmpDb.c_str(),
                                pxfFileTypNonIndexDB) < 0)
            throw std::runtime_error("cannot create " + tmpDb.string() + ": " + px.error);
        // Text goes from the database into the file byte for byte, so the header has to name its
        // code page. It is the same one that ImportTable converts to.
        Px().PX_set_value(px.doc, "codepage", 1252);
        Px().PX_set_parameter(px.doc, "tablename", stem.c_str());
        if (hasMemo && Px().PX_set_blob_file(px.doc, tmpMb.c_str()) < 0)
            throw std::runtime_error("cannot create " + tmpMb.string() + ": " + px.error);

        // Each page starts after the last key seen instead of at a row offset, which depends on
        // the ORDER BY. A table of 1200 rows comes as 500, 500 and 200 rows, and the empty fourth
        // page ends the loop.
        const std::string select =
            "SELECT " + ColumnList(ts) + " FROM " + QuoteIdentifier(ts.name) + " WHERE " +
            QuoteIdentifier(key->name) + " > " + conn.Placeholder(1) + " ORDER BY " +
            QuoteIdentifier(key->name) + " LIMIT " + std::to_string(kPage);
        int64_t last = INT32_MIN;  // below every key
        size_t keyIndex = 0;
        for (size_t i = 0; i < ts.columns.size(); ++i) {
            if (&ts.columns[i] == key)
                keyIndex = i;
        }
        for (;;) {
            auto rows = conn.Query(select, {SqlValue(last)});
            if (rows.empty())
                break;
            for (const auto& row : rows) {
                // Advanced before the row is converted, so a row that is skipped is not fetched
                // again. This line is outside the inner try: a key that is not a number ends the
                // export of the table.
                last = std::stoll(row[keyIndex].value_or("0"));
                std::vector<pxval_t> values(ts.columns.size());
                std::vector<pxval_t*> pointers(ts.columns.size());
                // The pxval_t entries point into these strings, so the strings must neither move
                // nor change until PX_insert_record has returned. That is why the vector gets its
                // full size at once.
                std::vector<std::string> texts(ts.columns.size());
                bool rowOk = true;
                for (size_t i = 0; i < ts.columns.size(); ++i) {
                    pxval_t& v = values[i];
                    pointers[i] = &v;
                    std::memset(&v, 0, sizeof v);
                    v.type = PxType(ts.columns[i].type);
                    const auto& cell = row[i];
                    // An empty text in a number, date or time column counts as null. Empty Alpha
                    // and Memo values become null further down, and on import Bindable turns them
                    // back into empty texts.
                    if (!cell || (cell->empty() && ts.columns[i].type != FieldType::Alpha &&
                                  ts.columns[i].type != FieldType::Memo)) {
                        v.isnull = 1;
                        continue;
                    }
                    const std::string& t = *cell;
                    int y, m, d, h, mi, s;
                    try {
                        switch (ts.columns[i].type) {
                            case FieldType::Alpha:
                            case FieldType::Memo:
                                texts[i] = t;
                                // Alpha text is cut to the width of the field in bytes; a memo is
                                // passed on whole.
                                if (ts.columns[i].type == FieldType::Alpha &&
                                    texts[i].size() > static_cast<size_t>(PxLength(ts.columns[i])))
                                    texts[i].resize(static_cast<size_t>(PxLength(ts.columns[i])));
                                if (texts[i].empty()) {
                                    v.isnull = 1;
                                    break;
                                }
                                v.value.str.val = texts[i].data();
                                v.value.str.len = static_cast<int>(texts[i].size());
                                break;
                            case FieldType::Short:
                            case FieldType::Long:
                            case FieldType::AutoInc:
                                v.value.lval = std::stol(t);
                                break;
                            case FieldType::Logical:
                                v.value.lval =
                                    (t == "1" || t == "t" || t == "true" || t == "TRUE") ? 1 : 0;
                                break;
                            case FieldType::Float:
                                v.value.dval = std::stod(t);
                                break;
                            case FieldType::Date:
                                if (!ParseDate(t, y, m, d))
                                    throw std::invalid_argument(t);
                                v.value.lval = static_cast<long>(DayNumber(y, m, d));
                                break;
                            case FieldType::Time:
                                if (!ParseTime(t, h, mi, s))
                                    throw std::invalid_argument(t);
                                // Milliseconds since midnight, the form TimeText reads: 12:34:56
                                // gives 45296 * 1000 = 45296000.
                                v.value.lval = ((h * 60L + mi) * 60L + s) * 1000L;
                                break;
                            case FieldType::DateTime: {
                                if (!ParseDate(t, y, m, d))
                                    throw std::invalid_argument(t);
                                // Set first, so that a value holding only a date means midnight.
                                h = mi = s = 0;
                                if (t.size() >= 19)
                                    ParseTime(std::string_view(t).substr(11), h, mi, s);
                                // Milliseconds counted with the same day numbers as a date:
                                // 1970-01-01 00:00:01 is 719163 * 86400000 + 1000 =
                                // 62135683201000. A double holds whole numbers of this size
                                // exactly.
                                v.value.dval =
                                    static_cast<double>(DayNumber(y, m, d)) * 86400000.0 +
                                    ((h * 60.0 + mi) * 60.0 + s) * 1000.0;
                                break;
                            }
                        }
                    } catch (const std::exception&) {
                        // The other fields are still gone through, but the row as a whole is given
                        // up.
                        rowOk = false;
                    }
                }
                // The test of rowOk comes first, so a row with a field that could not be converted
                // does not reach pxlib.
                if (!rowOk || Px().PX_insert_record(px.doc, pointers.data()) < 0) {
                    err << ts.name << ": row " << last << " cannot be written"
                        << (px.error.empty() ? "" : ": " + px.error) << "\n";
                    ++counts.skipped;
                    continue;
                }
                ++counts.rows;
            }
        }
    }
    // Complete: the new files take the place of the old ones.
    fs::rename(tmpDb, folder / (stem + ".DB"));
    if (hasMemo)
        fs::rename(tmpMb, folder / (stem + ".MB"));
    // Set last, so that a rename that throws still has the temporary names cleared up.
    partial.keep = true;
    return counts;
}

}  // namespace

int ExportParadoxCommand(Program& program, const std::string& folderText, std::ostream& out,
                         std::ostream& err) {
    const fs::path folder(folderText);
    // The check below looks at a link itself, not at its target. A link that leads nowhere
    // therefore counts as present, no folder is made, and the test for a directory turns it down.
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
    // A pxlib that cannot be loaded throws from here to the caller of the command, before a
    // database is touched.
    PxLibrary library;
    auto module = TDataModule1::ForCommand(program, err);
    int tables = 0;
    int failed = 0;
    int64_t rows = 0, skipped = 0;
    for (const auto& entry : kPlan) {
        for (std::string_view name : entry.tables) {
            const TableSchema* ts = ArchiveSchema().FindTable(name);
            // Connecting is inside the try as well, so a database that cannot be reached costs
            // only its own tables and the loop goes on with the rest.
            try {
                SqlConnection& conn = DatabaseOf(*module, entry.alias).Connection();
                if (!conn.TableExists(ts->name))
                    throw std::runtime_error("the table does not exist on " +
                                             std::string(entry.alias));
                out << "Exporting " << ts->name << " ...\n" << std::flush;
                ExportCounts c = ExportTable(conn, *ts, folder, err);
                out << ts->name << ": " << c.rows << " rows" << (c.skipped ? ", " : "")
                    << (c.skipped ? std::to_string(c.skipped) + " skipped" : "") << "\n";
                ++tables;
                rows += c.rows;
                skipped += c.skipped;
            } catch (const std::exception& e) {
                err << "Cannot export " << ts->name << ": " << e.what() << "\n";
                ++failed;
            }
        }
    }
    out << "Exported " << tables << " tables, " << rows << " rows, " << skipped << " rows skipped"
        << (failed ? ", " + std::to_string(failed) + " tables failed" : "") << "\n";
    return failed == 0 && skipped == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------
// Import

namespace {

struct ImportCounts {
    int64_t rows = 0;
    int64_t skipped = 0;
};

// Reads one Paradox table into its archive table in one transaction.
ImportCounts ImportTable(Database& db, const TableFile& file, std::ostream& err) {
    // Damage to the file's structure throws and ends the table, whereas a single bad record is
    // reported, counted and passed over.
    ImportCounts counts;
    const TableSchema& ts = *file.schema;
    if (std::string damage = CheckBlockChain(file.db); !damage.empty())
        throw std::runtime_error("the table cannot be read: " + damage);
    PxDoc px;
    if (!px.doc || Px().PX_open_file(px.doc, file.db.c_str()) < 0)
        throw std::runtime_error("cannot open " + file.db.string() + ": " + px.error);
    pxhead_t* head = px.doc->px_head;
    const int numFields = Px().PX_get_num_fields(px.doc);
    const int recordSize = Px().PX_get_recordsize(px.doc);
    if (numFields <= 0 || recordSize <= 0 || recordSize > kMaxRecordSize)
        throw std::runtime_error("the table's header is damaged");
    const int codepage = head->px_doscodepage;
    // Only code page 850 is recoded. Any other is taken as CP1252, for which Convert returns the
    // text as it is.
    const std::string from = codepage == 850 ? "CP850" : "CP1252";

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
        // A field's place in the record is the sum of the lengths before it: lengths 4, 20 and 2
        // give offsets 0, 4 and 24. The check keeps each field inside the record buffer that is
        // read below.
        if (!f || f->px_flen <= 0 || offset + f->px_flen > recordSize)
            throw std::runtime_error("the table's field list is damaged");
        Column c;
        c.target = ts.FindColumn(f->px_fname ? f->px_fname : "");
        c.type = f->px_ftype;
        c.offset = offset;
        c.length = f->px_flen;
        // The field stays in `columns` without a target, and the record loop steps over it. The
        // message appears once per table, not once per record.
        if (!c.target)
            err << ts.name << ": field " << (f->px_fname ? f->px_fname : "?")
                << " has no column in the archive table; its values are not imported\n";
        offset += f->px_flen;
        columns.push_back(c);
    }
    BlobFile blobs(file.mb);

    // Names, placeholders and later the parameters of a record all follow `columns` without the
    // fields that lack a target. The three must keep this same order for a value to reach its
    // column.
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
    // An upper bound, since headers are not taken off. A file of 10240 bytes with records of 100
    // holds at most 102, so a header that promises 5000 has 4898 of them counted as skipped at
    // once. When the size cannot be found, no record is read.
    const int64_t fit = ec ? 0 : static_cast<int64_t>(fileSize / static_cast<uint64_t>(recordSize));
    const int readable = static_cast<int>(std::min<int64_t>(numRecords, fit));
    if (readable < numRecords) {
        err << ts.name << ": records " << (readable + 1) << " to " << numRecords
            << " lie beyond the end of the file\n";
        counts.skipped += numRecords - readable;
    }
    for (int r = 0; r < readable; ++r) {
        // Cleared so that a message printed below belongs to this record and not to an earlier
        // one.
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
                    // Shorter text is filled up with zero bytes, while text of the full width has
                    // no terminator, so the search stops at the field's end. An empty field stays
                    // null.
                    const auto* end = std::find(p, p + c.length, 0);
                    if (end != p)
                        text = Convert(std::string(reinterpret_cast<const char*>(p),
                                                   static_cast<size_t>(end - p)),
                                       from, "CP1252");
                    break;
                }
                case pxfMemoBLOb:
                case pxfFmtMemoBLOb:
                case pxfBLOb: {
                    // Without room for the pointer the in-row length passed to Read would be
                    // negative. A field of 250 bytes has 240 bytes of text ahead of it.
                    if (c.length < kBlobPointerSize) {
                        fieldOk = false;
                        break;
                    }
                    auto memo = blobs.Read(p, c.length - kBlobPointerSize);
                    // A memo whose pointer fails the checks makes the whole record unreadable, so
                    // a text is not lost unnoticed. An empty memo stays null here and is stored as
                    // an empty text. Binary fields are not converted.
                    if (!memo)
                        fieldOk = false;
                    else if (!memo->empty())
                        text = c.type == pxfBLOb ? *memo : Convert(*memo, from, "CP1252");
                    break;
                }
                case pxfShort:
                case pxfLong:
                case pxfAutoInc:
                    text = DecodeNumber(p, c.type == pxfShort ? 2 : 4, false, fieldOk);
                    break;
                case pxfLogical:
                    // Zero is null, 0x80 is false and 0x81 is true.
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
                        // Checked before the cast, because converting a double too large for
                        // int64_t is undefined, and a negative value would give a negative time of
                        // day. The upper limit is about 4.6 million days, beyond the year 12000.
                        if (ms < 0 || ms > 4e14) {
                            fieldOk = false;
                            break;
                        }
                        const auto total = static_cast<int64_t>(ms);
                        // The quotient is the day and the remainder the time: 62135683201000 gives
                        // day 719163 and 1000 ms, thus "1970-01-01 00:00:01".
                        text = DateText(total / 86400000) + " " + TimeText(total % 86400000);
                    }
                    break;
                }
                case pxfNumber:
                case pxfCurrency:
                    text = DecodeNumber(p, 8, true, fieldOk);
                    break;
                default:
                    // A field type without a decoder makes the record unreadable, though only when
                    // the archive has a column for that field.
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
        // Not inside a try: a row that the database refuses ends the import of this table before
        // tx.Commit(), unlike a record that cannot be read.
        conn.Query(insert, params);
        ++counts.rows;
    }
    // The keys the table hands out next follow the imported ones.
    const ColumnSchema* key = ts.KeyColumn();
    // Rows inserted with explicit keys do not move a PostgreSQL sequence. If the highest imported
    // key is 1207, the next one handed out is 1208. Without imported rows there would be no
    // maximum to set.
    if (key && conn.dialect() == SqlDialect::PostgreSQL && counts.rows > 0) {
        // pg_get_serial_sequence reads its first argument as an identifier, so the table name has
        // to be quoted to keep its capitals and its dot. The second argument is taken literally
        // and is passed without quotes.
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
    // A folder that cannot be listed gives no entries and ends in the message about no Paradox
    // table. Where two names differ only in case, the one listed later is kept.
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
            // A table without a file in the folder is simply left out; importing only some of the
            // tables is allowed.
            if (it == files.end())
                continue;
            TableFile f;
            f.schema = ArchiveSchema().FindTable(name);
            f.db = it->second;
            const std::string mb = Lower(name.substr(0, name.size() - 3)) + ".mb";
            // For "DICPAT.DB" the name looked for is "dicpat.mb". If it is absent, mb stays empty
            // and only memos kept wholly in the row can be read.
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
                // One row is enough to tell. Filled tables are refused because the import brings
                // its own keys, which could clash with those already there.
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
    int64_t rows = 0, skipped = 0;
    // Each table has a transaction of its own, so one that fails does not undo the tables imported
    // before it or stop those after it.
    for (const auto& p : plan) {
        out << "Importing " << p.file.db.filename().string() << " ...\n" << std::flush;
        try {
            ImportCounts c = ImportTable(DatabaseOf(*module, p.alias), p.file, err);
            out << p.file.schema->name << ": " << c.rows << " rows"
                << (c.skipped ? ", " + std::to_string(c.skipped) + " records unreadable" : "")
                << "\n";
            rows += c.rows;
            skipped += c.skipped;
        } catch (const std::exception& e) {
            err << "Cannot import " << p.file.db.string() << ": " << e.what()
                << "; the table is left as it was\n";
            ++failed;
        }
    }
    out << "Imported " << (plan.size() - static_cast<size_t>(failed)) << " tables, " << rows
        << " rows, " << skipped << " records unreadable"
        << (failed ? ", " + std::to_string(failed) + " tables failed" : "") << "\n";
    // Skipped records also give 1, so a script can tell an incomplete import from a full one.
    return failed == 0 && skipped == 0 ? 0 : 1;
}

}  // namespace dbr
