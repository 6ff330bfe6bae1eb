/*
 * Takes the elements of a DICOM object one at a time, as a tag, a number and a text, and puts what
 * they say into the record. InterpretAttribute picks the case by tag; the helpers clean the text,
 * convert decimals and dates, or derive the window values. ValueText is passed by reference and
 * often cleaned in place, so the caller gets the changed text back. Some results go beyond the
 * record: the transfer syntax sets parse flags and may delete work files, the study date is also
 * kept in the program, and reading a date can shorten the program's date pattern.
 */
#include "dicom/attributes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/dates.h"
#include "platform/files.h"
#include "platform/program.h"
#include "platform/text.h"

namespace dbr {

namespace {

// Pads to at least four digits: 48 gives "0030". A larger value is not cut, and its eight digits
// at most still fit the buffer.
std::string Hex4(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    // substr shortens the count when text is shorter than the prefix, so a short text compares
    // unequal instead of throwing.
    return text.substr(0, prefix.size()) == prefix;
}

void EraseChar(std::string& text, char c) {
    std::erase(text, c);
}

// Keeps only the characters whose code is 32 or more.
void StripControlChars(std::string& text) {
    // The cast keeps bytes of 128 and above, such as accented letters, which are negative where
    // char is signed and would otherwise count as less than 32.
    std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) < 32; });
}

// DICOM separates multiple values with a backslash: "40\300" gives "40". Without a backslash find
// returns npos and the whole text is taken.
std::string FirstValue(std::string_view text) {
    return std::string(text.substr(0, text.find('\\')));
}

void TrimBlanksInPlace(std::string& text) {
    std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) {
        text.clear();
        return;
    }
    text.erase(0, begin);
    text.erase(text.find_last_not_of(' ') + 1);
}

// Converting a double outside the int32 range is undefined in C++, so both ends are cut to the
// limits first. NaN, the one value unequal to itself, becomes 0; the rest is cut toward zero.
int32_t ClampToInt32(double value) {
    if (!(value == value)) {
        return 0;
    }
    if (value >= 2147483647.0) {
        return INT32_MAX;
    }
    if (value <= -2147483648.0) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

// Ignores whether the whole text was a number, so a leading number counts ("2.5\3" gives 2.5) and
// a text without one gives 0.
float DecimalValue(std::string_view text) {
    double value = 0.0;
    DecimalConversion(text, value);
    return static_cast<float>(value);
}

// Decides how the rest of the object is read. DICOM pads UIDs with a zero byte to an even length,
// so the comparisons use a copy without control characters; ValueText itself only loses its
// spaces.
void TransferSyntax(Program& program, ParseFlags& flags, tDIcomRec& record,
                    std::string& ValueText) {
    RemoveSpaces(ValueText);
    std::string uid = ValueText;
    StripControlChars(uid);
    record.TransferSyntaxUID = uid;
    if (uid == "1.2.840.10008.1.2") {
        flags.SwitchToImplicit = true;
    } else if (uid == "1.2.840.10008.1.2.1") {
        flags.ExplicitVr = true;
    }
    if (uid == "1.2.840.10008.1.2.2") {
        flags.SwitchToBigEndian = true;
        record.BigEndian = true;
    }
    // A prefix test, because the standard's JPEG family of syntaxes shares this root and differs
    // only in the last part. The closing dot keeps other UIDs that merely begin with the same
    // digits from matching.
    if (StartsWith(uid, "1.2.840.10008.1.2.4.")) {
        record.Compressed = true;
        // Deleting files is a side effect on a shared folder. With DeferWorkFiles set, only the
        // wish is recorded in the flags and nothing on disk is touched here.
        if (flags.DeferWorkFiles)
            flags.WorkFilesWanted = true;
        else
            DeleteMatchingFiles(program.dirs.DicomDir + "DCD.*");
    }
    if (StartsWith(uid, "1.3.9123.33.2.33.4.134512.6532.34") ||
        StartsWith(uid, "1.3.9123.33.2.33.4.134512.6532.35")) {
        record.Compressed = true;
    }
    if (StartsWith(uid, "1.3.9123.33.2.33.4.134512.6532.37")) {
        record.RawPixelExport = true;
    }
}

// Turns the carets between name parts into a comma and a blank: "A^B" becomes "A, B". ValueText is
// left as it was, so the caller still has the carets. Empty parts at the end leave their commas:
// "A^B^^" becomes "A, B, ,".
void PatientName(Program& program, tDIcomRec& record, const std::string& ValueText) {
    std::string name;
    name.reserve(ValueText.size() + 8);
    for (char c : ValueText) {
        if (c == '^') {
            name += ", ";
        } else {
            name += c;
        }
    }
    TrimBlanksInPlace(name);
    record.PatientName = name;
    program.AddLogLine("Patient : " + record.PatientName.str());
}

void Uid(std::string& ValueText) {
    RemoveSpaces(ValueText);
    RemoveControlChars(ValueText);
}

}  // namespace

