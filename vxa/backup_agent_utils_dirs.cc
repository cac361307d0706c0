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
#include "utils/root_path.h"
#include "vxa/backup_agent_utils.h"
#include "vxa/operation_latency_utils.h"

namespace vxa {

namespace {

// Mode of a directory this agent creates; a restore sets the recorded mode
// afterwards.
constexpr unsigned kDirectoryMode = 0755;

std::string ErrText(int error) { return std::strerror(error < 0 ? -error : error); }

// errno after a failed call, as a negative value (never 0).
int NegErrno() { return errno > 0 ? -errno : -EIO; }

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
                                                      utils::UniqueFd* entry) {
  CLOG(INFO) << "Creating directory " << path;
  const std::shared_ptr<::filesystem::PosixInterface> posix = fs->GetPosix();
  // One walk serves the mkdir and every change after it, so they all land
  // in the directory the new one was made in.
  utils::WalkedParent parent;
  const int r = Timed(op_latencies, FilesystemOperations::KERNEL_MKDIR, [&] {
    const int w = parent.Resolve(path, posix);
    if (w != 0) return w;
    return posix->mkdirat(parent.dir(), parent.name().c_str(), kDirectoryMode) == 0 ? 0
                                                                                      : NegErrno();
  });
  if (r == 0) {
    // The directory just made, opened by its name in that directory without
    // following a link and checked to be ours: its mode (and the caller's
    // owner) go on it, never on what the path names by then.
    utils::UniqueFd made(posix->openat(parent.dir(), parent.name().c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    struct stat st;
    int c = made.get() < 0 ? NegErrno() : 0;
    if (c == 0 && posix->fstat(made.get(), &st) != 0) c = NegErrno();
    if (c == 0 && st.st_uid != ::geteuid()) c = -EPERM;
    if (c != 0) {
      const std::string msg = "Cannot open the directory just made at " + path +
                              " as ours. Error: " + ErrText(c);
      CLOG(ERROR) << msg;
      return utils::Status::FromErrnoExcepshun(c, msg);
    }
    CLOG(INFO) << "Chmoding directory " << path << " to 0755";
    c = Timed(op_latencies, FilesystemOperations::KERNEL_CHMOD,
              [&] { return posix->fchmod(made.get(), kDirectoryMode) == 0 ? 0 : NegErrno(); });
    if (c != 0) {
      const std::string msg = "Chmod failed for " + path + ". Error: " + ErrText(c);
      CLOG(ERROR) << msg;
      return utils::Status::FromErrnoExcepshun(c, msg);
    }
    if (entry != nullptr) *entry = std::move(made);
    return utils::Status::OK();
  }
  if (r == -EEXIST && !fail_if_exists) {
    // The entry there, pinned without following a link. Stat follows a
    // link, so a link to a directory is accepted; nothing is changed
    // through it.
    utils::UniqueFd found(posix->openat(parent.dir(), parent.name().c_str(),
                                        O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
    struct stat st;
    int s = found.get() < 0 ? NegErrno() : 0;
    if (s == 0 && posix->fstat(found.get(), &st) != 0) s = NegErrno();
    if (s == 0 && S_ISLNK(st.st_mode)) s = fs->Stat(path, &st);
    if (s == 0 && S_ISDIR(st.st_mode)) {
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
  const int s = Timed(op_latencies, FilesystemOperations::KERNEL_SYMLINK,
                      [&] { return fs->SymLink(link_content, link_path); });
  if (s != 0) {
    const std::string msg = "Creating symlink failed from " + link_path + " to " +
                            link_content + " errorno: " + std::to_string(-s);
    CLOG(ERROR) << msg;
    return utils::Status::FromErrnoExcepshun(s, msg);
  }
  return utils::Status::OK();
}

}  // namespace vxa
