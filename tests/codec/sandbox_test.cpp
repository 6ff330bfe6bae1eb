// What the decoder program keeps once it has entered its sandbox: its standard streams,
// memory and its own signals; nothing that reaches a file, the network, another process
// or a new program.

#include "codec/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace dbr {
namespace {

struct Check {
    const char* what;
    bool (*holds)();
};

// EPERM is how the sandbox answers a call it does not let through. Another error fails the check,
// so a missing file (ENOENT) is not taken for a refusal.
bool Refused(long result) {
    return result < 0 && errno == EPERM;
}

const Check kChecks[] = {
    {"opening a file is refused", [] { return Refused(::open("/etc/hostname", O_RDONLY)); }},
    {"creating a file is refused",
     [] { return Refused(::open("/tmp/dbr-sandbox-test", O_WRONLY | O_CREAT, 0600)); }},
    {"a socket is refused", [] { return Refused(::socket(AF_UNIX, SOCK_STREAM, 0)); }},
    {"a new process is refused", [] { return Refused(::fork()); }},
    {"a new program is refused",
     [] {
         char* const argv[] = {const_cast<char*>("true"), nullptr};
         // If the program did start, it would replace the child and end without abort(), and the
         // parent would miss the signal it expects.
         return Refused(::execv("/bin/true", argv));
     }},
    {"signalling another process is refused", [] { return Refused(::kill(::getppid(), 0)); }},
    {"executable memory is refused",
     [] {
         // mmap() reports failure by MAP_FAILED, a pointer, so Refused() does not fit here.
         void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return p == MAP_FAILED && errno == EPERM;
     }},
    {"large blocks of memory are given",
     [] {
         auto* p = static_cast<char*>(std::malloc(std::size_t(64) << 20));
         if (p == nullptr)
             return false;
         // Writing to the whole block, 64 MiB, makes the kernel hand over its pages; malloc()
         // alone may only reserve addresses.
         std::memset(p, 1, std::size_t(64) << 20);
         std::free(p);
         return true;
     }},
    {"its standard input is read",
     [] {
         char c = 0;
         return ::read(STDIN_FILENO, &c, 1) == 1 && c == 'x';
     }},
    {"writing to another descriptor is refused",
     [] { return Refused(::write(STDIN_FILENO, "x", 1)); }},
};

TEST(SandboxTest, OnlyItsStreamsMemoryAndItsOwnSignalsAreLeft) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    // Sent before the fork, so the byte already waits in the pipe when the child checks its
    // standard input.
    ASSERT_EQ(::write(in[1], "x", 1), 1);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        // An empty string means that the sandbox is entered. On failure the child leaves by
        // _exit(), which skips the exit handlers inherited from the test program; status 2 is this
        // failure, 3 a failed write below.
        if (!EnterSandbox().empty())
            ::_exit(2);
        // One byte per check on its standard output, then its own end by abort().
        for (const Check& check : kChecks) {
            const char result = check.holds() ? '1' : '0';
            if (::write(STDOUT_FILENO, &result, 1) != 1)
                ::_exit(3);
        }
        ::signal(SIGABRT, SIG_DFL);
        std::abort();
    }
    ::close(in[0]);
    ::close(out[1]);
    // Reading ends when the child, the last holder of the write end, is gone; with out[1] still
    // open here the loop would wait forever.
    std::string results;
    char buffer[64];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        results.append(buffer, std::size_t(n));
    ::close(in[1]);
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    // Checked first, since each byte is matched to its check by position.
    ASSERT_EQ(results.size(), std::size(kChecks));
    for (std::size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i], '1') << kChecks[i].what;
}

}  // namespace
}  // namespace dbr
