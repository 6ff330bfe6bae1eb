// The decoder processes: a frame that makes one crash, abort, hang or garble its answer
// costs that frame alone (the frames before and after it are decoded), the processes
// start with the first frame and are kept, and each keeps only its pipes.

#include "dicom/frame_decoders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sanitizers.h"

namespace dbr {
namespace {

constexpr int kRows = 24;

// The samples of a frame `columns` wide: every value, in a pattern.
std::vector<uint8_t> Samples(int columns, int rows = kRows) {
    std::vector<uint8_t> samples;
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < columns; ++x)
            samples.push_back(static_cast<uint8_t>(x * 3 + y * 5 + columns));
    }
    return samples;
}

FrameFormat RleFormat(int columns, int rows) {
    FrameFormat format;
    format.transferSyntax = "1.2.840.10008.1.2.5";
    format.photometric = "MONOCHROME2";
    format.columns = columns;
    format.rows = rows;
    return format;
}

// The samples as an RLE frame: its header, then one segment of literal runs.
std::vector<uint8_t> RleFrame(int columns, int rows) {
    const std::vector<uint8_t> samples = Samples(columns, rows);
    std::vector<uint8_t> frame(64, 0);
    frame[0] = 1;   // one segment
    frame[4] = 64;  // at byte 64
    for (std::size_t at = 0; at < samples.size(); at += 128) {
        const std::size_t n = std::min<std::size_t>(128, samples.size() - at);
        frame.push_back(static_cast<uint8_t>(n - 1));
        frame.insert(frame.end(), samples.begin() + std::ptrdiff_t(at),
                     samples.begin() + std::ptrdiff_t(at + n));
    }
    return frame;
}

FrameDecoders::Id Send(FrameDecoders& decoders, int columns, int rows = kRows) {
    const std::vector<uint8_t> frame = RleFrame(columns, rows);
    return decoders.Send(RleFormat(columns, rows), frame.data(), frame.size(),
                         std::size_t(columns) * std::size_t(rows), 0);
}

void ExpectDecoded(FrameDecoders::Answer answer, int columns, int rows = kRows) {
    ASSERT_EQ(answer.reason, "");
    ASSERT_TRUE(answer.data);
    EXPECT_EQ(answer.size.columns, columns);
    EXPECT_EQ(answer.size.rows, rows);
    const std::vector<uint8_t> samples = Samples(columns, rows);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), answer.data.get()));
}

TEST(FrameCostTest, AFrameIsRefusedWhenItsBytesCannotFillItOrItHasTooManySamples) {
    struct Case {
        const char* syntax;
        int columns, rows, samplesPerPixel, bitsAllocated;
        std::size_t size;
        const char* reason;  // its start; empty: tried
    } cases[] = {
        // RLE: 64 decoded bytes a compressed byte, no more.
        {"1.2.840.10008.1.2.5", 1024, 1024, 1, 16, 2 * 1024 * 1024 / 64, ""},
        {"1.2.840.10008.1.2.5", 1024, 1024, 1, 16, 2 * 1024 * 1024 / 64 - 1,
         "a frame larger than its 32767 compressed bytes can hold"},
        // JPEG: 4096; lossless JPEG: 64.
        {"1.2.840.10008.1.2.4.50", 4096, 4096, 3, 8, 4096 * 4096 * 3 / 4096, ""},
        {"1.2.840.10008.1.2.4.50", 4096, 4096, 3, 8, 4096 * 4096 * 3 / 4096 - 1,
         "a frame larger than its"},
        {"1.2.840.10008.1.2.4.70", 1024, 1024, 1, 16, 2 * 1024 * 1024 / 64, ""},
        {"1.2.840.10008.1.2.4.70", 1024, 1024, 1, 16, 2 * 1024 * 1024 / 64 - 1,
         "a frame larger than its"},
        // JPEG-LS and JPEG 2000: any few bytes, up to 2^27 samples.
        {"1.2.840.10008.1.2.4.80", 8192, 16384, 1, 16, 100, ""},
        {"1.2.840.10008.1.2.4.90", 8192, 16385, 1, 16, 100,
         "a frame larger than 134217728 samples"},
        {"1.2.840.10008.1.2.4.91", 6688, 6688, 3, 8, 100, ""},
        {"1.2.840.10008.1.2.4.91", 6689, 6689, 3, 8, 100, "a frame larger than 134217728"},
    };
    for (const Case& c : cases) {
        FrameFormat format = RleFormat(c.columns, c.rows);
        format.transferSyntax = c.syntax;
        format.samplesPerPixel = c.samplesPerPixel;
        format.bitsAllocated = format.bitsStored = c.bitsAllocated;
        format.highBit = c.bitsAllocated - 1;
        const std::size_t target = std::size_t(c.columns) * std::size_t(c.rows) *
                                   std::size_t(c.samplesPerPixel * c.bitsAllocated / 8);
        const std::string reason = CheckFrame(format, c.size, target);
        EXPECT_TRUE(std::string_view(c.reason).empty() ? reason.empty()
                                                       : reason.starts_with(c.reason))
            << c.syntax << " " << c.columns << "x" << c.rows << " from " << c.size << ": "
            << reason;
    }
}

