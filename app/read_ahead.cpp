#include "app/read_ahead.h"

#include <pthread.h>

#include "platform/files.h"

namespace dbr {

ReadAhead::ReadAhead(std::vector<std::string> folders, std::string pattern, Prepare prepare)
    : folders_(std::move(folders)), pattern_(std::move(pattern)), prepare_(std::move(prepare)) {
    thread_ = std::thread([this] {
        // Named for profilers and debuggers.
        pthread_setname_np(pthread_self(), "dbr-read-ahead");
        Run();
    });
}

ReadAhead::~ReadAhead() {
    Stop();
    if (thread_.joinable())
        thread_.join();
}

void ReadAhead::Recycle(std::unique_ptr<PreparedFile> spent) {
    if (spentLocal_.size() < kMaxFilesAhead)
        spentLocal_.push_back(std::move(spent));
}

void ReadAhead::Stop() {
    taken_.clear();
    spentLocal_.clear();
    stopping_ = true;
    std::lock_guard lock(mutex_);
    stop_ = true;
    queue_.clear();
    queueBytes_ = takenBytes_ = takenFiles_ = 0;
    changed_.notify_all();
}

bool ReadAhead::Push(Item item) {
    const bool flush = item.folderEnd || item.error;
    batchBytes_ += item.bytes;
    batch_.push_back(std::move(item));
    if (!flush && batch_.size() < kBatch && batchBytes_ < kMaxBytesAhead / 4)
        return true;

    std::vector<std::unique_ptr<PreparedFile>> spent;
    std::unique_lock lock(mutex_);
    spent.swap(spent_);
    while (!batch_.empty()) {
        if (stop_)
            return false;
        const std::size_t files = queue_.size() + takenFiles_;
        const std::size_t bytes = queueBytes_ + takenBytes_;
        // One file always fits, however large, so that a large file cannot stall the run.
        if (files == 0 ||
            (files < kMaxFilesAhead && bytes + batch_.front().bytes <= kMaxBytesAhead)) {
            queueBytes_ += batch_.front().bytes;
            batchBytes_ -= batch_.front().bytes;
            queue_.push_back(std::move(batch_.front()));
            batch_.pop_front();
            continue;
        }
        if (consumerWaiting_)
            changed_.notify_all();
        producerWaiting_ = true;
        changed_.wait(lock);
        producerWaiting_ = false;
    }
    if (consumerWaiting_)
        changed_.notify_all();
    lock.unlock();
    spent.clear();  // freed here, outside the lock
    return true;
}

void ReadAhead::Run() {
    for (const std::string& folder : folders_) {
        Item end;
        end.folderEnd = true;
        try {
            FileSearch search(folder + pattern_);
            for (std::optional<std::string> name = search.Next(); name; name = search.Next()) {
                if (stopping_)
                    return;
                Item item;
                item.entry.name = std::move(*name);
                try {
                    if (prepare_)
                        item.entry.prepared = prepare_(folder + item.entry.name);
                } catch (...) {
                    // The run reads the file itself and meets the failure there.
                    item.entry.prepared.reset();
                }
                item.bytes = sizeof(Item) + item.entry.name.size() +
                             (item.entry.prepared ? item.entry.prepared->Bytes() : 0);
                if (!Push(std::move(item)))
                    return;
            }
        } catch (...) {
            end.error = std::current_exception();
        }
        const bool failed = end.error != nullptr;
        if (!Push(std::move(end)) || failed)
            break;
    }
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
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

bool ReadAhead::Ready() {
    if (!taken_.empty())
        return true;
    std::lock_guard lock(mutex_);
    return stop_ || done_ || !queue_.empty();
}

std::optional<ReadAhead::Entry> ReadAhead::Next() {
    if (taken_.empty()) {
        std::unique_lock lock(mutex_);
        // Everything taken before has been visited; what it left goes back.
        takenFiles_ = takenBytes_ = 0;
        for (auto& spent : spentLocal_)
            spent_.push_back(std::move(spent));
        spentLocal_.clear();
        if (producerWaiting_)
            changed_.notify_all();
        if (!stop_ && !done_ && queue_.empty()) {
            consumerWaiting_ = true;
            changed_.wait(lock, [&] { return stop_ || done_ || !queue_.empty(); });
            consumerWaiting_ = false;
        }
        if (stop_)
            return std::nullopt;
        taken_.swap(queue_);
        takenFiles_ = taken_.size();
        takenBytes_ = queueBytes_;
        queueBytes_ = 0;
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

}  // namespace dbr
