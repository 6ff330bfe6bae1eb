/*
 * Builds DICOM byte streams in one growing buffer, bytes_, which SaveTo writes to disk. The
 * element methods come down to Header, which lays out tag, VR and length for the current encoding,
 * followed by the value through Raw or the Put helpers. Sequences and items are tracked on the
 * stack open_, so each End must match the innermost Begin; a defined length is written as 0 and
 * patched once the content is known. The encoding is shared state that applies from the moment it
 * is set. The dicombytes functions at the end build separate byte lists and don't touch a writer.
 */
#include "dicom/writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>

namespace dbr {

// The match is exact, so an unlisted VR gets the short form. An explicit "OW" header takes 12
// bytes, a "US" header 8.
bool HasLongExplicitLength(std::string_view vr) {
    static constexpr std::string_view kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                                 "SV", "UC", "UN", "UR", "UT", "UV"};
    return std::find(std::begin(kLong), std::end(kLong), vr) != std::end(kLong);
}

// Bytes already written stay as they are. Patch32 uses the order in force at the End call, so a
// sequence or item of defined length must be closed in the byte order it was begun in.
DicomWriter& DicomWriter::SetEncoding(ByteOrder order, VrEncoding encoding) {
    order_ = order;
    encoding_ = encoding;
    return *this;
}

void DicomWriter::Put16(uint16_t v) {
    if (order_ == ByteOrder::Little) {
        bytes_.push_back(static_cast<uint8_t>(v));
        bytes_.push_back(static_cast<uint8_t>(v >> 8));
    } else {
        bytes_.push_back(static_cast<uint8_t>(v >> 8));
        bytes_.push_back(static_cast<uint8_t>(v));
    }
}

void DicomWriter::Put32(uint32_t v) {
    // Put16 orders the bytes within each half, so only the halves are ordered here. 0x00010002
    // becomes 02 00 01 00 in little-endian and 00 01 00 02 in big-endian.
    if (order_ == ByteOrder::Little) {
        Put16(static_cast<uint16_t>(v));
        Put16(static_cast<uint16_t>(v >> 16));
    } else {
        Put16(static_cast<uint16_t>(v >> 16));
        Put16(static_cast<uint16_t>(v));
    }
}

// Overwrites four bytes that must already exist, so the buffer keeps its size and other stored
// positions stay valid.
void DicomWriter::Patch32(std::size_t pos, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        // For i = 0 the shift is 0 in little-endian, giving the lowest byte first, and 24 in
        // big-endian, giving the highest.
        int shift = order_ == ByteOrder::Little ? 8 * i : 8 * (3 - i);
        bytes_[pos + i] = static_cast<uint8_t>(v >> shift);
    }
}

DicomWriter& DicomWriter::Preamble(std::span<const uint8_t> preamble) {
    std::size_t n = std::min<std::size_t>(preamble.size(), 128);
    bytes_.insert(bytes_.end(), preamble.begin(), preamble.begin() + n);
    // Fills up to 128 bytes: a 100-byte preamble gets 28 zeros, an empty one 128.
    bytes_.insert(bytes_.end(), 128 - n, 0);
    return Raw("DICM");
}

DicomWriter& DicomWriter::FileMetaHeader(const FileMetaInfo& info) {
    if (info.preamble) {
        Preamble();
    } else {
        Raw("DICM");
    }
    // The group length comes first in the file but depends on what follows, so the other elements
    // are built in a writer of their own and measured.
    DicomWriter meta(ByteOrder::Little, VrEncoding::Explicit);
    static constexpr uint8_t kVersion[] = {0x00, 0x01};
    meta.Element(0x0002, 0x0001, "OB", kVersion);
    // The optional elements follow in ascending element number, the order DICOM requires within a
    // data set.
    if (!info.mediaStorageSopClass.empty()) {
        meta.Text(0x0002, 0x0002, "UI", info.mediaStorageSopClass);
    }
    if (!info.mediaStorageSopInstance.empty()) {
        meta.Text(0x0002, 0x0003, "UI", info.mediaStorageSopInstance);
    }
    if (!info.transferSyntax.empty()) {
        meta.Text(0x0002, 0x0010, "UI", info.transferSyntax);
    }
    if (!info.implementationClass.empty()) {
        meta.Text(0x0002, 0x0012, "UI", info.implementationClass);
    }
    if (!info.implementationVersion.empty()) {
        meta.Text(0x0002, 0x0013, "SH", info.implementationVersion);
    }
    // The caller's encoding is saved here because UL below writes with the writer's own settings,
    // which have to be explicit little-endian for this group.
    ByteOrder order = order_;
    VrEncoding encoding = encoding_;
    SetEncoding(ByteOrder::Little, VrEncoding::Explicit);
    // The value counts the bytes after this element; the 12 bytes of the length element itself are
    // not included.
    UL(0x0002, 0x0000, {static_cast<uint32_t>(meta.size())});
    Raw(meta.bytes());
    return SetEncoding(order, encoding);
}

