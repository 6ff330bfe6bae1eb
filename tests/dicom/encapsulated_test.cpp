// Finding the first frame's fragments in the items of encapsulated pixel data.

#include "dicom/encapsulated.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>

namespace dbr {
namespace {

// Appends the lowest byte first. 0xE000FFFE becomes FE FF 00 E0, which is the tag (FFFE,E000) with
// its group and element each in little-endian order.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// Writes an 8-byte header, tag and length, and then the value. Odd lengths are not padded, so the
// five bytes of c below stay five.
void Item(std::vector<uint8_t>& out, const std::vector<uint8_t>& value) {
    Put32(out, 0xE000FFFE);
    Put32(out, uint32_t(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// The value of an offset table item. The offsets count from the first byte after that item, which
// is the header of the first fragment.
std::vector<uint8_t> Table(std::initializer_list<uint32_t> offsets) {
    std::vector<uint8_t> out;
    for (uint32_t o : offsets)
        Put32(out, o);
    return out;
}

void Delimiter(std::vector<uint8_t>& out) {
    Put32(out, 0xE0DDFFFE);
    Put32(out, 0);
}

TEST(EncapsulatedTest, FirstFrameFragments) {
    const std::vector<uint8_t> a = {1, 2, 0xFF, 0xD9};     // a whole code stream
    const std::vector<uint8_t> b = {3, 4, 5, 6};           // no end marker
    const std::vector<uint8_t> c = {7, 8, 0xFF, 0xD9, 0};  // end marker, then padding
    const std::vector<uint8_t> d = {9, 10};

    // An empty reason means success, and only then is frame compared with the result.
    struct Case {
        const char* name;
        std::vector<uint8_t> items;
        int frames;
        FrameEnd end;
        std::string reason;
        std::vector<uint8_t> frame;
    };
    std::vector<Case> cases;
    // Builds one case. The callable receives the empty item buffer and appends the bytes to be
    // parsed, so each layout stands next to its expected outcome.
    auto add = [&](const char* name, int frames, FrameEnd end, std::string reason,
                   std::vector<uint8_t> frame, auto build) {
        Case k{name, {}, frames, end, std::move(reason), std::move(frame)};
        build(k.items);
        cases.push_back(std::move(k));
    };
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // With a single frame the end marker inside a does not end the frame: d, which follows it,
    // still belongs to it.
    add("one frame: every fragment", 1, FrameEnd::JpegMarker, "", join({b, a, d}), [&](auto& o) {
        Item(o, {});
        Item(o, b), Item(o, a), Item(o, d), Delimiter(o);
    });
    add("one frame, empty fragments", 1, FrameEnd::JpegMarker, "", b, [&](auto& o) {
        Item(o, {});
        Item(o, {}), Item(o, b), Item(o, {}), Delimiter(o);
    });
    // The end of the data closes the list just as the delimiter would.
    add("one frame, no delimiter", 1, FrameEnd::JpegMarker, "", join({b, d}), [&](auto& o) {
        Item(o, {});
        Item(o, b), Item(o, d);
    });
    add("offset table: fragments before the second frame", 2, FrameEnd::OneFragment, "",
        join({a, b}), [&](auto& o) {
            // The second frame starts at 2 * 8 + 4 + 4 = 24, the header of d. The table decides
            // here, so a and b are joined even though the case asks for OneFragment.
            Item(o, Table({0, uint32_t(2 * 8 + a.size() + b.size())}));
            Item(o, a), Item(o, b), Item(o, d), Delimiter(o);
        });
    // b has no end marker and is followed by c, whose marker counts despite the padding byte after
    // it. a then belongs to the next frame.
    add("no offsets: up to the end marker", 3, FrameEnd::JpegMarker, "", join({b, c}),
        [&](auto& o) {
            Item(o, {});
            Item(o, b), Item(o, c), Item(o, a), Delimiter(o);
        });
    add("no offsets, RLE: one fragment", 2, FrameEnd::OneFragment, "", b, [&](auto& o) {
        Item(o, {});
        Item(o, b), Item(o, d), Delimiter(o);
    });
    add("no offset table item", 1, FrameEnd::JpegMarker, "no offset table", {}, [&](auto& o) {
        Put32(o, 0x00100010);
        Put32(o, 4);
        Put32(o, 0);
    });
    add("only the offset table", 1, FrameEnd::JpegMarker, "no fragment", {}, [&](auto& o) {
        Item(o, {});
        Delimiter(o);
    });
    add("offset table longer than the file", 1, FrameEnd::JpegMarker,
        "offset table past the end of the file", {}, [&](auto& o) {
            Put32(o, 0xE000FFFE);
            Put32(o, 400);
        });
    add("fragment longer than the file", 1, FrameEnd::JpegMarker,
        "fragment past the end of the file", {}, [&](auto& o) {
            // The value would start at byte 16, and 16 + 0xFFFFFFF0 is exactly 2^32. A sum in 32
            // bits would wrap to 0 and seem to fit the file.
            Item(o, {});
            Put32(o, 0xE000FFFE);
            Put32(o, 0xFFFFFFF0);
            Put32(o, 0);
        });
    // The undefined length gets no special meaning for a fragment; it is reported like a length
    // that is too large.
    add("undefined fragment length", 1, FrameEnd::JpegMarker, "fragment past the end of the file",
        {}, [&](auto& o) {
            Item(o, {});
            Put32(o, 0xE000FFFE);
            Put32(o, 0xFFFFFFFF);
        });
    // A wrong tag is an error even after a complete fragment, unlike data that simply ends.
    add("not an item after a fragment", 1, FrameEnd::JpegMarker, "broken fragment list", {},
        [&](auto& o) {
            Item(o, {});
            Item(o, a);
            Put32(o, 0x00100010);
            Put32(o, 0);
        });
    // Some writers leave the offset table out: a first item that starts a code stream
    // is the first fragment.
    const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0xFF, 0xD9};
    const std::vector<uint8_t> j2k = {0xFF, 0x4F, 0xFF, 0x51, 1, 2, 0xFF, 0xD9};
    add("no offset table, JPEG first", 1, FrameEnd::JpegMarker, "", join({jpeg, d}),
        [&](auto& o) { Item(o, jpeg), Item(o, d), Delimiter(o); });
    // The first item is recognised by its opening bytes FF 4F and ends with FF D9, so the frame
    // stops there and the JPEG item is left for the second frame.
    add("no offset table, JPEG 2000 first, two frames", 2, FrameEnd::JpegMarker, "", j2k,
        [&](auto& o) { Item(o, j2k), Item(o, jpeg), Delimiter(o); });
    // The second frame's item is where the table says: what lies there is not read.
    add("offset table: the second frame is not read", 2, FrameEnd::JpegMarker, "", a, [&](auto& o) {
        // The offset is 8 + 4 = 12, just behind a. The tag found there is not an item's and would
        // be reported as a broken list if it were parsed.
        Item(o, Table({0, uint32_t(8 + a.size())}));
        Item(o, a);
        Put32(o, 0x00100010);
    });
    // The value of 40 bytes exceeds the limit of 32 that the loop below passes for all cases.
    add("frame larger than allowed", 1, FrameEnd::JpegMarker, "frame too large", {}, [&](auto& o) {
        Item(o, {});
        Item(o, std::vector<uint8_t>(40, 1));
    });

    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        MemoryByteSource source(k.items.data(), k.items.size());
        std::vector<uint8_t> frame;
        EXPECT_EQ(FirstFrameBytes(source, 0, k.frames, k.end, 32, frame), k.reason);
        if (k.reason.empty()) {
            EXPECT_EQ(frame, k.frame);
        }
    }
}

// A list of many empty fragments costs a read per window of item headers, not one per
// fragment.
TEST(EncapsulatedTest, ItemHeadersAreReadThroughAWindow) {
    std::vector<uint8_t> bytes;
    Item(bytes, {});
    // The empty fragments make up 800000 bytes of headers. Staying under 1000 reads therefore
    // means more than 800 bytes, or 100 headers, per read on average.
    for (int i = 0; i < 100000; ++i)
        Item(bytes, {});
    Item(bytes, {1, 2});
    Delimiter(bytes);
    // Counts the calls of ReadAt whatever their size, then passes them on unchanged. The inherited
    // constructors let it stand in for the plain source.
    struct CountingSource : MemoryByteSource {
        using MemoryByteSource::MemoryByteSource;
        std::size_t ReadAt(uint64_t position, uint8_t* target, std::size_t n) override {
            ++reads;
            return MemoryByteSource::ReadAt(position, target, n);
        }
        int reads = 0;
    } source(bytes.data(), bytes.size());
    std::vector<uint8_t> frame;
    EXPECT_EQ(FirstFrameBytes(source, 0, 1, FrameEnd::JpegMarker, 1000, frame), "");
    EXPECT_EQ(frame, (std::vector<uint8_t>{1, 2}));
    EXPECT_LT(source.reads, 1000);
}

TEST(EncapsulatedTest, StartsAtTheGivenOffset) {
    std::vector<uint8_t> bytes(100, 0xAA);
    Item(bytes, {});
    Item(bytes, {1, 2, 3, 4});
    Delimiter(bytes);
    MemoryByteSource source(bytes.data(), bytes.size());
    std::vector<uint8_t> frame;
    EXPECT_EQ(FirstFrameBytes(source, 100, 1, FrameEnd::JpegMarker, 1000, frame), "");
    EXPECT_EQ(frame, (std::vector<uint8_t>{1, 2, 3, 4}));
    // One byte too far, the data begins FF 00 E0, which is neither an item tag nor the start of a
    // code stream, so the table is reported as absent.
    EXPECT_EQ(FirstFrameBytes(source, 101, 1, FrameEnd::JpegMarker, 1000, frame),
              "no offset table");
}

}  // namespace
}  // namespace dbr
