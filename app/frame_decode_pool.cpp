/*
 * Hands first-frame jobs to the shared decoders ahead of need, while limiting how many frame bytes
 * are out at once. Submit queues a job and Dispatch sends it on the calling thread; the Ticket
 * then either takes the decoded frame or releases the job, and giving back its bytes starts
 * another Dispatch. mutex_ guards the queue, the job states and the byte count, and is dropped
 * while a frame is read, sent or received. Tickets keep a raw pointer to the pool, so they must be
 * gone before it is.
 */
#include "app/frame_decode_pool.h"

#include <vector>

namespace dbr {

namespace {

// An empty reason means success; otherwise size and data keep their defaults.
DecodedFrame FrameOf(const FirstFrameJob& request, FrameDecoders::Answer answer) {
    DecodedFrame frame;
    frame.job = request;
    frame.reason = std::move(answer.reason);
    if (frame.reason.empty()) {
        frame.size = answer.size;
        frame.data = std::move(answer.data);
    }
    return frame;
}

}  // namespace

FrameDecodePool::Ticket::~Ticket() {
    Release();
}

FrameDecodePool::Ticket::Ticket(Ticket&& other) noexcept
    : pool_(other.pool_), job_(std::move(other.job_)) {
    other.pool_ = nullptr;
}

FrameDecodePool::Ticket& FrameDecodePool::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        // The job held so far is let go first, or its reserved bytes would stay counted against
        // the limit.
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
    // Take has left the job Gone, so the destructor has nothing more to release.
    job_.reset();
    pool_ = nullptr;
    return frame;
}

FrameDecodePool::FrameDecodePool(FrameDecoders* decoders, std::size_t maxBytesSent,
                                 uint64_t maxFrameBytes)
    : decoders_(decoders), maxBytesSent_(maxBytesSent), maxFrameBytes_(maxFrameBytes) {}

FrameDecodePool::FrameDecodePool(std::size_t maxBytesSent, uint64_t maxFrameBytes)
    : FrameDecodePool(&FrameDecoders::Shared(), maxBytesSent, maxFrameBytes) {}

FrameDecodePool::~FrameDecodePool() {
    std::unique_lock lock(mutex_);
    // Dispatch drops the mutex while it reads and sends, so a free mutex alone does not show that
    // no thread is still using the members.
    changed_.wait(lock, [&] { return !dispatching_; });
    queue_.clear();
}

FrameDecodePool::Ticket FrameDecodePool::Submit(FirstFrameJob request) {
    if (decoders_ == nullptr)
        return {};
    auto job = std::make_shared<Job>();
    job->request = std::move(request);
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(job);
    }
    Dispatch();
    return Ticket(this, std::move(job));
}

// Turning this off only stops further sends: queued jobs stay, and Take still sends its own.
void FrameDecodePool::SetWanted(bool wanted) {
    {
        std::lock_guard lock(mutex_);
        if (wanted_ == wanted)
            return;
        wanted_ = wanted;
    }
    if (wanted)
        Dispatch();
}

// Called without mutex_, after the caller has moved the job out of Pending so that no other thread
// sends it. job.id is set only when the returned reason is empty.
std::string FrameDecodePool::Send(Job& job) {
    std::vector<uint8_t> bytes;
    std::string reason = ReadFirstFrame(job.request, maxFrameBytes_, bytes);
    if (reason.empty()) {
        job.id = decoders_->Send(job.request.format, bytes.data(), bytes.size(),
                                 job.request.frameSize, job.request.minEdge);
    }
    return reason;
}

