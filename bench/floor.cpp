// The floor of a rescan: visits the image files as a rescan does and only opens each
// one, reads its first 48 KB and closes it.
//   dbr_floor FOLDER   prints "files N seconds S"
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

bool IsImageName(const std::string& name) {
    if (name.size() < 5 || (name[0] != 'i' && name[0] != 'I'))
        return false;
    return name.compare(name.size() - 4, 4, ".000") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dbr_floor FOLDER\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const auto start = std::chrono::steady_clock::now();
    std::vector<char> buffer(49152);
    long files = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(argv[1], ec), end; it != end; it.increment(ec)) {
        if (ec)
            break;
        if (!it->is_regular_file(ec) || !IsImageName(it->path().filename().string()))
            continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (::read(fd, buffer.data(), buffer.size()) >= 0)
            ++files;
        ::close(fd);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("files %ld seconds %.6f\n", files, seconds);
    return 0;
}
