// The object's own character set (0008,0005): the texts that reach the record, the
// element list and the run log are in the program's code page 1252.

#include "dicom/character_set.h"

#include "reader_fixture.h"

namespace dbr::testing {
namespace {

class CharacterSetTest : public ReaderTest {
  protected:
    // An image whose patient name (and, in explicit VR, institution as LO) are the
    // bytes given, in the set that `term` names (none when empty).
    DicomRecordPtr ReadName(const std::string& term, const std::string& name,
                            VrEncoding encoding = VrEncoding::Explicit) {
        DicomWriter w;
        w.FileMetaHeader({.transferSyntax = encoding == VrEncoding::Explicit
                                                ? kExplicitLittleEndian
                                                : kImplicitLittleEndian});
        w.SetEncoding(ByteOrder::Little, encoding);
        if (!term.empty())
            w.Text(0x0008, 0x0005, "CS", term);
        w.Text(0x0008, 0x0080, "LO", name);
        w.Text(0x0010, 0x0010, "PN", name);
        WriteImageAttributes(w);
        return Read(w);
    }

    // The name read in the set: the text expected, and one line for the object that
    // counts the characters replaced in both of its texts (none when there are none).
    void ExpectName(const std::string& term, const std::string& name, const std::string& expected,
                    std::size_t replaced, const std::string& logName) {
        SCOPED_TRACE(term + " " + expected);
        program.log.Clear();
        DicomRecordPtr r = ReadName(term, name);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->PatientName.str(), expected);
        std::vector<std::string> log = {"Patient : " + expected};
        if (replaced > 0)
            log.push_back("Text in " + logName + ": " + std::to_string(2 * replaced) +
                          " characters without a code page 1252 equivalent read as \"?\"");
        EXPECT_EQ(LogLines(), log);
    }
};

// One name, "MÜLLER^JÖRG" with a euro sign and a dash, from every set that gives it:
// the same bytes of code page 1252 each time.
TEST_F(CharacterSetTest, OneNameFromEverySetIsTheSame1252Text) {
    const std::string expected = "M\xDCLLER, J\xD6RG \x80\x96";
    struct Case {
        std::string term;
        std::string name;
    } cases[] = {
        {"ISO_IR 192", "M\xC3\x9CLLER^J\xC3\x96RG \xE2\x82\xAC\xE2\x80\x93"},
        {"ISO_IR 192 ", "M\xC3\x9CLLER^J\xC3\x96RG \xE2\x82\xAC\xE2\x80\x93"},
        {"iso_ir 192", "M\xC3\x9CLLER^J\xC3\x96RG \xE2\x82\xAC\xE2\x80\x93"},
        // Without a set and in Latin-1 the bytes are taken as they are.
        {"", "M\xDCLLER^J\xD6RG \x80\x96"},
        {"ISO_IR 100", "M\xDCLLER^J\xD6RG \x80\x96"},
        {"ISO_IR 6", "M\xDCLLER^J\xD6RG \x80\x96"},
    };
    for (const VrEncoding encoding : {VrEncoding::Explicit, VrEncoding::Implicit}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.term + (encoding == VrEncoding::Explicit ? " explicit" : " implicit"));
            program.log.Clear();
            DicomRecordPtr r = ReadName(c.term, c.name, encoding);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->PatientName.str(), expected);
            EXPECT_EQ(r->InstitutionName.str(), "M\xDCLLER^J\xD6RG \x80\x96");
            ASSERT_NE(Entry(*r, "10/10"), nullptr);
            EXPECT_EQ(Entry(*r, "10/10")->Value, "M\xDCLLER^J\xD6RG \x80\x96");
            EXPECT_EQ(LogLines(), std::vector<std::string>{"Patient : " + expected});
        }
    }
}

// Latin-9 holds only letters that 1252 has; Latin-5 six that it lacks.
TEST_F(CharacterSetTest, SingleByteSetsAreConvertedCharacterByCharacter) {
    struct Case {
        std::string term, name, expected;
        std::size_t replaced;
    } cases[] = {
        {"ISO_IR 203", "\xA4\xA6\xA8\xB4\xB8\xBC\xBD\xBE \xE9",
         "\x80\x8A\x9A\x8E\x9E\x8C\x9C\x9F \xE9", 0},
        {"ISO_IR 148", "\xDC\xD0\xDD\xDE\xF0\xFD\xFE\xE7", "\xDC??????\xE7", 6},
        {"ISO_IR 192",
         "A\xE2\x9C\x93"
         "B\xF0\x9F\x98\x80",
         "A?B?", 2},
        {"ISO_IR 192", "A\xC3", "A?", 1},
    };
    for (const Case& c : cases)
        ExpectName(c.term, c.name, c.expected, c.replaced, c.term);
}

