// The handler's construction, the paths it derives, the upgrade lock, the
// agent control script, and the deployment methods.
#include "vxa/bootstrap_agent.h"

#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include "metrics/metric_types.h"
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
constexpr char kPackageRecordName[] = "package_uploads";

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

}  // namespace

std::vector<BootstrapAgentHandler::ProgramTarget> BootstrapAgentHandler::ProgramTargets(
    const DeployBackupAgentRequest& request) const {
  std::vector<ProgramTarget> targets = {{options_.bin_dir + "/" + kAgentBinaryName, true, 0744}};
  for (auto& target : SapProgramTargets(request, options_)) {
    targets.push_back({std::move(target.first), target.second, 0755});
  }
  targets.push_back({OracleAgentBinaryPath(options_), request.__isset.oracle_binary, 0755});
  return targets;
}

std::vector<std::string> BootstrapAgentHandler::ProgramPaths() const {
  std::vector<std::string> paths;
  for (ProgramTarget& target : ProgramTargets(DeployBackupAgentRequest())) {
    paths.push_back(std::move(target.path));
  }
  return paths;
}

BootstrapAgentHandler::BootstrapAgentHandler(const BootstrapAgentOptions& options)
    : options_(options),
      uploads_(ProgramPaths()),
      packages_(options_.conf_dir + "/" + kPackageRecordName) {}

BootstrapAgentHandler::~BootstrapAgentHandler() = default;

std::string BootstrapAgentHandler::GetUpgradeLockFilePath() const {
  return utils::UpgradeLockFilePath(options_.conf_dir);
}

std::string BootstrapAgentHandler::GetAgentControlScriptPath() const {
  return options_.conf_dir + "/../" + kAgentControlScriptName;
}

utils::Status BootstrapAgentHandler::ControlBackupAgent(const std::string& op) const {
  // The script stops and starts host_agent, which may then outlive this
  // call: its output goes into a file of its own beside the log.
  int wait_status = 0;
  int r = utils::misc::RunWithOutputFile({GetAgentControlScriptPath(), op}, "agent_control",
                                         &wait_status);
  if (r == 0) {
    r = WIFSIGNALED(wait_status) ? -WTERMSIG(wait_status) : -WEXITSTATUS(wait_status);
  } else {
    r = -1;
  }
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
    {
      // The programs written whole supersede their uploads, which no write
      // may be adding to meanwhile.
      const auto locks = uploads_.LockAll();
      s = ReplaceProgramFile(request.agent_binary, options_.bin_dir + "/" + kAgentBinaryName,
                             0744);
      if (!s.ok()) return s;
      uploads_.Forget(options_.bin_dir + "/" + kAgentBinaryName);
      s = upgradeSapAgentBinaries(request, options_);
      for (const auto& target : SapProgramTargets(request, options_)) {
        if (!target.second) continue;
        // Programs written before a failure took their uploads too.
        if (s.ok()) {
          uploads_.Forget(target.first);
        } else {
          uploads_.NoteDiscard(target.first);
        }
      }
      if (!s.ok()) return s;
    }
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
    return packages_.Prepare(request);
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
  // A program's bytes go to its upload, which the deploy installs, and a
  // prepared package file's to its own; the request itself is passed on as
  // it came.
  const std::string* program = uploads_.ProgramFor(request.file_path);
  utils::Status status;
  if (program != nullptr) {
    status = uploads_.Write(*program, request, timer);
  } else if (!packages_.Write(request, timer, &status)) {
    status = BackupAgentUtils::HandleWriteHelper(nullptr, request, std::move(timer),
                                                 Dependencies::Get()->fs, nullptr);
  }
  response.status = status.ToCommonStatus();
}

void BootstrapAgentHandler::deployBackupAgentV1(DeployBackupAgentResponse& response,
                                                const DeployBackupAgentRequest& request) {
  utils::ScopedProfileContext context(request.context);
  CLOG(INFO) << "Received deployBackupAgentV1 request";
  // What was uploaded when the request came is what it may install; the
  // wait for the lock may be long.
  const ProgramUploads::Note note = uploads_.TakeNote();
  const auto run = [&]() -> utils::Status {
    UpgradeLock lock(GetUpgradeLockFilePath());
    utils::Status s = lock.Acquire();
    if (!s.ok()) return s;
    s = DeployUploadedPrograms(request, note, &response);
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

utils::Status BootstrapAgentHandler::DeployUploadedPrograms(const DeployBackupAgentRequest& request,
                                                            const ProgramUploads::Note& note,
                                                            DeployBackupAgentResponse* response) {
  // No write to a program runs from here to its install, and none starts.
  const auto locks = uploads_.LockAll();
  for (const ProgramTarget& target : ProgramTargets(request)) {
    if (!target.concerned) continue;
    utils::Status s = uploads_.ReadyForDeploy(target.path, note);
    if (!s.ok()) return s;
  }
  // A program uploaded for this deploy waits beside its path; the checks
  // look at it, and they all go into place together at the end.
  const std::string agent = ProgramToCheck(options_.bin_dir + "/" + kAgentBinaryName);
  bool exists = false;
  errno = 0;
  const int r = utils::filesystem::Exists(agent, &exists);
  if (r != 0 || !exists) {
    const char msg[] = "Backup agent binary does not exist on the host";
    CLOG(ERROR) << msg << ": " << SystemErrorText();
    return utils::Status::FromErrnoExcepshun(r, msg);
  }
  utils::Status s = WriteFlagFile(request, options_.conf_dir + "/" + kFlagFileName);
  if (!s.ok()) return s;
  const int e = SetProgramMode(agent, 0744);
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
    response->__set_has_deployed_oracle_binary(deployed);
  }
  return InstallUploadedPrograms(request, note);
}

utils::Status BootstrapAgentHandler::InstallUploadedPrograms(const DeployBackupAgentRequest& request,
                                                             const ProgramUploads::Note& note) {
  for (const ProgramTarget& target : ProgramTargets(request)) {
    if (!target.concerned) {
      uploads_.DiscardUnconcerned(target.path, note);
      continue;
    }
    utils::Status s = InstallStagedProgram(target.path, target.mode);
    if (!s.ok()) return s;
  }
  return utils::Status::OK();
}

void BootstrapAgentHandler::DiscardUnfinishedUploads() {
  uploads_.DiscardUnfinishedUploads();
  packages_.Load();
}

void BootstrapAgentHandler::deployNuvexBackupAgent(DeployBackupAgentResponse& response,
                                                   const DeployBackupAgentRequest& request) {
  utils::ScopedProfileContext context(request.context);
  CLOG(INFO) << "Received deployNuvexBackupAgent request";
  utils::Status::FromGenericExcepshun("Request not supported.")
      .SetAndLogCommonStatus(&response.status, true);
}

}  // namespace vxa
