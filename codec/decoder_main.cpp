// dbrecover-decode: decodes the compressed frames that the program sends it, one after the
// other, for as long as its standard input stays open (see dicom/decode_protocol.h). The
// program starts it; it is not meant to be run by hand.
//
// In a build for tests only (DBR_DECODER_FAULT_SWITCH), DBR_DECODER_FAULTS makes it fail on
// frames of a given width, as a codec would: "31=segv,33=abort,35=hang,37=loop,39=garbage"
// raises SIGSEGV, calls abort(), hangs without heeding its own time limit (only the
// program's watchdog ends it), loops until its own time limit ends it, or answers with a
// size that the frame cannot have; "41=retire" retires after its answer to such a frame.

#include <malloc.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "codec/decode.h"
#include "codec/sandbox.h"
#include "dicom/decode_protocol.h"

namespace {

namespace proto = dbr::decode_protocol;

// Beyond this a request is not one the program sends (see dbr::CheckFrameCost).
constexpr uint64_t kMaxBytes = dbr::kMaxFrameBytes;
// The process's memory: its libraries and a codec's tables, a frame's compressed bytes and
// its decoded samples, and the codec's own copy of them at its working precision (32-bit
// samples at most twice as large as the frame). A frame header that claims more costs its
// icon, never the machine's memory.
constexpr rlim_t kAddressSpace = rlim_t(512) << 20 | rlim_t(4) * dbr::kMaxFrameBytes;
// Processor time for its whole life; it retires (and the program starts another) once it
// has used half of it, so that a frame given the longest time limit (10 minutes) still
// fits.
constexpr rlim_t kProcessorSeconds = 1800;

// Buffers up to this size are kept from frame to frame.
constexpr std::size_t kKeptBytes = std::size_t(64) << 20;

enum class Fault { Segv, Abort, Hang, Loop, Garbage, Retire };

std::map<int, Fault> FaultsFromEnvironment() {
    std::map<int, Fault> faults;
#ifdef DBR_DECODER_FAULT_SWITCH
    const char* text = std::getenv("DBR_DECODER_FAULTS");
#else
    const char* text = nullptr;
#endif
    if (text == nullptr)
        return faults;
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos)
            continue;
        const int columns = std::atoi(std::string(item.substr(0, equals)).c_str());
        const std::string_view what = item.substr(equals + 1);
        static const std::map<std::string_view, Fault> kNames = {
            {"segv", Fault::Segv}, {"abort", Fault::Abort},     {"hang", Fault::Hang},
            {"loop", Fault::Loop}, {"garbage", Fault::Garbage}, {"retire", Fault::Retire}};
        if (const auto it = kNames.find(what); it != kNames.end() && columns > 0)
            faults[columns] = it->second;
    }
    return faults;
}

