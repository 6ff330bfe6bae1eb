// File loading: stream start, buffer capacity, completion defaults, small and large files.

#include <sys/stat.h>

#include "reader_fixture.h"

namespace dbr::testing {
namespace {

class LoaderTest : public ReaderTest {};

TEST_F(LoaderTest, StreamStart) {
    struct Case {
        std::string name;
        // Checked first: magic matters only when preamble is false.
        bool preamble;
        bool magic;
    } cases[] = {{"part10", true, true}, {"magic only", false, true}, {"bare", false, false}};
    for (const auto& c : cases) {
        DicomWriter w;
        if (c.preamble) {
            w.Preamble();
        } else if (c.magic) {
            w.Raw("DICM");
        }
        // The number of bytes before the first element, 0 for the bare stream. That element takes
        // 8 bytes of header and 2 of value, so its entry reads 10 for the bare file and 14 behind
        // the four letters alone.
        const std::size_t start = w.size();
        w.Text(0x0008, 0x0060, "CS", "OT");
        WriteImageAttributes(w, 4, 4, 8);
        DicomRecordPtr r = Read(w);
        ASSERT_TRUE(r) << c.name;
        ASSERT_FALSE(r->ElementList.empty());
        // The first element's entry: its position after its 10 bytes.
        EXPECT_EQ(r->ElementList[0].PositionText(), std::to_string(start + 10)) << c.name;
        EXPECT_EQ(r->Modality.str(), "OT");
    }
}

TEST_F(LoaderTest, TooSmallFilesAreReportedInBothAttempts) {
    // Nine bytes are too few to parse. The reader makes two attempts at a file, so the same line
    // is logged twice.
    const std::string path = SaveBytes(std::vector<uint8_t>(9, 0), "i0009.000");
    EXPECT_FALSE(reader.ReadDicomFile(path));
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"File too small / skip : " + path,
                                                    "File too small / skip : " + path}));
    // A missing file and a path with a wildcard give no record either, but they add nothing to the
    // log, which stays at two lines.
    EXPECT_FALSE(reader.ReadDicomFile((root / "missing.000").string()));
    EXPECT_FALSE(reader.ReadDicomFile((root / "i*.000").string()));
    EXPECT_EQ(program.log.size(), 2u);
}

TEST_F(LoaderTest, BufferCapacityAndHeadersPastTheBuffer) {
    struct Case {
        std::size_t fileSize;
        // Not simply the smaller of file size and 49152: the file of 600 bytes gets the full
        // capacity, while the one of 30000 gets its own size.
        uint16_t capacity;
    } cases[] = {{600, 49152}, {30000, 30000}, {100000, 49152}};
    for (const auto& c : cases) {
        // A private value of defined length fills the file up to its last element.
        DicomWriter w;
        w.FileMetaHeader({});
        WriteImageAttributes(w, 4, 4, 8);
        // The 12 bytes are the header of the explicit OB element, the 10 the closing Modality
        // element (8 of header, 2 of value). fileSize must not be below this sum, or the unsigned
        // subtraction on the next line would wrap.
        const std::size_t header = w.size() + 12 + 10;
        w.Element(0x0009, 0x1010, "OB", std::vector<uint8_t>(c.fileSize - header, 0));
        w.Text(0x0008, 0x0060, "CS", "NM");
        ASSERT_EQ(w.size(), c.fileSize);
        DicomRecordPtr r = Read(w);
        ASSERT_TRUE(r);
        EXPECT_EQ(reader.Stream.BufferSize, c.capacity) << c.fileSize;
        // In the largest file this element lies beyond the first 49152 bytes, so finding it shows
        // that the reader moved its buffer on.
        EXPECT_EQ(r->Modality.str(), "NM") << c.fileSize;
    }
}

