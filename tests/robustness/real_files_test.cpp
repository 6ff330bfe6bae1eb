// A medium of image files that other software wrote: Debian's pydicom test files, and
// conversions by DCMTK and pydicom made here (deflated, retired JPEG, colour and signed
// pixels, a palette colour thumbnail, a data set written as UN, no Study Instance UID or
// an empty one, float pixel data only). Every image is registered once, with its icon,
// and a rescan adds nothing.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/robustness/headless_fixture.h"

namespace dbr::test {
namespace {

const std::string kTestFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

bool RunCommand(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Maker() {
    return std::string("/usr/bin/python3 ") + DBR_SOURCE_DIR + "/tests/imaging/reference_icon.py";
}

// Lays out the files on the medium as i0000001.000, i0000002.000, ...; their names.
std::vector<std::string> PutRealFiles(const TestInstallation& inst) {
    const std::string work = (inst.root / "made").string();
    fs::create_directories(work);
    const std::string ct = kTestFiles + "CT_small.dcm";
    const std::string mr = kTestFiles + "MR_small.dcm";
    const std::string rgb = kTestFiles + "ExplVR_BigEnd.dcm";
    const std::vector<std::string> commands = {
        "dcmconv +td " + ct + " " + work + "/dfl_dcmtk.dcm",
        "dcmcjpeg +ep " + mr + " " + work + "/jpeg55.dcm",
        "dcmcjpeg +es " + mr + " " + work + "/jpeg53.dcm",
        Maker() + " deflate " + mr + " " + work + "/dfl.dcm",
        Maker() + " iconpalette " + mr + " " + work + "/iconpal.dcm",
        Maker() + " ybr " + rgb + " " + work + "/ybr422.dcm 422",
        Maker() + " signed " + ct + " " + work + "/nm.dcm NM",
        Maker() + " rgb16 " + rgb + " " + work + "/rgb16.dcm",
        Maker() + " allun " + mr + " " + work + "/allun.dcm",
        Maker() + " floatonly " + mr + " " + work + "/float.dcm",
        // Two images of a study without a UID, and one with an empty UID.
        Maker() + " studyuid " + ct + " " + work + "/nostudy1.dcm missing 1.2.826.0.1.99.1",
        Maker() + " studyuid " + ct + " " + work + "/nostudy2.dcm missing 1.2.826.0.1.99.2",
        Maker() + " studyuid " + mr + " " + work + "/emptystudy.dcm empty",
    };
    for (const std::string& command : commands) {
        EXPECT_TRUE(RunCommand(command)) << command;
    }
    std::vector<std::string> sources = {
        kTestFiles + "image_dfl.dcm",        kTestFiles + "SC_ybr_full_422_uncompressed.dcm",
        kTestFiles + "SC_rgb_rle_16bit.dcm", kTestFiles + "MR_small_RLE.dcm",
        kTestFiles + "JPEG2000.dcm",         kTestFiles + "MR_small_bigendian.dcm",
    };
    for (const char* made : {"dfl_dcmtk", "jpeg55", "jpeg53", "dfl", "iconpal", "ybr422", "nm",
                             "rgb16", "allun", "float", "nostudy1", "nostudy2", "emptystudy"}) {
        sources.push_back(work + "/" + made + ".dcm");
    }
    std::vector<std::string> names;
    for (size_t i = 0; i < sources.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "i%07zu.000", i + 1);
        fs::copy_file(sources[i], inst.medium / name);
        names.push_back(name);
    }
    return names;
}

std::string Scalar(const TestInstallation& inst, const std::string& sql) {
    const auto rows = inst.Rows(sql);
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

class RealFilesMediumTest : public ::testing::TestWithParam<Backend> {};

TEST_P(RealFilesMediumTest, EveryImageIsRegisteredOnceWithItsIconAndARescanAddsNothing) {
    if (!fs::exists(kTestFiles))
        GTEST_FAIL() << "python3-pydicom is not installed";
    TestInstallation inst(GetParam());
    const std::vector<std::string> names = PutRealFiles(inst);

    const ProcessResult first = inst.Run("medium");
    ASSERT_FALSE(first.hung);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(inst.ImageNames().size(), names.size()) << first.out;
    EXPECT_EQ(inst.TableProblems(), std::vector<std::string>());
    for (const std::string& name : names) {
        const std::string icon = std::string("S") + name.substr(1);
        const fs::path path = inst.smallPic / name.substr(6, 1) / name.substr(7, 1) / icon;
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    // The image with float pixel data only: a black icon and its reason, once.
    EXPECT_EQ(Count(first.out, "No pixel data: "), 1u) << first.out;
    const std::string studies = Scalar(inst, "SELECT COUNT(*) FROM \"DICSTUD.DB\"");
    const std::string patients = Scalar(inst, "SELECT COUNT(*) FROM \"DICPAT.DB\"");

    const ProcessResult again = inst.Run("medium");
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(inst.ImageNames().size(), names.size());
    EXPECT_EQ(Scalar(inst, "SELECT COUNT(*) FROM \"DICSTUD.DB\""), studies);
    EXPECT_EQ(Scalar(inst, "SELECT COUNT(*) FROM \"DICPAT.DB\""), patients);
    EXPECT_EQ(Count(again.out, "image already in DB"), names.size()) << again.out;
    EXPECT_EQ(Count(again.out, "Create Iconimage"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, RealFilesMediumTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

}  // namespace
}  // namespace dbr::test
