/*
 * Takes the header of a real DICOM file apart and writes it out again with chosen values replaced.
 * Load keeps the file's bytes and uses Walker to find the tag, VR and byte range of the top-level
 * elements before the pixel data. Build copies those ranges, writes a new header and value where a
 * replacement is given, and ends with a pixel data header whose value the caller must append.
 * Build needs a Load that returned true, because it takes the first 132 bytes without checking; it
 * changes nothing, so one template serves many images.
 */
#include "tools/header_template.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "dicom/writer.h"

namespace dbr::sample {
namespace {

constexpr uint32_t kItem = 0xFFFEE000u;
constexpr uint32_t kItemEnd = 0xFFFEE00Du;
constexpr uint32_t kSequenceEnd = 0xFFFEE0DDu;
constexpr uint32_t kPixelData = 0x7FE00010u;
// Bounds the recursion between Skip and SkipItems, which a crafted or damaged file could otherwise
// drive until the stack runs out.
constexpr int kMaxDepth = 32;
// 64 MiB. Load holds the whole file in memory, so the size is checked before the buffer is made.
constexpr std::size_t kMaxTemplateBytes = 64u << 20;

// Walks explicit VR little-endian elements, sequences of defined and undefined length
// included, inside the bounds of the file.
class Walker {
  public:
    // Keeps a view only; the bytes must outlive the walker and must not be resized meanwhile.
    explicit Walker(std::span<const uint8_t> bytes) : b_(bytes) {}

    struct Header {
        uint32_t tag = 0;
        char vr[2] = {0, 0};
        std::size_t size = 0;  // of the header itself
        uint32_t length = 0;
    };

    // Decodes the header at `pos` without moving on, so a caller can look at the tag first and
    // then call Skip from the same place. On failure `error` gets the end of a sentence that Load
    // puts after the path.
    bool Read(std::size_t pos, Header& h, std::string& error) const {
        // 8 bytes is the shortest header: 4 for the tag, 2 for the VR and 2 for the length.
        if (pos + 8 > b_.size()) {
            error = "ends inside an element header";
            return false;
        }
        // The group comes first, each half with its low byte first: E0 7F 10 00 reads as
        // 0x7FE00010.
        h.tag = uint32_t{U16(pos)} << 16 | U16(pos + 2);
        if (h.tag >> 16 == 0xFFFE) {  // items and delimiters carry no VR
            h.vr[0] = h.vr[1] = 0;
            h.size = 8;
            h.length = U32(pos + 4);
            return true;
        }
        h.vr[0] = static_cast<char>(b_[pos + 4]);
        h.vr[1] = static_cast<char>(b_[pos + 5]);
        // In an implicit VR file these bytes belong to a 32-bit length, which is how such a file
        // is noticed.
        if (h.vr[0] < 'A' || h.vr[0] > 'Z' || h.vr[1] < 'A' || h.vr[1] > 'Z') {
            error =
                "holds an element without an explicit VR (only explicit VR little endian "
                "can be a template)";
            return false;
        }
        // The long form has two reserved bytes after the VR and then a 32-bit length, 12 bytes in
        // all; the short form has a 16-bit length directly after the VR.
        if (HasLongExplicitLength(std::string_view(h.vr, 2))) {
            if (pos + 12 > b_.size()) {
                error = "ends inside an element header";
                return false;
            }
            h.size = 12;
            h.length = U32(pos + 8);
        } else {
            h.size = 8;
            h.length = U16(pos + 6);
        }
        return true;
    }

    // Moves `pos` past the element whose header starts there.
    bool Skip(std::size_t& pos, int depth, std::string& error) const {
        Header h;
        if (!Read(pos, h, error)) {
            return false;
        }
        pos += h.size;
        // A value of known length is jumped over unseen, nested sequences included. Only undefined
        // lengths have to be followed item by item.
        if (h.length != kUndefinedLength) {
            return Advance(pos, h.length, error);
        }
        if (std::string_view(h.vr, 2) != "SQ") {
            error = "holds an element of undefined length that is no sequence";
            return false;
        }
        return SkipItems(pos, depth + 1, error);
    }

