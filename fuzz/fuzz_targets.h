#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace dbr::fuzz {

// One fuzz target: takes any bytes and must neither crash, hang, overrun a buffer nor
// allocate without bound, whatever they hold. Returns 0 as libFuzzer expects.
using TargetFunction = int (*)(const uint8_t* data, std::size_t size);

struct FuzzTarget {
    std::string_view name;  // also the folder name of its corpus and regressions
    TargetFunction run;
};

// Reads the bytes as an image file with ReadDicomFile, then loads frame 0 of whatever
// record comes back and renders its icon.
int ReadFileTarget(const uint8_t* data, std::size_t size);
// Hands every line of the bytes to the data dictionary's line parser.
int PoolLineTarget(const uint8_t* data, std::size_t size);
// Reads and writes keys of the bytes taken as recover.ini.
int IniProfileTarget(const uint8_t* data, std::size_t size);
// Parses the bytes as a registry file and reads the values the program reads.
int RegistryFileTarget(const uint8_t* data, std::size_t size);
// Formats and parses dates with a short date format taken from the bytes, and converts
// DICOM dates to text.
int DatesTarget(const uint8_t* data, std::size_t size);

// Finds the first frame in the bytes taken as the items of compressed pixel data and
// decodes it, with image attributes taken from the first bytes.
int CodecTarget(const uint8_t* data, std::size_t size);

std::span<const FuzzTarget> AllTargets();

}  // namespace dbr::fuzz
