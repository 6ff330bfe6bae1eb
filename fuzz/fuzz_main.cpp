// The libFuzzer entry of one target; DBR_FUZZ_TARGET names its function.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    return dbr::fuzz::DBR_FUZZ_TARGET(data, size);
}
