#pragma once

// The project's DICOM writer. It builds DICOM files and bare element streams byte by
// byte: elements in little- or big-endian order and in explicit or implicit VR, the
// 128-byte preamble with "DICM", the group 0002 meta header with its group length,
// sequences and items of defined or undefined length (nested), native and
// encapsulated pixel data, and raw bytes, so that broken files can be built as well.
//
// Example: a file with preamble and meta header and an implicit little-endian data set
//
//     DicomWriter w;
//     w.FileMetaHeader({.transferSyntax = kImplicitLittleEndian});
//     w.SetEncoding(ByteOrder::Little, VrEncoding::Implicit);
//     w.Text(0x0010, 0x0010, "PN", "DOE^JOHN");
//     w.US(0x0028, 0x0010, 512);
//     w.PixelData(pixels);
//     w.SaveTo("/tmp/i0001.000");
//
// The meta header is always written explicit little-endian, whatever the encoding of
// the data set; the encoding set with SetEncoding applies to every later element.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dbr {

enum class ByteOrder { Little, Big };
enum class VrEncoding { Explicit, Implicit };

inline constexpr uint32_t kUndefinedLength = 0xFFFFFFFFu;

inline constexpr std::string_view kImplicitLittleEndian = "1.2.840.10008.1.2";
inline constexpr std::string_view kExplicitLittleEndian = "1.2.840.10008.1.2.1";
inline constexpr std::string_view kExplicitBigEndian = "1.2.840.10008.1.2.2";
inline constexpr std::string_view kJpegBaseline = "1.2.840.10008.1.2.4.50";
inline constexpr std::string_view kJpegLossless = "1.2.840.10008.1.2.4.70";
inline constexpr std::string_view kRleLossless = "1.2.840.10008.1.2.5";

// True for the VRs whose explicit header has two reserved bytes and a 32-bit length.
bool HasLongExplicitLength(std::string_view vr);

// The contents of the group 0002 meta header. Empty texts leave their element out.
struct FileMetaInfo {
    std::string_view transferSyntax = kExplicitLittleEndian;
    std::string_view mediaStorageSopClass = "1.2.840.10008.5.1.4.1.1.7";  // secondary capture
    std::string_view mediaStorageSopInstance = "1.2.826.0.1.3680043.2.1143.1";
    std::string_view implementationClass = "1.2.826.0.1.3680043.2.1143.107";
    std::string_view implementationVersion = "DBRECOVER";
    bool preamble = true;  // 128 zero bytes before "DICM"; false: the file starts with "DICM"
};

class DicomWriter {
  public:
    explicit DicomWriter(ByteOrder order = ByteOrder::Little,
                         VrEncoding encoding = VrEncoding::Explicit)
        : order_(order), encoding_(encoding) {}

    // The encoding of the elements written from now on.
    DicomWriter& SetEncoding(ByteOrder order, VrEncoding encoding);
    ByteOrder byteOrder() const { return order_; }
    VrEncoding encoding() const { return encoding_; }

    // 128 zero bytes (or the given bytes, padded or cut to 128) and "DICM".
    DicomWriter& Preamble(std::span<const uint8_t> preamble = {});
    // Preamble (unless info.preamble is false: then "DICM" alone) and the group 0002
    // elements in explicit little-endian, led by (0002,0000) with the computed length.
    // The encoding of later elements is left as it was.
    DicomWriter& FileMetaHeader(const FileMetaInfo& info);

    // An element header: tag, VR (explicit only) and the given length, written as the
    // current encoding writes it. A length that does not fit the 16-bit field of a
    // short explicit header is cut to 16 bits. Use it to write headers that lie.
    DicomWriter& Header(uint16_t group, uint16_t element, std::string_view vr, uint32_t length);

