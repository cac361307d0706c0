// Metadata helpers of vxa::BackupAgentUtils: stat and disk statistics of a
// path, modification times, restore of owner, mode, attributes and times,
// owner changes by name and whole-file writes.
#include "vxa/backup_agent_utils.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "utils/access_acl.h"
#include "utils/file_rewrite.h"
#include "utils/filesystem.h"
#include "utils/log.h"
#include "utils/random.h"
#include "utils/root_path.h"
#include "utils/stringutils.h"
#include "vxa/backup_agent_utils_found.h"
#include "vxa/operation_latency_utils.h"

namespace vxa {

const char BackupAgentUtils::error_status_message[] = "Error status: ";
const char BackupAgentUtils::kCifsAttrName[] = "system.cifs_acl";
const char BackupAgentUtils::kUuidFileName[] = "uuid";
const char BackupAgentUtils::kAgentVersionFileName[] = "agent_version";

namespace {

constexpr unsigned kFileTypeMask = 0xF000;
// File capabilities, which a chown clears.
constexpr char kCapabilityAttrName[] = "security.capability";
constexpr char kAccessAclAttrName[] = "system.posix_acl_access";
constexpr unsigned kSymlinkType = 0xA000;

bool IsSymlinkMode(uint32_t mode) { return (mode & kFileTypeMask) == kSymlinkType; }

std::string ErrText(int error) { return std::strerror(error < 0 ? -error : error); }

// errno after a failed call, as a negative value (never 0).
int NegErrno() { return errno > 0 ? -errno : -EIO; }

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

size_t LookupBufferSize(int name, size_t fallback) {
  const long n = ::sysconf(name);
  return n <= 0 ? fallback : static_cast<size_t>(n);
}

// The entry at a path, pinned: opened with O_PATH|O_NOFOLLOW (a final link
// is the link itself) and checked with fstat, so that what is checked is
// what is changed. Every change goes through the pinned descriptor, never
// the name again, so it reaches exactly the pinned object whatever is put
// at the path or above it meanwhile: anything but a link through Target(),
// the descriptor's /proc name; a link's owner and times by fchownat and
// utimensat on the descriptor itself (AT_EMPTY_PATH, AT_SYMLINK_NOFOLLOW)
// and its attributes through the /proc name (setxattr there acts on the
// link the descriptor holds; fsetxattr refuses an O_PATH descriptor). A
// link's mode is never touched.
class PinnedEntry {
 public:
  PinnedEntry(const BackupAgentUtils::FsPtr& fs, const std::string& path)
      : fs_(fs), path_(utils::filesystem::StripTrailingSlashes(path)) {
    error_ = fs_->Open(path_, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, &fd_);
    if (error_ != 0) {
      fd_ = -1;
      return;
    }
    owned_ = true;
    error_ = fs_->FStat(fd_, &st_);
  }
  // An entry the caller already holds open (not closed here).
  PinnedEntry(const BackupAgentUtils::FsPtr& fs, const std::string& path, int fd)
      : fs_(fs), path_(utils::filesystem::StripTrailingSlashes(path)), fd_(fd) {
    error_ = fs_->FStat(fd_, &st_);
  }
  ~PinnedEntry() {
    if (owned_) fs_->Close(fd_);
  }
  PinnedEntry(const PinnedEntry&) = delete;
  PinnedEntry& operator=(const PinnedEntry&) = delete;

  int error() const { return error_; }
  int fd() const { return fd_; }
  const struct stat& st() const { return st_; }
  bool is_link() const { return S_ISLNK(st_.st_mode); }
  const std::string& path() const { return path_; }
  std::string Target() const { return "/proc/self/fd/" + std::to_string(fd_); }

