#include "app/read_ahead.h"

#include <pthread.h>

#include <algorithm>

namespace dbr {

ReadAhead::ReadAhead(ImageFiles files, Prepare prepare)
    : ReadAhead(std::move(files), [&] {
          Preparers one;
          one.threads.push_back(std::move(prepare));
          return one;
      }()) {}

ReadAhead::ReadAhead(ImageFiles files, Preparers preparers)
    : preparers_(std::move(preparers)), walk_(std::move(files)) {
    if (preparers_.threads.empty())
        preparers_.threads.emplace_back();
    if (!Opens())
        preparers_.reads = 0;
    threads_.reserve(preparers_.threads.size() + preparers_.reads);
    for (std::size_t worker = 0; worker < preparers_.threads.size(); ++worker) {
        threads_.emplace_back([this, worker] {
            // Named for profilers and debuggers.
            pthread_setname_np(pthread_self(), "dbr-read-ahead");
            Work(worker);
        });
    }
    for (std::size_t opener = 0; opener < preparers_.reads; ++opener) {
        threads_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "dbr-open-ahead");
            OpenWork();
        });
    }
}

ReadAhead::~ReadAhead() {
    Stop();
    for (std::thread& thread : threads_) {
        if (thread.joinable())
            thread.join();
    }
}

// Takes no lock: the files gather here until Next hands them over. Once 512 are waiting, a further
// one is freed on the run's thread instead.
void ReadAhead::Recycle(std::unique_ptr<PreparedFile> spent) {
    if (spentLocal_.size() < kMaxFilesAhead)
        spentLocal_.push_back(std::move(spent));
}

void ReadAhead::Stop() {
    taken_.clear();
    spentLocal_.clear();
    stopping_ = true;
    std::deque<Slot> dropped;
    std::unique_lock lock(mutex_);
    stop_ = true;
    dropped.swap(line_);
    readyFront_ = toPrepare_ = toOpen_ = openAhead_ = 0;
    readyFrontBytes_ = readyBytes_ = takenBytes_ = takenFiles_ = 0;
    workChanged_.notify_all();
    readyChanged_.notify_all();
    openChanged_.notify_all();
    lock.unlock();
}

// A file's size is known only once it is prepared, so the sum can pass the limit by the files then
// in hand.
bool ReadAhead::RoomToPrepare() const {
    // The first file ahead of the run is prepared whatever its size.
    return (toPrepare_ == 0 && takenFiles_ == 0) || readyBytes_ + takenBytes_ < kMaxBytesAhead;
}

bool ReadAhead::WorthTaking() const {
    if (stop_ || (listed_ && readyFront_ == line_.size()))
        return true;
    // While files are slow, what is ready is taken at once: a batch would hold the files
    // ready first back until the later ones have waited their turn, and one meeting of
    // the run and the threads costs far less than such a file.
    return readyFront_ > 0 &&
           (readyFront_ >= kBatch || readyFront_ == line_.size() || readyFrontEnds_ ||
            readyFrontBytes_ >= kMaxBytesAhead / 4 || !RoomToPrepare() || SlowFiles());
}

bool ReadAhead::RunMayPrepare() const {
    return !SlowFiles() ||
           (toPrepare_ < line_.size() && line_[toPrepare_].opening == Slot::Opening::Done);
}

// Only an unbroken row of ready slots counts: with slots 0 and 2 ready and 1 being prepared, the
// front is 1, and it becomes 3 when slot 1 is done.
void ReadAhead::ExtendReadyFront() {
    while (readyFront_ < line_.size() && line_[readyFront_].state == Slot::State::Ready) {
        const Item& item = line_[readyFront_].item;
        readyFrontBytes_ += item.bytes;
        readyFrontEnds_ = readyFrontEnds_ || item.folderEnd || item.error;
        ++readyFront_;
    }
    if (consumerWaiting_ && WorthTaking())
        readyChanged_.notify_one();
}

void ReadAhead::WakeWorkers(std::size_t work) {
    // As many threads as there is new work for: with many reads in flight, waking them
    // all for each batch would cost more than the work.
    for (std::size_t woken = 0; woken < std::min(work, waitingWorkers_); ++woken)
        workChanged_.notify_one();
}

std::vector<ReadAhead::Slot> ReadAhead::ListSome() {
    std::vector<Slot> slots;
    while (!walked_ && slots.size() < kListBatch && !stopping_) {
        try {
            std::optional<ImageFileWalk::Step> step = walk_.Next();
            if (!step) {
                walked_ = true;
                break;
            }
            if (step->name) {
                Slot& slot = slots.emplace_back();
                slot.path = step->folder + *step->name;
                slot.item.entry.name = std::move(*step->name);
                continue;
            }
            Slot& end = slots.emplace_back();
            end.item.folderEnd = true;
            end.state = Slot::State::Ready;
        } catch (...) {
            // The run meets the failure when it reaches it; nothing after it is listed.
            Slot& end = slots.emplace_back();
            end.item.folderEnd = true;
            end.item.error = std::current_exception();
            end.state = Slot::State::Ready;
            walked_ = true;
        }
        break;
    }
    return slots;
}

