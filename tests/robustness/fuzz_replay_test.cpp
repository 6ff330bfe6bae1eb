// Replays every committed input of every fuzz target, the seed corpora and the inputs
// that once found a fault, without libFuzzer: in every build, with or without
// sanitizers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_targets.h"

namespace dbr::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> FilesBelow(const fs::path& folder) {
    std::vector<fs::path> files;
    if (!fs::is_directory(folder))
        return files;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file())
            files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class FuzzReplayTest : public ::testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzReplayTest, EveryCommittedInputRunsCleanly) {
    const FuzzTarget& target = GetParam();
    const fs::path top = DBR_FUZZ_DIR;
    const std::vector<fs::path> corpus = FilesBelow(top / "corpus" / std::string(target.name));
    const std::vector<fs::path> regressions =
        FilesBelow(top / "regressions" / std::string(target.name));
    ASSERT_FALSE(corpus.empty()) << "no seed corpus for " << target.name;

    for (const auto* files : {&corpus, &regressions}) {
        for (const fs::path& file : *files) {
            // A crash ends the process; the last line on stderr names the input.
            std::fprintf(stderr, "replaying %s\n", file.c_str());
            const std::vector<uint8_t> bytes = Contents(file);
            EXPECT_EQ(target.run(bytes.data(), bytes.size()), 0) << file;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplayTest, ::testing::ValuesIn(AllTargets()),
                         [](const ::testing::TestParamInfo<FuzzTarget>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace dbr::fuzz
