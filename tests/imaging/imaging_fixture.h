#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dicom/record.h"
#include "platform/program.h"

namespace dbr::testing {

// A fresh temporary folder, removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "dbr-img-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // The folder with a trailing "/".
    std::string Path() const { return path_ + "/"; }

  private:
    std::string path_;
};

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Program-wide state for one test, with its folders below a temporary folder.
struct ImagingFixture {
    ImagingFixture() {
        program.dirs.DicomDir = dir.Path() + "DICOM/";
        program.dirs.SmallPicDir = dir.Path() + "SMALLPIC/";
        std::filesystem::create_directories(program.dirs.DicomDir);
        std::filesystem::create_directories(program.dirs.SmallPicDir);
    }
    TempDir dir;
    RecordingOperator ui;
    ManualClock clock;
    Program program{ui, clock};
};

// Makes the fixture's folder a main folder with PRG/pool.dat (the data dictionary the
// reader needs) and points the program at it. Returns the folder, with its slash.
inline std::string InstallDictionary(ImagingFixture& f) {
    const std::string root = f.dir.Path();
    std::filesystem::create_directories(root + "PRG");
    std::filesystem::copy_file(DBR_POOL_DAT, root + "PRG/pool.dat");
    f.program.dirs.MainDir = root;
    f.program.dirs.PrgDir = root + "PRG/";
    return root;
}

// Writes `header` filler bytes followed by the pixel bytes to a file and points a record
// of the given geometry at it.
inline tDIcomRec RecordForPixels(const std::string& path, uint16_t columns, uint16_t rows,
                                 uint16_t bitsAllocated, uint16_t samples,
                                 const std::vector<uint8_t>& pixels, size_t header = 132) {
    std::vector<uint8_t> bytes(header + pixels.size(), 0xEE);
    std::copy(pixels.begin(), pixels.end(), bytes.begin() + std::ptrdiff_t(header));
    WriteBytes(path, bytes);
    tDIcomRec r;
    r.FileName = path;
    r.Columns = columns;
    r.Rows = rows;
    r.BitsAllocated = bitsAllocated;
    r.BitsStored = bitsAllocated;
    r.SamplesPerPixel = samples;
    r.PixelDataOffset = int32_t(header);
    r.Photometric = samples == 3 ? 3 : 2;
    return r;
}

// 16-bit little-endian samples as bytes.
inline std::vector<uint8_t> Samples16(const std::vector<uint16_t>& values) {
    std::vector<uint8_t> bytes;
    bytes.reserve(values.size() * 2);
    for (uint16_t v : values) {
        bytes.push_back(uint8_t(v & 0xFF));
        bytes.push_back(uint8_t(v >> 8));
    }
    return bytes;
}

inline uint16_t Sample16(const uint8_t* data, size_t index) {
    return uint16_t(data[2 * index] | (data[2 * index + 1] << 8));
}

// Gives the record a first pixel buffer with the given bytes, as a load leaves it.
inline void SetBuffer(tDIcomRec& record, int width, int height, const std::vector<uint8_t>& bytes) {
    tPixelBuffer b;
    b.Width = width;
    b.Height = height;
    AllocatePixelBlock(b, int32_t(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), b.Data);
    record.PixelBuffers.clear();
    record.PixelBuffers.push_back(std::move(b));
}

}  // namespace dbr::testing
