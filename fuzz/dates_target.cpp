// The date conversions: a short date format and a text taken from the input, parsed and
// formatted back; the same text converted as a DICOM date.

#include <string>
#include <string_view>

#include "dicom/attributes.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/scratch.h"
#include "platform/dates.h"
#include "platform/program.h"

namespace dbr::fuzz {

int DatesTarget(const uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    // Input: the date separator, then the format up to the first line break, then the text.
    const char separator = static_cast<char>(data[0]);
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t newline = rest.find('\n');
    const std::string_view pattern = rest.substr(0, newline);
    const std::string_view text =
        newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);

    const DateFormat format{std::string(pattern), separator};
    if (std::optional<Date> date = format.Parse(text)) {
        DBR_FUZZ_CHECK(IsValidDate(date->year, date->month, date->day));
        (void)format.Format(*date);
        (void)ToIso(*date);
        DBR_FUZZ_CHECK(DateFromIso(ToIso(*date)) == date);
    }
    (void)DateFromIso(text);
    (void)TimeFromIso(text);

    RecordingOperator ui;
    ManualClock clock;
    Program program(ui, clock);
    program.shortDate = format;
    for (int round = 0; round < 2; ++round)  // the first conversion may change the format
        (void)DicomDateToText(program, text);
    return 0;
}

}  // namespace dbr::fuzz
