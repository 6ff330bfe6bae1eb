/*
 * Turns text values in a file's character set into Windows-1252 and counts what had to be
 * replaced. The character set value is first reduced to a FileCharset, which the conversion then
 * takes together with the text. Single-byte sets are patched in place, byte by byte; ISO 2022 and
 * GB18030 are decoded to UTF-8 through iconv, and they share one last step from UTF-8 with texts
 * that are UTF-8 already. A byte or character that cannot be carried over becomes kNot1252. The
 * iconv converters are kept for each thread, so conversions in different threads share no state.
 */
#include "dicom/character_set.h"

#include <iconv.h>

#include <cerrno>
#include <map>
#include <vector>

#include "platform/text.h"

namespace dbr {

namespace {

// The first letter goes to the high byte: 'P','N' gives 0x504E. The casts through uint8_t keep a
// negative char from spreading its sign bits, and constexpr lets the result serve as a case label.
constexpr uint16_t Vr(char a, char b) {
    return static_cast<uint16_t>(static_cast<uint8_t>(a) << 8 | static_cast<uint8_t>(b));
}

// The characters in which a set differs from Latin-1, by byte.
struct Difference {
    unsigned char byte;
    char32_t character;
};

constexpr Difference kLatin9[] = {
    {0xA4, 0x20AC}, {0xA6, 0x0160}, {0xA8, 0x0161}, {0xB4, 0x017D},
    {0xB8, 0x017E}, {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178},
};

// Windows-1252 has no place for these six Turkish letters, so their outcome rests on what
// UnicodeToCp1252 returns for them.
constexpr Difference kLatin5[] = {
    {0xD0, 0x011E}, {0xDD, 0x0130}, {0xDE, 0x015E}, {0xF0, 0x011F}, {0xFD, 0x0131}, {0xFE, 0x015F},
};

// Replaces one byte by one byte, so the length stays the same. Bytes from 0xA0 up that are not in
// the table mean the same in Latin-1 and Windows-1252 and stay as they are.
template <std::size_t N>
std::size_t ConvertSingleByte(const Difference (&differences)[N], std::string& text) {
    std::size_t replaced = 0;
    for (char& c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Windows-1252 has printable characters in this range (0x80 is the euro sign), so a
        // control byte left alone would show as a character that the file never held.
        if (b >= 0x80 && b <= 0x9F) {  // the set's control characters
            c = kNot1252;
            ++replaced;
            continue;
        }
        for (const Difference& d : differences) {
            if (d.byte != b)
                continue;
            // In Latin-9 the byte 0xA4 is U+20AC, whose Windows-1252 code is 0x80; a negative
            // result means that there is no code.
            const int byte = UnicodeToCp1252(d.character);
            if (byte < 0) {
                c = kNot1252;
                ++replaced;
            } else {
                c = static_cast<char>(byte);
            }
            break;
        }
    }
    return replaced;
}

// Converters to UTF-8 of this thread, opened once for each encoding.
class Converters {
  public:
    ~Converters() {
        for (auto& [name, cd] : open_) {
            // Failed opens are in the map too, and they must not reach iconv_close.
            if (cd != reinterpret_cast<iconv_t>(-1))
                iconv_close(cd);
        }
    }
    // A failed iconv_open is kept like a good one, so an unknown encoding is tried once in a
    // thread and later calls get the same -1.
    iconv_t Get(const std::string& encoding) {
        auto it = open_.find(encoding);
        if (it == open_.end())
            it = open_.emplace(encoding, iconv_open("UTF-8", encoding.c_str())).first;
        return it->second;
    }

