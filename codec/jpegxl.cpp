// JPEG XL frames go to libjxl's decoder without a parallel runner: the decoding stays on
// the decoder program's one thread, inside its sandbox.

#include "codec/jpegxl.h"

#include <jxl/decode.h>

#include <memory>

namespace dbr {

namespace {

// Lets the unique_ptr free the decoder on each early return of DecodeJpegXl.
struct DecoderDeleter {
    void operator()(JxlDecoder* decoder) const { JxlDecoderDestroy(decoder); }
};

// libjxl gives 16-bit samples over the whole 16-bit range: back to the stream's own bits.
void ToStoredBits(uint8_t* target, std::size_t samples, uint32_t bits) {
    // At 16 bits the library's range and the stream's own are the same, so the samples stay as
    // they are.
    if (bits >= 16)
        return;
    // Rescales by top/65535, rounded to nearest. With 12 bits top is 4095: 65535 becomes 4095 and
    // 32768 becomes 2048. The largest product, at 15 bits, is 65535 * 32767, which with the
    // rounding term still fits in 32 bits.
    const uint32_t top = (uint32_t(1) << bits) - 1;
    for (std::size_t i = 0; i < samples; ++i) {
        uint8_t* p = target + 2 * i;
        const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8;
        const uint32_t stored = (v * top + 32767) / 65535;
        p[0] = static_cast<uint8_t>(stored & 0xFF);
        p[1] = static_cast<uint8_t>(stored >> 8);
    }
}

}  // namespace

std::string DecodeJpegXl(const FrameFormat& format, const uint8_t* data, std::size_t size,
                         uint8_t* target, std::size_t targetSize) {
    const std::size_t sampleBytes = std::size_t(format.bitsAllocated / 8);
    if (sampleBytes != 1 && sampleBytes != 2)
        return "image attributes the decoder cannot take";
    std::unique_ptr<JxlDecoder, DecoderDeleter> decoder(JxlDecoderCreate(nullptr));
    if (!decoder ||
        JxlDecoderSubscribeEvents(decoder.get(), JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) !=
            JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(decoder.get(), data, size) != JXL_DEC_SUCCESS) {
        return "the codec rejected the frame";
    }
    // All the input there is has been handed over, so a truncated stream ends in the loop's last
    // branch instead of waiting for more bytes.
    JxlDecoderCloseInput(decoder.get());
    // The final 0 asks for rows without padding, which the exact size comparison below relies on.
    const JxlPixelFormat pixels{uint32_t(format.samplesPerPixel),
                                sampleBytes == 1 ? JXL_TYPE_UINT8 : JXL_TYPE_UINT16,
                                JXL_LITTLE_ENDIAN, 0};
    uint32_t bits = 8;
    bool haveImage = false;
    // Each pass runs the decoder up to its next event: first the header, then the request for an
    // output buffer, then the finished image. A status not handled here ends the decoding with an
    // error, so the loop cannot spin on it.
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(decoder.get());
        if (status == JXL_DEC_BASIC_INFO) {
            JxlBasicInfo info;
            if (JxlDecoderGetBasicInfo(decoder.get(), &info) != JXL_DEC_SUCCESS)
                return "no frame header in the code stream";
            // Alpha and other extra channels are not in num_color_channels, so they do not make a
            // frame fail here.
            if (info.xsize != uint32_t(format.columns) || info.ysize != uint32_t(format.rows) ||
                info.num_color_channels != uint32_t(format.samplesPerPixel)) {
                return "the frame does not match the image attributes";
            }
            bits = info.bits_per_sample;
            // The stream's precision may be below the allocated bits but not above: 12 bits pass
            // with two-byte samples and fail with one-byte samples.
            if (bits < 1 || bits > sampleBytes * 8)
                return "no code stream of a precision the image can hold";
        } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            std::size_t needed = 0;
            // The size must match exactly, not just fit: 512 x 512 grey pixels of two bytes need a
            // target of 524288 bytes.
            if (JxlDecoderImageOutBufferSize(decoder.get(), &pixels, &needed) != JXL_DEC_SUCCESS ||
                needed != targetSize) {
                return "the frame does not match the image attributes";
            }
            if (JxlDecoderSetImageOutBuffer(decoder.get(), &pixels, target, targetSize) !=
                JXL_DEC_SUCCESS) {
                return "the codec rejected the frame";
            }
        } else if (status == JXL_DEC_FULL_IMAGE) {
            haveImage = true;
            break;  // the first frame is the image
        } else if (status == JXL_DEC_SUCCESS) {
            break;
        } else {
            return "the codec rejected the frame";
        }
    }
    // The decoder can report success without having delivered an image; the target then holds no
    // frame.
    if (!haveImage)
        return "the codec rejected the frame";
    // The buffer size was checked against targetSize, so half of it is the number of samples over
    // all channels.
    if (sampleBytes == 2)
        ToStoredBits(target, targetSize / 2, bits);
    return {};
}

}  // namespace dbr
