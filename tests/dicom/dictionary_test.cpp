/*
 * Checks how a dictionary text file is parsed and how a group and element pair is looked up in it.
 * Each test has its own fixture, with a temporary directory set as PrgDir and a dictionary that
 * has not yet read its file. Reading happens at a lookup, so a test has to put pool.dat in place
 * first. The tests use a handwritten file, the shipped one, and none at all, which ends in a
 * message and an exception.
 */
#include "dicom/dictionary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/program.h"

namespace dbr {
namespace {

// The order of the members matters: program is built from ui and clock, and dictionary from
// program, so each must be declared after what it uses.
class DictionaryTest : public ::testing::Test {
  protected:
    DictionaryTest() {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir = std::filesystem::temp_directory_path() / ("dbr_dict_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        program.dirs.PrgDir = dir.string() + "/";
    }
    ~DictionaryTest() override { std::filesystem::remove_all(dir); }
    void Write(const std::string& text) { std::ofstream(dir / "pool.dat") << text; }

    std::filesystem::path dir;
    RecordingOperator ui;
    ManualClock clock{0, 1};
    Program program{ui, clock};
    DataDictionary dictionary{program};
};

TEST_F(DictionaryTest, LineFormat) {
    // 63 characters is the longest description kept. With 64 the entry is still found, but its
    // description is empty.
    const std::string d63(63, 'd');
    const std::string d64(64, 'd');
    Write(
        "########## header\n"
        "0x0010 0x0010 VR_PN \"Patient's Name\"\n"
        "0x0010 0x0010 VR_LO \"second\"\n"
        "$0028 16 VR_US \"Rows\"\r\n"
        "0x000000028 0x0011 VR_US \"nine characters\"\n"
        "\n"
        " 0x0028 0x0012 VR_US \"leading blank\"\n"
        "0x0009 0x0001 VR_LO \"" +
        d63 +
        "\"\n"
        "0x0009 0x0002 VR_LO \"" +
        d64 +
        "\"\n"
        "0x0009 0x0003 VR_LO no quotes\n"
        "0x0009 0x0004 VR_LO\n");
    struct Case {
        uint16_t group, element;
        bool found;
        std::string vr, description;
    } cases[] = {
        {0x0010, 0x0010, true, "VR_PN", "Patient's Name"},  // first entry wins
        {0x0028, 0x0010, true, "VR_US", "Rows"},            // "$" hex, decimal, CR LF
        {0x0028, 0x0011, false, "", ""},                    // group token of nine characters
        {0x0028, 0x0012, false, "", ""},                    // empty first token
        {0x0009, 0x0001, true, "VR_LO", d63},
        {0x0009, 0x0002, true, "VR_LO", ""},
        {0x0009, 0x0003, true, "VR_LO", ""},
        {0x0009, 0x0004, true, "", ""},  // the VR token is not followed by a blank
    };
    for (const auto& c : cases) {
        const tDictEntry* e = dictionary.LookupDictionary(c.group, c.element);
        // Stops the test on a mismatch, so the null check below only passes over pairs that are
        // expected to be absent.
        ASSERT_EQ(e != nullptr, c.found) << c.group << "," << c.element;
        if (e != nullptr) {
            EXPECT_EQ(e->VrName, c.vr);
            EXPECT_EQ(e->Description, c.description);
        }
    }
    // Not the number of distinct pairs: the table above finds six of them, while seven entries are
    // held.
    EXPECT_EQ(dictionary.size(), 7u);
}

TEST_F(DictionaryTest, TheShippedDictionary) {
    std::filesystem::copy_file(DBR_POOL_DAT, dir / "pool.dat");
    struct Case {
        uint16_t group, element;
        std::string vr;
    } cases[] = {
        {0x0002, 0x0010, "VR_UI"}, {0x0004, 0x1220, "VR_SQ"}, {0xFFFE, 0xE000, "VR_NONE"},
        {0x0028, 0x0106, "VR_US"}, {0x7FE0, 0x0010, "VR_OW"}, {0x0028, 0x1201, "VR_SS"},
        {0x0028, 0x1211, "VR_OW"}, {0x0008, 0x0000, "VR_UL"}, {0x6002, 0x3000, "VR_OW"},
        {0x0000, 0x0900, "VR_US"},
    };
    // The pairs include a group length (0008,0000) and an overlay group other than the first
    // (6002).
    for (const auto& c : cases) {
        const tDictEntry* e = dictionary.LookupDictionary(c.group, c.element);
        ASSERT_NE(e, nullptr) << c.group << "," << c.element;
        EXPECT_EQ(e->VrName, c.vr);
        EXPECT_FALSE(e->Description.empty());
    }
    // Odd groups are private, and this pair has no entry in the shipped file.
    EXPECT_EQ(dictionary.LookupDictionary(0x0009, 0x1001), nullptr);
    EXPECT_GT(dictionary.size(), 5000u);
}

TEST_F(DictionaryTest, AMissingFileEndsTheProgramAfterTheMessage) {
    EXPECT_THROW(dictionary.LookupDictionary(0x0010, 0x0010), TerminateProgram);
    // The message must have reached the operator before the exception left the lookup, and just
    // once.
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, "not found: " + dir.string() + "/pool.dat");
}

}  // namespace
}  // namespace dbr