// Reads the number at the start of the text, after blanks, and returns true only when nothing
// follows it. On false, value may still hold a usable number: "12abc" gives 12 and false, while
// "abc" and an empty text give 0 and false. The point is the decimal sign; a comma ends the
// number.
bool DecimalConversion(std::string_view text, double& value) {
    value = 0.0;
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    const std::size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
            ++digits;
        }
    }
    // Digits on either side of the point are enough, so ".5" and "5." pass, while a lone sign or
    // point is no number.
    if (digits == 0) {
        return false;
    }
    // The end moves past the exponent only if that has digits. "1.5E" therefore gives 1.5, with
    // the E left over and false returned.
    std::size_t end = i;
    if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
            ++j;
        }
        std::size_t expDigits = 0;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
            ++j;
            ++expDigits;
        }
        if (expDigits > 0) {
            end = j;
        }
    }
    // from_chars takes no "+" sign and never depends on the locale.
    std::string number(text.substr(start, end - start));
    if (!number.empty() && number[0] == '+') {
        number.erase(0, 1);
    }
    double parsed = 0.0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), parsed);
    // from_chars leaves parsed unchanged here, so the result is set by hand. A number too large,
    // such as 1E999, becomes infinity and still counts as converted; callers that need a finite
    // value must test for it.
    if (ec == std::errc::result_out_of_range) {
        parsed = number[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    } else if (ec != std::errc()) {
        return false;
    }
    value = parsed;
    return end == text.size() && ptr == number.data() + number.size();
}

