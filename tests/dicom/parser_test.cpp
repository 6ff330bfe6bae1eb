// The element stream parser, through whole files written with the project's writer.

#include <fstream>

#include "reader_fixture.h"

namespace dbr::testing {
namespace {

using namespace dicombytes;

// Each test builds a byte stream with a DicomWriter, hands it to Read and compares the returned
// record, its ElementList and sometimes the files left under root. A null record is itself an
// expected result where the stream gives no usable image geometry. Tables of cases run one stream
// layout through several encodings, so a change in the parser has to hold for each byte order and
// VR form listed. Expected offsets are computed from w.size(), which makes the order of the writer
// calls part of the expectation.
class ParserTest : public ReaderTest {
  protected:
    // A missing file gives an empty vector, because getline fails at once on a stream that did not
    // open. A test that means "no file was written" therefore checks exists() instead.
    std::vector<std::string> DicomList() const {
        std::ifstream in(root / "DicomList.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            // Strips the CR of a CRLF line, which would otherwise defeat comparisons at the end of
            // a line such as ends_with(" -1"). Blank lines stay in the result and count towards
            // its size.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(ParserTest, TransferSyntaxesOfFilesWithMetaHeader) {
    struct Case {
        std::string_view syntax;
        ByteOrder order;
        VrEncoding encoding;
        std::string finalSyntax;
        bool bigEndian;
    } cases[] = {
        {kExplicitLittleEndian, ByteOrder::Little, VrEncoding::Explicit, "1.2.840.10008.1.2.1",
         false},
        {kImplicitLittleEndian, ByteOrder::Little, VrEncoding::Implicit, "1.2.840.10008.1.2",
         false},
        {kExplicitBigEndian, ByteOrder::Big, VrEncoding::Explicit, "1.2.840.10008.1.2.2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.syntax);
        DicomWriter w;
        w.FileMetaHeader({.transferSyntax = c.syntax});
        // The switch comes after the meta header, because DICOM keeps that group in explicit
        // little endian whatever the syntax of the data set is.
        w.SetEncoding(c.order, c.encoding);
        w.Text(0x0010, 0x0010, "PN", "DOE^JOHN");
        WriteImageAttributes(w, 64, 64);
        // Taken before PixelData makes the stream grow. The value starts after its header: tag 4,
        // VR 2, reserved 2 and length 4 make 12 bytes in explicit VR, while tag 4 and length 4
        // make 8 in implicit VR.
        const std::size_t pixelOffset = w.size() + (c.encoding == VrEncoding::Explicit ? 12 : 8);
        w.PixelData(std::vector<uint8_t>(64 * 64 * 2, 7));
        DicomRecordPtr r = Read(w);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->TransferSyntaxUID, c.finalSyntax);
        EXPECT_EQ(r->BigEndian, c.bigEndian);
        EXPECT_EQ(r->Rows, 64);
        EXPECT_EQ(r->BitsAllocated, 16);
        EXPECT_EQ(r->PixelDataOffset, static_cast<int32_t>(pixelOffset));
        const tElementEntry* name = Entry(*r, "10/10");
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->Value, "DOE^JOHN");
        EXPECT_EQ(name->Description, "Patient's Name");
        // Pixel data is the last entry, listed with an empty value. Its position is the end of the
        // value, not the start: pixelOffset + 8192 here, which equals the size of the whole
        // stream.
        const tElementEntry& pixels = r->ElementList.back();
        EXPECT_EQ(pixels.Tag(), "7FE0/10");
        EXPECT_EQ(pixels.Value, "");
        EXPECT_EQ(pixels.PositionText(), std::to_string(w.size()));
    }
}

// No meta header names a syntax in these streams, so the reported syntax and byte order can only
// come from the way the elements themselves read.
TEST_F(ParserTest, BareStreamsAndTheBigEndianSecondAttempt) {
    struct Case {
        ByteOrder order;
        VrEncoding encoding;
        std::string finalSyntax;
    } cases[] = {
        {ByteOrder::Little, VrEncoding::Implicit, "1.2.840.10008.1.2"},
        {ByteOrder::Little, VrEncoding::Explicit, "1.2.840.10008.1.2.1"},
        {ByteOrder::Big, VrEncoding::Explicit, "1.2.840.10008.1.2.2"},
    };
    for (const auto& c : cases) {
        DicomWriter w(c.order, c.encoding);
        w.UL(0x0008, 0x0000, {40});  // a group length of 4 bytes first
        w.Text(0x0008, 0x0060, "CS", "CT");
        WriteImageAttributes(w, 8, 8);
        // Far more than the 8 * 8 * 2 = 128 bytes that the attributes call for; a surplus in the
        // pixel value must not cost the record.
        w.PixelData(std::vector<uint8_t>(8000, 1));
        DicomRecordPtr r = Read(w);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->TransferSyntaxUID, c.finalSyntax);
        EXPECT_EQ(r->BigEndian, c.order == ByteOrder::Big);
        EXPECT_EQ(r->Rows, 8);
        EXPECT_EQ(r->Modality.str(), "CT");
    }
}

TEST_F(ParserTest, ValuesHandedToInterpretation) {
    DicomWriter w;
    w.FileMetaHeader({});
    w.SS(0x0028, 0x0106, {-1});           // SS 0xFFFF: -1
    w.Text(0x0028, 0x1052, "DS", "0.5");  // DS: text kept, numeric 0
    w.Text(0x0020, 0x0013, "IS", "12 ");  // IS "12 ": 12
    // UT and UR carry a 32-bit length after two reserved bytes.
    w.Raw(Join({Tag(0x0018, 0x9999), Vr("UT"), U16(0), U32(4), Text("TEXT")}));
    w.Raw(Join({Tag(0x0018, 0x999A), Vr("UR"), U16(0), U32(6), Text("http:/")}));
    w.BeginSequence(0x0008, 0x1140, false);  // defined length: skipped whole
    w.BeginItem(false).US(0x0028, 0x0010, {999}).EndItem();
    w.EndSequence();
    // Written after the skipped sequence, so these attributes are found only if the skip ends
    // exactly on the next element.
    WriteImageAttributes(w, 4, 4);
    DicomRecordPtr r = Read(w);
    ASSERT_TRUE(r);
    EXPECT_EQ(Entry(*r, "28/106")->Value, "-1");
    // The sign matters: the same two bytes taken as unsigned would give 65535.
    EXPECT_EQ(r->SmallestPixelValue, -1);
    EXPECT_EQ(Entry(*r, "28/1052")->Value, "0.5");
    // The element's numeric value is 0 for a DS, so the 0.5 has to come from the kept text.
    EXPECT_FLOAT_EQ(r->RescaleIntercept, 0.5f);
    EXPECT_EQ(r->InstanceNumber, 12);
    EXPECT_EQ(Entry(*r, "18/9999")->Value, "TEXT");
    EXPECT_EQ(Entry(*r, "18/999A")->Value, "http:/");
    EXPECT_EQ(r->Rows, 4);  // not the 999 of the skipped sequence
}

// Numbers that the record takes from an element also come from a text value (an IS or
// DS where a US is usual): the parse converts such texts for exactly these elements.
TEST_F(ParserTest, NumbersGivenAsTextReachTheRecord) {
    DicomWriter w;
    w.FileMetaHeader({});
    // The texts carry padding on either side, a leading space here and a trailing one in "3 "
    // below; neither may spoil the conversion.
    w.Text(0x0020, 0x0013, "IS", " 7");
    w.Text(0x0028, 0x0002, "IS", "1");
    w.Text(0x0028, 0x0006, "IS", "1");
    w.Text(0x0028, 0x0008, "IS", "3 ");
    w.Text(0x0028, 0x0010, "IS", "6");
    w.Text(0x0028, 0x0011, "IS", "5");
    w.Text(0x0028, 0x0100, "IS", "16");
    w.Text(0x0028, 0x0101, "IS", "12");
    w.Text(0x0028, 0x0102, "IS", "11");
    w.Text(0x0028, 0x0103, "IS", "1");
    w.Text(0x0028, 0x0106, "IS", "-20");
    w.Text(0x0028, 0x0107, "IS", "900");
    w.Text(0x0028, 0x1050, "DS", "40");
    w.Text(0x0028, 0x1051, "DS", "400");
    // The bytes of one frame, 6 rows * 5 columns * 2 = 60, although three frames are declared. The
    // record is expected all the same.
    w.PixelData(std::vector<uint8_t>(6 * 5 * 2, 1));
    DicomRecordPtr r = Read(w);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->InstanceNumber, 7);
    EXPECT_EQ(r->SamplesPerPixel, 1);
    EXPECT_EQ(r->PlanarConfiguration, 1);
    EXPECT_EQ(r->NumberOfFrames, 3);
    EXPECT_EQ(r->Rows, 6);
    EXPECT_EQ(r->Columns, 5);
    EXPECT_EQ(r->BitsAllocated, 16);
    EXPECT_EQ(r->BitsStored, 12);
    EXPECT_EQ(r->HighBit, 11);
    EXPECT_EQ(r->PixelRepresentation, 1);
    EXPECT_EQ(r->SmallestPixelValue, -20);
    EXPECT_EQ(r->LargestPixelValue, 900);
    EXPECT_EQ(r->WindowCenter, 40);
    EXPECT_EQ(r->WindowWidth, 400);
}

TEST_F(ParserTest, UnknownTextInAnImplicitStreamIsHandedOverAsText) {
    DicomWriter w(ByteOrder::Little, VrEncoding::Implicit);
    WriteImageAttributes(w, 4, 4);
    // A private element in an implicit stream has neither a VR in the bytes nor one given here, so
    // the parser must choose how to present the 40 bytes.
    w.RawText(0x0009, 0x1010, "", std::string(40, 'z'));
    // Follows the private value so that a wrong length for it would show as a lost
    // PixelRepresentation.
    w.US(0x0028, 0x0103, {1});
    DicomRecordPtr r = Read(w);
    ASSERT_TRUE(r);
    EXPECT_EQ(Entry(*r, "09/1010")->Value, std::string(40, 'z'));
    EXPECT_EQ(r->PixelRepresentation, 1);
}

TEST_F(ParserTest, Palettes) {
    std::vector<uint16_t> red(256), green(256), blue(256);
    for (int i = 0; i < 256; ++i) {
        // The three ramps differ so that swapped tables or swapped bytes show up: red[255] is
        // 0xFF00, green[17] is 0x0011 and blue[0] is 0xFFFF. The largest red value, 255 * 256 =
        // 65280, still fits 16 bits.
        red[i] = static_cast<uint16_t>(i * 256);
        green[i] = static_cast<uint16_t>(i);
        blue[i] = static_cast<uint16_t>(65535 - i);
    }
    struct Case {
        // Element number of the red table; green and blue are written at the next two numbers.
        uint16_t firstElement;
        VrEncoding encoding;
        // Concerns only the HasPalette mark. The tables themselves are expected to be filled in
        // every case, also where this is false.
        bool hasPalette;
    } cases[] = {
        {0x1201, VrEncoding::Implicit, true},   // the dictionary's SS
        {0x1211, VrEncoding::Implicit, false},  // OW fills the tables without the mark
        {0x1211, VrEncoding::Explicit, false},
        {0x1201, VrEncoding::Explicit, true},  // OW as explicit-VR files write them
    };
    for (const auto& c : cases) {
        DicomWriter w(ByteOrder::Little, c.encoding);
        WriteImageAttributes(w, 4, 4, 8);
        const std::string_view vr = c.encoding == VrEncoding::Explicit ? "OW" : "";
        w.Words(0x0028, c.firstElement, vr, red);
        w.Words(0x0028, c.firstElement + 1, vr, green);
        w.Words(0x0028, c.firstElement + 2, vr, blue);
        // Placed after the group 0028 tables against ascending tag order, so that reading it
        // depends on all three tables having been consumed at their full 512 bytes each.
        w.Text(0x0008, 0x0060, "CS", "US");
        DicomRecordPtr r = Read(w);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->HasPalette, c.hasPalette) << c.firstElement;
        EXPECT_EQ(r->RedLut[255], 255 * 256);
        EXPECT_EQ(r->GreenLut[17], 17);
        EXPECT_EQ(r->BlueLut[0], 65535);
        EXPECT_EQ(r->Modality.str(), "US");  // the stream goes on after the tables
    }
}

