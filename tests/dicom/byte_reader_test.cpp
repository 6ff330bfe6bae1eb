#include "dicom/byte_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

namespace dbr {
namespace {

class ByteReaderTest : public ::testing::Test {
  protected:
    // A file of the given size whose byte i is i modulo 251, opened with its buffer.
    void Make(int64_t size) {
        path = (std::filesystem::temp_directory_path() /
                ("dbr_bytes_" + std::to_string(::getpid()) + ".bin"))
                   .string();
        std::ofstream out(path, std::ios::binary);
        for (int64_t i = 0; i < size; ++i) {
            out.put(static_cast<char>(i % 251));
        }
        out.close();
        ASSERT_TRUE(stream.Open(path));
        uint16_t capacity = StreamReader::kMaxBufferSize;
        if (size > 1000 && size < capacity) {
            capacity = static_cast<uint16_t>(size);
        }
        ASSERT_TRUE(stream.FillBuffer(capacity));
    }
    void TearDown() override {
        stream.Close();
        std::filesystem::remove(path);
    }
    std::string path;
    StreamReader stream;
};

// A file opened ahead (its first bytes read then) reads as the same file opened by the
// reader: in the buffer, past it, at its end; one opened for another path is not taken.
TEST_F(ByteReaderTest, AFileOpenedAheadReadsAsTheFileItself) {
    for (const int64_t size : {int64_t{0}, int64_t{5}, int64_t{2000}, int64_t{8191}, int64_t{8192},
                               int64_t{30000}, int64_t{70000}}) {
        SCOPED_TRACE(size);
        Make(size);
        stream.Close();
        StreamReader::Opened opened = StreamReader::OpenAhead(path);
        ASSERT_GE(opened.fd, 0);
        EXPECT_EQ(opened.size, size);
        EXPECT_EQ(opened.head.size(), static_cast<std::size_t>(std::min<int64_t>(size, 8192)));
        StreamReader ahead;
        ahead.Give(std::move(opened));
        ASSERT_TRUE(ahead.Open(path));
        ASSERT_TRUE(stream.Open(path));
        EXPECT_EQ(ahead.FileSize(), stream.FileSize());
        uint16_t capacity = StreamReader::kMaxBufferSize;
        if (size > 1000 && size < capacity)
            capacity = static_cast<uint16_t>(size);
        ASSERT_TRUE(ahead.FillBuffer(capacity));
        ASSERT_TRUE(stream.FillBuffer(capacity));
        for (const int64_t at : {int64_t{0}, int64_t{8000}, int64_t{8190}, size - 3, size + 10,
                                 int64_t{49150}, int64_t{60000}}) {
            uint8_t mine[6] = {}, theirs[6] = {};
            ahead.StreamPos = stream.StreamPos = std::max<int64_t>(at, 0);
            EXPECT_EQ(ahead.ReadBytes(mine, 6, ReadMode::RawRead),
                      stream.ReadBytes(theirs, 6, ReadMode::RawRead))
                << at;
            EXPECT_EQ(std::vector<uint8_t>(mine, mine + 6),
                      std::vector<uint8_t>(theirs, theirs + 6))
                << at;
        }
        ahead.Close();
        stream.Close();
    }
    StreamReader other;
    other.Give(StreamReader::OpenAhead(path));
    EXPECT_FALSE(other.Open(path + ".missing"));
    EXPECT_EQ(StreamReader::OpenAhead(path + ".missing").fd, -1);
}

TEST_F(ByteReaderTest, NumericReadsFollowTheByteOrderRawReadsNever) {
    Make(2000);
    stream.StreamPos = 1;  // bytes 0x01 0x02
    uint16_t value = 0;
    ASSERT_TRUE(stream.ReadBytes(&value, 2, ReadMode::NumericRead));
    EXPECT_EQ(value, 0x0201);
    EXPECT_EQ(stream.StreamPos, 3);

    stream.BigEndianMode = true;
    stream.StreamPos = 1;
    ASSERT_TRUE(stream.ReadBytes(&value, 2, ReadMode::NumericRead));
    EXPECT_EQ(value, 0x0102);

    uint8_t raw[2] = {};
    stream.StreamPos = 1;
    ASSERT_TRUE(stream.ReadBytes(raw, 2, ReadMode::RawRead));
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[1], 2);
    EXPECT_FALSE(stream.ReadBytes(raw, 0, ReadMode::RawRead));
}

TEST_F(ByteReaderTest, ReadsAtTheBufferEdgeComeFromTheFile) {
    Make(100000);
    ASSERT_EQ(stream.BufferSize, 49152);
    uint8_t first[1] = {};
    stream.StreamPos = 49149;  // a read this far fills the buffer to its end
    ASSERT_TRUE(stream.ReadBytes(first, 1, ReadMode::RawRead));
    // Spoil the buffer's last bytes: a read whose last byte lies at BufferSize - 1 must
    // not see them.
    stream.ReadBuffer[49150] = 0xEE;
    stream.ReadBuffer[49151] = 0xEE;
    uint8_t bytes[2] = {};
    stream.StreamPos = 49150;  // last byte at 49151: the file
    ASSERT_TRUE(stream.ReadBytes(bytes, 2, ReadMode::RawRead));
    EXPECT_EQ(bytes[0], 49150 % 251);
    EXPECT_EQ(bytes[1], 49151 % 251);
    stream.StreamPos = 49149;  // last byte at 49150: the buffer
    ASSERT_TRUE(stream.ReadBytes(bytes, 2, ReadMode::RawRead));
    EXPECT_EQ(bytes[1], 0xEE);
    stream.BigEndianMode = true;  // byte by byte, the same rule
    uint16_t value = 0;
    stream.StreamPos = 49150;
    ASSERT_TRUE(stream.ReadBytes(&value, 2, ReadMode::NumericRead));
    EXPECT_EQ(value, (49150 % 251) << 8 | (49151 % 251));
    stream.StreamPos = 90000;
    ASSERT_TRUE(stream.ReadBytes(bytes, 1, ReadMode::RawRead));
    EXPECT_EQ(bytes[0], 90000 % 251);
}

TEST_F(ByteReaderTest, EndOfFileAndShortReads) {
    Make(3000);
    uint8_t bytes[16] = {};
    stream.StreamPos = 3000;
    EXPECT_FALSE(stream.ReadBytes(bytes, 4, ReadMode::RawRead));
    EXPECT_TRUE(stream.EofHit);

    stream.EofHit = false;
    stream.StreamPos = 2996;  // 4 of 8 bytes are there
    EXPECT_FALSE(stream.ReadBytes(bytes, 8, ReadMode::RawRead));
    EXPECT_EQ(stream.StreamPos, 2996);
    EXPECT_FALSE(stream.EofHit);
}

TEST_F(ByteReaderTest, BytesPastAShortFileReadAsZero) {
    Make(600);
    EXPECT_EQ(stream.BufferSize, 49152);
    uint32_t value = 0xFFFFFFFF;
    stream.StreamPos = 700;
    ASSERT_TRUE(stream.ReadBytes(&value, 4, ReadMode::NumericRead));
    EXPECT_EQ(value, 0u);
}

TEST_F(ByteReaderTest, DroppingALongValueIsOneMove) {
    Make(100000);
    struct Case {
        int64_t from, n, pos;
        bool eof;
    } cases[] = {
        {100, 0, 100, false},
        {100, 1000, 1100, false},    // a raw read
        {100, 60000, 60100, false},  // over the buffer's end into the file
        {50000, 50000, 100000, false},
        {50000, 50001, 100000, true},  // one byte too many: stops at the end
        {100, int64_t{1} << 40, 100000, true},
    };
    for (const auto& c : cases) {
        stream.StreamPos = c.from;
        stream.EofHit = false;
        stream.Drop(c.n);
        EXPECT_EQ(stream.StreamPos, c.pos) << c.from << "+" << c.n;
        EXPECT_EQ(stream.EofHit, c.eof) << c.from << "+" << c.n;
    }
}

}  // namespace
}  // namespace dbr
