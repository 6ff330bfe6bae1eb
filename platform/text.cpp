/*
 * Cleans, compares and parses byte strings and converts them between code page 1252, code page 850
 * and UTF-8. Conversions between encodings go through Unicode: a byte or sequence is decoded to a
 * character, which is then looked up or encoded in the target. On the way into code page 1252, a
 * character without a byte there becomes kNot1252 and is added to a counter the caller owns.
 * Nothing is kept between calls. Most functions return a new string, but RemoveSpaces and
 * RemoveControlChars edit in place, and TrimBlanks and UpToNul return views that live only as long
 * as the caller's text.
 */
#include "platform/text.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>

namespace dbr {

void RemoveSpaces(std::string& text) {
    std::erase(text, ' ');
}

void RemoveControlChars(std::string& text) {
    // Tab (9) and NUL go, while line feed (10) and carriage return (13) stay. Without the cast, a
    // signed char would make bytes from 0x80 up negative, and accented letters would be deleted
    // too.
    std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) <= 9; });
}

std::string AsciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Bytes beyond ASCII must match exactly: 0xC4 and 0xE4 (Ä and ä) count as different here.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

std::string_view TrimBlanks(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t'))
        ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t'))
        --e;
    return text.substr(b, e - b);
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

size_t SkipLeadingBlanks(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    return i;
}

}  // namespace

// On false, `value` is left as it was. Only blanks are skipped in front, so a leading tab or a
// trailing blank makes the text fail.
bool TryTextToInt(std::string_view text, int32_t& value) {
    size_t i = SkipLeadingBlanks(text);
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // Refuses an empty text, a lone sign and a bare prefix such as "$" or "0x".
    if (i >= text.size())
        return false;
    uint64_t acc = 0;
    for (; i < text.size(); ++i) {
        int d = hex ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (d < 0)
            return false;
        acc = acc * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        // Checked after each digit, so `acc` is at most 32 bits wide before the next
        // multiplication and the 64-bit sum cannot overflow, however long the text is.
        if (acc > 0xFFFFFFFFull)
            return false;
    }
    // Decimals must fit a signed 32-bit value: "-2147483648" passes, "2147483648" does not. Hex
    // digits may fill all 32 bits, so "$FFFFFFFF" gives -1.
    if (!hex && acc > (negative ? 0x80000000ull : 0x7FFFFFFFull))
        return false;
    uint32_t bits = static_cast<uint32_t>(acc);
    // Negated as unsigned, because the magnitude 0x80000000 has no positive int32_t to negate.
    if (negative)
        bits = 0u - bits;
    value = static_cast<int32_t>(bits);
    return true;
}

int32_t TextToInt(std::string_view text) {
    int32_t value = 0;
    if (TryTextToInt(text, value))
        return value;
    // The strict form refused the text, so only its leading decimal digits count. The sign is
    // skipped, not applied: "-12abc" gives 12. A hex prefix has no meaning here: "0x1G" gives 0.
    size_t i = SkipLeadingBlanks(text);
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    uint32_t acc = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Unsigned arithmetic wraps by definition, so "4294967297" gives 1.
        acc = acc * 10u + static_cast<uint32_t>(text[i] - '0');
    }
    return static_cast<int32_t>(acc);
}

std::string_view UpToNul(std::string_view text) {
    // Without a NUL, find returns npos and substr takes the whole text.
    return text.substr(0, text.find('\0'));
}

bool IsAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

