/*
 * Manages the memory behind a parsed DICOM record: pixel blocks, the element list with its texts,
 * and the chain of records linked through Next. Append cuts the texts and hands them to Store,
 * which packs them into shared blocks, so the entries hold only views. Those views stay good until
 * clear drops the blocks. FreeDicomRecord takes a chain apart record by record, using the pixel
 * and element helpers on the way.
 */
#include "dicom/record.h"

#include <algorithm>
#include <cstring>

#include <cstdio>
#include <new>

namespace dbr {

bool AllocatePixelBlock(tPixelBuffer& buffer, int32_t size) {
    // Releasing before the size check means that a failed call leaves the buffer empty instead of
    // holding its former block.
    ReleasePixelBlock(buffer);
    if (size < 0) {
        return false;
    }
    try {
        // Value-initialised: the block starts zero-filled.
        buffer.Handle = std::make_unique<uint8_t[]>(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    buffer.Data = buffer.Handle.get();
    buffer.Size = size;
    return true;
}

void ReleasePixelBlock(tPixelBuffer& buffer) {
    buffer.Data = nullptr;
    buffer.Handle.reset();
    buffer.Size = 0;
}

// Assigning a fresh record also releases what the old one owned, its Next chain included.
void InitDicomRecord(tDIcomRec* record) {
    if (record == nullptr) {
        return;
    }
    *record = tDIcomRec{};
}

bool FreeDicomRecord(DicomRecordPtr& head) {
    if (!head) {
        return false;
    }
    // Walk the chain iteratively so that a long chain never recurses.
    DicomRecordPtr current = std::move(head);
    for (int count = 0; current && count < 9999; ++count) {
        // Next is detached first, because the assignment that ends the loop body destroys the
        // current record.
        DicomRecordPtr next = std::move(current->Next);
        if (current->IconBits != nullptr) {
            current->IconBits = nullptr;
            current->IconMemory.reset();
        }
        FreePixelBuffers(current->PixelBuffers);
        FreeElementList(current->ElementList);
        current = std::move(next);
    }
    // Records past the 9999th are released the same way, one by one.
    while (current) {
        // The move empties Next before the old record is deleted, so its destructor finds no
        // successor to descend into.
        current = std::move(current->Next);
    }
    head.reset();
    return true;
}

void FreePixelBuffers(std::vector<tPixelBuffer>& list) {
    for (tPixelBuffer& buffer : list) {
        ReleasePixelBlock(buffer);
    }
    list.clear();
    list.shrink_to_fit();
}

void FreeElementList(tElementList& list) {
    list.clear();
}

std::string tElementEntry::Tag() const {
    return ElementTagText(Group, Element);
}

std::string_view tElementList::Store(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    // A text is never split: if it doesn't fit, the tail of the current block stays unused. After
    // a 200-byte text in a new block, 7992 bytes are left.
    if (text.size() > left_) {
        const std::size_t size = std::max(kBlockSize, text.size());
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));  // filled as texts come
        free_ = blocks_.back().get();
        left_ = size;
    }
    char* at = free_;
    std::memcpy(at, text.data(), text.size());
    free_ += text.size();
    left_ -= text.size();
    textBytes_ += text.size();
    return {at, text.size()};
}

tElementEntry& tElementList::Append(uint16_t group, uint16_t element, std::string_view value,
                                    std::string_view description, int64_t position, uint8_t depth,
                                    bool stableDescription) {
    value = value.substr(0, tElementEntry::kMaxTextLength);
    description = description.substr(0, tElementEntry::kMaxTextLength);
    // The returned reference holds only until a later Append makes the vector grow.
    tElementEntry& entry = entries_.emplace_back();
    entry.Group = group;
    entry.Element = element;
    entry.Depth = depth;
    entry.Position = position;
    entry.Value = Store(value);
    // A stable description is kept as a view of the caller's memory, which must outlive the entry;
    // see KeepAlive.
    entry.Description = stableDescription ? description : Store(description);
    return entry;
}

void tElementList::KeepAlive(std::shared_ptr<const void> owner) {
    if (owner != keepAlive_) {
        keepAlive_ = std::move(owner);
    }
}

void tElementList::clear() {
    entries_.clear();
    entries_.shrink_to_fit();
    blocks_.clear();
    // With left_ at 0 the next non-empty text opens a new block instead of writing into a freed
    // one.
    free_ = nullptr;
    left_ = 0;
    textBytes_ = 0;
    keepAlive_.reset();
}

std::string ElementTagText(uint16_t group, uint16_t element) {
    // "%02X/%02X": upper-case hex, at least two digits each.
    static constexpr char kHex[] = "0123456789ABCDEF";
    char text[12];
    size_t n = 0;
    auto put = [&](uint16_t v) {
        // 0x28 gives 2 digits, 0x123 gives 3 and 0x7FE0 gives 4, so the longest text is 9
        // characters and fits the array.
        const int digits = v > 0xFFF ? 4 : v > 0xFF ? 3 : 2;
        for (int d = digits - 1; d >= 0; --d)
            text[n++] = kHex[(v >> (4 * d)) & 0xF];
    };
    put(group);
    text[n++] = '/';
    put(element);
    return std::string(text, n);
}

}  // namespace dbr