  private:
    std::map<std::string, iconv_t> open_;
};

// Appends the UTF-8 of `bytes` in `encoding`; a byte that does not begin a character of
// it becomes kNot1252 and is counted.
void AppendDecoded(const std::string& encoding, std::string_view bytes, std::string& utf8,
                   std::size_t& replaced) {
    if (bytes.empty())
        return;
    thread_local Converters converters;
    iconv_t cd = converters.Get(encoding);
    // Without a converter the character borders are unknown, so each byte gets its own mark: a
    // character of two bytes counts as two.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        utf8.append(bytes.size(), kNot1252);
        replaced += bytes.size();
        return;
    }
    // The converter is reused, so it goes back to its initial state before it meets a new text.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::vector<char> in(bytes.begin(), bytes.end());
    char* inPtr = in.data();
    std::size_t inLeft = in.size();
    char out[256];
    while (inLeft > 0) {
        char* outPtr = out;
        std::size_t outLeft = sizeof(out);
        const std::size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        // Appended before the error check: iconv may have delivered good characters ahead of the
        // byte it stopped at, and they belong in front of the mark.
        utf8.append(out, std::size_t(outPtr - out));
        // E2BIG only says that out is full, and the next round goes on with an empty one. In the
        // other cases one input byte is given up, which also makes sure that the loop ends.
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            // An invalid or cut sequence: one byte is replaced, the rest goes on.
            utf8.push_back(kNot1252);
            ++replaced;
            ++inPtr;
            --inLeft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
}

// What the ISO 2022 escape sequences designate.
enum class G0 { Ascii, Jis0208, Jis0212 };

struct Iso2022State {
    G0 g0 = G0::Ascii;
    std::string g1;  // the encoding of the upper half: empty for none
};

// Plain Iso2022 starts without an upper half: a byte from 0x80 up is replaced until an escape
// sequence designates one.
Iso2022State InitialState(FileCharset set) {
    Iso2022State s;
    if (set == FileCharset::Iso2022Katakana)
        s.g1 = "JIS_X0201";
    else if (set == FileCharset::Iso2022Latin1)
        s.g1 = "ISO-8859-1";
    return s;
}

// The escape sequence at text[i] (ESC itself): its length and what it designates; 0 for
// one this reader does not know.
std::size_t ReadEscape(std::string_view text, std::size_t i, Iso2022State& s) {
    const std::string_view rest = text.substr(i + 1);
    struct Sequence {
        std::string_view bytes;
        int g0;  // -1: the sequence designates G1
        const char* g1;
    };
    // No entry is the beginning of another, so their order does not matter. "(J" is treated as
    // ASCII, so its 0x5C comes out as a backslash.
    static constexpr Sequence kSequences[] = {
        {"(B", int(G0::Ascii), nullptr},
        {"(J", int(G0::Ascii), nullptr},
        {"$B", int(G0::Jis0208), nullptr},
        {"$@", int(G0::Jis0208), nullptr},
        {"$(D", int(G0::Jis0212), nullptr},
        {")I", -1, "JIS_X0201"},
        {"$)C", -1, "EUC-KR"},
        {"$)A", -1, "GB2312"},
        {"-A", -1, "ISO-8859-1"},
        {"-B", -1, "ISO-8859-2"},
        {"-C", -1, "ISO-8859-3"},
        {"-D", -1, "ISO-8859-4"},
        {"-F", -1, "ISO-8859-7"},
        {"-G", -1, "ISO-8859-6"},
        {"-H", -1, "ISO-8859-8"},
        {"-L", -1, "ISO-8859-5"},
        {"-M", -1, "ISO-8859-9"},
        {"-T", -1, "TIS-620"},
        {"-b", -1, "ISO-8859-15"},
    };
    for (const Sequence& q : kSequences) {
        if (rest.starts_with(q.bytes)) {
            if (q.g0 >= 0)
                s.g0 = G0(q.g0);
            else
                s.g1 = q.g1;
            // The ESC counts too: "$)C" gives 4.
            return 1 + q.bytes.size();
        }
    }
    return 0;
}

// ISO 2022 text in UTF-8. Characters are gathered in runs of one encoding (EUC-JP for
// the Japanese sets, whose 7-bit pairs get their high bits), each run decoded by iconv.
// The sets of the start are in force again after each delimiter and control character.
std::string Iso2022ToUtf8(FileCharset set, std::string_view text, std::size_t& replaced) {
    Iso2022State s = InitialState(set);
    std::string utf8;
    std::string run;
    std::string runEncoding = "ASCII";
    // A change of encoding decodes the run gathered so far, which keeps the output in the order of
    // the text. The bytes of one character must come in one call, or a flush could part them.
    auto put = [&](const std::string& encoding, std::string_view bytes) {
        if (encoding != runEncoding) {
            AppendDecoded(runEncoding, run, utf8, replaced);
            run.clear();
            runEncoding = encoding;
        }
        run.append(bytes);
    };
    auto bad = [&] {
        // The mark is decoded as ASCII with its run, so kNot1252 has to be an ASCII character;
        // otherwise it would be replaced and counted again.
        put("ASCII", std::string_view(&kNot1252, 1));
        ++replaced;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == 0x1B) {
            const std::size_t n = ReadEscape(text, i, s);
            // Only the ESC is passed over; the bytes after it are read as ordinary text.
            if (n == 0) {
                bad();
                ++i;
            } else {
                i += n;
            }
            continue;
        }
        if (b < 0x80) {
            if (s.g0 != G0::Ascii && b >= 0x21 && b <= 0x7E) {
                const auto b2 = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
                // Only the first byte is given up. The second is looked at again, since it may be
                // an ESC or a control character that has its own effect.
                if (b2 < 0x21 || b2 > 0x7E) {
                    bad();
                    ++i;
                    continue;
                }
                std::string pair;
                if (s.g0 == G0::Jis0212)
                    pair.push_back(char(0x8F));
                // The JIS X 0208 pair 0x3B 0x33 becomes 0xBB 0xB3 in EUC-JP; a JIS X 0212 pair has
                // 0x8F in front.
                pair.push_back(char(b | 0x80));
                pair.push_back(char(b2 | 0x80));
                put("EUC-JP", pair);
                i += 2;
                continue;
            }
            put("ASCII", text.substr(i, 1));
            ++i;
            // Inside a two-byte set 0x5C, 0x3D and 0x5E are halves of characters and were taken
            // above, so they count as delimiters only while G0 is ASCII.
            if (b < 0x20 || b == '\\' || b == '=' || b == '^')
                s = InitialState(set);
            continue;
        }
        if (s.g1.empty()) {
            bad();
            ++i;
        } else if (s.g1 == "JIS_X0201") {
            // EUC-JP writes a half-width katakana as 0x8E and the byte: 0xD4 becomes 0x8E 0xD4.
            // The name JIS_X0201 is just a tag here and is not given to iconv.
            put("EUC-JP", std::string{char(0x8E), char(b)});
            ++i;
        } else if (s.g1 == "EUC-KR" || s.g1 == "GB2312") {
            // A lone byte at the end goes out by itself, and AppendDecoded replaces it as a cut
            // sequence.
            const std::size_t n = i + 1 < text.size() ? 2 : 1;
            put(s.g1, text.substr(i, n));
            i += n;
        } else {
            put(s.g1, text.substr(i, 1));
            ++i;
        }
    }
    AppendDecoded(runEncoding, run, utf8, replaced);
    return utf8;
}

bool IsIso2022(FileCharset set) {
    return set == FileCharset::Iso2022 || set == FileCharset::Iso2022Katakana ||
           set == FileCharset::Iso2022Latin1;
}

}  // namespace

