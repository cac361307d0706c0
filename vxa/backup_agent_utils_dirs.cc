// Directory and link helpers of vxa::BackupAgentUtils: create and delete a
// directory, replace an entry by a symbolic link, and Timed, through which
// every file-system call they make is timed into the caller's latency map.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "utils/filesystem.h"
#include "utils/log.h"
#include "utils/identity.h"
#include "utils/root_path.h"
#include "utils/stringutils.h"
#include "vxa/backup_agent_utils.h"
#include "vxa/backup_agent_utils_found.h"
#include "vxa/operation_latency_utils.h"

namespace vxa {

namespace {

// Mode of a directory this agent creates in a tree only root can change, or
// for a named owner; a restore sets the recorded mode afterwards. Anywhere
// else a new directory without an owner stays as it was made (root's 0700,
// or the key mode where no birth time tells it apart) until its record.
constexpr unsigned kDirectoryMode = 0755;

std::string ErrText(int error) { return std::strerror(error < 0 ? -error : error); }

// errno after a failed call, as a negative value (never 0).
int NegErrno() { return errno > 0 ? -errno : -EIO; }

// Records the link just made at path (with content, made at or after
// since) as made for it in this restore, once it is checked to be that
// link: this process's, born since, holding that text. Anything else found
// there is not recorded, so the calls after this one will not take it.
void NoteMadeLink(const BackupAgentUtils::FsPtr& fs, const std::string& path,
                  const std::string& content, const struct timespec& since) {
  const std::shared_ptr<::filesystem::PosixInterface> posix = fs->GetPosix();
  utils::WalkedParent parent;
  if (parent.Resolve(path, posix) != 0) return;
  utils::UniqueFd pinned(
      posix->openat(parent.dir(), parent.name().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
  struct stat st;
  if (pinned.get() < 0 || posix->fstat(pinned.get(), &st) != 0 || !S_ISLNK(st.st_mode) ||
      st.st_uid != ::geteuid() || BornSince(pinned.get(), since) == 0) {
    return;
  }
  std::string text(content.size() + 1, '\0');
  const int64_t n = posix->readlinkat(pinned.get(), "", &text[0], text.size());
  if (n != static_cast<int64_t>(content.size()) || text.compare(0, content.size(), content) != 0) {
    return;
  }
  NoteMade(parent, pinned.get(), st, utils::filesystem::StripTrailingSlashes(path));
}

}  // namespace

int BackupAgentUtils::Timed(OpLatencies* op_latencies, FilesystemOperations::type op,
                            const std::function<int()>& call) {
  const auto start = std::chrono::steady_clock::now();
  const int r = call();
  const auto end = std::chrono::steady_clock::now();
  RecordLatency(op_latencies, op,
                std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1000);
  return r;
}

utils::Status BackupAgentUtils::CreateDirectoryHelper(FsPtr fs, const std::string& path,
                                                      bool fail_if_exists,
                                                      OpLatencies* op_latencies) {
  return CreateDirectoryHelper(fs, path, fail_if_exists, op_latencies, nullptr);
}

utils::Status BackupAgentUtils::CreateDirectoryHelper(FsPtr fs, const std::string& path,
                                                      bool fail_if_exists,
                                                      OpLatencies* op_latencies,
                                                      utils::UniqueFd* entry,
                                                      const FoundOwner* owner) {
  CLOG(INFO) << "Creating directory " << path;
  const std::shared_ptr<::filesystem::PosixInterface> posix = fs->GetPosix();
  const std::string name = utils::filesystem::StripTrailingSlashes(path);
  // One walk serves the mkdir and every change after it, so they all land
  // in the directory the new one was made in.
  utils::WalkedParent parent;
  utils::UniqueFd made;
  struct stat st;
  std::string refused;
  const int r = Timed(op_latencies, FilesystemOperations::KERNEL_MKDIR, [&] {
    const int w = parent.Resolve(path, posix);
    if (w != 0) return w;
    return MakeDirectoryAt(posix, parent, &made, &st, &refused);
  });
  if (r == 0) {
    // The directory just made, checked to be it: its mode (and the caller's
    // owner) go on its descriptor, never on what the path names by then.
    const bool open_now = (owner != nullptr && owner->named) || !OthersMayChange(parent);
    if (open_now) CLOG(INFO) << "Chmoding directory " << path << " to 0755";
    const int c =
        !open_now ? 0 : Timed(op_latencies, FilesystemOperations::KERNEL_CHMOD, [&] {
          return posix->fchmod(made.get(), kDirectoryMode) == 0 ? 0 : NegErrno();
        });
    if (c != 0) {
      const std::string msg = "Chmod failed for " + path + ". Error: " + ErrText(c);
      CLOG(ERROR) << msg;
      return utils::Status::FromErrnoExcepshun(c, msg);
    }
    NoteMade(parent, made.get(), st, name);
    if (entry != nullptr) *entry = std::move(made);
    return utils::Status::OK();
  }
  if (!refused.empty()) {
    const std::string msg = "Mkdir failed for " + utils::ShowControlBytes(path) + ": " +
                            refused + ". Error: " + ErrText(r);
    CLOG(ERROR) << msg;
    return utils::Status::FromErrnoExcepshun(r, msg);
  }
  if (r == -EEXIST && !fail_if_exists) {
    // The entry there, pinned without following a link. Stat follows a
    // link, so a link to a directory is accepted; nothing is changed
    // through it.
    utils::UniqueFd found(posix->openat(parent.dir(), parent.name().c_str(),
                                        O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
    struct stat own;
    int s = found.get() < 0 ? NegErrno() : 0;
    if (s == 0 && posix->fstat(found.get(), &own) != 0) s = NegErrno();
    st = own;
    if (s == 0 && S_ISLNK(st.st_mode)) s = fs->Stat(path, &st);
    if (s == 0 && S_ISDIR(st.st_mode)) {
      if (owner != nullptr && owner->named) {
        // What the caller then gives the owner must be theirs already, or
        // made by this restore, where someone else could have put it.
        std::string why;
        const int m = MayChangeFound(parent, found.get(), own, name, *owner, &why);
        if (m != 0) {
          const std::string msg = "Not giving " + utils::ShowControlBytes(path) + " to " +
                                  utils::UserName(owner->uid) + ": " + why;
          CLOG(ERROR) << msg;
          return utils::Status::FromErrnoExcepshun(m, msg);
        }
      }
      if (entry != nullptr) *entry = std::move(found);
      return utils::Status::OK();
    }
    const int e = s == 0 ? -ENOTDIR : s;
    const std::string msg = "Mkdir failed for " + path +
                            ": the entry there is not a directory. Error: " + ErrText(e);
    CLOG(ERROR) << msg;
    return utils::Status::FromErrnoExcepshun(e, msg);
  }
  const std::string ancestor =
      utils::filesystem::GetNearestExistingAncestor(path, fs->GetPosix());
  std::string link_text;
  if (r == -ELOOP && fs->ReadLink(ancestor, &link_text) != 0) link_text.clear();
  std::string msg = "Mkdir failed for " + path + ", nearest ancestor " + ancestor;
  if (!link_text.empty()) msg += " (link path: " + link_text + ")";
  msg += ". Error: " + ErrText(r);
  CLOG(ERROR) << msg;
  return utils::Status::FromErrnoExcepshun(r, msg);
}

utils::Status BackupAgentUtils::DeleteDirectoryHelper(FsPtr fs, const std::string& given_path,
                                                      bool remove_all, bool suppress_logging,
                                                      OpLatencies* op_latencies) {
  // With a trailing "/" the kernel would follow a link at the path: the
  // check and the removal both see the link itself.
  const std::string path = utils::filesystem::StripTrailingSlashes(given_path);
  struct stat st;
  const int r = Timed(op_latencies, FilesystemOperations::KERNEL_LSTAT,
                      [&] { return fs->LStat(path, &st); });
  if (r != 0) {
    const std::string msg = "Could not find directory " + path + ". Errno: " + std::to_string(r);
    CLOG_IF(ERROR, !suppress_logging) << msg;
    return utils::Status::FromErrnoExcepshun(r, msg);
  }
  if (!S_ISDIR(st.st_mode)) {
    const std::string msg = "Not a directory: " + path;
    CLOG_IF(ERROR, !suppress_logging) << msg;
    return utils::Status::FromGenericExcepshun(msg);
  }
  CLOG(INFO) << "Deleting directory " << path;
  const int d = remove_all ? Timed(op_latencies, FilesystemOperations::KERNEL_REMOVE_ALL,
                                   [&] { return fs->RemoveAll(path); })
                           : Timed(op_latencies, FilesystemOperations::KERNEL_DELETE_DIR,
                                   [&] { return fs->DeleteDirectory(path); });
  if (d != 0) {
    const std::string msg =
        "Failed to delete directory " + path + " . Errno: " + std::to_string(d);
    CLOG_IF(ERROR, !suppress_logging) << msg;
    return utils::Status::FromErrnoExcepshun(d, msg);
  }
  return utils::Status::OK();
}

utils::Status BackupAgentUtils::CreateSymlinkInternal(const std::string& link_path,
                                                      const std::string& link_content, FsPtr fs,
                                                      OpLatencies* op_latencies) {
  const int r = Timed(op_latencies, FilesystemOperations::KERNEL_DELETE_FILE,
                      [&] { return fs->DeleteFile(link_path); });
  if (r != 0 && r != -ENOENT) {
    const std::string msg =
        "Cannot remove existing file/link " + link_path + ". Errno: " + std::to_string(r);
    CLOG(ERROR) << msg;
    return utils::Status::FromErrnoExcepshun(r, msg);
  }
  const struct timespec since = FileSystemClockNow();
  const int s = Timed(op_latencies, FilesystemOperations::KERNEL_SYMLINK,
                      [&] { return fs->SymLink(link_content, link_path); });
  if (s != 0) {
    const std::string msg = "Creating symlink failed from " + link_path + " to " +
                            link_content + " errorno: " + std::to_string(-s);
    CLOG(ERROR) << msg;
    return utils::Status::FromErrnoExcepshun(s, msg);
  }
  NoteMadeLink(fs, link_path, link_content, since);
  return utils::Status::OK();
}

}  // namespace vxa
