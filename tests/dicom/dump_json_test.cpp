#include "dicom/dump_json.h"

#include <nlohmann/json.hpp>

#include <sstream>

#include "reader_fixture.h"

namespace dbr::testing {
namespace {

class DumpJsonTest : public ReaderTest {};

TEST_F(DumpJsonTest, PrintsTheRecordWithItsElementsAndLog) {
    program.AddLogLine("before the read");
    DicomWriter w;
    w.FileMetaHeader({});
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

}  // namespace
}  // namespace dbr::testing