bool ReadAll(void* data, std::size_t size) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::read(STDIN_FILENO, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

bool WriteAll(const void* data, std::size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

// The process's own limit for one frame: SIGALRM (whose default action ends it) when the
// frame takes longer.
void SetAlarm(uint32_t milliseconds) {
    itimerval timer{};
    timer.it_value.tv_sec = milliseconds / 1000;
    timer.it_value.tv_usec = suseconds_t(milliseconds % 1000) * 1000;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
}

// A buffer kept from frame to frame, not cleared.
class Buffer {
  public:
    uint8_t* Take(std::size_t size) {
        if (size > capacity_ || (capacity_ > kKeptBytes && size <= kKeptBytes)) {
            data_.reset();
            data_.reset(new uint8_t[std::max<std::size_t>(size, 1)]);
            capacity_ = size;
        }
        return data_.get();
    }

  private:
    std::unique_ptr<uint8_t[]> data_;
    std::size_t capacity_ = 0;
};

void Act(Fault fault) {
    switch (fault) {
        case Fault::Segv:
            ::raise(SIGSEGV);
            break;
        case Fault::Abort:
            std::abort();
        case Fault::Hang: {
            sigset_t alarm;
            sigemptyset(&alarm);
            sigaddset(&alarm, SIGALRM);
            ::sigprocmask(SIG_BLOCK, &alarm, nullptr);
            for (;;)
                ::pause();
        }
        case Fault::Loop: {
            volatile uint64_t turns = 0;
            for (;;)
                turns = turns + 1;
        }
        case Fault::Garbage:
        case Fault::Retire:
            break;
    }
}

int Serve(const std::map<int, Fault>& faults) {
    Buffer data, target;
    const proto::AnswerHeader ready{};  // id 0: ready
    if (!WriteAll(&ready, sizeof ready))
        return 1;
    for (;;) {
        proto::RequestHeader request;
        if (!ReadAll(&request, sizeof request))
            return 0;  // the program has closed its end: done
        if (request.magic != proto::kRequestMagic || request.version != proto::kVersion ||
            request.syntaxLength > proto::kMaxText || request.photometricLength > proto::kMaxText ||
            request.dataSize > kMaxBytes || request.targetSize > kMaxBytes) {
            return 2;
        }
        std::string syntax(request.syntaxLength, '\0'),
            photometric(request.photometricLength, '\0');
        uint8_t* bytes = data.Take(std::size_t(request.dataSize));
        if (!ReadAll(syntax.data(), syntax.size()) ||
            !ReadAll(photometric.data(), photometric.size()) ||
            !ReadAll(bytes, std::size_t(request.dataSize))) {
            return 2;
        }
        const dbr::FrameFormat format =
            proto::FormatOf(request, std::move(syntax), std::move(photometric));
        uint8_t* samples = target.Take(std::size_t(request.targetSize));
        dbr::FrameSize decoded;
        SetAlarm(request.timeLimitMs);
        const auto fault = faults.find(format.columns);
        if (fault != faults.end())
            Act(fault->second);
        std::string reason;
        try {
            reason =
                dbr::DecodeFrameHere(format, bytes, std::size_t(request.dataSize), samples,
                                     std::size_t(request.targetSize), request.minEdge, &decoded);
        } catch (...) {
            reason = "the codec failed";
        }
        SetAlarm(0);

        proto::AnswerHeader answer;
        answer.id = request.id;
        if (reason.empty()) {
            answer.columns = decoded.columns;
            answer.rows = decoded.rows;
            answer.payloadSize = uint64_t(decoded.columns) * uint64_t(decoded.rows) *
                                 uint64_t(format.samplesPerPixel) *
                                 uint64_t(format.bitsAllocated / 8);
            if (fault != faults.end() && fault->second == Fault::Garbage)
                answer.payloadSize = request.targetSize + 1;
        } else {
            reason.resize(std::min(reason.size(), proto::kMaxReason));
            answer.reasonLength = static_cast<uint32_t>(reason.size());
        }
        if (!WriteAll(&answer, sizeof answer) || !WriteAll(reason.data(), reason.size()) ||
            !WriteAll(samples, std::size_t(std::min(answer.payloadSize, request.targetSize)))) {
            return 1;
        }
        timespec used{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
        if (rlim_t(used.tv_sec) >= kProcessorSeconds / 2 ||
            (fault != faults.end() && fault->second == Fault::Retire)) {
            return proto::kRetiredStatus;
        }
    }
}

}  // namespace

int main() {
    // Frames of the same size follow each other: their blocks stay on the heap instead of
    // being mapped and faulted in again for every frame (as in the program itself).
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
    const std::map<int, Fault> faults = FaultsFromEnvironment();
    if (!faults.empty()) {
        // The faults are those of the process itself, not a sanitizer's report of them.
        ::signal(SIGSEGV, SIG_DFL);
        ::signal(SIGABRT, SIG_DFL);
    }
    if (const std::string error = dbr::EnterSandbox({kAddressSpace, kProcessorSeconds});
        !error.empty()) {
        std::fprintf(stderr, "dbrecover-decode: %s\n", error.c_str());
        return 3;
    }
    // Ends at once, without the checks at exit of a sanitizer build (which need more than
    // the process is still allowed).
    ::_exit(Serve(faults));
}
