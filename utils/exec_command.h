// Runners of shell command texts (namespace utils::misc).
//
// The capturing and system-style runners hand the command to the exec daemon
// when its socket exists and otherwise run it in a child of their own,
// "/bin/sh" "-c" <command> with standard input from /dev/null (never popen()
// or system()); they also fall back to their own child when the daemon
// fails outside developer mode; in developer mode (flag dev_mode_file names
// a file whose first byte is '1') a failing daemon makes the run fail with
// -1. The log-file runners always fork and run "/bin/bash" "-c" (or
// "/bin/su" for another user) without the daemon and return the child's pid
// for the caller to wait on.
//
// Results: the command's exit code (0..255), 128 + the signal number when a
// signal ended it, or -1. Through the daemon a time-out runs the command
// under "/usr/bin/timeout -k 60 N /bin/bash -c '<command>'", the command
// quoted so that its shell receives it exactly as given; exit code 124 or
// 137 means it timed out. In a child of our own the time-out bounds the whole
// call: the child leads its own process group, the group is killed at the
// deadline (SIGTERM, SIGKILL half a second later) and the result is 124;
// output is read only until a short drain after the child is reaped, so a
// grandchild that keeps the pipe open cannot hold the caller. Every child
// gets the one child set-up of utils/child_setup.h (default signal
// dispositions, empty mask, only descriptors 0-2). A runner given secret =
// true logs "<redacted>" in place of the command. Runners keep no state and
// may be called from any thread; forked children run only async-signal-safe
// calls before exec.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include <gflags/gflags.h>

#include "filesystem/posix_interface.h"

DECLARE_string(dev_mode_file);
DECLARE_bool(redirect_with_dash);

namespace utils {
namespace misc {

// What the runners log in place of a command marked secret.
extern const char kRedactedCommand[];

// True when the file of flag dev_mode_file can be read and starts with '1'.
bool IsDevMode();

// The command as run under the time-out tool with the given kill option
// (" -k 60 ", or " " when the tool refuses -k), quoted with
// platform::ShellQuote.
std::string TimeoutWrappedCommand(const std::string& command, uint64_t timeout_seconds,
                                  const std::string& kill_option = " -k 60 ");

// Exit code of a wait status: the exit code, or 128 + the signal number.
int ShellExitCode(int wait_status);

// waitpid(pid, status, 0), retried while interrupted and while the child is
// only reported stopped. The pid, or -1 with errno set.
pid_t WaitForChild(pid_t pid, int* status);

// Appends the command's standard output to *output.
int ExecWithOutput(const std::string& command, std::string* output, bool secret = false);
int ExecWithOutputAndTimeout(const std::string& command, uint64_t timeout_seconds,
                             std::string* output, bool secret = false);
// As above after SetCloseOnExec (whose non-zero result it returns).
int SafeExecWithOutputAndTimeout(const std::string& command, uint64_t timeout_seconds,
                                 std::string* output, bool secret = false);

// Standard input not connected, output and error inherited.
int SafeExec(const std::string& command, bool secret = false);
int SafeExecWithTimeout(const std::string& command, uint32_t timeout_seconds,
                        bool secret = false);
int SafeExecCommon(const std::string& command, uint32_t timeout_seconds, bool secret);

// Forks; the child writes standard output and error to log_file (created
// 0600, appended to or truncated; a symbolic link at its name is refused) and runs the command through "/bin/bash"
// "-c", or through "/bin/su" as user (which must exist and not start with
// "-"). Returns the child's pid (the caller waits for it), or -1.
pid_t ExecWithRedirect(const std::string& command, const std::string& log_file,
                       const std::string& user, bool append, bool secret = false);
pid_t ExecWithRedirectAndTimeout(const std::string& command, const std::string& log_file,
                                 const std::string& user, bool append,
                                 uint32_t timeout_seconds, bool secret = false);

// Marks every descriptor from 3 upward close-on-exec. The descriptors are
// listed from /proc/<pid>/fd through posix; when that cannot be listed, all
// of them are marked with close_range. 0, or -1 when one could not be marked.
int SetCloseOnExec();
int SetCloseOnExec(const std::shared_ptr<::filesystem::PosixInterface>& posix);

// "Failed to execute " + command + ". Error: " + error.
std::string FailedToExecuteMessage(const std::string& command, int error);

namespace exec_internal {
// command, or kRedactedCommand when secret.
inline const std::string& Shown(const std::string& command, bool secret) {
  static const std::string redacted = kRedactedCommand;
  return secret ? redacted : command;
}
// Decimal text of value into buf (at least 24 bytes) without allocating;
// returns the length. Safe between fork and exec.
size_t FormatInt(long long value, char* buf);
// write() of the whole text to fd, ignoring failures; async-signal-safe.
void WriteAll(int fd, const char* text, size_t length);
// Marks close-on-exec (or closes) every descriptor from 3 upward without a
// listing: close_range, else each descriptor below the open-file limit.
int AllDescriptorsFrom3(bool close_them);
}  // namespace exec_internal

}  // namespace misc
}  // namespace utils
