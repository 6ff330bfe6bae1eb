// A slow medium for the tests of whole runs, preloaded into the program (LD_PRELOAD):
// every open of a file whose name ends in ".000" takes DBR_SLOW_OPEN_MS milliseconds
// (with DBR_SLOW_OPEN_VARY set, one to four times that, by the file's name, so that
// opens begun in order end out of order), and when DBR_SLOW_OPEN_LOG names a file, a line
// "<path> <monotonic ns>" is appended to it as each such open returns. A file whose name
// is in DBR_SLOW_OPEN_VANISH (names separated by ":") is deleted just before its first
// open, as if another program had taken it away after the folder was listed.
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {

namespace {

// For "i0000001.000", 12 characters long, the comparison starts at offset 8. The length check
// comes first so that a shorter path is never read from before its start.
int IsImage(const char* path) {
    if (path == NULL)
        return 0;
    const size_t n = strlen(path);
    return n >= 4 && strcasecmp(path + n - 4, ".000") == 0;
}

void Delay(const char* path) {
    const char* ms = getenv("DBR_SLOW_OPEN_MS");
    if (!IsImage(path) || ms == NULL)
        return;
    unsigned times = 1;
    if (getenv("DBR_SLOW_OPEN_VARY") != NULL) {
        unsigned hash = 0;
        for (const char* c = path; *c != '\0'; ++c)
            hash = hash * 31u + static_cast<unsigned char>(*c);
        times += hash % 4u;
    }
    usleep(static_cast<useconds_t>(atoi(ms)) * 1000u * times);
}

void Vanish(const char* path) {
    const char* names = getenv("DBR_SLOW_OPEN_VANISH");
    if (!IsImage(path) || names == NULL)
        return;
    const char* slash = strrchr(path, '/');
    const char* name = slash != NULL ? slash + 1 : path;
    const size_t length = strlen(name);
    for (const char* at = strstr(names, name); at != NULL; at = strstr(at + 1, name)) {
        if ((at == names || at[-1] == ':') && (at[length] == '\0' || at[length] == ':')) {
            unlink(path);
            return;
        }
    }
}

void Note(const char* path) {
    const char* log = getenv("DBR_SLOW_OPEN_LOG");
    if (!IsImage(path) || log == NULL)
        return;
    using OpenFn = int (*)(const char*, int, ...);
    // RTLD_NEXT finds the definition after this library's own. A plain open() here would enter the
    // wrapper below again, and a log whose name ends in ".000" would then recurse without end.
    auto real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
    // O_APPEND puts each write at the current end of the file, so threads and processes sharing
    // the log don't overwrite each other's lines.
    const int fd = real(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[4200];
    // Seconds and nanoseconds become one number: 12 s and 345 ns give 12000000345. snprintf
    // returns the length it needed, so a line too long for the buffer is left out, not written cut
    // off.
    const int size = snprintf(line, sizeof line, "%s %lld\n", path,
                              static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    if (size > 0 && static_cast<size_t>(size) < sizeof line &&
        write(fd, line, static_cast<size_t>(size)) < 0) {
        // The test then misses this file's time and says so.
    }
    close(fd);
}

}  // namespace

#define OPEN_LIKE(name)                                                   \
    int name(const char* path, int flags, ...) {                          \
        mode_t mode = 0;                                                  \
        if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) { \
            va_list args;                                                 \
            va_start(args, flags);                                        \
            mode = va_arg(args, mode_t);                                  \
            va_end(args);                                                 \
        }                                                                 \
        using Fn = int (*)(const char*, int, ...);                        \
        auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, #name));        \
        Delay(path);                                                      \
        Vanish(path);                                                     \
        const int fd = real(path, flags, mode);                           \
        Note(path);                                                       \
        return fd;                                                        \
    }

#define OPENAT_LIKE(name)                                                 \
    int name(int dir, const char* path, int flags, ...) {                 \
        mode_t mode = 0;                                                  \
        if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) { \
            va_list args;                                                 \
            va_start(args, flags);                                        \
            mode = va_arg(args, mode_t);                                  \
            va_end(args);                                                 \
        }                                                                 \
        using Fn = int (*)(int, const char*, int, ...);                   \
        auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, #name));        \
        Delay(path);                                                      \
        Vanish(path);                                                     \
        const int fd = real(dir, path, flags, mode);                      \
        Note(path);                                                       \
        return fd;                                                        \
    }

#define FOPEN_LIKE(name)                                           \
    FILE* name(const char* path, const char* how) {                \
        using Fn = FILE* (*)(const char*, const char*);            \
        auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, #name)); \
        Delay(path);                                               \
        Vanish(path);                                              \
        FILE* file = real(path, how);                              \
        Note(path);                                                \
        return file;                                               \
    }

// Code built for large files calls the names ending in 64, which are separate symbols and need
// their own wrappers. C linkage keeps the names unmangled, as the dynamic linker must match them.
OPEN_LIKE(open)
OPEN_LIKE(open64)
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)
FOPEN_LIKE(fopen)
FOPEN_LIKE(fopen64)

}  // extern "C"
