/*
 * Checks the in-memory DICOM record and its helpers: the reset to defaults, the length limit of
 * its texts, the storage behind the element list, the release of chained records and pixel blocks,
 * and the text form of a tag. Each test builds its own records and reads no file, so the tests do
 * not depend on one another.
 */
#include "dicom/record.h"

#include <gtest/gtest.h>

namespace dbr {
namespace {

TEST(RecordTest, NewRecordHasTheDefaults) {
    auto r = std::make_unique<tDIcomRec>();
    // Fields are filled first so that the checks below prove a used record is reset, not just that
    // a new one starts out right.
    r->Rows = 7;
    r->PatientID = "x";
    r->ElementList.Append(0x0010, 0x0020, "x");
    InitDicomRecord(r.get());
    EXPECT_EQ(r->TransferSyntaxUID, "1.2.840.10008.1.2");
    EXPECT_EQ(r->PlanarConfiguration, -1);
    EXPECT_EQ(r->SamplesPerPixel, 1);
    EXPECT_EQ(r->RescaleSlope, 1.0f);
    EXPECT_EQ(r->LargestPixelValue, -9999);
    EXPECT_EQ(r->Rows, 0);
    EXPECT_TRUE(r->PatientID.empty());
    EXPECT_TRUE(r->ElementList.empty());
    EXPECT_EQ(r->IconBits, nullptr);
    EXPECT_FALSE(r->Next);
    InitDicomRecord(nullptr);  // nothing happens
}

TEST(RecordTest, ShortTextsKeep255BytesLongTextsEverything) {
    const std::string text(300, 'a');
    tDIcomRec r;
    r.PatientID = text;
    r.SOPInstanceUID = text;
    EXPECT_EQ(r.PatientID.size(), 255u);
    EXPECT_EQ(r.SOPInstanceUID.size(), 300u);
    ShortText constructed(text);
    EXPECT_EQ(constructed.size(), 255u);
}

TEST(RecordTest, ElementTextsStayWhereTheyAreThroughGrowthAndMoves) {
    // Texts live in blocks of the list: many entries, a text longer than a block, and a
    // move of the whole record keep every text intact; texts are cut to 255 bytes.
    auto r = std::make_unique<tDIcomRec>();
    std::vector<std::string> values;
    for (int i = 0; i < 3000; ++i) {
        // Texts of 1 to 43 bytes: i = 0 gives "0", i = 2999 gives 39 letters and four digits. The
        // copies in values are what the moved texts are compared with.
        values.push_back(std::string(size_t(i % 40), char('a' + i % 26)) + std::to_string(i));
        r->ElementList.Append(0x0009, uint16_t(i), values.back(), "Description", i, uint8_t(i % 3));
    }
    r->ElementList.Append(0x0009, 0xFFFF, std::string(9000, 'z'));
    tDIcomRec moved = std::move(*r);
    // The source goes before the checks, because a text still pointing into the old record would
    // now dangle.
    r.reset();
    ASSERT_EQ(moved.ElementList.size(), 3001u);
    for (int i = 0; i < 3000; ++i) {
        const tElementEntry& e = moved.ElementList[size_t(i)];
        ASSERT_EQ(e.Value, values[size_t(i)]);
        ASSERT_EQ(e.Description, "Description");
        ASSERT_EQ(e.Position, i);
        ASSERT_EQ(e.Depth, i % 3);
    }
    EXPECT_EQ(moved.ElementList.back().Value, std::string(255, 'z'));
    EXPECT_EQ(moved.ElementList[0].Tag(), "09/00");
    // The first 3000 entries have an element number equal to their index, so index 0xABC (2748)
    // holds element 0x0ABC.
    EXPECT_EQ(moved.ElementList[0xABC].Tag(), "09/ABC");
}

TEST(RecordTest, FreeDicomRecord) {
    DicomRecordPtr none;
    EXPECT_FALSE(FreeDicomRecord(none));

    // A chain of three, with pixel buffers, an icon bitmap and element entries.
    DicomRecordPtr head = std::make_unique<tDIcomRec>();
    head->Next = std::make_unique<tDIcomRec>();
    head->Next->Next = std::make_unique<tDIcomRec>();
    tPixelBuffer buffer;
    ASSERT_TRUE(AllocatePixelBlock(buffer, 16));
    EXPECT_EQ(buffer.Data[15], 0);
    head->PixelBuffers.push_back(std::move(buffer));
    head->IconMemory = std::make_unique<uint8_t[]>(4);
    // IconBits is a plain pointer into the block that IconMemory owns.
    head->IconBits = head->IconMemory.get();
    head->ElementList.Append(0x0010, 0x0010, "DOE^JOHN", "Patient's Name", 20);
    EXPECT_TRUE(FreeDicomRecord(head));
    EXPECT_FALSE(head);

    // A record without icon and buffers.
    head = std::make_unique<tDIcomRec>();
    EXPECT_TRUE(FreeDicomRecord(head));
    EXPECT_FALSE(head);
}

TEST(RecordTest, PixelBlocks) {
    tPixelBuffer buffer;
    // A negative size is refused and leaves Data null, while a size of zero counts as success.
    EXPECT_FALSE(AllocatePixelBlock(buffer, -1));
    EXPECT_EQ(buffer.Data, nullptr);
    ASSERT_TRUE(AllocatePixelBlock(buffer, 0));
    ASSERT_TRUE(AllocatePixelBlock(buffer, 8));
    EXPECT_EQ(buffer.Size, 8);
    std::vector<tPixelBuffer> list;
    list.push_back(std::move(buffer));
    FreePixelBuffers(list);
    EXPECT_TRUE(list.empty());
}

TEST(RecordTest, ElementTagText) {
    // Leading zeros are dropped down to two digits: 0x0028 gives 28, 0x0002 gives 02, and 0xFFFE
    // keeps all four.
    EXPECT_EQ(ElementTagText(0x0028, 0x0010), "28/10");
    EXPECT_EQ(ElementTagText(0x0002, 0x0010), "02/10");
    EXPECT_EQ(ElementTagText(0xFFFE, 0xE000), "FFFE/E000");
    EXPECT_EQ(ElementTagText(0x7FE0, 0x0010), "7FE0/10");
    EXPECT_EQ(ElementTagText(0x0008, 0x0060), "08/60");
}

}  // namespace
}  // namespace dbr
