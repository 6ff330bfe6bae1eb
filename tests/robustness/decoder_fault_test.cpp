// A medium whose compressed images include frames on which the decoder program crashes,
// aborts or hangs (made so by its switch for tests), and an 8-bit JPEG-LS file with Bits
// Allocated 16 (on which GDCM used to stop the whole run): every file is registered and
// gets its icon, the run ends with status 0, each bad frame costs its icon and one log
// line, and a hang costs the time limit, not the run. `--icon` on such a frame says why
// and ends with status 1.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "tests/robustness/headless_fixture.h"

namespace dbr::test {
namespace {

const fs::path kTestFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files";

bool Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Script() {
    return "/usr/bin/python3 " + std::string(DBR_SOURCE_DIR) + "/tests/imaging/reference_icon.py";
}

// The n-th patient's image, `columns` wide, compressed as RLE, onto the medium.
fs::path WriteRleImage(const TestInstallation& inst, int n, uint16_t columns) {
    ImageSpec spec = NumberedImage(n);
    spec.columns = columns;
    const fs::path plain = inst.root / ("plain" + std::to_string(n) + ".dcm");
    WriteFile(plain, ImageBytes(spec));
    const fs::path to = inst.medium / ("i00000" + std::to_string(10 + n) + ".000");
    EXPECT_TRUE(Shell("dcmcrle '" + plain.string() + "' '" + to.string() + "'"));
    return to;
}

std::size_t FilesBelow(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        count += entry.is_regular_file() ? 1 : 0;
    return count;
}

#ifdef DBR_DECODER_FAULT_SWITCH
TEST(DecoderFaultTest, FramesThatCrashAbortOrHangTheDecoderCostOnlyTheirIcons) {
    if (!Shell("command -v dcmcrle") || !Shell("command -v dcmcjpls") ||
        !fs::exists(kTestFiles / "MR_small.dcm")) {
        GTEST_SKIP() << "dcmtk or python3-pydicom is not installed";
    }
    TestInstallation inst;
    std::ofstream(inst.registry, std::ios::app)
        << "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\NORLA\\PELTO\\1.0]\nDecodeTimeoutMs=500\n";
    ChildOptions faults;
    faults.env.push_back("DBR_DECODER_FAULTS=31=segv,33=abort,35=hang");

    for (int n = 1; n <= 4; ++n)
        WriteRleImage(inst, n, 16);
    const fs::path segv = WriteRleImage(inst, 5, 31);
    const fs::path abort = WriteRleImage(inst, 6, 33);
    const fs::path hang = WriteRleImage(inst, 7, 35);
    WriteFile(inst.medium / "i0000020.000", ImageBytes(NumberedImage(8)));  // uncompressed
    const fs::path eight = inst.root / "eight.dcm", stream = inst.root / "stream.dcm";
    const fs::path crafted = inst.medium / "i0000021.000";
    ASSERT_TRUE(Shell(Script() + " narrow " + (kTestFiles / "MR_small.dcm").string() + " " +
                      eight.string() + " 8"));
    ASSERT_TRUE(Shell("dcmcjpls +el " + eight.string() + " " + stream.string()));
    ASSERT_TRUE(Shell(Script() + " allocate " + stream.string() + " " + crafted.string() + " 16"));

    const auto start = std::chrono::steady_clock::now();
    const ProcessResult run = inst.Run("medium", faults);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string log = inst.NewestRunLog().value_or("<no run log>");
    EXPECT_NE(log.find("Images added to DB: 9"), std::string::npos) << log;
    EXPECT_EQ(inst.ImageNames().size(), 9u);
    EXPECT_EQ(FilesBelow(inst.smallPic), 9u);
    EXPECT_EQ(Count(log, "Pixel data not decoded"), 3u) << log;
    for (const auto& [file, why] :
         {std::pair{segv, "SIGSEGV"}, {abort, "SIGABRT"}, {hang, "time-out"}}) {
        EXPECT_EQ(Count(log, std::string("Pixel data not decoded (decoder failed: ") + why +
                                 "): " + file.string()),
                  1u)
            << log;
    }

    // One frame alone: the reason, status 1 and no icon; the JPEG-LS file gets its icon.
    for (const auto& [file, status] : {std::pair{segv, 1}, {crafted, 0}}) {
        SCOPED_TRACE(file.string());
        const fs::path icon = inst.root / "icon.jpg";
        fs::remove(icon);
        ChildProcess child(ProgramArgs({"--registry", inst.registry.string(), "--icon",
                                        file.string(), icon.string()}),
                           inst.root / "icon", faults);
        const ProcessResult result = child.Wait(std::chrono::seconds(60));
        EXPECT_EQ(result.exitCode, status) << result.err;
        EXPECT_EQ(fs::exists(icon), status == 0);
        if (status != 0) {
            EXPECT_EQ(result.err,
                      "Pixel data not decoded (decoder failed: SIGSEGV): " + file.string() + "\n");
        }
    }
}

#endif

}  // namespace
}  // namespace dbr::test
