#include "dicom/dump_json.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "reader_fixture.h"

namespace dbr::testing {
namespace {

class DumpJsonTest : public ReaderTest {
  protected:
    std::ostringstream err;
};

TEST_F(DumpJsonTest, PrintsTheRecordWithItsElementsAndLog) {
    program.AddLogLine("before the read");
    DicomWriter w;
    w.FileMetaHeader({});
    w.Text(0x0010, 0x0010, "PN", "M\xDCLLER^J");
    WriteImageAttributes(w, 4, 4, 8);
    std::ostringstream out;
    EXPECT_EQ(DumpJsonCommand(program, reader, Save(w), out, err), 0);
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
    w.Text(0x0010, 0x0010, "PN", "M\u00DCLLER^J \u20AC\u201C\u201D");
    WriteImageAttributes(w, 4, 4, 8);
    std::ostringstream out;
    EXPECT_EQ(DumpJsonCommand(program, reader, Save(w), out, err), 0);
    const auto j = nlohmann::json::parse(out.str());
    EXPECT_EQ(j["PatientName"], "M\u00DCLLER, J \u20AC\u201C\u201D");
    EXPECT_EQ(j["log"], nlohmann::json::array({"Patient : M\u00DCLLER, J \u20AC\u201C\u201D"}));
}

// Every file the command cannot show is named with the reason, status 1, nothing on
// standard output.
TEST_F(DumpJsonTest, AFileWithoutAnImageObjectIsNamedWithTheReason) {
    DicomWriter w;
    w.FileMetaHeader({});
    w.Text(0x0010, 0x0010, "PN", "DOE");
    const std::string headerOnly = Save(w);
    const std::string text = (root / "notes.000").string();
    std::ofstream(text) << "not an image, only a few words of text\n";
    const std::string empty = (root / "empty.000").string();
    std::ofstream{empty};
    const std::string fifo = (root / "fifo.000").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = (root / "none.000").string();
    const struct {
        std::string file;
        std::string message;
    } cases[] = {
        {headerOnly, "No image object in " + headerOnly},
        {text, "No image object in " + text},
        {empty, "No image object in " + empty},
        // Opening a FIFO for reading would wait for a writer that never comes.
        {fifo, "Not a plain file: " + fifo},
        {root.string(), "Not a plain file: " + root.string()},
        {missing, "Cannot read " + missing + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        std::ostringstream out, errors;
        EXPECT_EQ(DumpJsonCommand(program, reader, c.file, out, errors), 1) << c.file;
        EXPECT_EQ(out.str(), "") << c.file;
        EXPECT_EQ(errors.str(), c.message + "\n");
    }
    // The reader itself passes a FIFO over without waiting, as a run does.
    EXPECT_FALSE(reader.ReadDicomFile(fifo));
}

}  // namespace
}  // namespace dbr::testing