  private:
    uint16_t U16(std::size_t at) const { return static_cast<uint16_t>(b_[at] | b_[at + 1] << 8); }
    // The upper half is widened before the shift; as a plain int, a set top bit would be shifted
    // into the sign.
    uint32_t U32(std::size_t at) const { return U16(at) | uint32_t{U16(at + 2)} << 16; }

    bool Advance(std::size_t& pos, uint32_t length, std::string& error) const {
        // Read has checked that the header lies inside the file, so `pos` is not above the size
        // and the subtraction cannot wrap. Adding the length to `pos` is thereby left until it is
        // known to fit.
        if (length > b_.size() - pos) {
            error = "ends inside an element's value";
            return false;
        }
        pos += length;
        return true;
    }

    // The items of a sequence of undefined length, up to its delimiter.
    bool SkipItems(std::size_t& pos, int depth, std::string& error) const {
        if (depth > kMaxDepth) {
            error = "nests sequences too deep";
            return false;
        }
        for (;;) {
            Header h;
            if (!Read(pos, h, error)) {
                return false;
            }
            pos += h.size;
            if (h.tag == kSequenceEnd) {
                return true;
            }
            if (h.tag != kItem) {
                error = "holds a sequence with something other than items";
                return false;
            }
            if (h.length != kUndefinedLength) {
                if (!Advance(pos, h.length, error)) {
                    return false;
                }
                continue;
            }
            for (;;) {
                Header inner;
                if (!Read(pos, inner, error)) {
                    return false;
                }
                if (inner.tag == kItemEnd) {
                    pos += inner.size;
                    break;
                }
                // Skip reads the same header again, since `pos` has not moved. The depth is passed
                // as it is, because Skip adds one when it enters a sequence.
                if (!Skip(pos, depth, error)) {
                    return false;
                }
            }
        }
    }

    std::span<const uint8_t> b_;
};

void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, static_cast<uint16_t>(v));
    Put16(out, static_cast<uint16_t>(v >> 16));
}

// Writes the header that Read takes apart. In the short form the length is cut to 16 bits, so such
// values must stay below 65536 bytes.
void PutHeader(std::vector<uint8_t>& out, uint32_t tag, const char* vr, uint32_t length) {
    Put16(out, static_cast<uint16_t>(tag >> 16));
    Put16(out, static_cast<uint16_t>(tag));
    out.push_back(static_cast<uint8_t>(vr[0]));
    out.push_back(static_cast<uint8_t>(vr[1]));
    if (HasLongExplicitLength(std::string_view(vr, 2))) {
        Put16(out, 0);
        Put32(out, length);
    } else {
        Put16(out, static_cast<uint16_t>(length));
    }
}

}  // namespace

