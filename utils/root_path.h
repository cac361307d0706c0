// How root's file operations resolve a path that lies in a tree another
// local user can change (a file-set member, a restore target, any path a
// file call names).
//
// Contract:
// - The directory part is resolved from "/" on descriptors; a relative path
//   is refused (-EINVAL). Fast path: one openat2(RESOLVE_NO_SYMLINKS). When
//   that meets a symbolic link (or the kernel or a filter has no openat2:
//   ENOSYS, EPERM) the path is walked one component at a time with
//   openat(O_PATH|O_NOFOLLOW) (utils/trusted_path.h, RootLinkPolicy). The
//   walk keeps, from "/", everyone besides root who could have changed what
//   the path names so far: the owner of every directory passed and everyone
//   who may write it (its group counts as its owner's when no one else can
//   be in it: no other member or primary user in the user and group files,
//   no group password, and where those are not the only source, named as
//   the owner, a name-service source whose service is not there (sss
//   without sssd's socket, a module not installed) adding no one; a
//   root-owned directory's only as gid 0, and gid 0 only by the same test,
//   its users who cannot log in counting as no one; any other writing
//   group, named ACL groups likewise, counts as anyone's, since every member
//   may move entries there; a directory others may write counts as anyone's:
//   anyone who may write it could have moved a root-owned entry there;
//   except that in a sticky directory a directory entry owned by root or by
//   the sticky directory's owner, which no one but its owner may write,
//   adds no one but those two: only they rename it there, and moving a
//   directory into another parent needs write on it. Other entries of a
//   sticky directory (a file, a link, another user's directory) and a
//   sticky directory the path ends on count as anyone's; root's own
//   mktemp -d directory in /tmp is root's). A link on
//   the way is followed only where no one but the owner of what it reaches
//   could have made, changed or moved it into the path: with anyone kept,
//   never; otherwise when each user kept before it, the link's owner and
//   its directory's owner are root or the owner of what it reaches (root's
//   /home -> /data/home, a user's ~/cur -> ~/releases/2, the
//   administrator's ~user/scratch -> /scratch/user; never root's own link
//   or directory in a tree a user could have moved it from, such as those a
//   restore makes in the user's home). The directories a link's text passes
//   count for what follows. A link met in an absolute link's text is judged
//   by who was kept from "/" along that text (a user's ~/cur -> /home/u/rel
//   through root's /home -> /data/home), the outer link by who was kept
//   before it. A magic link of /proc (/proc/<pid>/root, cwd,
//   fd/<n> ... of any process, reached through /proc/self or
//   /proc/thread-self too) is never followed. Any other link fails the operation with -ELOOP (at most
//   40 links), and one ERROR line names the link, the owners of the link,
//   its directory and what it reaches, and the directory that let someone
//   else in ("/home/u is owned by u, who could have moved /home/u/b
//   there"); paths with control bytes shown as '?' and cut.
// - The caller then acts on the last name relative to the directory
//   reached (openat, mkdirat, unlinkat, fchownat ...). Whether the last name
//   is followed is each call's own rule; PinObject follows it under the
//   rule above.
// - "/proc/self/fd/<n>" and "/proc/self/fd/<n>/<name>" name a descriptor
//   this process holds (and one name below it): they are not walked, the
//   kernel resolves the descriptor to exactly the object it holds. They are
//   the only paths through /proc's magic links that are not refused.
// - While a KeptParentScope lives on a thread, the directory walked last is
//   kept and serves the next path with the same directory part (the items
//   of one bulk request); it is the directory walked then, whatever has been
//   renamed or swapped at its path since.
// - WalkedParent::Writers says who besides root could have put what is at
//   the last name (WritersOf, what was found there, the sticky clause
//   above applied to it): everyone the walk keeps from "/" through the directory
//   reached, that directory's own owner and writers included. The fast path
//   learns it only when asked, by the walk above of the directory part (a
//   directory found at that path other than the one reached counts as
//   anyone's); the answer stays with the directory, so the items of a bulk
//   request that share it ask once.
// Results are 0 or a negative errno, with errno set to match. Every call
// goes through the given POSIX layer except the component walk itself,
// which uses the C library (it starts from the layer's "/" only through
// openat2 failing over). No locks; each thread has its own kept directory.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "filesystem/posix_interface.h"
#include "utils/trusted_path.h"

namespace utils {

using RootPosixPtr = std::shared_ptr<::filesystem::PosixInterface>;

// The walk's policy for path (named in the ERROR line): components are not
// checked, links are decided by the rule above.
PathTrustPolicy RootLinkPolicy(const std::string& path);

// Who besides root could have put what is at a name in a walked directory.
struct NameWriters {
  std::vector<uid_t> users;  // each user besides root, once
  bool anyone = false;       // and someone not known by name (a shared group, others)
  PathTrustWriter by;        // unless RootAlone(): the first directory that let someone in

