#include "platform/text.h"

#include <gtest/gtest.h>

namespace dbr {
namespace {

TEST(TextTest, RemoveControlCharsKeepsLineBreaksAndDropsTab) {
    std::string s = "A\tB\r\n";
    RemoveControlChars(s);
    EXPECT_EQ(s, "AB\r\n");
    std::string all;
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
    EXPECT_FALSE(TryTextToInt("99999999999", v));
}

}  // namespace
}  // namespace dbr
