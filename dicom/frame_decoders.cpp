#include "dicom/frame_decoders.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <new>
#include <thread>

#include "dicom/decode_protocol.h"
#include "platform/files.h"
#include "platform/helper_process.h"
#include "platform/text.h"

namespace dbr {

namespace proto = decode_protocol;

namespace {

// A process that died before it said it was ready is started again this often for its
// frames; then they fail.
constexpr unsigned kMaxFailedStarts = 3;
// Beyond the time limit (which the process keeps itself), how long the program waits for a
// process that holds a frame and says nothing before it kills it.
constexpr std::chrono::milliseconds kGrace{1000};
// A process started with frames waiting must say it is ready within this (it loads its
// libraries first), or within the time limit when that is longer.
constexpr std::chrono::milliseconds kStartLimit{10000};

// Built with a sanitizer, the processes' reports go to the parent's standard error.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

}  // namespace

struct FrameDecoders::Job {
    Id id = 0;
    FrameFormat format;
    int minEdge = 0;
    std::size_t targetSize = 0;
    uint8_t* target = nullptr;     // the sender's, or null
    std::vector<uint8_t> request;  // the whole request, until answered (sent again to a
                                   // new process when its process fails before it)
    bool done = false;
    bool forgotten = false;
    Answer answer;
};

struct FrameDecoders::Worker {
    std::unique_ptr<HelperProcess> process;
    bool ready = false;  // it said it is ready
    unsigned failedStarts = 0;
    // The frames sent to it and not answered, in the order sent; the first `written` of
    // them went out whole, `offset` bytes of the next one.
    std::deque<std::shared_ptr<Job>> sent;
    std::size_t written = 0;
    std::size_t offset = 0;
    // The answer being read: its header, reason and samples so far.
    proto::AnswerHeader header;
    std::size_t headerGot = 0;
    std::string reason;
    uint8_t* samples = nullptr;  // where the samples go (null: dropped)
    std::unique_ptr<uint8_t[]> buffer;
    uint64_t samplesGot = 0;
    // When it last said something, or was given the whole of its next frame while it had
    // none: the time it has been silent with a frame.
    Clock::time_point since{};
};

FrameDecoders::Settings FrameDecoders::DefaultSettings() {
#ifdef DBR_DECODER_PROGRAM_IN_BUILD
    const char* inBuild = DBR_DECODER_PROGRAM_IN_BUILD;
#else
    const char* inBuild = nullptr;
#endif
    Settings settings;
    settings.program = FindProgramFile(kProgram, inBuild);
    settings.processes = std::thread::hardware_concurrency() > 1 ? 2 : 1;
    settings.keepStandardError = kSanitized;
    return settings;
}

FrameDecoders& FrameDecoders::Shared() {
    // Never destroyed: its processes end with the program (they see the end of their input).
    static FrameDecoders* const shared = new FrameDecoders(DefaultSettings());
    return *shared;
}

FrameDecoders::FrameDecoders(Settings settings) : settings_(std::move(settings)) {
    settings_.processes = std::max(settings_.processes, 1u);
    settings_.depth = std::max(settings_.depth, 1u);
    for (unsigned i = 0; i < settings_.processes; ++i)
        workers_.push_back(std::make_unique<Worker>());
}

FrameDecoders::~FrameDecoders() {
    for (auto& worker : workers_) {
        if (worker->process)
            worker->process->End();
    }
}

void FrameDecoders::SetTimeLimit(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    settings_.timeLimit = std::max(limit, std::chrono::milliseconds(1));
}

std::vector<int> FrameDecoders::Processes() {
    std::lock_guard lock(mutex_);
    Pump();
    std::vector<int> ids;
    for (const auto& worker : workers_) {
        if (worker->process)
            ids.push_back(int(worker->process->pid()));
    }
    return ids;
}

FrameDecoders::Id FrameDecoders::Send(const FrameFormat& format, const uint8_t* data,
                                      std::size_t size, std::size_t targetSize, int minEdge,
                                      uint8_t* target) {
    auto job = std::make_shared<Job>();
    job->format = format;
    job->minEdge = minEdge;
    job->targetSize = targetSize;
    job->target = target;
    std::lock_guard lock(mutex_);
    job->id = next_++;
    jobs_[job->id] = job;
    if (std::string reason = CheckFrame(format, size, targetSize); !reason.empty()) {
        job->done = true;
        job->answer.reason = std::move(reason);
    } else if (settings_.program.empty()) {
        job->done = true;
        job->answer.reason = std::string("no decoder: ") + kProgram + " not found";
    } else {
        const auto limit = static_cast<uint32_t>(settings_.timeLimit.count());
        job->request =
            proto::EncodeRequest(job->id, format, minEdge, limit, targetSize, data, size);
        Assign(Choose(), job);
    }
    Pump();
    return job->id;
}

FrameDecoders::Worker& FrameDecoders::Choose() {
    // An idle process, else one not started yet, else the one with the fewest frames.
    for (auto& worker : workers_) {
        if (worker->process && worker->sent.empty())
            return *worker;
    }
    for (auto& worker : workers_) {
        if (!worker->process)
            return *worker;
    }
    return **std::min_element(workers_.begin(), workers_.end(), [](const auto& a, const auto& b) {
        return a->sent.size() < b->sent.size();
    });
}

void FrameDecoders::Assign(Worker& worker, std::shared_ptr<Job> job) {
    worker.sent.push_back(std::move(job));
    if (!worker.process)
        Start(worker);
    else
        Flush(worker);
}

bool FrameDecoders::Start(Worker& worker) {
    ResetStreams(worker);
    worker.ready = false;
    worker.since = Clock::now();
    try {
        worker.process = std::make_unique<HelperProcess>(
            settings_.program, std::vector<std::string>{}, settings_.keepStandardError);
    } catch (const std::exception& e) {
        worker.process.reset();
        FailAll(worker, std::string(kDecoderFailed) + e.what());
        return false;
    }
    Flush(worker);
    return true;
}

void FrameDecoders::ResetStreams(Worker& worker) {
    worker.written = 0;
    worker.offset = 0;
    ResetAnswer(worker);
}

void FrameDecoders::ResetAnswer(Worker& worker) {
    worker.headerGot = 0;
    worker.reason.clear();
    worker.samples = nullptr;
    worker.buffer.reset();
    worker.samplesGot = 0;
}

void FrameDecoders::Flush(Worker& worker) {
    while (worker.process && worker.written < worker.sent.size()) {
        const std::vector<uint8_t>& request = worker.sent[worker.written]->request;
        const ssize_t n =
            worker.process->Write(request.data() + worker.offset, request.size() - worker.offset);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // The process is gone: the answers it gave before are still in its pipe,
                // and the frame it failed on is the first one they leave unanswered. (The
                // end of those answers may have replaced the process already.)
                const HelperProcess* gone = worker.process.get();
                Collect(worker);
                if (worker.process.get() == gone)
                    Failed(worker, {});
            }
            return;
        }
        worker.offset += std::size_t(n);
        if (worker.offset == request.size()) {
            // The frame it works on next is whole there: its time counts from now.
            if (++worker.written == 1)
                worker.since = Clock::now();
            worker.offset = 0;
        }
    }
}

