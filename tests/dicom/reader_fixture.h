#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dicom/reader.h"
#include "dicom/writer.h"
#include "platform/program.h"

namespace dbr::testing {

// A fresh program with an installation in a temporary folder: PRG/ with the shipped
// pool.dat, the main folder and the DICOM work folder, and a reader owned by the test.
class ReaderTest : public ::testing::Test {
  protected:
    ReaderTest() {
        root = std::filesystem::temp_directory_path() /
               ("dbr_dicom_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "PRG");
        std::filesystem::create_directories(root / "DICOM");
        std::filesystem::copy_file(DBR_POOL_DAT, root / "PRG" / "pool.dat");
        program.dirs.MainDir = root.string() + "/";
        program.dirs.PrgDir = root.string() + "/PRG/";
        program.dirs.DicomDir = root.string() + "/DICOM/";
    }
    ~ReaderTest() override {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    std::string Save(const DicomWriter& w, const std::string& name = "i0001.000") {
        std::string path = (root / name).string();
        EXPECT_TRUE(w.SaveTo(path));
        return path;
    }
    std::string SaveBytes(const std::vector<uint8_t>& bytes, const std::string& name) {
        std::string path = (root / name).string();
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    DicomRecordPtr Read(const DicomWriter& w) { return reader.ReadDicomFile(Save(w)); }

    // The entry of the element list with the tag text, or null.
    static const tElementEntry* Entry(const tDIcomRec& r, std::string_view tag) {
        for (const auto& e : r.ElementList) {
            if (e.Tag() == tag) {
                return &e;
            }
        }
        return nullptr;
    }
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < program.log.size(); ++i) {
            lines.emplace_back(program.log.Line(i));
        }
        return lines;
    }

    static inline int counter = 0;
    std::filesystem::path root;
    RecordingOperator ui;
    ManualClock clock{0, 1};
    Program program{ui, clock};
    DicomReader reader{program};
};

// The usual image attributes of a small 16-bit greyscale image.
inline void WriteImageAttributes(DicomWriter& w, uint16_t rows = 4, uint16_t columns = 4,
                                 uint16_t bitsAllocated = 16) {
    w.US(0x0028, 0x0002, {1});
    w.Text(0x0028, 0x0004, "CS", "MONOCHROME2");
    w.US(0x0028, 0x0010, {rows});
    w.US(0x0028, 0x0011, {columns});
    w.US(0x0028, 0x0100, {bitsAllocated});
    w.US(0x0028, 0x0101, {bitsAllocated == 16 ? uint16_t{12} : bitsAllocated});
}

}  // namespace dbr::testing
