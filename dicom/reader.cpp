// File loading: opens an image file, finds the start of its element stream, runs the
// parser (a second time big-endian when the first attempt gives nothing), completes the
// record and writes the reader's work files.

#include "dicom/reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "dicom/deflate.h"
#include "dicom/encapsulated.h"
#include "platform/files.h"
#include "platform/program.h"
#include "platform/text.h"

namespace dbr {

namespace {

// Parsing stops at the first character that is not a digit, so "120 4500" gives 120. Text without
// leading digits, or a number too large for 64 bits, leaves 0, which ExtractItemFiles skips as
// unusable.
int64_t ParseInt64(std::string_view text) {
    int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Built byte by byte, so the result does not depend on the machine's byte order or on alignment:
// 00 01 00 00 gives 256.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// Steps from element to element through group 2 and returns the offset of the first element that
// does not belong to it, which is where the data set starts. The caller's stream position is put
// back, and transferSyntax keeps its value when the element is not found.
int64_t DicomReader::MetaHeaderEnd(std::string& transferSyntax) {
    // The meta header is explicit VR little endian, whatever follows it.
    const int64_t start = Stream.StreamPos;
    int64_t position = start;
    for (int count = 0; count < 200; ++count) {
        uint8_t header[12];
        Stream.StreamPos = position;
        // Leaving the loop here keeps position at the start of the element that ended the walk, so
        // that offset is the result.
        if (!Stream.ReadBytes(header, 8, ReadMode::RawRead) || (header[0] | header[1] << 8) != 2)
            break;
        const uint16_t element = uint16_t(header[2] | header[3] << 8);
        const std::string_view vr(reinterpret_cast<const char*>(header + 4), 2);
        int64_t length = 0;
        int64_t headerSize = 8;
        // These types have two reserved bytes and then a 4-byte length, a header of 12 bytes; the
        // others keep a 2-byte length in bytes 6 and 7. An OB value of 2 bytes thus moves position
        // by 14, a UI value of 20 bytes by 28.
        if (vr == "OB" || vr == "OW" || vr == "UN" || vr == "SQ" || vr == "UT" || vr == "UC" ||
            vr == "UR") {
            if (!Stream.ReadBytes(header + 8, 4, ReadMode::RawRead))
                break;
            length = Le32(header + 8);
            headerSize = 12;
        } else {
            length = header[6] | header[7] << 8;
        }
        // An undefined length gives no distance to the next element, so the walk cannot go on.
        if (length == 0xFFFFFFFF)
            break;
        // Element (0002,0010) is the transfer syntax UID. The limit of 64 is the size of the local
        // buffer, and the padding is cut off because the caller compares the whole string.
        if (element == 0x0010 && length > 0 && length <= 64) {
            char value[64];
            if (Stream.ReadBytes(value, length, ReadMode::RawRead)) {
                transferSyntax.assign(value, static_cast<std::size_t>(length));
                while (!transferSyntax.empty() &&
                       (transferSyntax.back() == '\0' || transferSyntax.back() == ' '))
                    transferSyntax.pop_back();
            }
        }
        position += headerSize + length;
    }
    // The parser has to start where the walk did, and an end-of-file mark set during the walk must
    // not carry over into the parse.
    Stream.StreamPos = start;
    Stream.EofHit = false;
    return position;
}

// An error gives 0 instead of an exception; LoadDicomObject then treats the file as too small.
int64_t DicomReader::FileSizeOf(const std::string& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<int64_t>(size);
}

DicomRecordPtr DicomReader::ReadDicomFile(const std::string& path) {
    // Each attempt gives null for a file that does not exist.
    Stream.BigEndianAttempt = false;
    DicomRecordPtr result = LoadDicomObject(path);
    if (!result) {
        Stream.BigEndianAttempt = true;
        result = LoadDicomObject(path);
        Stream.BigEndianAttempt = false;
    }
    return result;
}

// Leaves the stream just behind the "DICM" marker, at 132 after a preamble or at 4 without one, or
// at 0 when there is no marker. LoadDicomObject takes a position above 0 as the sign that a marker
// was found.
void DicomReader::DetectPreamble() {
    Stream.StreamPos = 0;
    char preamble[128];
    char magic[4];
    if (Stream.ReadBytes(preamble, sizeof preamble, ReadMode::RawRead) &&
        Stream.ReadBytes(magic, sizeof magic, ReadMode::RawRead) &&
        std::memcmp(magic, "DICM", 4) == 0) {
        return;
    }
    Stream.StreamPos = 0;
    if (Stream.ReadBytes(magic, sizeof magic, ReadMode::RawRead) &&
        std::memcmp(magic, "DICM", 4) == 0) {
        return;
    }
    Stream.StreamPos = 0;
}

// Makes one attempt in the byte order set by BigEndianAttempt. The caller owns the record; null
// also stands for a parse that found no columns, rows or allocated bits, and that is what leads
// ReadDicomFile to the big-endian attempt.
DicomRecordPtr DicomReader::LoadDicomObject(const std::string& path) {
    DicomDirSeen = false;
    InstanceNumberCounted = false;
    if (path.find('*') != std::string::npos) {
        return nullptr;
    }
    // The file is opened by its full path; the record's FileName keeps its first 255
    // characters. A file that opens exists; one that does not open is looked at.
    if (!Stream.Open(path) && !FileExists(path)) {
        return nullptr;
    }
    Stream.path = path.substr(0, ShortText::kMaxLength);

    const int64_t size = Stream.IsOpen() ? Stream.FileSize() : FileSizeOf(path);
    if (size < 10) {
        program_.AddLogLine("File too small / skip : " + path);
        Stream.Close();
        return nullptr;
    }
    uint16_t bufferSize = StreamReader::kMaxBufferSize;
    if (size > 1000 && size < StreamReader::kMaxBufferSize) {
        bufferSize = static_cast<uint16_t>(size);
    }
    if (!Stream.FillBuffer(bufferSize)) {
        program_.AddLogLine("read exception : " + path);
        program_.ui.SetBusyCursor(false);
        EndSteps(path, 0);
        return nullptr;
    }
    DetectPreamble();
    // Counts attempts that get this far, not files. The count serves below as the instance number
    // of a record that has none.
    ++ObjectsRead;
    if (Stream.StreamPos > 0 && !Stream.PositionFile()) {
        program_.AddLogLine("read exception #2 : " + path);
        EndSteps(path, 0);
        return nullptr;
    }
    // A deflated data set is inflated into memory and read from there.
    std::shared_ptr<const std::vector<uint8_t>> inflated;
    int64_t deflatedStart = 0;
    int64_t objectSize = size;
    // The deflated syntax is little endian, so the big-endian attempt leaves it out; without a
    // marker there is no meta header to walk.
    if (Stream.StreamPos > 0 && !Stream.BigEndianAttempt) {
        std::string syntax;
        const int64_t dataSetStart = MetaHeaderEnd(syntax);
        if (syntax == kDeflatedExplicitLittle) {
            FileByteSource file(path);
            InflatedObject object = InflateDataSet(file, static_cast<uint64_t>(dataSetStart));
            if (!object.problem.empty())
                program_.AddLogLine("Deflated data set: " + object.problem + " : " + path);
            if (object.bytes) {
                deflatedStart = dataSetStart;
                inflated = std::move(object.bytes);
                // The parse resumes at the offset it had in the file, so the inflated object has
                // to begin with the same uncompressed bytes as the file.
                const int64_t position = Stream.StreamPos;
                Stream.UseMemory(inflated);
                // From here the limit for the parser is the inflated size, as element offsets now
                // refer to the memory object.
                objectSize = static_cast<int64_t>(inflated->size());
                uint16_t refill = StreamReader::kMaxBufferSize;
                if (objectSize > 1000 && objectSize < StreamReader::kMaxBufferSize)
                    refill = static_cast<uint16_t>(objectSize);
                Stream.FillBuffer(refill);
                Stream.StreamPos = position;
            }
        }
    }

    auto record = std::make_unique<tDIcomRec>();
    InitDicomRecord(record.get());
    // Files of one series have headers of about the same size: room for as many elements
    // as the last one had (a hundred or more), so that the list is not moved as it grows.
    record->ElementList.reserve(std::clamp<std::size_t>(lastElementCount_ + 16, 128, 4096));
    // A borrowed pointer for the time of the parse. It is cleared before the return, when the
    // record has gone to the caller or been destroyed.
    CurrentRecord = record.get();
    record->FileName = path;
    record->DeflatedDataSetStart = deflatedStart;
    Stream.BigEndianMode = false;

    ParseElements(*record, objectSize);
    lastElementCount_ = record->ElementList.size();

    // Completion of the record.
    tDIcomRec& r = *record;
    // A slope of 0 would turn every stored value into the same number, so the identity scaling
    // replaces both values.
    if (r.RescaleSlope == 0.0f) {
        r.RescaleSlope = 1.0f;
        r.RescaleIntercept = 0.0f;
    }
    if (DicomDirSeen) {
        // The search runs on an upper-case copy and the edit on the original text. "A\STILL01"
        // becomes "A\Movie", and "SCNI0001" becomes "SCND0001".
        std::string upper = AsciiUpper(r.ReferencedFileID.str());
        if (upper.find("STILL") != std::string::npos) {
            std::string id = r.ReferencedFileID;
            std::size_t sep = id.find_last_of("\\:");
            r.ReferencedFileID =
                (sep == std::string::npos ? std::string() : id.substr(0, sep + 1)) + "Movie";
        } else if (std::size_t scni = upper.find("SCNI"); scni != std::string::npos) {
            std::string id = r.ReferencedFileID;
            id[scni + 3] = 'D';
            r.ReferencedFileID = id;
        }
    }
    int64_t itemBufferSize = 0;
    if (!ItemList.empty()) {
        itemBufferSize = static_cast<int64_t>(r.Columns) * r.Rows;
    }
    if (r.InstanceNumber == 0) {
        // Cut to 16 bits and taken as signed: a count of 40000 gives -25536.
        r.InstanceNumber = static_cast<int16_t>(static_cast<uint16_t>(ObjectsRead));
        InstanceNumberCounted = true;
    }
    // -9999 marks a value that was not given. 12 stored bits give 4095, while MR at any depth and
    // CT with 16 stored bits get 4000.
    if (r.LargestPixelValue == -9999) {
        r.LargestPixelValue = static_cast<int32_t>((int64_t{1} << (r.BitsStored % 32)) - 1);
        if (r.BitsStored == 16 && r.Modality == "CT") {
            r.LargestPixelValue = 4000;
        } else if (r.Modality == "MR") {
            r.LargestPixelValue = 4000;
        }
    }
    if (r.SamplesPerPixel == 0) {
        r.SamplesPerPixel = 1;
    }
    // The original width must be saved before BitsAllocated is overwritten. The 8 set here also
    // counts for the window default below.
    if (r.Photometric == 3 && (r.BitsAllocated == 16 || r.BitsAllocated == 32)) {
        if (r.SamplesPerPixel == 3)
            r.WideSampleBits = r.BitsAllocated;
        r.BitsAllocated = 8;
    }
    DicomRecordPtr result;
    if (r.Columns != 0 && r.Rows != 0 && r.BitsAllocated != 0) {
        if (r.BitsAllocated == 8 && r.SamplesPerPixel == 1 && r.WindowWidth == 0) {
            r.WindowWidth = 256;
            r.WindowCenter = 127;
        }
        r.FileName = path;
        result = std::move(record);
    } else {
        FreeElementList(r.ElementList);
        record.reset();
    }
    CurrentRecord = nullptr;
    // The item offsets refer to the inflated object when there is one, so its bytes are passed on;
    // the local shared pointer keeps them alive during the call.
    EndSteps(path, itemBufferSize, inflated.get());
    return result;
}

// Ends an attempt once the buffer has been asked for, failed or not: it closes the stream,
// releases the buffer and empties ItemList so that the next load starts with none.
void DicomReader::EndSteps(const std::string& path, int64_t itemBufferSize,
                           const std::vector<uint8_t>* inflated) {
    if (!Stream.Close()) {
        program_.AddLogLine("Close File error ");
    }
    Stream.ReleaseBuffer();
    // Deferring leaves just the flag behind; the item list itself is dropped below.
    if (!ItemList.empty() && flags.DeferWorkFiles) {
        flags.WorkFilesWanted = true;
    } else if (!ItemList.empty()) {
        std::ofstream list(program_.dirs.MainDir + "DicomList.txt",
                           std::ios::binary | std::ios::trunc);
        for (const std::string& line : ItemList) {
            list << line << "\r\n";
        }
        list.close();
        ExtractItemFiles(path, itemBufferSize, inflated);
    }
    ItemList.clear();
}

// Old item files go first, even when no new ones follow. The number in a file name is the index in
// ItemList, so skipped items leave gaps: with items of 500 and 9000 bytes only DCD.1 is written.
void DicomReader::ExtractItemFiles(const std::string& path, int64_t bufferSize,
                                   const std::vector<uint8_t>* inflated) {
    DeleteMatchingFiles(program_.dirs.DicomDir + "DCD.*");
    if (ItemList.empty() || bufferSize <= 0)
        return;
    // Both optionals live until the function ends, because source points into whichever one is
    // filled.
    std::optional<FileByteSource> file;
    std::optional<MemoryByteSource> memory;
    ByteSource* source = nullptr;
    if (inflated != nullptr)
        source = &memory.emplace(inflated->data(), inflated->size());
    else if (file.emplace(path).ok())
        source = &*file;
    else
        return;
    program_.ui.SetBusyCursor(true);
    const int64_t objectSize = static_cast<int64_t>(source->Size());
    // Items are copied whole (as far as the object holds them) through a block of bounded
    // size, however long they claim to be.
    std::vector<uint8_t> block(std::size_t{1} << 18);
    for (std::size_t i = 0; i < ItemList.size(); ++i) {
        std::string_view line = ItemList[i];
        std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos) {
            continue;
        }
        // A line holds the position, a blank and the length.
        const int64_t position = ParseInt64(line.substr(0, blank));
        const int64_t length = ParseInt64(line.substr(blank + 1));
        if (position <= 0 || length <= 0) {
            continue;
        }
        // With an object of 10000 bytes, an item at 2000 claiming 5000 keeps 5000, while one at
        // 9000 is cut to 1000 and skipped below. A position past the end gives 0. The clamp needs
        // the length above 0, as checked before.
        const int64_t available = std::clamp<int64_t>(objectSize - position, 0, length);
        if (available <= 4096) {
            continue;
        }
        std::ofstream out(program_.dirs.DicomDir + "DCD." + std::to_string(i),
                          std::ios::binary | std::ios::trunc);
        auto at = static_cast<uint64_t>(position);
        int64_t left = available;
        while (left > 0 && out) {
            const auto chunk = static_cast<std::size_t>(std::min<int64_t>(left, block.size()));
            // A read may give less than asked, so offset and remainder move by what came. An item
            // of 300000 bytes takes blocks of 262144 and 37856 when reads are full.
            const std::size_t got = source->ReadAt(at, block.data(), chunk);
            if (got == 0) {
                break;
            }
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(got));
            at += got;
            left -= static_cast<int64_t>(got);
        }
    }
    program_.ui.SetBusyCursor(false);
}

}  // namespace dbr
