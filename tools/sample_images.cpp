/*
 * Draws synthetic medical images, one drawing per modality, and packs them as raw pixel bytes or a
 * JPEG stream, beside a table describing how each kind is encoded. PixelBanks::Slice hands out the
 * pixels: the first request for a kind and size fills a whole bank through MakeSlice, and later
 * requests reuse it. MakeSlice looks up the format with InfoOf, evaluates the drawing function at
 * each pixel centre, mixes in noise and writes the samples in the right byte order. Nothing random
 * is involved, so the same kind, size and slice number give the same picture.
 */
#include "tools/sample_images.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

namespace dbr::sample {

// The SplitMix64 finaliser: shifts and odd multipliers spread each input bit over the whole word.
// It is a bijection, so different inputs never collide, and 0 maps to 0.
uint64_t Mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

namespace {

// Pixel noise in [-1, 1], the same for the same position.
double Noise(int x, int y, uint64_t salt) {
    // x fills the upper half of the word and y the lower, so coordinates must not be negative: a
    // sign-extended y would overwrite x's bits.
    uint64_t h = Mix((static_cast<uint64_t>(x) << 32) ^ static_cast<uint64_t>(y) ^
                     (salt * 0x9E3779B97F4A7C15ull));
    // The top 53 bits fit a double exactly. Dividing by 2^52 gives [0, 2), so the result can reach
    // -1 but stays below 1.
    return static_cast<double>(h >> 11) / static_cast<double>(1ull << 52) - 1.0;
}

// a and b are half-axes and must not be zero. Points on the outline count as inside.
bool InEllipse(double u, double v, double cx, double cy, double a, double b) {
    double x = (u - cx) / a;
    double y = (v - cy) / b;
    return x * x + y * y <= 1.0;
}

// Anatomy-like pictures. u and v run from -1 to 1 across the columns and down the rows,
// z from 0 to 1 through the body part.

// Hounsfield units of a thorax-to-abdomen slice.
double CtHounsfield(double u, double v, double z) {
    if (!InEllipse(u, v, 0, 0.05, 0.86, 0.62)) {
        return -1000;
    }
    // From here on the order of the tests is the drawing order: each matching shape overwrites hu,
    // so small structures must come after the larger ones they lie in.
    double hu = -95;  // subcutaneous fat
    if (InEllipse(u, v, 0, 0.05, 0.78, 0.55)) {
        hu = 45;  // muscle and soft tissue
    }
    if (z < 0.6) {
        // The lungs shrink towards the abdomen: the half-height is 0.4 at z = 0 and falls to 0.1
        // as z nears 0.6.
        double height = 0.4 * (1.0 - z / 0.6 * 0.75);
        if (InEllipse(u, v, -0.36, -0.02, 0.25, height) ||
            InEllipse(u, v, 0.36, -0.02, 0.25, height)) {
            hu = -850;
        }
        for (int k = 0; k < 6; ++k) {  // ribs on both sides, front to back
            // Six angles from -1.0 to 1.2 radians place the ribs on an ellipse inside the body
            // wall; using -cu as well mirrors them to the other side.
            double angle = -1.0 + k * 0.44;
            double cu = 0.7 * std::cos(angle);
            double cv = 0.05 + 0.5 * std::sin(angle);
            if (InEllipse(u, v, cu, cv, 0.035, 0.03) || InEllipse(u, v, -cu, cv, 0.035, 0.03)) {
                hu = 850;
            }
        }
    }
    if (z < 0.45 && InEllipse(u, v, 0.08, 0.06, 0.2, 0.17)) {
        hu = 40;  // heart
    }
    // Overlaps the heart's range between z = 0.35 and 0.45, where the liver wins because it is
    // drawn later. Its half-height grows from 0.06 to 0.36 at z = 1.
    if (z > 0.35 && InEllipse(u, v, -0.3, 0.02, 0.34, 0.06 + 0.3 * (z - 0.35) / 0.65)) {
        hu = 62;  // liver
    }
    if (z > 0.65 &&
        (InEllipse(u, v, -0.3, 0.3, 0.1, 0.14) || InEllipse(u, v, 0.3, 0.3, 0.1, 0.14))) {
        hu = 32;  // kidneys
    }
    if (InEllipse(u, v, 0.06, 0.24, 0.05, 0.05)) {
        hu = 180;  // aorta with contrast
    }
    if (InEllipse(u, v, 0, 0.4, 0.12, 0.11)) {
        // The smaller ellipse gives a softer core of 320, leaving a dense rim of 1100 around it.
        hu = InEllipse(u, v, 0, 0.4, 0.09, 0.08) ? 320 : 1100;  // vertebral body
    }
    if (InEllipse(u, v, 0, 0.55, 0.04, 0.035)) {
        hu = 15;  // spinal canal
    }
    return hu;
}

// T1-weighted intensity of a head slice from the eyes to the vertex.
double MrIntensity(double u, double v, double z) {
    // Scales the nested head outlines together, from full size at z = 0 down to 0.55 at z = 1.
    double s = 1.0 - 0.45 * z * z;
    if (!InEllipse(u, v, 0, 0, 0.72 * s, 0.88 * s)) {
        return 10;
    }
    double value = 950;  // scalp fat
    if (InEllipse(u, v, 0, 0, 0.66 * s, 0.82 * s)) {
        value = 120;  // skull
    }
    if (InEllipse(u, v, 0, 0.02, 0.6 * s, 0.76 * s)) {
        value = 520;  // cortex
    }
    if (InEllipse(u, v, 0, 0.02, 0.47 * s, 0.63 * s)) {
        value = 690;  // white matter
    }
    // Peaks at 0.22 for z = 0.5 and reaches 0 at both ends. The 0.02 threshold below also keeps a
    // zero half-axis out of InEllipse.
    double ventricle = 0.22 * (1.0 - std::abs(z - 0.5) * 2.0);
    if (ventricle > 0.02 && (InEllipse(u, v, -0.08, -0.05, 0.05, ventricle) ||
                             InEllipse(u, v, 0.08, -0.05, 0.05, ventricle))) {
        value = 170;  // cerebrospinal fluid
    }
    if (z < 0.25 &&
        (InEllipse(u, v, -0.26, -0.7 * s, 0.1, 0.1) || InEllipse(u, v, 0.26, -0.7 * s, 0.1, 0.1))) {
        value = 260;  // eyes
    }
    return value;
}

// Attenuation (0 to 1) of a chest radiograph.
double CrAttenuation(double u, double v, double z) {
    // Shifts the whole picture sideways by at most 0.015, so the slices of a bank differ slightly
    // in position as well as in noise.
    u += 0.03 * (z - 0.5);
    if (!InEllipse(u, v, 0, 0.15, 0.9, 1.1)) {
        return 0.0;
    }
    double a = 0.55;
    bool lung = InEllipse(u, v, -0.4, -0.05, 0.28, 0.62) || InEllipse(u, v, 0.4, -0.05, 0.28, 0.62);
    if (lung) {
        a = 0.22;
        // The sine repeats about every 0.24 in v, which gives evenly spaced bands; the u * u term
        // bends them into arcs.
        double rib = std::sin((v + 0.25 * u * u) * 26.0);
        if (rib > 0.6) {
            a += 0.14;
        }
    }
    if (std::abs(u) < 0.11) {
        a = 0.82;  // spine and mediastinum
    }
    if (InEllipse(u, v, 0.14, 0.22, 0.3, 0.27)) {
        // Taking the maximum keeps the denser spine at 0.82 where the heart overlaps it; plain
        // assignment would lighten it to 0.7.
        a = std::max(a, 0.7);  // heart
    }
    if (v > 0.55) {
        a = std::max(a, 0.72);  // below the diaphragm
    }
    return a;
}

struct Rgb {
    uint8_t r, g, b;
};

// An ultrasound sector with speckle, a cyst and a colour-Doppler vessel.
Rgb UsColour(double u, double v, int x, int y, uint64_t salt) {
    // Tested before the sector so that the bar stays visible. It runs from nearly white at the top
    // to black at the bottom.
    if (u > 0.92) {  // grey bar at the right edge
        auto g = static_cast<uint8_t>(std::clamp((1.0 - v) * 127.0, 0.0, 255.0));
        return {g, g, g};
    }
    // Puts the origin of the polar coordinates at the top centre, with angle 0 pointing straight
    // down; the sector spans 0.6 radians to either side.
    double dy = v + 1.0;
    double r = std::sqrt(u * u + dy * dy);
    double angle = std::atan2(u, dy);
    if (std::abs(angle) > 0.6 || r < 0.15 || r > 1.95) {
        return {0, 0, 0};
    }
    // Multiplying by 0.5 to 1 makes the speckle scale with brightness. As z is not a parameter,
    // only the salt makes one slice differ from another.
    double speckle = 0.5 + 0.5 * std::abs(Noise(x, y, salt));
    double grey = 230.0 * std::exp(-0.55 * r) * speckle;
    if (InEllipse(u, v, 0.1, 0.45, 0.22, 0.16)) {
        grey *= 0.12;  // fluid-filled cyst
    } else if (InEllipse(u, v, 0.1, 0.45, 0.25, 0.19)) {
        grey = std::min(255.0, grey * 1.8);  // its wall
    }
    if (InEllipse(u, v, -0.3, 0.15, 0.07, 0.3)) {
        return u < -0.3 ? Rgb{210, 40, 30} : Rgb{40, 70, 220};
    }
    auto g = static_cast<uint8_t>(std::clamp(grey, 0.0, 255.0));
    return {g, g, g};
}

// Uptake (palette index) of a whole-body bone scan.
double NmUptake(double u, double v, double z) {
    // The exact 0 outside the body matters: MakeSlice adds noise only to values above 0, so the
    // background stays clean.
    if (!InEllipse(u, v, 0, 0, 0.36, 0.96)) {
        return 0;
    }
    double value = 28;
    if (std::abs(u) < 0.04 && v > -0.7 && v < 0.25) {
        value = 130;  // spine
    }
    if (InEllipse(u, v, 0, -0.82, 0.13, 0.13)) {
        value = 120;  // skull
    }
    if (InEllipse(u, v, 0, 0.35, 0.26, 0.12) && !InEllipse(u, v, 0, 0.35, 0.18, 0.07)) {
        value = 150;  // pelvis
    }
    if (InEllipse(u, v, 0.14, -0.35 + 0.1 * z, 0.03, 0.03) ||
        InEllipse(u, v, -0.06, 0.05, 0.025, 0.03)) {
        value = 245;  // hot spots
    }
    return value;
}

// A coronary angiogram frame: vignetted field with dark contrast-filled vessels.
double XaGrey(double u, double v, double z) {
    double r2 = u * u + v * v;
    if (r2 > 0.94) {
        return 0;
    }
    double grey = 175.0 - 45.0 * r2;
    // Each row holds amplitude, frequency, phase and vertical offset of a sine curve. Adding z to
    // the phase moves the vessels from slice to slice.
    const double vessels[][4] = {
        {0.35, 2.1, 0.3, -0.2}, {0.25, 3.3, 1.2, 0.25}, {0.15, 5.0, 2.0, 0.45}};
    for (const auto& p : vessels) {
        double centre = p[0] * std::sin(p[1] * u + p[2] + z) + p[3];
        // Half-width, tapering from 0.035 at the left to 0.02 at the right. Darkening is strongest
        // on the centre line and fades to nothing at this distance; crossing vessels add up.
        double width = 0.035 - 0.015 * (u + 1.0) / 2.0;
        if (std::abs(v - centre) < width) {
            grey -= 95.0 * (1.0 - std::abs(v - centre) / width);
        }
    }
    return grey;
}

// ---------------------------------------------------------------------------------------
// Pixel data, computed once per kind and size: a bank of slices through the body part,
// held as the bytes that go into the file (byte order, padding, or the JPEG stream).

void Put16(std::vector<uint8_t>& out, std::size_t index, uint16_t value, ByteOrder order) {
    // index counts 16-bit samples, not bytes. 0x0123 is stored as 23 01 in little-endian order and
    // as 01 23 in big-endian order.
    out[2 * index] = static_cast<uint8_t>(order == ByteOrder::Little ? value : value >> 8);
    out[2 * index + 1] = static_cast<uint8_t>(order == ByteOrder::Little ? value >> 8 : value);
}

std::vector<uint8_t> EncodeJpegGrey(const std::vector<uint8_t>& grey, int rows, int cols) {
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> out;
    // With a null buffer and size 0, turbojpeg allocates the output itself, hence tjFree after the
    // copy. The pitch equals cols because rows are packed without gaps. On failure the result
    // stays empty.
    if (handle != nullptr && tjCompress2(handle, grey.data(), cols, cols, rows, TJPF_GRAY, &jpeg,
                                         &size, TJSAMP_GRAY, 90, 0) == 0) {
        out.assign(jpeg, jpeg + size);
    }
    tjFree(jpeg);
    if (handle != nullptr) {
        tjDestroy(handle);
    }
    return out;
}

std::vector<uint8_t> MakeSlice(Kind kind, int rows, int cols, int slice) {
    const KindInfo& info = InfoOf(kind);
    // Takes the middle of each slab, so z stays strictly between 0 and 1.
    const double z = (slice + 0.5) / kSlicesPerBank;
    // Gives each slice its own noise; kinds cannot share a salt as long as slice numbers stay
    // below 131.
    const uint64_t salt = static_cast<uint64_t>(kind) * 131 + static_cast<uint64_t>(slice);
    const std::size_t pixels = static_cast<std::size_t>(rows) * cols;
    std::vector<uint8_t> out(pixels * info.samples * (info.bitsAllocated / 8));
    std::vector<uint8_t> grey;
    if (kind == Kind::XaJpeg) {
        grey.resize(pixels);
    }
    for (int y = 0; y < rows; ++y) {
        // Samples at pixel centres: with 4 rows, v is -0.75, -0.25, 0.25 and 0.75, symmetric about
        // 0 at any size.
        const double v = (2.0 * y + 1.0) / rows - 1.0;
        for (int x = 0; x < cols; ++x) {
            const double u = (2.0 * x + 1.0) / cols - 1.0;
            const std::size_t i = static_cast<std::size_t>(y) * cols + x;
            const double noise = Noise(x, y, salt);
            switch (kind) {
                case Kind::CtExplicitLittle:
                case Kind::CtDicmOnly: {
                    // The offset of 1024 makes the values unsigned: air at -1000 is stored as
                    // about 24. Clamping before the cast is needed because converting an
                    // out-of-range double to an integer is undefined.
                    double stored = CtHounsfield(u, v, z) + 12.0 * noise + 1024.0;
                    Put16(out, i, static_cast<uint16_t>(std::clamp(stored, 0.0, 4095.0)),
                          info.order);
                    break;
                }
                case Kind::CtExplicitBig: {
                    // Stored signed and without the offset. Going through int16_t keeps the two's
                    // complement bits, so -1000 becomes 0xFC18; a direct cast from a negative
                    // double to uint16_t would be undefined.
                    double hu = std::clamp(CtHounsfield(u, v, z) + 12.0 * noise, -1024.0, 3071.0);
                    Put16(out, i, static_cast<uint16_t>(static_cast<int16_t>(hu)), info.order);
                    break;
                }
                case Kind::MrImplicitLittle:
                case Kind::MrBareStream: {
                    double value = MrIntensity(u, v, z) + 18.0 * noise;
                    Put16(out, i, static_cast<uint16_t>(std::clamp(value, 0.0, 4095.0)),
                          info.order);
                    break;
                }
                case Kind::CrMonochrome1: {
                    // Inverts attenuation: 0 gives 3950 and the spine's 0.82 gives 834.
                    // MONOCHROME1 shows low values bright, so dense parts appear white.
                    double value = (1.0 - CrAttenuation(u, v, z)) * 3800.0 + 150.0 + 40.0 * noise;
                    Put16(out, i, static_cast<uint16_t>(std::clamp(value, 0.0, 4095.0)),
                          info.order);
                    break;
                }
                case Kind::UsRgb: {
                    Rgb c = UsColour(u, v, x, y, salt);
                    out[3 * i] = c.r;
                    out[3 * i + 1] = c.g;
                    out[3 * i + 2] = c.b;
                    break;
                }
                case Kind::NmPalette: {
                    double value = NmUptake(u, v, z);
                    value = value > 0 ? value + 14.0 * noise : 0.0;
                    out[i] = static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
                    break;
                }
                case Kind::XaJpeg:
                    grey[i] =
                        static_cast<uint8_t>(std::clamp(XaGrey(u, v, z) + 5.0 * noise, 0.0, 255.0));
                    break;
            }
        }
    }
    // Compression needs the finished picture, so it follows the loops and replaces the raw-sized
    // buffer.
    if (kind == Kind::XaJpeg) {
        out = EncodeJpegGrey(grey, rows, cols);
    }
    // Only 8-bit pixels or a JPEG stream can end up odd: a 5 by 5 palette image has 25 bytes and
    // becomes 26.
    if (out.size() % 2 != 0) {
        out.push_back(0);  // values and fragments have even length
    }
    return out;
}

}  // namespace

constexpr const char* kCtImage = "1.2.840.10008.5.1.4.1.1.2";
constexpr const char* kMrImage = "1.2.840.10008.5.1.4.1.1.4";

// Rows must stand in the numeric order of Kind, because InfoOf uses the enum value as index.
// Sample count and allocated bits size the buffer in MakeSlice, so they must agree with what its
// switch writes. In strings such as "40\\400" the single resulting backslash is DICOM's separator
// between values.
const KindInfo kKinds[kKindCount] = {
    {Kind::CtExplicitLittle, "ct-explicit-le", "CT", kCtImage, kExplicitLittleEndian, true, true,
     ByteOrder::Little, VrEncoding::Explicit, "MONOCHROME2", 1, 16, 12, 0, "CT THORAX/ABDOMEN",
     "AX 5.0 B30f", "CT01", "40\\400"},
    {Kind::MrImplicitLittle, "mr-implicit-le", "MR", kMrImage, kImplicitLittleEndian, true, true,
     ByteOrder::Little, VrEncoding::Implicit, "MONOCHROME2", 1, 16, 12, 0, "MRT SCHAEDEL NATIV",
     "T1 SE TRA", "MR02", "500\\1000"},
    {Kind::CtExplicitBig, "ct-explicit-be", "CT", kCtImage, kExplicitBigEndian, true, true,
     ByteOrder::Big, VrEncoding::Explicit, "MONOCHROME2", 1, 16, 16, 1, "CT ABDOMEN KM",
     "PORTALVENOES 3.0", "CT02", "60\\360"},
    {Kind::CrMonochrome1, "cr-monochrome1", "CR", "1.2.840.10008.5.1.4.1.1.1",
     kExplicitLittleEndian, true, true, ByteOrder::Little, VrEncoding::Explicit, "MONOCHROME1", 1,
     16, 12, 0, "THORAX PA", "PA STEHEND", "CR01", "2048\\4096"},
    {Kind::UsRgb, "us-rgb", "US", "1.2.840.10008.5.1.4.1.1.6.1", kExplicitLittleEndian, true, true,
     ByteOrder::Little, VrEncoding::Explicit, "RGB", 3, 8, 8, 0, "SONO ABDOMEN",
     "B-MODE / FARBDOPPLER", "US03", nullptr},
    {Kind::NmPalette, "nm-palette", "NM", "1.2.840.10008.5.1.4.1.1.20", kImplicitLittleEndian, true,
     true, ByteOrder::Little, VrEncoding::Implicit, "PALETTE COLOR", 1, 8, 8, 0,
     "SKELETTSZINTIGRAPHIE", "GANZKOERPER ANT", "NM01", nullptr},
    {Kind::XaJpeg, "xa-jpeg-baseline", "XA", "1.2.840.10008.5.1.4.1.1.12.1", kJpegBaseline, true,
     true, ByteOrder::Little, VrEncoding::Explicit, "MONOCHROME2", 1, 8, 8, 0,
     "KORONARANGIOGRAPHIE", "LAO 30 CRAN 20", "XA01", "128\\256"},
    {Kind::MrBareStream, "mr-bare-stream", "MR", kMrImage, kImplicitLittleEndian, false, false,
     ByteOrder::Little, VrEncoding::Implicit, "MONOCHROME2", 1, 16, 12, 0, "MRT SCHAEDEL KM",
     "T1 SE TRA KM", "MR01", "500\\1000"},
    {Kind::CtDicmOnly, "ct-dicm-no-preamble", "CT", kCtImage, kExplicitLittleEndian, true, false,
     ByteOrder::Little, VrEncoding::Explicit, "MONOCHROME2", 1, 16, 12, 0, "CT THORAX NATIV",
     "LUNGE 1.0 B70f", "CT01", "-600\\1500"},
};

const KindInfo& InfoOf(Kind kind) {
    return kKinds[static_cast<int>(kind)];
}

const std::vector<uint8_t>& PixelBanks::Slice(Kind kind, int rows, int cols, int slice) {
    // Indexing creates an empty bank for a new key, and that emptiness is the signal to compute
    // all its slices at once.
    auto& bank = banks_[{kind, rows, cols}];
    if (bank.empty()) {
        for (int s = 0; s < kSlicesPerBank; ++s) {
            bank.push_back(MakeSlice(kind, rows, cols, s));
        }
    }
    // Slice numbers past the end wrap round to the start of the bank; they must not be negative.
    return bank[slice % kSlicesPerBank];
}

std::vector<uint16_t> HotIron(int channel) {
    std::vector<uint16_t> lut(256);
    for (int i = 0; i < 256; ++i) {
        double t = i / 255.0;
        // Red rises first and is full at half scale, green climbs from 0.3 to 0.8, and blue starts
        // at two thirds. Entry 128 has full red, about 40 percent green and no blue. Channels
        // other than 0 and 1 count as blue.
        double value = channel == 0 ? t * 2.0 : channel == 1 ? t * 2.0 - 0.6 : t * 3.0 - 2.0;
        lut[i] = static_cast<uint16_t>(std::clamp(value, 0.0, 1.0) * 65535.0);
    }
    return lut;
}

}  // namespace dbr::sample