DicomWriter& DicomWriter::Header(uint16_t group, uint16_t element, std::string_view vr,
                                 uint32_t length) {
    Put16(group);
    Put16(element);
    // Items and delimiters (group FFFE) carry no VR even in explicit encoding, so their header is
    // a tag and a 32-bit length, 8 bytes in all.
    if (group == 0xFFFE || encoding_ == VrEncoding::Implicit) {
        Put32(length);
    } else {
        // A VR shorter than two letters is filled with blanks, which keeps the header at its full
        // size.
        char letters[2] = {vr.size() > 0 ? vr[0] : ' ', vr.size() > 1 ? vr[1] : ' '};
        bytes_.push_back(static_cast<uint8_t>(letters[0]));
        bytes_.push_back(static_cast<uint8_t>(letters[1]));
        if (HasLongExplicitLength(vr)) {
            // The two reserved bytes stand between the VR and the 32-bit length.
            Put16(0);
            Put32(length);
        } else {
            // Only the low 16 bits survive: a length of 70000 is written as 4464.
            Put16(static_cast<uint16_t>(length));
        }
    }
    return *this;
}

DicomWriter& DicomWriter::Element(uint16_t group, uint16_t element, std::string_view vr,
                                  std::span<const uint8_t> value) {
    Header(group, element, vr, static_cast<uint32_t>(value.size()));
    return Raw(value);
}

DicomWriter& DicomWriter::Text(uint16_t group, uint16_t element, std::string_view vr,
                               std::string_view value) {
    std::string padded(value);
    // Padding comes before the header is written, so the length counts it. The 17 characters of
    // "1.2.840.10008.1.2" are written with length 18.
    if (padded.size() % 2 != 0) {
        padded.push_back(vr == "UI" ? '\0' : ' ');
    }
    return RawText(group, element, vr, padded);
}

DicomWriter& DicomWriter::RawText(uint16_t group, uint16_t element, std::string_view vr,
                                  std::string_view value) {
    Header(group, element, vr, static_cast<uint32_t>(value.size()));
    return Raw(value);
}

// Common body of the numeric methods below. The length is the number of values times their size,
// and the bits of each value are reinterpreted, not converted, so negative and floating-point
// values keep their exact pattern.
template <typename T>
DicomWriter& DicomWriter::Numbers(uint16_t group, uint16_t element, std::string_view vr,
                                  std::initializer_list<T> values) {
    Header(group, element, vr, static_cast<uint32_t>(values.size() * sizeof(T)));
    for (T v : values) {
        if constexpr (sizeof(T) == 2) {
            Put16(std::bit_cast<uint16_t>(v));
        } else if constexpr (sizeof(T) == 4) {
            Put32(std::bit_cast<uint32_t>(v));
        } else {
            // This branch takes 8-byte types; bit_cast won't compile for a type of another size.
            uint64_t bits = std::bit_cast<uint64_t>(v);
            // The 32-bit halves need ordering here, as Put32 only orders the bytes inside each
            // one.
            if (order_ == ByteOrder::Little) {
                Put32(static_cast<uint32_t>(bits));
                Put32(static_cast<uint32_t>(bits >> 32));
            } else {
                Put32(static_cast<uint32_t>(bits >> 32));
                Put32(static_cast<uint32_t>(bits));
            }
        }
    }
    return *this;
}

DicomWriter& DicomWriter::US(uint16_t group, uint16_t element,
                             std::initializer_list<uint16_t> values) {
    return Numbers(group, element, "US", values);
}
DicomWriter& DicomWriter::SS(uint16_t group, uint16_t element,
                             std::initializer_list<int16_t> values) {
    return Numbers(group, element, "SS", values);
}
DicomWriter& DicomWriter::UL(uint16_t group, uint16_t element,
                             std::initializer_list<uint32_t> values) {
    return Numbers(group, element, "UL", values);
}
DicomWriter& DicomWriter::SL(uint16_t group, uint16_t element,
                             std::initializer_list<int32_t> values) {
    return Numbers(group, element, "SL", values);
}
DicomWriter& DicomWriter::FL(uint16_t group, uint16_t element,
                             std::initializer_list<float> values) {
    return Numbers(group, element, "FL", values);
}
DicomWriter& DicomWriter::FD(uint16_t group, uint16_t element,
                             std::initializer_list<double> values) {
    return Numbers(group, element, "FD", values);
}

DicomWriter& DicomWriter::Words(uint16_t group, uint16_t element, std::string_view vr,
                                std::span<const uint16_t> words) {
    // The length is in bytes, not words: 256 words give 512.
    Header(group, element, vr, static_cast<uint32_t>(words.size() * 2));
    for (uint16_t w : words) {
        Put16(w);
    }
    return *this;
}

DicomWriter& DicomWriter::BeginSequence(uint16_t group, uint16_t element, bool undefinedLength) {
    Header(group, element, "SQ", undefinedLength ? kUndefinedLength : 0);
    // SQ has a 32-bit length in both encodings, and it ends the header, so the field is the last
    // four bytes written.
    open_.push_back({bytes_.size() - 4, undefinedLength, false});
    return *this;
}

