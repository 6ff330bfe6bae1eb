#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dbr::fuzz {

// A folder of this process's own below the temporary folder, made at the first call and
// removed with everything in it when the process ends normally. Ends with "/".
const std::string& ScratchFolder();

// Replaces the file with the bytes; false when it could not be written whole.
bool WriteWholeFile(const std::string& path, const uint8_t* data, std::size_t size);

// Stops the process with a message when a target finds a broken promise, so that the
// fuzzer keeps the input that showed it.
[[noreturn]] void Fail(const char* what);

}  // namespace dbr::fuzz

#define DBR_FUZZ_CHECK(condition)                                      \
    do {                                                               \
        if (!(condition))                                              \
            ::dbr::fuzz::Fail(__FILE__ ": check failed: " #condition); \
    } while (false)
