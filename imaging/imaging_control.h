#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace dbr {

// A colour as the imaging control takes it: red in the low byte, then green, then blue.
using TColor = uint32_t;

constexpr TColor RgbColor(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<TColor>(r) | (static_cast<TColor>(g) << 8) | (static_cast<TColor>(b) << 16);
}
constexpr uint8_t ColorRed(TColor c) {
    return static_cast<uint8_t>(c & 0xFF);
}
constexpr uint8_t ColorGreen(TColor c) {
    return static_cast<uint8_t>((c >> 8) & 0xFF);
}
constexpr uint8_t ColorBlue(TColor c) {
    return static_cast<uint8_t>((c >> 16) & 0xFF);
}

// Description of a device-independent bitmap handed to DrawDib: the classic 40-byte header
// followed by up to 256 colour-table entries (blue, green, red, 0).
struct BitmapInfoHeader {
    uint32_t biSize = 40;
    int32_t biWidth = 0;
    int32_t biHeight = 0;  // positive: bottom-up, the first row in memory is the bottom row
    uint16_t biPlanes = 1;
    uint16_t biBitCount = 0;
    uint32_t biCompression = 0;
    uint32_t biSizeImage = 0;
    int32_t biXPelsPerMeter = 0;
    int32_t biYPelsPerMeter = 0;
    uint32_t biClrUsed = 0;
    uint32_t biClrImportant = 0;
};

struct RgbQuad {
    uint8_t rgbBlue = 0;
    uint8_t rgbGreen = 0;
    uint8_t rgbRed = 0;
    uint8_t rgbReserved = 0;
};

struct BitmapInfo {
    BitmapInfoHeader bmiHeader;
    std::array<RgbQuad, 256> bmiColors{};
};

// An operation of the imaging control failed (bad arguments, no bitmap, file not written).
class ImagingError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The imaging control: one in-memory bitmap at a time, either 8 bits per pixel with a
// 256-colour palette or 24 bits per pixel, with the operations that the icon rendering
// uses. Operations signal failure by throwing ImagingError; on success they return 0.
// Pixels are kept top row first, three-byte pixels in the order blue, green, red.
// SaveBitmapFile writes a JPEG (JFIF) file: greyscale when every palette entry is grey,
// else colour. The JPEG encoder and its output buffer are kept and reused.
class TLeadCtrl {
  public:
    TLeadCtrl();
    ~TLeadCtrl();
    TLeadCtrl(const TLeadCtrl&) = delete;
    TLeadCtrl& operator=(const TLeadCtrl&) = delete;

    // A new bitmap of the size (rounded to whole pixels, 1 to 65535) and depth (8 or 24),
    // every pixel 0; an 8-bit bitmap starts with a grey-ramp palette.
    int16_t NewBitmap(float width, float height, int16_t bitsPerPixel);
    // Palette entry index (0 to 255) of an 8-bit bitmap gets the colour.
    void SetPaletteEntry(int16_t index, TColor colour);
    // The whole bitmap gets the colour (an 8-bit bitmap: the nearest palette entry).
    int16_t FillBitmap(TColor colour);
    // A drawing context on the bitmap; what DrawDib draws through it lands in the bitmap.
    uint32_t OpenDrawingContext();
    int16_t CloseDrawingContext();
    // Every pixel that showed r, g, b shows 255 - r, 255 - g, 255 - b (an 8-bit bitmap
    // inverts its palette).
    int16_t InvertBitmap();
    int16_t RefreshControl() { return 0; }
    // Writes the bitmap as a JPEG file; format and bit depth select JPEG in every case,
    // quality is the JPEG quality (1 to 100). The file appears complete or not at all.
    int16_t SaveBitmapFile(const std::string& path, int16_t format, int16_t bits, int16_t quality,
                           bool multiPage);
    // The published Bitmap property; writing 0 lets go of the current bitmap.
    void SetBitmap(int32_t handle);

    // Draws a bottom-up device-independent bitmap of 8 bits (colours from its table) or
    // 24 bits (blue, green, red) into the open context with its top left corner at x, y,
    // clipped to the bitmap. Rows are padded to 4 bytes. Returns the number of rows drawn,
    // 0 when nothing could be drawn (wrong context, unsupported header, too few bytes).
    int DrawDib(uint32_t dc, int x, int y, const BitmapInfo& info, const uint8_t* bits,
                size_t bitsSize);

    // Reading the bitmap back.
    bool HasBitmap() const { return bpp_ != 0; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    int BitsPerPixel() const { return bpp_; }
    TColor PaletteEntry(int index) const { return palette_[static_cast<size_t>(index & 0xFF)]; }
    // The colour shown at column x of row y (row 0 at the top).
    TColor PixelColor(int x, int y) const;
    // True when every palette entry of an 8-bit bitmap is grey.
    bool IsGreyPalette() const;
    // The JPEG encoding of the bitmap, as SaveBitmapFile writes it.
    std::vector<uint8_t> EncodeJpeg(int quality);

  private:
    const uint8_t* Encode(int quality, size_t& size);
    uint8_t NearestPaletteIndex(TColor colour) const;

    int width_ = 0;
    int height_ = 0;
    int bpp_ = 0;  // 0: no bitmap
    std::vector<uint8_t> pixels_;
    std::array<TColor, 256> palette_{};
    uint32_t openContext_ = 0;
    uint32_t nextContext_ = 1;

    void* encoder_ = nullptr;  // TurboJPEG compressor
    unsigned char* jpegBuffer_ = nullptr;
    unsigned long jpegCapacity_ = 0;
    std::vector<uint8_t> scratch_;  // grey or expanded pixels for the encoder
};

}  // namespace dbr
