/*
 * Keeps one bitmap in memory, draws device-independent bitmaps into it and turns the result into
 * JPEG bytes or a JPEG file. NewBitmap has to come first; DrawDib then needs the number
 * OpenDrawingContext returned, and encoding can follow at any point while a bitmap exists. Pixels
 * of an 8-bit bitmap are palette indexes, so filling, drawing, inverting, reading back and
 * encoding all depend on the current palette. Most misuse throws ImagingError, but DrawDib reports
 * it by returning 0 rows.
 */
#include "imaging/imaging_control.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/safe_file.h"

namespace dbr {

namespace {

// JPEG stores width and height in 16 bits, so a larger edge could not be encoded.
constexpr int kMaxEdge = 65535;

bool IsGrey(TColor c) {
    return ColorRed(c) == ColorGreen(c) && ColorGreen(c) == ColorBlue(c);
}

TColor QuadColor(const RgbQuad& q) {
    return RgbColor(q.rgbRed, q.rgbGreen, q.rgbBlue);
}

// Squared distance without a root, which is enough for comparing. The largest value, 3 * 255 * 255
// = 195075, fits an int.
int ColorDistance(TColor a, TColor b) {
    const int dr = int(ColorRed(a)) - int(ColorRed(b));
    const int dg = int(ColorGreen(a)) - int(ColorGreen(b));
    const int db = int(ColorBlue(a)) - int(ColorBlue(b));
    return dr * dr + dg * dg + db * db;
}

}  // namespace

TLeadCtrl::TLeadCtrl() {
    for (int i = 0; i < 256; ++i) {
        palette_[static_cast<size_t>(i)] = RgbColor(uint8_t(i), uint8_t(i), uint8_t(i));
    }
}

TLeadCtrl::~TLeadCtrl() {
    if (jpegBuffer_ != nullptr)
        tjFree(jpegBuffer_);
    if (encoder_ != nullptr)
        tjDestroy(static_cast<tjhandle>(encoder_));
}

int16_t TLeadCtrl::NewBitmap(float width, float height, int16_t bitsPerPixel) {
    // Written as a negated range so that NaN fails too. The bounds match lround below: 0.5 rounds
    // up to 1, while 65535.5 would round to 65536 and is refused.
    if (!(width >= 0.5f && width < kMaxEdge + 0.5f && height >= 0.5f && height < kMaxEdge + 0.5f)) {
        throw ImagingError("Invalid bitmap size");
    }
    if (bitsPerPixel != 8 && bitsPerPixel != 24)
        throw ImagingError("Unsupported bits per pixel");
    const int w = static_cast<int>(std::lround(width));
    const int h = static_cast<int>(std::lround(height));
    const size_t bytes = size_t(w) * size_t(h) * size_t(bitsPerPixel / 8);
    pixels_.assign(bytes, 0);  // keeps its capacity from one icon to the next
    width_ = w;
    height_ = h;
    bpp_ = bitsPerPixel;
    // A context opened on the previous bitmap must not draw into this one. nextContext_ keeps
    // counting, so the old number does not match the next one handed out.
    openContext_ = 0;
    for (int i = 0; i < 256; ++i) {
        palette_[static_cast<size_t>(i)] = RgbColor(uint8_t(i), uint8_t(i), uint8_t(i));
    }
    return 0;
}

void TLeadCtrl::SetPaletteEntry(int16_t index, TColor colour) {
    if (index < 0 || index > 255)
        throw ImagingError("Invalid palette index");
    // The top byte stays 0 because DrawDib compares entries for equality with colours built by
    // RgbColor.
    palette_[static_cast<size_t>(index)] = colour & 0xFFFFFF;
}

// Linear search that stops at an exact match; on a tie the lowest index wins. On the grey ramp the
// colour 10, 20, 30 gives index 20, with distance 100 + 0 + 100 = 200 against 203 for index 19.
uint8_t TLeadCtrl::NearestPaletteIndex(TColor colour) const {
    int best = 0;
    int bestDistance = ColorDistance(palette_[0], colour);
    for (int i = 1; i < 256 && bestDistance != 0; ++i) {
        const int d = ColorDistance(palette_[static_cast<size_t>(i)], colour);
        if (d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    return static_cast<uint8_t>(best);
}

int16_t TLeadCtrl::FillBitmap(TColor colour) {
    if (!HasBitmap())
        throw ImagingError("No bitmap");
    if (bpp_ == 8) {
        std::memset(pixels_.data(), NearestPaletteIndex(colour), pixels_.size());
    } else {
        const uint8_t b = ColorBlue(colour), g = ColorGreen(colour), r = ColorRed(colour);
        for (size_t i = 0; i + 2 < pixels_.size(); i += 3) {
            pixels_[i] = b;
            pixels_[i + 1] = g;
            pixels_[i + 2] = r;
        }
    }
    return 0;
}

uint32_t TLeadCtrl::OpenDrawingContext() {
    if (!HasBitmap())
        throw ImagingError("No bitmap");
    openContext_ = nextContext_++;
    // 0 means that no context is open, so the counter skips it when it wraps.
    if (nextContext_ == 0)
        nextContext_ = 1;
    return openContext_;
}

int16_t TLeadCtrl::CloseDrawingContext() {
    openContext_ = 0;
    return 0;
}

int16_t TLeadCtrl::InvertBitmap() {
    if (!HasBitmap())
        throw ImagingError("No bitmap");
    // The indexes stay as they are and only their colours change. Later fills and draws match
    // against the inverted palette: after a grey ramp is inverted, black is found at index 255.
    if (bpp_ == 8) {
        for (TColor& c : palette_)
            c = (~c) & 0xFFFFFF;
    } else {
        for (uint8_t& v : pixels_)
            v = static_cast<uint8_t>(255 - v);
    }
    return 0;
}

void TLeadCtrl::SetBitmap(int32_t handle) {
    if (handle != 0)
        throw ImagingError("Unknown bitmap handle");
    // A depth of 0 is what HasBitmap tests. The palette keeps its entries until NewBitmap resets
    // it.
    width_ = height_ = bpp_ = 0;
    pixels_.clear();
    openContext_ = 0;
}

int TLeadCtrl::DrawDib(uint32_t dc, int x, int y, const BitmapInfo& info, const uint8_t* bits,
                       size_t bitsSize) {
    const BitmapInfoHeader& h = info.bmiHeader;
    if (dc == 0 || dc != openContext_ || !HasBitmap() || bits == nullptr)
        return 0;
    if (h.biCompression != 0 || h.biPlanes != 1 || (h.biBitCount != 8 && h.biBitCount != 24)) {
        return 0;
    }
    // Negative heights, which mark top-down bitmaps, are refused here. A positive width also keeps
    // the stride below from being 0, as it is used as a divisor.
    if (h.biWidth <= 0 || h.biWidth > kMaxEdge || h.biHeight <= 0 || h.biHeight > kMaxEdge) {
        return 0;
    }
    const size_t srcBpp = h.biBitCount / 8u;
    // Rows are rounded up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32
    // = 4 words, so 16 bytes for 15 bytes of pixels.
    const size_t stride = (size_t(h.biWidth) * h.biBitCount + 31) / 32 * 4;
    if (bitsSize / stride < size_t(h.biHeight))
        return 0;

    // Colour of each table entry, and for an 8-bit bitmap the palette index that shows it.
    std::array<uint8_t, 256> indexMap{};
    std::array<TColor, 256> tableColor{};
    if (srcBpp == 1) {
        for (size_t i = 0; i < 256; ++i) {
            tableColor[i] = QuadColor(info.bmiColors[i]);
            if (bpp_ == 8) {
                // The same index is preferred when its colour matches. With duplicate palette
                // colours the search would return the lower index and needlessly defeat the
                // identity copy.
                indexMap[i] =
                    palette_[i] == tableColor[i] ? uint8_t(i) : NearestPaletteIndex(tableColor[i]);
            }
        }
    }
    bool identity = srcBpp == 1 && bpp_ == 8;
    for (size_t i = 0; identity && i < 256; ++i)
        identity = indexMap[i] == i;

    const int x0 = std::max(x, 0);
    // Added in 64 bits because x plus the width can exceed an int. With x = -10 and both widths
    // 148, x0 is 0 and x1 is 138, so 138 pixels are drawn from source column 10 on.
    const int x1 = std::min<int64_t>(int64_t(x) + h.biWidth, width_);
    if (x0 >= x1)
        return 0;
    const size_t dstBpp = size_t(bpp_ / 8);
    int drawn = 0;
    for (int row = 0; row < h.biHeight; ++row) {
        // With y = 0 and a height of 148, source row 0 lands in bitmap row 147. Rows outside the
        // bitmap are skipped and not counted.
        const int64_t dy = int64_t(y) + h.biHeight - 1 - row;  // bottom-up
        if (dy < 0 || dy >= height_)
            continue;
        const uint8_t* src = bits + size_t(row) * stride + size_t(x0 - x) * srcBpp;
        uint8_t* dst = pixels_.data() + (size_t(dy) * size_t(width_) + size_t(x0)) * dstBpp;
        const int n = x1 - x0;
        // Both cases have equal source and target pixel sizes, so the bytes can be copied
        // unchanged.
        if (identity || (srcBpp == 3 && bpp_ == 24)) {
            std::memcpy(dst, src, size_t(n) * srcBpp);
        } else if (srcBpp == 1 && bpp_ == 8) {
            for (int i = 0; i < n; ++i)
                dst[i] = indexMap[src[i]];
        } else if (srcBpp == 1) {  // 8-bit source into a 24-bit bitmap
            for (int i = 0; i < n; ++i) {
                const TColor c = tableColor[src[i]];
                dst[3 * i] = ColorBlue(c);
                dst[3 * i + 1] = ColorGreen(c);
                dst[3 * i + 2] = ColorRed(c);
            }
        } else {  // 24-bit source into an 8-bit bitmap
            for (int i = 0; i < n; ++i) {
                // Searches the palette for each pixel, which makes this the slowest of the four
                // paths.
                dst[i] = NearestPaletteIndex(RgbColor(src[3 * i + 2], src[3 * i + 1], src[3 * i]));
            }
        }
        ++drawn;
    }
    return drawn;
}

TColor TLeadCtrl::PixelColor(int x, int y) const {
    // A position outside the bitmap gives 0, which is also the value of a black pixel.
    if (!HasBitmap() || x < 0 || y < 0 || x >= width_ || y >= height_)
        return 0;
    const size_t i = size_t(y) * size_t(width_) + size_t(x);
    if (bpp_ == 8)
        return palette_[pixels_[i]];
    return RgbColor(pixels_[3 * i + 2], pixels_[3 * i + 1], pixels_[3 * i]);
}

// Looks at all 256 entries, whether or not a pixel uses them, so one coloured entry is enough to
// make Encode choose colour.
bool TLeadCtrl::IsGreyPalette() const {
    for (TColor c : palette_) {
        if (!IsGrey(c))
            return false;
    }
    return true;
}

// The returned pointer belongs to this object and holds until the next Encode or the destructor;
// callers copy or write the bytes before then.
const uint8_t* TLeadCtrl::Encode(int quality, size_t& size) {
    if (!HasBitmap())
        throw ImagingError("No bitmap");
    if (encoder_ == nullptr) {
        encoder_ = tjInitCompress();
        if (encoder_ == nullptr)
            throw ImagingError("JPEG encoder not available");
    }
    quality = std::clamp(quality, 1, 100);

    const uint8_t* source = pixels_.data();
    int format = TJPF_BGR;
    int subsampling = TJSAMP_420;
    int bytesPerPixel = 3;
    if (bpp_ == 8) {
        const size_t n = size_t(width_) * size_t(height_);
        if (IsGreyPalette()) {
            scratch_.resize(n);
            // The index is not the grey level once the palette has been changed or inverted, so
            // each pixel is looked up. Red stands for all three channels because they are equal
            // here.
            for (size_t i = 0; i < n; ++i)
                scratch_[i] = ColorRed(palette_[pixels_[i]]);
            format = TJPF_GRAY;
            subsampling = TJSAMP_GRAY;
            bytesPerPixel = 1;
        } else {
            scratch_.resize(3 * n);
            for (size_t i = 0; i < n; ++i) {
                const TColor c = palette_[pixels_[i]];
                scratch_[3 * i] = ColorBlue(c);
                scratch_[3 * i + 1] = ColorGreen(c);
                scratch_[3 * i + 2] = ColorRed(c);
            }
        }
        source = scratch_.data();
    }

    // The worst-case size for these dimensions, needed because TJFLAG_NOREALLOC forbids the
    // encoder to enlarge the buffer.
    const unsigned long needed = tjBufSize(width_, height_, subsampling);
    if (needed == static_cast<unsigned long>(-1))
        throw ImagingError("JPEG size out of range");
    if (jpegCapacity_ < needed) {
        if (jpegBuffer_ != nullptr)
            tjFree(jpegBuffer_);
        jpegBuffer_ = tjAlloc(static_cast<int>(needed));
        // Capacity follows the pointer, so after a failed allocation the next call tries again
        // instead of using a null buffer.
        jpegCapacity_ = jpegBuffer_ != nullptr ? needed : 0;
        if (jpegBuffer_ == nullptr)
            throw ImagingError("No memory for the JPEG encoder");
    }
    // Goes in as the buffer's size and comes back as the JPEG's length. A separate variable keeps
    // jpegCapacity_ from shrinking to the last image's length.
    unsigned long jpegSize = jpegCapacity_;
    if (tjCompress2(static_cast<tjhandle>(encoder_), source, width_, width_ * bytesPerPixel,
                    height_, format, &jpegBuffer_, &jpegSize, subsampling, quality,
                    TJFLAG_NOREALLOC) != 0) {
        throw ImagingError(std::string("JPEG encoding failed: ") +
                           tjGetErrorStr2(static_cast<tjhandle>(encoder_)));
    }
    size = jpegSize;
    return jpegBuffer_;
}

std::vector<uint8_t> TLeadCtrl::EncodeJpeg(int quality) {
    size_t size = 0;
    const uint8_t* data = Encode(quality, size);
    return std::vector<uint8_t>(data, data + size);
}

int16_t TLeadCtrl::SaveBitmapFile(const std::string& path, int16_t /*format*/, int16_t /*bits*/,
                                  int16_t quality, bool /*multiPage*/) {
    size_t size = 0;
    // Encoding comes before the file is opened, so an encoding error leaves the target path
    // untouched.
    const uint8_t* data = Encode(quality, size);

    // Written under a temporary name and renamed, so that a failed write never leaves a
    // partial icon that later runs would take for a finished one.
    ReplacingFile file(path);
    if (!file.ok())
        throw ImagingError("Cannot create icon file " + path + ": " + file.error());
    file.Write(data, size);
    if (!file.Commit())
        throw ImagingError("Cannot write icon file " + path + ": " + file.error());
    return 0;
}

}  // namespace dbr