// Gives the window center or width as a whole number. numericValue is used when it seems usable;
// otherwise the first value of the text is read again. The limits at the end apply only to a value
// read again.
int32_t WindowValue(std::string_view valueText, int32_t numericValue, bool isCenter) {
    int32_t n = numericValue;
    std::string upper = AsciiUpper(valueText);
    // Exponent notation overrides numericValue: "1.5E+2" gives 150 whatever number was passed in.
    if (Contains(upper, "E")) {
        double value = 0.0;
        DecimalConversion(FirstValue(valueText), value);
        n = ClampToInt32(std::nearbyint(value));
    }
    // Zero can mean that no number was read, so the text decides. A center may be negative, so a
    // minus sign also sends it back to the text: "-600" gives -600. The sign is looked for in all
    // values, but only the first is read.
    bool recompute = isCenter ? (n == 0 || Contains(valueText, "-")) : n == 0;
    if (!recompute) {
        return n;
    }
    std::string t = FirstValue(valueText);
    RemoveSpaces(t);
    // Accepts a decimal comma: "40,5" becomes "40.5" and ends as 40.
    std::replace(t.begin(), t.end(), ',', '.');
    t = AsciiUpper(t);
    std::size_t dot = t.find('.');
    std::size_t exponent = t.find('E');
    double value = 0.0;
    if (dot != std::string::npos && exponent != std::string::npos && DecimalConversion(t, value)) {
        // A number with a point and an exponent counts by its value, cut toward zero
        // like the plain decimals below.
        n = ClampToInt32(std::trunc(value));
    } else {
        // Reached with both signs present only when something after the number made the conversion
        // fail. The point is then moved by hand: for "1.25E" and a shift of 1, "1" and "2" give
        // 12. The piece after the point may include the E, which the filter below removes. A
        // negative shift counts as 0, since as a size it would become huge and take every digit.
        if (dot != std::string::npos && exponent != std::string::npos) {
            std::string a = t.substr(0, dot);
            std::string f = exponent > dot ? t.substr(dot + 1, exponent - dot) : std::string();
            std::size_t plus = t.find('+');
            int32_t x = TextToInt(plus == std::string::npos ? std::string_view(t)
                                                            : std::string_view(t).substr(plus + 1));
            t = a + f.substr(0, static_cast<std::size_t>(std::max(0, x)));
        }
        // Cuts the decimals before the filter runs; otherwise "40.5" would lose only its point and
        // become 405.
        std::size_t cut = t.find('.');
        if (cut != std::string::npos) {
            t.erase(cut);
        }
        std::erase_if(t, [](char c) { return !((c >= '0' && c <= '9') || c == '-'); });
        n = TextToInt(t);
    }
    // Replaces implausible results with fixed ones: a text of "70000" read again gives 1024, and a
    // width of "-5" read again gives 256. A negative center is kept.
    if (n > 65536) {
        n = 1024;
    }
    if (!isCenter && n < 0) {
        n = 256;
    }
    return n;
}

// Brings back the decimals that the whole number lost, but only when both agree to less than 1:
// "40.5" with 40 gives 40.5. If WindowValue replaced the value, as with "70000" and 1024, the
// difference is too large and the whole number stands.
double WindowRealValue(std::string_view valueText, int32_t wholeNumber) {
    std::string t = FirstValue(valueText);
    RemoveSpaces(t);
    std::replace(t.begin(), t.end(), ',', '.');
    double value = 0.0;
    if (DecimalConversion(t, value) && std::isfinite(value) &&
        std::fabs(value - double(wholeNumber)) < 1.0) {
        return value;
    }
    return wholeNumber;
}

// Expects eight digits, year first, with separators already removed by the caller. Any other
// length, or a date that does not exist such as "20240230", gives today's date, so the result
// alone doesn't show whether the object had a date.
std::string DicomDateToText(Program& program, std::string_view text) {
    std::string result = program.shortDate.Format(Today());
    if (text.size() != 8) {
        return result;
    }
    int year = TextToInt(text.substr(0, 4));
    int month = TextToInt(text.substr(4, 2));
    int day = TextToInt(text.substr(6, 2));
    std::string pattern = program.shortDate.pattern();
    // A month pattern of three letters loses one, so "dd-MMM-yyyy" becomes "dd-MM-yyyy" and the
    // month is written as a number. The pattern is stored back in the program and so holds for
    // later formatting too. The search ignores case; upper-casing keeps the positions.
    std::size_t mmm = AsciiUpper(pattern).find("MMM");
    if (mmm != std::string::npos) {
        pattern.erase(mmm, 1);
        program.shortDate.setPattern(pattern);
    }
    if (IsValidDate(year, month, day)) {
        result = program.shortDate.Format(Date{year, month, day});
    }
    return result;
}

// Deletes only by wildcard: a path without an asterisk does nothing. One call removes at most 5000
// files.
void DeleteMatchingFiles(const std::string& path) {
    if (path.find('*') == std::string::npos) {
        return;
    }
    try {
        // The names are collected before anything is deleted, so that the search doesn't run over
        // a folder that is changing under it.
        std::vector<std::string> names;
        FileSearch search(path);
        while (names.size() < 5000) {
            std::optional<std::string> name = search.Next();
            if (!name) {
                break;
            }
            names.push_back(*name);
        }
        const std::string folder = ExtractFilePath(path);
        for (const std::string& name : names) {
            // With an error code, remove doesn't throw, so one file that can't be deleted doesn't
            // stop the others.
            std::error_code ec;
            std::filesystem::remove(folder + name, ec);
        }
    } catch (...) {
        // Every failure is ignored.
    }
}