void FrameDecoders::Collect(Worker& worker) {
    while (worker.process) {
        ssize_t n = 0;
        if (worker.headerGot < sizeof worker.header) {
            n = worker.process->Read(reinterpret_cast<uint8_t*>(&worker.header) + worker.headerGot,
                                     sizeof worker.header - worker.headerGot);
            if (n > 0) {
                worker.headerGot += std::size_t(n);
                worker.since = Clock::now();
                if (worker.headerGot < sizeof worker.header)
                    continue;
                const proto::AnswerHeader& h = worker.header;
                if (!worker.ready) {
                    // It says it is ready: an answer of id 0, with nothing in it.
                    if (h.magic != proto::kAnswerMagic || h.version != proto::kVersion ||
                        h.id != 0 || h.reasonLength != 0 || h.payloadSize != 0) {
                        Failed(worker, std::string(kDecoderFailed) + "garbled answer");
                        return;
                    }
                    worker.ready = true;
                    worker.failedStarts = 0;
                    worker.headerGot = 0;
                    continue;
                }
                if (worker.sent.empty() || worker.written == 0) {
                    Failed(worker, std::string(kDecoderFailed) + "garbled answer");
                    return;
                }
                const Job& job = *worker.sent.front();
                if (!proto::CheckAnswer(h, job.id, job.format, job.minEdge, job.targetSize)
                         .empty()) {
                    Failed(worker, std::string(kDecoderFailed) + "garbled answer");
                    return;
                }
                worker.samples = nullptr;
                if (h.payloadSize > 0 && !job.forgotten) {
                    if (job.target != nullptr) {
                        worker.samples = job.target;
                    } else {
                        worker.buffer.reset(new (std::nothrow) uint8_t[job.targetSize]);
                        worker.samples = worker.buffer.get();
                    }
                }
                if (h.payloadSize > 0 && worker.samples == nullptr && scratch_.empty())
                    scratch_.resize(std::size_t(1) << 16);
            }
        } else if (worker.reason.size() < worker.header.reasonLength) {
            char text[256];
            n = worker.process->Read(
                text, std::min(sizeof text, worker.header.reasonLength - worker.reason.size()));
            if (n > 0)
                worker.reason.append(text, std::size_t(n));
        } else if (worker.samplesGot < worker.header.payloadSize) {
            const uint64_t left = worker.header.payloadSize - worker.samplesGot;
            if (worker.samples != nullptr) {
                n = worker.process->Read(worker.samples + worker.samplesGot, std::size_t(left));
            } else {
                n = worker.process->Read(scratch_.data(),
                                         std::size_t(std::min<uint64_t>(left, scratch_.size())));
            }
            if (n > 0)
                worker.samplesGot += uint64_t(n);
        }
        if (n == 0) {
            Failed(worker, {});
            return;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                Failed(worker, {});
            return;
        }
        worker.since = Clock::now();
        if (worker.headerGot == sizeof worker.header &&
            worker.reason.size() == worker.header.reasonLength &&
            worker.samplesGot == worker.header.payloadSize) {
            // A whole answer: the first frame sent is done.
            std::shared_ptr<Job> job = std::move(worker.sent.front());
            worker.sent.pop_front();
            --worker.written;
            std::string reason = std::move(worker.reason);
            if (reason.empty() && worker.samples == nullptr && !job->forgotten)
                reason = "too little memory for the decoded frame";
            job->answer.size = {worker.header.columns, worker.header.rows};
            job->answer.data = std::move(worker.buffer);
            ResetAnswer(worker);
            Finish(worker, *job, std::move(reason));
        }
    }
}

