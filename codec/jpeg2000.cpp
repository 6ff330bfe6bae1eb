// JPEG 2000 frames go to OpenJPEG directly rather than through GDCM: OpenJPEG decodes a
// stream at a reduced resolution (an icon of 148 pixels needs a quarter of the samples
// of a 512 x 512 image, and skips the costliest part of the decoding), and its messages
// go to handlers of our own instead of the standard error stream.

#include "codec/jpeg2000.h"

#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace dbr {

namespace {

// The bytes of one frame as OpenJPEG's callbacks see them. The buffer is borrowed, so it has to
// outlive the stream. ReadStream, SkipStream and SeekStream keep position at or below size; the
// subtraction size - position relies on that, since it is unsigned and would wrap.
struct MemoryStream {
    const uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
};

// Hands over what is left when less remains than was asked for: with 10 bytes left and 4096
// wanted, it copies 10, and the next call gets -1, OpenJPEG's sign for the end of the stream. A
// return of 0 would not say that.
OPJ_SIZE_T ReadStream(void* buffer, OPJ_SIZE_T bytes, void* user) {
    auto* s = static_cast<MemoryStream*>(user);
    if (s->position >= s->size)
        return static_cast<OPJ_SIZE_T>(-1);
    const std::size_t n = std::min<std::size_t>(bytes, s->size - s->position);
    std::memcpy(buffer, s->data + s->position, n);
    s->position += n;
    return n;
}

// Returns the distance really moved, with its sign, because a skip is cut off at either end of the
// buffer: at position 3, a skip of -5 goes to 0 and returns -3.
OPJ_OFF_T SkipStream(OPJ_OFF_T bytes, void* user) {
    auto* s = static_cast<MemoryStream*>(user);
    if (bytes < 0) {
        const std::size_t back = std::min<std::size_t>(std::size_t(-bytes), s->position);
        s->position -= back;
        return -OPJ_OFF_T(back);
    }
    const std::size_t n = std::min<std::size_t>(std::size_t(bytes), s->size - s->position);
    s->position += n;
    return OPJ_OFF_T(n);
}

// Unlike a skip, a seek outside the buffer fails and leaves the position alone. The position just
// behind the last byte is accepted; the next read there reports the end.
OPJ_BOOL SeekStream(OPJ_OFF_T position, void* user) {
    auto* s = static_cast<MemoryStream*>(user);
    if (position < 0 || std::size_t(position) > s->size)
        return OPJ_FALSE;
    s->position = std::size_t(position);
    return OPJ_TRUE;
}

// Drops the message. The caller learns of a failure through the reason text that Decode sets.
void Quiet(const char*, void*) {}

struct CodecDeleter {
    void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct StreamDeleter {
    void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};
struct ImageDeleter {
    void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};
// opj_destroy_cstr_info takes the address of the pointer and clears it, hence the local copy.
struct InfoDeleter {
    void operator()(opj_codestream_info_v2_t* info) const {
        opj_codestream_info_v2_t* p = info;
        opj_destroy_cstr_info(&p);
    }
};

// Anything that does not start with these 12 bytes is taken for a bare code stream. The size is
// tested first, so that a shorter frame is not read past its end.
bool IsJp2File(const uint8_t* data, std::size_t size) {
    static constexpr uint8_t kSignature[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                             0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
    return size >= sizeof(kSignature) && std::memcmp(data, kSignature, sizeof(kSignature)) == 0;
}

// One decoding at a given reduction. Null with the reason when it fails.
std::unique_ptr<opj_image_t, ImageDeleter> Decode(const uint8_t* data, std::size_t size,
                                                  int minEdge, std::string& reason) {
    std::unique_ptr<opj_codec_t, CodecDeleter> codec(
        opj_create_decompress(IsJp2File(data, size) ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    if (!codec) {
        reason = "the codec rejected the frame";
        return nullptr;
    }
    // The handlers are set before the decoder is set up, so that messages from the set-up and the
    // header are dropped too.
    opj_set_info_handler(codec.get(), Quiet, nullptr);
    opj_set_warning_handler(codec.get(), Quiet, nullptr);
    opj_set_error_handler(codec.get(), Quiet, nullptr);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    // A stream that ends early is a frame that does not decode, not a partial picture.
    if (!opj_setup_decoder(codec.get(), &parameters) ||
        !opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE)) {
        reason = "the codec rejected the frame";
        return nullptr;
    }

    // Declared before the stream, and so destroyed after it: the stream holds a pointer to this
    // object.
    MemoryStream memory{data, size};
    std::unique_ptr<opj_stream_t, StreamDeleter> stream(opj_stream_create(size, OPJ_TRUE));
    if (!stream) {
        reason = "the codec rejected the frame";
        return nullptr;
    }
    // No function to free the user data is given, as it lives on this function's stack.
    opj_stream_set_user_data(stream.get(), &memory, nullptr);
    // OpenJPEG works out from this length how many bytes are left to read.
    opj_stream_set_user_data_length(stream.get(), size);
    opj_stream_set_read_function(stream.get(), ReadStream);
    opj_stream_set_skip_function(stream.get(), SkipStream);
    opj_stream_set_seek_function(stream.get(), SeekStream);

    opj_image_t* header = nullptr;
    // The header has to be read before a reduction can be chosen: the size and the number of
    // resolutions come from it. On failure the image pointer may still be null, which
    // opj_image_destroy accepts.
    if (!opj_read_header(stream.get(), codec.get(), &header)) {
        opj_image_destroy(header);
        reason = "no frame header in the code stream";
        return nullptr;
    }
    std::unique_ptr<opj_image_t, ImageDeleter> image(header);

    if (minEdge > 0) {
        // The fewest resolutions of any component bounds the reduction.
        std::unique_ptr<opj_codestream_info_v2_t, InfoDeleter> info(opj_get_cstr_info(codec.get()));
        uint32_t levels = 0;
        if (info && info->m_default_tile_info.tccp_info != nullptr && info->nbcomps > 0) {
            // A starting value for the minimum, lowered by the components. A component with n
            // resolutions can be halved n - 1 times, so 6 resolutions allow a reduction of 5 at
            // most. Without tile information the stream is decoded in full.
            levels = 32;
            for (uint32_t c = 0; c < info->nbcomps; ++c) {
                levels = std::min(levels, info->m_default_tile_info.tccp_info[c].numresolutions);
            }
            levels = levels > 0 ? levels - 1 : 0;
        }
        // Each step halves the edge, rounded up as JPEG 2000 does. For an edge of 512 and a
        // minEdge of 148, one halving gives 256, which is enough, and two give 128, which is too
        // small: reduce ends at 1. An image already smaller than minEdge stays at 0.
        const uint64_t edge =
            std::max<uint64_t>(uint64_t(image->x1) - image->x0, uint64_t(image->y1) - image->y0);
        uint32_t reduce = 0;
        while (reduce < levels &&
               ((edge + (uint64_t(1) << (reduce + 1)) - 1) >> (reduce + 1)) >= uint64_t(minEdge)) {
            ++reduce;
        }
        if (reduce > 0 && !opj_set_decoded_resolution_factor(codec.get(), reduce)) {
            reason = "the codec rejected the frame";
            return nullptr;
        }
    }
    // Both calls have to succeed: the second reads what follows the tiles up to the end of the
    // code stream.
    if (!opj_decode(codec.get(), stream.get(), image.get()) ||
        !opj_end_decompress(codec.get(), stream.get())) {
        reason = "the codec rejected the frame";
        return nullptr;
    }
    return image;
}

// How the code stream's samples become the data set's. Sign and precision are the code
// stream's, which some writers give otherwise than Bits Stored and Pixel Representation:
// a signed stream of an unsigned data set moves up by half its range; an unsigned stream
// of a signed data set holds the two's complement of its values in its precision. Every
// sample is then held to what the data set's stored bits take (a lossy stream overshoots
// its range), so that the load's sign extension never wraps a bright value to a dark one.
struct SampleMapping {
    bool streamSigned = false;
    bool dataSigned = false;
    int precision = 8;
    int32_t low = 0;
    int32_t high = 255;

    int32_t Map(int32_t sample) const {
        int64_t v = sample;
        if (streamSigned && !dataSigned) {
            v += int64_t(1) << (precision - 1);
        } else if (!streamSigned && dataSigned && precision < 32) {
            const uint32_t bits = uint32_t(sample) & ((uint32_t(1) << precision) - 1);
            v = (bits & (uint32_t(1) << (precision - 1))) != 0
                    ? int64_t(bits) - (int64_t(1) << precision)
                    : int64_t(bits);
        }
        return static_cast<int32_t>(std::clamp<int64_t>(v, low, high));
    }
};

SampleMapping MappingOf(const FrameFormat& format, const opj_image_comp_t& first,
                        std::size_t sampleBytes) {
    SampleMapping m;
    m.streamSigned = first.sgnd != 0;
    m.dataSigned = format.pixelRepresentation == 1;
    m.precision = std::clamp<int>(int(first.prec), 1, int(sampleBytes) * 8);
    const int bits = std::clamp(format.bitsStored, 1, int(sampleBytes) * 8);
    if (m.dataSigned) {
        m.low = -(int32_t(1) << (bits - 1));
        m.high = (int32_t(1) << (bits - 1)) - 1;
    } else {
        m.low = 0;
        m.high = int32_t((int64_t(1) << bits) - 1);
    }
    return m;
}

}  // namespace

std::string DecodeJpeg2000(const FrameFormat& format, const uint8_t* data, std::size_t size,
                           uint8_t* target, std::size_t targetSize, int minEdge,
                           FrameSize& decoded) {
    std::string reason;
    std::unique_ptr<opj_image_t, ImageDeleter> image = Decode(data, size, minEdge, reason);
    if (!image && minEdge > 0) {
        // A tile of fewer resolutions than the main header promised: the whole image.
        reason.clear();
        image = Decode(data, size, 0, reason);
    }
    if (!image)
        return reason;

    const auto samples = static_cast<uint32_t>(format.samplesPerPixel);
    if (image->numcomps != samples || image->comps == nullptr)
        return "the frame does not match the image attributes";
    const opj_image_comp_t& first = image->comps[0];
    const uint32_t columns = first.w;
    const uint32_t rows = first.h;
    if (columns == 0 || rows == 0 || columns > uint32_t(format.columns) ||
        rows > uint32_t(format.rows) ||
        (minEdge <= 0 && (columns != uint32_t(format.columns) || rows != uint32_t(format.rows)))) {
        return "the frame does not match the image attributes";
    }
    const std::size_t sampleBytes = std::size_t(format.bitsAllocated / 8);
    if (sampleBytes != 1 && sampleBytes != 2)
        return "image attributes the decoder cannot take";
    if (std::size_t(columns) * rows * samples * sampleBytes > targetSize)
        return "the frame does not match the image attributes";
    for (uint32_t c = 0; c < samples; ++c) {
        const opj_image_comp_t& comp = image->comps[c];
        if (comp.data == nullptr || comp.w == 0 || comp.h == 0 || comp.dx == 0 || comp.dy == 0 ||
            comp.prec < 1 || comp.prec > sampleBytes * 8) {
            return "no code stream of a precision the image can hold";
        }
    }

    const SampleMapping mapping = MappingOf(format, first, sampleBytes);
    for (uint32_t c = 0; c < samples; ++c) {
        const opj_image_comp_t& comp = image->comps[c];
        // Components sampled more coarsely than the first (chrominance) are repeated.
        const bool same = comp.w == columns && comp.h == rows;
        for (uint32_t y = 0; y < rows; ++y) {
            const uint32_t sy =
                same ? y : std::min(uint32_t(uint64_t(y) * first.dy / comp.dy), comp.h - 1);
            const OPJ_INT32* line = comp.data + std::size_t(sy) * comp.w;
            uint8_t* out = target + (std::size_t(y) * columns * samples + c) * sampleBytes;
            for (uint32_t x = 0; x < columns; ++x) {
                const uint32_t sx =
                    same ? x : std::min(uint32_t(uint64_t(x) * first.dx / comp.dx), comp.w - 1);
                const int32_t v = mapping.Map(line[sx]);
                if (sampleBytes == 1) {
                    out[0] = static_cast<uint8_t>(v);
                } else {
                    out[0] = static_cast<uint8_t>(v & 0xFF);
                    out[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
                }
                out += std::size_t(samples) * sampleBytes;
            }
        }
    }
    decoded.columns = int(columns);
    decoded.rows = int(rows);
    return {};
}

}  // namespace dbr
