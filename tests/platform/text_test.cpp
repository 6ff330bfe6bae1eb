#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace dbr {
namespace {

TEST(TextTest, RemoveControlCharsKeepsLineBreaksAndDropsTab) {
    std::string s = "A\tB\r\n";
    RemoveControlChars(s);
    EXPECT_EQ(s, "AB\r\n");
    std::string all;
    // Bytes 0 to 9 go, while 10 (line feed) and 11 (vertical tab) stay.
    for (int c = 0; c <= 11; ++c)
        all.push_back(static_cast<char>(c));
    RemoveControlChars(all);
    EXPECT_EQ(all, std::string("\n\v"));
}

TEST(TextTest, RemoveSpacesOnlyBlanks) {
    std::string s = " a b\tc  ";
    RemoveSpaces(s);
    EXPECT_EQ(s, "ab\tc");
}

TEST(TextTest, IntegerConversionOfText) {
    // Reading is lenient: "12ab" yields its leading 12 and text without digits yields 0. In "-5x"
    // the minus is lost, though "-12" keeps it. 4294967295 has all 32 bits set, which as int32_t
    // is -1.
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {
        {" 12", 12}, {"-12", -12}, {"$FF", 255}, {"0xff", 255}, {"xFF", 255}, {"12ab", 12},
        {"-5x", 5},  {"abc", 0},   {"", 0},      {"+7", 7},     {"  -0", 0},  {"4294967295", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TextToInt(c.text), c.value) << c.text;
}

TEST(TextTest, StrictIntegerRejectsTrailingText) {
    int32_t v = 0;
    EXPECT_TRUE(TryTextToInt("2", v));
    EXPECT_EQ(v, 2);
    EXPECT_FALSE(TryTextToInt("2x", v));
    EXPECT_FALSE(TryTextToInt("", v));
    // Past the int32_t maximum of 2147483647, so overflow counts as failure here, where TextToInt
    // wraps.
    EXPECT_FALSE(TryTextToInt("99999999999", v));
}

// Every byte of code page 1252 goes to UTF-8 and back unchanged, the five bytes that
// the code page leaves undefined included.
TEST(CodePage1252Test, EveryByteRoundTripsThroughUtf8) {
    std::string all;
    // An int counter, since a char never reaches 256 and the loop would not end.
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    const std::string utf8 = Cp1252ToUtf8(all);
    Utf8Conversion counts;
    EXPECT_EQ(Utf8ToCp1252(utf8, counts), all);
    EXPECT_EQ(counts.replaced, 0u);
    EXPECT_EQ(counts.malformed, 0u);
}

TEST(CodePage1252Test, TheCharactersLatin1LacksAreTheirUnicodeCharacters) {
    struct Case {
        const char* cp1252;
        const char* utf8;
    } cases[] = {
        {"\x80", "\u20AC"}, {"\x82", "\u201A"},   {"\x84", "\u201E"}, {"\x85", "\u2026"},
        {"\x96", "\u2013"}, {"\x97", "\u2014"},   {"\x91", "\u2018"}, {"\x92", "\u2019"},
        {"\x93", "\u201C"}, {"\x94", "\u201D"},   {"\x8A", "\u0160"}, {"\x9A", "\u0161"},
        {"\x8E", "\u017D"}, {"\x9E", "\u017E"},   {"\x8C", "\u0152"}, {"\x9C", "\u0153"},
        {"\x9F", "\u0178"}, {"\x81", "\xC2\x81"}, {"\xDC", "\u00DC"}, {"\xA0", "\u00A0"},
        {"\xFF", "\u00FF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Cp1252ToUtf8(c.cp1252), c.utf8) << c.utf8;
        Utf8Conversion counts;
        EXPECT_EQ(Utf8ToCp1252(c.utf8, counts), c.cp1252) << c.utf8;
    }
}

// Text that another program wrote: a character that 1252 lacks, and bytes that are not
// UTF-8, become the stand-in, counted apart; the C1 control characters that earlier
// versions stored for 1252's own characters read as those characters.
TEST(CodePage1252Test, Utf8WithoutA1252EquivalentBecomesTheStandIn) {
    struct Case {
        std::string utf8, cp1252;
        size_t replaced, malformed;
    } cases[] = {
        {"Rechnung 20 \u20AC \u2013 \u201Cok\u201D", "Rechnung 20 \x80 \x96 \x93ok\x94", 0, 0},
        {"Haken \u2713", "Haken ?", 1, 0},
        {"x\U0001F600y\u0131", "x?y?", 2, 0},
        {"\xC2\x80\xC2\x93", "\x80\x93", 0, 0},
        {"ab\xC3", "ab?", 0, 1},
        {"\xC0\xAF", "??", 0, 2},
        {"\xED\xA0\x80", "???", 0, 3},
        {"M\xFCller", "M?ller", 0, 1},
        {std::string("a\0b", 3), std::string("a\0b", 3), 0, 0},
    };
    for (const Case& c : cases) {
        Utf8Conversion counts;
        EXPECT_EQ(Utf8ToCp1252(c.utf8, counts), c.cp1252) << c.utf8;
        EXPECT_EQ(counts.replaced, c.replaced) << c.utf8;
        EXPECT_EQ(counts.malformed, c.malformed) << c.utf8;
    }
}

TEST(CodePage1252Test, CodePage850LettersAreKeptAndItsGraphicsReplaced) {
    size_t replaced = 0;
    // u-umlaut, e-acute, sharp s, the pound sign; the dotless i and a box corner that
    // 1252 lacks.
    EXPECT_EQ(Cp850ToCp1252("M\x81ller Ren\x82 Stra\xE1"
                            "e \x9C",
                            replaced),
              "M\xFCller Ren\xE9 Stra\xDF"
              "e \xA3");
    EXPECT_EQ(replaced, 0u);
    EXPECT_EQ(Cp850ToCp1252("\xD5\xC9x", replaced), "??x");
    EXPECT_EQ(replaced, 2u);
}

TEST(TextTest, UpToNulEndsATextAtItsFirstNul) {
    // The explicit length puts the NULs inside the view; built from the bare literal, it would
    // already end at the first one.
    EXPECT_EQ(UpToNul(std::string_view("ERIK\0\0", 6)), "ERIK");
    EXPECT_EQ(UpToNul(std::string_view("A\0B", 3)), "A");
    EXPECT_EQ(UpToNul("ERIK"), "ERIK");
}

// What a file's text may carry, and how every output shows it: one line, nothing that a
// terminal would take as a command.
TEST(TextTest, EscapeControlsShowsEveryControlCharacterAsItsCode) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"M\xDCLLER^J\xD6RG \x80", "M\xDCLLER^J\xD6RG \x80"},  // letters and the euro stay
        {"A\tB", "A\tB"},                                      // tab is white space
        {"\x1b(B\x1b[2J", "\\x1b(B\\x1b[2J"},                  // ISO 2022 and a terminal command
        {"ring\x07", "ring\\x07"},
        {"a\r\nFiles: 999999", "a\\x0d\\x0aFiles: 999999"},  // no forged line
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x7f", "\\x7f"},
        // C1: the five bytes that code page 1252 leaves undefined.
        {"\x81\x8d\x8f\x90\x9d", "\\x81\\x8d\\x8f\\x90\\x9d"},
        {"\x9f\x8a", "\x9f\x8a"},  // Y and S with diacritics, not C1
    };
    for (const auto& c : cases)
        EXPECT_EQ(EscapeControls(c.text), c.shown) << c.text;
}

TEST(TextTest, JoinLinesMakesAMessageOneLine) {
    const struct {
        const char* text;
        const char* joined;
    } cases[] = {
        {"one", "one"},
        {"connection failed: No such file\n\tIs the server running?\n",
         "connection failed: No such file Is the server running?"},
        {"a\r\nb\rc", "a b c"},
        {"\nlead", "lead"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JoinLines(c.text), c.joined) << c.text;
}

TEST(TextTest, LocaleIsUtf8AsTheEnvironmentSays) {
    const char* saved = std::getenv("LC_ALL");
    const std::string before = saved ? saved : "";
    ::setenv("LC_ALL", "C.UTF-8", 1);
    EXPECT_TRUE(LocaleIsUtf8());
    ::setenv("LC_ALL", "C", 1);
    EXPECT_FALSE(LocaleIsUtf8());
    if (saved)
        ::setenv("LC_ALL", before.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
}

}  // namespace
}  // namespace dbr