void FrameDecoders::Finish(Worker&, Job& job, std::string reason) {
    job.done = true;
    job.answer.reason = std::move(reason);
    if (!job.answer.reason.empty())
        job.answer.data.reset();
    job.request = {};
    job.target = nullptr;
    if (job.forgotten)
        jobs_.erase(job.id);
    changed_.notify_all();
}

void FrameDecoders::FailAll(Worker& worker, const std::string& reason) {
    while (!worker.sent.empty()) {
        std::shared_ptr<Job> job = std::move(worker.sent.front());
        worker.sent.pop_front();
        Finish(worker, *job, reason);
    }
    ResetStreams(worker);
}

void FrameDecoders::Failed(Worker& worker, std::string why) {
    if (!worker.process)
        return;
    const ProcessEnd end = worker.process->End();
    worker.process.reset();
    if (why.empty()) {
        if (end.known && end.signal == SIGALRM)
            why = "time-out";  // its own limit for the frame
        else if (end.known && end.signal != 0)
            why = SignalName(end.signal);
        else if (end.known)
            why = "exit status " + std::to_string(end.exitStatus);
        else
            why = "ended";
        why = std::string(kDecoderFailed) + why;
    }
    const bool wasReady = worker.ready;
    worker.ready = false;
    ResetStreams(worker);
    if (worker.sent.empty())
        return;  // the next frame starts a new one
    if (wasReady) {
        // The first frame not answered is the one it was decoding: that frame has failed.
        std::shared_ptr<Job> job = std::move(worker.sent.front());
        worker.sent.pop_front();
        Finish(worker, *job, why);
    } else if (++worker.failedStarts >= kMaxFailedStarts) {
        worker.failedStarts = 0;
        FailAll(worker, why);
        return;
    }
    // The frames sent after it go to a new process.
    if (!worker.sent.empty())
        Start(worker);
}

