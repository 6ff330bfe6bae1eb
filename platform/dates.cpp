/*
 * Turns dates and times into text and back, in the fixed ISO forms and by a short date pattern.
 * Fixed-width fields go through Pad, and both date parsers return a result only after IsValidDate
 * has accepted it, so a parsed Date names a real calendar day. RegionalSettings takes the pattern
 * and separator from the registry, and a DateFormat built from them uses the pair for Format and
 * Parse alike. Parse also looks at today's date when the year is missing or short, so its answer
 * can depend on the day it runs.
 */
#include "platform/dates.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/registry.h"
#include "platform/text.h"

namespace dbr {

namespace {

// Indexed with month - 1, so the order of the names matters.
constexpr const char* kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongMonths[12] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};
// Sunday comes first because DayOfWeek returns 0 for it.
constexpr const char* kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};

// The number with leading zeros to the given width, the sign counted in it (as printf's
// "%0*d" gives it): made without printf, which costs a run more than the parse of a date.
std::string Pad(int value, int width) {
    char digits[16];
    const bool negative = value < 0;
    // Negating in unsigned arithmetic keeps the smallest int from overflowing.
    const unsigned magnitude = negative ? 0u - static_cast<unsigned>(value) : unsigned(value);
    const std::size_t count = static_cast<std::size_t>(
        std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
    // Example: -5 at width 4 has one digit and a sign, so two zeros go in and the text is "-005".
    // A number wider than the width gives zero or less here and is written in full.
    const int zeros = width - static_cast<int>(count) - (negative ? 1 : 0);
    std::string text;
    text.reserve(count + 1 + static_cast<std::size_t>(std::max(zeros, 0)));
    if (negative)
        text += '-';
    if (zeros > 0)
        text.append(static_cast<std::size_t>(zeros), '0');
    text.append(digits, count);
    return text;
}

// Counts from 0 for Sunday, matching the day name tables. The date must be a real one.
int DayOfWeek(const Date& d) {
    std::chrono::year_month_day ymd{std::chrono::year{d.year},
                                    std::chrono::month{static_cast<unsigned>(d.month)},
                                    std::chrono::day{static_cast<unsigned>(d.day)}};
    return static_cast<int>(std::chrono::weekday{std::chrono::sys_days{ymd}}.c_encoding());
}

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::tm LocalNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

}  // namespace

bool IsValidDate(int year, int month, int day) {
    // std::chrono::day holds 0 to 255 only: larger days are refused before they wrap.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31)
        return false;
    std::chrono::year_month_day ymd{std::chrono::year{year},
                                    std::chrono::month{static_cast<unsigned>(month)},
                                    std::chrono::day{static_cast<unsigned>(day)}};
    // ok() knows month lengths and leap years: 29 February passes in 2024 and fails in 2023.
    return ymd.ok();
}

