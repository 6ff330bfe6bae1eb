#pragma once

// The processes of the decoder program (dbrecover-decode) that decode compressed frames
// for this process. The codecs (GDCM, OpenJPEG, the RLE decoder) run only there: a frame
// that makes a codec crash, abort or loop costs that frame, never the process that sent it.
//
// One or two processes, each started when a frame first needs one and kept for the frames
// after it (none in a process that never decodes a frame). Each frame's compressed bytes
// go to a process over a pipe, with the image attributes; the decoded samples come back
// over another, and every size an answer gives is checked against the frame's (the
// process is not trusted). A process that dies (any signal), garbles an answer or does not
// answer within the time limit is killed and reaped, its frame gets the reason
// "decoder failed: <signal name, time-out or what was wrong>", the frames sent after it
// go to a new process, and the next frame starts one when needed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dicom/frame_format.h"
#include "platform/registry.h"

namespace dbr {

// The start of the reason of a frame whose decoder process failed.
inline constexpr std::string_view kDecoderFailed = "decoder failed: ";

class FrameDecoders {
  public:
    // The decoder program's file name: in lib/dbrecover/ beside the installed program, or
    // (in a build) in the build folder.
    static constexpr const char* kProgram = "dbrecover-decode";
    // The time a frame may take by default: frames of real images take milliseconds (a
    // 512 x 512 CT from 5 to 15 ms), a codec that takes seconds is looping on a broken one.
    static constexpr std::chrono::milliseconds kDefaultTimeLimit{5000};

    struct Settings {
        std::string program;  // the decoder program's path; empty: none (no frame decodes)
        unsigned processes = 2;
        // Frames sent to one process and not answered yet, at most, while it has room.
        unsigned depth = 2;
        std::chrono::milliseconds timeLimit = kDefaultTimeLimit;
        // The processes' standard error: the parent's, or /dev/null (the codecs write
        // their own messages there).
        bool keepStandardError = false;
    };

    // What the decoding of a frame gave.
    struct Answer {
        std::string reason;  // empty: decoded
        FrameSize size;      // the size decoded
        // The decoded frame (the whole target's size, the samples from its start), when it
        // was sent without a target of its own and was decoded.
        std::unique_ptr<uint8_t[]> data;
    };
    using Id = uint64_t;

    // The decoders of this process: the decoder program found beside the program (or in
    // the build folder), two processes (one on a single processor).
    static FrameDecoders& Shared();
    static Settings DefaultSettings();

    explicit FrameDecoders(Settings settings);
    // Ends its processes (they have nothing to keep).
    ~FrameDecoders();
    FrameDecoders(const FrameDecoders&) = delete;
    FrameDecoders& operator=(const FrameDecoders&) = delete;

    // The time a frame may take from when its process is free for it; frames sent from now on.
    void SetTimeLimit(std::chrono::milliseconds limit);

    // Sends a frame (its format checked with CheckFrame first) to a decoder process,
    // starting one when needed; never waits for a process to be free. `target`: where the
    // decoded samples go (targetSize bytes, written until Receive returns); null: the
    // answer brings a buffer of its own.
    Id Send(const FrameFormat& format, const uint8_t* data, std::size_t size,
            std::size_t targetSize, int minEdge, uint8_t* target = nullptr);
    // Whether a frame sent now would find a process with room for it; takes in the
    // answers that have come meanwhile.
    bool HasRoom();
    // Waits for the frame's answer. Any thread may wait; one of the waiting threads reads
    // the processes' answers for all of them.
    Answer Receive(Id id);
    // The frame's answer is not wanted: dropped when it comes. Only for frames sent
    // without a target of their own.
    void Forget(Id id);

    // The process ids of the decoder processes running now.
    std::vector<int> Processes();

  private:
    struct Job;
    struct Worker;
    using Clock = std::chrono::steady_clock;

    Worker& Choose();
    void Assign(Worker& worker, std::shared_ptr<Job> job);
    // Starts the worker's process; false (its frames failed) when it cannot be started.
    bool Start(Worker& worker);
    // Writes and reads what the processes take and have without waiting; ends the
    // processes that died, garbled an answer or outlived the time limit.
    void Pump();
    void Flush(Worker& worker);
    void Collect(Worker& worker);
    // The worker's process ended or is ended: `why` is the reason for its frame in
    // progress (empty: learned from how the process ended).
    void Failed(Worker& worker, std::string why);
    void Finish(Worker& worker, Job& job, std::string reason);
    void FailAll(Worker& worker, const std::string& reason);
    void ResetStreams(Worker& worker);
    void ResetAnswer(Worker& worker);
    // How long a process may be silent while it holds frames, and whether it is being
    // waited for (its silence counts).
    Clock::duration Patience(const Worker& worker) const;
    bool Waited(const Worker& worker) const;

    Settings settings_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool polling_ = false;
    Id next_ = 1;
    std::map<Id, std::shared_ptr<Job>> jobs_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<uint8_t> scratch_;  // where the samples of a dropped answer go
};

// The time a frame may take, as the registry sets it: DecodeTimeoutMs in the program's
// key (kPeltoKey), in milliseconds, 100 to 600000; FrameDecoders::kDefaultTimeLimit when
// not set or not such a number.
std::chrono::milliseconds DecodeTimeLimit(const RegistryFile& registry);

}  // namespace dbr