TEST_F(ParserTest, SequencesOfUndefinedLengthAreParsedAndTheirItemsListed) {
    // The same stream is read under two modalities, because the item list is expected for MR and
    // must not be written for CR. MR runs first, so its list has to be gone before the CR pass.
    for (std::string modality : {"MR", "CR"}) {
        DicomWriter w;
        w.FileMetaHeader({});
        w.Text(0x0008, 0x0060, "CS", modality);
        w.BeginSequence(0x0008, 0x1140);
        w.BeginItem().Text(0x0008, 0x1150, "UI", "1.2.3").EndItem();
        w.BeginItem().Text(0x0008, 0x1155, "UI", "1.2.4").EndItem();
        w.EndSequence();
        WriteImageAttributes(w, 4, 4);
        DicomRecordPtr r = Read(w);
        ASSERT_TRUE(r);
        // The UID has five characters and is padded with a NUL to an even length. The entry keeps
        // that pad, so the expected string is built with an explicit length of 6; a plain literal
        // would stop at the NUL.
        EXPECT_EQ(Entry(*r, "08/1155")->Value, std::string("1.2.4\0", 6));
        if (modality == "CR") {
            EXPECT_FALSE(std::filesystem::exists(root / "DicomList.txt"));
        } else {
            std::vector<std::string> list = DicomList();
            // One line for each of the two items; the delimiters add none.
            ASSERT_EQ(list.size(), 2u);
            // An undefined length is 0xFFFFFFFF, which reads as -1 in a signed 32-bit number. The
            // item's description below shows the same length in both forms.
            EXPECT_TRUE(list[0].ends_with(" -1")) << list[0];
            const tElementEntry* item = Entry(*r, "FFFE/E000");
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->Description, "Item(-1/FFFFFFFF)");
            // Without this the CR pass would find the file of the MR pass and fail its check for
            // absence.
            std::filesystem::remove(root / "DicomList.txt");
        }
    }
}

