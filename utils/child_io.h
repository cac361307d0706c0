// The parent's side of a forked runner: feeding the child's standard input,
// collecting its standard output (and, for a child in a session of its own,
// its standard error) and reaping it, all bounded in time.
//
// Contract: WaitWithIo(pid, wait) owns wait's descriptors (any may be -1)
// and closes them before it returns; it always reaps pid. Input is written
// without blocking the output side and the other way round. The call ends
// once the child has been reaped and its output drained: after the reap the
// output pipes are read for at most kDrainMillis more, so a grandchild that
// keeps a pipe open (a daemon, a detached helper) cannot hold the caller.
// With a time-out (timeout_millis > 0) the whole call is bounded: at the
// deadline the child, and its process group when own_group or new_session
// says the child leads one, get SIGTERM, then SIGKILL after
// kKillGraceMillis; once the child is reaped after a time-out its group is
// sent SIGKILL again so nothing it started survives. A new_session child's
// group is killed whenever the child ends, timed out or not, and before it
// is reaped (waitid with WNOWAIT first, so the group's id cannot be taken
// by anyone else meanwhile): nothing of it that stayed in its group runs on.
// SIGPIPE is blocked for the writes to the child's input. Safe to call from
// many threads at once.
//
// A ChildSpec may name an identity (utils/identity.h, resolved before the
// call): the child then switches to it after the child set-up and before
// chdir and exec, and a child that cannot switch does not run (its start
// error is the errno of the failed step). Such a child, and any child whose
// ChildSpec sets new_session, starts a session of its own (setsid: no
// controlling terminal, its own process group), works in "/" unless its
// ChildSpec names a working directory, and inherits no standard stream of
// this process: what its ChildSpec does not give it is /dev/null.
//
// No child inherits this process's standard error, which may be its log:
// RunChild reads every child's standard error (unless its ChildSpec gives
// one) from a pipe, while the child runs and beside its output, under the
// output bound, and logs it line by line naming the program (control bytes
// shown as '?', at most kMaxLoggedErrorBytes and kMaxLoggedErrorLines), at
// ERROR when the child failed (it could not start, was killed, timed out
// or exited with a status other than 0) and at INFO otherwise; with
// error_to_output it is taken into the captured output instead, in the
// order written. StartChild starts a child without waiting for it, for
// callers that talk to it over descriptors of their own; its standard
// error is /dev/null unless its ChildSpec gives one.
//
// A child that may outlive this process, or replace it, or that runs long
// (an upgrader, the agent's control script) writes its output to a file of
// its own instead: OpenChildOutputFile opens <log directory>/<name>.out.
// Where that cannot be opened, OpenChildOutputInMemory makes it a file in
// memory, which like the file takes every write at once whether anyone
// reads it or not (never a pipe whose reader may be gone), up to a ceiling
// past which writes fail, and
// LogChildOutputInMemory logs its start under the bounds above once the
// child ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "utils/identity.h"
#include "utils/unique_fd.h"

