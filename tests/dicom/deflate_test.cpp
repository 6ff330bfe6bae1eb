// Inflating the data set of a deflated object: raw deflate and zlib streams, and the
// bounds on what a damaged or hostile stream can cost.

#include "dicom/deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <numeric>

#include "reader_fixture.h"

namespace dbr {
namespace {

// `data` compressed as raw deflate (windowBits -15) or as a zlib stream (15).
std::vector<uint8_t> Compress(const std::vector<uint8_t>& data, int windowBits) {
    // A zeroed z_stream selects zlib's default allocators. A negative windowBits writes bare
    // deflate data; a positive one adds the zlib header and checksum.
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst-case size for a single pass, so the one deflate call with
    // Z_FINISH must reach Z_STREAM_END and no output loop is needed.
    std::vector<uint8_t> out(deflateBound(&z, data.size()));
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // avail_out holds the bytes left unused, so subtracting it from the buffer size keeps just the
    // compressed ones.
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// Builds both the input file (prefix and compressed stream) and the expected result (prefix and
// plain data), since the inflated object keeps its prefix unchanged.
std::vector<uint8_t> Object(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& tail) {
    std::vector<uint8_t> out = prefix;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST(DeflateTest, InflatesRawAndZlibStreamsBehindTheMetaHeader) {
    const std::vector<uint8_t> prefix = {'D', 'I', 'C', 'M', 2, 0, 0x10, 0};
    std::vector<uint8_t> dataSet(300000);
    // The uint8_t counter wraps, so the pattern repeats after 256 bytes: it starts at 7 and index
    // 249 holds 0. A lost or shifted byte shows up in the comparison.
    std::iota(dataSet.begin(), dataSet.end(), uint8_t(7));
    for (const int windowBits : {-MAX_WBITS, MAX_WBITS}) {
        SCOPED_TRACE(windowBits);
        const std::vector<uint8_t> file = Object(prefix, Compress(dataSet, windowBits));
        MemoryByteSource source(file.data(), file.size());
        // The second argument is the offset at which the compressed stream starts. Whether it is
        // raw or zlib is not passed in, so InflateDataSet has to tell from the bytes.
        const InflatedObject object = InflateDataSet(source, prefix.size());
        EXPECT_EQ(object.problem, "");
        ASSERT_TRUE(object.bytes);
        EXPECT_EQ(*object.bytes, Object(prefix, dataSet));
    }
}

TEST(DeflateTest, DamagedAndHostileStreamsKeepWhatCameBefore) {
    const std::vector<uint8_t> prefix(132, 0);
    const std::vector<uint8_t> zeros(8 << 20, 0);  // 8 MiB: a few kilobytes compressed
    const std::vector<uint8_t> bomb = Compress(zeros, -MAX_WBITS);
    // Guards the premise of the cases below: 8 MiB in under 64 KiB is a ratio above 128 to 1.
    ASSERT_LT(bomb.size(), 65536u);
    std::vector<uint8_t> cut = bomb;
    // Half the stream lacks its final block, so inflating runs out of input before the end of the
    // stream.
    cut.resize(cut.size() / 2);
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        // Limits the inflated bytes alone. With a bound of 1 << 20 the result may hold 132 +
        // 1048576 bytes, as the prefix is not counted.
        std::size_t bound;
        std::string problem;   // its start
        std::size_t inflated;  // bytes after the prefix
    } cases[] = {
        {"larger than the bound", bomb, 1 << 20, "the inflated data set is larger than 1 MB",
         1 << 20},
        {"within the bound", bomb, 16 << 20, "", zeros.size()},
        {"cut short", cut, 16 << 20, "the deflated data set ends early", 0},
        {"not deflate", std::vector<uint8_t>(64, 0xFF), 16 << 20,
         "the deflated data set is damaged", 0},
        {"nothing after the meta header", {}, 16 << 20, "the deflated data set ends early", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> file = Object(prefix, c.stream);
        MemoryByteSource source(file.data(), file.size());
        const InflatedObject object = InflateDataSet(source, prefix.size(), c.bound);
        // Compares just the start of the message, so its tail may carry details. An empty
        // expectation matches whatever comes back, which is why the next check is needed too.
        EXPECT_EQ(object.problem.substr(0, c.problem.size()), c.problem) << object.problem;
        EXPECT_EQ(object.problem.empty(), c.problem.empty()) << object.problem;
        // Zero stands for "no exact length expected": the object may then be absent, or hold a
        // partial result no longer than the full data.
        if (c.inflated == 0) {
            if (object.bytes) {
                EXPECT_LE(object.bytes->size(), prefix.size() + zeros.size());
            }
        } else {
            ASSERT_TRUE(object.bytes);
            EXPECT_EQ(object.bytes->size(), prefix.size() + c.inflated);
        }
    }
}

using DeflatedObjectTest = testing::ReaderTest;

// The item work files of a deflated object hold the items as the object has them, not
// the deflated bytes found at the same places in the file.
TEST_F(DeflatedObjectTest, ItemWorkFilesHoldTheInflatedItems) {
    DicomWriter w;
    w.FileMetaHeader({.transferSyntax = kDeflatedExplicitLittle});
    // What lies before this position is the meta header, which stays uncompressed in the file; the
    // rest is deflated.
    const std::size_t metaEnd = w.size();
    testing::WriteImageAttributes(w, 100, 100, 8);
    std::vector<uint8_t> value(6000);
    std::iota(value.begin(), value.end(), uint8_t(3));
    w.BeginSequence(0x0008, 0x1140);
    const std::size_t itemStart = w.size();
    w.BeginItem(false);
    w.Element(0x0009, 0x1010, "OB", value);
    w.EndItem();
    const std::size_t itemEnd = w.size();
    w.EndSequence();
    w.PixelData(std::vector<uint8_t>(100 * 100, 7), "OB");
    const std::vector<uint8_t>& plain = w.bytes();
    // Skips the 8 bytes of the item header, its tag and length. itemEnd was taken after EndItem,
    // so whatever that wrote belongs to the expected contents.
    const std::vector<uint8_t> item(plain.begin() + std::ptrdiff_t(itemStart + 8),
                                    plain.begin() + std::ptrdiff_t(itemEnd));
    std::vector<uint8_t> file(plain.begin(), plain.begin() + std::ptrdiff_t(metaEnd));
    const std::vector<uint8_t> deflated = Compress(
        std::vector<uint8_t>(plain.begin() + std::ptrdiff_t(metaEnd), plain.end()), -MAX_WBITS);
    file.insert(file.end(), deflated.begin(), deflated.end());

    DicomRecordPtr r = reader.ReadDicomFile(SaveBytes(file, "i0001.000"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Columns, 100);
    // The read above creates this work file. Its contents must match positions in the inflated
    // object, as the same offsets in the file on disk fall into compressed data.
    std::ifstream in(root / "DICOM" / "DCD.0", std::ios::binary);
    const std::vector<uint8_t> written{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(written, item);
}

}  // namespace
}  // namespace dbr