TEST_F(ParserTest, CompressedPixelDataGoesToItemFiles) {
    DicomWriter w;
    w.FileMetaHeader({.transferSyntax = kJpegBaseline});
    WriteImageAttributes(w, 100, 100, 8);
    // Sizes chosen around the 100 * 100 = 10000 bytes of the image: 5000 and 6000 fit, 20000 does
    // not. The distinct lengths also tell the item files apart.
    std::vector<std::vector<uint8_t>> fragments = {std::vector<uint8_t>(5000, 1),
                                                   std::vector<uint8_t>(6000, 2),
                                                   std::vector<uint8_t>(20000, 3)};
    w.EncapsulatedPixelData(fragments);
    // Stands for a leftover of an earlier read, which the new read must remove although it writes
    // no item 7 itself. The temporary stream closes at the end of the statement, so the file is
    // complete before Read starts.
    std::ofstream(root / "DICOM" / "DCD.7") << "old";
    DicomRecordPtr r = Read(w);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Compressed);
    // Encapsulated data has no single run of native samples to point at, so the offset stays 0 and
    // the pixels are found in the item files.
    EXPECT_EQ(r->PixelDataOffset, 0);
    // The record names explicit little endian, the encoding of the data set, not the JPEG syntax
    // of the meta header. Compressed is what tells the two apart.
    EXPECT_EQ(r->TransferSyntaxUID, "1.2.840.10008.1.2.1");
    // The empty offset table is an item too: one line for it and three for the fragments.
    EXPECT_EQ(DicomList().size(), 4u);
    EXPECT_FALSE(std::filesystem::exists(root / "DICOM" / "DCD.0"));  // empty offset table
    EXPECT_FALSE(std::filesystem::exists(root / "DICOM" / "DCD.7"));
    // Item files are numbered with the offset table as 0, so DCD.1 holds fragments[0].
    for (int i = 1; i <= 3; ++i) {
        auto path = root / "DICOM" / ("DCD." + std::to_string(i));
        ASSERT_TRUE(std::filesystem::exists(path));
        // Each item whole, also the one longer than the 100 x 100 item buffer.
        EXPECT_EQ(std::filesystem::file_size(path), fragments[i - 1].size());
    }
}