Date Today() {
    std::tm tm = LocalNow();
    // tm counts years from 1900 and months from 0.
    return Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

TimeOfDay Now() {
    std::tm tm = LocalNow();
    return TimeOfDay{tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string ToIso(const Date& d) {
    return Pad(d.year, 4) + "-" + Pad(d.month, 2) + "-" + Pad(d.day, 2);
}

std::optional<Date> DateFromIso(std::string_view text) {
    int y = 0, m = 0, d = 0;
    // Only the first ten characters are read, so a time after the date is ignored: "2024-03-05
    // 10:15" gives 5 March 2024.
    if (text.size() < 10 ||
        std::sscanf(std::string(text.substr(0, 10)).c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3)
        return std::nullopt;
    if (!IsValidDate(y, m, d))
        return std::nullopt;
    return Date{y, m, d};
}

std::string ToIso(const TimeOfDay& t) {
    return Pad(t.hour, 2) + ":" + Pad(t.minute, 2) + ":" + Pad(t.second, 2);
}

std::optional<TimeOfDay> TimeFromIso(std::string_view text) {
    int h = 0, m = 0, s = 0;
    // Two fields are enough: "14:30" leaves s at 0 and gives 14:30:00.
    if (std::sscanf(std::string(text).c_str(), "%2d:%2d:%2d", &h, &m, &s) < 2)
        return std::nullopt;
    if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59)
        return std::nullopt;
    return TimeOfDay{h, m, s};
}

std::string FormatTimeDotted(const TimeOfDay& t) {
    return Pad(t.hour, 2) + "." + Pad(t.minute, 2) + "." + Pad(t.second, 2);
}

RegionalSettings RegionalSettings::FromRegistry(const RegistryFile& registry) {
    RegionalSettings s;
    try {
        if (auto f = registry.ReadString(kInternationalKey, "sShortDate"); f && !f->empty())
            s.shortDateFormat = *f;
        // Only the first character of the value becomes the separator; an absent or empty value
        // keeps the default.
        if (auto sep = registry.ReadString(kInternationalKey, "sDate"); sep && !sep->empty())
            s.dateSeparator = (*sep)[0];
    } catch (const RegistryError&) {
        // A value of another type leaves the default in place.
    }
    return s;
}

std::string DateFormat::Format(const Date& date) const {
    std::string out;
    const std::string& p = pattern_;
    size_t i = 0;
    while (i < p.size()) {
        char c = p[i];
        // Quoted text is copied without its quotes. With no closing quote the rest of the pattern
        // is literal, and i moves past the end, which stops the loop.
        if (c == '\'' || c == '"') {
            size_t close = p.find(c, i + 1);
            if (close == std::string::npos)
                close = p.size();
            out.append(p, i + 1, close - i - 1);
            i = close + 1;
            continue;
        }
        char lc = Lower(c);
        if (lc == 'd' || lc == 'm' || lc == 'y') {
            // The length of a run of one letter, in either case, picks the form: for 5 March 2024
            // "d" gives 5, "dd" 05, "ddd" Tue and a longer run Tuesday.
            size_t n = 1;
            while (i + n < p.size() && Lower(p[i + n]) == lc)
                ++n;
            i += n;
            if (lc == 'd') {
                if (n == 1)
                    out += std::to_string(date.day);
                else if (n == 2)
                    out += Pad(date.day, 2);
                else if (n == 3)
                    out += kShortDays[DayOfWeek(date)];
                else
                    out += kLongDays[DayOfWeek(date)];
            } else if (lc == 'm') {
                // The name lookups below rely on a month from 1 to 12.
                if (n == 1)
                    out += std::to_string(date.month);
                else if (n == 2)
                    out += Pad(date.month, 2);
                else if (n == 3)
                    out += kShortMonths[date.month - 1];
                else
                    out += kLongMonths[date.month - 1];
            } else {
                // One or two letters give the last two digits, so 2005 becomes 05; a longer run
                // gives the year in four digits.
                if (n <= 2)
                    out += Pad(date.year % 100, 2);
                else
                    out += Pad(date.year, 4);
            }
            continue;
        }
        out.push_back(c == '/' ? separator_ : c);
        ++i;
    }
    return out;
}

std::optional<Date> DateFormat::Parse(std::string_view text) const {
    // The order of day, month and year as the format names them first.
    char order[3] = {0, 0, 0};
    int found = 0;
    for (char c : pattern_) {
        char lc = Lower(c);
        if (lc != 'd' && lc != 'm' && lc != 'y')
            continue;
        // A letter already noted is skipped, so "MM/dd/yyyy" gives the order m, d, y.
        bool seen = false;
        for (int k = 0; k < found; ++k)
            seen = seen || order[k] == lc;
        if (!seen && found < 3)
            order[found++] = lc;
    }
    // A format that lacks one of the three letters is read as day, month, year.
    if (found < 3) {
        order[0] = 'd';
        order[1] = 'm';
        order[2] = 'y';
    }

    int numbers[3] = {0, 0, 0};
    // How many digits each number was typed with; it later tells a short year such as 24 from
    // 0024.
    int digits[3] = {0, 0, 0};
    int count = 0;
    size_t i = 0;
    auto skipBlanks = [&] {
        while (i < text.size() && text[i] == ' ')
            ++i;
    };
    skipBlanks();
    while (count < 3) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9')
            return std::nullopt;
        int value = 0, n = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // A fifth digit refuses the text, which also keeps value at 9999 or less.
            if (n >= 4)
                return std::nullopt;
            value = value * 10 + (text[i] - '0');
            ++n;
            ++i;
        }
        numbers[count] = value;
        digits[count] = n;
        ++count;
        skipBlanks();
        // A separator demands another number after it, except behind the third number, where it
        // may trail.
        if (i < text.size() && text[i] == separator_) {
            ++i;
            skipBlanks();
            if (count == 3)
                break;
        } else {
            break;
        }
    }
    skipBlanks();
    // Leftover text or a lone number is not a date.
    if (i != text.size() || count < 2)
        return std::nullopt;

    int day = 0, month = 0, year = 0, yearDigits = 0;
    if (count == 3) {
        for (int k = 0; k < 3; ++k) {
            if (order[k] == 'd')
                day = numbers[k];
            if (order[k] == 'm')
                month = numbers[k];
            if (order[k] == 'y') {
                year = numbers[k];
                yearDigits = digits[k];
            }
        }
    } else {
        // Two numbers: day and month in the format's order, this year.
        int k = 0;
        // The year's place is passed over, so with the order m, d, y the text "3/5" means month 3,
        // day 5.
        for (char o : order) {
            if (o == 'y')
                continue;
            (o == 'd' ? day : month) = numbers[k++];
        }
        year = Today().year;
        // Counts the year as fully typed, so the century step below leaves it alone.
        yearDigits = 4;
    }
    if (yearDigits <= 2) {
        const int thisYear = Today().year;
        // The short year lands in the hundred years that start 50 years before this one. If this
        // year is 2024, century is 1900: 80 becomes 1980, while 30 becomes 1930, lies before 1974
        // and moves on to 2030.
        int century = (thisYear - 50) / 100 * 100;
        year += century;
        if (year < thisYear - 50)
            year += 100;
    }
    if (!IsValidDate(year, month, day))
        return std::nullopt;
    return Date{year, month, day};
}

}  // namespace dbr