FileCharset FileCharsetOf(std::string_view value) {
    // The whole value is searched, since the first part may be empty: "\ISO 2022 IR 87" gives
    // Iso2022.
    if (AsciiUpper(value).find("ISO 2022") != std::string::npos) {
        const std::string first(TrimBlanks(UpToNul(value.substr(0, value.find('\\')))));
        if (first == "ISO 2022 IR 13")
            return FileCharset::Iso2022Katakana;
        if (first == "ISO 2022 IR 100")
            return FileCharset::Iso2022Latin1;
        // A first part of another kind, such as ISO_IR 100, falls through and is judged alone
        // below.
        if (first.empty() || first.starts_with("ISO 2022"))
            return FileCharset::Iso2022;
    }
    value = value.substr(0, value.find('\\'));
    // The length 2 is given because the NUL would otherwise end the literal. Both characters serve
    // as padding: "GB18030 " must still match.
    const std::size_t begin = value.find_first_not_of(std::string_view(" \0", 2));
    if (begin == std::string_view::npos)
        return FileCharset::AsStored;
    value = value.substr(begin, value.find_last_not_of(std::string_view(" \0", 2)) - begin + 1);
    const std::string term = AsciiUpper(value);
    if (term == "ISO_IR 192")
        return FileCharset::Utf8;
    if (term == "ISO_IR 203")
        return FileCharset::Latin9;
    if (term == "ISO_IR 148")
        return FileCharset::Latin5;
    // GB18030 contains the characters of GBK, so one decoder serves both.
    if (term == "GB18030" || term == "GBK")
        return FileCharset::Gb18030;
    return FileCharset::AsStored;
}