// The stream has pixel items but no rows or columns. The outcome is no record, and no item file
// may be left behind either.
TEST_F(ParserTest, ItemsOfAnObjectWithoutGeometryAreNotExtracted) {
    DicomWriter w;
    w.FileMetaHeader({.transferSyntax = kJpegBaseline});
    w.EncapsulatedPixelData({std::vector<uint8_t>(5000, 1)});
    EXPECT_FALSE(Read(w));
    EXPECT_FALSE(std::filesystem::exists(root / "DICOM" / "DCD.1"));
}

TEST_F(ParserTest, IconImageSequenceIsPassedOver) {
    // 16 x 16, and the common 64 x 64 icon of 4096 bytes, in an icon image sequence of
    // undefined length (or defined, in the last case) before the image's own attributes.
    struct Case {
        // Used for both rows and columns of the icon, and its square is the byte count of the
        // icon's pixel value.
        uint16_t icon;
        VrEncoding encoding;
        bool undefinedLength;
    } cases[] = {
        {16, VrEncoding::Explicit, true},
        {64, VrEncoding::Explicit, true},
        {64, VrEncoding::Implicit, true},
        {128, VrEncoding::Explicit, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.icon);
        DicomWriter w;
        w.FileMetaHeader({.transferSyntax = c.encoding == VrEncoding::Explicit
                                                ? kExplicitLittleEndian
                                                : kImplicitLittleEndian});
        w.SetEncoding(ByteOrder::Little, c.encoding);
        w.Text(0x0008, 0x0060, "CS", "MR");
        w.BeginSequence(0x0088, 0x0200, c.undefinedLength);
        w.BeginItem(c.undefinedLength);
        // These are the same tags that the main image uses, so only their place inside an item
        // marks them as the icon's.
        w.US(0x0028, 0x0010, {c.icon}).US(0x0028, 0x0011, {c.icon});
        // This has the pixel data tag as well. Native pixel data of the object ends the parse, so
        // taking the icon for the image would stop before the real attributes and give the wrong
        // offset.
        w.PixelData(std::vector<uint8_t>(std::size_t{c.icon} * c.icon, 0),
                    c.encoding == VrEncoding::Explicit ? "OB" : "");
        w.EndItem();
        w.EndSequence();
        WriteImageAttributes(w, 64, 64);
        w.Text(0x0010, 0x0020, "LO", "AFTER");
        w.PixelData(std::vector<uint8_t>(64 * 64 * 2, 0));
        DicomRecordPtr r = Read(w);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Rows, 64);
        EXPECT_EQ(r->Columns, 64);
        EXPECT_EQ(r->PatientID.str(), "AFTER");
        // The image's pixel value is the last thing in the stream, so its start is the size minus
        // 64 * 64 * 2 = 8192. An offset into the icon would be smaller.
        EXPECT_EQ(r->PixelDataOffset, static_cast<int32_t>(w.size() - 64 * 64 * 2));
    }
}

