#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dicom/attributes.h"
#include "dicom/byte_reader.h"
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

    // Copies the items of ItemList from the file into DicomDir + "DCD." + number.
    void ExtractItemFiles(const std::string& path, int64_t bufferSize);

    // Parses one object into the record (which is CurrentRecord).
    void ParseElements(tDIcomRec& record, int64_t fileSize);

    // Looks at the next 8 bytes without consuming them: true when they read as the
    // header of an explicit-VR element.
    bool DetectExplicitVr();

    // Appends an element entry to the current record; the value text is taken over.
    void AppendElementEntry(std::string_view description, std::string valueText, uint16_t group,
                            int64_t position, uint16_t element);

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

    // A parse ends after this many elements, so that a file of any size (a long run of
    // zero bytes reads as one small element after another) takes bounded time and memory.
    static constexpr std::size_t kMaxElements = 200000;

    // Parser state.
    bool IconPending = false;
    int32_t MissBalance = 0;
    uint16_t MissRun = 0;

  private:
    enum class ElementOutcome { Next, EndEarly };
    ElementOutcome ParseOneElement(tDIcomRec& record, uint16_t& group, int64_t fileSize);
    void FillPalette(PaletteTable& table, int32_t length);
    // Fills a colour table from the palette data (0028,1201) to (0028,1203), whatever
    // the VR the file gives them (SS from the dictionary, OW or US in explicit VR);
    // false for any other tag.
    bool ReadPaletteData(tDIcomRec& record, uint32_t key, int32_t length);
    void EndSteps(const std::string& path, int64_t itemBufferSize);

    Program& program_;
    int32_t lastSlUlValue_ = 0;
};

}  // namespace dbr