void ReadAhead::Observe(std::chrono::steady_clock::duration& typical,
                        std::chrono::steady_clock::duration took) {
    const std::size_t limitBefore = OpenLimit();
    // A running mean over the last few (weight 1/4 for the newest).
    typical += (took - typical) / 4;
    if (OpenLimit() > limitBefore)
        openChanged_.notify_all();
}

void ReadAhead::SkipToOpen() {
    while (toOpen_ < line_.size() && (line_[toOpen_].state != Slot::State::Listed ||
                                      line_[toOpen_].opening != Slot::Opening::No))
        ++toOpen_;
}

void ReadAhead::SkipToListed() {
    while (toPrepare_ < line_.size() && line_[toPrepare_].state != Slot::State::Listed)
        ++toPrepare_;
}

bool ReadAhead::PrepareNext(std::unique_lock<std::mutex>& lock, const Prepare& prepare) {
    if (toPrepare_ >= line_.size() || !RoomToPrepare())
        return false;
    Slot& slot = line_[toPrepare_];
    // A file being opened is prepared once it is opened; one that no opening thread has
    // reached yet is opened by its preparer.
    if (slot.opening == Slot::Opening::Busy)
        return false;
    slot.state = Slot::State::Preparing;
    const uint64_t number = frontNumber_ + toPrepare_;
    const std::string path = slot.path;
    std::unique_ptr<OpenedAhead> opened = std::move(slot.opened);
    if (slot.opening == Slot::Opening::Done) {
        --openAhead_;
        if (waitingOpeners_ > 0)
            openChanged_.notify_one();
    }
    ++toPrepare_;
    SkipToListed();
    SkipToOpen();
    // The next file may be opened already: another thread can prepare it meanwhile.
    if (Opens() && toPrepare_ < line_.size() && line_[toPrepare_].opening == Slot::Opening::Done)
        WakeWorkers(1);
    std::optional<std::unique_ptr<PreparedFile>> made =
        Unlocked<std::unique_ptr<PreparedFile>>(lock, typicalPrepare_, [&] {
            // An exception: the run reads the file itself and meets the failure there.
            std::unique_ptr<PreparedFile> file =
                prepare ? prepare(path, std::move(opened)) : nullptr;
            opened.reset();
            return file;
        });
    if (!made)
        return true;
    std::unique_ptr<PreparedFile> prepared = std::move(*made);
    // The run takes only ready slots, so this one is still in the line.
    Slot& done = line_[number - frontNumber_];
    done.item.bytes =
        sizeof(Item) + done.item.entry.name.size() + (prepared ? prepared->Bytes() : 0);
    done.item.entry.prepared = std::move(prepared);
    done.state = Slot::State::Ready;
    readyBytes_ += done.item.bytes;
    ExtendReadyFront();
    return true;
}

bool ReadAhead::ListIfDue(std::unique_lock<std::mutex>& lock) {
    if (listed_ || listing_ || stop_ || line_.size() + takenFiles_ >= kMaxFilesAhead)
        return false;
    listing_ = true;
    lock.unlock();
    std::vector<Slot> slots = ListSome();
    lock.lock();
    listing_ = false;
    if (stop_)
        return true;
    for (Slot& slot : slots)
        line_.push_back(std::move(slot));
    SkipToListed();
    SkipToOpen();
    listed_ = walked_ || walk_.Done() || stopping_;
    // The listed files, and the next listing; at the listing's end every thread, so
    // that those with nothing left to do end.
    if (listed_) {
        workChanged_.notify_all();
        openChanged_.notify_all();
    } else {
        WakeWorkers(slots.size() + 1);
        // Opening threads while there is room to open ahead.
        const std::size_t room = OpenLimit() - std::min(OpenLimit(), openAhead_);
        for (std::size_t woken = 0; woken < std::min({slots.size(), room, waitingOpeners_});
             ++woken)
            openChanged_.notify_one();
    }
    // The run may prepare what it waits for itself.
    if (consumerWaiting_ && preparers_.run)
        readyChanged_.notify_one();
    ExtendReadyFront();
    return true;
}

