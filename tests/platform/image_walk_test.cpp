/*
 * Checks which folders and file names an image scan covers, and that a walk over them can change
 * hands halfway. The first test compares folder lists, part splits and name matches for paths it
 * never creates. The second builds a small tree in the temporary directory, walks it once in one
 * go and once split between two walk objects, and expects the same sequence.
 */
#include "platform/image_walk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>

namespace dbr {
namespace {

namespace fs = std::filesystem;

TEST(ImageFilesTest, PictureTreeFoldersAreInTheScansOrderAndPartsShareThem) {
    const ImageFiles all = ImageFiles::PictureTree("/pic/");
    ASSERT_EQ(all.folders().size(), 256u);
    EXPECT_EQ(all.form(), ImageFiles::Form::PictureTree);
    EXPECT_EQ(all.folders()[0], "/pic/0/0/");
    EXPECT_EQ(all.folders()[1], "/pic/0/1/");
    // The place is 16 times the first hex digit plus the second, so 16 is 1/0 and 255 is F/F.
    EXPECT_EQ(all.folders()[16], "/pic/1/0/");
    EXPECT_EQ(all.folders()[255], "/pic/F/F/");
    // Part K of N: the folders whose place i has i mod N = K - 1; a part out of range is
    // the whole tree.
    struct Part {
        int index, count;
        std::size_t folders;
        const char* first;
    };
    // Part 3 of 3 takes places 2, 5, ... 254, which makes 85 folders; 4 of 3 and 0 of 0 are out of
    // range.
    const Part parts[] = {{1, 2, 128, "/pic/0/0/"}, {2, 2, 128, "/pic/0/1/"},
                          {3, 3, 85, "/pic/0/2/"},  {1, 256, 1, "/pic/0/0/"},
                          {4, 3, 256, "/pic/0/0/"}, {0, 0, 256, "/pic/0/0/"}};
    for (const Part& p : parts) {
        SCOPED_TRACE(std::to_string(p.index) + " of " + std::to_string(p.count));
        const ImageFiles part = ImageFiles::PictureTree("/pic/", p.index, p.count);
        ASSERT_EQ(part.folders().size(), p.folders);
        EXPECT_EQ(part.folders()[0], p.first);
    }
    const ImageFiles medium = ImageFiles::Medium("/media/cd");
    EXPECT_EQ(medium.form(), ImageFiles::Form::Medium);
    EXPECT_EQ(medium.folders(), std::vector<std::string>{"/media/cd/"});
    EXPECT_TRUE(medium.Matches("I0012345.000"));
    EXPECT_TRUE(medium.Matches("i1.000"));
    EXPECT_FALSE(medium.Matches("x1.000"));
    EXPECT_FALSE(medium.Matches("i1.0001"));
}

// A walk handed on in the middle of a folder goes on where it was: no file twice, none
// left out, each folder's end once.
TEST(ImageFilesTest, AWalkHandedOnGoesOnWhereItWas) {
    const fs::path root = fs::temp_directory_path() / ("dbr_walk_" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (const char* folder : {"0/0", "0/1", "F/F"}) {
        fs::create_directories(root / folder);
        for (int i = 0; i < 5; ++i)
            std::ofstream(root / folder / ("i" + std::to_string(i) + ".000")) << i;
    }
    const ImageFiles files = ImageFiles::PictureTree(root.string() + "/");
    auto walkAll = [](ImageFileWalk& walk, std::vector<std::string>& seen) {
        // A step without a name marks the end of its folder; an empty result ends the walk.
        while (auto step = walk.Next())
            seen.push_back(step->folder + (step->name ? *step->name : "<end>"));
    };
    std::vector<std::string> whole;
    ImageFileWalk one(files);
    walkAll(one, whole);
    // Three folders with five files give 15 names, and all 256 folders report an end, even those
    // absent from the disk.
    ASSERT_EQ(whole.size(), 15u + 256u);

    std::vector<std::string> handed;
    ImageFileWalk first(files);
    // Folder 0/0 uses six steps, five files and its end, so the seventh is the first file of 0/1
    // and the move happens inside a folder.
    for (int i = 0; i < 7; ++i) {
        auto step = first.Next();
        ASSERT_TRUE(step);
        handed.push_back(step->folder + (step->name ? *step->name : "<end>"));
    }
    ImageFileWalk second = std::move(first);
    walkAll(second, handed);
    EXPECT_EQ(handed, whole);
    EXPECT_TRUE(second.Done());
    EXPECT_EQ(CountImageFiles(files, [] {}), 15);
    fs::remove_all(root);
}

}  // namespace
}  // namespace dbr