  int SetTimes(int64_t mtime, int64_t atime) const;
  int SetOwner(unsigned uid, unsigned gid) const {
    if (!is_link()) return fs_->Chown(Target(), uid, gid);
    if (fs_->GetPosix()->fchownat(fd_, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
      return NegErrno();
    }
    return 0;
  }
  // -ELOOP for a link: its mode is not changed.
  int SetMode(unsigned mode) const { return is_link() ? -ELOOP : fs_->Chmod(Target(), mode); }
  int SetXAttr(const std::string& name, const std::string& value) const {
    return fs_->SetXAttr(Target(), name, value);
  }

 private:
  BackupAgentUtils::FsPtr fs_;
  std::string path_;
  int fd_ = -1;
  bool owned_ = false;
  int error_ = 0;
  struct stat st_ {};
};

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::string TimeErrorMessage(const std::string& path, int error, int64_t mtime) {
  return "Unable to set mtime for " + path + ". Error: " + ErrText(error) +
         ". mtime: " + std::to_string(mtime);
}

int PinnedEntry::SetTimes(int64_t mtime, int64_t atime) const {
  if (is_link()) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(atime > 0 ? atime : NowSeconds());
    times[0].tv_nsec = 0;
    times[1].tv_sec = static_cast<time_t>(mtime > 0 ? mtime : NowSeconds());
    times[1].tv_nsec = 0;
    if (fs_->GetPosix()->utimensat(fd_, "", times, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0) {
      return 0;
    }
    const int r = NegErrno();
    return r == -ENOSYS ? 0 : r;
  }
  struct utimbuf times;
  times.modtime = static_cast<time_t>(mtime > 0 ? mtime : NowSeconds());
  times.actime = static_cast<time_t>(atime > 0 ? atime : NowSeconds());
  return fs_->Utime(Target(), times);
}

utils::Status OpenFailure(const std::string& path, int r) {
  const std::string msg = "Unable to open " + path + " to change its metadata. Error: " +
                          ErrText(r);
  CLOG(ERROR) << msg;
  return utils::Status::FromErrnoExcepshun(r, msg);
}

// The rule of what root finds at a name (vxa/backup_agent_utils_found.h)
// for the pinned entry, before a metadata call changes it: OK, or the
// refusal naming it (logged).
utils::Status JudgeFound(const BackupAgentUtils::FsPtr& fs, const PinnedEntry& entry,
                         const FoundOwner& owner) {
  utils::WalkedParent parent;
  int r = parent.Resolve(entry.path(), fs->GetPosix());
  std::string why;
  if (r == 0) {
    r = MayChangeFound(parent, entry.fd(), entry.st(), entry.path(), owner, &why);
  } else {
    why = ErrText(r);
  }
  if (r == 0) return utils::Status::OK();
  const std::string msg = "Not changing the metadata of " +
                          utils::ShowControlBytes(entry.path(), 512) + ": " + why;
  CLOG(ERROR) << msg;
  return utils::Status::FromErrnoExcepshun(r, msg);
}

}  // namespace

int BackupAgentUtils::GetStatForPath(const std::string& path, struct stat* st, FsPtr fs) {
  if (path.empty()) return -ENOENT;
  return fs->Stat(path, st);
}

utils::Status BackupAgentUtils::GetMtime(const std::string& path, uint64_t* mtime, FsPtr fs,
                                         OpLatencies* op_latencies) {
  struct stat st;
  const auto start = std::chrono::steady_clock::now();
  const int r = fs->LStat(path, &st);
  const auto end = std::chrono::steady_clock::now();
  RecordLatency(op_latencies, FilesystemOperations::KERNEL_LSTAT,
                std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1000);
  if (r != 0) {
    return utils::Status::FromErrnoExcepshun(r, "Cannot get mtime for file " + path);
  }
  *mtime = static_cast<uint64_t>(st.st_mtime);
  return utils::Status::OK();
}

int BackupAgentUtils::GetDiskStatsForPath(const std::string& path, struct statvfs* st,
                                          FsPtr fs) {
  std::string current = path;
  while (true) {
    if (current.empty()) return -ENOENT;
    const int r = fs->GetDiskStats(current, st);
    if (r != -ENOENT) return r;
    const size_t slash = current.rfind('/');
    if (slash == std::string::npos) return -ENOENT;
    const std::string parent = slash == 0 ? "/" : current.substr(0, slash);
    if (parent == current) return -ENOENT;
    CLOG(INFO) << "Path " << current << " is not found. Trying parent " << parent;
    current = parent;
  }
}

std::string BackupAgentUtils::FormatErrorStatusMessage(int error) {
  return std::string(error_status_message) + ErrText(error);
}

bool BackupAgentUtils::IsRetryableError(int error) { return error == EAGAIN || error == -EAGAIN; }

utils::Status BackupAgentUtils::GetGroupIdFromGroupName(const std::string& group_name,
                                                        uint32_t* gid) {
  const size_t size = LookupBufferSize(_SC_GETGR_R_SIZE_MAX, 1024);
  Buffer buf(static_cast<char*>(std::malloc(size)));
  if (!buf) {
    const std::string msg = "Failed to allocate buffer to read group";
    CLOG(ERROR) << msg;
    return utils::Status::FromErrnoExcepshun(NegErrno(), msg);
  }
  struct group grp;
  struct group* found = nullptr;
  const int r = ::getgrnam_r(group_name.c_str(), &grp, buf.get(), size, &found);
  if (found != nullptr) {
    *gid = grp.gr_gid;
    return utils::Status::OK();
  }
  const std::string msg = r != 0 ? "getgrnam_r failed for " + group_name + " with error " +
                                       std::to_string(r)
                                 : "Group not found: " + group_name;
  CLOG(ERROR) << msg;
  // The lookup reports its error as the result; a group that does not exist
  // reports none (stored as -1).
  return utils::Status::FromErrnoExcepshun(r > 0 ? -r : -1, msg);
}

utils::Status BackupAgentUtils::SetTime(const std::string& path, int64_t mtime, int64_t atime,
                                        FsPtr fs) {
  if (mtime == 0 && atime == 0) return utils::Status::OK();
  const PinnedEntry entry(fs, path);
  if (entry.error() == 0) {
    utils::Status judged = JudgeFound(fs, entry, FoundOwner::None());
    if (!judged.ok()) return judged;
  }
  const int r = entry.error() != 0 ? entry.error() : entry.SetTimes(mtime, atime);
  if (r != 0) {
    const std::string msg = TimeErrorMessage(path, r, mtime);
    CLOG(ERROR) << msg;
    return utils::Status::FromErrnoExcepshun(r, msg);
  }
  return utils::Status::OK();
}

utils::Status BackupAgentUtils::SetTimeOnUnixSymlink(const std::string& path, int64_t mtime,
                                                     int64_t atime, FsPtr fs) {
  if (mtime == 0 && atime == 0) return utils::Status::OK();
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(atime > 0 ? atime : NowSeconds());
  times[0].tv_nsec = 0;
  times[1].tv_sec = static_cast<time_t>(mtime > 0 ? mtime : NowSeconds());
  times[1].tv_nsec = 0;
  const int r = fs->Utimensat(path, times);
  if (r != 0 && r != -ENOSYS) {
    const std::string msg = TimeErrorMessage(path, r, mtime);
    CLOG(ERROR) << msg;
    return utils::Status::FromErrnoExcepshun(r, msg);
  }
  return utils::Status::OK();
}

utils::Status BackupAgentUtils::SetStat(const RestoreStatRequest& request, FsPtr fs) {
  const PinnedEntry entry(fs, request.path);
  if (entry.error() != 0) return OpenFailure(request.path, entry.error());
  utils::Status judged = JudgeFound(fs, entry, FoundOwner::OfRecord(request.stat));
  if (!judged.ok()) return judged;
  utils::Status set = SetStatOnEntry(request, &entry);
  // Its record landed: the descriptor a prepare made the file with is let go.
  if (set.ok()) MadeObjects::Process().Release(entry.path());
  return set;
}

utils::Status BackupAgentUtils::SetStatOnDescriptor(const RestoreStatRequest& request, int fd,
                                                    FsPtr fs) {
  const PinnedEntry entry(fs, request.path, fd);
  if (entry.error() != 0) return OpenFailure(request.path, entry.error());
  return SetStatOnEntry(request, &entry);
}

utils::Status BackupAgentUtils::SetStatOnEntry(const RestoreStatRequest& request,
                                               const void* pinned) {
  const PinnedEntry& entry = *static_cast<const PinnedEntry*>(pinned);
  const std::string& path = request.path;
  const utils::Stat& stat = request.stat;
  const bool has_acl = stat.__isset.acl;
  const bool has_linux = has_acl && stat.acl.__isset.linux;
  const utils::LinuxAcl& lacl = stat.acl.linux;
  // Whatever the record says, an entry that is a link on disk is treated as
  // one: neither its target's times nor its mode may be set through it.
  const bool is_link =
      (has_linux && IsSymlinkMode(static_cast<uint32_t>(lacl.mode))) || entry.is_link();

  // The record lands in an order that never opens the object early: its
  // attributes (the access ACL among them) while it is still root's and
  // private, then the owner, then the mode with its set-ID bits (a chown
  // clears them), the file capabilities after the owner (a chown clears
  // them too), the times last.
  // The access ACL sets the mode's bits from its entries: where the
  // record's mode follows, it is set with its group class (the mask) and
  // others emptied, so that it never opens the object; the mode, set after
  // the owner, gives them the record's bits back. An ACL that cannot be so
  // closed is set as it is and the object closed again at once.
  const bool mode_follows = has_linux && !is_link;
  bool acl_set_open = false;
  const auto set_attributes = [&](bool capabilities) {
    if (!request.__isset.xattrs) return;
    for (const auto& item : request.xattrs) {
      if ((item.first == kCapabilityAttrName) != capabilities) continue;
      // The agent's own mark of what it made is never taken from a record.
      if (item.first == MadeObjects::kMarkName) {
        CLOG(WARNING) << "Not restoring the attribute " << item.first << " of " << path;
        continue;
      }
      std::string value = item.second;
      const bool acl = item.first == kAccessAclAttrName;
      const bool closed = acl && mode_follows && utils::CloseAclGroupAndOthers(&value);
      const int r = entry.SetXAttr(item.first, value);
      if (r == 0 && acl && !closed) acl_set_open = true;
      if (r == 0 || r == -ENOSYS) continue;
      CLOG(WARNING) << "Setxattr failed for " << path << ". Errno: " << r
                    << ". Error: " << ErrText(r) << ". Attr: " << item.first;
    }
  };
  set_attributes(false);
  if (acl_set_open && mode_follows) {
    (void)entry.SetMode(S_ISDIR(entry.st().st_mode) ? 0700 : 0600);
  }

  utils::Status owner_status = utils::Status::OK();
  bool owner_set = true;
  if (has_acl) {
    bool go_on = true;
    if (has_linux && lacl.uid >= 0) {
      const int r =
          entry.SetOwner(static_cast<unsigned>(lacl.uid), static_cast<unsigned>(lacl.gid));
      if (r < 0) {
        const std::string msg = "Chown failed for " + path + ". Error: " + ErrText(r) +
                                ". UID: " + std::to_string(lacl.uid) +
                                ". GID: " + std::to_string(lacl.gid);
        CLOG(ERROR) << msg;
        owner_status = utils::Status::FromErrnoExcepshun(r, msg);
        go_on = false;
        owner_set = false;
      }
    }
    if (go_on && has_linux) {
      if (is_link) {
        if (!IsSymlinkMode(static_cast<uint32_t>(lacl.mode))) {
          CLOG(WARNING) << "Not changing the mode of " << path << ": it is a symbolic link";
        }
      } else {
        const int r = entry.SetMode(static_cast<unsigned>(lacl.mode));
        if (r < 0) {
          const std::string msg = "Chmod failed for " + path + ". Error: " + ErrText(r) +
                                  ". Mode: " + std::to_string(lacl.mode);
          CLOG(ERROR) << msg;
          owner_status = utils::Status::FromErrnoExcepshun(r, msg);
          go_on = false;
        }
      }
    }
    if (go_on) {
      std::string descriptor;
      if (stat.acl.__isset.windows) {
        descriptor = stat.acl.windows.sec_desc_string;
      } else if (has_linux && lacl.__isset.cifs_attr) {
        descriptor = lacl.cifs_attr;
      }
      if (!descriptor.empty()) {
        const int r = entry.SetXAttr(kCifsAttrName, descriptor);
        if (r != 0) {
          const std::string msg = "Setxattr failed for " + path + ". Errno: " +
                                  std::to_string(r) + ". Error: " + ErrText(r) +
                                  ". Attr: " + kCifsAttrName;
          CLOG(ERROR) << msg;
          owner_status = utils::Status::FromErrnoExcepshun(r, msg);
        }
      }
    }
  }
  // Capabilities given to a file whose owner did not land would be root's.
  if (owner_set) set_attributes(true);

  const int64_t atime = stat.__isset.atime ? stat.atime : 0;
  utils::Status time_status = utils::Status::OK();
  if (stat.mtime != 0 || atime != 0) {
    const int r = entry.SetTimes(stat.mtime, atime);
    if (r != 0) {
      const std::string msg = TimeErrorMessage(path, r, stat.mtime);
      CLOG(ERROR) << msg;
      time_status = utils::Status::FromErrnoExcepshun(r, msg);
    }
  }

  return owner_status.ok() ? time_status : owner_status;
}

utils::Status BackupAgentUtils::UpdateLinuxPathPermissions(const std::string& path,
                                                           const std::string& user_name,
                                                           const std::string& group_name,
                                                           uint32_t mode, FsPtr fs) {
  const size_t size = LookupBufferSize(_SC_GETPW_R_SIZE_MAX, 16384);
  Buffer buf(static_cast<char*>(std::malloc(size)));
  if (!buf) {
    const std::string msg = "Failed to allocate buffer to read pwd";
    CLOG(ERROR) << msg;
    return utils::Status::FromErrnoExcepshun(NegErrno(), msg);
  }
  struct passwd pwd;
  struct passwd* found = nullptr;
  const int r = ::getpwnam_r(user_name.c_str(), &pwd, buf.get(), size, &found);
  if (found == nullptr) {
    const std::string msg = r != 0 ? "getpwnam_r failed for " + user_name + " with error " +
                                         std::to_string(r)
                                   : "User not found: " + user_name;
    CLOG(ERROR) << msg;
    return utils::Status::FromErrnoExcepshun(r > 0 ? -r : -1, msg);
  }
  const uint32_t uid = pwd.pw_uid;
  uint32_t gid = pwd.pw_gid;
  buf.reset();
  if (!group_name.empty()) {
    utils::Status s = GetGroupIdFromGroupName(group_name, &gid);
    if (!s.ok()) return s;
  }
  const PinnedEntry entry(fs, path);
  if (entry.error() != 0) return OpenFailure(path, entry.error());
  utils::Status judged = JudgeFound(fs, entry, FoundOwner::Of(uid));
  if (!judged.ok()) return judged;
  const int c = entry.SetOwner(uid, gid);
  if (c < 0) {
    const std::string msg = "Chown failed for " + path + ". Error: " + ErrText(c) +
                            ". UID: " + std::to_string(uid) + ". GID: " + std::to_string(gid);
    CLOG(ERROR) << msg;
    return utils::Status::FromErrnoExcepshun(c, msg);
  }
  if (IsSymlinkMode(mode)) return utils::Status::OK();
  if (entry.is_link()) {
    CLOG(WARNING) << "Not changing the mode of " << path << ": it is a symbolic link";
    return utils::Status::OK();
  }
  const int m = entry.SetMode(mode);
  if (m < 0) {
    const std::string msg = "Chmod failed for " + path + ". Error: " + ErrText(m) +
                            ". Mode: " + std::to_string(mode);
    CLOG(ERROR) << msg;
    return utils::Status::FromErrnoExcepshun(m, msg);
  }
  return utils::Status::OK();
}

utils::Status BackupAgentUtils::UpdateLinuxPathPermissions(const std::string& path,
                                                           const std::string& user_name,
                                                           uint32_t mode, FsPtr fs) {
  return UpdateLinuxPathPermissions(path, user_name, "", mode, fs);
}

int BackupAgentUtils::ChmodNoFollow(const std::string& path, unsigned mode, FsPtr fs,
                                    std::string* refused) {
  const PinnedEntry entry(fs, path);
  if (entry.error() != 0) return entry.error();
  if (entry.is_link()) return entry.SetMode(mode);
  const utils::Status judged = JudgeFound(fs, entry, FoundOwner::None());
  if (!judged.ok()) {
    if (refused != nullptr) *refused = judged.Message();
    return judged.GetErrnoCode();
  }
  return entry.SetMode(mode);
}

utils::Status BackupAgentUtils::WriteStringToFile(const std::string& content,
                                                  const std::string& path, uint32_t mode,
                                                  FsPtr fs) {
  utils::filesystem::RewriteOptions options;
  options.mode = mode & 07777;
  const int r = utils::filesystem::RewriteFile(path, content, options, fs.get());
  if (r != 0) {
    const std::string msg = "Unable to write file: " + path + ", errno " + std::to_string(-r);
    CPLOGE(ERROR, r) << msg;
    return utils::Status::FromErrnoExcepshun(r, msg);
  }
  return utils::Status::OK();
}

}  // namespace vxa
