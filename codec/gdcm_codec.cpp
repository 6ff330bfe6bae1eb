// The JPEG and JPEG-LS decoders of GDCM (see gdcm_codec.h).

#include "codec/gdcm_codec.h"

#include "dicom/ybr_full.h"

#include <gdcmDataElement.h>
#include <gdcmFragment.h>
#include <gdcmImage.h>
#include <gdcmJPEG12Codec.h>
#include <gdcmPhotometricInterpretation.h>
#include <gdcmPixelFormat.h>
#include <gdcmSequenceOfFragments.h>
#include <gdcmTrace.h>
#include <gdcmTransferSyntax.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

namespace dbr {

namespace {

// GDCM writes warnings and errors to the standard streams; the run log gets one line
// per frame instead.
void SilenceOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        gdcm::Trace::SetDebug(false);
        gdcm::Trace::SetWarning(false);
        gdcm::Trace::SetError(false);
    });
}

gdcm::PhotometricInterpretation::PIType PhotometricOf(const FrameFormat& format) {
    gdcm::PhotometricInterpretation::PIType pi =
        gdcm::PhotometricInterpretation::GetPIType(format.photometric.c_str());
    if (pi == gdcm::PhotometricInterpretation::UNKNOWN ||
        pi == gdcm::PhotometricInterpretation::PI_END) {
        pi = format.samplesPerPixel == 3 ? gdcm::PhotometricInterpretation::RGB
                                         : gdcm::PhotometricInterpretation::MONOCHROME2;
    }
    return pi;
}

// One JPEG frame through one of GDCM's decoders of a given precision. The decoder gives
// interleaved samples; colour stays luminance and chrominance only for YBR_FULL, which it
// leaves unconverted.
template <typename Codec>
std::string DecodeJpeg(const FrameFormat& format, int precision, const uint8_t* data,
                       std::size_t size, uint8_t* target, std::size_t expected) {
    Codec codec;
    codec.SetPixelFormat(gdcm::PixelFormat(
        static_cast<unsigned short>(format.samplesPerPixel),
        static_cast<unsigned short>(precision <= 8 ? 8 : 16),
        static_cast<unsigned short>(precision), static_cast<unsigned short>(precision - 1),
        static_cast<unsigned short>(format.pixelRepresentation ? 1 : 0)));
    codec.SetPhotometricInterpretation(PhotometricOf(format));
    codec.SetPlanarConfiguration(0);
    const unsigned int dimensions[3] = {static_cast<unsigned int>(format.columns),
                                        static_cast<unsigned int>(format.rows), 1};
    codec.SetDimensions(dimensions);
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::ostringstream out;
    if (!codec.DecodeByStreams(in, out))
        return "the codec rejected the frame";
    const std::string pixels = out.str();
    if (pixels.size() == expected) {
        std::memcpy(target, pixels.data(), expected);
    } else if (format.bitsAllocated == 16 && pixels.size() * 2 == expected) {
        // 8-bit samples in 16-bit words.
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            target[2 * i] = static_cast<uint8_t>(pixels[i]);
            target[2 * i + 1] = 0;
        }
    } else {
        return "the frame does not match the image attributes";
    }
    if (format.samplesPerPixel == 3 && format.bitsAllocated == 8 &&
        codec.GetPhotometricInterpretation() == gdcm::PhotometricInterpretation::YBR_FULL) {
        YbrFullToRgb(target, std::size_t(format.columns) * std::size_t(format.rows));
    }
    return {};
}

