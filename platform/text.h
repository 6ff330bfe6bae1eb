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

// The text up to its first NUL: where the archive's texts end, as a C string and a
// Paradox field do.
std::string_view UpToNul(std::string_view text);

bool IsAscii(std::string_view text);

// Code page 1252 (Windows-1252), the archive's text: every text of the program is a
// byte string in it. The five bytes that the code page leaves undefined (81, 8D, 8F, 90,
// 9D) are the control characters U+0081, U+008D, ... of the same number, as Windows
// converts them, so that every byte goes to Unicode and back unchanged.

// Stands in for a character that code page 1252 lacks.
inline constexpr char kNot1252 = '?';

char32_t Cp1252ToUnicode(unsigned char byte);

// The byte of a character in code page 1252, or -1 when the code page lacks it. The
// control characters U+0080 to U+009F are the bytes of the same number: the five
// undefined ones (see above), and the form in which earlier versions of this program
// stored the 1252 characters that Latin-1 lacks (U+0080 for the euro sign, 0x80).
int UnicodeToCp1252(char32_t c);

std::string Cp1252ToUtf8(std::string_view text);

// The capital letters of code page 1252 that have a small letter there (A to Z, À to Þ
// but ×, Š, Œ, Ž, Ÿ), and the small letter of each, in the same order.
inline constexpr std::string_view kCp1252Capitals =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "\xC0\xC1\xC2\xC3\xC4\xC5\xC6\xC7\xC8\xC9\xCA\xCB\xCC\xCD\xCE\xCF\xD0\xD1\xD2\xD3\xD4\xD5"
    "\xD6\xD8\xD9\xDA\xDB\xDC\xDD\xDE\x8A\x8C\x8E\x9F";
inline constexpr std::string_view kCp1252Smalls =
    "abcdefghijklmnopqrstuvwxyz"
    "\xE0\xE1\xE2\xE3\xE4\xE5\xE6\xE7\xE8\xE9\xEA\xEB\xEC\xED\xEE\xEF\xF0\xF1\xF2\xF3\xF4\xF5"
    "\xF6\xF8\xF9\xFA\xFB\xFC\xFD\xFE\x9A\x9C\x9E\xFF";

// Every letter of code page 1252 in its small form (Ü = ü, Š = š, Ÿ = ÿ): the case
// folding of the archive's look-ups of names.
std::string Cp1252Lower(std::string_view text);

// Whether the text holds a letter beyond ASCII that has another case in code page 1252.
bool HasCasedLetterBeyondAscii(std::string_view text);

// What Utf8ToCp1252 met besides the characters it converted.
struct Utf8Conversion {
    size_t replaced = 0;   // characters that code page 1252 lacks
    size_t malformed = 0;  // bytes that are not part of a well-formed UTF-8 sequence
};

// UTF-8 text in code page 1252. A character that the code page lacks, and each byte
// that is not part of a well-formed UTF-8 sequence (a cut, overlong or surrogate form),
// becomes kNot1252 and is counted in `counts`. Never fails.
std::string Utf8ToCp1252(std::string_view text, Utf8Conversion& counts);

// The same for text from outside the archive (a file's UTF-8): the control characters
// U+0080 to U+009F are no characters of code page 1252 there, and are replaced and
// counted like every other character the code page lacks.
std::string ForeignUtf8ToCp1252(std::string_view text, Utf8Conversion& counts);

// The text (code page 1252) with every control character shown as "\xNN" (two lower-case
// hexadecimal digits of its byte): C0 but tab, DEL, and the C1 characters (the five bytes
// that the code page leaves undefined). Texts from files pass through it on their way to
// a terminal, the run log and the window, so that no file can start a line or drive the
// terminal (an escape sequence, a bell).
std::string EscapeControls(std::string_view text);

// The text's lines joined into one, each line break (CR, LF or CR LF) a blank: for the
// program's own messages that reach a one-line channel (a library's two-line error).
std::string JoinLines(std::string_view text);

// Whether the environment's locale (LC_ALL, LC_CTYPE, LANG) encodes its texts in UTF-8.
bool LocaleIsUtf8();

// Text of code page 850 (the DOS code page of older Paradox tables) in code page 1252;
// `replaced` counts the characters that 1252 lacks (box drawing, the dotless i, ...),
// each of which becomes kNot1252.
std::string Cp850ToCp1252(std::string_view text, size_t& replaced);

}  // namespace dbr