// Not the exact reverse of FileCharsetOf: the three ISO 2022 kinds share one name, and AsStored
// gives ISO_IR 100 whatever the file said.
std::string_view FileCharsetName(FileCharset set) {
    switch (set) {
        case FileCharset::Utf8:
            return "ISO_IR 192";
        case FileCharset::Latin9:
            return "ISO_IR 203";
        case FileCharset::Latin5:
            return "ISO_IR 148";
        case FileCharset::Iso2022:
        case FileCharset::Iso2022Katakana:
        case FileCharset::Iso2022Latin1:
            return "ISO 2022";
        case FileCharset::Gb18030:
            return "GB18030";
        case FileCharset::AsStored:
            break;
    }
    return "ISO_IR 100";
}

// Expects the two letters packed as Vr does, the first in the high byte. Other types, such as CS,
// DA or UI, give false.
bool IsCharsetText(uint16_t vr) {
    switch (vr) {
        case Vr('S', 'H'):
        case Vr('L', 'O'):
        case Vr('S', 'T'):
        case Vr('L', 'T'):
        case Vr('P', 'N'):
        case Vr('U', 'C'):
        case Vr('U', 'T'):
            return true;
        default:
            return false;
    }
}

std::size_t ConvertToCp1252(FileCharset set, std::string& text) {
    const bool escapes = text.find('\x1B') != std::string::npos;
    // AsStored comes through here as well, so its text stays untouched only when it holds no ESC.
    if (escapes && !IsIso2022(set) && set != FileCharset::Utf8 && set != FileCharset::Gb18030) {
        // Escape sequences in a text of a single-byte set: a writer that used code
        // extensions without naming them.
        set = FileCharset::Iso2022Latin1;
    }
    switch (set) {
        case FileCharset::AsStored:
            return 0;
        case FileCharset::Latin9:
            return ConvertSingleByte(kLatin9, text);
        case FileCharset::Latin5:
            return ConvertSingleByte(kLatin5, text);
        case FileCharset::Utf8:
        case FileCharset::Iso2022:
        case FileCharset::Iso2022Katakana:
        case FileCharset::Iso2022Latin1:
        case FileCharset::Gb18030:
            break;
    }
    // ISO 2022 text can consist of 7-bit bytes alone: ESC "$B;3" is a Japanese character although
    // each byte is ASCII. Hence the second condition.
    if (IsAscii(text) && !escapes)
        return 0;
    std::size_t replaced = 0;
    std::string utf8;
    if (IsIso2022(set)) {
        utf8 = Iso2022ToUtf8(set, text, replaced);
    } else if (set == FileCharset::Gb18030) {
        AppendDecoded("GB18030", text, utf8, replaced);
    } else {
        // Leaves text without a defined content until the conversion below assigns it again.
        utf8 = std::move(text);
    }
    Utf8Conversion counts;
    text = ForeignUtf8ToCp1252(utf8, counts);
    // An escape character that no sequence took is no character of a name.
    for (char& c : text) {
        // In UTF-8 and GB18030 texts no step above looks for escape sequences, so their ESC
        // characters are dealt with here.
        if (c == '\x1B') {
            c = kNot1252;
            ++replaced;
        }
    }
    return replaced + counts.replaced + counts.malformed;
}

}  // namespace dbr