FrameDecoders::Settings Settings(unsigned processes) {
    FrameDecoders::Settings settings = FrameDecoders::DefaultSettings();
    settings.processes = processes;
    settings.timeLimit = std::chrono::milliseconds(300);
    return settings;
}

class FrameDecodersTest : public ::testing::Test {
  protected:
    // The decoder program's switch for tests: frames of these widths fail so.
    void SetUp() override {
        ::setenv("DBR_DECODER_FAULTS", "31=segv,33=abort,35=hang,37=loop,39=garbage,41=retire", 1);
    }
    void TearDown() override { ::unsetenv("DBR_DECODER_FAULTS"); }
};

// The lines of a file of /proc/<pid>/.
std::set<std::string> ProcLines(int pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    std::set<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // /proc/<pid>/limits pads its columns: one blank between words.
        std::string packed;
        for (char c : line) {
            if (c != ' ' || (!packed.empty() && packed.back() != ' '))
                packed.push_back(c);
        }
        while (!packed.empty() && packed.back() == ' ')
            packed.pop_back();
        lines.insert(packed);
    }
    return lines;
}

TEST_F(FrameDecodersTest, TheProcessHoldsNoCapabilityAndLivesWithinItsLimits) {
    FrameDecoders decoders(Settings(1));
    ExpectDecoded(decoders.Receive(Send(decoders, 16)), 16);
    const std::vector<int> pids = decoders.Processes();
    ASSERT_EQ(pids.size(), 1u);
    const std::set<std::string> status = ProcLines(pids[0], "status");
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
        EXPECT_TRUE(status.count(std::string(set) + ":\t0000000000000000")) << set;
    // Only a process that may change it (root's) empties its bounding set; another's
    // gains nothing from it anyway (no new privileges).
    if (::geteuid() == 0) {
        EXPECT_TRUE(status.count("CapBnd:\t0000000000000000"));
    }
    EXPECT_TRUE(status.count("NoNewPrivs:\t1"));
    EXPECT_TRUE(status.count("Seccomp:\t2"));
    const std::set<std::string> limits = ProcLines(pids[0], "limits");
    EXPECT_TRUE(limits.count("Max cpu time 1800 1801 seconds"));
    // Its libraries, and four times the largest frame (2^27 samples of 4 bytes).
    if (!kSanitizedBuild) {
        const uint64_t bytes = (uint64_t(512) << 20) + 4 * kMaxFrameBytes;
        EXPECT_TRUE(limits.count("Max address space " + std::to_string(bytes) + " " +
                                 std::to_string(bytes) + " bytes"));
    }
    EXPECT_TRUE(limits.count("Max core file size 0 0 bytes"));
}

