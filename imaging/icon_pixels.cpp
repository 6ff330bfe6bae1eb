#include "imaging/icon_pixels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace dbr {

namespace {

// Round to the nearest integer, ties to even, clamped to the 32-bit range (NaN gives 0).
int32_t RoundToInt32(double v) {
    if (std::isnan(v))
        return 0;
    const double r = std::nearbyint(v);
    if (r <= double(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    if (r >= double(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(r);
}

const tPixelBuffer* FirstBuffer(const tDIcomRec& record) {
    if (record.PixelBuffers.empty())
        return nullptr;
    const tPixelBuffer& b = record.PixelBuffers.front();
    return b.Data != nullptr ? &b : nullptr;
}

bool HasRescale(const tDIcomRec& record) {
    return record.RescaleSlope != 1.0f || record.RescaleIntercept != 0.0f;
}

template <size_t Bpp>
void Resample(const uint8_t* src, int64_t width, int64_t height, float f, bool roundColumns,
              uint8_t fill, uint8_t* out) {
    std::array<int64_t, kIconEdge> columns{};
    for (int x = 0; x < kIconEdge; ++x) {
        const float p = static_cast<float>(x) * f;  // single precision
        columns[size_t(x)] = static_cast<int64_t>(roundColumns ? std::nearbyint(p) : std::trunc(p));
    }
    for (int m = 0; m < kIconEdge; ++m) {
        uint8_t* row = out + size_t(m) * kIconEdge * Bpp;
        const int y = kIconEdge - 1 - m;
        const int64_t r = static_cast<int64_t>(static_cast<float>(y) * f);
        if (r >= height) {
            std::memset(row, fill, kIconEdge * Bpp);
            continue;
        }
        // Image row r counted from the top; the buffer holds the bottom row first, so the
        // icon shows the image upright when drawn bottom-up.
        const uint8_t* line = src + size_t(height - 1 - r) * size_t(width) * Bpp;
        for (int x = 0; x < kIconEdge; ++x) {
            const int64_t c = columns[size_t(x)];
            if (c < width) {
                std::memcpy(row + size_t(x) * Bpp, line + size_t(c) * Bpp, Bpp);
            } else {
                std::memset(row + size_t(x) * Bpp, fill, Bpp);
            }
        }
    }
}

class BusyCursor {
  public:
    explicit BusyCursor(OperatorInterface* ui) : ui_(ui) {
        if (ui_ != nullptr)
            ui_->SetBusyCursor(true);
    }
    ~BusyCursor() {
        if (ui_ != nullptr)
            ui_->SetBusyCursor(false);
    }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;

  private:
    OperatorInterface* ui_;
};

}  // namespace

IconLayout LayoutOf(const tDIcomRec& record) {
    if (record.BitsAllocated == 8 && record.SamplesPerPixel == 1)
        return IconLayout::Grey8;
    if (record.BitsAllocated == 8 && record.SamplesPerPixel == 3)
        return IconLayout::Rgb24;
    // Two bytes per sample need at least 16 bits allocated; 9 to 15 bits give one byte
    // per pixel in the loaded frame.
    if (record.BitsAllocated >= 16 && record.SamplesPerPixel == 1)
        return IconLayout::Windowed16;
    return IconLayout::Other;
}

int IconBytesPerPixel(IconLayout layout) {
    switch (layout) {
        case IconLayout::Rgb24:
            return 3;
        case IconLayout::Windowed16:
            return 2;
        default:
            return 1;
    }
}

// 32-bit single samples become 16-bit ones before the icon is made: the range of the
// frame's samples, from its smallest to its largest, is moved to 0 and halved until it
// fits in 15 bits. The rescale slope and intercept change with it, so that a sample's
// rescaled value stays what it was and the window values of the object (and an automatic
// window) mean the same as for the wide samples. Samples are signed when the pixel
// representation says so; the byte pairs a big-endian load swapped are put back in order.
namespace {
void NarrowGreySamplesTo16Bits(tDIcomRec& record) {
    tPixelBuffer& buffer = record.PixelBuffers.front();
    const size_t n = size_t(std::max(buffer.Width, 0)) * size_t(std::max(buffer.Height, 0));
    if (n == 0 || n * 4 > size_t(std::max(buffer.Size, 0)))
        return;
    const bool isSigned = record.PixelRepresentation == 1;
    const bool swapped = record.BigEndian;
    const uint8_t* p = buffer.Data;
    auto sample = [&](size_t i) -> int64_t {
        const uint8_t* q = p + 4 * i;
        const uint32_t first = uint32_t(q[0]) | uint32_t(q[1]) << 8;
        const uint32_t second = uint32_t(q[2]) | uint32_t(q[3]) << 8;
        const uint32_t v = swapped ? (first << 16 | second) : (second << 16 | first);
        return isSigned ? int64_t(int32_t(v)) : int64_t(v);
    };
    int64_t low = std::numeric_limits<int64_t>::max();
    int64_t high = std::numeric_limits<int64_t>::min();
    for (size_t i = 0; i < n; ++i) {
        const int64_t v = sample(i);
        low = std::min(low, v);
        high = std::max(high, v);
    }
    int shift = 0;
    while (((high - low) >> shift) > 32767)
        ++shift;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[n * 2]);
    if (!block)
        return;
    for (size_t i = 0; i < n; ++i) {
        const auto v = uint16_t((sample(i) - low) >> shift);
        block[2 * i] = uint8_t(v & 0xFF);
        block[2 * i + 1] = uint8_t(v >> 8);
    }
    const double slope = double(record.RescaleSlope) * double(int64_t{1} << shift);
    const double intercept = double(record.RescaleIntercept) + double(low) * record.RescaleSlope;
    record.RescaleSlope = static_cast<float>(slope);
    record.RescaleIntercept = static_cast<float>(intercept);
    record.BitsAllocated = 16;
    record.BitsStored = 16;
    record.HighBit = 15;
    record.PixelRepresentation = 0;
    record.SmallestPixelValue = 0;
    record.LargestPixelValue = int32_t((high - low) >> shift);
    buffer.Handle = std::move(block);
    buffer.Data = buffer.Handle.get();
    buffer.Size = static_cast<int32_t>(n * 2);
}
}  // namespace

void ScaleToIcon(tDIcomRec& record) {
    if (FirstBuffer(record) == nullptr)
        return;
    if (record.BitsAllocated == 32 && record.SamplesPerPixel == 1)
        NarrowGreySamplesTo16Bits(record);
    tPixelBuffer& buffer = record.PixelBuffers.front();
    if (buffer.Width <= 0 || buffer.Height <= 0)
        return;
    const float w = static_cast<float>(buffer.Width);
    const float h = static_cast<float>(buffer.Height);
    const float f = std::max(w, h) / IconSize;
    const uint8_t fill = record.Photometric == 1 ? 255 : 0;

    IconLayout layout = LayoutOf(record);
    const size_t bpp = size_t(IconBytesPerPixel(layout));
    if (uint64_t(buffer.Width) * uint64_t(buffer.Height) * bpp >
        uint64_t(std::max(buffer.Size, 0))) {
        layout = IconLayout::Other;  // the buffer does not hold the pixels the layout needs
    }
    const size_t outBpp = layout == IconLayout::Other ? 1 : bpp;
    const size_t outSize = size_t(kIconEdge) * kIconEdge * outBpp;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[outSize]);
    if (!block)
        return;

    switch (layout) {
        case IconLayout::Grey8:
            Resample<1>(buffer.Data, buffer.Width, buffer.Height, f, true, fill, block.get());
            break;
        case IconLayout::Rgb24:
            Resample<3>(buffer.Data, buffer.Width, buffer.Height, f, false, fill, block.get());
            break;
        case IconLayout::Windowed16:
            Resample<2>(buffer.Data, buffer.Width, buffer.Height, f, false, fill, block.get());
            break;
        case IconLayout::Other:
            std::memset(block.get(), fill, outSize);
            break;
    }
    buffer.Width = kIconEdge;
    buffer.Height = kIconEdge;
    buffer.Handle = std::move(block);
    buffer.Data = buffer.Handle.get();
    buffer.Size = static_cast<int32_t>(outSize);
}

std::optional<WindowSetting> AutoWindow(const tDIcomRec& record) {
    const tPixelBuffer* buffer = FirstBuffer(record);
    if (buffer == nullptr || buffer->Width <= 0 || buffer->Height <= 0)
        return std::nullopt;
    const size_t sampleSize = record.BitsStored == 8 ? 1 : 2;
    const size_t n = size_t(buffer->Width) * size_t(buffer->Height);
    if (n * sampleSize > size_t(std::max(buffer->Size, 0)))
        return std::nullopt;

    int e = record.BitsStored;
    if (record.BitsStored == 16) {
        const int64_t range = int64_t(record.LargestPixelValue) - record.SmallestPixelValue;
        if (range <= 4096) {
            e = 12;
        } else if (range <= 8192) {
            e = 13;
        } else if (range <= 16384) {
            e = 14;
        }
    }
    int shift = e - 10;
    if (shift < 0 || e == 8)
        shift = 0;
    shift = std::min(shift, 20);  // samples have 16 bits; larger shifts change nothing

    const int64_t threshold = std::max<int64_t>(int64_t(n) / kAutoWindowDivisor, 10);
    std::array<int64_t, 1024> counts{};
    int64_t smallest = std::numeric_limits<int64_t>::max();
    const uint8_t* p = buffer->Data;
    for (size_t i = 0; i < n; ++i) {
        const int64_t v = sampleSize == 1 ? p[i] : int64_t(p[2 * i] | (p[2 * i + 1] << 8));
        ++counts[size_t(std::min<int64_t>(v >> shift, 1023))];
        smallest = std::min(smallest, v);
    }

    int64_t low = 0;
    int64_t lowBin = -1;
    for (int b = 9; b <= 999; ++b) {
        if (counts[size_t(b)] > threshold) {
            lowBin = b;
            low = int64_t(b + 1) << shift;
            break;
        }
    }
    if (lowBin < 0) {
        // No bin qualifies: the low end is the smallest sample, and the high end is judged
        // against that sample's bin.
        low = smallest;
        lowBin = std::min<int64_t>(smallest >> shift, 1023);
    }
    int64_t high = 100;
    for (int b = 999; b >= 3; --b) {
        if (counts[size_t(b)] > threshold) {
            high = (b - lowBin > 50) ? int64_t(b + 21) << shift : int64_t(b + 2) << shift;
            break;
        }
    }
    if (low < 100 && high < 250)
        low = 1;
    if (high < low + 40)
        high = low + 40;

    double centre = double((high + low) / 2);
    double width = double(high - low);
    if (HasRescale(record)) {
        // In rescaled units, as real numbers: a small slope gives a fractional window.
        centre = centre * double(record.RescaleSlope) + double(record.RescaleIntercept);
        width = width * double(record.RescaleSlope);
    }
    // At least 30 stored values wide.
    const double slope = HasRescale(record) ? std::fabs(double(record.RescaleSlope)) : 1.0;
    width = std::max(width, 30.0 * slope);
    return WindowSetting{centre, width};
}

std::vector<uint8_t> BuildWindowTable(int64_t low, int64_t high, int64_t half, int entries) {
    std::vector<uint8_t> table(size_t(std::max(entries, 0)), 0);
    if (half == 0 || table.empty())
        return table;
    const int64_t t = int64_t(table.size());
    const double step = 255.0 / double(high - low);
    // Entries below low stay 0; from high - 1 on they are 255; between them a ramp. A
    // window whose low end lies below the table's first entry starts the table inside
    // its ramp.
    const int64_t rampEnd = std::clamp<int64_t>(std::max(high - 1, low), 0, t);
    if (rampEnd < t)
        std::memset(table.data() + rampEnd, 255, size_t(t - rampEnd));
    const int64_t first = std::max<int64_t>(low, 0);
    double a = double(first - low) * step;
    for (int64_t k = first; k < rampEnd; ++k) {
        table[size_t(k)] =
            a < 1.0 ? 0 : static_cast<uint8_t>(std::clamp(std::nearbyint(a), 0.0, 255.0));
        a += step;
    }
    return table;
}

void ApplyWindow(tDIcomRec& record, double centre, double width, OperatorInterface* ui) {
    // Any earlier icon bitmap goes: the new one is made for the buffer as it is now.
    record.IconBits = nullptr;
    record.IconMemory.reset();
    const tPixelBuffer* buffer = FirstBuffer(record);
    if (buffer == nullptr || buffer->Width <= 0 || buffer->Height <= 0)
        return;
    const size_t n = size_t(buffer->Width) * size_t(buffer->Height);
    if (n * 2 > size_t(std::max(buffer->Size, 0)))
        return;
    // Loaded frames hold unsigned samples (signed ones were moved up by their smallest
    // value); a frame of signed samples as stored reads them as such.
    const bool isSigned = record.PixelRepresentation == 1;

    if (centre == 0 && width == 0) {
        centre = record.LargestPixelValue / 2;
        width = record.LargestPixelValue / 2;
    }
    if (!std::isfinite(centre) || !std::isfinite(width))
        centre = width = 0.0;
    record.IconMemory.reset(new (std::nothrow) uint8_t[n]());
    if (!record.IconMemory)
        return;
    record.IconBits = record.IconMemory.get();
    record.AppliedWindowWidth = width;
    record.AppliedWindowCenter = centre;

    const int entries = record.BitsStored >= 16
                            ? kWindowTableLimit
                            : std::min(1 << record.BitsStored, kWindowTableLimit);
    // The window in stored sample values; a whole number of half widths as the table
    // takes it.
    int64_t c = RoundToInt32(centre);
    int64_t half = RoundToInt32(std::trunc(width / 2));
    if (HasRescale(record) && record.RescaleSlope != 0.0f) {
        const double slope = record.RescaleSlope;
        const double intercept = record.RescaleIntercept;
        c = RoundToInt32((centre - intercept) / slope);
        half = RoundToInt32(width / 2 / slope);
    }
    // The window keeps its place where its low end lies below zero: a viewer shows
    // the same picture.
    const int64_t low = c - half;
    const int64_t high = low + 2 * half;

    BusyCursor busy(ui);
    const uint8_t* p = buffer->Data;
    uint8_t* out = record.IconBits;
    if (isSigned) {
        // Entries for -32768 to 32767, the first at index 0.
        constexpr int64_t kOffset = 32768;
        const std::vector<uint8_t> table =
            BuildWindowTable(low + kOffset, high + kOffset, half, 65536);
        for (size_t i = 0; i < n; ++i) {
            const int32_t v = static_cast<int16_t>(uint16_t(p[2 * i] | (p[2 * i + 1] << 8)));
            out[i] = table[size_t(v + kOffset)];
        }
        return;
    }
    const std::vector<uint8_t> table = BuildWindowTable(low, high, half, entries);
    const int32_t last = entries - 1;
    for (size_t i = 0; i < n; ++i) {
        int32_t v = p[2 * i] | (p[2 * i + 1] << 8);
        if (v >= entries)
            v = last;
        out[i] = table[size_t(v)];
    }
}

}  // namespace dbr
