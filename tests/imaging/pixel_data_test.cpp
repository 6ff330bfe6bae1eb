/*
 * Checks how LoadPixelData turns the pixel bytes of a file into a frame buffer in the record, and
 * which record fields it rewrites on the way; the last test tries SwapBytePairs and ShiftSamples
 * on small arrays. The load tests share one path: a fixture supplies a temporary folder and a
 * recording operator, RecordForPixels writes filler and pixel bytes to a file and returns a record
 * pointing at it, and the test sets further fields. Those fields steer the conversions, so they
 * must be set before the load. The outcome is judged by buffer bytes, changed fields, return value
 * and, in some tests, the operator's messages or the exported file.
 */
#include "dicom/pixel_data.h"

#include <gtest/gtest.h>

#include <numeric>

#include "imaging_fixture.h"

namespace dbr {
namespace {

using testing::ImagingFixture;
using testing::ReadBytes;
using testing::RecordForPixels;
using testing::Sample16;
using testing::Samples16;

// The i / 251 term keeps neighbouring rows different. With i * 7 alone the bytes would repeat
// every 256, so rows of 1024 bytes would all be equal and a wrong row order would go unnoticed.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t((i * 7 + i / 251) & 0xFF);
    return v;
}

TEST(LoadPixelDataTest, ReadsInChunksAndPutsTheLastRowFirst) {
    struct Case {
        uint16_t columns, rows, bits;
        // Expected read sizes in order, at most 131072 bytes each. 1000 x 100 samples of 2 bytes
        // are 200000 bytes, read as 131072 + 68928, so a piece may end in the middle of a
        // 2000-byte row.
        std::vector<size_t> pieces;
    } cases[] = {
        {512, 512, 16, {131072, 131072, 131072, 131072}},
        {100, 100, 8, {10000}},
        {300, 200, 16, {120000}},
        {1000, 100, 16, {131072, 68928}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
        ImagingFixture f;
        const size_t rowBytes = size_t(c.columns) * (c.bits / 8);
        const std::vector<uint8_t> pixels = Pattern(rowBytes * c.rows);
        tDIcomRec r =
            RecordForPixels(f.dir.Path() + "i1.000", c.columns, c.rows, c.bits, 1, pixels);
        std::vector<size_t> pieces;
        PixelLoadOptions options;
        options.onPieceRead = [&](size_t n) { pieces.push_back(n); };

        ASSERT_TRUE(LoadPixelData(f.program, r, 0, options));
        EXPECT_EQ(pieces, c.pieces);
        ASSERT_EQ(r.PixelBuffers.size(), 1u);
        const tPixelBuffer& b = r.PixelBuffers[0];
        EXPECT_EQ(b.Width, c.columns);
        EXPECT_EQ(b.Height, c.rows);
        EXPECT_EQ(size_t(b.Size), pixels.size());
        // Memory row 0 must equal the file's last row, memory row 1 the one before it, and so on;
        // the bytes within a row keep their order.
        for (size_t row = 0; row < c.rows; ++row) {
            ASSERT_TRUE(std::equal(b.Data + row * rowBytes, b.Data + (row + 1) * rowBytes,
                                   pixels.begin() + (c.rows - 1 - row) * rowBytes))
                << "row " << row;
        }
    }
}

TEST(LoadPixelDataTest, SampleAdjustments) {
    // Each case: a 2 x 1 image of 16-bit samples given as file bytes, the record's settings,
    // and the samples and pixel value fields after the load.
    struct Case {
        const char* name;
        std::vector<uint8_t> fileBytes;
        bool bigEndian;
        int32_t smallest, largest;
        float slope, intercept;
        std::vector<uint16_t> expected;
        int32_t expectSmallest, expectLargest;
        // With a negative smallest value the samples are raised until it becomes 0, and the
        // intercept takes up the difference as intercept + smallest * slope. For slope 2 and
        // intercept 10 that is 10 - 1024 * 2 = -2038, while the largest value becomes 3071 + 1024
        // = 4095.
        float expectIntercept;
    } cases[] = {
        {"big endian",
         {0x01, 0x02, 0x80, 0x00},
         true,
         0,
         4095,
         1.0f,
         0.0f,
         {0x0102, 0x8000},
         0,
         4095,
         0.0f},
        {"little endian",
         {0x01, 0x02, 0x80, 0x00},
         false,
         0,
         4095,
         1.0f,
         0.0f,
         {0x0201, 0x0080},
         0,
         4095,
         0.0f},
        {"smallest -1024",
         Samples16({uint16_t(-1024), 3071}),
         false,
         -1024,
         3071,
         1.0f,
         0.0f,
         {0, 4095},
         0,
         4095,
         -1024.0f},
        {"smallest -1024 big endian",
         {0xFC, 0x00, 0x0B, 0xFF},
         true,
         -1024,
         3071,
         1.0f,
         -24.0f,
         {0, 4095},
         0,
         4095,
         -1048.0f},
        {"smallest -1024 slope 2",
         Samples16({uint16_t(-1024), 0}),
         false,
         -1024,
         3071,
         2.0f,
         10.0f,
         {0, 1024},
         0,
         4095,
         10.0f - 2048.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImagingFixture f;
        // One row of two samples: the row flip leaves the order within the row alone.
        tDIcomRec r = RecordForPixels(f.dir.Path() + "i1.000", 2, 1, 16, 1, c.fileBytes);
        r.BigEndian = c.bigEndian;
        r.SmallestPixelValue = c.smallest;
        r.LargestPixelValue = c.largest;
        r.RescaleSlope = c.slope;
        r.RescaleIntercept = c.intercept;
        // Worked out before the load, which overwrites the intercept. The cast to int16_t restores
        // the sign: bytes FC 00 in big endian are 0xFC00, or -1024, which with intercept -24 gives
        // -1048. After the load the sample is 0 and the intercept -1048, the same value.
        const float before0 = float(int16_t(c.bigEndian ? (c.fileBytes[0] << 8 | c.fileBytes[1])
                                                        : (c.fileBytes[1] << 8 | c.fileBytes[0]))) *
                                  c.slope +
                              c.intercept;
        ASSERT_TRUE(LoadPixelData(f.program, r, 0));
        const uint8_t* d = r.PixelBuffers[0].Data;
        EXPECT_EQ(Sample16(d, 0), c.expected[0]);
        EXPECT_EQ(Sample16(d, 1), c.expected[1]);
        EXPECT_EQ(r.SmallestPixelValue, c.expectSmallest);
        EXPECT_EQ(r.LargestPixelValue, c.expectLargest);
        EXPECT_FLOAT_EQ(r.RescaleIntercept, c.expectIntercept);
        if (c.smallest < 0) {
            // The rescaled value of a sample is what it was before the load.
            EXPECT_FLOAT_EQ(float(Sample16(d, 0)) * r.RescaleSlope + r.RescaleIntercept, before0);
        }
    }
}

TEST(LoadPixelDataTest, ComputedRadiographyTenBitsBecomeTwelve) {
    // Only the first row meets all the conditions: modality CR, 10 bits stored, intercept -1 and
    // unsigned samples. Each later row breaks one of them and must come through unchanged.
    struct Case {
        const char* modality;
        uint16_t bitsStored;
        float intercept;
        uint8_t representation;
        uint16_t expectBits;
        int32_t expectLargest;
    } cases[] = {
        {"CR", 10, -1.0f, 0, 12, 4095}, {"CR", 10, 0.0f, 0, 10, 1023},
        {"CR", 10, -1.0f, 1, 10, 1023}, {"MR", 10, -1.0f, 0, 10, 1023},
        {"CR", 12, -1.0f, 0, 12, 1023},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.modality) + " " + std::to_string(c.bitsStored) + " " +
                     std::to_string(c.intercept) + " " + std::to_string(c.representation));
        ImagingFixture f;
        tDIcomRec r =
            RecordForPixels(f.dir.Path() + "i1.000", 2, 2, 16, 1, Samples16({1, 2, 3, 4}));
        r.Modality = c.modality;
        r.BitsStored = c.bitsStored;
        r.RescaleIntercept = c.intercept;
        r.PixelRepresentation = c.representation;
        // The largest 10-bit value. It also shows in the 12-bit row that no conversion ran, since
        // the bit count there is 12 either way.
        r.LargestPixelValue = 1023;
        ASSERT_TRUE(LoadPixelData(f.program, r, 0));
        EXPECT_EQ(r.BitsStored, c.expectBits);
        EXPECT_EQ(r.LargestPixelValue, c.expectLargest);
    }
}

TEST(LoadPixelDataTest, PlanarRgbBecomesInterleavedBlueGreenRedBottomRowFirst) {
    ImagingFixture f;
    // Planes R1..R4, G1..G4, B1..B4 with Rn = 0x10 + n, Gn = 0x20 + n, Bn = 0x30 + n.
    const std::vector<uint8_t> planes = {0x11, 0x12, 0x13, 0x14, 0x21, 0x22,
                                         0x23, 0x24, 0x31, 0x32, 0x33, 0x34};
    tDIcomRec r = RecordForPixels(f.dir.Path() + "i1.000", 2, 2, 8, 3, planes);
    // Planes of four bytes follow each other, so pixel 3 takes its blue from file byte 10, its
    // green from byte 6 and its red from byte 2. It comes first in memory because it starts the
    // bottom row.
    r.PlanarConfiguration = 1;
    ASSERT_TRUE(LoadPixelData(f.program, r, 0));
    const uint8_t* d = r.PixelBuffers[0].Data;
    EXPECT_EQ(std::vector<uint8_t>(d, d + 12),
              (std::vector<uint8_t>{0x33, 0x23, 0x13, 0x34, 0x24, 0x14,     // B3 G3 R3 B4 G4 R4
                                    0x31, 0x21, 0x11, 0x32, 0x22, 0x12}));  // B1 G1 R1 B2 G2 R2
}

TEST(LoadPixelDataTest, CompressedShortAndMissingFiles) {
    ImagingFixture f;
    const std::vector<uint8_t> pixels = Pattern(64 * 64 * 2);

    {  // a compressed object that is not decoded reads nothing and allocates no frame:
       // zeros of a small block of the frame's shape
        tDIcomRec r = RecordForPixels(f.dir.Path() + "c.000", 64, 32, 16, 1, pixels);
        // The file does hold non-zero pixel bytes, so the zeros checked below show that none of
        // them reached the buffer. The load still counts as a success.
        r.Compressed = true;
        ASSERT_TRUE(LoadPixelData(f.program, r, 0));
        const tPixelBuffer& b = r.PixelBuffers[0];
        // A quarter of each side, 64 x 32 to 16 x 8, which keeps the 2 : 1 shape in 256 bytes
        // instead of 4096.
        EXPECT_EQ(b.Width, 16);
        EXPECT_EQ(b.Height, 8);
        EXPECT_EQ(b.Size, 16 * 8 * 2);
        EXPECT_TRUE(std::all_of(b.Data, b.Data + b.Size, [](uint8_t v) { return v == 0; }));
    }
    {  // a file that ends within the pixel data: the missing part stays 0, and what was
       // read is prepared like the rest (swapped here)
        tDIcomRec r = RecordForPixels(f.dir.Path() + "s.000", 64, 64, 16, 1,
                                      std::vector<uint8_t>(pixels.begin(), pixels.begin() + 2001));
        r.BigEndian = true;
        ASSERT_TRUE(LoadPixelData(f.program, r, 0));
        const tPixelBuffer& b = r.PixelBuffers[0];
        // The file's first row is now the last row in memory.
        const uint8_t* last = b.Data + 63 * 128;
        EXPECT_EQ(last[0], pixels[1]);
        EXPECT_EQ(last[1], pixels[0]);
        // 2001 bytes hold rows 0 to 14 and 81 bytes of row 15; everything after is 0.
        size_t nonZeroRows = 0;
        for (int row = 0; row < 64; ++row) {
            const uint8_t* p = b.Data + row * 128;
            if (std::any_of(p, p + 128, [](uint8_t v) { return v != 0; }))
                ++nonZeroRows;
        }
        // File rows 0 to 15, which the flip puts in memory rows 48 to 63.
        EXPECT_EQ(nonZeroRows, 16u);
        // File row 15 lies in memory row 63 - 15 = 48. Its 81 bytes end on half a sample, and the
        // swap moves that last byte from index 80 to 81, so the zeros are certain only from index
        // 82.
        EXPECT_TRUE(std::all_of(b.Data + 48 * 128 + 82, b.Data + 49 * 128,
                                [](uint8_t v) { return v == 0; }));
    }
    {  // a pixel data offset beyond the end of the file: all zeros
        tDIcomRec r = RecordForPixels(f.dir.Path() + "o.000", 64, 64, 16, 1, pixels);
        // The file has only 132 + 8192 bytes. Reading nothing at all is treated like a short file,
        // not as a failure.
        r.PixelDataOffset = 1 << 30;
        ASSERT_TRUE(LoadPixelData(f.program, r, 0));
        const tPixelBuffer& b = r.PixelBuffers[0];
        EXPECT_TRUE(std::all_of(b.Data, b.Data + b.Size, [](uint8_t v) { return v == 0; }));
    }
    {  // a missing file: false, with the zero-filled buffer in the record
        tDIcomRec r = RecordForPixels(f.dir.Path() + "m.000", 64, 64, 16, 1, pixels);
        r.FileName = f.dir.Path() + "missing.000";
        EXPECT_FALSE(LoadPixelData(f.program, r, 0));
        ASSERT_EQ(r.PixelBuffers.size(), 1u);
        const tPixelBuffer& b = r.PixelBuffers[0];
        EXPECT_TRUE(std::all_of(b.Data, b.Data + b.Size, [](uint8_t v) { return v == 0; }));
    }
    // The fixture is shared by all four blocks, so this covers each of them: even the missing file
    // is reported by the return value alone.
    EXPECT_TRUE(f.ui.messages.empty());
}

TEST(LoadPixelDataTest, FramesTooLargeAreTheOutOfMemoryCase) {
    struct Case {
        uint16_t columns, rows, bits, samples;
        // The second limit lies far above the frame's 4294836225 bytes, so the refusal has to come
        // from the buffer's int32_t size. The third is one byte below the frame's 524288.
        uint64_t limit;
    } cases[] = {
        {65535, 65535, 16, 3, uint64_t(1) << 30},  // 25 GB claimed by a header
        {65535, 65535, 8, 1, uint64_t(1) << 40},   // above what a buffer can hold
        {512, 512, 16, 1, 512 * 512 * 2 - 1},      // just above a configured limit
    };
    for (const Case& c : cases) {
        // The whole message list is compared below, so a fixture shared between cases would
        // already hold two messages in the second one.
        ImagingFixture f;
        // Four pixel bytes are enough, because the frame size follows from the record's geometry
        // and not from the file's length.
        tDIcomRec r = RecordForPixels(f.dir.Path() + "i1.000", c.columns, c.rows, c.bits, c.samples,
                                      {1, 2, 3, 4});
        PixelLoadOptions options;
        options.maxFrameBytes = c.limit;
        EXPECT_FALSE(LoadPixelData(f.program, r, 0, options));
        // Unlike a missing file, a refused frame leaves no buffer behind.
        EXPECT_TRUE(r.PixelBuffers.empty());
        EXPECT_EQ(f.ui.MessageTexts(), std::vector<std::string>{"Zuwenig Speicher (2)"});
    }
}

TEST(LoadPixelDataTest, RawExportCopiesTheBytesToAWorkFile) {
    ImagingFixture f;
    const std::vector<uint8_t> pixels = Pattern(4 * 3 * 2);
    tDIcomRec r = RecordForPixels(f.dir.Path() + "i1.000", 4, 3, 16, 1, pixels);
    r.RawPixelExport = true;
    // Set to show that raw export bypasses the conversions: the buffer below is neither swapped
    // nor flipped.
    r.BigEndian = true;
    ASSERT_TRUE(LoadPixelData(f.program, r, 0));
    EXPECT_EQ(ReadBytes(f.program.dirs.DicomDir + "tmp123.dat"), pixels);
    const tPixelBuffer& b = r.PixelBuffers[0];
    EXPECT_EQ(std::vector<uint8_t>(b.Data, b.Data + b.Size), pixels);  // untouched

    // A second frame past the end of the file exports nothing, replacing the file.
    ASSERT_TRUE(LoadPixelData(f.program, r, 5));
    EXPECT_TRUE(ReadBytes(f.program.dirs.DicomDir + "tmp123.dat").empty());
    // The second load appended its buffer, so a position in PixelBuffers is not a frame number:
    // frame 5 sits at index 1.
    EXPECT_EQ(r.PixelBuffers.size(), 2u);
}

TEST(LoadPixelDataTest, EightBitBigEndianDataKeepsItsByteOrder) {
    ImagingFixture f;
    const std::vector<uint8_t> pixels = Pattern(4 * 2);
    tDIcomRec r = RecordForPixels(f.dir.Path() + "b8.000", 4, 2, 8, 1, pixels);
    // Swapping pairs here would exchange neighbouring pixels, since each sample is a single byte.
    r.BigEndian = true;
    ASSERT_TRUE(LoadPixelData(f.program, r, 0));
    const tPixelBuffer& b = r.PixelBuffers[0];
    // Rows come bottom row first; within a row the samples stay in file order.
    EXPECT_EQ(std::vector<uint8_t>(b.Data, b.Data + 4),
              std::vector<uint8_t>(pixels.begin() + 4, pixels.end()));
    EXPECT_EQ(std::vector<uint8_t>(b.Data + 4, b.Data + 8),
              std::vector<uint8_t>(pixels.begin(), pixels.begin() + 4));
}

// Signed 8-bit samples are shown as unsigned ones are, -128 black and 127 white;
// fewer stored bits are sign-extended first.
TEST(LoadPixelDataTest, SignedEightBitSamplesStartAtTheirTypesSmallest) {
    struct Case {
        const char* name;
        uint16_t bitsStored;
        std::vector<uint8_t> stored;
        // Expected values are the sign-extended sample plus 128. With 7 bits, 0x40 is -64 and
        // gives 64, 0x7F is -1 and gives 127, and 0x3F is 63 and gives 191.
        std::vector<uint8_t> shown;
    } cases[] = {
        {"8 bits", 8, {0x80, 0xFF, 0x00, 0x7F}, {0, 127, 128, 255}},
        {"7 bits", 7, {0x40, 0x7F, 0x00, 0x3F}, {64, 127, 128, 191}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImagingFixture f;
        tDIcomRec r = RecordForPixels(f.dir.Path() + "s8.000", 4, 1, 8, 1, c.stored);
        r.PixelRepresentation = 1;
        r.BitsStored = c.bitsStored;
        // The sign bit is the top stored bit: bit 6 for 7-bit samples.
        r.HighBit = static_cast<int16_t>(c.bitsStored - 1);
        ASSERT_TRUE(LoadPixelData(f.program, r, 0));
        const tPixelBuffer& b = r.PixelBuffers[0];
        EXPECT_EQ(std::vector<uint8_t>(b.Data, b.Data + 4), c.shown);
        // The samples are unsigned after the load, and the intercept of -128 takes the added 128
        // back out: at slope 1, a shown 64 still means -64.
        EXPECT_EQ(r.PixelRepresentation, 0);
        EXPECT_FLOAT_EQ(r.RescaleIntercept, -128.0f);
    }
}

TEST(PixelHelpersTest, SwapAndShift) {
    std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
    // With an odd count the last byte has no partner and stays in place.
    SwapBytePairs(bytes.data(), 5);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{2, 1, 4, 3, 5}));
    // A zero count and a null pointer must both be accepted and change nothing.
    SwapBytePairs(bytes.data(), 0);
    SwapBytePairs(nullptr, 4);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{2, 1, 4, 3, 5}));

    std::vector<uint8_t> samples = Samples16({uint16_t(-1024), 3071, uint16_t(-1), 32767});
    // The count is in bytes, 8 for these four samples, and the last argument is subtracted, so
    // -1024 adds 1024. The sum wraps at 16 bits, taking 0xFFFF to 1023, and is not clamped to the
    // signed range: 32767 becomes 33791.
    ShiftSamples(samples.data(), std::ptrdiff_t(samples.size()), -1024);
    EXPECT_EQ(samples, Samples16({0, 4095, 1023, uint16_t(32767 + 1024)}));
}

}  // namespace
}  // namespace dbr
