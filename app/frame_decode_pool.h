#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "dicom/frame_decoders.h"
#include "dicom/pixel_data.h"

namespace dbr {

// Sends the first frames of compressed images to the decoder processes ahead of the run
// that makes their icons, so that the frames are decoded while the run registers: the
// processes decode, the run and its reading threads only hand frames over (the pool has
// no thread of its own). A frame is sent when a process has room for it, from whichever
// thread submits or takes a frame; the run takes each frame when it makes the icon:
// decoded already, being decoded (it waits), or not sent yet (it sends it and waits).
// Frames sent and not taken stay within a bound of memory; a frame nobody takes is
// dropped when it comes.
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
        // The decoded frame (sending it now when it has not been sent); once.
        DecodedFrame Take();

      private:
        friend class FrameDecodePool;
        Ticket(FrameDecodePool* pool, std::shared_ptr<Job> job)
            : pool_(pool), job_(std::move(job)) {}
        void Release();
        FrameDecodePool* pool_ = nullptr;
        std::shared_ptr<Job> job_;
    };

    // decoders: where the frames go (null: Submit gives empty tickets). maxBytesSent:
    // frames sent and not taken are held up to this many bytes (one frame always).
    FrameDecodePool(FrameDecoders* decoders, std::size_t maxBytesSent, uint64_t maxFrameBytes);
    // The process's decoders (FrameDecoders::Shared()).
    FrameDecodePool(std::size_t maxBytesSent, uint64_t maxFrameBytes);
    // Every ticket must be gone before the pool.
    ~FrameDecodePool();
    FrameDecodePool(const FrameDecodePool&) = delete;
    FrameDecodePool& operator=(const FrameDecodePool&) = delete;

    Ticket Submit(FirstFrameJob job);

    // While false, no frame is sent ahead: the run is passing over images it has
    // already, whose icons it does not make.
    void SetWanted(bool wanted);

  private:
    enum class State { Pending, Reading, Sent, Done, Gone };
    struct Job {
        FirstFrameJob request;
        State state = State::Pending;
        bool released = false;
        bool reserved = false;  // its frame counts against the bound
        FrameDecoders::Id id = 0;
        DecodedFrame frame;  // when Done without having been sent (its file's reason)
    };

    // Sends waiting frames while a process has room and the bound allows; one thread at a
    // time (the others leave it to that one).
    void Dispatch();
    // Reads the job's frame from its file and sends it; the empty text or the file's reason.
    std::string Send(Job& job);
    DecodedFrame Take(const std::shared_ptr<Job>& job);
    void Release(const std::shared_ptr<Job>& job);
    // Under the lock: the job's frame no longer counts against the bound.
    void Unreserve(Job& job);

    FrameDecoders* const decoders_;
    const std::size_t maxBytesSent_;
    const uint64_t maxFrameBytes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Job>> queue_;  // frames not sent yet, in their order
    std::size_t bytesSent_ = 0;
    bool wanted_ = true;
    bool dispatching_ = false;
    bool again_ = false;  // something changed while a thread was dispatching
};

}  // namespace dbr
