#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dicom/record.h"

namespace dbr {

class Program;

// The flags through which attribute interpretation and the element stream parser steer
// each other.
struct ParseFlags {
    bool ExplicitVr = false;         // element headers carry two VR letters
    bool SwitchToImplicit = false;   // read implicit VR from the first group after 0002
    bool SwitchToBigEndian = false;  // read big-endian from the first group after 0002
    bool IconSequence = false;       // inside an icon image sequence of undefined length
    // A reader working ahead of the run leaves the work files alone and notes that the
    // object would have changed them (the run then reads that file itself).
    bool DeferWorkFiles = false;
    bool WorkFilesWanted = false;
};

// Gives one element its effect on the record: fills the record's fields, cleans some
// value texts in place (the element entry keeps the cleaned text), switches the parser's
// reading mode for the transfer syntax and logs status and counter elements. Does
// nothing while flags.IconSequence is set; a null record shows the message "nil".
// Returns whether the element is one that it gives an effect (false for every other tag,
// and when it did nothing).
bool InterpretAttribute(Program& program, ParseFlags& flags, tDIcomRec* record, uint16_t group,
                        uint16_t element, int32_t NumericValue, std::string& ValueText);

// Whether InterpretAttribute reads the numeric value of the element (a count, a size, a
// window value), also one given as text: the parse converts a text value to a number
// only for these elements.
constexpr bool InterpretationReadsNumber(uint16_t group, uint16_t element) {
    switch ((static_cast<uint32_t>(group) << 16) | element) {
        case 0x00000100:
        case 0x00000900:
        case 0x00200013:
        case 0x00280002:
        case 0x00280006:
        case 0x00280008:
        case 0x00280010:
        case 0x00280011:
        case 0x00280100:
        case 0x00280101:
        case 0x00280102:
        case 0x00280103:
        case 0x00280106:
        case 0x00280107:
        case 0x00281050:
        case 0x00281051:
            return true;
        default:
            return false;
    }
}

// A DICOM date "yyyymmdd" in the program's short date format; today's date for any text
// that is not 8 characters or not a valid date. The first 8-character date turns a "MMM"
// of the program's format copy into "MM" for the rest of the run.
std::string DicomDateToText(Program& program, std::string_view text);

// Deletes the files that match the path's wildcard name (at most 5000); a path without
// "*" deletes nothing. Failures are ignored.
void DeleteMatchingFiles(const std::string& path);

// The decimal conversion of text: leading blanks, optional sign, digits with "." as the
// decimal point, optional exponent after "E" or "e". Returns true when the whole text is
// such a number; otherwise value holds the number that the longest valid beginning of
// the text gives (0 when there is none).
bool DecimalConversion(std::string_view text, double& value);

// The window centre or width for (0028,1050) or (0028,1051).
int32_t WindowValue(std::string_view valueText, int32_t numericValue, bool isCenter);
// The window value as a real number: the first value of the text when the whole number
// above is that value cut or rounded (0.1077 for 0), else the whole number (the rules
// above that put another value in its place win).
double WindowRealValue(std::string_view valueText, int32_t wholeNumber);

}  // namespace dbr
