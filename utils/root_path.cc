// The path routine of root's file operations: the link rule, the walk of a
// path's directory part and the directory kept between items of a bulk
// request.
#include "utils/root_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <cerrno>

#include "utils/filesystem.h"
#include "utils/identity.h"
#include "utils/log.h"
#include "utils/stringutils.h"

namespace utils {
namespace {

// How much of a path another user chose an ERROR line quotes.
constexpr size_t kShownPathBytes = 512;
constexpr char kSelfFd[] = "/proc/self/fd/";

int Fail(int err) {
  errno = err;
  return -err;
}

// Why the link may not be followed, or "" when no one but root and the
// owner of what it reaches could have made, changed or moved it into the
// path: its owner, its directory's owner and everyone kept before it are
// root or that owner.
std::string WhyNotFollowed(const PathTrustLink& link) {
  const uid_t reached_owner = link.reached.st_uid;
  const auto trusted = [reached_owner](uid_t uid) { return uid == 0 || uid == reached_owner; };
  if (!trusted(link.link.st_uid) || !trusted(link.directory.st_uid)) {
    return "someone other than the owner of what it reaches could have made or changed it";
  }
  const auto moved = [](const PathTrustWriter& by, const char* who) {
    return ShowControlBytes(by.where, kShownPathBytes) + " " + DescribeWriter(by) + ", " + who +
           " could have moved " + ShowControlBytes(by.moved, kShownPathBytes) + " there";
  };
  if (link.anyone) return moved(link.anyone_by, "so anyone");
  for (const PathTrustWriter& by : link.writers) {
    if (!trusted(by.uid)) return moved(by, "who");
  }
  return "";
}

int DecideLink(const std::string& path, const PathTrustLink& link, PathTrustResult* result) {
  const std::string why = link.magic ? "" : WhyNotFollowed(link);
  if (!link.magic && why.empty()) return 0;
  // Names are looked up only for a refusal.
  result->reason = "the symbolic link " + ShowControlBytes(link.where, kShownPathBytes) +
                   " is owned by " + UserName(link.link.st_uid) + ", its directory by " +
                   UserName(link.directory.st_uid);
  if (link.magic) {
    result->reason += ": it is a magic link of /proc, which names what a process holds rather "
                      "than what its text says";
  } else {
    result->reason += " and what it leads to by " + UserName(link.reached.st_uid) + ": " + why;
  }
  CLOG(ERROR) << "Refusing " << ShowControlBytes(path, kShownPathBytes) << ": "
              << result->reason;
  return -ELOOP;
}

// n when path is "/proc/self/fd/<n>" (digits only, no leading zero).
bool DescriptorNumber(const std::string& path, int* n) {
  const size_t prefix = sizeof(kSelfFd) - 1;
  if (path.size() <= prefix || path.compare(0, prefix, kSelfFd) != 0) return false;
  if (path.size() - prefix > 9 || (path[prefix] == '0' && path.size() - prefix > 1)) return false;
  int value = 0;
  for (size_t i = prefix; i < path.size(); ++i) {
    if (path[i] < '0' || path[i] > '9') return false;
    value = value * 10 + (path[i] - '0');
  }
  *n = value;
  return true;
}

// The walk of path from "/" under the rule; *fd an O_PATH descriptor of
// what it names (the C library's, closed by the caller through the layer).
// shown: the path a refusal names, that of the whole operation. writers,
// when given, gets who could have changed what the path names.
int WalkPath(const std::string& path, const std::string& shown, int* fd, struct stat* st,
             std::shared_ptr<const NameWriters>* writers = nullptr) {
  PathTrustResult result;
  UniqueFd object;
  const int r = WalkTrustedPath(path, RootLinkPolicy(shown), &result, &object);
  if (r != 0) return Fail(-r);
  *fd = object.release();
  if (st != nullptr) *st = result.final_stat;
  if (writers != nullptr) {
    auto kept = std::make_shared<NameWriters>();
    for (const PathTrustWriter& by : result.writers) kept->users.push_back(by.uid);
    kept->anyone = result.anyone;
    if (result.anyone) {
      kept->by = result.anyone_by;
    } else if (!result.writers.empty()) {
      kept->by = result.writers.front();
    }
    if (result.sticky_end) {
      auto entry = std::make_shared<NameWriters>();
      for (const PathTrustWriter& by : result.entry_writers) entry->users.push_back(by.uid);
      entry->anyone = result.entry_anyone;
      if (result.entry_anyone) {
        entry->by = result.entry_anyone_by;
      } else if (!result.entry_writers.empty()) {
        entry->by = result.entry_writers.front();
      }
      kept->sticky_entry = std::move(entry);
      kept->dir_owner = result.final_stat.st_uid;
    }
    *writers = std::move(kept);
  }
  return 0;
}

// An O_PATH descriptor of the directory dir_path (of the path shown) names;
// *writers filled when the walk was taken (left empty on the fast path).
int OpenDirectoryPart(const std::string& dir_path, const std::string& shown,
                      const RootPosixPtr& posix, int* fd,
                      std::shared_ptr<const NameWriters>* writers) {
  *fd = posix->openat2(AT_FDCWD, dir_path.c_str(), O_PATH | O_DIRECTORY, RESOLVE_NO_SYMLINKS);
  if (*fd >= 0) return 0;
  const int err = errno;
  // A link on the way, or no openat2 here: the walk decides.
  if (err != ELOOP && err != ENOSYS && err != EPERM && err != EINVAL && err != E2BIG) {
    return Fail(err);
  }
  struct stat st;
  const int r = WalkPath(dir_path, shown, fd, &st, writers);
  if (r != 0) return r;
  if (!S_ISDIR(st.st_mode)) {
    posix->close(*fd);
    *fd = -1;
    return Fail(ENOTDIR);
  }
  return 0;
}

// The directory a thread's active KeptParentScope keeps.
thread_local bool scope_active = false;
thread_local KeptParent scope_kept;

}  // namespace

PathTrustPolicy RootLinkPolicy(const std::string& path) {
  PathTrustPolicy policy;
  policy.check_components = false;
  policy.link_rule = [path](const PathTrustLink& link, PathTrustResult* result) {
    return DecideLink(path, link, result);
  };
  return policy;
}

HeldDescriptor::~HeldDescriptor() {
  if (fd >= 0) posix->close(fd);
}

bool IsDescriptorPath(const std::string& path) {
  int n = 0;
  return DescriptorNumber(path, &n);
}

void KeptParent::Clear() {
  dir_.reset();
  dir_path_.clear();
  posix_ = nullptr;
}

int WalkedParent::Resolve(const std::string& given, const RootPosixPtr& posix,
                          KeptParent* kept) {
  held_.reset();
  borrowed_ = -1;
  name_.clear();
  dir_path_.clear();
  if (given.empty()) return Fail(ENOENT);
  if (given[0] != '/') return Fail(EINVAL);
  const std::string path = filesystem::StripTrailingSlashes(given);
  if (path == "/") {
    dir_path_ = "/";
    name_ = ".";
  } else {
    const size_t slash = path.rfind('/');
    dir_path_ = slash == 0 ? "/" : path.substr(0, slash);
    name_ = path.substr(slash + 1);
  }
  int n = 0;
  if (name_ != "." && name_ != ".." && DescriptorNumber(dir_path_, &n)) {
    borrowed_ = n;
    return 0;
  }
  if (kept == nullptr && scope_active) kept = &scope_kept;
  if (kept != nullptr && kept->dir_ && kept->posix_ == posix.get() &&
      kept->dir_path_ == dir_path_) {
    held_ = kept->dir_;
    return 0;
  }
  int fd = -1;
  std::shared_ptr<const NameWriters> writers;
  const int r = OpenDirectoryPart(dir_path_, given, posix, &fd, &writers);
  if (r != 0) return r;
  held_ = std::make_shared<HeldDescriptor>(posix, fd);
  held_->writers = std::move(writers);
  if (kept != nullptr) {
    kept->posix_ = posix.get();
    kept->dir_path_ = dir_path_;
    kept->dir_ = held_;
  }
  return 0;
}

std::string WalkedParent::ProcPath() const {
  return kSelfFd + std::to_string(dir()) + "/" + name_;
}

std::string WalkedParent::ProcPathForChild() const {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(dir()) + "/" + name_;
}

int WalkedParent::Writers(const NameWriters** writers) const {
  *writers = nullptr;
  if (!held_) {
    // A directory this process names by a descriptor: who could change it
    // is not known here, so anyone could.
    thread_local NameWriters unknown;
    unknown = NameWriters();
    unknown.anyone = true;
    unknown.by.why = PathTrustWriter::Why::kOthers;
    unknown.by.where = dir_path_;
    *writers = &unknown;
    return 0;
  }
  if (!held_->writers) {
    // The walk of the directory part, which must end on the directory
    // reached: another one there now means someone changed the path.
    int fd = -1;
    struct stat walked;
    std::shared_ptr<const NameWriters> found;
    const int r = WalkPath(dir_path_, dir_path_, &fd, &walked, &found);
    if (r != 0) return r;
    ::close(fd);
    struct stat reached;
    if (held_->posix->fstat(held_->fd, &reached) != 0) return Fail(errno != 0 ? errno : EIO);
    if (reached.st_dev != walked.st_dev || reached.st_ino != walked.st_ino) return Fail(ESTALE);
    held_->writers = std::move(found);
  }
  *writers = held_->writers.get();
  return 0;
}

int WalkedParent::WritersOf(int fd, const struct stat& st, const NameWriters** writers) const {
  const int r = Writers(writers);
  if (r != 0 || !(*writers)->sticky_entry) return r;
  bool alone = false;
  if (StickyEntryOfOwners(fd, st, (*writers)->dir_owner, &alone) == 0 && alone) {
    *writers = (*writers)->sticky_entry.get();
  }
  return 0;
}

bool NameWriters::SoleUser(uid_t* uid) const {
  if (anyone || users.size() != 1) return false;
  *uid = users.front();
  return true;
}

std::string NameWriters::Why() const {
  if (RootAlone()) return "";
  return ShowControlBytes(by.where, kShownPathBytes) + " " + DescribeWriter(by);
}

int PinObject(const std::string& path, const RootPosixPtr& posix, bool follow_last, int* fd,
              struct stat* st) {
  *fd = -1;
  if (IsDescriptorPath(path)) {
    *fd = posix->open(path.c_str(), O_PATH);
  } else {
    WalkedParent parent;
    const int r = parent.Resolve(path, posix);
    if (r != 0) return r;
    *fd = posix->openat(parent.dir(), parent.name().c_str(), O_PATH | O_NOFOLLOW, 0);
  }
  if (*fd < 0) return Fail(errno != 0 ? errno : EIO);
  if (posix->fstat(*fd, st) != 0) {
    const int err = errno != 0 ? errno : EIO;
    posix->close(*fd);
    *fd = -1;
    return Fail(err);
  }
  if (!follow_last || !S_ISLNK(st->st_mode)) return 0;
  posix->close(*fd);
  *fd = -1;
  return WalkPath(path, path, fd, st);
}

int ResolvePathUnderRule(const std::string& path, std::string* resolved) {
  if (path.empty() || path[0] != '/') return Fail(path.empty() ? ENOENT : EINVAL);
  PathTrustResult result;
  const int r = CheckPathTrust(path, RootLinkPolicy(path), &result);
  if (r != 0) return Fail(-r);
  *resolved = result.resolved;
  return 0;
}

KeptParentScope::KeptParentScope() {
  if (scope_active) return;
  scope_active = true;
  outermost_ = true;
}

KeptParentScope::~KeptParentScope() {
  if (!outermost_) return;
  scope_kept.Clear();
  scope_active = false;
}

}  // namespace utils
