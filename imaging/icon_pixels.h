#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "dicom/record.h"
#include "platform/operator.h"

namespace dbr {

// Edge of the square icon in pixels, held in single precision as the resampling uses it.
inline constexpr float IconSize = 148.0f;
inline constexpr int kIconEdge = 148;
// Most entries of the window table.
inline constexpr int kWindowTableLimit = 65535;
// Pixels per unit of the automatic window's histogram threshold.
inline constexpr int kAutoWindowDivisor = 7000;

// How the first pixel buffer of a record is laid out, by bits allocated and samples.
enum class IconLayout {
    Grey8,       // 8 bits, 1 sample: 1 byte per pixel, grey ramp or the object's palette
    Rgb24,       // 8 bits, 3 samples: 3 bytes per pixel, blue, green, red
    Windowed16,  // 16 or more bits, 1 sample: 2 bytes per pixel, little-endian, windowed
                 // (ScaleToIcon narrows 32-bit samples to 16 bits first)
    Other,       // anything else (1 bit, several samples of more than 8 bits, ...)
};
IconLayout LayoutOf(const tDIcomRec& record);
int IconBytesPerPixel(IconLayout layout);

// Replaces the first pixel buffer by its nearest-neighbour resampling to 148 x 148 with one
// scale factor for both directions. Rows stay in memory order with the image's bottom row
// first; the fill (255 for MONOCHROME1, else 0) is the first memory rows of a wide image
// and the end of every row of a tall one. A layout the icon cannot show becomes a 148 x
// 148 buffer of one byte per pixel, all fill. Leaves the buffer alone when the memory for
// the new one cannot be had. 32-bit single samples are first narrowed to 16 bits over the
// frame's range, with the rescale slope and intercept changed to keep rescaled values.
void ScaleToIcon(tDIcomRec& record);

// A window in rescaled units, real numbers: a small rescale slope gives fractional ones.
struct WindowSetting {
    double centre = 0.0;
    double width = 0.0;
};

// A window from a 1024-bin histogram of the (resampled) samples of the first buffer.
std::optional<WindowSetting> AutoWindow(const tDIcomRec& record);

// Maps each 2-byte sample of the first buffer through the window (centre and width in
// rescaled units) to an 8-bit grey level in a new icon bitmap IconMemory/IconBits of
// Width x Height bytes. AppliedWindowCenter/Width get the window. The busy cursor shows
// on `ui` while samples are mapped.
void ApplyWindow(tDIcomRec& record, double centre, double width, OperatorInterface* ui = nullptr);

// The window table: `entries` bytes, for a window already in stored sample values.
std::vector<uint8_t> BuildWindowTable(int64_t low, int64_t high, int64_t half, int entries);

}  // namespace dbr
