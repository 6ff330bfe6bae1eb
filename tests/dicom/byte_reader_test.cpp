#include "dicom/byte_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
