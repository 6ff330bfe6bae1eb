// recover.ini as the program reads and writes it: the recover type is read, written and
// read back from whatever the file holds.

#include <string>

#include "fuzz/fuzz_targets.h"
#include "fuzz/scratch.h"
#include "platform/ini_profile.h"

namespace dbr::fuzz {

int IniProfileTarget(const uint8_t* data, std::size_t size) {
    const std::string path = ScratchFolder() + "recover.ini";
    if (!WriteWholeFile(path, data, size))
        Fail("cannot write the input file");
    const IniProfile ini(path);

    struct Key {
        const char* section;
        const char* key;
    };
    static constexpr Key kKeys[] = {
        {"Settings", "type"}, {"SETTINGS", "Type"}, {"", ""}, {"New Section", "key"}};
    for (const Key& k : kKeys) {
        (void)ini.ReadString(k.section, k.key);
        (void)ini.ReadInteger(k.section, k.key, -1);
    }
    // A value written is what is read back, and the rest of the file stays readable.
    for (int value : {1, 0}) {
        DBR_FUZZ_CHECK(ini.WriteInteger("Settings", "type", value));
        DBR_FUZZ_CHECK(ini.ReadInteger("settings", "TYPE", -1) == value);
    }
    DBR_FUZZ_CHECK(ini.WriteString("New Section", "key", "text"));
    DBR_FUZZ_CHECK(ini.ReadString("New Section", "key") == std::optional<std::string>("text"));
    DBR_FUZZ_CHECK(ini.ReadInteger("Settings", "type", -1) == 0);
    return 0;
}

}  // namespace dbr::fuzz
