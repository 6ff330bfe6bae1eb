/*
 * Checks turning dates into text and back, with tables of patterns for the two directions of
 * DateFormat and single checks for regional settings and fixed forms. A DateFormat is built from a
 * pattern and a separator, the same two values that RegionalSettings takes from the registry. The
 * two-digit year test reads today's date, so its expected values move with the calendar.
 */
#include "platform/dates.h"

#include <gtest/gtest.h>

#include "platform/registry.h"

namespace dbr {
namespace {

TEST(DatesTest, FormatsEveryToken) {
    // Day and month have one digit, so padded and unpadded tokens give different text.
    const Date d{2004, 3, 5};
    struct Case {
        const char* pattern;
        char sep;
        const char* text;
    } cases[] = {
        {"dd.MM.yyyy", '.', "05.03.2004"},   {"d.M.yy", '.', "5.3.04"},
        {"dd-MMM-yyyy", '-', "05-Mar-2004"}, {"MMMM d, yyyy", '.', "March 5, 2004"},
        {"M/d/yyyy", '-', "3-5-2004"},       {"yyyy-MM-dd", '-', "2004-03-05"},
        {"dd 'de' MM", '.', "05 de 03"},
    };
    // The separator replaces a slash in the pattern: M/d/yyyy with '-' gives 3-5-2004. Quoted text
    // is copied without its quotes, so the d in 'de' is not read as a day.
    for (const Case& c : cases)
        EXPECT_EQ(DateFormat(c.pattern, c.sep).Format(d), c.text) << c.pattern;
}

TEST(DatesTest, ParsesInTheFormatsOrder) {
    struct Case {
        const char* pattern;
        char sep;
        const char* text;
        bool ok;
        Date date;
    } cases[] = {
        {"dd.MM.yyyy", '.', "05.03.2004", true, {2004, 3, 5}},
        {"dd.MM.yyyy", '.', " 5.3.2004 ", true, {2004, 3, 5}},
        {"M/d/yyyy", '/', "3/5/2004", true, {2004, 3, 5}},
        {"yyyy-MM-dd", '-', "2004-03-05", true, {2004, 3, 5}},
        {"dd.MM.yyyy", '.', "31.02.2004", false, {}},
        {"dd.MM.yyyy", '.', "05-03-2004", false, {}},
        {"dd.MM.yyyy", '.', "", false, {}},
        {"dd.MM.yyyy", '.', "05.03.2004x", false, {}},
        {"dd.MM.yyyy", '.', "01.01.1900", true, {1900, 1, 1}},
        // Days beyond 255 once wrapped into the range of a month.
        {"dd.MM.yyyy", '.', "265.01.2004", false, {}},
        {"dd.MM.yyyy", '.', "521.01.2004", false, {}},
        {"dd.MM.yyyy", '.', "32.01.2004", false, {}},
    };
    for (const Case& c : cases) {
        auto got = DateFormat(c.pattern, c.sep).Parse(c.text);
        // Stops the test on a mismatch, because the next check dereferences the result.
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*got, c.date) << c.text;
        }
    }
}

TEST(DatesTest, TwoDigitYearsAndMissingYear) {
    DateFormat f("dd.MM.yy", '.');
    const int thisYear = Today().year;
    // Next year must stay in the future: in 2030 the text is 01.01.31 and has to give 2031, not
    // 1931.
    auto d = f.Parse("01.01." + std::to_string((thisYear + 1) % 100));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->year, thisYear + 1);
    auto two = f.Parse("05.03");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->year, thisYear);
}

TEST(DatesTest, RegionalSettingsFromRegistry) {
    RegistryFile reg = RegistryFile::Parse(
        "[HKEY_CURRENT_USER\\Control Panel\\International]\nsShortDate=M/d/yyyy\nsDate=/\n");
    RegionalSettings s = RegionalSettings::FromRegistry(reg);
    EXPECT_EQ(s.shortDateFormat, "M/d/yyyy");
    EXPECT_EQ(s.dateSeparator, '/');
    // An empty registry gives the defaults instead of an error.
    RegionalSettings defaults = RegionalSettings::FromRegistry(RegistryFile());
    EXPECT_EQ(defaults.shortDateFormat, "dd.MM.yyyy");
    EXPECT_EQ(defaults.dateSeparator, '.');
}

TEST(DatesTest, IsoAndDottedTime) {
    EXPECT_EQ(ToIso(Date{2004, 3, 5}), "2004-03-05");
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(DateFromIso("2004-03-05").value(), (Date{2004, 3, 5}));
    EXPECT_FALSE(DateFromIso("2004-13-05"));
    EXPECT_EQ(FormatTimeDotted(TimeOfDay{7, 5, 9}), "07.05.09");
}

}  // namespace
}  // namespace dbr