#ifdef DBR_DECODER_FAULT_SWITCH
TEST_F(FrameDecodersTest, AProcessThatRetiresAfterAnAnswerCostsNoFrame) {
    FrameDecoders decoders(Settings(1));
    // Sent at once: the frames after the one it retires on are in its pipe already.
    const FrameDecoders::Id before = Send(decoders, 16);
    const FrameDecoders::Id last = Send(decoders, 41);
    const FrameDecoders::Id after1 = Send(decoders, 20), after2 = Send(decoders, 22);
    ExpectDecoded(decoders.Receive(before), 16);
    ExpectDecoded(decoders.Receive(last), 41);
    ExpectDecoded(decoders.Receive(after1), 20);
    ExpectDecoded(decoders.Receive(after2), 22);
}

TEST_F(FrameDecodersTest, AFaultOfTheDecoderProcessCostsOnlyItsFrame) {
    struct Case {
        int columns;
        std::string reason;
    } cases[] = {
        {31, "decoder failed: SIGSEGV"},        {33, "decoder failed: SIGABRT"},
        {35, "decoder failed: time-out"},  // heeds no alarm: the program kills it
        {37, "decoder failed: time-out"},  // loops until its own limit ends it
        {39, "decoder failed: garbled answer"},
    };
    // One process: the frames after the bad one wait behind it and go to the next.
    FrameDecoders decoders(Settings(1));
    const auto start = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        const FrameDecoders::Id before = Send(decoders, 16);
        const FrameDecoders::Id bad = Send(decoders, c.columns);
        const FrameDecoders::Id after = Send(decoders, 20);
        ExpectDecoded(decoders.Receive(before), 16);
        const FrameDecoders::Answer failed = decoders.Receive(bad);
        EXPECT_EQ(failed.reason, c.reason);
        EXPECT_FALSE(failed.data);
        ExpectDecoded(decoders.Receive(after), 20);
        EXPECT_EQ(decoders.Processes().size(), 1u);
    }
    // A hang costs the time limit and a second, not the run.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A process that answered a frame and then died on the next one: the answer waiting in
// its pipe is the first frame's, however late it is read (here only once a third frame
// finds the process gone).
TEST_F(FrameDecodersTest, AnAnswerLeftInThePipeOfADeadProcessIsTaken) {
    FrameDecoders decoders(Settings(1));
    // A process that is ready and has answered a frame.
    ExpectDecoded(decoders.Receive(Send(decoders, 18)), 18);
    // Asked while it is alive: once the frames are sent it may end before anything asks.
    const std::vector<int> pids = decoders.Processes();
    ASSERT_EQ(pids.size(), 1u);
    const FrameDecoders::Id before = Send(decoders, 16);
    const FrameDecoders::Id bad = Send(decoders, 33);
    // Until it has ended: a zombie, or gone when the sending found it dead and reaped it.
    const std::string stat = "/proc/" + std::to_string(pids[0]) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::ifstream in(stat);
        if (!in)
            break;
        std::string text;
        std::getline(in, text);
        const std::size_t end = text.rfind(')');
        if (end != std::string::npos && text.compare(end, 4, ") Z ") == 0)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const FrameDecoders::Id after = Send(decoders, 20);
    ExpectDecoded(decoders.Receive(before), 16);
    EXPECT_EQ(decoders.Receive(bad).reason, "decoder failed: SIGABRT");
    ExpectDecoded(decoders.Receive(after), 20);
}
#endif

