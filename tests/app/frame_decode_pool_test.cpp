#include "app/frame_decode_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace dbr {
namespace {

namespace fs = std::filesystem;

constexpr int kEdge = 64;

// A file holding only encapsulated pixel data's items: an empty offset table, then one
// RLE fragment of a 64 x 64 8-bit frame whose every sample is `value`.
void WriteRleItems(const fs::path& path, uint8_t value) {
    std::vector<uint8_t> rle(64, 0);
    rle[0] = 1;   // one segment
    rle[4] = 64;  // at byte 64
    for (int row = 0; row < kEdge; ++row) {
        rle.push_back(uint8_t(-(kEdge - 1)));  // the next byte 64 times
        rle.push_back(value);
    }
    std::vector<uint8_t> bytes = {0xFE, 0xFF, 0x00, 0xE0, 0, 0, 0, 0};
    const auto length = static_cast<uint32_t>(rle.size());
    bytes.insert(bytes.end(), {0xFE, 0xFF, 0x00, 0xE0, uint8_t(length), uint8_t(length >> 8),
                               uint8_t(length >> 16), uint8_t(length >> 24)});
    bytes.insert(bytes.end(), rle.begin(), rle.end());
    bytes.insert(bytes.end(), {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0});
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class FrameDecodePoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("dbr_frames_" + std::to_string(::getpid()));
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    FirstFrameJob Job(int number) {
        const fs::path path = root / (std::string("f") + std::to_string(number));
        WriteRleItems(path, uint8_t(number));
        FirstFrameJob job;
        job.format.transferSyntax = "1.2.840.10008.1.2.5";
        job.format.photometric = "MONOCHROME2";
        job.format.columns = job.format.rows = kEdge;
        job.path = path.string();
        job.frameSize = kEdge * kEdge;
        return job;
    }

    // The frame is the job's own: decoded, of its size, every sample its number.
    static void ExpectFrameOf(const DecodedFrame& frame, int number) {
        ASSERT_EQ(frame.reason, "");
        ASSERT_TRUE(frame.data);
        EXPECT_EQ(frame.size.columns, kEdge);
        EXPECT_EQ(frame.size.rows, kEdge);
        for (int i = 0; i < kEdge * kEdge; ++i)
            ASSERT_EQ(frame.data[size_t(i)], uint8_t(number)) << "sample " << i;
    }

    fs::path root;
};

// Decoders of their own: `processes` decoder processes.
std::unique_ptr<FrameDecoders> Decoders(unsigned processes) {
    FrameDecoders::Settings settings = FrameDecoders::DefaultSettings();
    settings.processes = processes;
    return std::make_unique<FrameDecoders>(settings);
}

// Every ticket gets its own frame, whenever it was sent (ahead of the run, or when the run
// takes it), with many frames submitted at once and too little memory to hold them all
// decoded; tickets let go without being taken neither stall nor leak the bound.
TEST_F(FrameDecodePoolTest, EveryTicketGetsItsOwnFrame) {
    for (unsigned processes : {1u, 3u}) {
        SCOPED_TRACE(processes);
        const auto decoders = Decoders(processes);
        FrameDecodePool pool(decoders.get(), 2 * kEdge * kEdge, 1 << 20);
        std::vector<FrameDecodePool::Ticket> tickets;
        for (int i = 0; i < 60; ++i) {
            tickets.push_back(pool.Submit(Job(i)));
            ASSERT_TRUE(tickets.back());
        }
        for (int i = 0; i < 60; ++i) {
            if (i % 3 == 1) {
                tickets[size_t(i)] = {};  // passed over by the run
                continue;
            }
            ExpectFrameOf(tickets[size_t(i)].Take(), i);
        }
    }
}

// While frames are not wanted ahead the run still gets each one (sending it itself);
// wanted again, frames are sent ahead again. A pool is left with frames queued and sent.
TEST_F(FrameDecodePoolTest, FramesNotWantedAheadAreStillGivenToTheRun) {
    const auto decoders = Decoders(2);
    FrameDecodePool pool(decoders.get(), 4 * kEdge * kEdge, 1 << 20);
    pool.SetWanted(false);
    std::vector<FrameDecodePool::Ticket> tickets;
    for (int i = 0; i < 10; ++i)
        tickets.push_back(pool.Submit(Job(i)));
    ExpectFrameOf(tickets[0].Take(), 0);
    pool.SetWanted(true);
    for (int i = 1; i < 10; ++i)
        ExpectFrameOf(tickets[size_t(i)].Take(), i);
    for (int i = 0; i < 10; ++i)
        tickets.push_back(pool.Submit(Job(i)));
    tickets.clear();
}

TEST_F(FrameDecodePoolTest, APoolWithoutDecodersGivesNoTickets) {
    FrameDecodePool pool(nullptr, 1 << 20, 1 << 20);
    EXPECT_FALSE(pool.Submit(Job(1)));
}

// A frame that does not decode gives its reason, as the run's own decoding would.
TEST_F(FrameDecodePoolTest, AFrameThatDoesNotDecodeGivesItsReason) {
    const auto decoders = Decoders(1);
    FrameDecodePool pool(decoders.get(), 1 << 20, 1 << 20);
    FirstFrameJob job = Job(7);
    fs::resize_file(job.path, 20);
    FrameDecodePool::Ticket ticket = pool.Submit(job);
    const DecodedFrame frame = ticket.Take();
    EXPECT_FALSE(frame.data);
    EXPECT_NE(frame.reason, "");
    EXPECT_EQ(frame.reason, DecodeFirstFrame(job, 1 << 20).reason);
}

}  // namespace
}  // namespace dbr