TEST_F(ParserTest, UnValuesCarryAThirtyTwoBitLength) {
    // A converter that writes the data set as UN: every value must read as itself, and a
    // UN value of 64 KiB or more must not misalign what follows, in either byte order.
    struct Case {
        ByteOrder order;
        std::string_view syntax;
        // Length in bytes of an extra private UN value; 0 leaves the element out. 70000 does not
        // fit 16 bits: cut to 16 bits it would read as 70000 - 65536 = 4464, and the next header
        // would be sought inside the value.
        std::size_t longValue;
    } cases[] = {
        {ByteOrder::Little, kExplicitLittleEndian, 0},
        {ByteOrder::Little, kExplicitLittleEndian, 70000},
        {ByteOrder::Big, kExplicitBigEndian, 0},
        {ByteOrder::Big, kExplicitBigEndian, 70000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.syntax) + " " + std::to_string(c.longValue));
        DicomWriter w;
        w.FileMetaHeader({.transferSyntax = c.syntax});
        w.SetEncoding(c.order, VrEncoding::Explicit);
        w.RawText(0x0008, 0x0060, "UN", "RTDOSE");
        if (c.longValue > 0) {
            w.Element(0x0009, 0x1001, "UN", std::vector<uint8_t>(c.longValue, 'x'));
        }
        w.RawText(0x0010, 0x0010, "UN", "Lastname^Firstname");
        w.RawText(0x0010, 0x0020, "UN", "id11111 ");
        WriteImageAttributes(w, 4, 4);
        w.PixelData(std::vector<uint8_t>(32, 1));
        DicomRecordPtr r = Read(w);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Modality.str(), "RTDOSE");
        // The record's name has the caret turned into a comma and a space, and the ID below loses
        // its trailing space.
        EXPECT_EQ(r->PatientName.str(), "Lastname, Firstname");
        EXPECT_EQ(r->PatientID.str(), "id11111");
        EXPECT_EQ(Entry(*r, "08/60")->Value, "RTDOSE");
        EXPECT_EQ(r->Rows, 4);
        EXPECT_EQ(r->PixelDataOffset, static_cast<int32_t>(w.size() - 32));
    }
}