TEST_F(FrameDecodersTest, ProcessesStartWithTheFirstFrameAndAreKept) {
    FrameDecoders decoders(Settings(2));
    EXPECT_TRUE(decoders.Processes().empty());
    ExpectDecoded(decoders.Receive(Send(decoders, 16)), 16);
    const std::vector<int> first = decoders.Processes();
    ASSERT_EQ(first.size(), 1u);
    for (int i = 0; i < 5; ++i)
        ExpectDecoded(decoders.Receive(Send(decoders, 17 + i)), 17 + i);
    EXPECT_EQ(decoders.Processes(), first);
    // Frames at once: a second process, and no more. The first is larger than a pipe
    // holds, so that it cannot be done before the second is sent.
    const FrameDecoders::Id large = Send(decoders, 2048, 2048);
    std::vector<FrameDecoders::Id> ids;
    for (int i = 0; i < 6; ++i)
        ids.push_back(Send(decoders, 40 + i));
    ExpectDecoded(decoders.Receive(large), 2048, 2048);
    for (int i = 0; i < 6; ++i)
        ExpectDecoded(decoders.Receive(ids[std::size_t(i)]), 40 + i);
    EXPECT_EQ(decoders.Processes().size(), 2u);
}

TEST_F(FrameDecodersTest, TheProcessKeepsOnlyItsPipesAndGivesUpPrivileges) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the process's descriptors are not visible to another user";
    // A descriptor that any child not closing it would inherit.
    const int inherited = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 3);
    FrameDecoders decoders(Settings(1));
    ExpectDecoded(decoders.Receive(Send(decoders, 16)), 16);
    ::close(inherited);
    const std::vector<int> pids = decoders.Processes();
    ASSERT_EQ(pids.size(), 1u);
    const std::filesystem::path proc = "/proc/" + std::to_string(pids[0]);
    std::set<std::string> fds;
    for (const auto& entry : std::filesystem::directory_iterator(proc / "fd"))
        fds.insert(entry.path().filename().string());
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    std::ifstream status(proc / "status");
    std::set<std::string> lines;
    for (std::string line; std::getline(status, line);)
        lines.insert(line);
    EXPECT_TRUE(lines.count("NoNewPrivs:\t1"));
    EXPECT_TRUE(lines.count("Seccomp:\t2"));  // a filter
}

TEST_F(FrameDecodersTest, AnIconsJpegFrameIsDecodedScaledInTheProcess) {
    constexpr int kColumns = 640, kRows = 400;
    const std::vector<uint8_t> pixels(std::size_t(kColumns) * kRows, 0x80);
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(handle, pixels.data(), kColumns, 0, kRows, TJPF_GRAY, &jpeg, &size,
                          TJSAMP_GRAY, 90, 0),
              0);
    FrameFormat format = RleFormat(kColumns, kRows);
    format.transferSyntax = "1.2.840.10008.1.2.4.50";
    FrameDecoders decoders(Settings(1));
    const FrameDecoders::Answer answer =
        decoders.Receive(decoders.Send(format, jpeg, size, pixels.size(), 148));
    tjFree(jpeg);
    tjDestroy(handle);
    ASSERT_EQ(answer.reason, "");
    EXPECT_EQ(answer.size.columns, kColumns / 4);
    EXPECT_EQ(answer.size.rows, kRows / 4);
    ASSERT_TRUE(answer.data);
    EXPECT_EQ(answer.data[0], 0x80);
}

TEST_F(FrameDecodersTest, WithoutAWorkingDecoderProgramNoFrameDecodesAndNothingWaits) {
    struct Case {
        std::string program;
        std::string reason;
    } cases[] = {
        {"", "no decoder: dbrecover-decode not found"},
        {"/bin/false", "decoder failed: exit status 1"},  // ends before it is ready
        {"/nonexistent/dbrecover-decode", "decoder failed: Cannot start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        FrameDecoders::Settings settings = Settings(1);
        settings.program = c.program;
        FrameDecoders decoders(settings);
        const FrameDecoders::Answer answer = decoders.Receive(Send(decoders, 16));
        EXPECT_TRUE(answer.reason.starts_with(c.reason)) << answer.reason;
        EXPECT_FALSE(answer.data);
    }
}

}  // namespace
}  // namespace dbr
