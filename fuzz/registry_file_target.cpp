// The registry file: parsed from any text, then asked for every value the program reads.

#include <string_view>

#include "fuzz/fuzz_targets.h"
#include "fuzz/scratch.h"
#include "platform/dates.h"
#include "platform/registry.h"

namespace dbr::fuzz {

int RegistryFileTarget(const uint8_t* data, std::size_t size) {
    const RegistryFile registry =
        RegistryFile::Parse(std::string_view(reinterpret_cast<const char*>(data), size));

    struct Value {
        std::string_view key;
        std::string_view name;
    };
    static constexpr Value kValues[] = {
        {kPeltoKey, "MainDir"},           {kPeltoKey, "NetPicPath"},
        {kPeltoKey, "NetSmallPicPath"},   {kPeltoKey, "NetDBPath"},
        {kAliasKey, "dicomdb"},           {kAliasKey, "DicomQueue"},
        {"Table Engine", "PasswordFile"}, {kInternationalKey, "sShortDate"},
    };
    for (const Value& v : kValues) {
        try {
            if (std::optional<std::string> text = registry.ReadString(v.key, v.name))
                DBR_FUZZ_CHECK(registry.HasKey(v.key));
            (void)registry.ReadStringOrEmpty(v.key, v.name);
        } catch (const RegistryError&) {
            // A value of another type than text: the caller says so.
            DBR_FUZZ_CHECK(registry.HasKey(v.key));
        }
    }
    // The regional settings never fail: what cannot be used leaves the defaults.
    const RegionalSettings regional = RegionalSettings::FromRegistry(registry);
    DBR_FUZZ_CHECK(!regional.shortDateFormat.empty());
    const DateFormat format(regional);
    (void)format.Format(Date{2024, 2, 29});
    return 0;
}

}  // namespace dbr::fuzz
