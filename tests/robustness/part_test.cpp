// Stations that share one picture tree with --part K/N: headless runs at once, each over
// its share of the picture folders, on one archive database.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "tests/robustness/headless_fixture.h"

namespace dbr::test {
namespace {

class PartStationsTest : public ::testing::TestWithParam<Backend> {};

// Two stations at once, parts 1/2 and 2/2: each visits the files of its own folders (even
// and odd i = h1 * 16 + h2), about half each, logs its part and saves its own log file;
// together they register every image exactly once.
TEST_P(PartStationsTest, TwoPartsAtOnceRegisterEveryImageOnce) {
    TestInstallation inst(GetParam());
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::vector<std::string> names;
    std::vector<std::string> partNames[2];
    for (int n = 1; n <= 300; ++n) {
        const int folder = (n * 37) % 256;  // every folder, some twice
        char name[16];
        std::snprintf(name, sizeof name, "i%07d.000", n);
        WriteFile(inst.PicFolder(kHex[folder / 16], kHex[folder % 16]) / name,
                  ImageBytes(NumberedImage(n)));
        names.push_back(name);
        partNames[folder % 2].push_back(name);
    }
    std::sort(names.begin(), names.end());
    ASSERT_GT(partNames[0].size(), 100u);
    ASSERT_GT(partNames[1].size(), 100u);

    std::unique_ptr<ChildProcess> stations[2];
    for (int k = 0; k < 2; ++k) {
        std::vector<std::string> args = inst.HeadlessArgs("pic");
        args.insert(args.end(), {"--part", std::to_string(k + 1) + "/2"});
        stations[k] =
            std::make_unique<ChildProcess>(args, inst.root / ("station" + std::to_string(k + 1)));
    }
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE("part " + std::to_string(k + 1) + "/2");
        const ProcessResult run = stations[k]->Wait();
        ASSERT_FALSE(run.hung);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.err.find("Finished"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.rfind("Part " + std::to_string(k + 1) + " of 2: 128 of 256 folders\n", 0),
                  0u)
            << run.out.substr(0, 200);
        EXPECT_NE(run.out.find("Files: " + std::to_string(partNames[k].size()) + "\n"),
                  std::string::npos);
        for (const std::string& name : names) {
            const bool own =
                std::find(partNames[k].begin(), partNames[k].end(), name) != partNames[k].end();
            EXPECT_EQ(Count(run.out, "/" + name + "\n"), own ? 1u : 0u) << name;
        }
    }
    EXPECT_EQ(inst.ImageNames(), names);
    EXPECT_EQ(inst.TableProblems(), std::vector<std::string>());
    std::vector<std::string> logFiles;
    for (const auto& entry : fs::directory_iterator(inst.prg / "RecoverLog"))
        logFiles.push_back(std::regex_replace(entry.path().filename().string(),
                                              std::regex("_[0-9.]+_[0-9.]+_"), "_<time>_"));
    std::sort(logFiles.begin(), logFiles.end());
    EXPECT_EQ(logFiles, (std::vector<std::string>{"Recover_<time>_part1of2.txt",
                                                  "Recover_<time>_part2of2.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, PartStationsTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL), BackendName);

}  // namespace
}  // namespace dbr::test
