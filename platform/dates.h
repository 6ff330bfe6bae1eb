#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dbr {

class RegistryFile;

struct Date {
    int year = 1900;
    int month = 1;
    int day = 1;
    friend bool operator==(const Date&, const Date&) = default;
};

struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    int second = 0;
    friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

bool IsValidDate(int year, int month, int day);
Date Today();
TimeOfDay Now();

// ISO forms used by the table engine's storage: "yyyy-mm-dd" and "hh:mm:ss".
std::string ToIso(const Date& d);
std::optional<Date> DateFromIso(std::string_view text);
std::string ToIso(const TimeOfDay& t);
std::optional<TimeOfDay> TimeFromIso(std::string_view text);

// "hh.nn.ss": 24-hour, two digits each, dots between.
std::string FormatTimeDotted(const TimeOfDay& t);

// The regional settings: short date format and date separator, from the registry
// file's section HKEY_CURRENT_USER\Control Panel\International (sShortDate, sDate).
struct RegionalSettings {
    std::string shortDateFormat = "dd.MM.yyyy";
    char dateSeparator = '.';

    static RegionalSettings FromRegistry(const RegistryFile& registry);
};

// The program's own copy of the short date format. Formats dates with the tokens
// d, dd, M, MM, MMM, MMMM, yy and yyyy ("/" stands for the date separator, text in
// quotes is literal, other characters are copied) and converts text back to a date
// in the order of day, month and year that the format gives.
class DateFormat {
  public:
    DateFormat() = default;
    DateFormat(std::string pattern, char separator)
        : pattern_(std::move(pattern)), separator_(separator) {}
    explicit DateFormat(const RegionalSettings& s)
        : pattern_(s.shortDateFormat), separator_(s.dateSeparator) {}

    const std::string& pattern() const { return pattern_; }
    void setPattern(std::string pattern) { pattern_ = std::move(pattern); }
    char separator() const { return separator_; }

    std::string Format(const Date& date) const;

    // Numbers separated by the date separator, in the format's order; a missing year
    // is the current one; two-digit years fall into the 50 years around today.
    // nullopt when the text is not such a date or the date does not exist.
    std::optional<Date> Parse(std::string_view text) const;

  private:
    std::string pattern_ = "dd.MM.yyyy";
    char separator_ = '.';
};

}  // namespace dbr
