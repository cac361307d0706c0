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
// A command run as a user other than root, through su, holds none of this
// process's descriptors: it starts a session of its own in "/", with
// /dev/null as its input and one pipe as its standard output and error.
// A relay thread of this process reads that pipe while the caller waits and
// appends what it read to the log, byte for byte, between root's lines
// "INFO IN PARENT: Output of pid P (<command> as user U) follows" and
// "INFO IN PARENT: End of the output of pid P (...): N bytes" (N: the
// program's bytes in between; a line end is added after them when they do
// not end in one). Past kMaxRedirectOutputBytes per run the rest is read
// and dropped, and one line "INFO IN PARENT: <n> bytes of the output of pid
// P (...) not kept ..." says so (also logged as a WARNING): the command is
// never stopped for its output. Once the child has ended, the pipe is
// drained for at most utils::kDrainMillis and closed; what the command
// left running then gets EPIPE. Reap such a child with WaitForChild or
// ReapChild, which return only once its output is in the log.
// ExecUserSwitchWithOutputAndTimeout runs a shell line that switches user
// itself (su -, or a flag's replacement for the whole line) the same way,
// its output captured.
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
// dispositions, empty mask, only descriptors 0-2). No child writes into
// this process's standard error: a child of our own has its standard error
// on a pipe that is read while it runs and logged line by line naming the
// program (utils/child_io.h: control bytes shown as '?', at most 16 KiB and
// 100 lines; ERROR when it failed, INFO otherwise), and one the daemon runs
// writes it into the daemon's children's file execd.out beside the log
// (execd/client_lib.h). A runner given secret =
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
#include "utils/child_io.h"
#include "utils/status.h"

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

// The most of one run's output that the log runners keep when the command
// runs as another user, and that ExecUserSwitchWithOutputAndTimeout keeps.
constexpr size_t kMaxRedirectOutputBytes = 64u << 20;

// waitpid(pid, status, options) (options: 0 or WNOHANG, with or without
// WUNTRACED), retried while interrupted. For a child whose output a relay
// carries into a log (ExecWithRedirect as another user) that has ended, its
// process group is killed and the relay's last write awaited before the
// child is reaped.
pid_t ReapChild(pid_t pid, int* status, int options);

// ReapChild(pid, status, 0), retried while the child is only reported
// stopped. The pid, or -1 with errno set.
pid_t WaitForChild(pid_t pid, int* status);

// Appends the command's standard output to *output.
int ExecWithOutput(const std::string& command, std::string* output, bool secret = false);
int ExecWithOutputAndTimeout(const std::string& command, uint64_t timeout_seconds,
                             std::string* output, bool secret = false);
// As above after SetCloseOnExec (whose non-zero result it returns).
int SafeExecWithOutputAndTimeout(const std::string& command, uint64_t timeout_seconds,
                                 std::string* output, bool secret = false);
// A shell line that switches to another user itself ("su - user -c ..."):
// never through the daemon; "/bin/sh" "-c" in a child of our own in a
// session of its own, in "/", standard input /dev/null, standard output
// captured (the first output_kept bytes kept, at most
// kMaxRedirectOutputBytes, the rest read and dropped, a WARNING saying how
// much), standard error on a pipe logged line by line. The time-out bounds
// the whole call (124), and the child's group is killed once it ends.
// Results as ExecWithOutputAndTimeout.
int ExecUserSwitchWithOutputAndTimeout(const std::string& command, uint64_t timeout_seconds,
                                       std::string* output, bool secret = false,
                                       size_t output_kept = kMaxRedirectOutputBytes);

// Standard input not connected, output inherited, standard error as the
// header says.
int SafeExec(const std::string& command, bool secret = false);
int SafeExecWithTimeout(const std::string& command, uint32_t timeout_seconds,
                        bool secret = false);
int SafeExecCommon(const std::string& command, uint32_t timeout_seconds, bool secret);

