// Opening, for reading, a file that another local user may name or replace:
// a configuration file in a database owner's home, a library to search or
// to copy, a log in a trace directory.
//
// Contract: the object the path names is reached through O_PATH descriptors
// only, and nothing but a regular file is ever opened: a FIFO, a device, a
// socket or a directory at the path is refused before any open, since
// opening a device can act by itself (a terminal becomes the opener's
// controlling terminal, a watchdog arms). The regular file checked is then
// opened through /proc/self/fd of its O_PATH descriptor, never by name
// again, with O_RDONLY|O_NOCTTY|O_NONBLOCK|O_CLOEXEC, and the new descriptor
// is checked on fstat to be that same regular file.
//
// How the path is followed is the caller's rule:
//  - rule.walk set: the path is walked from "/" under that policy
//    (utils/trusted_path.h; links followed as the policy says, an access
//    ACL judged by its entries under the mask, the work bounded by
//    policy.budget or, when it names none, by a budget of the walk's own
//    with the same deadline on the thread's processor time) and the object
//    the walk ended on is the one opened. Just before the open the
//    walked path is looked up once more (O_PATH|O_NOFOLLOW); when it no
//    longer names that object (a directory on the way was swapped
//    meanwhile) the open is refused.
//  - rule.walk unset: the kernel resolves the directories (links followed,
//    as a plain open would), and the last component must not be a symbolic
//    link (-ELOOP, as O_NOFOLLOW gives).
// rule.accept, when set, then judges the regular file found, on its fstat,
// before it is opened (owner, mode: the caller's own rules).
//
// OpenUntrustedFileAt is the rule without a walk for a name inside a
// directory the caller already holds (any descriptor of it, O_PATH ones
// included); path is used only in the log.
//
// Result: 0 with file->fd and file->st, or a negative errno with file->step
// saying which step failed and file->reason why; the reason is also logged
// (ERROR; INFO for a path that does not exist), the path with control bytes
// shown as '?'. Callers keep their own failure texts and choose them by
// step. No state; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

#include "utils/trusted_path.h"
#include "utils/unique_fd.h"

namespace utils {

struct UntrustedOpenRule {
  std::optional<PathTrustPolicy> walk;
  // 0, or a negative errno with *reason.
  std::function<int(const struct stat& file, std::string* reason)> accept;
};

enum class UntrustedOpenStep {
  kOpened,
  kPath,        // the path cannot be followed under the rule (missing, refused, a link)
  kNotRegular,  // what the path names is not a regular file (-EINVAL); not opened
  kRefused,     // rule.accept refused the file; not opened
  kOpen,        // opening the checked file failed, or the path no longer names it
};

struct UntrustedFile {
  UniqueFd fd;  // read-only, O_NONBLOCK, close-on-exec
  struct stat st {};
  UntrustedOpenStep step = UntrustedOpenStep::kOpened;
  std::string reason;
};

int OpenUntrustedFile(const std::string& path, const UntrustedOpenRule& rule,
                      UntrustedFile* file);

int OpenUntrustedFileAt(int dir_fd, const std::string& name, const std::string& path,
                        const UntrustedOpenRule& rule, UntrustedFile* file);

// The kind check of the routine, for every open of a file that another user
// can replace: 0 when st (the fstat of an O_PATH descriptor) is a regular
// file; else -ELOOP for a symbolic link ("it is a symbolic link") or -EINVAL
// for anything else ("it is a FIFO, not a regular file"; where, when not
// empty, is named in parentheses after the kind), with *reason set.
int CheckRegularFile(const struct stat& st, const std::string& where, std::string* reason);

}  // namespace utils