TEST_F(ParserTest, UnSequenceOfUndefinedLengthIsReadAsImplicitLittleEndian) {
    for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
        DicomWriter w;
        w.FileMetaHeader({.transferSyntax = order == ByteOrder::Big ? kExplicitBigEndian
                                                                    : kExplicitLittleEndian});
        w.SetEncoding(order, VrEncoding::Explicit);
        w.RawText(0x0010, 0x0020, "LO", "OWN-ID");
        // A private sequence written as UN: its items hold implicit little-endian elements.
        DicomWriter inner(ByteOrder::Little, VrEncoding::Implicit);
        // The same tag as the object's own ID, so this also checks that a nested value does not
        // replace it.
        inner.Text(0x0010, 0x0020, "", "OTHER-ID");
        inner.Text(0x0008, 0x0060, "", "MR");
        // Only this header follows the byte order of the surrounding data set; the item tags and
        // lengths after it are little endian in both passes.
        w.Raw(Join({Tag(0x0011, 0x1010, order), Vr("UN"), U16(0), U32(0xFFFFFFFF, order)}));
        w.Raw(Join({Tag(0xFFFE, 0xE000), U32(0xFFFFFFFF)}));
        w.Raw(inner.bytes());
        // Closes the item and then the sequence, each with a zero length. From here the parser
        // must return to explicit VR in the outer byte order, or the attributes and pixel data
        // that follow are misread.
        w.Raw(Join({Tag(0xFFFE, 0xE00D), U32(0), Tag(0xFFFE, 0xE0DD), U32(0)}));
        WriteImageAttributes(w, 4, 4);
        w.PixelData(std::vector<uint8_t>(32, 1));
        DicomRecordPtr r = Read(w);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->PatientID.str(), "OWN-ID");
        EXPECT_EQ(r->Modality.str(), "MR");  // only inside the item: taken
        EXPECT_EQ(r->Rows, 4);
        EXPECT_EQ(r->Columns, 4);
        EXPECT_EQ(r->PixelDataOffset, static_cast<int32_t>(w.size() - 32));
    }
}

