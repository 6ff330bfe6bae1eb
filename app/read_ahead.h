#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dbr {

// What a scan's second thread did for one file ahead of the run: the registration step
// that made it takes it back when the run reaches the file.
class PreparedFile {
  public:
    virtual ~PreparedFile() = default;
    // About how much memory it holds; the read-ahead keeps the sum bounded.
    virtual std::size_t Bytes() const = 0;
};

// Lists the matching files of a scan's folders, in the order a scan visits them, on a
// thread of its own and prepares each file there, a bounded number of files ahead of
// the run. The run takes the files in the same order, one folder after the other; it
// sees exactly the names its own search would have given.
class ReadAhead {
  public:
    // Runs on the read-ahead's thread, for one path at a time. Null, or an exception,
    // means the run handles the file alone.
    using Prepare = std::function<std::unique_ptr<PreparedFile>(const std::string& path)>;

    static constexpr std::size_t kMaxFilesAhead = 64;
    static constexpr std::size_t kMaxBytesAhead = std::size_t{8} << 20;

    // pattern is the wildcard name each folder is searched for, e.g. "i*.000".
    ReadAhead(std::vector<std::string> folders, std::string pattern, Prepare prepare);
    // Stops the thread (after the file it is preparing) and waits for it.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    struct Entry {
        std::string name;
        std::unique_ptr<PreparedFile> prepared;
    };
    // The next file of the current folder; nullopt at the folder's end, after which the
    // next call starts on the next folder. Rethrows what ended a folder's listing.
    std::optional<Entry> Next();

    // True when Next would return at once, without waiting for the thread.
    bool Ready();

    // The files the run has taken from the thread and not visited yet, in order, up to
    // the current folder's end (what the next calls of Next give). Valid until then.
    struct Ahead {
        const std::string* name;
        const PreparedFile* prepared;
    };
    std::vector<Ahead> Taken() const;

    // Nothing more is read ahead; every later Next gives nullopt.
    void Stop();

    // Hands a prepared file back once the run is done with it: the thread that made it
    // frees it (memory goes back where it came from, without the two threads contending
    // for the allocator).
    void Recycle(std::unique_ptr<PreparedFile> spent);

  private:
    struct Item {
        Entry entry;
        bool folderEnd = false;
        std::exception_ptr error;
        std::size_t bytes = 0;
    };
    void Run();
    // Adds the item to the thread's batch, which is handed over when it is full or ends
    // a folder. False when the read-ahead was stopped.
    bool Push(Item item);

    std::vector<std::string> folders_;
    std::string pattern_;
    Prepare prepare_;

    // The thread hands files over in batches and the run takes all that is ready at
    // once, so that the two meet once per batch, not once per file. What is ahead of the
    // run (handed over, or taken and not visited yet) stays within kMaxFilesAhead files
    // and kMaxBytesAhead bytes; it is counted as it was when the run last took files.
    static constexpr std::size_t kBatch = 8;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;  // handed over
    std::size_t queueBytes_ = 0;
    std::size_t takenFiles_ = 0;  // taken by the run at its last take
    std::size_t takenBytes_ = 0;
    bool stop_ = false;
    std::atomic<bool> stopping_{false};  // stop_, read without the lock
    bool done_ = false;                  // the thread has listed every folder
    bool producerWaiting_ = false;
    bool consumerWaiting_ = false;

    std::deque<Item> batch_;  // the thread's own
    std::size_t batchBytes_ = 0;
    std::deque<Item> taken_;                                 // the run's own
    std::vector<std::unique_ptr<PreparedFile>> spent_;       // handed back, not freed yet
    std::vector<std::unique_ptr<PreparedFile>> spentLocal_;  // the run's, not handed back yet

    std::thread thread_;
};

}  // namespace dbr