bool HeaderTemplate::Load(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be opened";
        return false;
    }
    in.seekg(0, std::ios::end);
    // tellg gives -1 on failure; the maximum turns that into 0, where the cast alone would make a
    // huge size.
    const auto size = static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg()));
    if (size > kMaxTemplateBytes) {
        error = path + ": larger than a template may be";
        return false;
    }
    in.seekg(0);
    bytes_.resize(size);
    in.read(reinterpret_cast<char*>(bytes_.data()), static_cast<std::streamsize>(size));
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    // The offsets of an earlier Load point into bytes that have just been replaced.
    meta_.clear();
    data_.clear();
    // The size is tested first, so the comparison stays inside the buffer.
    if (size < 132 || std::memcmp(bytes_.data() + 128, "DICM", 4) != 0) {
        error = path + ": no DICOM file with a preamble and \"DICM\"";
        return false;
    }

    const Walker walker(bytes_);
    std::string problem;
    std::string syntax;
    std::size_t pos = 132;
    bool pixels = false;
    while (pos < size && !pixels) {
        Walker::Header h;
        if (!walker.Read(pos, h, problem)) {
            break;
        }
        const bool meta = h.tag >> 16 == 0x0002;
        if (!meta && meta_.empty()) {
            problem = "has no meta header";
            break;
        }
        // Tested before Skip, so the pixel value need not be complete or of known length. The
        // element is not recorded, as Build writes a pixel data header of its own.
        if (h.tag == kPixelData) {
            pixels = true;
            break;
        }
        if (h.tag >> 16 == 0xFFFE) {
            problem = "holds an item outside any sequence";
            break;
        }
        Element element{h.tag, {h.vr[0], h.vr[1]}, pos, pos};
        if (!walker.Skip(pos, 0, problem)) {
            break;
        }
        element.end = pos;
        if (h.tag == 0x00020010) {
            syntax.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(element.begin + h.size),
                          bytes_.begin() + static_cast<std::ptrdiff_t>(pos));
            // UIDs of odd length are padded to an even one. Without the trimming,
            // "1.2.840.10008.1.2.1" plus its zero byte would not equal the constant.
            while (!syntax.empty() && (syntax.back() == '\0' || syntax.back() == ' ')) {
                syntax.pop_back();
            }
        }
        (meta && data_.empty() ? meta_ : data_).push_back(element);
    }
    // Judged only after a walk without problems, so an implicit VR file is refused for its missing
    // VR, the more precise reason.
    if (problem.empty() && syntax != kExplicitLittleEndian) {
        problem = "is not in explicit VR little endian (transfer syntax \"" + syntax + "\")";
    }
    if (problem.empty() && !pixels) {
        problem = "has no pixel data";
    }
    if (!problem.empty()) {
        error = path + ": " + problem;
        meta_.clear();
        data_.clear();
        return false;
    }
    return true;
}

// The text is kept unpadded: the padding depends on the VR, which only Build can look up in the
// template.
HeaderTemplate::Value HeaderTemplate::Text(uint16_t group, uint16_t element,
                                           std::string_view text) {
    return {uint32_t{group} << 16 | element, std::string(text), true};
}

// Low byte first: 512, or 0x0200, becomes 00 02.
HeaderTemplate::Value HeaderTemplate::U16(uint16_t group, uint16_t element, uint16_t value) {
    const char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
    return {uint32_t{group} << 16 | element, std::string(bytes, 2), false};
}

std::vector<uint8_t> HeaderTemplate::Build(std::span<const Value> values,
                                           uint32_t pixelBytes) const {
    auto append = [&](std::vector<uint8_t>& out, const Element& e) {
        // If a tag is given twice, the first value wins.
        const auto found = std::find_if(values.begin(), values.end(),
                                        [&](const Value& v) { return v.tag == e.tag; });
        if (found == values.end()) {
            out.insert(out.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(e.begin),
                       bytes_.begin() + static_cast<std::ptrdiff_t>(e.end));
            return;
        }
        std::string value = found->bytes;
        if (found->text && value.size() % 2 != 0) {
            value += e.vr[0] == 'U' && e.vr[1] == 'I' ? '\0' : ' ';
        }
        // The template's VR stays and only the length is new, so a replacement must be of the kind
        // that VR expects.
        PutHeader(out, e.tag, e.vr, static_cast<uint32_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    };

    // Built apart because the group length stands before the meta elements but counts their bytes,
    // and replaced values may have changed that number. The template's own group length is left
    // out.
    std::vector<uint8_t> meta;
    for (const Element& e : meta_) {
        if (e.tag != 0x00020000) {
            append(meta, e);
        }
    }
    std::vector<uint8_t> out(bytes_.begin(), bytes_.begin() + 132);
    out.reserve(bytes_.size() + 256);
    PutHeader(out, 0x00020000, "UL", 4);
    Put32(out, static_cast<uint32_t>(meta.size()));
    out.insert(out.end(), meta.begin(), meta.end());
    for (const Element& e : data_) {
        append(out, e);
    }
    PutHeader(out, kPixelData, "OW", pixelBytes);
    return out;
}

}  // namespace dbr::sample