TEST_F(LoaderTest, CompletionDefaults) {
    struct Case {
        std::string modality;
        uint16_t bitsStored;
        std::string photometric;
        uint16_t bitsAllocated;
        // Depends on the modality as well as on the bits: 12 stored bits give 4095, or 2^12 - 1,
        // for CT but 4000 for MR, and CT with 16 bits gives 4000 again.
        int32_t largest;
        uint16_t expectedBitsAllocated;
        // The files carry no window. Among these cases only the 8-bit grayscale one is given a
        // default; the others stay at 0.
        int32_t windowWidth, windowCenter;
    } cases[] = {
        {"MR", 12, "MONOCHROME2", 16, 4000, 16, 0, 0},
        {"CT", 12, "MONOCHROME2", 16, 4095, 16, 0, 0},
        {"CT", 16, "MONOCHROME2", 16, 4000, 16, 0, 0},
        {"OT", 8, "MONOCHROME2", 8, 255, 8, 256, 127},
        {"OT", 8, "RGB", 16, 255, 8, 0, 0},  // RGB of 16 bits comes back as 8, three samples
    };
    for (const auto& c : cases) {
        DicomWriter w;
        w.FileMetaHeader({});
        w.Text(0x0008, 0x0060, "CS", c.modality);
        w.US(0x0028, 0x0002, {static_cast<uint16_t>(c.photometric == "RGB" ? 3 : 1)});
        w.Text(0x0028, 0x0004, "CS", c.photometric);
        w.US(0x0028, 0x0010, {4}).US(0x0028, 0x0011, {4});
        w.US(0x0028, 0x0100, {c.bitsAllocated}).US(0x0028, 0x0101, {c.bitsStored});
        w.Text(0x0028, 0x1053, "DS", "0");
        DicomRecordPtr r = Read(w);
        ASSERT_TRUE(r);
        SCOPED_TRACE(c.modality + " " + std::to_string(c.bitsStored));
        EXPECT_EQ(r->LargestPixelValue, c.largest);
        EXPECT_EQ(r->BitsAllocated, c.expectedBitsAllocated);
        EXPECT_EQ(r->WindowWidth, c.windowWidth);
        EXPECT_EQ(r->WindowCenter, c.windowCenter);
        EXPECT_EQ(r->RescaleSlope, 1.0f);  // a slope of 0 becomes 1
        // The file has no instance number, so the reader's running count of objects takes its
        // place. The count is wider than the field, hence the cast.
        EXPECT_EQ(r->InstanceNumber, static_cast<int16_t>(reader.ObjectsRead));
    }
}

TEST_F(LoaderTest, ObjectsWithoutGeometryGiveNothingAfterBothAttempts) {
    DicomWriter w;
    w.FileMetaHeader({});
    w.Text(0x0010, 0x0010, "PN", "DOE^JOHN");
    w.US(0x0028, 0x0010, {4}).US(0x0028, 0x0011, {4});  // no Bits Allocated
    // The counter goes up by one per attempt and not per record returned, so a file that fails
    // twice moves it by 2.
    const int32_t before = reader.ObjectsRead;
    EXPECT_FALSE(Read(w));
    EXPECT_EQ(reader.ObjectsRead, before + 2);
    // The big-endian attempt does not get as far as the name.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Patient : DOE, JOHN"}));
}

TEST_F(LoaderTest, ReadOnlyFilesStayReadOnly) {
    DicomWriter w;
    w.FileMetaHeader({});
    WriteImageAttributes(w, 4, 4, 8);
    const std::string path = Save(w);
    ::chmod(path.c_str(), 0444);
    EXPECT_TRUE(reader.ReadDicomFile(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which the read must not have
    // changed.
    EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST_F(LoaderTest, FilesBeyond2GiBAreReadWithoutAllocatingTheirSize) {
    DicomWriter w;
    w.FileMetaHeader({});
    WriteImageAttributes(w, 4, 4, 8);
    // A value of almost 2 GiB up to the end of a sparse file: passed over in one move.
    const uint32_t length = 0x7FFFFFF0u;
    w.Header(0x0009, 0x1010, "OB", length);
    const std::string path = Save(w);
    // Header wrote only the element's header; the value comes from extending the file, which fills
    // it with zeros without the test holding them in memory.
    std::filesystem::resize_file(path, w.size() + uint64_t{length});
    DicomRecordPtr r = reader.ReadDicomFile(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Rows, 4);
    EXPECT_TRUE(LogLines().empty());  // not "too small"
    // The entry gives the position after the value, here the end of the file, so the number must
    // come through without being cut to 32 bits.
    EXPECT_EQ(r->ElementList.back().PositionText(), std::to_string(w.size() + uint64_t{length}));
}

TEST_F(LoaderTest, ALongRunOfZeroBytesEndsTheParse) {
    DicomWriter w;
    w.FileMetaHeader({});
    WriteImageAttributes(w, 4, 4, 8);
    // That makes 250000 empty elements, more than the reader accepts.
    w.Raw(std::vector<uint8_t>(2'000'000, 0));  // (0000,0000) elements of 8 bytes each
    DicomRecordPtr r = Read(w);
    ASSERT_TRUE(r);
    // The limit covers the whole list, the real elements at the front included. Reaching it ends
    // the parse but still yields the record, since the image attributes came first.
    EXPECT_EQ(r->ElementList.size(), DicomReader::kMaxElements);
}

}  // namespace
}  // namespace dbr::testing
