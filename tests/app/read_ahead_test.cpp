#include "app/read_ahead.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/files.h"

namespace dbr {
namespace {

namespace fs = std::filesystem;

// Carries the path it was made from and a freely chosen size. The size is only claimed through
// Bytes(), so a test can exceed the read-ahead's memory limit without allocating anything.
class Made final : public PreparedFile {
  public:
    Made(std::string p, std::size_t b) : path(std::move(p)), bytes(b) {}
    std::size_t Bytes() const override { return bytes; }
    std::string path;
    std::size_t bytes;
};

class ReadAheadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("dbr_ahead_" + std::to_string(::getpid()));
        fs::remove_all(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // A picture folder ("0/3") of the tree below root/PIC/ with `files` image files.
    std::string Folder(const std::string& name, int files) {
        const fs::path folder = root / "PIC" / name;
        fs::create_directories(folder);
        for (int i = 0; i < files; ++i) {
            std::ofstream(folder / FileName('i', 1000 + i)) << i;
            std::ofstream(folder / FileName('x', i)) << i;  // no match
        }
        return folder.string() + "/";
    }

    static std::string FileName(char first, int number) {
        char name[32];
        std::snprintf(name, sizeof name, "%c%d.000", first, number);
        return name;
    }

    // What the run's own search gives for the folder.
    static std::vector<std::string> Searched(const std::string& folder) {
        // The names are not sorted: the order in which FileSearch gives them is exactly what the
        // read-ahead has to keep.
        std::vector<std::string> names;
        FileSearch search(folder + "i*.000");
        for (auto name = search.Next(); name; name = search.Next())
            names.push_back(*name);
        return names;
    }

    ImageFiles Tree() const { return ImageFiles::PictureTree((root / "PIC").string() + "/"); }

    fs::path root;
};

TEST_F(ReadAheadTest, FilesComeInTheSearchOrderFolderByFolderEvenWhenLarge) {
    // Folders of many files, missing folders and an empty one.
    Folder("0/0", 20);
    Folder("0/2", 150);
    Folder("0/3", 0);
    Folder("5/F", 9);
    const ImageFiles files = Tree();
    // Threads of the read-ahead, and whether the run prepares files too.
    const std::pair<std::size_t, bool> cases[] = {{1, false}, {3, false}, {1, true}};
    for (const auto& [threadsOfCase, runPreparesOfCase] : cases) {
        // Plain copies: the preparers below capture them.
        const std::size_t threads = threadsOfCase;
        const bool runPrepares = runPreparesOfCase;
        SCOPED_TRACE(std::to_string(threads) + (runPrepares ? " and the run" : ""));
        std::mutex mutex;
        // The threads that called each preparer; the run's is the last.
        std::vector<std::set<std::thread::id>> callers(threads + 1);
        auto preparer = [&](std::size_t i) {
            return [&, i](const std::string& path, std::unique_ptr<OpenedAhead>) {
                {
                    std::lock_guard lock(mutex);
                    callers[i].insert(std::this_thread::get_id());
                }
                // Files finish out of order: later ones are often ready first. The
                // threads are slow enough that the run, when it prepares, gets some.
                if (path[path.size() - 6] % 3 == 0 || (runPrepares && i < threads))
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                // Every other file claims more than the read-ahead keeps at once: each
                // still arrives, one after the other.
                const bool large = path[path.size() - 5] % 2 == 0;
                return std::make_unique<Made>(path, large ? ReadAhead::kMaxBytesAhead + 1 : 100);
            };
        };
        ReadAhead::Preparers preparers;
        for (std::size_t i = 0; i < threads; ++i)
            preparers.threads.push_back(preparer(i));
        if (runPrepares)
            preparers.run = preparer(threads);
        ReadAhead ahead(files, std::move(preparers));
        for (const std::string& folder : files.folders()) {
            std::vector<std::string> names;
            for (auto entry = ahead.Next(); entry; entry = ahead.Next()) {
                names.push_back(entry->name);
                auto* made = dynamic_cast<Made*>(entry->prepared.get());
                ASSERT_NE(made, nullptr);
                EXPECT_EQ(made->path, folder + entry->name);
                ahead.Recycle(std::move(entry->prepared));
            }
            EXPECT_EQ(names, Searched(folder)) << folder;
        }
        EXPECT_FALSE(ahead.Next());
        std::lock_guard lock(mutex);
        // Each thread's preparer is called by that thread alone, never the run's.
        std::set<std::thread::id> all;
        for (std::size_t i = 0; i < threads; ++i) {
            EXPECT_LE(callers[i].size(), 1u);
            all.insert(callers[i].begin(), callers[i].end());
        }
        EXPECT_EQ(all.count(std::this_thread::get_id()), 0u);
        EXPECT_GE(all.size(), 1u);
        std::size_t used = 0;
        for (std::size_t i = 0; i < threads; ++i)
            used += callers[i].size();
        EXPECT_EQ(all.size(), used);
        // The run's preparer: by the run alone, and only when it is given one.
        if (runPrepares)
            EXPECT_EQ(callers[threads], std::set<std::thread::id>{std::this_thread::get_id()});
        else
            EXPECT_TRUE(callers[threads].empty());
    }
}

// A file as the opening stage opened it; counts the ones alive.
class Opened final : public OpenedAhead {
  public:
    Opened(std::string p, std::atomic<int>& alive) : path(std::move(p)), alive_(alive) { ++alive_; }
    ~Opened() override { --alive_; }
    std::string path;