namespace {

// The characters of bytes 0x80 to 0x9F in code page 1252 (0xA0 and above are the
// Latin-1 characters of the same number).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The characters of bytes 0x80 to 0xFF in code page 850.
constexpr char16_t kCp850High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557,
    0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB,
    0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9,
    0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// Writes one to four bytes, six bits in each byte after the first: U+20AC becomes E2 82 AC. The
// caller must pass a valid character, as surrogates and too large values are not checked.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The character that a well-formed UTF-8 sequence at `text[i]` encodes, with its length
// in `length`; 0 for a byte that does not begin one.
char32_t DecodeUtf8(std::string_view text, size_t i, size_t& length) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Stays 1 on every failure, so the caller steps over one byte and tries again at the next.
    length = 1;
    if (b < 0x80)
        return b;
    // The lead byte gives the length, its bits of the character and the least character
    // that needs the length (a smaller one is an overlong form).
    size_t n = 0;
    char32_t c = 0, least = 0;
    // C0 and C1 could only begin overlong forms, and a lead above F4 only characters beyond
    // U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2, c = b & 0x1F, least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3, c = b & 0x0F, least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4, c = b & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - i < n)
        return 0;
    for (size_t k = 1; k < n; ++k) {
        const auto t = static_cast<unsigned char>(text[i + k]);
        if ((t & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (t & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 80 is overlong, ED A0 80 is the surrogate
    // U+D800, F4 90 80 80 is U+110000.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    length = n;
    return c;
}

}  // namespace

char32_t Cp1252ToUnicode(unsigned char byte) {
    return byte >= 0x80 && byte < 0xA0 ? kCp1252High[byte - 0x80] : byte;
}

int UnicodeToCp1252(char32_t c) {
    if (c <= 0xFF)
        return static_cast<int>(c);
    // The position in the table gives the byte: U+0153 is at 28, hence 0x9C.
    for (int i = 0; i < 32; ++i) {
        if (kCp1252High[i] == c)
            return 0x80 + i;
    }
    return -1;
}

std::string Cp1252Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The two lists are matched by position, so they must keep the same length and order.
        // Bytes not among the capitals pass unchanged.
        const size_t k = kCp1252Capitals.find(c);
        if (k != std::string_view::npos)
            c = kCp1252Smalls[k];
    }
    return out;
}

bool HasCasedLetterBeyondAscii(std::string_view text) {
    for (char c : text) {
        // The test for 0x80 is needed because both lists begin with the ASCII letters. Signs such
        // as × and the letter ß are in neither list.
        if (static_cast<unsigned char>(c) >= 0x80 &&
            (kCp1252Capitals.find(c) != std::string_view::npos ||
             kCp1252Smalls.find(c) != std::string_view::npos)) {
            return true;
        }
    }
    return false;
}

std::string Cp1252ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (char c : text)
        AppendUtf8(out, Cp1252ToUnicode(static_cast<unsigned char>(c)));
    return out;
}

namespace {

// Adds to `counts` without resetting it, so one Utf8Conversion can total several texts.
std::string ConvertUtf8(std::string_view text, Utf8Conversion& counts, bool controlsAreBytes) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t length = 1;
        const char32_t c = DecodeUtf8(text, i, length);
        const int byte = controlsAreBytes || c < 0x80 || c > 0x9F ? UnicodeToCp1252(c) : -1;
        // DecodeUtf8 returns 0 both for a real NUL and for a malformed byte; the byte itself tells
        // them apart. This must come before the test of `byte`, which is 0 in both cases. A cut E2
        // 82 at the end counts as two malformed bytes.
        if (c == 0 && text[i] != '\0') {
            out.push_back(kNot1252);
            ++counts.malformed;
        } else if (byte >= 0) {
            out.push_back(static_cast<char>(byte));
        } else {
            out.push_back(kNot1252);
            ++counts.replaced;
        }
        i += length;
    }
    return out;
}

}  // namespace

std::string Utf8ToCp1252(std::string_view text, Utf8Conversion& counts) {
    return ConvertUtf8(text, counts, true);
}

std::string ForeignUtf8ToCp1252(std::string_view text, Utf8Conversion& counts) {
    return ConvertUtf8(text, counts, false);
}

std::string Cp850ToCp1252(std::string_view text, size_t& replaced) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // For example, 0x81 is U+00FC in code page 850 and becomes 0xFC, while 0xD5 is U+0131,
        // which has no byte in 1252.
        const int byte = b < 0x80 ? b : UnicodeToCp1252(kCp850High[b - 0x80]);
        if (byte >= 0) {
            out.push_back(static_cast<char>(byte));
        } else {
            out.push_back(kNot1252);
            ++replaced;
        }
    }
    return out;
}

}  // namespace dbr

namespace dbr {

std::string EscapeControls(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Judged by character, not byte: 0x93 is a quotation mark and stays, while 0x81 is a
        // control character and becomes "\x81". Line breaks are escaped too, so JoinLines finds
        // none to join afterwards.
        const char32_t u = Cp1252ToUnicode(static_cast<unsigned char>(c));
        const bool control = (u < 0x20 && u != '\t') || (u >= 0x7F && u <= 0x9F);
        if (!control) {
            out.push_back(c);
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        out += "\\x";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 15]);
    }
    return out;
}

std::string JoinLines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            // The next line's indent goes with the break.
            while (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n' ||
                                           text[i + 1] == ' ' || text[i + 1] == '\t'))
                ++i;
            // A break at the start or end of the text leaves no blank; "a\r\n  b" becomes "a b".
            if (i + 1 < text.size() && !out.empty())
                out.push_back(' ');
            continue;
        }
        out.push_back(text[i]);
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

bool LocaleIsUtf8() {
    // The process's own locale stays "C" (the program's texts are bytes); the
    // environment's is asked for its code set only.
    locale_t locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0))
        return false;
    const std::string_view codeset = ::nl_langinfo_l(CODESET, locale);
    // Compared before the locale is freed, since `codeset` points to text that belongs to it.
    const bool utf8 = codeset == "UTF-8" || codeset == "utf8";
    ::freelocale(locale);
    return utf8;
}

}  // namespace dbr
