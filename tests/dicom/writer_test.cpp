/*
 * Compares the bytes DicomWriter produces with streams put together by hand from the dicombytes
 * helpers. Calls append to one stream, so their order is the order of the elements, and Begin and
 * End calls nest. A writer made without arguments uses explicit VRs in little endian, which the
 * expected bytes of the padding and pixel data tests rely on.
 */
#include "dicom/writer.h"

#include <gtest/gtest.h>

namespace dbr {
namespace {

using namespace dicombytes;

// Explicit encoding puts the VR and a 16-bit length after the tag, implicit encoding a 32-bit
// length alone. Big endian swaps tag, length and value but not the two VR letters.
TEST(DicomWriterTest, ElementHeadersInEachEncoding) {
    struct Case {
        ByteOrder order;
        VrEncoding encoding;
        std::string_view vr;
        std::vector<uint8_t> expected;
    } cases[] = {
        {ByteOrder::Little, VrEncoding::Explicit, "US",
         Join({Tag(0x0028, 0x0010), Vr("US"), U16(2), U16(512)})},
        {ByteOrder::Big, VrEncoding::Explicit, "US",
         Join({Tag(0x0028, 0x0010, ByteOrder::Big), Vr("US"), U16(2, ByteOrder::Big),
               U16(512, ByteOrder::Big)})},
        {ByteOrder::Little, VrEncoding::Implicit, "US",
         Join({Tag(0x0028, 0x0010), U32(2), U16(512)})},
    };
    for (const auto& c : cases) {
        DicomWriter w(c.order, c.encoding);
        // 512 is 0x0200, whose two bytes differ, so a value written in the wrong order is noticed.
        w.US(0x0028, 0x0010, {512});
        EXPECT_EQ(w.bytes(), c.expected);
    }
}

TEST(DicomWriterTest, LongExplicitHeadersAndPadding) {
    DicomWriter w;
    w.Text(0x0008, 0x0018, "UI", "1.2.3");
    w.Text(0x0010, 0x0010, "PN", "DOE");
    const uint8_t ob[] = {1, 2};
    w.Element(0x0009, 0x0010, "OB", ob);
    // Values are padded to even length, and the length counts the padding: the UI grows from 5 to
    // 6 with a zero byte, the PN from 3 to 4 with a space. OB has two zero bytes after the VR,
    // then a 32-bit length.
    EXPECT_EQ(w.bytes(), Join({Tag(0x0008, 0x0018),
                               Vr("UI"),
                               U16(6),
                               Text("1.2.3"),
                               {0},
                               Tag(0x0010, 0x0010),
                               Vr("PN"),
                               U16(4),
                               Text("DOE "),
                               Tag(0x0009, 0x0010),
                               Vr("OB"),
                               U16(0),
                               U32(2),
                               {1, 2}}));
}

TEST(DicomWriterTest, MetaHeaderHasPreambleMagicAndGroupLength) {
    DicomWriter w(ByteOrder::Big, VrEncoding::Explicit);
    w.FileMetaHeader({.transferSyntax = kExplicitBigEndian});
    const auto& b = w.bytes();
    // 144 is 128 preamble bytes, 4 of DICM and 12 of the group length element (tag 4, VR 2, length
    // 2, value 4).
    ASSERT_GT(b.size(), 144u);
    EXPECT_EQ(std::string(b.begin() + 128, b.begin() + 132), "DICM");
    // (0002,0000) UL 4, little endian, whatever the data set's order
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 132, b.begin() + 140),
              Join({Tag(0x0002, 0x0000), Vr("UL"), U16(4)}));
    uint32_t groupLength = b[140] | b[141] << 8 | b[142] << 16 | b[143] << 24;
    // The group length counts only the bytes after its own element.
    EXPECT_EQ(groupLength, b.size() - 144);
    EXPECT_EQ(w.byteOrder(), ByteOrder::Big);

    DicomWriter bare;
    bare.FileMetaHeader({.preamble = false});
    EXPECT_EQ(std::string(bare.bytes().begin(), bare.bytes().begin() + 4), "DICM");
}

TEST(DicomWriterTest, NestedSequencesOfDefinedAndUndefinedLength) {
    DicomWriter w(ByteOrder::Little, VrEncoding::Implicit);
    w.BeginSequence(0x0008, 0x1140, false);
    w.BeginItem(false);
    w.US(0x0028, 0x0010, {1});
    w.BeginSequence(0x0008, 0x1150, true);
    w.BeginItem(true);
    w.EndItem();
    w.EndSequence();
    w.EndItem();
    w.EndSequence();
    // The inner item holds 10 bytes of US plus 32 of the nested sequence (two headers and two
    // delimiters of 8 each), which gives 42; the item's own header makes it 50. Only the sequence
    // and item of undefined length are closed by delimiters.
    EXPECT_EQ(w.bytes(),
              Join({Tag(0x0008, 0x1140), U32(50), Tag(0xFFFE, 0xE000), U32(42), Tag(0x0028, 0x0010),
                    U32(2), U16(1), Tag(0x0008, 0x1150), U32(0xFFFFFFFF), Tag(0xFFFE, 0xE000),
                    U32(0xFFFFFFFF), Tag(0xFFFE, 0xE00D), U32(0), Tag(0xFFFE, 0xE0DD), U32(0)}));
}

TEST(DicomWriterTest, EncapsulatedPixelData) {
    DicomWriter w;
    w.EncapsulatedPixelData({{1, 2, 3, 4}}, std::vector<uint32_t>{0});
    // The first item is the offset table, here one 32-bit zero for a frame that starts at the
    // first fragment. The fragment follows as its own item, and a sequence delimiter ends the
    // element because its length is undefined.
    EXPECT_EQ(w.bytes(), Join({Tag(0x7FE0, 0x0010),
                               Vr("OB"),
                               U16(0),
                               U32(0xFFFFFFFF),
                               Tag(0xFFFE, 0xE000),
                               U32(4),
                               U32(0),
                               Tag(0xFFFE, 0xE000),
                               U32(4),
                               {1, 2, 3, 4},
                               Tag(0xFFFE, 0xE0DD),
                               U32(0)}));
}

}  // namespace
}  // namespace dbr
