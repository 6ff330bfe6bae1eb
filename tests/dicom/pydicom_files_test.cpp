// The real files of Debian's python3-pydicom package, written by other software: every
// one is read without a crash, and for a representative set the record fields equal
// what pydicom reads, transformed the way the reader transforms them.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "reader_fixture.h"

namespace dbr::testing {
namespace {

const std::filesystem::path kPydicomData = "/usr/lib/python3/dist-packages/pydicom/data";

std::string RunCommand(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, n);
    }
    ::pclose(pipe);
    return output;
}

class PydicomFilesTest : public ReaderTest {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(kPydicomData / "test_files")) {
            GTEST_SKIP() << "python3-pydicom is not installed";
        }
    }
};

TEST_F(PydicomFilesTest, EveryFileIsReadWithoutACrash) {
    int files = 0;
    int records = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kPydicomData)) {
        if (!entry.is_regular_file() || entry.path().extension() == ".py" ||
            entry.path().extension() == ".pyc") {
            continue;
        }
        ++files;
        DicomRecordPtr record = reader.ReadDicomFile(entry.path().string());
        if (record) {
            ++records;
            EXPECT_NE(record->Columns, 0) << entry.path();
            EXPECT_TRUE(FreeDicomRecord(record));
        }
    }
    EXPECT_GT(files, 50);
    EXPECT_GT(records, 30);
    // Files of kinds that archives hold, read here besides the table below: a data set
    // without meta header, private and UN sequences, a truncated object.
    for (const char* name : {"no_meta.dcm", "UN_sequence.dcm", "nested_priv_SQ.dcm", "priv_SQ.dcm",
                             "MR_truncated.dcm"}) {
        EXPECT_TRUE(std::filesystem::exists(kPydicomData / "test_files" / name))
            << name << " is missing";
    }
}

TEST_F(PydicomFilesTest, RecordFieldsMatchAnIndependentToolkit) {
    const char* names[] = {
        "CT_small.dcm",            // explicit little endian, CT
        "MR_small.dcm",            // explicit little endian, MR
        "MR_small_implicit.dcm",   // implicit little endian
        "MR_small_bigendian.dcm",  // explicit big endian
        "MR_small_expb.dcm",
        "ExplVR_BigEnd.dcm",
        "JPEG2000.dcm",  // encapsulated, compressed
        "JPEG-lossy.dcm",
        "MR_small_RLE.dcm",  // encapsulated, not counted as compressed
        "SC_rgb_jpeg_dcmtk.dcm",
        "SC_rgb_small_odd.dcm",
        "SC_ybr_full_422_uncompressed.dcm",
        "liver_1frame.dcm",
        "rtdose_1frame.dcm",
        "rtdose_rle.dcm",  // data set written as UN by a converter, encapsulated
        "rtdose_rle_1frame.dcm",
        "badVR.dcm",  // 32-bit samples, a value whose VR letters are wrong
        "MR_small_padded.dcm",
    };
    std::string command = "/usr/bin/python3 " + std::string(DBR_PYDICOM_EXPECT);
    std::vector<std::string> paths;
    for (const char* name : names) {
        auto path = kPydicomData / "test_files" / name;
        ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing";
        paths.push_back(path.string());
        command += " '" + path.string() + "'";
    }
    const nlohmann::json expected =
        nlohmann::json::parse(RunCommand(command + " 2>/dev/null"), nullptr, false);
    ASSERT_TRUE(expected.is_object()) << "pydicom could not be run";

    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        DicomRecordPtr record = reader.ReadDicomFile(path);
        ASSERT_TRUE(record);
        const tDIcomRec& r = *record;
        const nlohmann::json& e = expected.at(path);
        auto text = [](const nlohmann::json& j) {
            // Back from UTF-8 to the single-byte text the reader holds.
            std::string in = j.get<std::string>(), out;
            for (std::size_t i = 0; i < in.size(); ++i) {
                auto c = static_cast<unsigned char>(in[i]);
                if ((c & 0xE0) == 0xC0 && i + 1 < in.size()) {
                    out += static_cast<char>(((c & 0x1F) << 6) | (in[++i] & 0x3F));
                } else {
                    out += static_cast<char>(c);
                }
            }
            return out;
        };
        EXPECT_EQ(r.Rows, e["Rows"].get<int>());
        EXPECT_EQ(r.Columns, e["Columns"].get<int>());
        EXPECT_EQ(r.BitsAllocated, e["BitsAllocated"].get<int>());
        EXPECT_EQ(r.BitsStored, e["BitsStored"].get<int>());
        EXPECT_EQ(r.SamplesPerPixel, e["SamplesPerPixel"].get<int>());
        EXPECT_EQ(r.Photometric, e["Photometric"].get<int>());
        EXPECT_EQ(r.Modality.str(), text(e["Modality"]));
        EXPECT_EQ(r.PatientID.str(), text(e["PatientID"]));
        EXPECT_EQ(r.PatientName.str(), text(e["PatientName"]));
        EXPECT_EQ(r.StudyInstanceUID.str(), text(e["StudyInstanceUID"]));
        EXPECT_EQ(r.SeriesInstanceUID.str(), text(e["SeriesInstanceUID"]));
        EXPECT_EQ(r.SOPInstanceUID, text(e["SOPInstanceUID"]));
        EXPECT_EQ(r.PixelDataOffset, e["PixelDataOffset"].get<int>());
        EXPECT_EQ(r.TransferSyntaxUID, text(e["TransferSyntaxUID"]));
        EXPECT_EQ(r.Compressed, e["Compressed"].get<int>() != 0);
        EXPECT_EQ(r.BigEndian, e["BigEndian"].get<int>() != 0);
        EXPECT_EQ(r.HasPalette, e["HasPalette"].get<int>() != 0);
    }
}