void FrameDecodePool::Dispatch() {
    std::unique_lock lock(mutex_);
    if (dispatching_) {
        // Matters when room is freed while the other thread is inside HasRoom without the mutex:
        // its answer may be out of date, and this flag makes it ask again.
        again_ = true;  // that thread looks again before it stops
        return;
    }
    dispatching_ = true;
    do {
        again_ = false;
        for (;;) {
            // Frames the run has taken or let go meanwhile are passed over.
            while (!queue_.empty() && queue_.front()->state != State::Pending)
                queue_.pop_front();
            if (queue_.empty() || !wanted_)
                break;
            const std::size_t bytes = queue_.front()->request.frameSize;
            // A frame above the limit still goes when nothing else is out. With a limit of 100, a
            // frame of 150 is sent at 0, then one of 10 waits because 150 + 10 exceeds 100.
            if (bytesSent_ > 0 && bytesSent_ + bytes > maxBytesSent_)
                break;
            lock.unlock();
            const bool room = decoders_->HasRoom();
            lock.lock();
            if (!room)
                break;
            // The job may have been taken or released while the mutex was dropped. Only this
            // thread pops, so a front still Pending is the one that was measured.
            if (queue_.empty() || queue_.front()->state != State::Pending)
                continue;
            std::shared_ptr<Job> job = std::move(queue_.front());
            queue_.pop_front();
            job->state = State::Reading;
            job->reserved = true;
            bytesSent_ += bytes;
            lock.unlock();
            std::string reason = Send(*job);
            lock.lock();
            if (reason.empty()) {
                job->state = State::Sent;
            } else {
                job->frame.job = job->request;
                job->frame.reason = std::move(reason);
                job->state = State::Done;
            }
            // Its ticket was let go during the read; Release could only set the flag then, so the
            // cleanup is done here.
            if (job->released) {
                if (job->state == State::Sent)
                    decoders_->Forget(job->id);
                job->frame = {};
                Unreserve(*job);
                job->state = State::Gone;
            }
            changed_.notify_all();
        }
    } while (again_);
    dispatching_ = false;
    changed_.notify_all();
}

// Needs mutex_ held. The reserved flag keeps the bytes from being subtracted twice, which would
// wrap the unsigned count.
void FrameDecodePool::Unreserve(Job& job) {
    if (job.reserved) {
        bytesSent_ -= job.request.frameSize;
        job.reserved = false;
    }
}

DecodedFrame FrameDecodePool::Take(const std::shared_ptr<Job>& job) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return job->state != State::Reading; });
    DecodedFrame frame;
    switch (job->state) {
        // Gone is set before unlocking so that Dispatch passes over the entry still in queue_.
        // Nothing is reserved on this path, so the byte limit does not hold it back and a failed
        // read can return without a Dispatch.
        case State::Pending: {
            // Not sent yet: sent now, and waited for.
            job->state = State::Gone;
            lock.unlock();
            std::string reason = Send(*job);
            if (!reason.empty()) {
                frame.job = job->request;
                frame.reason = std::move(reason);
                return frame;
            }
            frame = FrameOf(job->request, decoders_->Receive(job->id));
            break;
        }
        case State::Sent: {
            job->state = State::Gone;
            lock.unlock();
            frame = FrameOf(job->request, decoders_->Receive(job->id));
            // The bytes stay counted until Receive has returned.
            lock.lock();
            Unreserve(*job);
            lock.unlock();
            break;
        }
        case State::Done:
            frame = std::move(job->frame);
            Unreserve(*job);
            job->state = State::Gone;
            lock.unlock();
            break;
        case State::Reading:
        case State::Gone:
            return frame;
    }
    // A process has room again: the next frames go now.
    Dispatch();
    return frame;
}

void FrameDecodePool::Release(const std::shared_ptr<Job>& job) {
    {
        std::lock_guard lock(mutex_);
        switch (job->state) {
            case State::Pending:
                // The queue entry stays until Dispatch pops it; no bytes were reserved, so no room
                // is freed.
                job->state = State::Gone;
                return;
            case State::Reading:
                job->released = true;
                return;
            case State::Sent:
                decoders_->Forget(job->id);
                break;
            case State::Done:
                job->frame = {};
                break;
            case State::Gone:
                return;
        }
        Unreserve(*job);
        job->state = State::Gone;
    }
    Dispatch();
}

}  // namespace dbr