namespace utils {

struct ChildIoResult {
  int wait_status = 0;     // raw waitpid() status; valid when reaped
  bool reaped = false;     // false only when waitpid() itself failed
  bool timed_out = false;  // the deadline passed and the child was killed
  int input_error = 0;     // errno of a failed write of the input (0: none)
  bool output_overflow = false;  // more output than the bound: the child was killed
  size_t output_bytes = 0;       // bytes read from the standard output pipe
  size_t error_bytes = 0;        // bytes read from the standard error pipe
};

// Receives a child's output as it is read, in the order written, instead of
// a string that holds all of it.
using OutputSink = std::function<void(const char* data, size_t size)>;

constexpr int kDrainMillis = 200;
constexpr int kKillGraceMillis = 500;

// What WaitWithIo feeds, reads and enforces. kill_grace_millis is the time
// between SIGTERM and SIGKILL at the deadline (0: kKillGraceMillis); when
// max_output > 0, at most that many bytes are taken from each of the two
// output pipes: a child that writes more to either is killed (its group
// with it) and the result says output_overflow. Of the standard output only
// the first output_kept bytes (0: all) go to *output or output_sink, and of
// the standard error only the first errors_kept bytes (0: all) into
// *errors; the rest is read, dropped and counted (output_bytes,
// error_bytes) and still counts against max_output. output_sink, when set,
// takes the output in place of *output.
struct ChildWait {
  bool own_group = false;    // the child leads a process group whose id is its pid
  bool new_session = false;  // ... in a session of its own: the group goes when it ends
  int in_fd = -1;
  const std::string* input = nullptr;  // written to in_fd; null: nothing
  int out_fd = -1;
  std::string* output = nullptr;  // appended to; null: read and dropped
  const OutputSink* output_sink = nullptr;
  size_t output_kept = 0;
  int err_fd = -1;
  std::string* errors = nullptr;  // appended to; null: read and dropped
  size_t errors_kept = 0;
  uint64_t timeout_millis = 0;  // 0: no deadline
  uint64_t kill_grace_millis = 0;
  size_t max_output = 0;
};

ChildIoResult WaitWithIo(pid_t pid, ChildWait wait);

// A program run to its end by RunChild: forked, given the one child set-up
// (utils/child_setup.h), standard input from input (a pipe) or /dev/null,
// standard output captured or inherited, standard error a pipe that is
// logged; a child in a session of its own (new_session, or an identity)
// inherits none of them (see the contract above).
struct ChildSpec {
  std::string path;               // no PATH search: absolute, or from the working directory
  std::vector<std::string> argv;  // argv[0] included
  const std::vector<char*>* env = nullptr;  // null-terminated; nullptr: this process's
  std::string workdir;            // empty: unchanged ("/" in a session of its own)
  bool pipe_input = false;        // false: /dev/null
  bool capture_output = false;    // false: inherited
  bool own_group = false;         // the child leads a new process group
  // The child starts a session of its own (setsid in place of setpgid; a
  // failed setsid is a start error). Implied by identity; set it also for a
  // child that switches to another user by itself after exec.
  bool new_session = false;
  // RunChild with capture_output: the child's standard error goes into the
  // output pipe too, in the order written, instead of the log.
  bool error_to_output = false;
  int exec_failure_exit = 1;      // exit code of a child that could not exec
  // Descriptors of the caller's that become the child's standard streams
  // (the caller keeps and closes them); -1: as described above. stdin_fd
  // wins over pipe_input, stdout_fd over capture_output, stderr_fd over the
  // logged pipe (RunChild) or /dev/null (StartChild).
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  const Identity* identity = nullptr;  // null: the caller's own
  uint64_t kill_grace_millis = 0;      // SIGTERM to SIGKILL at a time-out; 0: kKillGraceMillis
  size_t max_output = 0;               // bound of the captured output; 0: none
  // With capture_output: at most this many bytes of the output are kept
  // (0: all); the rest is read and dropped, and the child runs on.
  size_t output_kept = 0;
  // With capture_output: receives the output as it is read, in place of
  // RunChild's output string (which may then be null).
  OutputSink output_sink;
};

struct ChildRun {
  pid_t pid = -1;       // the child, once forked (reaped when RunChild returns)
  int start_error = 0;  // errno when the child could not be started or exec'd
  ChildIoResult io;
  std::string errors;  // the start of the child's standard error, as logged
};

// The most of a child's standard error that RunChild keeps and
// logs: bytes, lines (each one log line, control bytes shown as '?') and
// the bytes of one line (a longer one is cut, "..." marking the cut).
constexpr size_t kMaxLoggedErrorBytes = 16384;
constexpr size_t kMaxLoggedErrorLines = 100;
constexpr size_t kMaxLoggedLineBytes = 1024;

// Logs what a child wrote on its standard error (errors: at most the first
// kMaxLoggedErrorBytes of it are looked at; taken: how many bytes it wrote
// in all) as RunChild does, each line "<who> on standard error: <line>"
// (who already fit for the log), at ERROR when failed, else at INFO.
void LogChildErrors(const std::string& who, const std::string& errors, size_t taken,
                    bool failed);

// Whether RunChild logs what a child of the calling thread wrote on its
// standard error: while a ScopedChildErrorLog lives on the thread, each run
// whose child wrote any asks the scope's gate once, with the bytes its lines
// may take (what of it is logged, each line's prefix included); a run the gate
// refuses logs none of it, and the gate's owner counts it. The innermost
// scope decides; with none every run logs.
using ChildErrorLogGate = std::function<bool(size_t bytes)>;

class ScopedChildErrorLog {
 public:
  explicit ScopedChildErrorLog(ChildErrorLogGate gate);
  ~ScopedChildErrorLog();
  ScopedChildErrorLog(const ScopedChildErrorLog&) = delete;
  ScopedChildErrorLog& operator=(const ScopedChildErrorLog&) = delete;

