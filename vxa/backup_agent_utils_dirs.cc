// Directory and link helpers of vxa::BackupAgentUtils: create and delete a
// directory, replace an entry by a symbolic link, and Timed, through which
// every file-system call they make is timed into the caller's latency map.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "utils/filesystem.h"
#include "utils/log.h"
#include "vxa/backup_agent_utils.h"
#include "vxa/operation_latency_utils.h"

namespace vxa {

namespace {

// Mode of a directory this agent creates; a restore sets the recorded mode
// afterwards.
constexpr unsigned kDirectoryMode = 0755;

std::string ErrText(int error) { return std::strerror(error < 0 ? -error : error); }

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
  CLOG(INFO) << "Creating directory " << path;
  const int r = Timed(op_latencies, FilesystemOperations::KERNEL_MKDIR,
                      [&] { return fs->Mkdir(path, kDirectoryMode); });
  if (r == 0) {
    CLOG(INFO) << "Chmoding directory " << path << " to 0755";
    const int c = Timed(op_latencies, FilesystemOperations::KERNEL_CHMOD,
                        [&] { return fs->Chmod(path, kDirectoryMode); });
    if (c != 0) {
      const std::string msg = "Chmod failed for " + path + ". Error: " + ErrText(c);
      CLOG(ERROR) << msg;
      return utils::Status::FromErrnoExcepshun(c, msg);
    }
    return utils::Status::OK();
  }
  if (r == -EEXIST && !fail_if_exists) {
    // Stat follows a link, so a link to a directory is accepted; nothing is
    // changed through it.
    struct stat st;
    const int s = fs->Stat(path, &st);
    if (s == 0 && S_ISDIR(st.st_mode)) return utils::Status::OK();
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
