// Detaching a program as a daemon and process-wide descriptor and cache
// housekeeping (namespace utils::misc).
//
// Daemonize first opens the two log files (write-only, appending, created
// 0640; an empty name means /dev/null). One that cannot be opened ends the
// call with -1 and *error naming the file and the reason, before anything
// is forked. It then makes a report pipe (close-on-exec) and forks: the
// child starts a new session and forks again, the session leader exiting at
// once, so the daemon (the process that returns 0) is in a session of its
// own without being its leader (no open, even of a terminal without
// O_NOCTTY, can give it a controlling terminal). The daemon runs in "/",
// with /dev/null on descriptor 0, the log files on descriptors 1 and 2 and
// every other descriptor closed but the report pipe; the lines the start
// logged before the fork are then written to its log (base/start_lines.h).
//
// The calling process never returns from a successful call: it reaps the
// session leader, waits until the daemon reports on the pipe or the pipe
// closes, and exits:
//   ReportDaemonReady       -> status 0;
//   ReportDaemonFailed(r,c) -> r on its own standard error, status c;
//   no report               -> "<program> ended before it was ready; see its
//                              log" on standard error, status 1;
//   SIGTERM or SIGINT first -> the same signal to the daemon's process group
//                              (that of its new session), "Received
//                              SIGTERM before <program> was ready; passed it
//                              on and stopped the start" (or SIGINT) on
//                              standard error, and, once no process of
//                              that group is left, status 128 + the
//                              signal: a group still there a second later
//                              (or at a second signal) gets SIGTERM, and
//                              SIGKILL a second after that.
// The caller makes itself its children's subreaper before the fork, so the
// daemon's processes come to it, and are reaped, while it waits.
// The caller blocks the two signals from the fork on and takes them through
// a signalfd; the daemon starts with the signal mask the caller had before.
// Call Daemonize before any other thread exists (a thread that does not
// block SIGINT could take it with its default action).
// Both reports close the daemon's end of the pipe; they do nothing in a
// process that was not daemonized or has reported already, so start-up code
// calls them unconditionally. A daemon that fails inside Daemonize itself
// (chdir, closing descriptors) reports that and exits with 255.
//
// CloseAllFds closes every descriptor from 3 upward (listed from
// /proc/<pid>/fd, or all at once with close_range when that cannot be
// listed) except an unreported daemon's report pipe. Failures are logged at
// ERROR.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "filesystem/posix_interface.h"

namespace utils {
namespace misc {

// 0 in the daemon; -1 in the calling process with *error set when the
// daemon could not be started. program names the daemon in the caller's
// message when the daemon ends without a report.
int Daemonize(const std::string& stdout_file, const std::string& stderr_file,
              const std::string& program, std::string* error);

// The daemon serves: its caller exits with 0.
void ReportDaemonReady();
// The daemon cannot start: its caller prints reason and exits with code
// (1 to 255; anything else becomes 255).
void ReportDaemonFailed(const std::string& reason, int code);
// True from Daemonize's return in the daemon until its first report.
bool DaemonReportPending();
// A start-up failure: reason logged at ERROR and reported (code 255); -1,
// for the start-up code to return.
int DaemonStartFailed(const std::string& reason);
// In a daemon that has not reported yet: waits until listening (asked with
// a wait of one second) says the server listens, then reports ready. A bind
// that never succeeds ends the process, which the caller sees as a start
// that ended before it was ready. Does nothing elsewhere.
void ReportDaemonReadyOnceListening(const std::function<bool(std::chrono::seconds)>& listening);

// 0, or -1 at the first descriptor that could not be closed (the rest stay
// open). Descriptors already closed when their turn comes are skipped.
int CloseAllFds();
int CloseAllFds(const std::shared_ptr<::filesystem::PosixInterface>& posix);

// sync(), then "3" into /proc/sys/vm/drop_caches; 0 or the negative errno.
int DropSystemCaches();

// "Failed to lock " + what.
std::string FailedToLockMessage(const std::string& what);

}  // namespace misc
}  // namespace utils
