#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/image_walk.h"

namespace dbr {

// What a scan's second thread did for one file ahead of the run: the registration step
// that made it takes it back when the run reaches the file.
class PreparedFile {
  public:
    virtual ~PreparedFile() = default;
    // About how much memory it holds; the read-ahead keeps the sum bounded.
    virtual std::size_t Bytes() const = 0;
};

// Lists the matching files of a scan's folders, in the order a scan visits them, and
// prepares each file on threads of its own, a bounded number of files ahead of the run.
// The run takes the files in the same order, one folder after the other, whichever
// thread prepared them; it sees exactly the names its own search would have given.
class ReadAhead {
  public:
    // Runs on one of the read-ahead's threads, for one path at a time. Null, or an
    // exception, means the run handles the file alone.
    using Prepare = std::function<std::unique_ptr<PreparedFile>(const std::string& path)>;

    static constexpr std::size_t kMaxFilesAhead = 512;
    static constexpr std::size_t kMaxBytesAhead = std::size_t{24} << 20;

    // The preparers of one scan: one per thread of the read-ahead, each called only by
    // its thread (at least one thread; an empty preparer prepares nothing), and one for
    // the run's own thread, which prepares the next files itself whenever it would
    // otherwise wait for them (none: it waits).
    struct Preparers {
        std::vector<Prepare> threads;
        Prepare run;
    };

    // The scan's image files, walked in the run's order (ImageFileWalk). The threads
    // (and the run) take the files in turn, as each becomes free.
    ReadAhead(ImageFiles files, Preparers preparers);
    ReadAhead(ImageFiles files, Prepare prepare);
    // Stops the threads (after the files they are preparing) and waits for them.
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

    // Waits until Next would return at once, at most until the deadline: false when it
    // would still wait (a past deadline: does not wait). Meanwhile the run prepares files
    // itself while a file typically takes less time than is left.
    bool WaitReady(std::chrono::steady_clock::time_point deadline);

    // The files the run has taken from the thread and not visited yet, in order, up to
    // the current folder's end (what the next calls of Next give). Valid until then.
    struct Ahead {
        const std::string* name;
        const PreparedFile* prepared;
    };
    std::vector<Ahead> Taken() const;

    // Nothing more is read ahead; every later Next gives nullopt.
    void Stop();

    // Hands a prepared file back once the run is done with it: a read-ahead thread frees
    // it (memory goes back where it came from, off the run's thread).
    void Recycle(std::unique_ptr<PreparedFile> spent);

  private:
    struct Item {
        Entry entry;
        bool folderEnd = false;
        std::exception_ptr error;
        std::size_t bytes = 0;
    };
    // A listed file (or a folder's end) on its way to the run.
    struct Slot {
        Item item;
        std::string path;
        enum class State { Listed, Preparing, Ready } state = State::Listed;
    };
    void Work(std::size_t worker);
    // Lists the next few names of the current folder (and its end), without the lock.
    std::vector<Slot> ListSome();
    // Under the lock.
    bool RoomToPrepare() const;
    // Prepares the next file only listed, when there is one and room for it: true when it
    // did (the lock is let go meanwhile, and held again on return).
    bool PrepareNext(std::unique_lock<std::mutex>& lock, const Prepare& prepare);
    // Moves toPrepare_ past the slots that need no preparing (folder ends).
    void SkipToListed();
    bool WorthTaking() const;
    void ExtendReadyFront();
    // Wakes up to `work` waiting threads.
    void WakeWorkers(std::size_t work);

    Preparers preparers_;

    // The run takes what is ready in batches, so that it and the threads meet once per
    // batch, not once per file. What is ahead of the run (listed, or taken and not
    // visited yet) stays within kMaxFilesAhead files and, counted as each file is
    // prepared, kMaxBytesAhead bytes (one file always fits, however large).
    static constexpr std::size_t kBatch = 8;
    // Names listed at a time (they wait listed, not read, until a thread is free).
    static constexpr std::size_t kListBatch = 32;
    std::mutex mutex_;
    std::condition_variable workChanged_;   // for the threads
    std::condition_variable readyChanged_;  // for the run
    std::deque<Slot> line_;                 // listed, in order, not taken yet
    uint64_t frontNumber_ = 0;              // the number of line_'s first slot
    std::size_t toPrepare_ = 0;             // the first slot of line_ still only listed
    std::size_t readyFront_ = 0;            // leading slots of line_ that are ready
    std::size_t readyFrontBytes_ = 0;
    bool readyFrontEnds_ = false;  // a folder's end is among them
    std::size_t readyBytes_ = 0;   // of every ready slot of line_
    std::size_t takenFiles_ = 0;   // taken by the run at its last take
    std::size_t takenBytes_ = 0;
    bool listing_ = false;  // a thread is listing
    bool listed_ = false;   // every folder is listed (or the listing failed)
    bool stop_ = false;
    std::atomic<bool> stopping_{false};  // stop_, read without the lock
    std::size_t waitingWorkers_ = 0;
    bool consumerWaiting_ = false;
    std::vector<std::unique_ptr<PreparedFile>> spent_;  // handed back, not freed yet
    // How long preparing a file typically takes, on any thread.
    std::chrono::steady_clock::duration typicalPrepare_{};

    // The listing's place: kept by the thread that lists at the time.
    ImageFileWalk walk_;
    bool walked_ = false;  // or its listing failed

    std::deque<Item> taken_;                                 // the run's own
    std::vector<std::unique_ptr<PreparedFile>> spentLocal_;  // the run's, not handed back yet

    std::vector<std::thread> threads_;
};

}  // namespace dbr
