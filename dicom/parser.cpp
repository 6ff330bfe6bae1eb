// The element stream parser: reads the elements of one object from the stream start up
// to the pixel data or the end of the data, and hands each one to attribute
// interpretation.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>

#include "dicom/reader.h"
#include "platform/program.h"
#include "platform/text.h"

namespace dbr {

namespace {

constexpr uint16_t Vr(char a, char b) {
    return static_cast<uint16_t>(static_cast<uint8_t>(a) << 8 | static_cast<uint8_t>(b));
}

// How the value step reads an element, by its VR.
enum class VrKind : uint8_t { Other, AT, SQ, SLUL, SSUS, Text, OB, OW };

VrKind KindOf(uint16_t vr) {
    switch (vr) {
        case Vr('A', 'T'):
            return VrKind::AT;
        case Vr('S', 'Q'):
            return VrKind::SQ;
        case Vr('S', 'L'):
        case Vr('U', 'L'):
            return VrKind::SLUL;
        case Vr('S', 'S'):
        case Vr('U', 'S'):
            return VrKind::SSUS;
        case Vr('A', 'E'):
        case Vr('A', 'S'):
        case Vr('C', 'S'):
        case Vr('D', 'A'):
        case Vr('D', 'S'):
        case Vr('D', 'T'):
        case Vr('I', 'S'):
        case Vr('L', 'O'):
        case Vr('P', 'N'):
        case Vr('S', 'H'):
        case Vr('T', 'M'):
        case Vr('S', 'T'):
        case Vr('L', 'T'):
        case Vr('U', 'I'):
            return VrKind::Text;
        case Vr('O', 'B'):
            return VrKind::OB;
        case Vr('O', 'W'):
            return VrKind::OW;
        default:
            return VrKind::Other;
    }
}

// Explicit-VR headers whose value length is a 32-bit number after two reserved bytes.
// Besides OB, OW and SQ these are UN and the text and binary VRs that later editions of
// the standard added (UT, UC, UR, OF, OD, OL, OV, SV, UV): reading a 16-bit length there
// would take the reserved bytes as the length, start every value with the two high
// bytes of the real length and lose the rest of the object after a long value.
bool HasLongExplicitHeader(uint16_t vr) {
    switch (vr) {
        case Vr('O', 'B'):
        case Vr('O', 'W'):
        case Vr('S', 'Q'):
        case Vr('U', 'N'):
        case Vr('U', 'T'):
        case Vr('U', 'C'):
        case Vr('U', 'R'):
        case Vr('O', 'F'):
        case Vr('O', 'D'):
        case Vr('O', 'L'):
        case Vr('O', 'V'):
        case Vr('S', 'V'):
        case Vr('U', 'V'):
            return true;
        default:
            return false;
    }
}

constexpr std::string_view kImplicitLittle = "1.2.840.10008.1.2";
constexpr std::string_view kExplicitLittle = "1.2.840.10008.1.2.1";
constexpr std::string_view kExplicitBig = "1.2.840.10008.1.2.2";

constexpr std::size_t kMaxDescription = 80;

constexpr uint32_t TagKey(uint16_t group, uint16_t element) {
    return (static_cast<uint32_t>(group) << 16) | element;
}

// The integer conversion of a short text with every blank removed.
int32_t TextToIntWithoutBlanks(std::string_view text) {
    char digits[16];
    std::size_t n = 0;
    for (char c : text.substr(0, sizeof digits)) {
        if (c != ' ') {
            digits[n++] = c;
        }
    }
    return TextToInt(std::string_view(digits, n));
}

// The smallest and largest pixel values of the image and of the series: "US or SS".
bool IsPixelRangeKey(uint32_t key) {
    return key == TagKey(0x0028, 0x0106) || key == TagKey(0x0028, 0x0107) ||
           key == TagKey(0x0028, 0x0108) || key == TagKey(0x0028, 0x0109);
}

std::string ItemAnnotation(int32_t length) {
    char text[40];
    std::snprintf(text, sizeof text, "(%d/%04X)", length, static_cast<uint32_t>(length));
    return text;
}

}  // namespace

bool DicomReader::DetectExplicitVr() {
    const int64_t start = Stream.StreamPos;
    uint16_t group = 0;
    uint16_t element = 0;
    int32_t number = 0;
    Stream.ReadU16(group);
    Stream.ReadU16(element);
    Stream.ReadI32(number);
    Stream.StreamPos = start;
    return number > 100;
}

void DicomReader::AppendElementEntry(std::string_view description, std::string_view valueText,
                                     uint16_t group, int64_t position, uint16_t element) {
    if (CurrentRecord == nullptr) {
        return;
    }
    CurrentRecord->ElementList.Append(group, element, valueText, description, position,
                                      static_cast<uint8_t>(std::min(currentDepth_, 255)),
                                      descriptionStable_);
}

void DicomReader::Open(int64_t end, bool item, bool icon) {
    if (containers_.size() >= kMaxOpenContainers) {
        // Deeper than any real object nests: only counted, so that the elements inside
        // still count as nested and the delimiters still balance.
        if (end < 0) {
            ++uncountedDepth_;
        }
        return;
    }
    OpenContainer& c = containers_.emplace_back();
    c.end = end;
    c.item = item;
    c.icon = icon;
    if (!item) {
        ++sequenceDepth_;
    }
}

void DicomReader::OpenImplicitSequence() {
    const bool outerExplicit = flags.ExplicitVr;
    const bool outerBigEndian = Stream.BigEndianMode;
    const std::size_t before = containers_.size();
    Open(-1, false);
    if (containers_.size() > before) {
        OpenContainer& c = containers_.back();
        c.implicitInside = true;
        c.outerExplicit = outerExplicit;
        c.outerBigEndian = outerBigEndian;
        flags.ExplicitVr = false;
        Stream.BigEndianMode = false;
    }
}

void DicomReader::CloseInnermost() {
    const OpenContainer c = containers_.back();
    containers_.pop_back();
    if (!c.item) {
        --sequenceDepth_;
    }
    if (c.implicitInside) {
        flags.ExplicitVr = c.outerExplicit;
        Stream.BigEndianMode = c.outerBigEndian;
    }
    if (c.icon) {
        // Whatever the icon item held, the object's own elements follow.
        flags.IconSequence = false;
    }
}

void DicomReader::CloseAt(bool item) {
    if (uncountedDepth_ > 0) {
        --uncountedDepth_;
        return;
    }
    for (std::size_t i = containers_.size(); i-- > 0;) {
        if (containers_[i].item == item) {
            while (containers_.size() > i) {
                CloseInnermost();
            }
            return;
        }
    }
    // A delimiter without its sequence or item changes nothing.
}

void DicomReader::CloseEndedContainers() {
    for (std::size_t i = 0; i < containers_.size(); ++i) {
        if (containers_[i].end >= 0 && Stream.StreamPos >= containers_[i].end) {
            while (containers_.size() > i) {
                CloseInnermost();
            }
            return;
        }
    }
}

DicomReader::FirstItem DicomReader::EnterFirstItem(int32_t& itemLength) {
    itemLength = 0;
    const int64_t start = Stream.StreamPos;
    const bool eofBefore = Stream.EofHit;
    uint16_t group = 0;
    uint16_t element = 0;
    if (Stream.ReadU16(group) && Stream.ReadU16(element) && group == 0xFFFE) {
        if (element == 0xE000) {
            Stream.ReadI32(itemLength);
            return FirstItem::Item;
        }
        if (element == 0xE0DD) {
            int32_t ignored = 0;
            Stream.ReadI32(ignored);
            return FirstItem::EmptySequence;
        }
    }
    Stream.StreamPos = start;
    Stream.EofHit = eofBefore;
    return FirstItem::Other;
}

bool DicomReader::InsideIcon() const {
    return std::any_of(containers_.begin(), containers_.end(),
                       [](const OpenContainer& c) { return c.icon; });
}

bool DicomReader::IsTopLevelKey(uint32_t key) const {
    return std::find(topLevelKeys_.begin(), topLevelKeys_.end(), key) != topLevelKeys_.end();
}

bool DicomReader::ReadPaletteData(tDIcomRec& record, uint32_t key, int32_t length) {
    if (key >= TagKey(0x0028, 0x1101) && key <= TagKey(0x0028, 0x1103) && length == 6) {
        // Entries (0 for 65536), first mapped value, bits of an entry.
        uint16_t entries = 0;
        if (Stream.ReadU16(entries)) {
            paletteEntries_[key - TagKey(0x0028, 0x1101)] = entries == 0 ? 65536 : entries;
            Stream.Drop(4);
        }
    } else if (key == TagKey(0x0028, 0x1201)) {
        record.HasPalette = true;
        FillPalette(record.RedLut, length, paletteEntries_[0]);
    } else if (key == TagKey(0x0028, 0x1202)) {
        FillPalette(record.GreenLut, length, paletteEntries_[1]);
    } else if (key == TagKey(0x0028, 0x1203)) {
        FillPalette(record.BlueLut, length, paletteEntries_[2]);
    } else {
        return false;
    }
    return true;
}

void DicomReader::FillPalette(PaletteTable& table, int32_t length, int64_t entries) {
    if (length <= 0) {
        return;
    }
    if (entries > 0 && length < 2 * entries) {
        // 8-bit entries, as many bytes as entries (and a pad byte to an even length).
        const int64_t kept = std::min<int64_t>(std::min<int64_t>(entries, length), 256);
        for (int64_t i = 0; i < kept; ++i) {
            uint8_t value = 0;
            if (!Stream.ReadBytes(reinterpret_cast<char*>(&value), 1, ReadMode::RawRead)) {
                return;
            }
            table[static_cast<std::size_t>(i)] = value;
        }
        Stream.Drop(length - kept);
        return;
    }
    // Half the length, rounded up, of 16-bit entries; the table keeps the first 256
    // and the rest of the value is passed over.
    const int64_t count = (static_cast<int64_t>(length) + 1) / 2;
    const int64_t kept = std::min<int64_t>(count, static_cast<int64_t>(table.size()));
    for (int64_t i = 0; i < kept; ++i) {
        uint16_t value = 0;
        if (!Stream.ReadU16(value)) {
            return;
        }
        table[static_cast<std::size_t>(i)] = value;
    }
    Stream.Drop(2 * (count - kept));
}

void DicomReader::ParseElements(tDIcomRec& record, int64_t fileSize) {
    flags.IconSequence = false;
    Stream.EofHit = false;
    IconPending = false;
    flags.SwitchToBigEndian = false;
    flags.SwitchToImplicit = false;
    MissBalance = 0;
    ItemList.clear();
    lastSlUlValue_ = 0;
    paletteEntries_ = {};
    dictionary.LookupDictionary(0x0008, 0x0060);  // loads the dictionary at the first parse
    record.ElementList.KeepAlive(dictionary.Storage());
    containers_.clear();
    sequenceDepth_ = 0;
    uncountedDepth_ = 0;
    currentDepth_ = 0;
    topLevelKeys_.clear();
    textCharset_ = FileCharset::AsStored;
    charactersReplaced_ = 0;

    if (Stream.BigEndianAttempt) {
        Stream.BigEndianAttempt = false;
        Stream.BigEndianMode = true;
        record.BigEndian = true;
        flags.ExplicitVr = true;
        record.TransferSyntaxUID = kExplicitLittle;
    }
    if (Stream.StreamPos <= 256) {
        flags.ExplicitVr = DetectExplicitVr();
    }
    MissRun = 0;
    if (flags.ExplicitVr) {
        record.TransferSyntaxUID = kExplicitLittle;
    }

    bool endedEarly = false;
    try {
        uint16_t group = 0;
        for (;;) {
            CloseEndedContainers();
            if (!Stream.ReadU16(group) || MissRun >= 300) {
                break;
            }
            if (ParseOneElement(record, group, fileSize) == ElementOutcome::EndEarly) {
                endedEarly = true;
                break;
            }
        }
    } catch (const TerminateProgram&) {
        throw;
    } catch (...) {
        // A failure inside the loop ends the parse like its normal end.
    }
    if (!endedEarly && flags.ExplicitVr) {
        record.TransferSyntaxUID = kExplicitLittle;
    }
    if (charactersReplaced_ > 0) {
        program_.AddLogLine("Text in " + std::string(FileCharsetName(textCharset_)) + ": " +
                            std::to_string(charactersReplaced_) +
                            " characters without a code page 1252 equivalent read as \"" +
                            kNot1252 + "\"");
    }
}

DicomReader::ElementOutcome DicomReader::ParseOneElement(tDIcomRec& record, uint16_t& group,
                                                         int64_t fileSize) {
    currentDepth_ = SequenceDepth();
    // 1. Data past the end of the file, or more elements than any header holds.
    if (Stream.StreamPos > fileSize || record.ElementList.size() >= kMaxElements) {
        return ElementOutcome::EndEarly;
    }
    // 2. The data set after a big-endian meta header: read the group again reversed.
    if (flags.SwitchToBigEndian && group != 0x0002) {
        Stream.BigEndianMode = true;
        record.TransferSyntaxUID = kImplicitLittle;
        flags.SwitchToBigEndian = false;
        Stream.StreamPos -= 2;
        if (!Stream.ReadU16(group)) {
            return ElementOutcome::Next;
        }
    }
    // 3.-5.
    if (group == 0xFFFE) {
        ++MissBalance;
    }
    if (Stream.EofHit) {
        return ElementOutcome::EndEarly;
    }
    ++MissRun;
    // 6. The element number.
    uint16_t element = 0;
    if (!Stream.ReadU16(element)) {
        MissBalance = 1000;
        return ElementOutcome::Next;
    }
    // 7., 8.
    if (group == 0x0088 && element == 0x0200 && !DicomDirSeen) {
        IconPending = true;
    }
    if (group == 0x0218 && element == 0x0000) {
        uint16_t newGroup = 0;
        if (Stream.ReadU16(newGroup)) {
            group = newGroup;
            uint16_t newElement = 0;
            if (Stream.ReadU16(newElement)) {
                element = newElement;
            }
        }
    }
    // 9.-11. Dictionary.
    uint16_t vr = 0;
    // The dictionary's text, or a copy of it once an item annotation is added.
    std::string_view description;
    std::string annotated;
    descriptionStable_ = true;
    const tDictEntry* entry = dictionary.LookupDictionary(group, element);
    if (flags.SwitchToImplicit && group != 0x0002) {
        flags.ExplicitVr = false;
        flags.SwitchToImplicit = false;
        record.TransferSyntaxUID = kImplicitLittle;
    }
    if (entry != nullptr) {
        MissBalance = std::max(0, MissBalance - 1);
        vr = entry->Vr;
        description = std::string_view(entry->Description).substr(0, kMaxDescription);
        MissRun = 0;
    } else {
        ++MissBalance;
        if (MissBalance > 200) {
            return ElementOutcome::EndEarly;
        }
    }
    // 12. Value length.
    int32_t length = 0;
    // The value's VR came from the stream (explicit VR), not from the dictionary.
    bool vrOfStream = false;
    if (flags.ExplicitVr && group != 0xFFFE) {
        char vrLetters[2] = {' ', ' '};
        Stream.ReadBytes(vrLetters, 2, ReadMode::RawRead);
        if (Stream.BigEndianMode && record.TransferSyntaxUID != kExplicitBig) {
            record.TransferSyntaxUID = kExplicitBig;
        }
        vr = Vr(vrLetters[0], vrLetters[1]);
        uint16_t skipped = 0;
        uint16_t shortLength = 0;
        if (HasLongExplicitHeader(vr)) {
            Stream.ReadU16(skipped);
            Stream.ReadI32(length);
        } else {
            Stream.ReadU16(shortLength);
            length = shortLength;
        }
    } else {
        Stream.ReadI32(length);
    }
    const uint32_t tag = TagKey(group, element);
    // An explicit-VR UN value of undefined length is a sequence written in implicit
    // little endian, whatever the object's own encoding.
    if (flags.ExplicitVr && group != 0xFFFE && vr == Vr('U', 'N') && length == -1) {
        OpenImplicitSequence();
        length = 0;
    } else if (flags.ExplicitVr && group != 0xFFFE && vr == Vr('U', 'N') && entry != nullptr &&
               entry->Vr != 0 && entry->Vr != Vr('S', 'Q')) {
        // Converters that write a whole data set as UN keep each value's bytes: a tag
        // the dictionary knows is read as the dictionary's VR, with the length as read.
        vr = entry->Vr;
    } else {
        vrOfStream = flags.ExplicitVr && group != 0xFFFE;
    }
    // 13. Sequences entered at once: their first item's header is read with them.
    int32_t itemLength = 0;
    if ((tag == TagKey(0x0040, 0x0275) || tag == TagKey(0x0028, 0x6100) ||
         (length == -1 && group == 0x0029)) &&
        length < 0) {
        const FirstItem first = EnterFirstItem(itemLength);
        if (first != FirstItem::EmptySequence) {
            Open(-1, false);
        }
        if (first == FirstItem::Item && itemLength == -1) {
            Open(-1, true);
        }
        // An item of defined length is the length: the value step passes its content.
        length = first == FirstItem::Item ? itemLength : 0;
    } else if (tag == TagKey(0x0088, 0x0200) && length < 0) {
        const FirstItem first = EnterFirstItem(itemLength);
        if (first != FirstItem::EmptySequence) {
            Open(-1, false, true);
            flags.IconSequence = true;
        }
        if (first == FirstItem::Item && itemLength != 0) {
            Open(EndOf(itemLength), true);
        }
        length = 0;
    } else if (tag == TagKey(0x0028, 0x3010) && flags.ExplicitVr && vr != Vr('U', 'N')) {
        // The first item's header is stepped over only when there is one: an empty
        // sequence is followed by the next element or by its delimiter.
        const int64_t sequenceEnd = EndOf(length);
        if (length != 0) {
            const FirstItem first = EnterFirstItem(itemLength);
            if (first != FirstItem::EmptySequence) {
                Open(sequenceEnd, false);
            }
            if (first == FirstItem::Item && itemLength != 0) {
                Open(EndOf(itemLength), true);
            }
        }
        length = 0;
    } else if (length == -1 && group != 0xFFFE) {
        // A sequence of undefined length (or the fragments of encapsulated pixel data):
        // its items are read one after another.
        Open(-1, false);
    }
    // 14.
    int32_t NumericValue = 0;
    std::string& ValueText = valueText_;  // its storage serves every element
    ValueText.clear();
    bool consumed = false;
    // 15. Pixel data of an icon, or of any other item (such as an icon of the functional
    // groups): never the object's own.
    const bool itemPixelData =
        tag == TagKey(0x7FE0, 0x0010) && (flags.IconSequence || currentDepth_ > 0);
    // The object's own encapsulated pixel data (undefined length): where its items begin,
    // for the decoding of its first frame.
    if (tag == TagKey(0x7FE0, 0x0010) && !itemPixelData && !IconPending && length == -1) {
        record.EncapsulatedPixelOffset = Stream.StreamPos;
    }
    if (tag == TagKey(0x7FE0, 0x0010) && flags.IconSequence) {
        flags.IconSequence = false;
    } else if (tag == TagKey(0x7FE0, 0x0010) && IconPending) {
        group = 0x0000;
        IconPending = false;
    }
    const uint32_t key = TagKey(group, element);
    // 16. Items, and the ends of items and sequences of undefined length.
    if (DicomDirSeen && key == TagKey(0xFFFE, 0xE000)) {
        annotated = std::string(description) + ItemAnnotation(length);
        annotated.resize(std::min(annotated.size(), kMaxDescription));
        description = annotated;
        descriptionStable_ = false;
        if (length != 0) {
            Open(EndOf(length), true);
        }
        length = 0;
    } else if (key == TagKey(0xFFFE, 0xE000) && length == -1) {
        Open(-1, true);
    } else if (key == TagKey(0xFFFE, 0xE00D) || key == TagKey(0xFFFE, 0xE0DD)) {
        CloseAt(key == TagKey(0xFFFE, 0xE00D));
        currentDepth_ = SequenceDepth();
    }
    if (key == TagKey(0xFFFE, 0xE000) && record.Modality != "CR" && record.Modality != "NM") {
        annotated = std::string(description) + ItemAnnotation(length);
        description = annotated;
        descriptionStable_ = false;
        ItemList.push_back(std::to_string(Stream.StreamPos) + " " + std::to_string(length));
    }
    // 17.
    if (key == TagKey(0x0004, 0x1220)) {
        DicomDirSeen = true;
    }
    // 18. The object's own native pixel data, of whatever length, ends the parse.
    // Encapsulated pixel data (undefined length) goes on with its fragments.
    if (key == TagKey(0x7FE0, 0x0010) && !itemPixelData && length >= 0) {
        record.PixelDataOffset = static_cast<int32_t>(Stream.StreamPos);
        Stream.StreamPos += length;
        AppendElementEntry(description, {}, group, Stream.StreamPos, element);
        return ElementOutcome::EndEarly;
    }
    // Large values.
    if (length > 4000) {
        switch (key) {
            case TagKey(0x0041, 0x1050):
            case TagKey(0x0041, 0x1015):
            case TagKey(0x0088, 0x0200):
                break;
            case TagKey(0x0004, 0x1400):
                length = 4;
                break;
            case TagKey(0x0004, 0x1220):
                record.PixelDataOffset = 0;
                AppendElementEntry(description, {}, group, Stream.StreamPos, element);
                return ElementOutcome::EndEarly;
            default:
                Stream.StreamPos += length;
                length = 0;
                break;
        }
    }
    if (length < 0) {
        length = 0;
    }
    // 19. The value.
    switch (KindOf(vr)) {
        case VrKind::AT:
            consumed = true;
            Stream.Drop(length);
            break;
        case VrKind::SQ:
            consumed = true;
            Stream.Drop(length);
            IconPending = false;
            break;
        case VrKind::SLUL:
            consumed = true;
            if (length == 4) {
                if (Stream.ReadI32(NumericValue)) {
                    lastSlUlValue_ = NumericValue;
                }
            } else {
                Stream.Drop(length);
            }
            break;
        case VrKind::SSUS: {
            // A 16-bit value is taken unsigned in both; longer values are the palette's
            // colour tables or are passed over.
            consumed = true;
            uint16_t value = 0;
            if (length == 2) {
                if (Stream.ReadU16(value)) {
                    NumericValue = value;
                    // SS is signed; so are the smallest and largest pixel values of
                    // signed pixels when the VR comes from the dictionary ("US or SS").
                    if (vr == Vr('S', 'S')) {
                        NumericValue = static_cast<int16_t>(value);
                    } else if (!vrOfStream && IsPixelRangeKey(key) &&
                               record.PixelRepresentation == 1) {
                        NumericValue = static_cast<int16_t>(value);
                    }
                }
            } else if (currentDepth_ > 0 || !ReadPaletteData(record, key, length)) {
                // The palette of an embedded icon (or of any other item) is not the
                // object's own.
                Stream.Drop(length);
            }
            break;
        }
        case VrKind::Text:
            consumed = true;
            if (length >= 256) {
                Stream.Drop(length);
            } else if (length >= 1) {
                ValueText.resize(static_cast<std::size_t>(length));
                if (!Stream.ReadBytes(ValueText.data(), length, ReadMode::RawRead)) {
                    ValueText.clear();
                } else if (length <= 12 && InterpretationReadsNumber(group, element)) {
                    NumericValue = TextToIntWithoutBlanks(ValueText);
                }
            }
            break;
        case VrKind::OB:
            consumed = true;
            Stream.Drop(length);
            break;
        case VrKind::OW:
            consumed = true;
            if ((length <= 16 && lastSlUlValue_ > 0) || currentDepth_ > 0) {
                Stream.Drop(length);
            } else if (ReadPaletteData(record, key, length)) {
                // The palette's colour tables, as an explicit-VR file writes them (OW).
            } else if (key == TagKey(0x0028, 0x1211)) {
                FillPalette(record.RedLut, length);
            } else if (key == TagKey(0x0028, 0x1212)) {
                FillPalette(record.GreenLut, length);
            } else if (key == TagKey(0x0028, 0x1213)) {
                FillPalette(record.BlueLut, length);
            } else {
                Stream.Drop(length);
            }
            break;
        case VrKind::Other:
            if (length >= 1 && length <= 255) {
                consumed = true;
                ValueText.resize(static_cast<std::size_t>(length));
                if (!Stream.ReadBytes(ValueText.data(), length, ReadMode::RawRead)) {
                    ValueText.clear();
                }
            } else if (length >= 256 && length <= 1024) {
                Stream.Drop(length);
            } else if (length > 1024) {
                Stream.StreamPos += length;
            }
            break;
    }
    // 20. Hand-over. A text of the object ends at its first NUL (a writer's padding) and
    // is taken in the program's code page from the object's character set, which
    // (0008,0005) of the object itself gives for all of its texts.
    if (key == TagKey(0x0008, 0x0005) && currentDepth_ == 0) {
        textCharset_ = FileCharsetOf(ValueText);
    } else if (!ValueText.empty() &&
               IsCharsetText(vr == Vr('U', 'N') && entry != nullptr ? entry->Vr : vr)) {
        ValueText.resize(UpToNul(ValueText).size());
        charactersReplaced_ += ConvertToCp1252(textCharset_, ValueText);
    }
    if (consumed) {
        --MissBalance;
    }
    if (!IconPending && !InsideIcon()) {
        // An element inside an item gives the record only what the object's own
        // elements leave unset: an identifier in an Other Patient IDs or Request
        // Attributes Sequence never replaces the object's own, whatever their order;
        // a value that only items carry (window values of functional groups) is taken.
        if (currentDepth_ == 0) {
            if (InterpretAttribute(program_, flags, &record, group, element, NumericValue,
                                   ValueText) &&
                !IsTopLevelKey(key)) {
                topLevelKeys_.push_back(key);
            }
        } else if (!IsTopLevelKey(key)) {
            InterpretAttribute(program_, flags, &record, group, element, NumericValue, ValueText);
        }
    }
    if (ValueText.empty()) {
        char digits[12];
        const auto end = std::to_chars(digits, digits + sizeof digits, NumericValue).ptr;
        AppendElementEntry(description, std::string_view(digits, end - digits), group,
                           Stream.StreamPos, element);
    } else {
        AppendElementEntry(description, ValueText, group, Stream.StreamPos, element);
    }
    return ElementOutcome::Next;
}

}  // namespace dbr