// Returns true when the tag has a case here, even if its value was unusable, and false when the
// element was left alone. Elements may come in any number; a repeated tag overwrites the earlier
// value in most fields.
bool InterpretAttribute(Program& program, ParseFlags& flags, tDIcomRec* record, uint16_t group,
                        uint16_t element, int32_t NumericValue, std::string& ValueText) {
    // An icon image carries the same tags as the main image, such as rows and columns, and would
    // overwrite the main image's values.
    if (flags.IconSequence) {
        return false;
    }
    if (record == nullptr) {
        program.ShowMessage("nil");
        return false;
    }
    tDIcomRec& r = *record;
    // For the fields that hold 16 bits; higher bits are dropped, so 70000 would become 4464.
    const uint16_t low16 = static_cast<uint16_t>(NumericValue);
    // Group and element form one key: (0028,0010) is 0x00280010. The group is widened before the
    // shift because it would otherwise be shifted as a signed int, which a group of 0x8000 or more
    // overflows.
    switch ((static_cast<uint32_t>(group) << 16) | element) {
        case 0x00000100:
            if (ValueText.empty()) {
                ValueText = Hex4(static_cast<uint32_t>(NumericValue));
            }
            break;
        case 0x00000900:
            program.AddLogLine("Status : " + Hex4(static_cast<uint32_t>(NumericValue)));
            break;
        case 0x00000902:
            program.AddLogLine("Fehler : " + ValueText);
            break;
        case 0x00001000:
            Uid(ValueText);
            break;
        case 0x00020010:
            TransferSyntax(program, flags, r, ValueText);
            break;
        case 0x00041500:
            r.ReferencedFileID = ValueText;
            break;
        case 0x00080010:
            if (Contains(AsciiUpper(ValueText), "ACR-NEMA")) {
                r.AcrNema = true;
            }
            break;
        case 0x00080016:
            Uid(ValueText);
            r.SOPClassUID = ValueText;
            break;
        case 0x00080018:
            r.SOPInstanceUID = ValueText;
            Uid(ValueText);
            break;
        case 0x00080020:
            // Removes the separators so that forms like "2024.01.05" reach the eight digits
            // DicomDateToText needs.
            EraseChar(ValueText, program.shortDate.separator());
            EraseChar(ValueText, '.');
            StripControlChars(ValueText);
            program.StudyDateText = DicomDateToText(program, ValueText);
            r.StudyDate = program.StudyDateText;
            break;
        case 0x00080023:
            EraseChar(ValueText, program.shortDate.separator());
            EraseChar(ValueText, '.');
            r.ImageDate = DicomDateToText(program, ValueText);
            break;
        case 0x00080050:
            r.AccessionNumber = ValueText;
            break;
        case 0x00080060:
            r.Modality = ValueText;
            break;
        case 0x00080080:
            r.InstitutionName = ValueText;
            break;
        case 0x00080090:
            r.ReferringPhysician = ValueText;
            break;
        case 0x00081030:
            r.StudyDescription = ValueText;
            break;
        case 0x00100010:
            PatientName(program, r, ValueText);
            break;
        case 0x00100020:
            // Only the ends are trimmed, since blanks inside a patient ID can be part of it.
            TrimBlanksInPlace(ValueText);
            r.PatientID = ValueText;
            break;
        case 0x00100030:
            EraseChar(ValueText, program.shortDate.separator());
            EraseChar(ValueText, '/');
            EraseChar(ValueText, '.');
            r.PatientBirthDate = DicomDateToText(program, ValueText);
            break;
        case 0x00181063:
            RemoveSpaces(ValueText);
            r.FrameTime = DecimalValue(ValueText);
            break;
        case 0x0020000D:
            Uid(ValueText);
            r.StudyInstanceUID = ValueText;
            break;
        case 0x0020000E:
            Uid(ValueText);
            r.SeriesInstanceUID = ValueText;
            break;
        case 0x00200010:
            RemoveSpaces(ValueText);
            r.StudyID = ValueText;
            break;
        case 0x00200011:
            RemoveControlChars(ValueText);
            RemoveSpaces(ValueText);
            r.SeriesNumber = ValueText;
            break;
        case 0x00200012:
            RemoveSpaces(ValueText);
            r.AcquisitionNumber = TextToInt(ValueText);
            break;
        case 0x00200013:
            r.InstanceNumber = static_cast<int16_t>(low16);
            break;
        case 0x00201200:
            program.AddLogLine("Studies : " + ValueText);
            break;
        case 0x00201202:
            program.AddLogLine("Series : " + ValueText);
            break;
        case 0x00201204:
            program.AddLogLine("Images : " + ValueText);
            break;
        case 0x00201208:
            program.AddLogLine("Bilderanzahl : " + ValueText);
            break;
        case 0x00204000:
            r.ImageComments = ValueText;
            break;
        case 0x00211071:
            Uid(ValueText);
            r.PrivateText211071 = ValueText;
            break;
        case 0x00280002:
            r.SamplesPerPixel = low16;
            break;
        case 0x00280004:
            // Matches the end of MONOCHROME1 and MONOCHROME2, so damage or padding around it does
            // no harm. Any other text leaves Photometric as it was.
            if (Contains(ValueText, "ROME1")) {
                r.Photometric = 1;
            } else if (Contains(ValueText, "ROME2")) {
                r.Photometric = 2;
            } else if (Contains(ValueText, "RGB")) {
                r.Photometric = 3;
            }
            break;
        case 0x00280006:
            r.PlanarConfiguration = NumericValue;
            break;
        case 0x00280008:
            r.NumberOfFrames = low16;
            break;
        case 0x00280010:
            r.Rows = low16;
            break;
        case 0x00280011:
            r.Columns = low16;
            break;
        case 0x00280030: {
            // The caller gets the text back with at least one backslash, even for a single value.
            if (ValueText.find('\\') == std::string::npos) {
                ValueText += '\\';
            }
            std::string first = FirstValue(ValueText);
            RemoveSpaces(first);
            double value = 0.0;
            // The spacing changes only for a complete number; otherwise the record keeps what it
            // had.
            if (DecimalConversion(first, value)) {
                r.PixelSpacing = static_cast<float>(value);
            }
            break;
        }
        case 0x00280100:
            r.BitsAllocated = low16;
            break;
        case 0x00280101:
            r.BitsStored = low16;
            break;
        case 0x00280102:
            r.HighBit = static_cast<int16_t>(low16);
            break;
        case 0x00280103:
            r.PixelRepresentation = static_cast<uint8_t>(NumericValue);
            break;
        case 0x00280106:
            r.SmallestPixelValue = NumericValue;
            break;
        case 0x00280107:
            r.LargestPixelValue = NumericValue;
            break;
        case 0x00281050:
            // The whole number is worked out first and then checks the decimal one: "40.5" gives
            // 40, then 40.5. The applied window starts out equal to the object's own.
            r.WindowCenter = WindowRealValue(ValueText, WindowValue(ValueText, NumericValue, true));
            r.AppliedWindowCenter = r.WindowCenter;
            break;
        case 0x00281051:
            r.WindowWidth = WindowRealValue(ValueText, WindowValue(ValueText, NumericValue, false));
            r.AppliedWindowWidth = r.WindowWidth;
            break;
        case 0x00281052:
            RemoveSpaces(ValueText);
            r.RescaleIntercept = DecimalValue(ValueText);
            break;
        case 0x00281053:
            RemoveSpaces(ValueText);
            r.RescaleSlope = DecimalValue(ValueText);
            break;
        case 0x00291990:
            r.PrivateText291990 = ValueText;
            break;
        default:
            return false;
    }
    return true;
}

}  // namespace dbr
