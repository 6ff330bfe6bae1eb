/*
 * Turns one image file into a JPEG icon: the path is checked, the record read, frame 0 loaded and
 * rendered into the form's control, and the icon saved from there. A refused path or missing
 * record returns at once, while the failures handled after that set the status, so that control
 * still reaches the release of the record.
 */
#include "imaging/icon_command.h"

#include "dicom/frame_decoders.h"
#include "dicom/pixel_data.h"
#include "imaging/icon.h"
#include "imaging/icon_pixels.h"
#include "platform/files.h"

namespace dbr {

int IconCommand(Program& program, DicomReader& reader, TBMForm& form, const std::string& file,
                const std::string& outJpeg, std::ostream& err) {
    try {
        RequirePlainFile(file);
    } catch (const std::exception& e) {
        err << e.what() << "\n";
        return 1;
    }
    DicomRecordPtr record = reader.ReadDicomFile(file);
    if (!record) {
        err << "No image object in " << file << "\n";
        return 1;
    }
    int status = 0;
    PixelLoadOptions options;
    options.maxFrameBytes = form.maxFrameBytes;
    options.minEdge = kIconEdge;
    std::string notDecoded;
    options.notDecoded = &notDecoded;
    // A load can succeed although the decoder program failed, so the text left in notDecoded is
    // tested before rendering.
    if (!LoadPixelData(program, *record, 0, options)) {
        err << "The pixel data of " << file << " could not be loaded\n";
        status = 1;
    } else if (notDecoded.starts_with(kDecoderFailed)) {
        // The decoder program crashed or did not answer: no icon, and the reason.
        err << "Pixel data not decoded (" << notDecoded << "): " << file << "\n";
        status = 1;
    } else if (!RenderIcon(program, form, *record)) {
        err << "No icon could be made of " << file << "\n";
        status = 1;
    } else {
        try {
            // Only the path and the quality, 80, have an effect here; SaveBitmapFile ignores the
            // other arguments.
            form.bm.SaveBitmapFile(outJpeg, 10, 8, 80, false);
        } catch (const ImagingError& e) {
            err << e.what() << "\n";
            status = 1;
        }
    }
    FreeDicomRecord(record);
    return status;
}

}  // namespace dbr
