#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dbr {

// A short text of the record: a byte string of at most 255 bytes. A longer value is
// cut to its first 255 bytes when it is stored.
class ShortText {
  public:
    static constexpr std::size_t kMaxLength = 255;

    ShortText() = default;
    ShortText(std::string_view text) : text_(text.substr(0, kMaxLength)) {}
    ShortText(const char* text) : ShortText(std::string_view(text)) {}
    ShortText(const std::string& text) : ShortText(std::string_view(text)) {}

    ShortText& operator=(std::string_view text) {
        text_.assign(text.substr(0, kMaxLength));
        return *this;
    }
    ShortText& operator=(const std::string& text) { return *this = std::string_view(text); }
    ShortText& operator=(std::string&& text) {
        if (text.size() > kMaxLength)
            text.resize(kMaxLength);
        text_ = std::move(text);
        return *this;
    }
    ShortText& operator=(const char* text) { return *this = std::string_view(text); }

    const std::string& str() const { return text_; }
    operator const std::string&() const { return text_; }
    operator std::string_view() const { return text_; }
    const char* c_str() const { return text_.c_str(); }
    std::size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }
    void clear() { text_.clear(); }

    friend bool operator==(const ShortText& a, const ShortText& b) { return a.text_ == b.text_; }
    friend bool operator==(const ShortText& a, std::string_view b) { return a.text_ == b; }
    friend bool operator==(const ShortText& a, const char* b) { return a.text_ == b; }

  private:
    std::string text_;
};

// A long text: a byte string of any length.
using LongText = std::string;

// One element met by the parser, in stream order. Its texts live in the element list
// that holds it (or, for descriptions, in the data dictionary, which the list keeps
// alive), so an entry costs no allocation of its own.
struct tElementEntry {
    static constexpr std::size_t kMaxTagLength = 50;
    static constexpr std::size_t kMaxTextLength = ShortText::kMaxLength;

    uint16_t Group = 0;
    uint16_t Element = 0;
    // How many sequences of the object hold the element: 0 for the object's own
    // elements (a sequence element itself included), 1 for an element of an item of a
    // top-level sequence, and so on. Values from inside items never replace the object's
    // own (see FillFromElements and the parser).
    uint8_t Depth = 0;
    int64_t Position = 0;          // stream position after the element
    std::string_view Description;  // the parser's description of the element
    std::string_view Value;        // the value text, or the numeric value in decimal

    // "28/10" for (0028,0010).
    std::string Tag() const;
    std::string PositionText() const { return std::to_string(Position); }
};

// The elements of one record, in stream order, with the storage of their texts: texts
// are copied into blocks that the list owns, one allocation for many entries. Moving
// the list keeps every text where it is.
class tElementList {
  public:
    tElementList() = default;
    tElementList(tElementList&&) noexcept = default;
    tElementList& operator=(tElementList&&) noexcept = default;
    tElementList(const tElementList&) = delete;
    tElementList& operator=(const tElementList&) = delete;

    // Appends an entry; the value (and the description unless it is stable) are copied,
    // each cut to 255 bytes.
    tElementEntry& Append(uint16_t group, uint16_t element, std::string_view value,
                          std::string_view description = {}, int64_t position = 0,
                          uint8_t depth = 0, bool stableDescription = false);
    // Keeps an object alive for as long as the list's entries may point into it (the
    // data dictionary whose descriptions they show).
    void KeepAlive(std::shared_ptr<const void> owner);

    void reserve(std::size_t n) { entries_.reserve(n); }
    void clear();
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const tElementEntry& operator[](std::size_t i) const { return entries_[i]; }
    const tElementEntry& front() const { return entries_.front(); }
    const tElementEntry& back() const { return entries_.back(); }
    std::vector<tElementEntry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<tElementEntry>::const_iterator end() const { return entries_.end(); }
    // Bytes held for the texts.
    std::size_t TextBytes() const { return textBytes_; }

  private:
    std::string_view Store(std::string_view text);

    static constexpr std::size_t kBlockSize = 8192;
    std::vector<tElementEntry> entries_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;
    std::size_t left_ = 0;
    std::size_t textBytes_ = 0;
    std::shared_ptr<const void> keepAlive_;
};

// One block of loaded pixel data. Handle owns the zero-filled block of Size bytes;
// Data is its address while the block is held, null once it is released.
struct tPixelBuffer {
    int32_t Width = 0;
    int32_t Height = 0;
    uint8_t* Data = nullptr;
    std::unique_ptr<uint8_t[]> Handle;
    int32_t Size = 0;
    int32_t Frame = 0;
};

// Gives the buffer a new zero-filled block of the given size (any old block is
// released first). Returns false, leaving the buffer without a block, when the size
// is negative or the memory cannot be had.
bool AllocatePixelBlock(tPixelBuffer& buffer, int32_t size);
// Releases the buffer's block: Data null, Handle empty, Size 0.
void ReleasePixelBlock(tPixelBuffer& buffer);