DicomWriter& DicomWriter::EndSequence() {
    // An End without a matching innermost Begin writes nothing and leaves the stack alone; an item
    // still open inside the sequence has to be ended first.
    if (open_.empty() || open_.back().isItem) {
        return *this;
    }
    Open o = open_.back();
    open_.pop_back();
    if (o.undefined) {
        Header(0xFFFE, 0xE0DD, {}, 0);
    } else {
        // The length counts what follows the length field. With the field at 8 and 40 bytes in the
        // buffer, it is 40 - 12 = 28.
        Patch32(o.lengthPos, static_cast<uint32_t>(bytes_.size() - (o.lengthPos + 4)));
    }
    return *this;
}

DicomWriter& DicomWriter::BeginItem(bool undefinedLength) {
    Header(0xFFFE, 0xE000, {}, undefinedLength ? kUndefinedLength : 0);
    // The item is marked as such so that EndSequence can't close it by mistake.
    open_.push_back({bytes_.size() - 4, undefinedLength, true});
    return *this;
}

DicomWriter& DicomWriter::EndItem() {
    if (open_.empty() || !open_.back().isItem) {
        return *this;
    }
    Open o = open_.back();
    open_.pop_back();
    if (o.undefined) {
        Header(0xFFFE, 0xE00D, {}, 0);
    } else {
        // Inner sequences are closed by now, so their headers and delimiters are already part of
        // the count.
        Patch32(o.lengthPos, static_cast<uint32_t>(bytes_.size() - (o.lengthPos + 4)));
    }
    return *this;
}

// The size is known up front, so nothing goes on the open_ stack and no EndItem follows.
DicomWriter& DicomWriter::Item(std::span<const uint8_t> value) {
    Header(0xFFFE, 0xE000, {}, static_cast<uint32_t>(value.size()));
    return Raw(value);
}

DicomWriter& DicomWriter::PixelData(std::span<const uint8_t> bytes, std::string_view vr) {
    return Element(0x7FE0, 0x0010, vr, bytes);
}

DicomWriter& DicomWriter::EncapsulatedPixelData(const std::vector<std::vector<uint8_t>>& fragments,
                                                std::span<const uint32_t> offsetTable) {
    Header(0x7FE0, 0x0010, "OB", kUndefinedLength);
    // The table item is written even without offsets, then with length 0, because readers take the
    // first item as the offset table and not as a fragment. Three offsets give length 12.
    Header(0xFFFE, 0xE000, {}, static_cast<uint32_t>(offsetTable.size() * 4));
    for (uint32_t offset : offsetTable) {
        Put32(offset);
    }
    // Fragments are not padded and the offsets are not checked against them; both are the caller's
    // responsibility.
    for (const auto& fragment : fragments) {
        Item(fragment);
    }
    // Closes the undefined length directly, since this element was never put on the open_ stack.
    return Header(0xFFFE, 0xE0DD, {}, 0);
}

// The bytes must not be a view of this writer's own buffer, as the insertion may move it.
DicomWriter& DicomWriter::Raw(std::span<const uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

DicomWriter& DicomWriter::Raw(std::string_view bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

DicomWriter& DicomWriter::Raw16(uint16_t value) {
    Put16(value);
    return *this;
}

DicomWriter& DicomWriter::Raw32(uint32_t value) {
    Put32(value);
    return *this;
}

// Writes the buffer as it stands; sequences or items still open are not closed, and their defined
// lengths would still read 0.
bool DicomWriter::SaveTo(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        return false;
    }
    out.write(reinterpret_cast<const char*>(bytes_.data()),
              static_cast<std::streamsize>(bytes_.size()));
    // Closing flushes the stream, so a write that fails only at that point is seen by the test
    // below.
    out.close();
    return static_cast<bool>(out);
}

namespace dicombytes {

std::vector<uint8_t> U16(uint16_t value, ByteOrder order) {
    if (order == ByteOrder::Little) {
        return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    }
    return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

std::vector<uint8_t> U32(uint32_t value, ByteOrder order) {
    // The order is applied twice, to the halves here and to the bytes in U16. In big-endian
    // 0x00010002 gives 00 01 00 02.
    if (order == ByteOrder::Little) {
        return Join({U16(static_cast<uint16_t>(value), order),
                     U16(static_cast<uint16_t>(value >> 16), order)});
    }
    return Join(
        {U16(static_cast<uint16_t>(value >> 16), order), U16(static_cast<uint16_t>(value), order)});
}

// Group and element are swapped separately, so the group comes first in both orders: (0028,0010)
// is 28 00 10 00 in little-endian.
std::vector<uint8_t> Tag(uint16_t group, uint16_t element, ByteOrder order) {
    return Join({U16(group, order), U16(element, order)});
}

// Longer texts are cut to two letters, but shorter ones are not filled up, unlike in Header.
std::vector<uint8_t> Vr(std::string_view vr) {
    return Text(vr.substr(0, 2));
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Copies the characters alone, with no padding to even length and no terminating zero.
std::vector<uint8_t> Text(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace dicombytes

}  // namespace dbr
