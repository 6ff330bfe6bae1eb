/*
 * Feeds single DICOM elements, as group, element, text and number, to InterpretAttribute and
 * checks what each leaves behind. Results show up in three places: the fields of the record, the
 * value text rewritten in place, and program state such as log lines, messages and the date
 * pattern. Table-driven tests run many spellings of one value through the same call, while date,
 * window and decimal conversions are also called directly. Record, flags and program carry over
 * from one call to the next within a test, so call order matters and loops reset what they
 * compare.
 */
#include "dicom/attributes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/dates.h"
#include "platform/program.h"

namespace dbr {
namespace {

class AttributesTest : public ::testing::Test {
  protected:
    // Interprets one element and returns the value text as the element entry keeps it.
    std::string Interpret(uint16_t group, uint16_t element, std::string text, int32_t n = 0) {
        // The call edits the by-value copy, so literals can be passed in and the cleaned text
        // comes back, separate from what the record received.
        InterpretAttribute(program, flags, &record, group, element, n, text);
        return text;
    }
    std::string TodayText() const { return program.shortDate.Format(Today()); }

    // Both must stand before program: members are initialised in declaration order, and program is
    // constructed from them.
    RecordingOperator ui;
    ManualClock clock;
    Program program{ui, clock};
    ParseFlags flags;
    tDIcomRec record;
};

TEST_F(AttributesTest, Dates) {
    struct Case {
        uint16_t element;
        std::string text;
        std::string expected;  // empty: today
    } cases[] = {
        {0x0020, "20040305", "05.03.2004"},
        {0x0020, "2004.03.05", "05.03.2004"},
        {0x0020, "", ""},
        {0x0020, "2004030", ""},
        {0x0020, "20041305", ""},
        {0x0023, "19991231", "31.12.1999"},
    };
    for (const auto& c : cases) {
        // Without a fresh record, a date left by the previous row could pass for this row's
        // result. StudyDateText lives in program and survives this reset.
        record = tDIcomRec{};
        Interpret(0x0008, c.element, c.text);
        std::string expected = c.expected.empty() ? TodayText() : c.expected;
        if (c.element == 0x0020) {
            EXPECT_EQ(record.StudyDate.str(), expected) << c.text;
            EXPECT_EQ(program.StudyDateText, expected) << c.text;
        } else {
            EXPECT_EQ(record.ImageDate.str(), expected) << c.text;
        }
    }
    // The birth date also loses its "/".
    EXPECT_EQ(Interpret(0x0010, 0x0030, "1960/01/02"), "19600102");
    // Entry and record differ on purpose: the entry keeps the bare digits 19600102, the record
    // gets the display form in the program's date pattern.
    EXPECT_EQ(record.PatientBirthDate.str(), "02.01.1960");
    // An object without a study date leaves StudyDateText as it was.
    program.StudyDateText = "kept";
    record = tDIcomRec{};
    Interpret(0x0008, 0x0060, "CT");
    EXPECT_EQ(program.StudyDateText, "kept");
}

TEST_F(AttributesTest, TheFirstDateTurnsAMonthNameIntoANumberForTheRun) {
    program.shortDate.setPattern("dd-MMM-yyyy");
    // This has to run before any 8-character date. "2004" falls back to today and leaves MMM
    // alone; the next call changes the shared pattern to MM, and later calls see that.
    EXPECT_EQ(DicomDateToText(program, "2004"), program.shortDate.Format(Today()));
    EXPECT_EQ(program.shortDate.pattern(), "dd-MMM-yyyy");  // not an 8-character date
    EXPECT_EQ(DicomDateToText(program, "20040305"), "05-03-2004");
    EXPECT_EQ(program.shortDate.pattern(), "dd-MM-yyyy");
    EXPECT_EQ(DicomDateToText(program, "20041231"), "31-12-2004");
}

TEST_F(AttributesTest, NamesAndIdentifiers) {
    EXPECT_EQ(Interpret(0x0010, 0x0010, "DOE^JOHN"), "DOE^JOHN");
    EXPECT_EQ(record.PatientName.str(), "DOE, JOHN");
    // An empty family name still yields the separator, so "^JOHN " becomes ", JOHN", with the
    // trailing blank dropped.
    Interpret(0x0010, 0x0010, "^JOHN ");
    EXPECT_EQ(record.PatientName.str(), ", JOHN");
    Interpret(0x0010, 0x0010, "");
    // The log accumulates over the three calls, and comparing the whole list also proves that an
    // empty name is logged and nothing else is.
    EXPECT_EQ(ui.logLines,
              (std::vector<std::string>{"Patient : DOE, JOHN", "Patient : , JOHN", "Patient : "}));

    EXPECT_EQ(Interpret(0x0010, 0x0020, "  12345 "), "12345");
    EXPECT_EQ(record.PatientID.str(), "12345");
    Interpret(0x0010, 0x0020, "AB 12  ");
    EXPECT_EQ(record.PatientID.str(), "AB 12");

    // The SOP instance UID keeps its padding in the record; the entry is cleaned.
    EXPECT_EQ(Interpret(0x0008, 0x0018, std::string("1.2.3 \0", 7)), "1.2.3");
    EXPECT_EQ(record.SOPInstanceUID, std::string("1.2.3 \0", 7));
    // Blanks inside a UID go too, unlike in the patient ID above, where "AB 12" keeps its inner
    // blank.
    EXPECT_EQ(Interpret(0x0020, 0x000D, std::string("1.2 .4\0", 7)), "1.2.4");
    EXPECT_EQ(record.StudyInstanceUID.str(), "1.2.4");
    Interpret(0x0008, 0x0016, std::string("1.2.840\0", 8));
    EXPECT_EQ(record.SOPClassUID, "1.2.840");
    Interpret(0x0020, 0x0011, " 7 ");
    EXPECT_EQ(record.SeriesNumber.str(), "7");
    Interpret(0x0020, 0x0012, " 12 ");
    EXPECT_EQ(record.AcquisitionNumber, 12);
    // The instance number comes from the numeric argument, cut to its low 16 bits: 0x10005 gives
    // 5.
    Interpret(0x0020, 0x0013, "", 0x10005);
    EXPECT_EQ(record.InstanceNumber, 5);
    Interpret(0x0008, 0x0010, "acr-nema 2.0");
    EXPECT_TRUE(record.AcrNema);
}

TEST_F(AttributesTest, Photometric) {
    struct Case {
        std::string text;
        int code;
    } cases[] = {{"MONOCHROME1", 1},
                 {"MONOCHROME2 ", 2},
                 {"RGB", 3},
                 {"PALETTE COLOR", 0},
                 {"monochrome2", 0}};
    for (const auto& c : cases) {
        // Clears the code left by the row before, such as the 3 from RGB, so the rows expecting 0
        // stand on their own. Matching ignores a trailing blank but not case.
        record.Photometric = 0;
        Interpret(0x0028, 0x0004, c.text);
        EXPECT_EQ(record.Photometric, c.code) << c.text;
    }
}

TEST_F(AttributesTest, WindowValues) {
    struct Case {
        bool center;
        std::string text;
        // The number that accompanies the text. It may lack the sign (600 for "-600") or be 0, and
        // the expected result then follows the text.
        int32_t numeric;
        int32_t expected;
    } cases[] = {
        {true, "-600", 600, -600},
        {true, "40\\400", 40, 40},
        {true, "40.7", 0, 40},
        {true, "-40.7", 40, -40},
        {true, "4.07E+01", 0, 41},    // exponent: rounded value
        {true, "-1.5E+02", 1, -150},  // a point and an exponent count by their value
        {true, "1,5", 0, 1},
        {false, "1500", 0, 1500},
        {false, "70000", 0, 1024},
        {false, "-5", 0, 256},
        {false, "350", 350, 350},
        {false, "2.5E+00", 0, 2},  // halves round to the even neighbour
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WindowValue(c.text, c.numeric, c.center), c.expected)
            << (c.center ? "centre " : "width ") << c.text;
    }
    // One element fills two fields, the value as read and the applied one, so both are checked for
    // centre and width.
    Interpret(0x0028, 0x1050, "-600", 600);
    Interpret(0x0028, 0x1051, "1500", 0);
    EXPECT_EQ(record.WindowCenter, -600);
    EXPECT_EQ(record.AppliedWindowCenter, -600);
    EXPECT_EQ(record.WindowWidth, 1500);
    EXPECT_EQ(record.AppliedWindowWidth, 1500);
}

TEST_F(AttributesTest, DecimalValues) {
    EXPECT_EQ(Interpret(0x0028, 0x0030, "0.5\\0.5"), "0.5\\0.5");
    EXPECT_FLOAT_EQ(record.PixelSpacing, 0.5f);
    // With a single spacing value the entry still gains the separator, followed by an empty second
    // part; the record takes the first value.
    EXPECT_EQ(Interpret(0x0028, 0x0030, "0.7"), "0.7\\");
    EXPECT_FLOAT_EQ(record.PixelSpacing, 0.7f);
    Interpret(0x0028, 0x0030, "abc");
    EXPECT_FLOAT_EQ(record.PixelSpacing, 0.7f);  // unchanged

    EXPECT_EQ(Interpret(0x0028, 0x1052, " -1024 "), "-1024");
    EXPECT_FLOAT_EQ(record.RescaleIntercept, -1024.0f);
    Interpret(0x0028, 0x1053, "2.5e-1");
    EXPECT_FLOAT_EQ(record.RescaleSlope, 0.25f);
    // Trailing text after the number is tolerated: "33.3ms" reads as 33.3.
    Interpret(0x0018, 0x1063, "33.3ms");
    EXPECT_FLOAT_EQ(record.FrameTime, 33.3f);

    double value = 1;
    EXPECT_TRUE(DecimalConversion("+1.25E2", value));
    EXPECT_EQ(value, 125.0);
    // Failure overwrites the output with 0 instead of keeping 125, so a caller that wants to keep
    // an old value, as PixelSpacing does for "abc", must test the result first.
    EXPECT_FALSE(DecimalConversion("", value));
    EXPECT_EQ(value, 0.0);
}

TEST_F(AttributesTest, TransferSyntax) {
    // The process id keeps test processes running at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("dbr_attr_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    program.dirs.DicomDir = dir.string() + "/";
    struct Case {
        std::string uid;
        bool implicit, explicitVr, bigEndian, compressed, raw;
    } cases[] = {
        {std::string("1.2.840.10008.1.2\0", 18), true, false, false, false, false},
        {"1.2.840.10008.1.2.1", false, true, false, false, false},
        {"1.2.840.10008.1.2.2", false, false, true, false, false},
        {"1.2.840.10008.1.2.4.50", false, false, false, true, false},
        {"1.2.840.10008.1.2.4.70", false, false, false, true, false},
        {"1.2.840.10008.1.2.5", false, false, false, false, false},
        {"1.3.9123.33.2.33.4.134512.6532.35", false, false, false, true, false},
        {"1.3.9123.33.2.33.4.134512.6532.37", false, false, false, false, true},
    };
    for (const auto& c : cases) {
        // Both files are recreated for each row because a JPEG row deletes DCD.1, and the rows
        // after it expect to find it again.
        std::ofstream(dir / "DCD.1") << "x";
        std::ofstream(dir / "other") << "x";
        flags = {};
        record = tDIcomRec{};
        Interpret(0x0002, 0x0010, c.uid);
        // c_str() ends the expected text at the first NUL, so the 18-byte UID in the first row is
        // compared as its 17 visible characters.
        EXPECT_EQ(record.TransferSyntaxUID, c.uid.c_str());
        EXPECT_EQ(flags.SwitchToImplicit, c.implicit) << c.uid;
        EXPECT_EQ(flags.ExplicitVr, c.explicitVr) << c.uid;
        EXPECT_EQ(flags.SwitchToBigEndian, c.bigEndian) << c.uid;
        EXPECT_EQ(record.BigEndian, c.bigEndian) << c.uid;
        EXPECT_EQ(record.Compressed, c.compressed) << c.uid;
        EXPECT_EQ(record.RawPixelExport, c.raw) << c.uid;
        // Only the JPEG family clears the item files of the previous object.
        bool jpeg = c.uid.starts_with("1.2.840.10008.1.2.4.");
        // The UID prefix decides, not the Compressed field: the row ending in 35 is compressed and
        // still keeps DCD.1.
        EXPECT_EQ(std::filesystem::exists(dir / "DCD.1"), !jpeg) << c.uid;
        EXPECT_TRUE(std::filesystem::exists(dir / "other"));
    }
    std::filesystem::remove_all(dir);
}

TEST_F(AttributesTest, LogLinesAndCommandElements) {
    Interpret(0x0000, 0x0900, "", 0);
    // Status is logged from the number as four uppercase hex digits, so 0 prints as 0000; the
    // other lines here take their value from the text.
    Interpret(0x0000, 0x0900, "", 0xA700);
    Interpret(0x0000, 0x0902, "bad");
    Interpret(0x0020, 0x1200, "3");
    Interpret(0x0020, 0x1202, "4");
    Interpret(0x0020, 0x1204, "5");
    Interpret(0x0020, 0x1208, "6");
    EXPECT_EQ(ui.logLines, (std::vector<std::string>{"Status : 0000", "Status : A700",
                                                     "Fehler : bad", "Studies : 3", "Series : 4",
                                                     "Images : 5", "Bilderanzahl : 6"}));
    // The empty text is replaced by the number in hex, so the entry has something to show.
    EXPECT_EQ(Interpret(0x0000, 0x0100, "", 0x8020), "8020");
}

TEST_F(AttributesTest, NothingHappensInsideAnIconSequenceOrWithoutARecord) {
    flags.IconSequence = true;
    // Outside an icon sequence this ID would be trimmed to "1"; the untouched blanks show that the
    // entry is left alone as well as the record.
    EXPECT_EQ(Interpret(0x0010, 0x0020, " 1 "), " 1 ");
    Interpret(0x0028, 0x0010, "", 64);
    EXPECT_EQ(record.Rows, 0);
    EXPECT_TRUE(record.PatientID.empty());

    // Cleared first so that the null-record case is tested by itself, not hidden by the icon rule.
    flags.IconSequence = false;
    std::string text = "x";
    InterpretAttribute(program, flags, nullptr, 0x0010, 0x0020, 0, text);
    // ASSERT stops the test here if there is no message, since the next line indexes the first
    // one.
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, "nil");
}

}  // namespace
}  // namespace dbr
