#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dbr {

// Deletes every blank (code 32); other white space stays.
void RemoveSpaces(std::string& text);

// Keeps exactly the characters whose code is greater than 9.
void RemoveControlChars(std::string& text);

// ASCII-only case folding, as the archive's tables and the file system compare names.
std::string AsciiUpper(std::string_view text);
std::string AsciiLower(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);

// The lenient integer conversion of text used by the reader and the dictionary:
// leading blanks, then a whole-text integer (sign and decimal digits, or hex digits
// after "$", "x" or "0x"); otherwise the unsigned value of the leading digits, 0 when
// there are none. Never fails; values wrap to 32 bits.
int32_t TextToInt(std::string_view text);

// Strict form: true only when the whole text (after leading blanks) is such an integer.
bool TryTextToInt(std::string_view text, int32_t& value);

std::string_view TrimBlanks(std::string_view text);

// The archive's single-byte texts as UTF-8: each byte taken as the Latin-1 character.
std::string Latin1ToUtf8(std::string_view text);

}  // namespace dbr
