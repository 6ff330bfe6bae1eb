// delay_proxy: a link with latency, for benchmarks of stations on a database server over a
// network. Listens on a TCP port of 127.0.0.1 and connects each client to the server's Unix
// socket; every chunk read from either side is passed on DELAY_US microseconds after it was
// read, in its order, however many are on their way (a line of that latency, not a queue
// that serves one at a time).
//
//   delay_proxy UNIX_SOCKET_PATH DELAY_US < pipe
//
// Prints the port it listens on as its first line. When its standard input ends it prints
// "chunks C S": how many chunks the clients sent (each is an exchange the client waited
// for, or part of one) and how many the server sent, and ends.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long> clientChunks{0};
std::atomic<long> serverChunks{0};

// One direction of one connection: a reader that stamps each chunk, a writer that sends it
// when its time has come.
class Direction {
  public:
    Direction(int from, int to, std::chrono::microseconds delay, std::atomic<long>& chunks)
        : from_(from), to_(to), delay_(delay), chunks_(chunks) {}

    void Run() {
        std::thread writer([this] { Write(); });
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const ssize_t n = read(from_, buffer.data(), buffer.size());
            if (n <= 0)
                break;
            ++chunks_;
            std::lock_guard lock(mutex_);
            queue_.push_back({Clock::now() + delay_, std::string(buffer.data(), size_t(n))});
            ready_.notify_one();
        }
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            ready_.notify_one();
        }
        writer.join();
        shutdown(to_, SHUT_WR);
    }

  private:
    struct Chunk {
        Clock::time_point due;
        std::string bytes;
    };

    void Write() {
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        for (;;) {
            Chunk chunk;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return ended_ || !queue_.empty(); });
                if (queue_.empty())
                    return;
                chunk = std::move(queue_.front());
                queue_.pop_front();
            }
            std::this_thread::sleep_until(chunk.due);
            size_t sent = 0;
            while (sent < chunk.bytes.size()) {
                const ssize_t n = write(to_, chunk.bytes.data() + sent, chunk.bytes.size() - sent);
                if (n <= 0)
                    return;
                sent += size_t(n);
            }
        }
    }

    int from_;
    int to_;
    std::chrono::microseconds delay_;
    std::atomic<long>& chunks_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Chunk> queue_;
    bool ended_ = false;
};

void Serve(int client, std::string socketPath, std::chrono::microseconds delay) {
    const int server = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(client);
        close(server);
        return;
    }
    Direction up(client, server, delay, clientChunks);
    Direction down(server, client, delay, serverChunks);
    std::thread upThread([&] { up.Run(); });
    down.Run();
    upThread.join();
    close(client);
    close(server);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: delay_proxy UNIX_SOCKET_PATH DELAY_US < pipe\n");
        return 2;
    }
    const std::string socketPath = argv[1];
    const std::chrono::microseconds delay(std::atol(argv[2]));
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("delay_proxy");
        return 1;
    }
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents != 0) {
            char buffer[256];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                break;
        }
        if (fds[0].revents & POLLIN) {
            const int client = accept(listener, nullptr, nullptr);
            if (client < 0)
                continue;
            const int one = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::thread(Serve, client, socketPath, delay).detach();
        }
    }
    std::printf("chunks %ld %ld\n", clientChunks.load(), serverChunks.load());
    std::fflush(stdout);
    return 0;
}