std::string DecodeAsDeclared(const FrameFormat& format, int precision, const uint8_t* data,
                             std::size_t size, uint8_t* target, std::size_t expected) {
    int bitsStored = format.bitsStored;
    int highBit = format.highBit;
    if (IsJpegSyntax(format.transferSyntax)) {
        bitsStored = precision;
        highBit = precision - 1;
        if (precision > 8 && precision <= 12 && format.bitsAllocated == 16) {
            // The general path tries GDCM's 16-bit decoder first, whose failure writes to
            // the standard error stream; the 12-bit one is asked directly.
            return DecodeJpeg<gdcm::JPEG12Codec>(format, precision, data, size, target, expected);
        }
    }
    gdcm::Image image;
    image.SetNumberOfDimensions(2);
    image.SetDimension(0, static_cast<unsigned int>(format.columns));
    image.SetDimension(1, static_cast<unsigned int>(format.rows));
    image.SetPixelFormat(gdcm::PixelFormat(
        static_cast<unsigned short>(format.samplesPerPixel),
        static_cast<unsigned short>(format.bitsAllocated), static_cast<unsigned short>(bitsStored),
        static_cast<unsigned short>(highBit),
        static_cast<unsigned short>(format.pixelRepresentation ? 1 : 0)));
    const gdcm::PhotometricInterpretation::PIType pi = PhotometricOf(format);
    image.SetPhotometricInterpretation(pi);
    if (format.samplesPerPixel == 3)
        image.SetPlanarConfiguration(format.planarConfiguration == 1 ? 1 : 0);
    image.SetTransferSyntax(
        gdcm::TransferSyntax(gdcm::TransferSyntax::GetTSType(format.transferSyntax.c_str())));

    // Fragments have an even length; one byte of padding does not disturb any codec.
    std::vector<char> bytes(data, data + size);
    if (bytes.size() % 2 != 0)
        bytes.push_back(0);
    gdcm::Fragment fragment;
    fragment.SetByteValue(bytes.data(), static_cast<uint32_t>(bytes.size()));
    gdcm::SmartPointer<gdcm::SequenceOfFragments> fragments = new gdcm::SequenceOfFragments;
    fragments->AddFragment(fragment);
    gdcm::DataElement pixelData(gdcm::Tag(0x7FE0, 0x0010));
    pixelData.SetVR(gdcm::VR::OB);
    pixelData.SetValue(*fragments);
    image.SetDataElement(pixelData);

    if (image.GetBufferLength() != expected)
        return "image attributes the decoder cannot take";
    if (!image.GetBuffer(reinterpret_cast<char*>(target)))
        return "the codec rejected the frame";

    // The decoder may have changed the colour space (JPEG gives red, green, blue for
    // YBR_FULL_422, JPEG 2000 undoes YBR_RCT and YBR_ICT) and the sample order.
    if (format.samplesPerPixel == 3) {
        const std::size_t pixels = std::size_t(format.columns) * std::size_t(format.rows);
        const std::size_t sampleBytes = std::size_t(format.bitsAllocated / 8);
        if (image.GetPlanarConfiguration() == 1) {
            std::vector<uint8_t> planes(target, target + expected);
            for (std::size_t p = 0; p < pixels; ++p) {
                for (std::size_t s = 0; s < 3; ++s) {
                    std::memcpy(target + (3 * p + s) * sampleBytes,
                                planes.data() + (s * pixels + p) * sampleBytes, sampleBytes);
                }
            }
        }
        const auto outPi = image.GetPhotometricInterpretation();
        if ((outPi == gdcm::PhotometricInterpretation::YBR_FULL ||
             outPi == gdcm::PhotometricInterpretation::YBR_FULL_422) &&
            format.bitsAllocated == 8) {
            YbrFullToRgb(target, pixels);
        }
    }
    return {};
}

// Samples of `from` bytes widened to `to` bytes in place, little endian, the sign kept
// for signed images.
void Widen(uint8_t* data, std::size_t samples, std::size_t from, std::size_t to, bool sign) {
    for (std::size_t i = samples; i-- > 0;) {
        uint32_t value = 0;
        for (std::size_t b = 0; b < from; ++b)
            value |= uint32_t(data[i * from + b]) << (8 * b);
        const bool negative = sign && (value >> (8 * from - 1)) != 0;
        for (std::size_t b = 0; b < to; ++b) {
            data[i * to + b] = b < from ? static_cast<uint8_t>(value >> (8 * b))
                                        : static_cast<uint8_t>(negative ? 0xFF : 0x00);
        }
    }
}

}  // namespace

std::string DecodeWithGdcm(const FrameFormat& format, int precision, const uint8_t* data,
                           std::size_t size, uint8_t* target, std::size_t expected) {
    SilenceOnce();
    // The samples the stream holds: 8 bits up to a precision of 8, else 16. A JPEG-LS
    // stream of fewer bits than the image allocates (encoders that write Bits Stored as
    // the precision make such files) is decoded as such samples and widened: GDCM's
    // JPEG-LS path stops the program when the decoded frame is smaller than the image's.
    // Wider than 16 bits, JPEG is decoded so too.
    const int container = precision <= 8 ? 8 : 16;
    const bool widen = container < format.bitsAllocated &&
                       (!IsJpegSyntax(format.transferSyntax) || format.bitsAllocated > 16);
    if (!widen)
        return DecodeAsDeclared(format, precision, data, size, target, expected);
    FrameFormat narrow = format;
    narrow.bitsAllocated = container;
    narrow.bitsStored = std::min(format.bitsStored, container);
    narrow.highBit = narrow.bitsStored - 1;
    const std::size_t from = std::size_t(container / 8);
    const std::size_t to = std::size_t(format.bitsAllocated / 8);
    const std::size_t samples = expected / to;
    // The frame is decoded into the start of the target, then widened from its end.
    const std::string reason =
        DecodeAsDeclared(narrow, precision, data, size, target, samples * from);
    if (!reason.empty())
        return reason;
    Widen(target, samples, from, to, format.pixelRepresentation != 0);
    return {};
}

}  // namespace dbr
