/*
 * Picks one of four ways to read an object's texts from its (0008,0005) value and rewrites such
 * texts into code page 1252. The two single-byte sets share one routine driven by small difference
 * tables, while UTF-8 goes through the platform's converter. Nothing records that a text was
 * converted, so convert it just once: a second pass would take 1252 bytes for the set's own.
 */
#include "dicom/character_set.h"

#include "platform/text.h"

namespace dbr {

namespace {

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

constexpr Difference kLatin5[] = {
    {0xD0, 0x011E}, {0xDD, 0x0130}, {0xDE, 0x015E}, {0xF0, 0x011F}, {0xFD, 0x0131}, {0xFE, 0x015F},
};

// Bytes not in the table stay as they are, and a match is replaced one byte for one, so the length
// never changes. For example, Latin-9 0xA4 is looked up as U+20AC and stored as 0x80, the euro
// sign in 1252.
template <std::size_t N>
std::size_t ConvertSingleByte(const Difference (&differences)[N], std::string& text) {
    std::size_t replaced = 0;
    for (char& c : text) {
        const auto b = static_cast<unsigned char>(c);
        for (const Difference& d : differences) {
            if (d.byte != b)
                continue;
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

}  // namespace

FileCharset FileCharsetOf(std::string_view value) {
    value = value.substr(0, value.find('\\'));
    // The explicit length 2 keeps the NUL in the set; without it the view would end there and only
    // blanks would be trimmed.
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
    return FileCharset::AsStored;
}

std::string_view FileCharsetName(FileCharset set) {
    switch (set) {
        case FileCharset::Utf8:
            return "ISO_IR 192";
        case FileCharset::Latin9:
            return "ISO_IR 203";
        case FileCharset::Latin5:
            return "ISO_IR 148";
        case FileCharset::AsStored:
            break;
    }
    // Sets that are not converted end here too, so this name can differ from the term in the
    // object.
    return "ISO_IR 100";
}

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
    switch (set) {
        case FileCharset::AsStored:
            return 0;
        case FileCharset::Latin9:
            return ConvertSingleByte(kLatin9, text);
        case FileCharset::Latin5:
            return ConvertSingleByte(kLatin5, text);
        case FileCharset::Utf8:
            break;
    }
    // ASCII bytes are the same in UTF-8 and 1252, so such a text needs no conversion.
    if (IsAscii(text))
        return 0;
    Utf8Conversion counts;
    text = Utf8ToCp1252(text, counts);
    return counts.replaced + counts.malformed;
}

}  // namespace dbr
