#include "dicom/record.h"

#include <cstdio>
#include <new>

namespace dbr {

bool AllocatePixelBlock(tPixelBuffer& buffer, int32_t size) {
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

void FreeElementList(std::vector<tElementEntry>& list) {
    if (list.empty()) {
        return;
    }
    list.clear();
    list.shrink_to_fit();
}

std::string ElementTagText(uint16_t group, uint16_t element) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X/%02X", static_cast<unsigned>(group),
                  static_cast<unsigned>(element));
    return text;
}

}  // namespace dbr
