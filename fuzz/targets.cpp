/*
 * Holds the table of fuzz targets; the array is static, so the returned span stays valid after the
 * call.
 */
#include "fuzz/fuzz_targets.h"

namespace dbr::fuzz {

std::span<const FuzzTarget> AllTargets() {
    static constexpr FuzzTarget kTargets[] = {
        {"read_file", ReadFileTarget},
        {"pool_line", PoolLineTarget},
        {"ini_profile", IniProfileTarget},
        {"registry_file", RegistryFileTarget},
        {"dates", DatesTarget},
        {"codec", CodecTarget},
    };
    return kTargets;
}

}  // namespace dbr::fuzz
