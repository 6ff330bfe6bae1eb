#include "platform/run_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dbr {

size_t RunLog::Append(std::string_view text) {
    size_t added = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            AppendOne(text.substr(start, i - start));
            ++added;
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            start = i + 1;
        }
    }
    if (start < text.size() || added == 0) {
        AppendOne(text.substr(start));
        ++added;
    }
    return added;
}

void RunLog::AppendOne(std::string_view line) {
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < line.size()) {
        Block b;
        b.capacity = line.size() > kBlockSize ? line.size() : kBlockSize;
        // Not cleared first: only the bytes written are ever read, and a block's pages
        // cost memory only once lines reach them (a log that passes its lines on and is
        // cleared after each file touches only its first page).
        b.data = std::make_unique_for_overwrite<char[]>(b.capacity);
        blocks_.push_back(std::move(b));
    }
    Block& b = blocks_.back();
    if (!line.empty())
        std::memcpy(b.data.get() + b.used, line.data(), line.size());
    index_.push_back(Ref{static_cast<uint32_t>(blocks_.size() - 1), static_cast<uint32_t>(b.used),
                         static_cast<uint32_t>(line.size())});
    b.used += line.size();
    textBytes_ += line.size();
}

void RunLog::Clear() {
    // The first block is kept for the next lines.
    if (blocks_.size() > 1)
        blocks_.resize(1);
    if (!blocks_.empty())
        blocks_.front().used = 0;
    index_.clear();
    textBytes_ = 0;
}

std::string_view RunLog::Line(size_t i) const {
    const Ref& r = index_.at(i);
    return std::string_view(blocks_[r.block].data.get() + r.offset, r.length);
}

bool RunLog::SaveToFile(const std::string& path, std::string* error) const {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        if (error)
            *error = "Cannot create file \"" + path + "\". " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    for (const Ref& r : index_) {
        const char* p = blocks_[r.block].data.get() + r.offset;
        if ((r.length > 0 && std::fwrite(p, 1, r.length, f) != r.length) ||
            std::fwrite("\r\n", 1, 2, f) != 2) {
            ok = false;
            break;
        }
    }
    if (std::fclose(f) != 0)
        ok = false;
    if (!ok && error)
        *error = "Error writing file \"" + path + "\". " + std::strerror(errno);
    return ok;
}

}  // namespace dbr
