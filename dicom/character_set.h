#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dbr {

// The character set that an object's Specific Character Set (0008,0005) names for its
// texts, as far as the reader converts it into the program's code page 1252.
enum class FileCharset : uint8_t {
    // No (0008,0005), ISO_IR 6 or ISO_IR 100 (Latin-1, whose letters are 1252's), and
    // every set that is not converted (other alphabets, code extensions): the bytes are
    // taken as they are.
    AsStored,
    Utf8,    // ISO_IR 192
    Latin9,  // ISO_IR 203, ISO 8859-15: every letter is in 1252 (the euro sign, Š, Œ, ...)
    Latin5,  // ISO_IR 148, ISO 8859-9: Latin-1 with six Turkish letters that 1252 lacks
    // ISO 2022 code extensions (any value "ISO 2022 IR ..."): escape sequences switch
    // among ASCII, JIS X 0201/0208/0212, KS X 1001, GB 2312 and the ISO 8859 parts. The
    // first value gives the sets in force at the start of every value: ASCII, or with
    // ISO 2022 IR 13 the Japanese katakana, with ISO 2022 IR 100 Latin-1 in the upper half.
    Iso2022,
    Iso2022Katakana,
    Iso2022Latin1,
    Gb18030,  // GB18030 and GBK (its subset)
};

// The set of a (0008,0005) value: its first value, blanks and NULs around it ignored;
// ISO 2022 code extensions wherever a value names one.
FileCharset FileCharsetOf(std::string_view value);

// The defined term of a set, for the run log ("ISO_IR 192").
std::string_view FileCharsetName(FileCharset set);

// Whether values of the VR (its two letters as one number, 'P' << 8 | 'N') are texts
// in the object's character set: SH, LO, ST, LT, PN, UC and UT. Other texts (codes,
// numbers, dates, UIDs) hold only ASCII.
bool IsCharsetText(uint16_t vr);

// Converts a text of the set into code page 1252 in place. A character that 1252 lacks
// (the control characters U+0080 to U+009F among them), and a byte that is no character
// of the set (broken UTF-8, an unknown escape sequence), becomes kNot1252. Returns how
// many were so replaced. The escape sequences of ISO 2022 never stay in the text.
std::size_t ConvertToCp1252(FileCharset set, std::string& text);

}  // namespace dbr
