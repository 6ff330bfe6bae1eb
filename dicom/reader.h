#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dicom/attributes.h"
#include "dicom/byte_reader.h"
#include "dicom/character_set.h"
#include "dicom/dictionary.h"
#include "dicom/record.h"

namespace dbr {

class Program;

// The DICOM reader: turns an image file into a tDIcomRec. The program owns one reader
// for its whole life; its working state (the file being read, the parse-control flags,
// the item list, the count of objects read) lives here and serves one read at a time.
class DicomReader {
  public:
    explicit DicomReader(Program& program) : dictionary(program), program_(program) {}
    DicomReader(const DicomReader&) = delete;
    DicomReader& operator=(const DicomReader&) = delete;

    // Reads the file: a record when it holds an image object, else null. A second
    // attempt reads the file big-endian when the first gives nothing.
    DicomRecordPtr ReadDicomFile(const std::string& path);

    // One read attempt in the current BigEndianAttempt setting.
    DicomRecordPtr LoadDicomObject(const std::string& path);

    // The size of the file; 0 when it does not exist or cannot be looked at.
    static int64_t FileSizeOf(const std::string& path);

    // Sets StreamPos to the start of the element stream: 132 after a preamble and
    // "DICM", 4 after a leading "DICM", else 0.
    void DetectPreamble();

    // Copies the items of ItemList into DicomDir + "DCD." + number: from the file, or
    // from `inflated` (the object as it was parsed) for a deflated one, as the item
    // positions are those of the parse.
    void ExtractItemFiles(const std::string& path, int64_t bufferSize,
                          const std::vector<uint8_t>* inflated);

    // Parses one object into the record (which is CurrentRecord).
    void ParseElements(tDIcomRec& record, int64_t fileSize);

    // Looks at the next 8 bytes without consuming them: true when they read as the
    // header of an explicit-VR element.
    bool DetectExplicitVr();

    // Appends an element entry to the current record. The entry gets the depth of the
    // sequences open at the moment.
    void AppendElementEntry(std::string_view description, std::string_view valueText,
                            uint16_t group, int64_t position, uint16_t element);

    // How many sequences hold the element being read (0: an element of the object itself).
    int SequenceDepth() const { return sequenceDepth_ + uncountedDepth_; }

    // Reader state.
    StreamReader Stream;
    DataDictionary dictionary;
    ParseFlags flags;
    tDIcomRec* CurrentRecord = nullptr;
    bool DicomDirSeen = false;
    // One line per item tag met: "<position of the item's value> <length>".
    std::vector<std::string> ItemList;
    // Objects read since the program started; never reset.
    int32_t ObjectsRead = 0;
    // The last record read took its instance number from ObjectsRead (it had none).
    bool InstanceNumberCounted = false;

    // A parse ends after this many elements, so that a file of any size (a long run of
    // zero bytes reads as one small element after another) takes bounded time and memory.
    static constexpr std::size_t kMaxElements = 200000;

    // Parser state.
    bool IconPending = false;
    int32_t MissBalance = 0;
    uint16_t MissRun = 0;

  private:
    // A sequence or item whose elements the parse reads one by one. A container of
    // defined length ends at its end position, one of undefined length at its delimiter.
    struct OpenContainer {
        int64_t end = -1;  // -1: undefined length
        bool item = false;
        bool icon = false;  // the icon image sequence: the icon's elements end with it
        // A UN value of undefined length holds implicit little-endian elements; the
        // reading mode outside is restored when it ends.
        bool implicitInside = false;
        bool outerExplicit = false;
        bool outerBigEndian = false;
    };
    // Deeper containers than this are counted, not kept.
    static constexpr std::size_t kMaxOpenContainers = 64;
    // The end position of a value of the given length that starts at StreamPos; -1 for
    // the undefined length.
    int64_t EndOf(int32_t length) const { return length < 0 ? -1 : Stream.StreamPos + length; }
    void Open(int64_t end, bool item, bool icon = false);
    // A UN value of undefined length: a sequence whose elements are implicit little endian.
    void OpenImplicitSequence();
    // Closes the innermost item (delimiter E00D) or sequence (E0DD) with what it holds.
    void CloseAt(bool item);
    // Closes the containers of defined length that end at or before StreamPos.
    void CloseEndedContainers();
    void CloseInnermost();
    // What follows the header of a sequence that the parse enters at once.
    enum class FirstItem { Item, EmptySequence, Other };
    // Reads the header of the first item of a sequence: FirstItem::Item with its length;
    // FirstItem::EmptySequence when the sequence's delimiter follows at once (read too,
    // length 0); FirstItem::Other, with nothing read, when neither follows.
    FirstItem EnterFirstItem(int32_t& itemLength);
    bool IsTopLevelKey(uint32_t key) const;
    // Where the meta header that starts at the stream position ends (the position itself
    // when there is none); its transfer syntax, if it names one. The position stays.
    int64_t MetaHeaderEnd(std::string& transferSyntax);
    // An element of the icon image sequence is being read: nothing of it is the
    // object's own.
    bool InsideIcon() const;

    enum class ElementOutcome { Next, EndEarly };
    ElementOutcome ParseOneElement(tDIcomRec& record, uint16_t& group, int64_t fileSize);
    // `entries`: the entries its descriptor gives, 0 when unknown. A value of fewer bytes
    // than two a entry holds 8-bit entries, one a byte.
    void FillPalette(PaletteTable& table, int32_t length, int64_t entries = 0);
    // Fills a colour table from the palette data (0028,1201) to (0028,1203), whatever
    // the VR the file gives them (SS from the dictionary, OW or US in explicit VR), and
    // keeps the number of entries of the descriptors (0028,1101) to (0028,1103); false
    // for any other tag.
    bool ReadPaletteData(tDIcomRec& record, uint32_t key, int32_t length);
    void EndSteps(const std::string& path, int64_t itemBufferSize,
                  const std::vector<uint8_t>* inflated = nullptr);

    Program& program_;
    std::size_t lastElementCount_ = 0;  // of the last record read
    int32_t lastSlUlValue_ = 0;
    std::array<int64_t, 3> paletteEntries_{};  // red, green, blue, by their descriptors
    std::vector<OpenContainer> containers_;
    int sequenceDepth_ = 0;   // sequences among containers_
    int uncountedDepth_ = 0;  // sequences and items opened beyond kMaxOpenContainers
    int currentDepth_ = 0;    // SequenceDepth() of the element being read
    // The description of the element being read is the dictionary's own text (which the
    // record's element list keeps alive), not one made for it.
    bool descriptionStable_ = false;
    std::string valueText_;  // the value text of the element being read
    // The object's character set (0008,0005), and the characters of its texts that the
    // program's code page lacks, replaced so far in this parse.
    FileCharset textCharset_ = FileCharset::AsStored;
    std::size_t charactersReplaced_ = 0;
    // Tags that an element of the object itself gave an effect on the record in this
    // parse: the same tag inside an item changes nothing.
    std::vector<uint32_t> topLevelKeys_;
};

}  // namespace dbr
