#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace dbr {

// How a child process ended.
struct ProcessEnd {
    bool known = false;  // false: its end could not be learned
    int signal = 0;      // the signal that ended it; 0 when it exited
    int exitStatus = 0;  // its exit status, when it exited
};

// "SIGSEGV" for SIGSEGV; "signal N" for a number without a name.
std::string SignalName(int signal);

// A helper program of the project, run as a child process that reads requests on its
// standard input and writes answers on its standard output. The two pipes' other ends are
// held only by this object (non-blocking, closed on exec, so that no other child inherits
// them). The child gets no other descriptor than those two and its standard error (the
// parent's, or /dev/null), every signal at its default action and unblocked, and a
// process group of its own (the terminal's Ctrl-C is for the run, which decides what its
// helpers do). The pipes hold up to a megabyte each where the system allows it.
class HelperProcess {
  public:
    // Throws std::runtime_error when the program cannot be started.
    HelperProcess(const std::string& path, const std::vector<std::string>& args,
                  bool keepStandardError);
    // Kills and reaps the child unless End() did.
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t pid() const { return pid_; }
    int requests() const { return requests_; }  // to poll for writing
    int answers() const { return answers_; }    // to poll for reading

    // Writes what the pipe takes now, without waiting and without SIGPIPE. Returns the
    // bytes written, or -1 with errno (EAGAIN: full; EPIPE: the child closed its input).
    ssize_t Write(const void* data, std::size_t size);
    // Reads what has arrived: bytes read, 0 at the end of its output, or -1 with errno
    // (EAGAIN: nothing yet).
    ssize_t Read(void* data, std::size_t size);
    // Closes the requests pipe: the child sees the end of its input.
    void CloseRequests();

    // Ends the child: killed (SIGKILL) unless it has ended by itself, then reaped.
    // Returns how it ended; a second call returns the same.
    ProcessEnd End();

  private:
    pid_t pid_ = -1;
    int requests_ = -1;
    int answers_ = -1;
    bool ended_ = false;
    ProcessEnd end_;
};

}  // namespace dbr
