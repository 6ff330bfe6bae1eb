/*
 * Runs the JSON dump command on small DICOM files and checks its return value, its output and its
 * exceptions. The output is parsed back, so the tests compare values and not the layout of the
 * text. A file that is read but holds no image prints null and returns 0; a missing file prints
 * null too but returns 1. A path that is not a plain file throws and prints nothing.
 */
#include "dicom/dump_json.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <sstream>
#include <stdexcept>

#include "reader_fixture.h"

namespace dbr::testing {
namespace {

class DumpJsonTest : public ReaderTest {};

TEST_F(DumpJsonTest, PrintsTheRecordWithItsElementsAndLog) {
    // This line must not show up in the dump: the log array holds just the lines added by the read
    // itself.
    program.AddLogLine("before the read");
    DicomWriter w;
    w.FileMetaHeader({});
    // 0xDC is the single-byte form of the letter that the JSON gives as U+00DC. The caret between
    // the name parts comes back as a comma and a blank.
    w.Text(0x0010, 0x0010, "PN", "M\xDCLLER^J");
    WriteImageAttributes(w, 4, 4, 8);
    std::ostringstream out;
    EXPECT_EQ(DumpJsonCommand(program, reader, Save(w), out), 0);
    const auto j = nlohmann::json::parse(out.str());
    EXPECT_EQ(j["PatientName"], "M\u00DCLLER, J");
    EXPECT_EQ(j["Rows"], 4);
    EXPECT_EQ(j["BigEndian"], 0);
    EXPECT_EQ(j["PlanarConfiguration"], -1);
    EXPECT_EQ(j["TransferSyntaxUID"], "1.2.840.10008.1.2.1");
    EXPECT_FALSE(j.contains("RedLut"));
    EXPECT_EQ(j["log"], nlohmann::json::array({"Patient : M\u00DCLLER, J"}));
    const auto& first = j["ElementList"][0];
    EXPECT_EQ(first["Tag"], "02/00");
    EXPECT_TRUE(first.contains("Description") && first.contains("Value") &&
                first.contains("Position"));
}

// The record's texts are in code page 1252, whatever set the file wrote them in; the
// JSON shows them as the characters they are.
TEST_F(DumpJsonTest, PrintsTextsOfAUtf8FileAsTheirCharacters) {
    DicomWriter w;
    w.FileMetaHeader({});
    w.Text(0x0008, 0x0005, "CS", "ISO_IR 192");
    // The euro sign and the curly quotes sit at 0x80, 0x93 and 0x94 in code page 1252, where
    // Latin-1 has control characters, so mixing up the two sets would show here.
    w.Text(0x0010, 0x0010, "PN", "M\u00DCLLER^J \u20AC\u201C\u201D");
    WriteImageAttributes(w, 4, 4, 8);
    std::ostringstream out;
    EXPECT_EQ(DumpJsonCommand(program, reader, Save(w), out), 0);
    const auto j = nlohmann::json::parse(out.str());
    EXPECT_EQ(j["PatientName"], "M\u00DCLLER, J \u20AC\u201C\u201D");
    EXPECT_EQ(j["log"], nlohmann::json::array({"Patient : M\u00DCLLER, J \u20AC\u201C\u201D"}));
}

TEST_F(DumpJsonTest, PrintsNullWithoutAnImageObject) {
    DicomWriter w;
    w.FileMetaHeader({});
    w.Text(0x0010, 0x0010, "PN", "DOE");
    std::ostringstream out;
    EXPECT_EQ(DumpJsonCommand(program, reader, Save(w), out), 0);
    EXPECT_EQ(out.str(), "null\n");
    std::ostringstream missing;
    EXPECT_EQ(DumpJsonCommand(program, reader, (root / "none.000").string(), missing), 1);
    EXPECT_EQ(missing.str(), "null\n");
}

TEST_F(DumpJsonTest, AFifoIsReportedAsNotAPlainFile) {
    // Opening a FIFO for reading would wait for a writer that never comes.
    const std::string fifo = (root / "i0001.000").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ostringstream out;
    try {
        DumpJsonCommand(program, reader, fifo, out);
        // Records the failure without leaving the test, so the checks after the catch still run.
        ADD_FAILURE() << "no error for a FIFO";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Not a plain file: " + fifo);
    }
    EXPECT_EQ(out.str(), "");
    // The reader itself passes it over without waiting, as a run does.
    EXPECT_FALSE(reader.ReadDicomFile(fifo));
}

}  // namespace
}  // namespace dbr::testing
