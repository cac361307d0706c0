// Detaching a program as a daemon and process-wide descriptor and cache
// housekeeping (namespace utils::misc).
//
// Daemonize forks; the calling process exits with status 0 and the child
// starts a new session and forks again, the session leader exiting at once,
// so the process that returns 0 is in a session of its own without being
// its leader (no open, even of a terminal without O_NOCTTY, can give it a
// controlling terminal). It runs in "/", with /dev/null on descriptor 0 and
// the two log files (or /dev/null where one cannot be opened) on
// descriptors 1 and 2, opened write-only for appending, every other
// descriptor closed.
// CloseAllFds closes every descriptor from 3 upward (listed from
// /proc/<pid>/fd, or all at once with close_range when that cannot be
// listed). Failures are logged at ERROR.
#pragma once

#include <memory>
#include <string>

#include "filesystem/posix_interface.h"

namespace utils {
namespace misc {

// 0 in the detached child, -1 on failure; the calling process exits with 0.
int Daemonize(const std::string& stdout_file, const std::string& stderr_file);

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
