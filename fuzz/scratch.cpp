/*
 * Gives the fuzz targets a private folder on disk, a way to put input bytes into a file, and the
 * abort that turns a failed check into a crash.
 */
#include "fuzz/scratch.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace dbr::fuzz {

namespace {

class Folder {
  public:
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "dbr-fuzz-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern then holds the real name.
        if (::mkdtemp(pattern.data()) == nullptr)
            Fail("cannot make a scratch folder");
        path_ = pattern + "/";
    }
    ~Folder() {
        // With an error code the removal reports failure without throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace

const std::string& ScratchFolder() {
    static const Folder folder;
    return folder.path();
}

bool WriteWholeFile(const std::string& path, const uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (size > 0)
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing flushes, so late write errors still reach the result.
    out.close();
    return static_cast<bool>(out);
}

void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace dbr::fuzz
