#include "app/read_ahead.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/files.h"

namespace dbr {
namespace {

namespace fs = std::filesystem;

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

    std::string Folder(const std::string& name, int files) {
        const fs::path folder = root / name;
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
        std::vector<std::string> names;
        FileSearch search(folder + "i*.000");
        for (auto name = search.Next(); name; name = search.Next())
            names.push_back(*name);
        return names;
    }

    fs::path root;
};

TEST_F(ReadAheadTest, FilesComeInTheSearchOrderFolderByFolderEvenWhenLarge) {
    const std::vector<std::string> folders = {Folder("a", 20), (root / "missing").string() + "/",
                                              Folder("c", 150), Folder("d", 0), Folder("e", 9)};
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
            return [&, i](const std::string& path) {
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
        ReadAhead ahead(folders, std::move(preparers));
        for (const std::string& folder : folders) {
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

TEST_F(ReadAheadTest, WaitReadyWaitsUntilTheDeadlineOrTheNextFiles) {
    const std::vector<std::string> folders = {Folder("a", 3)};
    std::mutex mutex;
    std::condition_variable released;
    bool go = false;
    ReadAhead ahead(folders, [&](const std::string& path) {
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
    const std::vector<std::string> folders = {Folder("a", 300), Folder("b", 300)};
    int prepared = 0;
    {
        ReadAhead ahead(folders, [&](const std::string& path) {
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
