// deployAgentPackage: runs the agent package's upgrader under a time-out.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/common.h"
#include "utils/exec_program.h"
#include "utils/filesystem_interface.h"
#include "utils/log.h"
#include "utils/root_path.h"
#include "utils/trusted_path.h"
#include "utils/unique_fd.h"
#include "utils/stringutils.h"
#include "utils/scoped_profile_context.h"
#include "utils/status.h"
#include "vxa/backup_agent_fileset_handler.h"
#include "vxa/backup_agent_flags.h"
#include "vxa/backup_agent_helper.h"
#include "vxa/bootstrap_agent_upload_files.h"

namespace vxa {

namespace {

constexpr char kTimeoutTool[] = "/usr/bin/timeout";
constexpr char kKillAfterSeconds[] = "60";
// The upgrader's output file beside the log: it stops host_agent and runs on.
constexpr char kUpgraderOutputName[] = "host_agent_upgrader";

// The upgrader's argument vector (program first).
std::vector<std::string> UpgraderArgv(const DeployAgentPackageRequest& request) {
  return {request.host_agent_upgrader_path,
          "--agent_package_path",
          request.host_agent_package_path,
          "--job_id",
          request.job_id,
          "--os_pkg_type",
          std::to_string(static_cast<int32_t>(request.os_pkg_type)),
          "--old_agent_version",
          request.old_agent_version,
          "--new_agent_version",
          request.new_agent_version,
          "--logtostderr"};
}

// OK when path (the role's file of the request) is a regular file of this
// process's user with one link, in a directory whose writers kept from "/"
// by the path routine's walk are root alone, and writable by no one else
// (mode bits and access ACL); else the status that names it.
// boot_agent puts an uploaded package or upgrader at its name, as its own,
// only once every byte of it came, so anything else there is not a whole
// upload; and since no one else can change that directory, what is checked
// here is what the time-out tool then runs by the same path.
utils::Status CheckPackageFile(const char* role, const std::string& path,
                               utils::filesystem::FileSystemInterface* fs) {
  const std::shared_ptr<::filesystem::PosixInterface> posix = fs->GetPosix();
  utils::WalkedParent parent;
  std::string why;
  int r = upload_files::RootOnlyParent(path, posix, &parent, &why);
  if (r == -EPERM) {
    why = "is in a directory another user may change: " + why;
  } else if (r != 0) {
    why = "is missing: " + why;
  } else {
    struct stat st;
    utils::PathTrustResult trust;
    utils::PathTrustPolicy root_only;
    root_only.owners = {0};
    utils::UniqueFd object(posix->openat(parent.dir(), parent.name().c_str(),
                                         O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
    if (object.get() < 0 || posix->fstat(object.get(), &st) != 0) {
      r = errno > 0 ? -errno : -EIO;
      why = std::string("is missing: ") + std::strerror(-r);
    } else if (!S_ISREG(st.st_mode)) {
      why = "is not a regular file";
      r = -EINVAL;
    } else if (st.st_uid != ::geteuid()) {
      why = "is owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
            std::to_string(::geteuid());
      r = -EPERM;
    } else if (st.st_nlink != 1) {
      why = "has " + std::to_string(st.st_nlink) + " links, not one";
      r = -EPERM;
    } else if ((r = utils::CheckTrustedComponent(object.get(), st, path, root_only, false,
                                                 &trust)) != 0) {
      // Its bytes, not only its name, must be root's alone.
      why = "may be written by another user: " + trust.reason;
    } else {
      return utils::Status::OK();
    }
  }
  const std::string message = std::string("Not running the package upgrader: ") + role + " " +
                              utils::ShowControlBytes(path, 512) + " " + why;
  CLOG(ERROR) << message;
  return utils::Status::FromErrnoExcepshun(r, message);
}

}  // namespace

void BackupAgentFilesetHandler::deployAgentPackage(DeployAgentPackageResponse& response,
                                                   const DeployAgentPackageRequest& request) {
  utils::ScopedProfileContext profile(request.context);
  CLOG(INFO) << "Received deployAgentPackage request";
  for (const auto& file : {std::make_pair("the upgrader", &request.host_agent_upgrader_path),
                           std::make_pair("the agent package", &request.host_agent_package_path)}) {
    const utils::Status s = CheckPackageFile(file.first, *file.second, helper_->file_system.get());
    if (!s.ok()) {
      s.SetAndLogCommonStatus(&response.status, true);
      return;
    }
  }

  const std::vector<std::string> upgrader = UpgraderArgv(request);
  const std::string command = platform::ArgvToString(upgrader);
  // The upgrader always runs under the time-out tool, also with no time-out
  // (0 disables it there): the tool reports a program it cannot find or run
  // as 127 or 126, as a shell would. Every value is one argument word.
  const uint32_t seconds = FLAGS_timeout_sec > 0 ? static_cast<uint32_t>(FLAGS_timeout_sec) : 0;
  std::vector<std::string> argv = {kTimeoutTool, "-k", kKillAfterSeconds,
                                   std::to_string(seconds)};
  argv.insert(argv.end(), upgrader.begin(), upgrader.end());
  // The upgrader stops host_agent and runs on: it writes into a file of its
  // own, never into a pipe this process reads; where the one beside the
  // log cannot be opened, into a root-only one in the configuration
  // directory, so that its reason outlives host_agent.
  int wait_status = 0;
  const int ran = utils::misc::RunWithOutputFile(argv, kUpgraderOutputName, &wait_status,
                                                 helper_->options.conf_dir);
  const int err = ran < 0 ? -ran : 0;
  const int result = ran < 0                   ? -1
                     : WIFSIGNALED(wait_status) ? WTERMSIG(wait_status)
                                                : WEXITSTATUS(wait_status);
  if (seconds != 0 && (result == 124 || result == 137)) {
    CLOG(ERROR) << "Command timed out: " << command;
  }

  if (result == 0) {
    utils::Status::OK().SetAndLogCommonStatus(&response.status, true);
    return;
  }
  const std::string message = "Failed to execute command " + command;
  CLOG(ERROR) << message << ": " << std::strerror(err) << " [" << err << "]";
  utils::Status::FromErrnoExcepshun(result, message).SetAndLogCommonStatus(&response.status, true);
}

}  // namespace vxa
