#pragma once

#include <string>
#include <string_view>

#include "dicom/pixel_data.h"
#include "dicom/record.h"
#include "imaging/bmfo.h"
#include "platform/program.h"

namespace dbr {

// The icon step of a medium run, for an image just added: loads the pixels of frame 0,
// renders the 148 x 148 icon into form.bm and writes it to SmallPicDir + IconSubFolder +
// IconName unless that file exists. The record stays the caller's. A frame that cannot
// be loaded gives no icon and nothing more in the log than "Read Pixeldata". Errors of the
// control while saving (ImagingError) are left to the caller.
// `decoded`: the record's first frame, decoded ahead (see LoadPixelData), or null.
void MakeIcon(Program& program, TBMForm& form, tDIcomRec& record, const std::string& fileName,
              DecodedFrame* decoded = nullptr);

// The two-level subfolder of an icon: "4/5/" for i0012345.000, the two characters before
// the first "."; empty for names of 5 characters or fewer and names without ".".
std::string IconSubFolder(std::string_view name);

// The icon file name: the image file name with its first character replaced by "S".
std::string IconFileName(std::string_view fileName);

// Resamples and windows the record's first pixel buffer and draws the icon into form.bm,
// upright: the image's top row at the top, the fill of a wide image below it and of a tall
// image to its right. Returns false when the control holds no icon afterwards.
bool RenderIcon(Program& program, TBMForm& form, tDIcomRec& record);

// Draws the prepared pixels as an 8-bit bitmap with a grey ramp or the object's palette.
// Errors are swallowed.
void RenderIndexedIcon(Program& program, TBMForm& form, tDIcomRec& record);

// Draws the prepared blue, green, red pixels as a 24-bit bitmap. Errors of the control
// (ImagingError) are left to the caller.
void RenderRgbIcon(TBMForm& form, tDIcomRec& record);

}  // namespace dbr
