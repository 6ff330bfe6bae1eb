#pragma once

// The header of a real DICOM file used as the template of generated images: its meta
// header and its data set up to the pixel data, element by element, so that images can
// be written with that header and a few elements replaced (patient, study, series and
// instance identifiers, the image size) and new pixel data.
//
// The template must be a DICOM file with preamble and "DICM", in explicit VR little endian.
// Elements are kept as their bytes, private groups and sequences included; what follows
// the pixel data (trailing padding) is left out.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dbr::sample {

class HeaderTemplate {
  public:
    // Reads the template; false with a message in `error` when it cannot be used.
    bool Load(const std::string& path, std::string& error);

    // A value that replaces the template's element with the given tag. Elements the
    // template does not hold at its top level are not added.
    struct Value {
        uint32_t tag;  // group << 16 | element
        std::string bytes;
        bool text;  // padded to even length in Build
    };
    // A text, padded to even length as the template's VR asks (UI with a zero byte,
    // others with a blank); a 16-bit number in little endian.
    static Value Text(uint16_t group, uint16_t element, std::string_view text);
    static Value U16(uint16_t group, uint16_t element, uint16_t value);

    // The bytes of the file up to the pixel data value: preamble, the meta header with
    // its group length recomputed, the data set with the given values in place, and the
    // header of native pixel data (7FE0,0010) OW of `pixelBytes` bytes.
    std::vector<uint8_t> Build(std::span<const Value> values, uint32_t pixelBytes) const;

    // Top-level elements of the data set (the meta header not counted).
    std::size_t elementCount() const { return data_.size(); }

  private:
    struct Element {
        uint32_t tag;
        char vr[2];
        std::size_t begin;  // offset of the element's tag in bytes_
        std::size_t end;    // offset after its value
    };
    std::vector<uint8_t> bytes_;
    std::vector<Element> meta_;
    std::vector<Element> data_;
};

}  // namespace dbr::sample
