#include "vxa/oracle_agent_upgrade.h"

#include <string.h>

#include <cerrno>
#include <string>

#include "utils/filesystem.h"
#include "utils/log.h"
#include "vxa/backup_agent_utils.h"
#include "vxa/dependencies.h"
#include "vxa/sap_agent_upgrade.h"

namespace vxa {

const char kOracleBinaryName[] = "ora_helper";

std::string OracleAgentBinaryPath(const BootstrapAgentOptions& options) {
  return options.bin_dir + "/" + kOracleBinaryName;
}

utils::Status VerifyOracleAgentBinary(const DeployBackupAgentRequest& request,
                                      const BootstrapAgentOptions& options, bool* deployed) {
  *deployed = false;
  if (!request.__isset.oracle_binary) return utils::Status::OK();
  const std::string path = ProgramToCheck(OracleAgentBinaryPath(options));
  bool exists = false;
  errno = 0;
  const int r = utils::filesystem::Exists(path, &exists);
  if (r != 0 || !exists) {
    const char msg[] = "Oracle binary does not exist on the host";
    CLOG(ERROR) << msg << ": " << strerror(errno);
    return utils::Status::FromErrnoExcepshun(r, msg);
  }
  const int e = SetProgramMode(path, 0755);
  if (e != 0) {
    const char msg[] = "Failed to set oracle binary permissions.";
    CLOG(ERROR) << msg << ": " << strerror(-e);
    return utils::Status::FromErrnoExcepshun(e, msg);
  }
  *deployed = true;
  CLOG(INFO) << "Finished oracle binary upgrade";
  return utils::Status::OK();
}

utils::Status RemoveOracleAgentBinary(const BootstrapAgentOptions& options,
                                      RemoveAgentBinariesResponse* response) {
  const std::string path = OracleAgentBinaryPath(options);
  response->removed_binaries_path_map[kOracleBinaryName] = path;
  CLOG(INFO) << "Removing oracle binary " << path;
  DiscardStagedProgram(path);
  return BackupAgentUtils::ForceDeleteFile(path);
}

}  // namespace vxa