  private:
    std::atomic<int>& alive_;
};

// Files slow to open are opened by threads of their own, many at once but never more than
// the reads in flight ahead; each preparer gets the file opened for its own path (none
// when its open failed or threw), and the run gets every file in the search's order.
TEST_F(ReadAheadTest, SlowOpensAreManyInFlightAndFilesStillComeInOrder) {
    Folder("0/0", 60);
    Folder("0/1", 0);
    Folder("9/C", 45);
    const ImageFiles files = Tree();
    constexpr std::size_t kReads = 8;
    std::mutex mutex;
    int opening = 0;
    int mostOpening = 0;
    std::atomic<int> alive{0};
    int mostAlive = 0;
    std::vector<std::string> mismatches;
    ReadAhead::Preparers preparers;
    preparers.reads = kReads;
    preparers.open = [&](const std::string& path) -> std::unique_ptr<OpenedAhead> {
        {
            std::lock_guard lock(mutex);
            mostOpening = std::max(mostOpening, ++opening);
        }
        // A share's round trip; some take longer, so that opens end out of order.
        std::this_thread::sleep_for(std::chrono::milliseconds(path[path.size() - 5] % 3 + 1));
        std::lock_guard lock(mutex);
        --opening;
        if (path[path.size() - 5] == '3')
            return nullptr;  // did not open
        if (path[path.size() - 5] == '7')
            throw std::runtime_error("gone");
        auto opened = std::make_unique<Opened>(path, alive);
        mostAlive = std::max(mostAlive, alive.load());
        return opened;
    };
    auto prepare = [&](const std::string& path, std::unique_ptr<OpenedAhead> opened) {
        auto* mine = dynamic_cast<Opened*>(opened.get());
        const char last = path[path.size() - 5];
        const bool failed = last == '3' || last == '7';
        // A file that no opening thread opened is opened here, as slowly.
        if (mine == nullptr)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard lock(mutex);
        if ((mine != nullptr && (failed || mine->path != path)) || (!mine && opened))
            mismatches.push_back(path);
        return std::make_unique<Made>(path, 100);
    };
    preparers.threads = {prepare, prepare};
    preparers.run = prepare;
    ReadAhead ahead(files, std::move(preparers));
    for (const std::string& folder : files.folders()) {
        std::vector<std::string> names;
        for (auto entry = ahead.Next(); entry; entry = ahead.Next()) {
            names.push_back(entry->name);
            ahead.Recycle(std::move(entry->prepared));
        }
        EXPECT_EQ(names, Searched(folder)) << folder;
    }
    std::lock_guard lock(mutex);
    EXPECT_TRUE(mismatches.empty()) << mismatches.front();
    EXPECT_GT(mostOpening, 1);
    EXPECT_LE(mostOpening, static_cast<int>(kReads));
    // Those opened ahead, and those their preparers hold (two threads and the run).
    EXPECT_LE(mostAlive, static_cast<int>(kReads) + 3);
    EXPECT_EQ(alive.load(), 0);
}

TEST_F(ReadAheadTest, WaitReadyWaitsUntilTheDeadlineOrTheNextFiles) {
    Folder("0/0", 3);
    const ImageFiles tree = Tree();
    std::mutex mutex;
    std::condition_variable released;
    bool go = false;
    ReadAhead ahead(tree, [&](const std::string& path, std::unique_ptr<OpenedAhead>) {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return go; });
        return std::make_unique<Made>(path, 10);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ahead.WaitReady(start + std::chrono::milliseconds(30)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_FALSE(ahead.WaitReady({}));
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    released.notify_all();
    EXPECT_TRUE(ahead.WaitReady(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    int files = 0;
    while (ahead.Next())
        ++files;
    EXPECT_EQ(files, 3);
}

TEST_F(ReadAheadTest, AStoppedReadAheadGivesNothingMoreAndEnds) {
    Folder("0/0", 300);
    Folder("0/1", 300);
    const ImageFiles files = Tree();
    int prepared = 0;
    {
        ReadAhead ahead(files, [&](const std::string& path, std::unique_ptr<OpenedAhead>) {
            ++prepared;
            return std::make_unique<Made>(path, 10);
        });
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(ahead.Next());
        ahead.Stop();
        EXPECT_FALSE(ahead.Next());
        EXPECT_FALSE(ahead.Next());
    }  // the thread has ended here
    EXPECT_LT(prepared, 600);
}

}  // namespace
}  // namespace dbr