TEST_F(ParserTest, ElementsInsideItemsNeverReplaceTheObjectsOwn) {
    struct Case {
        const char* name;
        VrEncoding encoding;
        // Both orders are needed: a nested value that comes later must not overwrite the own one,
        // and one that comes first must give way to it.
        bool sequenceFirst;  // the sequence comes before the object's own element
        uint16_t sequenceGroup, sequenceElement;
        uint16_t group, element;
        std::string_view vr;
    } cases[] = {
        {"Other Patient IDs after the ID", VrEncoding::Explicit, false, 0x0010, 0x1002, 0x0010,
         0x0020, "LO"},
        {"Request Attributes after the study", VrEncoding::Explicit, false, 0x0040, 0x0275, 0x0020,
         0x000D, "UI"},
        {"a related series before the study", VrEncoding::Explicit, true, 0x0008, 0x1250, 0x0020,
         0x000D, "UI"},
        {"Other Patient IDs, implicit", VrEncoding::Implicit, false, 0x0010, 0x1002, 0x0010, 0x0020,
         "LO"},
        {"a related series, implicit", VrEncoding::Implicit, true, 0x0008, 0x1250, 0x0020, 0x000D,
         "UI"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DicomWriter w;
        w.FileMetaHeader({.transferSyntax = c.encoding == VrEncoding::Explicit
                                                ? kExplicitLittleEndian
                                                : kImplicitLittleEndian});
        w.SetEncoding(ByteOrder::Little, c.encoding);
        const std::string_view vr = c.encoding == VrEncoding::Explicit ? c.vr : "";
        // Writes two items with different values for the tested tag, at whatever point of the
        // stream it is called. Captures by reference, so it appends to the w of this case.
        auto sequence = [&] {
            w.BeginSequence(c.sequenceGroup, c.sequenceElement);
            w.BeginItem().Text(c.group, c.element, vr, "999.1").EndItem();
            w.BeginItem().Text(c.group, c.element, vr, "999.2").EndItem();
            w.EndSequence();
        };
        if (c.sequenceFirst) {
            sequence();
        }
        w.Text(c.group, c.element, vr, "1.2.3");
        if (!c.sequenceFirst) {
            sequence();
        }
        WriteImageAttributes(w, 4, 4);
        w.PixelData(std::vector<uint8_t>(32, 1));
        DicomRecordPtr r = Read(w);
        ASSERT_TRUE(r);
        // The group selects the record field: 0x0010 means the patient ID and anything else the
        // study UID. A case with another tag needs its own branch here.
        const std::string own = c.group == 0x0010 ? r->PatientID.str() : r->StudyInstanceUID.str();
        EXPECT_EQ(own, "1.2.3");
        // Entries inside items are told apart by their depth.
        int nested = 0, topLevel = 0;
        for (const tElementEntry& e : r->ElementList) {
            if (e.Tag() == ElementTagText(c.group, c.element)) {
                (e.Depth > 0 ? nested : topLevel) += 1;
                // Compares only the start of the value, since an odd-length UID such as "1.2.3"
                // carries a pad byte in its entry.
                EXPECT_EQ(e.Depth > 0, e.Value.starts_with("999")) << e.Value;
            }
        }
        EXPECT_EQ(topLevel, 1);
        EXPECT_EQ(nested, 2);
        EXPECT_EQ(r->Rows, 4);
    }
}

TEST_F(ParserTest, ValuesOnlyItemsCarryAreTaken) {
    // Window values inside the functional groups of an enhanced multi-frame object.
    DicomWriter w;
    w.FileMetaHeader({});
    WriteImageAttributes(w, 4, 4);
    w.BeginSequence(0x5200, 0x9229);
    w.BeginItem();
    // A sequence within an item of the outer one, so the window values lie two levels down, which
    // is the Depth expected below.
    w.BeginSequence(0x0028, 0x9132);
    w.BeginItem().Text(0x0028, 0x1050, "DS", "40").Text(0x0028, 0x1051, "DS", "400").EndItem();
    w.EndSequence();
    w.EndItem();
    w.EndSequence();
    w.PixelData(std::vector<uint8_t>(32, 1));
    DicomRecordPtr r = Read(w);
    ASSERT_TRUE(r);
    // With no window values at the top level, the nested ones do reach the record; being nested
    // only keeps a value from replacing the object's own.
    EXPECT_EQ(r->WindowCenter, 40);
    EXPECT_EQ(r->WindowWidth, 400);
    EXPECT_EQ(Entry(*r, "28/1050")->Depth, 2);
    EXPECT_EQ(r->PixelDataOffset, static_cast<int32_t>(w.size() - 32));
}

TEST_F(ParserTest, NativePixelDataOfAnyLengthHasItsOffset) {
    struct Case {
        ByteOrder order;
        VrEncoding encoding;
        std::string_view syntax;
        uint16_t size, bits;
    } cases[] = {
        {ByteOrder::Little, VrEncoding::Explicit, kExplicitLittleEndian, 8, 8},
        {ByteOrder::Little, VrEncoding::Implicit, kImplicitLittleEndian, 16, 16},
        {ByteOrder::Big, VrEncoding::Explicit, kExplicitBigEndian, 16, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.syntax);
        DicomWriter w;
        w.FileMetaHeader({.transferSyntax = c.syntax});
        w.SetEncoding(c.order, c.encoding);
        WriteImageAttributes(w, c.size, c.size, c.bits);
        // 8 * 8 * 8 / 8 = 64 bytes for the first case and 16 * 16 * 16 / 8 = 512 for the others,
        // so short pixel values are covered too.
        const std::size_t bytes = std::size_t{c.size} * c.size * c.bits / 8;
        const std::size_t offset = w.size() + (c.encoding == VrEncoding::Explicit ? 12 : 8);
        w.PixelData(std::vector<uint8_t>(bytes, 9));
        w.Text(0x0008, 0x0060, "CS", "XX");  // trailing data is not read
        DicomRecordPtr r = Read(w);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->PixelDataOffset, static_cast<int32_t>(offset));
        EXPECT_EQ(r->Modality.str(), "");
        EXPECT_EQ(r->ElementList.back().Tag(), "7FE0/10");
    }
}