  // For a sticky directory: who could have put there a directory of root's
  // or of the directory's owner (dir_owner) that no one else may write.
  std::shared_ptr<const NameWriters> sticky_entry;
  uid_t dir_owner = 0;

  bool RootAlone() const { return users.empty() && !anyone; }
  // That directory and how ("/home/u is owned by u (uid 1000)"), control
  // bytes shown as '?'; "" for root alone.
  std::string Why() const;
  // True, with *uid, when exactly one user besides root could.
  bool SoleUser(uid_t* uid) const;
};

// A descriptor closed through the POSIX layer it came from.
struct HeldDescriptor {
  HeldDescriptor(RootPosixPtr layer, int descriptor) : posix(std::move(layer)), fd(descriptor) {}
  ~HeldDescriptor();
  HeldDescriptor(const HeldDescriptor&) = delete;
  HeldDescriptor& operator=(const HeldDescriptor&) = delete;
  RootPosixPtr posix;
  int fd;
  // Who could write what is named in the directory, once known.
  std::shared_ptr<const NameWriters> writers;
};

// A directory walked before, kept to serve the next path with the same
// directory part; owned by one caller (a thread's KeptParentScope, or an
// object that serves one request on one thread).
class KeptParent {
 public:
  void Clear();

 private:
  friend class WalkedParent;
  const ::filesystem::PosixInterface* posix_ = nullptr;
  std::string dir_path_;
  std::shared_ptr<HeldDescriptor> dir_;
};

// Where the last name of a path lives: the directory reached (an O_PATH
// descriptor, valid while this object lives) and the name in it.
class WalkedParent {
 public:
  WalkedParent() = default;
  WalkedParent(WalkedParent&&) = default;
  WalkedParent& operator=(WalkedParent&&) = default;

  // Trailing "/" are dropped first; the last name of "/" is ".". kept, when
  // given, is used and refilled in place of the thread's KeptParentScope.
  int Resolve(const std::string& path, const RootPosixPtr& posix, KeptParent* kept = nullptr);

  int dir() const { return held_ ? held_->fd : borrowed_; }
  const std::string& name() const { return name_; }
  // The directory part of the path as given ("/" for a name directly below
  // the root).
  const std::string& dir_path() const { return dir_path_; }
  // "/proc/self/fd/<dir>/<name>": the same entry for a call that takes only
  // a path (the kernel resolves the descriptor, then the one name).
  std::string ProcPath() const;
  // "/proc/<pid>/fd/<dir>/<name>", the same for a command this process runs
  // and waits for.
  std::string ProcPathForChild() const;
  // Who besides root could have put what is at name() (see the contract):
  // 0 with *writers (valid while this object or the kept directory lives),
  // or the negative errno of the walk that asked (-ESTALE when it ends on
  // another directory than the one reached). A directory named through
  // "/proc/self/fd/<n>" counts as anyone's.
  int Writers(const NameWriters** writers) const;
  // Who besides root could have put the object found at name() (fd, O_PATH
  // will do, which st describes) there: as Writers, except that in a
  // sticky directory a directory owned by root or by the sticky
  // directory's owner that no one else may write adds no one but that
  // owner (root's mktemp -d directory in /tmp is root's alone).
  int WritersOf(int fd, const struct stat& st, const NameWriters** writers) const;

 private:
  std::shared_ptr<HeldDescriptor> held_;
  int borrowed_ = -1;
  std::string name_;
  std::string dir_path_;
};

// The object path names, the last name followed under the rule too (a
// link there is walked): an O_PATH descriptor in *fd (the caller closes it
// through posix) and its fstat in *st. With follow_last false a link at
// the last name is pinned itself.
int PinObject(const std::string& path, const RootPosixPtr& posix, bool follow_last, int* fd,
              struct stat* st);

// What path names with every link on the way and at its end resolved, as
// realpath gives it, but walked from "/" on descriptors under the rule above:
// 0 and the path walked in *resolved, or a negative errno (-ELOOP for a link
// the rule refuses, with its ERROR line; -ENOENT for a name missing).
int ResolvePathUnderRule(const std::string& path, std::string* resolved);

// True for "/proc/self/fd/<n>" exactly (no name below it).
bool IsDescriptorPath(const std::string& path);

// Keeps, for the calling thread and while it lives, the directory walked
// last. Scopes nest: an inner one uses the outer one's directory.
class KeptParentScope {
 public:
  KeptParentScope();
  ~KeptParentScope();
  KeptParentScope(const KeptParentScope&) = delete;
  KeptParentScope& operator=(const KeptParentScope&) = delete;

 private:
  bool outermost_ = false;
};

}  // namespace utils
