/*
 * Turns the first pixel buffer of a record into a small bitmap in the form's control and saves it
 * under a name derived from the image file. The record carries the data between the steps: scaling
 * replaces its buffer, windowing fills IconBits, and the drawing routines read whichever of the
 * two suits the layout. The control in form.bm is the other shared state, holding the drawn result
 * until it is saved. Loading, scaling, windowing, drawing and saving must run in that order, since
 * each works on what the one before left.
 */
#include "imaging/icon.h"

#include <algorithm>
#include <exception>

#include "dicom/pixel_data.h"
#include "imaging/icon_pixels.h"
#include "platform/files.h"

namespace dbr {

namespace {

// Null also for a buffer without positive dimensions, so the drawing code can multiply width by
// height without a sign check. The pointer refers into the record and lasts only as long as its
// PixelBuffers stay unchanged.
const tPixelBuffer* FirstBuffer(const tDIcomRec& record) {
    if (record.PixelBuffers.empty())
        return nullptr;
    const tPixelBuffer& b = record.PixelBuffers.front();
    return b.Data != nullptr && b.Width > 0 && b.Height > 0 ? &b : nullptr;
}

// Palette colours: 8-bit tables give the low byte of each entry; tables with entries
// above 255 are 16-bit and give the high byte.
std::array<TColor, 256> PaletteColors(const tDIcomRec& record) {
    // One flag serves all three tables: a single entry above 255 in any of them makes every entry
    // give its high byte. Then 0xFF00 becomes 255 and 200 becomes 0, while in narrow tables 200
    // stays 200.
    bool wide = false;
    for (size_t i = 0; i < 256 && !wide; ++i) {
        wide = record.RedLut[i] > 255 || record.GreenLut[i] > 255 || record.BlueLut[i] > 255;
    }
    auto byte = [wide](uint16_t v) { return static_cast<uint8_t>(wide ? v >> 8 : v & 0xFF); };
    std::array<TColor, 256> colours{};
    for (size_t i = 0; i < 256; ++i) {
        colours[i] =
            RgbColor(byte(record.RedLut[i]), byte(record.GreenLut[i]), byte(record.BlueLut[i]));
    }
    return colours;
}

// The palette colours an object of palette colour; a grey object's palette (a supplemental
// one) is not its picture, which stays grey.
bool ShowsPalette(const tDIcomRec& record) {
    return record.HasPalette && record.Photometric != 1 && record.Photometric != 2;
}

}  // namespace

std::string IconSubFolder(std::string_view name) {
    const size_t dot = name.find('.');
    if (name.size() <= 5 || dot == std::string_view::npos)
        return {};
    // Two characters starting two places before the dot (counted from the name's start).
    const size_t start = dot >= 2 ? dot - 2 : 0;
    // For i0012345.000 the dot is at index 8, so the pair starts at 6 and is "45", giving "4/5/".
    const std::string_view two = name.substr(start, 2);
    // A slash inside the pair would change the number of folder levels.
    if (two.size() != 2 || two.find('/') != std::string_view::npos ||
        two.find('\0') != std::string_view::npos) {
        return {};
    }
    return std::string(1, two[0]) + "/" + two[1] + "/";
}

std::string IconFileName(std::string_view fileName) {
    std::string name(fileName);
    if (!name.empty())
        name[0] = 'S';
    return name;
}

void RenderIndexedIcon(Program& program, TBMForm& form, tDIcomRec& record) {
    const tPixelBuffer* buffer = FirstBuffer(record);
    if (buffer == nullptr)
        return;
    try {
        if (ShowsPalette(record))
            program.AddLogLine("Palette");
        // Samples of two bytes cannot be drawn as palette indexes, so this layout draws the bytes
        // that ApplyWindow left in IconBits. They are null when it gave up, and the control then
        // stays as it was.
        const bool windowed = LayoutOf(record) == IconLayout::Windowed16;
        const uint8_t* source = windowed ? record.IconBits : buffer->Data;
        if (source == nullptr)
            return;
        const size_t sourceSize = windowed ? size_t(buffer->Width) * size_t(buffer->Height)
                                           : size_t(std::max(buffer->Size, 0));
        program.AddLogLine("bitmap size : " + std::to_string(buffer->Width) + " x " +
                           std::to_string(buffer->Height));

        TLeadCtrl& bm = form.bm;
        bm.NewBitmap(float(buffer->Width), float(buffer->Height), 8);
        std::array<TColor, 256> colours{};
        if (ShowsPalette(record)) {
            colours = PaletteColors(record);
        } else {
            for (size_t i = 0; i < 256; ++i)
                colours[i] = RgbColor(uint8_t(i), uint8_t(i), uint8_t(i));
        }
        for (size_t i = 0; i < 256; ++i)
            bm.SetPaletteEntry(int16_t(i), colours[i]);
        // Photometric 1 is inverted after drawing, so its background starts white in order to end
        // black like the others.
        bm.FillBitmap(record.Photometric == 1 ? RgbColor(255, 255, 255) : RgbColor(0, 0, 0));

        const uint32_t dc = bm.OpenDrawingContext();
        BitmapInfo info;
        info.bmiHeader.biWidth = buffer->Width;
        // A positive height declares the rows bottom-up, which is the order ScaleToIcon writes
        // them in.
        info.bmiHeader.biHeight = buffer->Height;
        info.bmiHeader.biBitCount = 8;
        // Bitmap rows are aligned to 4 bytes; a scaled row of 148 one-byte pixels needs no
        // padding, so the plain product is the full size.
        info.bmiHeader.biSizeImage = uint32_t(buffer->Width) * uint32_t(buffer->Height);
        for (size_t i = 0; i < 256; ++i) {
            // The source gets the same 256 colours as the control's palette, so an index means the
            // same colour on both sides.
            info.bmiColors[i] =
                RgbQuad{ColorBlue(colours[i]), ColorGreen(colours[i]), ColorRed(colours[i]), 0};
        }
        bm.DrawDib(dc, 0, 0, info, source, sourceSize);  // a drawing failure is ignored
        bm.CloseDrawingContext();
        bm.RefreshControl();
        if (record.Photometric == 1) {
            // Caught separately so that a failed inversion still reaches the refresh below.
            try {
                bm.InvertBitmap();
            } catch (const ImagingError&) {
            }
        }
        bm.RefreshControl();
    } catch (const std::exception&) {
    }
}

void RenderRgbIcon(TBMForm& form, tDIcomRec& record) {
    const tPixelBuffer* buffer = FirstBuffer(record);
    if (buffer == nullptr)
        return;
    TLeadCtrl& bm = form.bm;
    bm.SetBitmap(0);
    // An odd width is rounded up to even, 147 to 148 for instance; the black fill then covers the
    // extra column.
    bm.NewBitmap(float(buffer->Width + (buffer->Width & 1)), float(buffer->Height), 24);
    bm.FillBitmap(RgbColor(0, 0, 0));
    const uint32_t dc = bm.OpenDrawingContext();
    BitmapInfo info;
    info.bmiHeader.biWidth = buffer->Width;
    info.bmiHeader.biHeight = buffer->Height;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biSizeImage = uint32_t(buffer->Width) * uint32_t(buffer->Height);
    bm.DrawDib(dc, 0, 0, info, buffer->Data, size_t(std::max(buffer->Size, 0)));
    bm.CloseDrawingContext();
    if (record.Photometric == 1)
        bm.InvertBitmap();
    bm.RefreshControl();
}

bool RenderIcon(Program& program, TBMForm& form, tDIcomRec& record) {
    // The control starts empty, so that an icon that cannot be drawn never leaves the
    // previous image's icon behind to be saved under this image's name.
    form.bm.SetBitmap(0);
    // Must precede the layout test: 32-bit grey samples are narrowed to 16 bits here, and that
    // changes the BitsAllocated LayoutOf looks at.
    ScaleToIcon(record);
    if (LayoutOf(record) == IconLayout::Windowed16) {
        // Only a window with both values zero is replaced. If AutoWindow finds none either,
        // ApplyWindow falls back to half the largest pixel value for both.
        if (record.WindowCenter == 0 && record.WindowWidth == 0) {
            if (const auto window = AutoWindow(record)) {
                record.WindowCenter = window->centre;
                record.WindowWidth = window->width;
            }
        }
        ApplyWindow(record, record.WindowCenter, record.WindowWidth, &program.ui);
    }
    if (ShowsPalette(record)) {
        RenderIndexedIcon(program, form, record);
    } else if (LayoutOf(record) == IconLayout::Rgb24) {
        RenderRgbIcon(form, record);
    } else {
        // Also takes layouts that are neither grey nor RGB; ScaleToIcon has given those a uniform
        // one-byte fill.
        RenderIndexedIcon(program, form, record);
    }
    // RenderIndexedIcon swallows its errors, so the control, emptied at the start, is what tells
    // whether a bitmap was made.
    return form.bm.HasBitmap();
}

void MakeIcon(Program& program, TBMForm& form, tDIcomRec& record, const std::string& fileName,
              DecodedFrame* decoded) {
    program.AddLogLine("Read Pixeldata");
    PixelLoadOptions options;
    options.maxFrameBytes = form.maxFrameBytes;
    options.decoded = decoded;
    options.minEdge = kIconEdge;
    if (!LoadPixelData(program, record, 0, options))
        return;
    // Rendered before the file is looked up, so the record's buffer is replaced by the scaled one
    // even when an existing icon is kept.
    const bool rendered = RenderIcon(program, form, record);

    // Plain concatenation, so SmallPicDir has to end with a separator: i0012345.000 goes to
    // SmallPicDir + "4/5/S0012345.000".
    const std::string folder = program.dirs.SmallPicDir + IconSubFolder(fileName);
    if (!DirectoryExists(folder))
        ForceDirectories(folder);
    const std::string path = folder + IconFileName(fileName);
    program.AddLogLine(path);
    // Tested before the rendering result, so an icon already on disk is kept and logged as such
    // even if this rendering failed.
    if (FileExists(path)) {
        program.AddLogLine("Iconimage already availabe -> Skip (" + path + ")");
    } else if (!rendered || fileName.empty()) {
        program.AddLogLine("Iconimage could not be made -> Skip (" + path + ")");
    } else {
        program.AddLogLine("Create Iconimage " + path);
        form.bm.SaveBitmapFile(path, 10, 8, 80, false);
    }
}

}  // namespace dbr