// Sets of code extensions and of several bytes a character are decoded (iconv) and then
// converted like UTF-8: every character 1252 lacks is "?" and counted, a Latin letter
// among them is itself, and no escape sequence stays in the text. The control characters
// U+0080 to U+009F are no letters of any file's set.
TEST_F(CharacterSetTest, CodeExtensionsAndWideSetsAreDecoded) {
    struct Case {
        std::string term, name, expected;
        std::size_t replaced;
        std::string logName;
    } cases[] = {
        {"ISO_IR 192",
         "A\xC2\x85"
         "B\xC2\x80",
         "A?B?", 2, "ISO_IR 192"},
        {"ISO_IR 203",
         "A\x85"
         "B",
         "A?B", 1, "ISO_IR 203"},
        // Japanese (JIS X 0208 in G0), the katakana of JIS X 0201 from the start.
        {"\\ISO 2022 IR 87", "A\x1B$B;3ED\x1B(BB", "A??B", 2, "ISO 2022"},
        {"ISO 2022 IR 6\\ISO 2022 IR 87", "\x1B$B;3\x1B(B \x1B$(D0!\x1B(B", "? ?", 2, "ISO 2022"},
        {"ISO 2022 IR 13\\ISO 2022 IR 87", "\xD4\xCF\xC0\xDE", "????", 4, "ISO 2022"},
        // Korean and Chinese in G1.
        {"\\ISO 2022 IR 149", "Hong\x1B$)C\xC8\xAB\xB1\xE6\xB5\xBF", "Hong???", 3, "ISO 2022"},
        {"\\ISO 2022 IR 58", "XY\x1B$)A\xD6\xD0", "XY?", 1, "ISO 2022"},
        // Latin-1 in G1, from the start or by its escape sequence.
        {"ISO 2022 IR 100", "M\xDCLLER", "M\xDCLLER", 0, ""},
        {"\\ISO 2022 IR 100", "M\x1B-A\xDCLLER", "M\xDCLLER", 0, ""},
        // An escape sequence no set has, and an upper half no sequence designated.
        {"\\ISO 2022 IR 87", "A\x1B%GB\xDC", "A?%GB?", 2, "ISO 2022"},
        {"GB18030",
         "\xD6\xD0"
         "A\xA8\xB9",
         "?A\xFC", 1, "GB18030"},
        {"GBK", "\xD6\xD0", "?", 1, "GB18030"},
    };
    for (const Case& c : cases)
        ExpectName(c.term, c.name, c.expected, c.replaced, c.logName);
    // Escape sequences in a text of no named set are taken as code extensions too.
    std::string text = "A\x1B$B;3\x1B(BB";
    EXPECT_EQ(ConvertToCp1252(FileCharset::AsStored, text), 1u);
    EXPECT_EQ(text, "A?B");
}

// A writer that pads with NUL instead of a blank: the name ends at the first NUL, in
// every set.
TEST_F(CharacterSetTest, ATextEndsAtItsFirstNul) {
    for (const std::string term : {"", "ISO_IR 100", "ISO_IR 192"}) {
        SCOPED_TRACE(term);
        DicomRecordPtr r = ReadName(term, std::string("MUSTER^ERIK\0", 12));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->PatientName.str(), "MUSTER, ERIK");
        EXPECT_EQ(r->InstitutionName.str(), "MUSTER^ERIK");
        r = ReadName(term, std::string("MUSTER^ERIK \0X", 14));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->PatientName.str(), "MUSTER, ERIK");
    }
}

// The set of an item (other patients' names in another set) does not change the
// object's own, and codes, dates and UIDs are never converted.
TEST_F(CharacterSetTest, OnlyTheObjectsOwnSetCountsAndOnlyForTexts) {
    DicomWriter w;
    w.FileMetaHeader({.transferSyntax = kExplicitLittleEndian});
    w.SetEncoding(ByteOrder::Little, VrEncoding::Explicit);
    w.Text(0x0008, 0x0005, "CS", "ISO_IR 192");
    w.Text(0x0008, 0x0060, "CS", "\xC3\x9C");
    w.BeginSequence(0x0010, 0x1002);
    w.BeginItem();
    w.Text(0x0008, 0x0005, "CS", "ISO_IR 100");
    w.Text(0x0010, 0x0010, "PN",
           "\xC3\x9C"
           "BER");
    w.EndItem();
    w.EndSequence();
    w.Text(0x0010, 0x0010, "PN",
           "\xC3\x9C"
           "BER");
    WriteImageAttributes(w);
    DicomRecordPtr r = Read(w);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->PatientName,
              "\xDC"
              "BER");
    EXPECT_EQ(r->Modality.str(), "\xC3\x9C");
}

TEST(FileCharsetTest, TheFirstValueOfTheElementNamesTheSet) {
    EXPECT_EQ(FileCharsetOf("ISO_IR 192"), FileCharset::Utf8);
    EXPECT_EQ(FileCharsetOf(std::string(" ISO_IR 203\0", 12)), FileCharset::Latin9);
    EXPECT_EQ(FileCharsetOf("ISO_IR 148\\ISO 2022 IR 87"), FileCharset::Latin5);
    // Code extensions wherever a value names them; the first value gives the start.
    EXPECT_EQ(FileCharsetOf("\\ISO 2022 IR 100"), FileCharset::Iso2022);
    EXPECT_EQ(FileCharsetOf("ISO 2022 IR 13\\ISO 2022 IR 87"), FileCharset::Iso2022Katakana);
    EXPECT_EQ(FileCharsetOf("ISO 2022 IR 100"), FileCharset::Iso2022Latin1);
    EXPECT_EQ(FileCharsetOf("GB18030"), FileCharset::Gb18030);
    // Other alphabets and nothing at all: the bytes as they are.
    EXPECT_EQ(FileCharsetOf("ISO_IR 144"), FileCharset::AsStored);
    EXPECT_EQ(FileCharsetOf(""), FileCharset::AsStored);
}

}  // namespace
}  // namespace dbr::testing
