#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dicom/pixel_data.h"

namespace dbr {

// Decodes the first frames of compressed images on threads of its own, ahead of the run
// that makes their icons, so that a medium of compressed images keeps every core busy.
// The run takes each frame when it makes the icon: decoded already, being decoded (it
// waits), or not started (it decodes the frame itself). Frames decoded and not taken yet
// stay within a bound of memory; a frame nobody takes is dropped.
class FrameDecodePool {
    struct Job;

  public:
    // One image's frame, from its submission until the run takes it or lets it go.
    class Ticket {
      public:
        Ticket() = default;
        ~Ticket();
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        explicit operator bool() const { return job_ != nullptr; }
        // The decoded frame (decoding it here when no thread has started it); once.
        DecodedFrame Take();

      private:
        friend class FrameDecodePool;
        Ticket(FrameDecodePool* pool, std::shared_ptr<Job> job)
            : pool_(pool), job_(std::move(job)) {}
        void Release();
        FrameDecodePool* pool_ = nullptr;
        std::shared_ptr<Job> job_;
    };

    // workers: decoding threads (none: Submit gives empty tickets). maxBytesDone: frames
    // decoded and not taken are held up to this many bytes (one frame always).
    FrameDecodePool(unsigned workers, std::size_t maxBytesDone, uint64_t maxFrameBytes);
    ~FrameDecodePool();
    FrameDecodePool(const FrameDecodePool&) = delete;
    FrameDecodePool& operator=(const FrameDecodePool&) = delete;

    Ticket Submit(FirstFrameJob job);

    // While false, the threads start no frame: the run is passing over images it has
    // already, whose icons it does not make.
    void SetWanted(bool wanted);

    // The threads a pool gets on this machine: one core is the run's own.
    static unsigned DefaultWorkers();

  private:
    enum class State { Pending, Running, Done, Gone };
    struct Job {
        FirstFrameJob request;
        State state = State::Pending;
        bool released = false;
        DecodedFrame frame;
    };

    void Run();
    // Under the lock: the frame of a job that was running.
    void Finish(Job& job, DecodedFrame frame);
    DecodedFrame Take(const std::shared_ptr<Job>& job);
    void Release(const std::shared_ptr<Job>& job);

    const std::size_t maxBytesDone_;
    const uint64_t maxFrameBytes_;
    std::mutex mutex_;
    std::condition_variable workChanged_;  // for the threads
    std::condition_variable doneChanged_;  // for the run
    std::deque<std::shared_ptr<Job>> queue_;
    std::size_t bytesDone_ = 0;
    bool wanted_ = true;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace dbr