// Forks; the child writes standard output and error to log_file (created
// 0600, appended to or truncated) and runs the command through "/bin/bash"
// "-c", or through "/bin/su" as user (which must exist and not start with
// "-"; a user other than root gets the pipe and relay described above).
// The log is opened by this process before the fork, for root's runs and
// for other users' alike, through utils::OpenChildLogFile
// (utils/child_io.h): its directory walked under the path rule of root's
// file operations, the last name never followed, opened non-blocking and
// kept only as a regular file, and, where someone besides root could have
// put what is at the name, only as root's own file of one link with no
// permission for group or others, the run
// user's own file, or a new root file made there (O_EXCL); the child gets
// the descriptor and never opens anything by name. Something other than a
// regular file at the name (a FIFO, a socket, a device, a directory), or
// another user's file or a hard link of root's there, fails the call, the
// file untouched: -1, nothing forked, and the ERROR line "Log file
// creation failed for <log_file>: <reason>" (the reason names the owner).
// Another failure of the open fails the call too for another user's run;
// for root's run the child then exits at once with that errno (a link at
// the name: ELOOP). The child closes everything it inherited but its log
// and report pipe first, then writes the header ("INFO IN CHILD AFTER
// FORK: ... executing: <command>") into the log; for another user's run
// the relay writes it. Returns once the child has exec'd or failed to: the
// child's pid (the caller waits for it with WaitForChild or ReapChild), or
// -1. A child that could not exec exits with 1. One that has exec'd is
// started although another process may still hold a copy of its report
// pipe (its executable is looked at); a child that has not exec'd within
// kChildStartMillis is killed, by its pid alone (root's run shares this
// process's group), reaped here, and the call fails. Failures after the
// fork are logged by this process ("ERROR IN CHILD AFTER FORK: Log file
// creation failed for <log_file>: <reason>", the name's control bytes
// shown as '?'), never written on its standard error.
pid_t ExecWithRedirect(const std::string& command, const std::string& log_file,
                       const std::string& user, bool append, bool secret = false);
pid_t ExecWithRedirectAndTimeout(const std::string& command, const std::string& log_file,
                                 const std::string& user, bool append,
                                 uint32_t timeout_seconds, bool secret = false);
// ExecWithRedirect that says why nothing started: OK with the child's pid
// in *pid, or an error (*pid -1) whose message names what failed: "Log file
// <log_file> refused (it is a FIFO, not a regular file)", "Log file
// <log_file> could not be opened (<reason>)", "Refusing to run the command
// as unknown or invalid user '<user>'", "The command did not start within
// 5 s and was killed" or "Process fork failed".
utils::Status StartWithRedirect(const std::string& command, const std::string& log_file,
                                const std::string& user, bool append, bool secret,
                                pid_t* pid);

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

// The report pipe of a forked child that runs no utils::RunChild
// (utils::AwaitChildStart's records): the child writes kStepAboutToExec
// right before its exec, and the step that failed and its errno before it
// exits (async-signal-safe); the parent reads until exec closes the pipe
// (close-on-exec), the record came, or (given the child's pid) the child
// is seen to have exec'd although another process still holds a copy of
// the pipe, and logs the failure itself. The parent waits at most
// deadline_millis (negative: without bound): past it the result is
// kStepDeadline with ETIMEDOUT, and the child, which has not exec'd, is
// the caller's to kill.
enum ChildStep {
  kStepNone = 0,
  kStepOpenLog = 1,
  kStepStreams = 2,
  kStepChdir = 3,
  kStepExec = 4,
  kStepDeadline = 5,
  kStepAboutToExec = utils::kStepAboutToExec,
};
struct ChildFailure {
  int step = kStepNone;        // kStepNone: the child exec'd
  int error = 0;               // errno of the failed step
  bool about_to_exec = false;  // it said it was about to exec
};
// How long a forked child may take from the fork to its exec.
constexpr int kChildStartMillis = 5000;
void ReportChildFailure(int fd, int step, int error);
ChildFailure ReadChildFailure(int fd, int deadline_millis = kChildStartMillis);
// child_fd: the number the pipe's write end has in the child (-1: not
// known), so that an exec of this very program is seen too.
ChildFailure ReadChildFailure(int fd, pid_t pid, int deadline_millis, int child_fd = -1);
// Takes read_fd, the read end of the standard-error pipe of pid (a child
// of this process, not yet reaped), and logs what comes through it as
// utils::RunChild logs a child's standard error (utils/child_io.h), once
// the pipe ends or kDrainMillis after pid ended, at ERROR when pid failed;
// ReapChild and WaitForChild of pid return only once that is logged.
// False (read_fd closed, logged) when no thread could be started for it.
bool RelayErrorsToLog(pid_t pid, int read_fd, const std::string& who);
}  // namespace exec_internal

}  // namespace misc
}  // namespace utils
