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

#include "dicom/byte_reader.h"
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

// A file opened ahead of its preparing (see ReadAhead::Preparers::open).
class OpenedAhead {
  public:
    virtual ~OpenedAhead() = default;
};

// Lists the matching files of a scan's folders, in the order a scan visits them, and
// prepares each file on threads of its own, a bounded number of files ahead of the run.
// Opening a file can be a stage of its own, on threads of its own: a share makes each
// open wait a round trip, and many opens in flight hide that wait, while a few threads,
// as many as the machine has cores for, do the preparing.
// The run takes the files in the same order, one folder after the other, whichever
// thread prepared them; it sees exactly the names its own search would have given.
class ReadAhead {
  public:
    // Runs on one of the read-ahead's threads, for one path at a time, with the file as
    // the opening stage opened it (null: none did). Null, or an exception, means the run
    // handles the file alone.
    using Prepare = std::function<std::unique_ptr<PreparedFile>(
        const std::string& path, std::unique_ptr<OpenedAhead> opened)>;
    // Runs on one of the opening threads. Null, or an exception: the preparer opens the
    // file itself.
    using Open = std::function<std::unique_ptr<OpenedAhead>(const std::string& path)>;

    static constexpr std::size_t kMaxFilesAhead = 512;
    static constexpr std::size_t kMaxBytesAhead = std::size_t{24} << 20;

    // The preparers of one scan: one per thread of the read-ahead, each called only by
    // its thread (at least one thread; an empty preparer prepares nothing), and one for
    // the run's own thread, which prepares the next files itself whenever it would
    // otherwise wait for them (none: it waits).
    // With `open` and `reads` > 0, `reads` threads of their own open the files first,
    // in the scan's order and at most `reads` files ahead of the preparing, while opens
    // are slow (a share's); while files are quick to open (a local disk), where handing
    // each from thread to thread would cost more than its open, the preparers open them
    // themselves.
    struct Preparers {
        std::vector<Prepare> threads;
        Prepare run;
        Open open;
        std::size_t reads = 0;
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
        enum class Opening { No, Busy, Done } opening = Opening::No;
        std::unique_ptr<OpenedAhead> opened;
    };
    void Work(std::size_t worker);
    // An opening thread's loop.
    void OpenWork();
    // Under the lock: lists the next names when there is room and no one lists (the lock
    // is let go meanwhile): true when it did.
    bool ListIfDue(std::unique_lock<std::mutex>& lock);
    // Under the lock: takes one more time into a running mean of such times (the opening
    // threads are woken when more may be opened ahead since).
    void Observe(std::chrono::steady_clock::duration& typical,
                 std::chrono::steady_clock::duration took);
    // Runs one file's stage without the lock (an exception gives a null result), takes its
    // time into `typical`, and holds the lock again: the result, or nothing once the
    // read-ahead is stopped (what was made is then dropped, without the lock).
    template <typename Result, typename Stage>
    std::optional<Result> Unlocked(std::unique_lock<std::mutex>& lock,
                                   std::chrono::steady_clock::duration& typical, Stage stage) {
        lock.unlock();
        const auto started = std::chrono::steady_clock::now();
        Result result;
        try {
            result = stage();
        } catch (...) {
            result = nullptr;
        }
        const auto took = std::chrono::steady_clock::now() - started;
        lock.lock();
        Observe(typical, took);
        if (!stop_)
            return result;
        lock.unlock();
        result = nullptr;
        lock.lock();
        return std::nullopt;
    }
    // Moves toOpen_ past the slots that need no opening.
    void SkipToOpen();
    bool Opens() const { return preparers_.open && preparers_.reads > 0; }
    // Under the lock: files wait for something (a share's round trips, a medium's seeks).
    bool SlowFiles() const { return typicalOpen_ >= kSlowOpen || typicalPrepare_ >= kSlowOpen; }
    // Under the lock: whether the run may prepare the next file itself. While files are
    // slow it takes only one that is opened already: opening one itself would keep it,
    // and the files ready before it, waiting for a whole open.
    bool RunMayPrepare() const;
    // Under the lock: how many files may be opened ahead now. The opens are watched by
    // the opening threads while they open, and with the rest of the preparing while the
    // preparers open the files themselves.
    std::size_t OpenLimit() const { return SlowFiles() ? preparers_.reads : 0; }
    // A file that takes this long to open (or to open and prepare) waits for something, a
    // round trip or a seek: more opens in flight hide the wait. Preparing a header alone
    // takes a tenth of it.
    static constexpr std::chrono::microseconds kSlowOpen{300};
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
    static constexpr std::size_t kListBatch = 8;
    std::mutex mutex_;
    std::condition_variable workChanged_;   // for the threads
    std::condition_variable readyChanged_;  // for the run
    std::condition_variable openChanged_;   // for the opening threads
    std::deque<Slot> line_;                 // listed, in order, not taken yet
    uint64_t frontNumber_ = 0;              // the number of line_'s first slot
    std::size_t toPrepare_ = 0;             // the first slot of line_ still only listed
    std::size_t toOpen_ = 0;                // the first slot of line_ not opened yet
    std::size_t openAhead_ = 0;             // slots being opened, or opened and not prepared
    std::size_t waitingOpeners_ = 0;
    std::chrono::steady_clock::duration typicalOpen_{};  // on the opening threads
    std::size_t readyFront_ = 0;                         // leading slots of line_ that are ready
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

// An image file opened ahead, with its first bytes, for a DICOM reader's stream.
class OpenedImageFile final : public OpenedAhead {
  public:
    explicit OpenedImageFile(StreamReader::Opened opened) : file(std::move(opened)) {}
    StreamReader::Opened file;
};

// The opening stage for image files that DICOM readers read (StreamReader::OpenAhead).
ReadAhead::Open OpenImageFilesAhead();
// Gives the file opened ahead (when it is one of OpenImageFilesAhead's) to the stream,
// whose next open of its path takes it.
void GiveOpened(StreamReader& stream, std::unique_ptr<OpenedAhead> opened);

}  // namespace dbr