 private:
  const ChildErrorLogGate gate_;
  const ChildErrorLogGate* const outer_;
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
// are ignored; give stdin_fd and stdout_fd instead; the child's standard
// error is /dev/null unless stderr_fd is given). keep names up to 8
// further descriptors of the caller that the child inherits unchanged, at
// their numbers (close-on-exec cleared in the child). When the child could
// not run it has been reaped and pid is -1.
ChildStart StartChild(const ChildSpec& spec, const int* keep = nullptr, size_t keep_count = 0);

// Exit code of a wait status: the exit code, or 128 + the signal number.
int ExitCodeOf(int wait_status);

// The directory of the children's own output files: glog's --log_dir when
// set, else kDefaultLogDirectory.
constexpr char kDefaultLogDirectory[] = "/var/log/velmor";
std::string ChildOutputDirectory();

// The output file of the children called name (a fixed name of this
// program's, never a peer's value): <ChildOutputDirectory()>/<name>.out,
// opened by this process for appending (O_CREAT|O_APPEND|O_NOFOLLOW|
// O_CLOEXEC|O_NOCTTY, created 0640), and accepted only as a regular file
// of one name owned by this process's user that no one else may write. The descriptor,
// or -1 with the failure logged at ERROR (naming the file); *path (may be
// null) gets the file's name either way.
int OpenChildOutputFile(const std::string& name, std::string* path = nullptr);

// A log or output file that a child is to write, named by a path that may
// lie in a directory another user can change (a run log in a user's log
// directory): opened by this process before the fork and handed to the
// child, which never opens it by name. The directory part is walked by the
// path routine of root's file operations (utils/root_path.h: a link on the
// way is followed only under its rule, else ELOOP); what is at the last
// name is looked at first (fstatat, AT_SYMLINK_NOFOLLOW) and anything but a
// regular file is refused before any open (a link there is left to the
// open, which gives ELOOP); the name is then opened relative to the
// directory reached with O_WRONLY|O_CREAT|O_NOFOLLOW|O_NONBLOCK|O_NOCTTY|
// O_CLOEXEC (and O_APPEND with append), created with mode, and the
// descriptor must be a regular file on its fstat. A FIFO, socket, device
// or directory put at the name meanwhile is refused too (ENXIO, EISDIR or
// that check): nothing at the name can hold the caller. A file with more
// A run writes only a file of its own user's or one made for it. Where
// no one but root could have put what is at the name (WalkedParent::
// Writers), whatever regular file is there is taken, or made. Where
// someone else could, the name is first opened without O_CREAT and, when
// free, made with O_CREAT|O_EXCL (a new root file of mode), and what is
// there is taken only when it is root's with one link and no permission
// for group or others (a run makes it 0600; a root file others may read
// or write is some other file of root's), or the own file of
// runs_as (the user the child runs as, any number of links; 0 for root's
// runs counts no one); anything else is refused (EPERM) naming its owner:
// another user's file at a root run's log name, a hard link of root's
// file. What is refused keeps its bytes: the log is never emptied, nor
// renamed over. Without append the file taken is then emptied
// (ftruncate), and O_NONBLOCK is cleared. A relative path is taken from
// the working directory. Nothing is logged here. No state; safe from any
// thread.
struct ChildLogFile {
  UniqueFd fd;           // write-only, close-on-exec; -1 when not opened
  int error = 0;         // errno of the failed step; 0 when opened
  bool refused = false;  // something other than the log's regular file is at the name
  std::string reason;    // why not: "it is a FIFO, not a regular file", an errno text
};
ChildLogFile OpenChildLogFile(const std::string& path, bool append, mode_t mode, uid_t runs_as);

// OpenChildOutputFile for a program that may stop this process (the
// upgrader): <dir>/<name>.out in a directory of root's (the configuration
// directory), where its output survives this process; root-only (created
// 0600, any group or other bits of an earlier file of ours taken away),
// otherwise accepted as OpenChildOutputFile accepts its file.
int OpenChildOutputFileIn(const std::string& dir, const std::string& name, std::string* path);

// The output file of the children called name where OpenChildOutputFile
// cannot give one: an anonymous file in memory (memfd "<name>.out",
// close-on-exec, at offset 0) of at most kChildOutputInMemoryBytes: it is
// made that size and sealed against growing and shrinking, so a write past
// the ceiling fails (EPERM) and this process's memory stays bounded while
// no one reads it. Writers share its one file offset, which says how much
// they wrote; hand the descriptor on as it is (never O_APPEND, which
// writes at the ceiling). The descriptor, or -1 with the failure logged at
// ERROR.
constexpr size_t kChildOutputInMemoryBytes = 16u << 20;
int OpenChildOutputInMemory(const std::string& name);

// Logs what was written into fd (from OpenChildOutputInMemory, not closed;
// its file offset is the count) as LogChildErrors logs a child's standard
// error, each line "<who> on standard output and error: <line>" under the
// same bounds (the first kMaxLoggedErrorBytes and kMaxLoggedErrorLines
// looked at, the rest counted in one line), at ERROR when failed, else at
// INFO; one more line says when the ceiling was reached (later writes
// failed).
void LogChildOutputInMemory(int fd, const std::string& who, bool failed);

// The start report of a forked child, on a close-on-exec pipe the parent
// made for that one start. The child writes records of two ints {step,
// errno} (ReportChildStep, async-signal-safe): kStepAboutToExec right
// before its exec, and a step of the runner's own (a positive number) with
// its errno when that step failed, before it exits. AwaitChildStart reads
// them until the pipe ends (the exec closed it), a failed step came, or the
// child is seen to have exec'd although the pipe has not ended: once it
// said it is about to exec, it is looked at every few milliseconds, and a
// child whose executable is no longer this process's, that no longer holds
// the pipe's write end at child_fd (the number it has in the child; its
// exec closed it, an exec of this very program too), or that ended
// without a failed step, has exec'd. So a copy of the pipe
// that another process holds (a child forked by someone else meanwhile,
// which has not yet closed what it inherited) never makes a started child
// look stuck. deadline_millis < 0 waits without bound; pid < 0 looks only
// at the pipe. Records past the first failed step are not read.
constexpr int kStepAboutToExec = -1;
struct ChildStartReport {
  int step = 0;                // the failed step (0: none came)
  int error = 0;               // its errno
  bool about_to_exec = false;  // the child said it was about to exec
  bool exec_seen = false;      // it has exec'd: the pipe ended, or its executable changed
  bool timed_out = false;      // the deadline passed first (step 0, exec_seen false)
};
void ReportChildStep(int fd, int step, int error) noexcept;
ChildStartReport AwaitChildStart(int fd, pid_t pid, int deadline_millis, int child_fd = -1);
// True when pid (a child of this process) runs an executable other than
// this process's (it has exec'd); false when it runs ours or cannot be
// looked at (ended, say).
bool ChildHasExeced(pid_t pid);
// True when pid (a child of this process) no longer has at child_fd the
// pipe whose other end is pipe_fd: closed there (its exec's close-on-exec)
// or another file; false when it still has it or cannot be looked at.
bool ChildClosedReportPipe(pid_t pid, int child_fd, int pipe_fd);

// A descriptor (close-on-exec) that becomes readable when pid ends, or -1
// where the kernel has no pidfd_open (the caller then looks every few
// milliseconds).
int OpenPidFd(pid_t pid);

}  // namespace utils
