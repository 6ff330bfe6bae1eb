/*
 * Decodes a greyscale JPEG at a half, a quarter or an eighth of its size when a small picture is
 * enough, using libjpeg-turbo's scaling during decompression. The image attributes are checked
 * first, then the scale is chosen from the longer edge, and only then is the stream's header read
 * and compared with the attributes. Pixels are written once all of that agrees and the result fits
 * the target. Each refusal is a plain false, so the caller can send the same frame to another
 * decoder.
 */
#include "codec/scaled_jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>

namespace dbr {

namespace {

struct HandleDeleter {
    void operator()(void* handle) const { tjDestroy(static_cast<tjhandle>(handle)); }
};

// The scaled size of an edge, as libjpeg-turbo rounds it.
int Scaled(int edge, int denominator) {
    // Rounds up: an edge of 513 at 1/2 gives 257.
    return (edge + denominator - 1) / denominator;
}

}  // namespace

bool DecodeScaledJpeg(const FrameFormat& format, const uint8_t* data, std::size_t size,
                      uint8_t* target, std::size_t targetSize, int minEdge, FrameSize& decoded) {
    // Syntaxes ending in .57 and .70 are lossless JPEG, which has no DCT to scale.
    if (minEdge <= 0 || format.samplesPerPixel != 1 || format.pixelRepresentation != 0 ||
        (format.bitsAllocated != 8 && format.bitsAllocated != 16) ||
        !IsJpegSyntax(format.transferSyntax) || format.transferSyntax.ends_with(".57") ||
        format.transferSyntax.ends_with(".70")) {
        return false;
    }
    const int edge = std::max(format.columns, format.rows);
    int denominator = 1;
    // Doubles the denominator while the next step still leaves enough pixels. With an edge of 2000
    // and minEdge 400, 1000 and 500 pass but 250 does not, so the denominator stays 4.
    while (denominator < 8 && Scaled(edge, denominator * 2) >= minEdge)
        denominator *= 2;
    if (denominator == 1)
        return false;

    std::unique_ptr<void, HandleDeleter> handle(tjInitDecompress());
    if (!handle)
        return false;
    auto* bytes = const_cast<unsigned char*>(data);
    const auto length = static_cast<unsigned long>(size);
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    // An 8-bit greyscale stream of the image's size; the library takes no other precision.
    if (tjDecompressHeader3(handle.get(), bytes, length, &width, &height, &subsampling,
                            &colourspace) != 0 ||
        colourspace != TJCS_GRAY || width != format.columns || height != format.rows) {
        return false;
    }
    // The library picks the largest scale that fits within the size asked for, so this must round
    // the edges as it does.
    const int columns = Scaled(width, denominator), rows = Scaled(height, denominator);
    const std::size_t pixels = std::size_t(columns) * std::size_t(rows);
    // Counts the widened size for 16-bit images, although the library itself writes one byte per
    // pixel.
    if (pixels * std::size_t(format.bitsAllocated / 8) > targetSize)
        return false;
    if (tjDecompress2(handle.get(), bytes, length, target, columns, 0, rows, TJPF_GRAY,
                      TJFLAG_ACCURATEDCT) != 0) {
        return false;
    }
    if (format.bitsAllocated == 16) {
        // 8-bit samples in 16-bit words, widened from the end so that none is overwritten.
        for (std::size_t i = pixels; i-- > 0;) {
            // Sample i moves to bytes 2i and 2i + 1, low byte first. At i = 1 bytes 2 and 3 are
            // written, and sample 2 has already gone to bytes 4 and 5.
            target[2 * i] = target[i];
            target[2 * i + 1] = 0;
        }
    }
    // Set on success only; after a false the caller's value is unchanged.
    decoded = {columns, rows};
    return true;
}

}  // namespace dbr