FrameDecoders::Clock::duration FrameDecoders::Patience(const Worker& worker) const {
    if (!worker.ready)
        return std::max<Clock::duration>(kStartLimit, settings_.timeLimit + kGrace);
    return settings_.timeLimit + kGrace;
}

bool FrameDecoders::Waited(const Worker& worker) const {
    // Started and not ready yet, or holding a frame that it has whole (a frame still
    // being written waits for this process, not for it).
    return worker.process && (!worker.ready || worker.written > 0);
}

void FrameDecoders::Pump() {
    const Clock::time_point now = Clock::now();
    for (auto& owned : workers_) {
        Worker& worker = *owned;
        if (!worker.process)
            continue;
        Flush(worker);
        Collect(worker);
        if (!worker.sent.empty() && Waited(worker) && now - worker.since > Patience(worker))
            Failed(worker, std::string(kDecoderFailed) + "time-out");
    }
}

bool FrameDecoders::HasRoom() {
    std::lock_guard lock(mutex_);
    Pump();
    return std::any_of(workers_.begin(), workers_.end(), [&](const auto& w) {
        return !w->process || w->sent.size() < settings_.depth;
    });
}

void FrameDecoders::Forget(Id id) {
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end())
        return;
    if (it->second->done) {
        jobs_.erase(it);
        return;
    }
    it->second->forgotten = true;
    it->second->target = nullptr;
    Pump();
}

FrameDecoders::Answer FrameDecoders::Receive(Id id) {
    std::unique_lock lock(mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end())
        return {std::string(kDecoderFailed) + "no such frame", {}, nullptr};
    const std::shared_ptr<Job> job = it->second;
    while (!job->done) {
        if (polling_) {
            changed_.wait(lock);
            continue;
        }
        // This thread reads for every waiting one until its own frame is done.
        std::vector<pollfd> fds;
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
        for (auto& worker : workers_) {
            if (!worker->process || worker->sent.empty())
                continue;
            fds.push_back({worker->process->answers(), POLLIN, 0});
            if (worker->written < worker->sent.size())
                fds.push_back({worker->process->requests(), POLLOUT, 0});
            if (Waited(*worker))
                deadline = std::min(deadline, worker->since + Patience(*worker));
        }
        if (fds.empty()) {
            // Not with any process: cannot happen, and must not wait for ever if it does.
            job->done = true;
            job->answer.reason = std::string(kDecoderFailed) + "the frame was lost";
            break;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        polling_ = true;
        lock.unlock();
        ::poll(fds.data(), fds.size(), int(std::clamp<int64_t>(wait.count(), 0, 1000)));
        lock.lock();
        polling_ = false;
        Pump();
        changed_.notify_all();
    }
    Answer answer = std::move(job->answer);
    jobs_.erase(id);
    return answer;
}

std::chrono::milliseconds DecodeTimeLimit(const RegistryFile& registry) {
    const std::optional<std::string> text = registry.ReadString(kPeltoKey, "DecodeTimeoutMs");
    int32_t value = 0;
    if (!text || !TryTextToInt(*text, value) || value < 100 || value > 600000)
        return FrameDecoders::kDefaultTimeLimit;
    return std::chrono::milliseconds(value);
}

}  // namespace dbr