TEST_F(ParserTest, EmptyVoiLutSequenceInExplicitVr) {
    struct Case {
        const char* name;
        // The whole element as raw bytes, so the lengths are literal. In the last case the LUT
        // element takes 4 + 2 + 2 + 4 = 12 bytes, and with the 8-byte item header the sequence
        // length is 20.
        std::vector<uint8_t> sequence;
    } cases[] = {
        {"defined length 0", Join({Tag(0x0028, 0x3010), Vr("SQ"), U16(0), U32(0)})},
        {"undefined, delimiter at once", Join({Tag(0x0028, 0x3010), Vr("SQ"), U16(0),
                                               U32(0xFFFFFFFF), Tag(0xFFFE, 0xE0DD), U32(0)})},
        {"undefined, one item",
         Join({Tag(0x0028, 0x3010), Vr("SQ"), U16(0), U32(0xFFFFFFFF), Tag(0xFFFE, 0xE000),
               U32(0xFFFFFFFF), Tag(0x0028, 0x3003), Vr("LO"), U16(4), Text("LUT "),
               Tag(0xFFFE, 0xE00D), U32(0), Tag(0xFFFE, 0xE0DD), U32(0)})},
        {"defined, one item",
         Join({Tag(0x0028, 0x3010), Vr("SQ"), U16(0), U32(20), Tag(0xFFFE, 0xE000), U32(12),
               Tag(0x0028, 0x3003), Vr("LO"), U16(4), Text("LUT ")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DicomWriter w;
        w.FileMetaHeader({});
        w.Raw(c.sequence);
        // Comes directly after the sequence, so a length or delimiter read wrongly would swallow
        // or misalign it.
        w.Text(0x0008, 0x0060, "CS", "CR");
        WriteImageAttributes(w, 4, 4);
        w.PixelData(std::vector<uint8_t>(32, 1));
        DicomRecordPtr r = Read(w);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Modality.str(), "CR");
        EXPECT_EQ(r->Rows, 4);
        EXPECT_EQ(r->PixelDataOffset, static_cast<int32_t>(w.size() - 32));
        // Depth 0 shows that the sequence was closed. If it were still open, this element would
        // count as nested.
        EXPECT_EQ(Entry(*r, "08/60")->Depth, 0);
    }
}

TEST_F(ParserTest, ElementsWithoutDictionaryEntriesEndTheParse) {
    struct Case {
        // Number of private elements placed before the rows.
        int unknown;
        bool rowsRead;
    } cases[] = {{150, true}, {300, false}};
    for (const auto& c : cases) {
        // Explicit private elements that the dictionary does not hold, each consumed.
        DicomWriter w;
        w.FileMetaHeader({});
        // Rows is held back until after the unknown elements. If the parse ends among them, the
        // object has no rows and no record results, which is how the test sees where it stopped.
        w.US(0x0028, 0x0011, {4}).US(0x0028, 0x0100, {8});
        for (int i = 0; i < c.unknown; ++i) {
            w.US(0x0009, static_cast<uint16_t>(0x1000 + i), {1});
        }
        w.US(0x0028, 0x0010, {4});
        DicomRecordPtr r = Read(w);
        EXPECT_EQ(r != nullptr, c.rowsRead) << c.unknown;
    }
    // Without consumed values the balance passes 200 at once.
    DicomWriter w(ByteOrder::Little, VrEncoding::Implicit);
    w.US(0x0028, 0x0011, {4}).US(0x0028, 0x0100, {8});
    for (int i = 0; i < 202; ++i) {
        // Headers with zero length give the parser no value to consume, unlike the two-byte values
        // above, so 202 of them are enough to end the parse before the rows.
        w.Header(0x0009, static_cast<uint16_t>(0x1000 + i), "", 0);
    }
    w.US(0x0028, 0x0010, {4});
    EXPECT_FALSE(Read(w));
}

}  // namespace
}  // namespace dbr::testing
