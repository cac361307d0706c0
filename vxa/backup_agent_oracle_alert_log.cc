// The alert-log copy and the dNFS calls of the Oracle handler.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "utils/file_rewrite.h"
#include "utils/scoped_profile_context.h"
#include "utils/stringutils.h"
#include "utils/unique_fd.h"
#include "utils/untrusted_open.h"
#include "vxa/backup_agent_oracle.h"
#include "vxa/backup_agent_oracle_internal.h"

namespace vxa {

using namespace oracle_handler;

namespace {

constexpr char kNameCharacters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.:+$#@";

bool IsPlainName(const std::string& name) {
  return name.find_first_not_of(kNameCharacters) == std::string::npos;
}

utils::Status Failure(const std::string& sentence) {
  CLOG(ERROR) << sentence;
  return utils::Status::FromGenericExcepshun(sentence);
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

utils::Status CopyAlertLogTail(const std::string& trace_dir, const std::string& sid,
                               const std::string& job_id, int64_t count,
                               const std::string& target_dir,
                               utils::filesystem::FileSystemInterface* fs) {
  if (count < 0) {
    return Failure("Number of bytes to copy from the alert log can not be negative: " +
                   std::to_string(count));
  }
  if (!IsPlainName(sid) || !IsPlainName(job_id)) {
    return Failure(
        "Instance SID and job id may hold only letters, digits and _-.:+$#@ while copying "
        "Oracle alert logs");
  }
  const std::string log_name = "alert_" + sid + ".log";
  const std::string source = trace_dir + "/" + log_name;
  const std::string target = target_dir + "alert_" + sid + "_" + job_id + ".log";
  CLOG(INFO) << "Copying alert logs from " << source << " to " << target;

  const auto size_failure = [&source](int error) {
    return Failure("Failed to get the file size of the alert log file " + source +
                   ", errno = " + std::to_string(error));
  };
  // The log is opened inside the directory it was found in, and only when
  // it is a regular file of the directory's owner: what is checked is what
  // is read, and no FIFO or device there is ever opened.
  utils::UniqueFd dir(
      ::open(trace_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
  if (dir.get() < 0) return size_failure(errno);
  struct stat dir_st;
  if (::fstat(dir.get(), &dir_st) != 0) return size_failure(errno);
  utils::UntrustedOpenRule rule;
  rule.accept = [&dir_st](const struct stat& st, std::string* why) {
    if (dir_st.st_uid != 0 && st.st_uid == dir_st.st_uid) return 0;
    *why = "owned by uid " + std::to_string(st.st_uid) + ", its trace directory by uid " +
           std::to_string(dir_st.st_uid);
    return -EPERM;
  };
  utils::UntrustedFile log;
  const int opened = utils::OpenUntrustedFileAt(dir.get(), log_name, source, rule, &log);
  if (log.step == utils::UntrustedOpenStep::kNotRegular ||
      log.step == utils::UntrustedOpenStep::kRefused) {
    return Failure("Alert log file " + source +
                   " is not a regular file owned by the owner of its trace directory");
  }
  if (opened != 0) return size_failure(-opened);
  const int64_t size = log.st.st_size;

  int r = fs->CreateDirectories(target_dir);
  if (r < 0) {
    return Failure("Failed to create directory " + target_dir + ", err = " + std::to_string(r));
  }
  utils::UniqueFd target_fd(::open(WithoutTrailingSlashes(target_dir).c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat target_st;
  if (target_fd.get() < 0 || ::fstat(target_fd.get(), &target_st) != 0 ||
      target_st.st_uid != ::geteuid()) {
    return Failure("Directory " + target_dir + " is not a directory owned by the agent");
  }

  const int64_t length = std::min(size, count);
  const int64_t offset = size - length;
  int64_t done = 0;
  const int fd = log.fd.get();
  const utils::filesystem::ChunkSource chunks = [fd, offset, length,
                                                 &done](char* buffer, size_t capacity) -> int64_t {
    const int64_t left = length - done;
    if (left == 0) return 0;
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, capacity));
    ssize_t got;
    do {
      got = ::pread(fd, buffer, want, offset + done);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return -errno;
    if (got == 0) return -EIO;  // the log shrank under the copy
    done += got;
    return got;
  };
  const char* failed_step = nullptr;
  utils::filesystem::RewriteOptions options;
  options.mode = 0600;
  options.failed_step = &failed_step;
  r = utils::filesystem::RewriteFileFromSource(target, chunks, options, fs);
  if (r < 0) {
    const std::string step = failed_step != nullptr ? failed_step : "";
    if (step == "source") {
      return Failure("Failed to read file " + source + ", err = " + std::to_string(r));
    }
    if (step == "open" || step == "attributes") {
      return Failure("Failed to create file " + target + ", err = " + std::to_string(r));
    }
    return Failure("Failed to copy alert logs to " + target + ", err = " + std::to_string(r));
  }
  return utils::Status::OK();
}

void BackupAgentOracleHandler::copyOracleAlertLogs(OracleCopyAlertLogsResponse& response,
                                                   const OracleCopyAlertLogsRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty()) {
    return Refuse(
        "As user can not be empty while copying Oracle alert logs to Velmor log directory",
        &response.status);
  }
  if (request.num_bytes_to_copy_oracle_alert_logs < 0) {
    return Refuse("Number of bytes to copy from the alert log can not be negative: " +
                      std::to_string(request.num_bytes_to_copy_oracle_alert_logs),
                  &response.status);
  }
  if (!IsPlainName(request.inst_sid) || !IsPlainName(request.job_id)) {
    return Refuse(
        "Instance SID and job id may hold only letters, digits and _-.:+$#@ while copying "
        "Oracle alert logs",
        &response.status);
  }
  std::string trace_dir;
  const utils::Status status = Agent(*helper_).GetAlertLogsDir(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, &trace_dir);
  if (!status.ok()) return Fail(status, &response.status);
  const utils::Status copied =
      CopyAlertLogTail(trace_dir, request.inst_sid, request.job_id,
                       request.num_bytes_to_copy_oracle_alert_logs, kOracleAlertLogsDir,
                       helper_->file_system.get());
  response.status = copied.ToCommonStatus();
}

void BackupAgentOracleHandler::getDnfsStatus(OracleDnfsStatusResponse& response,
                                             const OracleDnfsStatusRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  const std::string& path = request.dnfs_file_path;
  if (request.should_check_status_from_odm_binary) {
    bool enabled = false;
    const utils::Status status = Agent(*helper_).CheckDnfsStatusFromOdmBinary(path, &enabled);
    response.__set_dnfs_is_enabled(status.ok() && enabled);
    response.status = status.ToCommonStatus();
    return;
  }
  std::vector<std::string> names;
  const int r = helper_->file_system->ListDir(path, &names);
  if (r == -ENOENT) {
    CLOG(INFO) << "Directory " << path << " does not exist.";
    response.__set_dnfs_is_enabled(false);
    return AnswerOk(&response.status);
  }
  if (r != 0) return Refuse("Failed to check DNFS status on host from path: " + path,
                            &response.status);
  std::vector<std::string> shown;
  for (const std::string& name : names) shown.push_back(utils::ShowControlBytes(name, 256));
  CLOG(INFO) << "Directory " << path << " contains: " << utils::Join(shown, ",");
  response.__set_dnfs_is_enabled(!names.empty());
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::cleanupStaleDnfsMounts(
    OracleCleanupStaleDnfsMountsResponse& response,
    const OracleCleanupStaleDnfsMountsRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty()) {
    return Refuse("As user cannot be empty while cleaning stale DNFS mounts", &response.status);
  }
  if (request.mounts_to_cleanup.empty()) {
    // Nothing names the servers to look at: there is nothing to unmount.
    CLOG(INFO) << "No mounts given for the DNFS cleanup";
    return AnswerOk(&response.status);
  }
  const utils::Status status = Agent(*helper_).CleanupStaleDnfsMounts(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, request.mounts_to_cleanup);
  if (!status.ok()) return Fail(status, &response.status);
  std::string mounts;
  for (const std::string& mount : request.mounts_to_cleanup) mounts += mount + " ";
  CLOG(INFO) << "Successfully ran DNFS cleanup commands as user " << request.as_user
             << " with Oracle home " << request.oracle_home << " with instance SID "
             << request.inst_sid << " for mounts: " << mounts;
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::checkDnfsPackage(OracleCheckDnfsPackageResponse& response,
                                                const OracleCheckDnfsPackageRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty()) {
    return Refuse("As user cannot be empty while checking DNFS package", &response.status);
  }
  bool contains = false;
  const utils::Status status = Agent(*helper_).CheckDnfsPackage(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, &contains);
  if (!status.ok()) return Fail(status, &response.status);
  CLOG(INFO) << "Successfully ran DNFS package command as user " << request.as_user
             << " with Oracle home " << request.oracle_home << " with instance SID "
             << request.inst_sid;
  response.__set_contains_dnfs_package(contains);
  AnswerOk(&response.status);
}

}  // namespace vxa
