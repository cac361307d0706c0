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
//
// A ChildSpec may name an identity (utils/identity.h, resolved before the
// call): the child then switches to it after the child set-up and before
// chdir and exec, and a child that cannot switch does not run (its start
// error is the errno of the failed step). StartChild starts a child without
// waiting for it, for callers that talk to it over descriptors of their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "utils/identity.h"

namespace utils {

struct ChildIoResult {
  int wait_status = 0;     // raw waitpid() status; valid when reaped
  bool reaped = false;     // false only when waitpid() itself failed
  bool timed_out = false;  // the deadline passed and the child was killed
  int input_error = 0;     // errno of a failed write of the input (0: none)
  bool output_overflow = false;  // more output than the bound: the child was killed
};

constexpr int kDrainMillis = 200;
constexpr int kKillGraceMillis = 500;

// kill_grace_millis is the time between SIGTERM and SIGKILL at the deadline
// (0: kKillGraceMillis); when max_output > 0, at most that many bytes are
// collected: a child that writes more is killed (its group with it) and the
// result says output_overflow.
ChildIoResult WaitWithIo(pid_t pid, bool own_group, int in_fd, const std::string& input,
                         int out_fd, std::string* output, uint64_t timeout_millis,
                         uint64_t kill_grace_millis = 0, size_t max_output = 0);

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
  // Descriptors of the caller's that become the child's standard streams
  // (the caller keeps and closes them); -1: as described above. stdin_fd
  // wins over pipe_input, stdout_fd over capture_output; standard error is
  // inherited unless stderr_fd is given.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  const Identity* identity = nullptr;  // null: the caller's own
  uint64_t kill_grace_millis = 0;      // SIGTERM to SIGKILL at a time-out; 0: kKillGraceMillis
  size_t max_output = 0;               // bound of the captured output; 0: none
};

struct ChildRun {
  int start_error = 0;  // errno when the child could not be started or exec'd
  ChildIoResult io;
};

// Runs spec to its end (WaitWithIo); timeout_millis 0 waits without bound.
// output (appended to) may be null when nothing is captured.
ChildRun RunChild(const ChildSpec& spec, const std::string& input, std::string* output,
                  uint64_t timeout_millis);

struct ChildStart {
  pid_t pid = -1;       // the running child, which the caller must reap
  int start_error = 0;  // errno when it could not be started, switched or exec'd
};

// Starts spec and returns once the child has exec'd (or failed to): no
// input, capture or time-out is handled here (pipe_input and capture_output
// are ignored; give stdin_fd and stdout_fd instead). keep names up to 8
// further descriptors of the caller that the child inherits unchanged, at
// their numbers (close-on-exec cleared in the child). When the child could
// not run it has been reaped and pid is -1.
ChildStart StartChild(const ChildSpec& spec, const int* keep = nullptr, size_t keep_count = 0);

// Exit code of a wait status: the exit code, or 128 + the signal number.
int ExitCodeOf(int wait_status);

}  // namespace utils
