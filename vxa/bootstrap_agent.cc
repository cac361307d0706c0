// The handler's construction, the paths it derives, the upgrade lock, the
// agent control script, and the deployment methods.
#include "vxa/bootstrap_agent.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include "metrics/metric_types.h"
#include "platform/os.h"
#include "platform/system_info.h"
#include "utils/exec_program.h"
#include "utils/filesystem.h"
#include "utils/log.h"
#include "utils/scoped_profile_context.h"
#include "utils/upgrade_lock.h"
#include "vxa/backup_agent_utils.h"
#include "vxa/dependencies.h"
#include "vxa/oracle_agent_upgrade.h"
#include "vxa/sap_agent_upgrade.h"

namespace vxa {

using utils::UpgradeLock;

namespace {

// The text of the current errno.
std::string SystemErrorText() { return strerror(errno); }

constexpr char kAgentControlScriptName[] = "agent_ctl.sh";
constexpr char kFlagFileName[] = "agent_flags.conf";
constexpr char kVersionFileName[] = "agent_version";
constexpr char kAgentBinaryName[] = "host_agent";

// Writes a configuration file the way the deploys do; a failure is logged by
// the write routine.
utils::Status WriteConfigFile(const std::string& content, const std::string& path, unsigned mode) {
  return BackupAgentUtils::WriteStringToFile(content, path, mode,
                                             Dependencies::Get()->fs);
}

utils::Status WriteFlagFile(const DeployBackupAgentRequest& request, const std::string& path) {
  utils::Status s = WriteConfigFile(request.agent_parameters, path, 0744);
  if (!s.ok()) CLOG(ERROR) << "Cannot write to " << path << " " << s.ToFullString();
  return s;
}

// Creates path empty with mode 0755 and tries to reserve length bytes.
utils::Status CreatePackageFile(const std::string& path, int64_t length) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return utils::Status::FromErrnoExcepshun(-1, "Failed to create " + path);
  if (os_fallocate(fd, 0, 0, length) != 0) CLOG(ERROR) << "Failed to pre allocate " << path;
  ::close(fd);
  return utils::Status::OK();
}

}  // namespace

std::vector<std::pair<std::string, bool>> BootstrapAgentHandler::ProgramTargets(
    const DeployBackupAgentRequest& request) const {
  std::vector<std::pair<std::string, bool>> targets = {
      {options_.bin_dir + "/" + kAgentBinaryName, true}};
  for (auto& target : SapProgramTargets(request, options_)) targets.push_back(std::move(target));
  targets.emplace_back(OracleAgentBinaryPath(options_), request.__isset.oracle_binary);
  return targets;
}

std::string BootstrapAgentHandler::UploadPath(const std::string& path) const {
  const std::string named = utils::filesystem::NormalizePath(path);
  for (const auto& target : ProgramTargets(DeployBackupAgentRequest())) {
    if (utils::filesystem::NormalizePath(target.first) == named) {
      return StagedProgramPath(target.first);
    }
  }
  return path;
}

BootstrapAgentHandler::BootstrapAgentHandler(const BootstrapAgentOptions& options)
    : options_(options) {}

BootstrapAgentHandler::~BootstrapAgentHandler() = default;

std::string BootstrapAgentHandler::GetUpgradeLockFilePath() const {
  return utils::UpgradeLockFilePath(options_.conf_dir);
}

std::string BootstrapAgentHandler::GetAgentControlScriptPath() const {
  return options_.conf_dir + "/../" + kAgentControlScriptName;
}

utils::Status BootstrapAgentHandler::ControlBackupAgent(const std::string& op) const {
  const int r = utils::misc::ForkAndExecAndWait({GetAgentControlScriptPath(), op});
  if (r == 0) return utils::Status::OK();
  return utils::Status::FromErrnoExcepshun(r, "Unable to " + op + " backup agent.");
}

void BootstrapAgentHandler::deployBackupAgent(DeployBackupAgentResponse& response,
                                              const DeployBackupAgentRequest& request) {
  utils::ScopedProfileContext context(request.context);
  CLOG(INFO) << "Received deployBackupAgent request";
  const auto run = [&]() -> utils::Status {
    UpgradeLock lock(GetUpgradeLockFilePath());
    utils::Status s = lock.Acquire();
    if (!s.ok()) return s;
    s = ControlBackupAgent(platform::GetAgentStopCommand());
    if (!s.ok()) return s;
    s = WriteFlagFile(request, options_.conf_dir + "/" + kFlagFileName);
    if (!s.ok()) return s;
    s = ReplaceProgramFile(request.agent_binary, options_.bin_dir + "/" + kAgentBinaryName, 0744);
    if (!s.ok()) return s;
    s = upgradeSapAgentBinaries(request, options_);
    if (!s.ok()) return s;
    // The version file does not decide the deploy; its write logs a failure.
    WriteConfigFile(request.agent_version, options_.conf_dir + "/" + kVersionFileName, 0644);
    return ControlBackupAgent("start");
  };
  const utils::Status status = run();
  if (status.ok()) {
    utils::Status::SetAndLogResponseOK(&response);
  } else {
    status.SetAndLogCommonStatus(&response.status, true);
  }
}

