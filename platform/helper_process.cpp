#include "platform/helper_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

extern char** environ;

namespace dbr {

namespace {

constexpr int kPipeBytes = 1 << 20;

void CloseQuietly(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// A descriptor of at least 3, closed on exec: the child's ends are put on its 0 and 1,
// which must not be where they already are (a parent started without standard input
// would otherwise hand the pipe over with close-on-exec still set).
int AboveStandardStreams(int fd) {
    if (fd >= 3)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        CloseQuietly(read);
        CloseQuietly(write);
    }
    void Open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("Cannot make a pipe: ") + std::strerror(errno));
        read = AboveStandardStreams(fds[0]);
        write = AboveStandardStreams(fds[1]);
        if (read < 0 || write < 0)
            throw std::runtime_error(std::string("Cannot make a pipe: ") + std::strerror(errno));
        // More than a frame of most images fits, so that neither side waits for the other
        // to read; the system's default (64 KB) is taken where it refuses.
        (void)::fcntl(write, F_SETPIPE_SZ, kPipeBytes);
    }
};

void SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

class SpawnSettings {
  public:
    SpawnSettings() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

}  // namespace

std::string SignalName(int signal) {
    if (const char* name = ::sigabbrev_np(signal))
        return std::string("SIG") + name;
    return "signal " + std::to_string(signal);
}

HelperProcess::HelperProcess(const std::string& path, const std::vector<std::string>& args,
                             bool keepStandardError) {
    Pipe requests, answers;
    requests.Open();
    answers.Open();

    SpawnSettings spawn;
    ::posix_spawn_file_actions_adddup2(&spawn.actions, requests.read, STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&spawn.actions, answers.write, STDOUT_FILENO);
    if (!keepStandardError) {
        ::posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&spawn.attributes, &none);
    ::posix_spawnattr_setsigdefault(&spawn.attributes, &all);
    ::posix_spawnattr_setpgroup(&spawn.attributes, 0);
    ::posix_spawnattr_setflags(
        &spawn.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error =
        ::posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attributes, argv.data(), environ);
    if (error != 0)
        throw std::runtime_error("Cannot start " + path + ": " + std::strerror(error));
    pid_ = pid;
    requests_ = requests.write;
    answers_ = answers.read;
    requests.write = -1;
    answers.read = -1;
    SetNonBlocking(requests_);
    SetNonBlocking(answers_);
}

HelperProcess::~HelperProcess() {
    End();
}

ssize_t HelperProcess::Write(const void* data, std::size_t size) {
    if (requests_ < 0) {
        errno = EPIPE;
        return -1;
    }
    // A write to a pipe whose reader is gone raises SIGPIPE in the writing thread: it is
    // held blocked meanwhile, and taken away again unless it was waiting before.
    sigset_t pipeSignal, saved, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t written;
    do {
        written = ::write(requests_, data, size);
    } while (written < 0 && errno == EINTR);
    const int error = errno;
    if (written < 0 && error == EPIPE && !wasPending) {
        const timespec zero{};
        while (::sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    errno = error;
    return written;
}

ssize_t HelperProcess::Read(void* data, std::size_t size) {
    ssize_t got;
    do {
        got = ::read(answers_, data, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

void HelperProcess::CloseRequests() {
    CloseQuietly(requests_);
}

ProcessEnd HelperProcess::End() {
    if (ended_)
        return end_;
    ended_ = true;
    CloseQuietly(requests_);
    CloseQuietly(answers_);
    if (pid_ <= 0)
        return end_;
    // A child that has ended is a zombie until reaped: the signal does not reach it, and
    // the reaping gives how it ended by itself.
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
        end_.known = true;
        if (WIFSIGNALED(status))
            end_.signal = WTERMSIG(status);
        else if (WIFEXITED(status))
            end_.exitStatus = WEXITSTATUS(status);
    }
    return end_;
}

}  // namespace dbr