    // A whole element with the given value bytes; the length is the value's size
    // (no padding is added).
    DicomWriter& Element(uint16_t group, uint16_t element, std::string_view vr,
                         std::span<const uint8_t> value);
    // A text element, padded to even length with a blank (UI: with a zero byte).
    DicomWriter& Text(uint16_t group, uint16_t element, std::string_view vr,
                      std::string_view value);
    // A text element written exactly as given, odd length included.
    DicomWriter& RawText(uint16_t group, uint16_t element, std::string_view vr,
                         std::string_view value);
    // Numeric elements in the current byte order; several values make a multi-valued one.
    DicomWriter& US(uint16_t group, uint16_t element, std::initializer_list<uint16_t> values);
    DicomWriter& SS(uint16_t group, uint16_t element, std::initializer_list<int16_t> values);
    DicomWriter& UL(uint16_t group, uint16_t element, std::initializer_list<uint32_t> values);
    DicomWriter& SL(uint16_t group, uint16_t element, std::initializer_list<int32_t> values);
    DicomWriter& FL(uint16_t group, uint16_t element, std::initializer_list<float> values);
    DicomWriter& FD(uint16_t group, uint16_t element, std::initializer_list<double> values);
    // 16-bit words (OW, US, SS with many values, palette data) in the current byte order.
    DicomWriter& Words(uint16_t group, uint16_t element, std::string_view vr,
                       std::span<const uint16_t> words);

    // Sequences and items. With undefined length the matching End writes the
    // delimitation item; with defined length the length is filled in at the End.
    DicomWriter& BeginSequence(uint16_t group, uint16_t element, bool undefinedLength = true);
    DicomWriter& EndSequence();
    DicomWriter& BeginItem(bool undefinedLength = true);
    DicomWriter& EndItem();
    // An item tag (FFFE,E000) with the given length, followed by the given bytes.
    DicomWriter& Item(std::span<const uint8_t> value);

    // Native pixel data (7FE0,0010) with the given bytes; VR OW unless given.
    DicomWriter& PixelData(std::span<const uint8_t> bytes, std::string_view vr = "OW");
    // Encapsulated pixel data: (7FE0,0010) OB of undefined length, the basic offset
    // table item (the given offsets, 32-bit each), one item per fragment and the
    // sequence delimitation item.
    DicomWriter& EncapsulatedPixelData(const std::vector<std::vector<uint8_t>>& fragments,
                                       std::span<const uint32_t> offsetTable = {});

    // Bytes as they are.
    DicomWriter& Raw(std::span<const uint8_t> bytes);
    DicomWriter& Raw(std::string_view bytes);
    // Numbers in the current byte order, without any header.
    DicomWriter& Raw16(uint16_t value);
    DicomWriter& Raw32(uint32_t value);

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    // Replaces the file; false when it could not be written whole.
    bool SaveTo(const std::string& path) const;

  private:
    struct Open {
        std::size_t lengthPos;  // where the 32-bit length field is
        bool undefined;
        bool isItem;
    };
    void Put16(uint16_t v);
    void Put32(uint32_t v);
    void Patch32(std::size_t pos, uint32_t v);
    template <typename T>
    DicomWriter& Numbers(uint16_t group, uint16_t element, std::string_view vr,
                         std::initializer_list<T> values);

    ByteOrder order_;
    VrEncoding encoding_;
    std::vector<uint8_t> bytes_;
    std::vector<Open> open_;
};

// Small helpers for tests that spell out bytes inline.
namespace dicombytes {

// A tag as four bytes: group then element, each in the given byte order.
std::vector<uint8_t> Tag(uint16_t group, uint16_t element, ByteOrder order = ByteOrder::Little);
// The two VR letters.
std::vector<uint8_t> Vr(std::string_view vr);
std::vector<uint8_t> U16(uint16_t value, ByteOrder order = ByteOrder::Little);
std::vector<uint8_t> U32(uint32_t value, ByteOrder order = ByteOrder::Little);
// Concatenation of byte lists.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts);
std::vector<uint8_t> Text(std::string_view text);

}  // namespace dicombytes

}  // namespace dbr
