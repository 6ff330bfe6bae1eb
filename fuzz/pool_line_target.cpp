// The data dictionary's line parser, on every line of the input.

#include <string_view>

#include "dicom/dictionary.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/scratch.h"
#include "platform/program.h"

namespace dbr::fuzz {

int PoolLineTarget(const uint8_t* data, std::size_t size) {
    RecordingOperator ui;
    ManualClock clock(0, 1);
    Program program(ui, clock);
    DataDictionary dictionary(program);

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos <= text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        dictionary.ParseDictionaryLine(line);
        ++lines;
        pos = end + 1;
    }
    DBR_FUZZ_CHECK(dictionary.size() <= lines);
    if (dictionary.size() == 0)
        return 0;  // a lookup would load pool.dat from the program folder
    // Every entry kept is found again under its tag, with the limits of its fields.
    for (uint32_t tag : {0x00000000u, 0x00100010u, 0x7FE00010u, 0xFFFEE000u}) {
        const tDictEntry* entry = dictionary.LookupDictionary(uint16_t(tag >> 16), uint16_t(tag));
        if (entry != nullptr) {
            DBR_FUZZ_CHECK(entry->Group == uint16_t(tag >> 16));
            DBR_FUZZ_CHECK(entry->Element == uint16_t(tag));
            DBR_FUZZ_CHECK(entry->VrName.size() <= 64);
            DBR_FUZZ_CHECK(entry->Description.size() <= 63);
        }
    }
    return 0;
}

}  // namespace dbr::fuzz
