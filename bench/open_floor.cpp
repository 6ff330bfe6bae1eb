// The floor of reading many files' headers at once, by two means, so that the read-ahead's
// choice between them rests on figures: open, read the first 8 KiB and close every
// i*.000 file below a folder (the picture tree), with N files in flight, either on N
// threads of a pool or through one io_uring (linked open and read, then close).
//
//   dbr_open_floor FOLDER threads|uring N
//
// Prints "FILES files SECONDS s RATE files/s".
#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// A file shorter than this still counts as read, since one read that returns any bytes is enough.
constexpr std::size_t kHead = 8192;

std::vector<std::string> ImageFilesBelow(const std::string& folder) {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // The shortest name that passes has six characters: "i1.000" is taken, "i.000" is not.
        if (entry.is_regular_file() && name.size() > 5 && (name[0] == 'i' || name[0] == 'I') &&
            name.compare(name.size() - 4, 4, ".000") == 0)
            paths.push_back(entry.path().string());
    }
    return paths;
}

// The threads share one counter as their queue: each fetch-and-add hands an index to exactly one
// thread, and a thread ends at its first index past the list. With 10 paths and 4 threads the
// counter finishes at 14.
std::size_t WithThreads(const std::vector<std::string>& paths, unsigned threads) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> read{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            // One buffer per thread, reused for every file, so that no allocation falls between
            // two files.
            std::vector<char> head(kHead);
            for (std::size_t i = next++; i < paths.size(); i = next++) {
                const int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
                if (fd < 0)
                    continue;
                ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
                if (::pread(fd, head.data(), kHead, 0) > 0)
                    ++read;
                ::close(fd);
            }
        });
    }
    // The threads hold references to this function's locals, so all must be joined before it
    // returns; the total is final only then.
    for (std::thread& t : pool)
        t.join();
    return read;
}

// A single thread drives up to inFlight jobs as small state machines: each completion queues the
// job's next request, or gives its slot to the next path. A job has at most one request
// outstanding, so no more than inFlight entries wait for submission and the queue of twice that
// size does not fill.
std::size_t WithUring(const std::vector<std::string>& paths, unsigned inFlight) {
    io_uring ring;
    if (io_uring_queue_init(inFlight * 2, &ring, 0) != 0) {
        std::perror("io_uring_queue_init");
        std::exit(1);
    }
    struct Job {
        std::size_t path = 0;
        int fd = -1;
        int stage = 0;  // 0: opening, 1: reading, 2: closing
        std::vector<char> head = std::vector<char>(kHead);
    };
    // The kernel's workers carry out opens that block (a share's): as many as are in flight.
    unsigned workers[2] = {inFlight, inFlight};
    io_uring_register_iowq_max_workers(&ring, workers);
    // Requests carry pointers to these jobs and their buffers, so the vector must not be resized
    // while the ring is in use.
    std::vector<Job> jobs(inFlight);
    std::size_t next = 0, done = 0, read = 0, busy = 0;
    auto start = [&](Job& job) {
        job.path = next++;
        job.stage = 0;
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        io_uring_prep_openat(sqe, AT_FDCWD, paths[job.path].c_str(),
                             O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
        // Sends the open straight to a kernel worker; tried inline first, it could hold up the
        // submitting thread.
        sqe->flags |= IOSQE_ASYNC;
        io_uring_sqe_set_data(sqe, &job);
        ++busy;
    };
    // With fewer paths than slots the surplus slots stay idle: 3 paths and 8 slots start 3 jobs.
    for (Job& job : jobs) {
        if (next < paths.size())
            start(job);
    }
    while (busy > 0) {
        io_uring_submit_and_wait(&ring, 1);
        io_uring_cqe* cqe = nullptr;
        unsigned head = 0, seen = 0;
        io_uring_for_each_cqe(&ring, head, cqe) {
            ++seen;
            Job& job = *static_cast<Job*>(io_uring_cqe_get_data(cqe));
            const int res = cqe->res;
            // The read needs the descriptor, so it is queued only after the open has completed. A
            // failed open falls through to the end of the job, as there is nothing to close.
            if (job.stage == 0 && res >= 0) {
                job.fd = res;
                job.stage = 1;
                io_uring_sqe* sqe = io_uring_get_sqe(&ring);
                io_uring_prep_read(sqe, job.fd, job.head.data(), kHead, 0);
                io_uring_sqe_set_data(sqe, &job);
                continue;
            }
            // A failed or empty read is not counted, but its descriptor is still closed.
            if (job.stage == 1) {
                if (res > 0)
                    ++read;
                job.stage = 2;
                io_uring_sqe* sqe = io_uring_get_sqe(&ring);
                io_uring_prep_close(sqe, job.fd);
                io_uring_sqe_set_data(sqe, &job);
                continue;
            }
            ++done;
            --busy;
            if (next < paths.size())
                start(job);
        }
        // The loop above only looks at the completions; this hands their places back to the
        // kernel, after the last one has been used.
        io_uring_cq_advance(&ring, seen);
    }
    io_uring_queue_exit(&ring);
    (void)done;
    return read;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[2], "threads") != 0 && std::strcmp(argv[2], "uring") != 0)) {
        std::fprintf(stderr, "usage: %s FOLDER threads|uring N\n", argv[0]);
        return 2;
    }
    const std::vector<std::string> paths = ImageFilesBelow(argv[1]);
    // Text that is no number, zero and negative values all become 1, as with no slots nothing
    // would be read.
    const unsigned n = static_cast<unsigned>(std::max(1, std::atoi(argv[3])));
    // The clock starts after the listing, so the walk of the tree is not timed, while setting up
    // the threads or the ring is.
    const auto started = std::chrono::steady_clock::now();
    const std::size_t read =
        std::strcmp(argv[2], "threads") == 0 ? WithThreads(paths, n) : WithUring(paths, n);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%zu files %.3f s %.0f files/s\n", read, seconds, read / seconds);
    // One file that could not be opened or gave no bytes, an empty one included, makes the exit
    // status 1.
    return read == paths.size() ? 0 : 1;
}
