/*
 * Turns a record, together with the records linked behind it through Next, into JSON whose keys
 * keep the order in which they are set here. RecordToJson does the conversion for both entry
 * points: one returns it as text, the other prints it for a file it has had the reader read. The
 * command tests the path itself first, notes where the run log ends, reads, and then adds the log
 * lines from that point on. Errors go to their own stream, and nothing reaches the output until
 * the whole result is built.
 */
#include "dicom/dump_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "dicom/reader.h"
#include "platform/files.h"
#include "platform/program.h"
#include "platform/text.h"

namespace dbr {

namespace {

using nlohmann::ordered_json;

// Record texts must pass through here, because the library's dump() throws on a string that is not
// valid UTF-8, as a 1252 byte above 0x7F would usually be.
ordered_json Text(std::string_view text) {
    return Cp1252ToUtf8(text);
}

// A real number, written as a whole number when it is one.
ordered_json Number(double value) {
    // The bound keeps the cast inside int64_t and in the range where a double holds whole numbers
    // exactly. 40.0 is written as 40, while 0.5 stays a real number.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15)
        return ordered_json(int64_t(value));
    // NaN and the infinities also end up here, and the library writes them as null.
    return ordered_json(value);
}

// The conditional yields an int, so the JSON holds 1 or 0, not true or false.
ordered_json Flag(bool value) {
    return value ? 1 : 0;
}

// Calls itself for Next, so the nesting of the JSON and the stack depth both grow with the length
// of the chain, and the chain must not loop back.
ordered_json RecordToJson(const tDIcomRec& r) {
    ordered_json j;
    j["TransferSyntaxUID"] = Text(r.TransferSyntaxUID);
    j["BigEndian"] = Flag(r.BigEndian);
    j["RawPixelExport"] = Flag(r.RawPixelExport);
    j["PlanarConfiguration"] = r.PlanarConfiguration;
    j["AcrNema"] = Flag(r.AcrNema);
    j["SeriesInstanceUID"] = Text(r.SeriesInstanceUID);
    j["StudyInstanceUID"] = Text(r.StudyInstanceUID);
    j["PrivateText211071"] = Text(r.PrivateText211071);
    j["SeriesNumber"] = Text(r.SeriesNumber);
    j["StudyID"] = Text(r.StudyID);
    j["AcquisitionNumber"] = r.AcquisitionNumber;
    j["PrivateText291990"] = Text(r.PrivateText291990);
    j["SOPInstanceUID"] = Text(r.SOPInstanceUID);
    j["PatientID"] = Text(r.PatientID);
    j["PatientBirthDate"] = Text(r.PatientBirthDate);
    j["AccessionNumber"] = Text(r.AccessionNumber);
    j["PixelRepresentation"] = r.PixelRepresentation;
    ordered_json elements = ordered_json::array();
    for (const tElementEntry& e : r.ElementList) {
        ordered_json element = {{"Tag", Text(e.Tag())},
                                {"Description", Text(e.Description)},
                                {"Value", Text(e.Value)},
                                {"Position", Text(e.PositionText())}};
        if (e.Depth > 0) {
            // Only entries from inside sequence items carry their depth.
            element["Depth"] = e.Depth;
        }
        elements.push_back(std::move(element));
    }
    j["ElementList"] = std::move(elements);
    j["RescaleIntercept"] = r.RescaleIntercept;
    j["RescaleSlope"] = r.RescaleSlope;
    j["PixelSpacing"] = r.PixelSpacing;
    j["PatientName"] = Text(r.PatientName);
    j["InstitutionName"] = Text(r.InstitutionName);
    j["ReferringPhysician"] = Text(r.ReferringPhysician);
    j["Compressed"] = Flag(r.Compressed);
    j["InstanceNumber"] = r.InstanceNumber;
    j["FileName"] = Text(r.FileName);
    j["ImageComments"] = Text(r.ImageComments);
    j["StudyDescription"] = Text(r.StudyDescription);
    j["Remark"] = Text(r.Remark);
    j["Remark2"] = Text(r.Remark2);
    j["ImageDate"] = Text(r.ImageDate);
    j["StudyDate"] = Text(r.StudyDate);
    j["Modality"] = Text(r.Modality);
    j["Columns"] = r.Columns;
    j["Rows"] = r.Rows;
    j["PixelDataOffset"] = r.PixelDataOffset;
    j["Photometric"] = r.Photometric;
    j["SamplesPerPixel"] = r.SamplesPerPixel;
    j["BitsAllocated"] = r.BitsAllocated;
    j["BitsStored"] = r.BitsStored;
    j["HighBit"] = r.HighBit;
    j["SmallestPixelValue"] = r.SmallestPixelValue;
    j["LargestPixelValue"] = r.LargestPixelValue;
    j["NumberOfFrames"] = r.NumberOfFrames;
    j["FrameTime"] = r.FrameTime;
    ordered_json buffers = ordered_json::array();
    for (const tPixelBuffer& b : r.PixelBuffers) {
        // Pairs that each start with a string make the library build an object, not an array of
        // arrays.
        buffers.push_back(
            {{"Width", b.Width}, {"Height", b.Height}, {"Size", b.Size}, {"Frame", b.Frame}});
    }
    j["PixelBuffers"] = std::move(buffers);
    // Only whether the pointer is set is told, not what it points to; the same goes for
    // IconMemory.
    j["IconBits"] = Flag(r.IconBits != nullptr);
    j["AppliedWindowCenter"] = Number(r.AppliedWindowCenter);
    j["AppliedWindowWidth"] = Number(r.AppliedWindowWidth);
    j["IconMemory"] = Flag(r.IconMemory != nullptr);
    if (r.HasPalette) {
        j["RedLut"] = r.RedLut;
        j["GreenLut"] = r.GreenLut;
        j["BlueLut"] = r.BlueLut;
    }
    j["HasPalette"] = Flag(r.HasPalette);
    j["WindowWidth"] = Number(r.WindowWidth);
    j["WindowCenter"] = Number(r.WindowCenter);
    j["ReferencedFileID"] = Text(r.ReferencedFileID);
    j["SOPClassUID"] = Text(r.SOPClassUID);
    // The last record of a chain has null here, so the key is present in each record.
    j["Next"] = r.Next ? RecordToJson(*r.Next) : ordered_json(nullptr);
    return j;
}

}  // namespace

// Gives one line without indentation, where the command prints with an indent of two.
std::string RecordToJsonText(const tDIcomRec& record) {
    return RecordToJson(record).dump();
}

int DumpJsonCommand(Program& program, DicomReader& reader, const std::string& file,
                    std::ostream& out, std::ostream& err) {
    // What cannot be read is said, as for any command; the reader alone would pass it over.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err << "Cannot read " << file << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    struct stat st {};
    // Opening without blocking lets a FIFO get this far without waiting for a writer; it is then
    // refused here like a directory or a device. A failing fstat counts as not plain too.
    const bool plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!plain) {
        err << "Not a plain file: " << file << "\n";
        return 1;
    }
    // Must be taken before the read, or the lines the read appends could not be told from earlier
    // ones.
    const std::size_t firstLine = program.log.size();
    DicomRecordPtr record = reader.ReadDicomFile(file);
    if (!record) {
        err << "No image object in " << file << "\n";
        return 1;
    }
    ordered_json result = RecordToJson(*record);
    ordered_json log = ordered_json::array();
    for (std::size_t i = std::max(firstLine, program.log.first()); i < program.log.size(); ++i)
        log.push_back(Cp1252ToUtf8(program.log.Line(i)));
    result["log"] = std::move(log);
    // The JSON owns copies of what it shows, so the record can go before printing.
    FreeDicomRecord(record);
    out << result.dump(2) << '\n';
    return 0;
}

}  // namespace dbr
