// The parent's side of a forked runner: feeding the child's standard input,
// collecting its standard output and reaping it, all bounded in time.
//
// Contract: WaitWithIo(pid, ...) owns in_fd and out_fd (either may be -1) and
// closes both before it returns; it always reaps pid. Input is written
// without blocking the output side and the other way round. The call ends
// once the child has been reaped and its output drained: after the reap the
// output pipe is read for at most kDrainMillis more, so a grandchild that
// keeps the pipe open (a daemon, a detached helper) cannot hold the caller.
// With a time-out (timeout_millis > 0) the whole call is bounded: at the
// deadline the child, and its process group when own_group says the child
// leads one (setpgid(0, 0) in the child), get SIGTERM, then SIGKILL after
// kKillGraceMillis; once the child is reaped after a time-out its group is
// sent SIGKILL again so nothing it started survives. SIGPIPE is blocked for
// the writes to the child's input. Safe to call from many threads at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace utils {

struct ChildIoResult {
  int wait_status = 0;     // raw waitpid() status; valid when reaped
  bool reaped = false;     // false only when waitpid() itself failed
  bool timed_out = false;  // the deadline passed and the child was killed
  int input_error = 0;     // errno of a failed write of the input (0: none)
};

constexpr int kDrainMillis = 200;
constexpr int kKillGraceMillis = 500;

ChildIoResult WaitWithIo(pid_t pid, bool own_group, int in_fd, const std::string& input,
                         int out_fd, std::string* output, uint64_t timeout_millis);

// A program run to its end by RunChild: forked, given the one child set-up
// (utils/child_setup.h), standard input from input (a pipe) or /dev/null,
// standard output captured or inherited, standard error inherited.
struct ChildSpec {
  std::string path;               // no PATH search: absolute, or from the working directory
  std::vector<std::string> argv;  // argv[0] included
  const std::vector<char*>* env = nullptr;  // null-terminated; nullptr: this process's
  std::string workdir;            // empty: unchanged
  bool pipe_input = false;        // false: /dev/null
  bool capture_output = false;    // false: inherited
  bool own_group = false;         // the child leads a new process group
  int exec_failure_exit = 1;      // exit code of a child that could not exec
};

struct ChildRun {
  int start_error = 0;  // errno when the child could not be started or exec'd
  ChildIoResult io;
};

// Runs spec to its end (WaitWithIo); timeout_millis 0 waits without bound.
// output (appended to) may be null when nothing is captured.
ChildRun RunChild(const ChildSpec& spec, const std::string& input, std::string* output,
                  uint64_t timeout_millis);

// Exit code of a wait status: the exit code, or 128 + the signal number.
int ExitCodeOf(int wait_status);

}  // namespace utils