// The palette of a palette colour image: 256 entries per colour.
using PaletteTable = std::array<uint16_t, 256>;

// The in-memory record of one parsed DICOM object. Fields in their declared order;
// the comments give what InitDicomRecord sets where it is not empty, 0 or none.
struct tDIcomRec {
    LongText TransferSyntaxUID = "1.2.840.10008.1.2";
    bool BigEndian = false;            // pixel data is stored big-endian
    bool RawPixelExport = false;       // the pixel bytes are copied to a file, not displayed
    int32_t PlanarConfiguration = -1;  // -1: absent
    bool AcrNema = false;
    ShortText SeriesInstanceUID;
    ShortText StudyInstanceUID;
    ShortText PrivateText211071;
    ShortText SeriesNumber;
    ShortText StudyID;
    int32_t AcquisitionNumber = 0;
    LongText PrivateText291990;
    LongText SOPInstanceUID;
    ShortText PatientID;
    ShortText PatientBirthDate;
    ShortText AccessionNumber;
    uint8_t PixelRepresentation = 0;  // 0 unsigned samples, 1 signed samples
    tElementList ElementList;         // every element met, in stream order
    float RescaleIntercept = 0.0f;
    float RescaleSlope = 1.0f;
    float PixelSpacing = 0.0f;
    ShortText PatientName;
    ShortText InstitutionName;
    ShortText ReferringPhysician;
    bool Compressed = false;
    int16_t InstanceNumber = 0;
    ShortText FileName;
    ShortText ImageComments;
    ShortText StudyDescription;
    LongText Remark;
    LongText Remark2;
    ShortText ImageDate;
    ShortText StudyDate;
    ShortText Modality;
    uint16_t Columns = 0;
    uint16_t Rows = 0;
    int32_t PixelDataOffset = 0;  // file offset of the first byte of the pixel data value
    // File offset of the first item of encapsulated (compressed) pixel data, the basic
    // offset table; 0 when the image's pixel data is not encapsulated.
    int64_t EncapsulatedPixelOffset = 0;
    uint8_t Photometric = 0;  // 0 other or absent, 1 MONOCHROME1, 2 MONOCHROME2, 3 RGB
    uint16_t SamplesPerPixel = 1;
    uint16_t BitsAllocated = 0;
    uint16_t BitsStored = 0;
    int16_t HighBit = 0;
    int32_t SmallestPixelValue = 0;
    int32_t LargestPixelValue = -9999;  // -9999: still to be set
    uint16_t NumberOfFrames = 0;
    float FrameTime = 0.0f;
    std::vector<tPixelBuffer> PixelBuffers;  // one entry per load
    uint8_t* IconBits = nullptr;             // address of IconMemory while it is held
    double AppliedWindowCenter = 0.0;        // window values are real numbers, in rescaled units
    double AppliedWindowWidth = 0.0;
    std::unique_ptr<uint8_t[]> IconMemory;  // the icon bitmap block
    PaletteTable RedLut{};  // the three tables mean something only while HasPalette is set
    PaletteTable GreenLut{};
    PaletteTable BlueLut{};
    bool HasPalette = false;
    double WindowWidth = 0.0;
    double WindowCenter = 0.0;
    ShortText ReferencedFileID;
    LongText SOPClassUID;
    std::unique_ptr<tDIcomRec> Next;  // next object read from the same file
    // 16 or 32 for three samples of that many bits: BitsAllocated says 8, as the icon
    // shows them; the pixel data holds the wide samples, which the load narrows to 8
    // bits. 0 for any other image.
    uint16_t WideSampleBits = 0;
    // Above 0: the data set is deflated from this file offset on. The offsets above are
    // those of the inflated object (the meta header, then the inflated data set), which
    // the pixel load inflates again: records waiting for their turn hold no inflated
    // copy.
    int64_t DeflatedDataSetStart = 0;
};

using DicomRecordPtr = std::unique_ptr<tDIcomRec>;

// Gives a record the defaults above. Does nothing for a null record.
void InitDicomRecord(tDIcomRec* record);

// Releases the chain that starts at head, with everything its records own, and sets
// head to null. Returns false, doing nothing, when head is already null.
bool FreeDicomRecord(DicomRecordPtr& head);

// Releases every pixel buffer of the list with its memory block; the list is empty
// afterwards.
void FreePixelBuffers(std::vector<tPixelBuffer>& list);

// Releases every element entry of the list; the list is empty afterwards.
void FreeElementList(tElementList& list);

// "28/10" for (0028,0010): group and element in upper-case hexadecimal of at least two
// digits, joined by "/".
std::string ElementTagText(uint16_t group, uint16_t element);

}  // namespace dbr
