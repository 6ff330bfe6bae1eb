#include "app/frame_decode_pool.h"

#include <pthread.h>

#include <algorithm>

namespace dbr {

FrameDecodePool::Ticket::~Ticket() {
    Release();
}

FrameDecodePool::Ticket::Ticket(Ticket&& other) noexcept
    : pool_(other.pool_), job_(std::move(other.job_)) {
    other.pool_ = nullptr;
}

FrameDecodePool::Ticket& FrameDecodePool::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        Release();
        pool_ = other.pool_;
        job_ = std::move(other.job_);
        other.pool_ = nullptr;
    }
    return *this;
}

void FrameDecodePool::Ticket::Release() {
    if (job_ && pool_ != nullptr)
        pool_->Release(job_);
    job_.reset();
    pool_ = nullptr;
}

DecodedFrame FrameDecodePool::Ticket::Take() {
    if (!job_ || pool_ == nullptr)
        return {};
    DecodedFrame frame = pool_->Take(job_);
    job_.reset();
    pool_ = nullptr;
    return frame;
}

FrameDecodePool::FrameDecodePool(unsigned workers, std::size_t maxBytesDone, uint64_t maxFrameBytes)
    : maxBytesDone_(maxBytesDone), maxFrameBytes_(maxFrameBytes) {
    for (unsigned i = 0; i < workers; ++i)
        threads_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "dbr-decode");
            Run();
        });
}

FrameDecodePool::~FrameDecodePool() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        queue_.clear();
    }
    workChanged_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

unsigned FrameDecodePool::DefaultWorkers() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores <= 1 ? 0 : std::min(cores - 1, 3u);
}

FrameDecodePool::Ticket FrameDecodePool::Submit(FirstFrameJob request) {
    if (threads_.empty())
        return {};
    auto job = std::make_shared<Job>();
    job->request = std::move(request);
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(job);
    }
    workChanged_.notify_one();
    return Ticket(this, std::move(job));
}

void FrameDecodePool::SetWanted(bool wanted) {
    {
        std::lock_guard lock(mutex_);
        if (wanted_ == wanted)
            return;
        wanted_ = wanted;
    }
    if (wanted)
        workChanged_.notify_all();
}

void FrameDecodePool::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Jobs the run has taken or let go meanwhile are passed over.
        while (!queue_.empty() && queue_.front()->state != State::Pending)
            queue_.pop_front();
        if (stop_)
            return;
        if (queue_.empty() || !wanted_ || (bytesDone_ > 0 && bytesDone_ >= maxBytesDone_)) {
            workChanged_.wait(lock);
            continue;
        }
        std::shared_ptr<Job> job = std::move(queue_.front());
        queue_.pop_front();
        job->state = State::Running;
        lock.unlock();
        DecodedFrame frame = DecodeFirstFrame(job->request, maxFrameBytes_);
        lock.lock();
        Finish(*job, std::move(frame));
    }
}

DecodedFrame FrameDecodePool::Take(const std::shared_ptr<Job>& job) {
    std::unique_lock lock(mutex_);
    if (job->state == State::Pending) {
        // Not started: decoded here, at once, rather than waiting for a thread.
        job->state = State::Gone;
        lock.unlock();
        return DecodeFirstFrame(job->request, maxFrameBytes_);
    }
    // While a thread decodes this frame, the run decodes the next one that waits.
    while (job->state != State::Done) {
        std::shared_ptr<Job> next;
        if (wanted_) {
            for (const std::shared_ptr<Job>& queued : queue_) {
                if (queued->state == State::Pending) {
                    next = queued;
                    break;
                }
            }
        }
        if (!next) {
            doneChanged_.wait(lock, [&] { return job->state == State::Done; });
            break;
        }
        next->state = State::Running;
        lock.unlock();
        DecodedFrame frame = DecodeFirstFrame(next->request, maxFrameBytes_);
        lock.lock();
        Finish(*next, std::move(frame));
    }
    job->state = State::Gone;
    bytesDone_ -= job->request.frameSize;
    DecodedFrame frame = std::move(job->frame);
    lock.unlock();
    workChanged_.notify_one();
    return frame;
}

void FrameDecodePool::Finish(Job& job, DecodedFrame frame) {
    job.frame = std::move(frame);
    if (job.released) {
        job.state = State::Gone;
        job.frame = {};
    } else {
        job.state = State::Done;
        bytesDone_ += job.request.frameSize;
    }
    doneChanged_.notify_all();
}

void FrameDecodePool::Release(const std::shared_ptr<Job>& job) {
    DecodedFrame dropped;
    {
        std::lock_guard lock(mutex_);
        switch (job->state) {
            case State::Pending:
                job->state = State::Gone;
                return;
            case State::Running:
                job->released = true;
                return;
            case State::Done:
                job->state = State::Gone;
                bytesDone_ -= job->request.frameSize;
                dropped = std::move(job->frame);
                break;
            case State::Gone:
                return;
        }
    }
    workChanged_.notify_one();
}

}  // namespace dbr