void BootstrapAgentHandler::prepareDeployVxaPackage(PrepareDeployVxaPackageResponse& response,
                                                    const PrepareDeployVxaPackageRequest& request) {
  utils::ScopedProfileContext context(request.context);
  CLOG(INFO) << "Received prepareDeployVxaPackage request";
  const auto run = [&]() -> utils::Status {
    if (::access(request.dest_temp_dir.c_str(), W_OK) != 0) {
      return utils::Status::FromErrnoExcepshun(
          -1, "Do not have permission to write to " + request.dest_temp_dir);
    }
    utils::Status s = CreatePackageFile(request.dest_temp_dir + request.dest_package_name,
                                        request.dest_package_len);
    if (!s.ok()) return s;
    return CreatePackageFile(request.dest_temp_dir + request.dest_upgrader_name,
                             request.dest_upgrader_len);
  };
  run().SetAndLogCommonStatus(&response.status, true);
}

void BootstrapAgentHandler::handleWrite(WriteResponse& response, const WriteRequest& request) {
  utils::ScopedProfileContext context(request.context);
  if (request.context.__isset.verbose_level && request.context.verbose_level != 0) {
    WriteRequest copy = request;
    for (utils::FileExtent& extent : copy.extents_data) extent.data.clear();
    CLOG(INFO) << "Received " << typeid(WriteRequest).name() << " request " << copy;
  }
  auto timer = std::make_shared<metrics::Timer>();
  const std::string upload_path = UploadPath(request.file_path);
  utils::Status status;
  if (upload_path == request.file_path) {
    status = BackupAgentUtils::HandleWriteHelper(nullptr, request, timer, Dependencies::Get()->fs,
                                                 nullptr);
  } else {
    // A program: its upload goes to the staging file the deploy installs.
    // The first write of an upload makes that file even when the peer,
    // writing over an installed program, did not ask for a new file.
    WriteRequest staged = request;
    staged.file_path = upload_path;
    struct stat st;
    if (Dependencies::Get()->fs->LStat(upload_path, &st) != 0) staged.create_new = true;
    status = BackupAgentUtils::HandleWriteHelper(nullptr, staged, timer, Dependencies::Get()->fs,
                                                 nullptr);
  }
  response.status = status.ToCommonStatus();
}

void BootstrapAgentHandler::deployBackupAgentV1(DeployBackupAgentResponse& response,
                                                const DeployBackupAgentRequest& request) {
  utils::ScopedProfileContext context(request.context);
  CLOG(INFO) << "Received deployBackupAgentV1 request";
  const auto& fs = Dependencies::Get()->fs;
  const auto run = [&]() -> utils::Status {
    UpgradeLock lock(GetUpgradeLockFilePath());
    utils::Status s = lock.Acquire();
    if (!s.ok()) return s;
    // The programs uploaded for this deploy are staged beside their paths;
    // the checks look at them, and they go into place together at the end.
    const std::string agent = ProgramToCheck(options_.bin_dir + "/" + kAgentBinaryName);
    bool exists = false;
    errno = 0;
    const int r = utils::filesystem::Exists(agent, &exists);
    if (r != 0 || !exists) {
      const char msg[] = "Backup agent binary does not exist on the host";
      CLOG(ERROR) << msg << ": " << SystemErrorText();
      return utils::Status::FromErrnoExcepshun(r, msg);
    }
    s = WriteFlagFile(request, options_.conf_dir + "/" + kFlagFileName);
    if (!s.ok()) return s;
    const int e = fs->Chmod(agent, 0744);
    if (e != 0) {
      const char msg[] = "Failed to set backup agent binary permissions.";
      CLOG(ERROR) << msg << ": " << strerror(-e);
      return utils::Status::FromErrnoExcepshun(e, msg);
    }
    s = VerifySapAgentBinaries(request, options_);
    if (!s.ok()) return s;
    if (request.__isset.oracle_binary) {
      bool deployed = false;
      s = VerifyOracleAgentBinary(request, options_, &deployed);
      if (!s.ok()) return s;
      response.__set_has_deployed_oracle_binary(deployed);
    }
    s = InstallUploadedPrograms(request);
    if (!s.ok()) return s;
    WriteConfigFile(request.agent_version, options_.conf_dir + "/" + kVersionFileName, 0644);
    return ControlBackupAgent("start");
  };
  const utils::Status status = run();
  if (status.ok()) {
    utils::Status::SetAndLogResponseOK(&response);
  } else {
    status.SetAndLogCommonStatus(&response.status, true);
  }
}

utils::Status BootstrapAgentHandler::InstallUploadedPrograms(
    const DeployBackupAgentRequest& request) const {
  for (const auto& target : ProgramTargets(request)) {
    if (!target.second) {
      DiscardStagedProgram(target.first);
      continue;
    }
    utils::Status s = InstallStagedProgram(target.first);
    if (!s.ok()) return s;
  }
  return utils::Status::OK();
}

void BootstrapAgentHandler::deployNuvexBackupAgent(DeployBackupAgentResponse& response,
                                                   const DeployBackupAgentRequest& request) {
  utils::ScopedProfileContext context(request.context);
  CLOG(INFO) << "Received deployNuvexBackupAgent request";
  utils::Status::FromGenericExcepshun("Request not supported.")
      .SetAndLogCommonStatus(&response.status, true);
}

}  // namespace vxa