// Files of other software in several character sets: the UTF-8, GB18030 and ISO 2022 ones
// are taken in code page 1252 (the Chinese, Japanese and Korean characters, which it
// lacks, as "?", said once in the log, no escape sequence left), the Latin-1 ones as
// before, and sets that are not converted as their bytes.
TEST_F(PydicomFilesTest, TheCharacterSetFilesNamesAreTakenInTheirSet) {
    struct Case {
        const char* file;
        std::string name;
        bool replaced;
    } cases[] = {
        {"chrX1.dcm",
         "Wang, XiaoDong=?, ?"
         "?=",
         true},  // ISO_IR 192
        {"chrGerm.dcm",
         "\xC4neas, R\xFC"
         "diger",
         false},                                      // ISO_IR 100
        {"chrFren.dcm", "Buc, J\xE9r\xF4me", false},  // ISO_IR 100
        {"chrRuss.dcm",
         "\xBB\xEE\xDA"
         "ce\xDC\xD1yp\xD3",
         false},                                        // ISO_IR 144
        {"chrX2.dcm", "Wang, XiaoDong=?, ?\?=", true},  // GB18030
        // ISO 2022: Japanese with and without the katakana from the start, Korean.
        {"chrH31.dcm", "Yamada, Tarou=??, ?\?=???, ???", true},
        {"chrH32.dcm", "????, ??\?=??, ?\?=???, ???", true},
        {"chrJapMulti.dcm", "???, ???", true},
        {"chrJapMultiExplicitIR6.dcm", "???, ???", true},
        {"chrI2.dcm", "Hong, Gildong=?, ?\?=?, ??", true},
        {"chrKoreanMulti.dcm", "???", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        program.log.Clear();
        DicomRecordPtr r = reader.ReadDicomFile((kPydicomData / "charset_files" / c.file).string());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->PatientName.str(), c.name);
        for (const tElementEntry& entry : r->ElementList)
            EXPECT_EQ(entry.Value.find('\x1B'), std::string_view::npos) << entry.Value;
        const std::vector<std::string> log = LogLines();
        const auto notes = std::count_if(log.begin(), log.end(), [](const std::string& line) {
            return line.starts_with("Text in ") &&
                   line.find(" characters without a code page 1252") != std::string::npos;
        });
        EXPECT_EQ(notes, c.replaced ? 1 : 0) << ::testing::PrintToString(log);
    }
}

}  // namespace
}  // namespace dbr::testing
