// The file and directory calls of vxa::BackupAgentHandler.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/user_mgmt.h"
#include "utils/exec_program.h"
#include "utils/filesystem.h"
#include "utils/log.h"
#include "utils/root_path.h"
#include "utils/scoped_profile_context.h"
#include "utils/status.h"
#include "vxa/backup_agent_debug.h"
#include "vxa/backup_agent_flags.h"
#include "vxa/backup_agent_handler.h"
#include "vxa/backup_agent_helper.h"
#include "vxa/backup_agent_utils_found.h"
#include "vxa/operation_latency_utils.h"
#include "vxa/oracle/oracle_user_mgmt_impl.h"

namespace vxa {

namespace {

// The mode as the log texts show it: octal with a leading 0, at most seven
// characters.
std::string OctalMode(int32_t mode) {
  char text[8];
  std::snprintf(text, sizeof(text), "0%o", static_cast<unsigned>(mode));
  return text;
}

// The owner a chown request names, as the rule of what root finds at a
// name expects it: its user, by name or number, when there is one.
FoundOwner ExpectedOwnerOf(const ChownRemoteFileRequest& request) {
  if (!request.__isset.username || request.username.empty()) return FoundOwner::None();
  std::vector<char> buffer(16384);
  struct passwd record;
  struct passwd* found = nullptr;
  if (::getpwnam_r(request.username.c_str(), &record, buffer.data(), buffer.size(), &found) ==
          0 &&
      found != nullptr) {
    return FoundOwner::Of(found->pw_uid);
  }
  const std::string& name = request.username;
  if (name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) {
    return FoundOwner::None();
  }
  return FoundOwner::Of(static_cast<uid_t>(std::stoul(name)));
}

template <typename Request>
BackupAgentUtils::OpLatencies* LatencyMapOf(const Request& request,
                                            BackupAgentUtils::OpLatencies* map) {
  return request.__isset.collect_latencies && request.collect_latencies ? map : nullptr;
}

}  // namespace

void BackupAgentHandler::getStatForPath(StatForPathResponse& response,
                                        const StatForPathRequest& request) {
  utils::ScopedProfileContext context(request.context);
  struct stat st {};
  const int r = BackupAgentUtils::GetStatForPath(request.path, &st, helper_->file_system);
  if (r < 0) {
    const std::string message =
        "Failed to retrieve the stat for path " + request.path + " with errno " + std::to_string(r);
    response.status = utils::Status::FromErrnoExcepshun(r, message).ToCommonStatus();
    CLOG(ERROR) << message;
    return;
  }
  ::filesystem::Stat& out = response.st;
  out.stat_dev = static_cast<int16_t>(st.st_dev);
  out.stat_ino = static_cast<int64_t>(st.st_ino);
  out.stat_mode = static_cast<int32_t>(st.st_mode);
  out.stat_nlink = static_cast<int32_t>(st.st_nlink);
  out.stat_uid = static_cast<int32_t>(st.st_uid);
  out.stat_gid = static_cast<int32_t>(st.st_gid);
  out.stat_rdev = static_cast<int16_t>(st.st_rdev);
  out.stat_size = static_cast<int64_t>(st.st_size);
  out.stat_atime = static_cast<int64_t>(st.st_atime);
  out.stat_mtime = static_cast<int64_t>(st.st_mtime);
  out.stat_ctime = static_cast<int64_t>(st.st_ctime);
  out.stat_blksize = static_cast<int32_t>(st.st_blksize);
  out.stat_blocks = static_cast<int32_t>(st.st_blocks);
  CLOG(INFO) << "Retrieved stat for " << request.path;
  response.status = utils::Status::OK().ToCommonStatus();
}

void BackupAgentHandler::getDiskFreeStatsForPath(DiskFreeResponse& response,
                                                 const DiskFreeRequest& request) {
  utils::ScopedProfileContext context(request.context);
  struct statvfs st {};
  const int r =
      BackupAgentUtils::GetDiskStatsForPath(request.mount_path, &st, helper_->file_system);
  if (r < 0) {
    const std::string message = "Failed to get disk stats for path " + request.mount_path +
                                " with errno " + std::to_string(r);
    response.status = utils::Status::FromErrnoExcepshun(r, message).ToCommonStatus();
    CLOG(ERROR) << message;
    return;
  }
  const uint64_t fragment = st.f_frsize;
  response.total_size = static_cast<int64_t>(fragment * st.f_blocks);
  response.used_size = static_cast<int64_t>(fragment * (st.f_blocks - st.f_bfree));
  response.total_inodes = static_cast<int64_t>(st.f_files);
  response.used_inodes = static_cast<int64_t>(st.f_files - st.f_ffree);
  CLOG(INFO) << "Filesystem of path " << request.mount_path << " has"
             << " total_size " << response.total_size << " used_size " << response.used_size
             << " total_inodes " << response.total_inodes << " used_inodes "
             << response.used_inodes;
  response.status = utils::Status::OK().ToCommonStatus();
}

void BackupAgentHandler::chmodRemoteFile(ChmodRemoteFileResponse& response,
                                         const ChmodRemoteFileRequest& request) {
  utils::ScopedProfileContext context(request.context);
  const std::string mode = OctalMode(request.mode);
  // Never through a link at the path: a link there is an error (-ELOOP).
  std::string refused;
  const int r = BackupAgentUtils::ChmodNoFollow(
      request.absolute_path, static_cast<unsigned>(request.mode), helper_->file_system, &refused);
  if (r != 0) {
    std::string message = "Failed to change mode of " + request.absolute_path + " to " + mode +
                          ". Error: " + std::to_string(r);
    if (!refused.empty()) message += ". " + refused;
    CLOG(ERROR) << message;
    response.status = utils::Status::FromErrnoExcepshun(r, message).ToCommonStatus();
    return;
  }
  CLOG(INFO) << "Successfully changed mode of " << request.absolute_path << " to " << mode;
  response.status = utils::Status::OK().ToCommonStatus();
}

void BackupAgentHandler::chownRemoteFile(ChownRemoteFileResponse& response,
                                         const ChownRemoteFileRequest& request) {
  utils::ScopedProfileContext context(request.context);
  std::string owner;
  if (request.__isset.username) owner = request.username;
  if (request.__isset.group_name) {
    owner += ":" + request.group_name;
  } else if (!request.__isset.username) {
    owner = ":";
  }
  // The path's directory is walked under the path rule (a link another
  // user could have planted on the way fails the call) and the entry is
  // pinned there without following a link at its name. Where someone else
  // could have put it there it must already be the named user's (the one
  // such user's when the request names none) or made by this restore; chown
  // is then given the pinned entry by this process's descriptor of it, so it
  // changes exactly what was judged (a link there itself, never its target)
  // and resolves nothing another user can change. No shell reads the
  // operands, and "--" ends chown's options, so an owner beginning with "-"
  // stays an operand.
  const std::shared_ptr<::filesystem::PosixInterface> posix = helper_->file_system->GetPosix();
  utils::WalkedParent parent;
  utils::UniqueFd pinned;
  struct stat found {};
  std::string refused;
  int r = parent.Resolve(request.absolute_path, posix);
  if (r == 0) {
    pinned.reset(posix->openat(parent.dir(), parent.name().c_str(),
                               O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
    if (pinned.get() < 0) {
      r = errno > 0 ? -errno : -EIO;
      // Nothing there: the answer chown gives for it, its exit status 1.
      if (r == -ENOENT) r = 1;
    } else if (posix->fstat(pinned.get(), &found) != 0) {
      r = errno > 0 ? -errno : -EIO;
    }
  }
  if (r == 0) {
    r = MayChangeFound(parent, pinned.get(), found,
                       utils::filesystem::StripTrailingSlashes(request.absolute_path),
                       ExpectedOwnerOf(request), &refused);
  }
  if (r == 0) {
    const std::vector<std::string> argv = {
        tools_.chown, "--", owner,
        "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(pinned.get())};
    const uint32_t timeout = request.timeout > 0 ? static_cast<uint32_t>(request.timeout) : 0;
    r = utils::misc::SafeExecWithInputAndTimeout(argv, "", timeout);
  }
  if (r != 0) {
    std::string message = "Failed to change owner of " + request.absolute_path + " to " +
                          owner + ". Error: " + std::to_string(r);
    if (!refused.empty()) message += ". Not changing it: " + refused;
    CLOG(ERROR) << message;
    response.status = utils::Status::FromErrnoExcepshun(r, message).ToCommonStatus();
    return;
  }
  CLOG(INFO) << "Successfully changed owner of " << request.absolute_path << " to " << owner;
  response.status = utils::Status::OK().ToCommonStatus();
}

void BackupAgentHandler::setMtime(SetMtimeResponse& response, const SetMtimeRequest& request) {
  utils::ScopedProfileContext context(request.context);
  CLOG(INFO) << "Setting modify time for file" << request.file_path << " to " << request.m_time;
  // The full 64-bit time: dates past 2038 are kept.
  const utils::Status st =
      BackupAgentUtils::SetTime(request.file_path, request.m_time, 0, helper_->file_system);
  if (!st.ok()) {
    CLOG(ERROR) << "Failed to set mtime for log file " << request.file_path;
    response.status = st.ToCommonStatus();
    return;
  }
  response.status = utils::Status::OK().ToCommonStatus();
}

void BackupAgentHandler::writeStringToFile(WriteStringToFileResponse& response,
                                           const WriteStringToFileRequest& request) {
  utils::ScopedProfileContext context(request.context);
  response.status =
      BackupAgentUtils::WriteStringToFile(request.content, request.absolute_file_path,
                                          static_cast<uint32_t>(request.mode), helper_->file_system)
          .ToCommonStatus();
}

void BackupAgentHandler::deleteFile(DeleteFileResponse& response,
                                    const DeleteFileRequest& request) {
  utils::ScopedProfileContext context(request.context);
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
  const std::string& path = request.absolute_file_path;
  CLOG(INFO) << "Attempting to delete file " << path;
  const auto start = std::chrono::steady_clock::now();
  const int r = helper_->file_system->DeleteFile(path);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  RecordLatency(LatencyMapOf(request, &response.op_latencies),
                FilesystemOperations::KERNEL_DELETE_FILE,
                std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  if (r != 0) {
    const std::string message = "Failed to delete file " + path + ". Errno: " + std::to_string(r);
    CLOG(ERROR) << message;
    response.status = utils::Status::FromErrnoExcepshun(r, message).ToCommonStatus();
    return;
  }
  CLOG(INFO) << "Successfully deleted file " << path;
  response.status = utils::Status::OK().ToCommonStatus();
}

void BackupAgentHandler::createDirectory(CreateDirectoryResponse& response,
                                         const CreateDirectoryRequest& request) {
  utils::ScopedProfileContext context(request.context);
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::SmbParamRemovePassword());
  createDirectoryHelper(response, request);
}

void BackupAgentHandler::createDirectoryHelper(CreateDirectoryResponse& response,
                                               const CreateDirectoryRequest& request) {
  utils::ScopedProfileContext context(request.context);
  BackupAgentUtils::OpLatencies* latencies = LatencyMapOf(request, &response.op_latencies);
  if (request.__isset.smb_params) {
    CreateDirectoryUsingUserLevelSmb(response, request, latencies);
    return;
  }
  const std::string& path = request.absolute_path;
  // The owner is looked up first, as the Oracle code looks up its users (an
  // Oracle software owner is the usual one here): a directory already at
  // the path is given to them only when the rule of what root finds at a
  // name allows it. An unknown owner still fails only once the directory is
  // made, as it always did.
  struct passwd record {};
  utils::Status found = utils::Status::OK();
  if (request.__isset.owner) {
    found = oracle::OracleUserMgmtImpl(std::make_shared<user_mgmt::UserMgmtImpl>())
                .GetUserInfo(request.owner, &record);
  }
  const uid_t uid = record.pw_uid;
  const gid_t gid = record.pw_gid;
  const FoundOwner owner =
      request.__isset.owner && found.ok() ? FoundOwner::Of(uid) : FoundOwner::None();
  utils::UniqueFd entry;
  const utils::Status created = BackupAgentUtils::CreateDirectoryHelper(
      helper_->file_system, path, request.fail_if_already_exists, latencies, &entry, &owner);
  if (!created.ok()) {
    created.SetAndLogCommonStatus(&response.status, true);
    return;
  }
  if (request.__isset.owner) {
    if (!found.ok()) {
      CLOG(ERROR) << "Failed to get user info for " << request.owner;
      response.status =
          utils::Status::FromErrnoExcepshun(found.GetErrnoCode(), found.Message()).ToCommonStatus();
      return;
    }
    CLOG(INFO) << "Changing " << path << " directory owner to " << request.owner;
    // The entry made or found, through the descriptor the helper held on
    // it, never the name again and never the target of a symbolic link
    // there: an existing link that counts as the directory must not hand
    // its target to the new owner.
    if (helper_->file_system->GetPosix()->fchownat(entry.get(), "", uid, gid,
                                                   AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
      const std::string message =
          "Chown directory failed for " + path + " and owner is " + request.owner;
      response.status = utils::Status::FromErrnoExcepshun(-1, message).ToCommonStatus();
      CLOG(ERROR) << message;
      return;
    }
  }
  response.created_absolute_path = path;
  response.status = utils::Status::OK().ToCommonStatus();
}

void BackupAgentHandler::bulkCreateDirectory(BulkCreateDirectoryResponse& response,
                                             const BulkCreateDirectoryRequest& request) {
  utils::ScopedProfileContext context(request.context);
  if (BackupAgentDebug::IsVerbose(request.context)) {
    // The share password of every element is emptied in the logged copy.
    BulkCreateDirectoryRequest copy = request;
    for (auto& element : copy.requests) {
      if (element.__isset.smb_params) element.smb_params.credentials.password.clear();
    }
    BackupAgentDebug::printDebugRequest(copy, BackupAgentDebug::Identity());
  }
  // Consecutive elements in one directory share one walk of it.
  utils::KeptParentScope kept_parent;
  for (const auto& element : request.requests) {
    CreateDirectoryResponse one;
    createDirectoryHelper(one, element);
    response.responses.push_back(std::move(one));
  }
  response.status = utils::Status::OK().ToCommonStatus();
}

void BackupAgentHandler::deleteDirectory(DeleteDirectoryResponse& response,
                                         const DeleteDirectoryRequest& request) {
  utils::ScopedProfileContext context(request.context);
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::SmbParamRemovePassword());
  BackupAgentUtils::OpLatencies* latencies = LatencyMapOf(request, &response.op_latencies);
  if (request.__isset.smb_params) {
    DeleteDirectoryUsingUserLevelSmb(response, request, latencies);
    return;
  }
  BackupAgentUtils::DeleteDirectoryHelper(helper_->file_system, request.absolute_path,
                                          request.should_remove_all, request.suppress_logging,
                                          latencies)
      .SetAndLogCommonStatus(&response.status, true);
}

void BackupAgentHandler::mountFilesystem(MountFilesystemResponse& response,
                                         const MountFilesystemRequest& request) {
  utils::ScopedProfileContext context(request.context);
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
  BackupAgentUtils::MountFilesystemHelper(helper_->file_system, request.source, request.target,
                                          request.options, request.create_dir_if_not_exists, tools_)
      .SetAndLogCommonStatus(&response.status, true);
}

void BackupAgentHandler::unmountFilesystem(UnmountFilesystemResponse& response,
                                           const UnmountFilesystemRequest& request) {
  utils::ScopedProfileContext context(request.context);
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
  bool is_busy = false;
  const utils::Status st = BackupAgentUtils::UnmountFilesystemHelper(
      request.target, request.options, request.suppress_logging, FLAGS_enable_fuser_logging,
      &is_busy, tools_);
  response.is_busy = is_busy;
  st.SetAndLogCommonStatus(&response.status, true);
}

void BackupAgentHandler::CreateDirectoryUsingUserLevelSmb(CreateDirectoryResponse& response,
                                                          const CreateDirectoryRequest&,
                                                          BackupAgentUtils::OpLatencies*) {
  CLOG(ERROR) << "Smb Create Dir is not implemented for non-internal backup agent";
  response.status = utils::Status::UNIMPLEMENTED().ToCommonStatus();
}

void BackupAgentHandler::DeleteDirectoryUsingUserLevelSmb(DeleteDirectoryResponse& response,
                                                          const DeleteDirectoryRequest&,
                                                          BackupAgentUtils::OpLatencies*) {
  CLOG(ERROR) << "Smb Delete Dir is not implemented for non-internal backup agent";
  response.status = utils::Status::UNIMPLEMENTED().ToCommonStatus();
}

}  // namespace vxa
