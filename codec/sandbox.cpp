#include "codec/sandbox.h"

#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/sanitizers.h"

namespace dbr {

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#define DBR_SECCOMP 1
#elif defined(__aarch64__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#define DBR_SECCOMP 1
#endif

#ifdef DBR_SECCOMP

// A seccomp filter program, built rule by rule: each rule tests the call's number and,
// for some calls, the low 32 bits of an argument (descriptors, flags and process ids are
// int), and allows the call; a call no rule allows fails with EPERM.
class Filter {
  public:
    Filter() {
        // Another architecture's calls (numbered differently) end the process.
        Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
        Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0));
        Add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#ifdef __x86_64__
        // The x32 calls (numbers with bit 30 set) too.
        Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        Add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
        Add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
    }

    // The call, whatever its arguments.
    void Allow(long nr) {
        LoadNumber();
        Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(nr), 0, 1));
        Add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    // The call when its argument is one of the values.
    void AllowIfArgument(long nr, int argument, std::vector<uint32_t> values) {
        LoadNumber();
        // Skip the block: one load and, per value, a test and a return.
        const auto block = static_cast<uint8_t>(1 + 2 * values.size());
        Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(nr), 0, block));
        Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ArgumentOffset(argument)));
        for (uint32_t value : values) {
            Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
            Add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        }
    }
    // The call when its argument has none of the bits.
    void AllowIfNoBits(long nr, int argument, uint32_t bits) {
        LoadNumber();
        Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(nr), 0, 3));
        Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ArgumentOffset(argument)));
        Add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 1, 0));
        Add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }

    // Installs it (for good); the empty text or why not.
    std::string Install() {
        Add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
        sock_fprog program{};
        program.len = static_cast<unsigned short>(code_.size());
        program.filter = code_.data();
        if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0)
            return std::string("seccomp filter: ") + std::strerror(errno);
        return {};
    }

  private:
    static uint32_t ArgumentOffset(int argument) {
        // The low half of the 64-bit argument: first on a little-endian machine.
        return uint32_t(offsetof(seccomp_data, args) + sizeof(uint64_t) * std::size_t(argument));
    }
    void LoadNumber() {
        Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    }
    void Add(sock_filter instruction) {
        code_.push_back(instruction);
    }

    std::vector<sock_filter> code_;
};

std::string InstallFilter() {
    Filter filter;
    // Frames in on standard input, answers out on standard output; messages of the codecs
    // (and of a failed assertion) on standard error.
    filter.AllowIfArgument(SYS_read, 0, {STDIN_FILENO});
    filter.AllowIfArgument(SYS_write, 0, {STDOUT_FILENO, STDERR_FILENO});
    filter.AllowIfArgument(SYS_writev, 0, {STDERR_FILENO});
    // Memory, never executable.
    filter.AllowIfNoBits(SYS_mmap, 2, PROT_EXEC);
    filter.AllowIfNoBits(SYS_mprotect, 2, PROT_EXEC);
    for (long nr : {SYS_munmap, SYS_mremap, SYS_brk, SYS_madvise})
        filter.Allow(nr);
    // Its own time limit for a frame (SIGALRM), and its own signals: abort() and raise()
    // signal the process itself (tgkill with its own id).
    filter.Allow(SYS_setitimer);
    filter.AllowIfArgument(SYS_tgkill, 0, {static_cast<uint32_t>(::getpid())});
    // AddressSanitizer looks at the signal stack before every call that does not return
    // (a C++ throw among them).
    for (long nr : {SYS_getpid, SYS_gettid, SYS_rt_sigprocmask, SYS_rt_sigaction, SYS_rt_sigreturn,
                    SYS_restart_syscall, SYS_sigaltstack})
        filter.Allow(nr);
    // Locks, clocks and sleeping (a sanitizer's thread sleeps between its rounds).
    for (long nr :
         {SYS_futex, SYS_sched_yield, SYS_clock_gettime, SYS_clock_nanosleep, SYS_nanosleep})
        filter.Allow(nr);
    // The processors it may run on (CharLS asks how many there are).
    filter.Allow(SYS_sched_getaffinity);
    for (long nr : {SYS_exit, SYS_exit_group})
        filter.Allow(nr);
    return filter.Install();
}

#endif

// Every capability, also of a process started as root: the bounding set (so that nothing
// it could start regains one), the ambient set, and the effective, permitted and
// inheritable sets.
std::string DropCapabilities() {
    for (unsigned long cap = 0; cap <= 63; ++cap) {
        // Past the kernel's last capability the call fails with EINVAL.
        if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) < 0)
            break;
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EPERM)
            return std::string("bounding set: ") + std::strerror(errno);
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return std::string("ambient capabilities: ") + std::strerror(errno);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0)
        return std::string("capabilities: ") + std::strerror(errno);
    return {};
}

std::string SetLimit(int resource, rlim_t value, const char* what) {
    const rlimit limit{value, value};
    if (::setrlimit(resource, &limit) != 0)
        return std::string(what) + ": " + std::strerror(errno);
    return {};
}

}  // namespace

std::string EnterSandbox(const SandboxLimits& limits) {
    // Nothing inherited by mistake: only the three standard streams stay.
    if (::close_range(3, ~0u, 0) != 0) {
        for (int fd = 3; fd < 1024; ++fd)
            ::close(fd);
    }
    if (::chdir("/") != 0)
        return std::string("chdir: ") + std::strerror(errno);
    const rlimit noCore{0, 0};
    if (::setrlimit(RLIMIT_CORE, &noCore) != 0)
        return std::string("core limit: ") + std::strerror(errno);
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return std::string("not dumpable: ") + std::strerror(errno);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return std::string("no new privileges: ") + std::strerror(errno);
    if (std::string error = DropCapabilities(); !error.empty())
        return error;
    // The limits, with no capability left to raise them again.
    // Built with a sanitizer, the process has reserved terabytes of address space for its
    // shadow memory: no address-space limit then.
    if (!kSanitizedBuild && limits.addressSpaceBytes > 0) {
        if (std::string error = SetLimit(RLIMIT_AS, limits.addressSpaceBytes, "address space");
            !error.empty())
            return error;
    }
    if (limits.cpuSeconds > 0) {
        // The soft limit's SIGXCPU ends the process; the hard one a second later kills it.
        const rlimit cpu{limits.cpuSeconds, limits.cpuSeconds + 1};
        if (::setrlimit(RLIMIT_CPU, &cpu) != 0)
            return std::string("processor time: ") + std::strerror(errno);
    }
#ifdef DBR_SECCOMP
    return InstallFilter();
#else
    return {};
#endif
}

}  // namespace dbr