void ReadAhead::OpenWork() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (toOpen_ < line_.size() && openAhead_ < OpenLimit()) {
            Slot& slot = line_[toOpen_];
            slot.opening = Slot::Opening::Busy;
            const uint64_t number = frontNumber_ + toOpen_;
            const std::string path = slot.path;
            ++toOpen_;
            ++openAhead_;
            SkipToOpen();
            // An exception: the preparer opens the file itself and meets the failure there.
            std::optional<std::unique_ptr<OpenedAhead>> opened =
                Unlocked<std::unique_ptr<OpenedAhead>>(lock, typicalOpen_,
                                                       [&] { return preparers_.open(path); });
            if (!opened)
                break;
            // A slot being opened is not prepared, so this one is still in the line.
            Slot& done = line_[number - frontNumber_];
            done.opened = std::move(*opened);
            done.opening = Slot::Opening::Done;
            if (number - frontNumber_ == toPrepare_) {
                WakeWorkers(1);
                if (consumerWaiting_ && preparers_.run)
                    readyChanged_.notify_one();
            }
            continue;
        }
        if (ListIfDue(lock))
            continue;
        if (listed_ && toOpen_ >= line_.size())
            break;  // nothing is left to open
        ++waitingOpeners_;
        openChanged_.wait(lock);
        --waitingOpeners_;
    }
}

void ReadAhead::Work(std::size_t worker) {
    const Prepare& prepare = preparers_.threads[worker];
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (!spent_.empty()) {
            std::vector<std::unique_ptr<PreparedFile>> spent;
            spent.swap(spent_);
            lock.unlock();
            spent.clear();  // freed here, outside the lock
            lock.lock();
            continue;
        }
        if (PrepareNext(lock, prepare))
            continue;
        if (ListIfDue(lock)) {
            if (stop_)
                break;
            continue;
        }
        if (listed_ && toPrepare_ >= line_.size())
            break;  // nothing is left to prepare
        ++waitingWorkers_;
        workChanged_.wait(lock);
        --waitingWorkers_;
    }
    // The run may wait for the end of the listing.
    if (consumerWaiting_)
        readyChanged_.notify_one();
}

std::vector<ReadAhead::Ahead> ReadAhead::Taken() const {
    std::vector<Ahead> files;
    for (const Item& item : taken_) {
        if (item.folderEnd || item.error)
            break;
        files.push_back({&item.entry.name, item.entry.prepared.get()});
    }
    return files;
}

bool ReadAhead::WaitReady(std::chrono::steady_clock::time_point deadline) {
    if (!taken_.empty())
        return true;
    std::unique_lock lock(mutex_);
    while (!WorthTaking()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // The run prepares the next file itself only when a file typically takes less
        // than the time left (a slow medium's file would keep it past the deadline).
        if (preparers_.run && std::chrono::steady_clock::now() + typicalPrepare_ < deadline &&
            RunMayPrepare() && PrepareNext(lock, preparers_.run))
            continue;
        consumerWaiting_ = true;
        readyChanged_.wait_until(lock, deadline);
        consumerWaiting_ = false;
    }
    return true;
}

std::optional<ReadAhead::Entry> ReadAhead::Next() {
    if (taken_.empty()) {
        std::unique_lock lock(mutex_);
        // Everything taken before has been visited; what it left goes back.
        takenFiles_ = takenBytes_ = 0;
        for (auto& spent : spentLocal_)
            spent_.push_back(std::move(spent));
        spentLocal_.clear();
        WakeWorkers(1);
        while (!WorthTaking()) {
            // The run prepares the next files itself rather than wait for them.
            if (preparers_.run && RunMayPrepare() && PrepareNext(lock, preparers_.run))
                continue;
            consumerWaiting_ = true;
            readyChanged_.wait(lock);
            consumerWaiting_ = false;
        }
        if (stop_)
            return std::nullopt;
        for (std::size_t i = 0; i < readyFront_; ++i) {
            taken_.push_back(std::move(line_.front().item));
            line_.pop_front();
        }
        frontNumber_ += readyFront_;
        toPrepare_ -= readyFront_;
        toOpen_ -= std::min(toOpen_, readyFront_);
        takenFiles_ = readyFront_;
        takenBytes_ = readyFrontBytes_;
        readyBytes_ -= readyFrontBytes_;
        readyFront_ = readyFrontBytes_ = 0;
        readyFrontEnds_ = false;
        if (takenFiles_ > 0)
            WakeWorkers(takenFiles_);
    }
    if (taken_.empty())
        return std::nullopt;
    Item item = std::move(taken_.front());
    taken_.pop_front();
    if (item.error) {
        Stop();
        std::rethrow_exception(item.error);
    }
    if (item.folderEnd)
        return std::nullopt;
    return std::move(item.entry);
}

ReadAhead::Open OpenImageFilesAhead() {
    return [](const std::string& path) -> std::unique_ptr<OpenedAhead> {
        return std::make_unique<OpenedImageFile>(StreamReader::OpenAhead(path));
    };
}

void GiveOpened(StreamReader& stream, std::unique_ptr<OpenedAhead> opened) {
    if (auto* file = dynamic_cast<OpenedImageFile*>(opened.get()))
        stream.Give(std::move(file->file));
}

}  // namespace dbr
