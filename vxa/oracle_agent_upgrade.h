// Checking and removing the agent's Oracle query helper, bin_dir +
// "/ora_helper". The program is uploaded before a deploy
// (bootstrap_agent_uploads.h); a deploy that names it (the isset flag of
// oracle_binary) checks that the staged upload, or else the program, is
// there and gives it mode 0755 through a descriptor. Removal runs rm from an argument vector,
// never through a shell, and also removes its uploads.
#pragma once

#include <string>

#include "bootstrap_types.h"
#include "utils/status.h"
#include "vxa/bootstrap_agent_options.h"

namespace vxa {

extern const char kOracleBinaryName[];  // "ora_helper"

// bin_dir + "/ora_helper".
std::string OracleAgentBinaryPath(const BootstrapAgentOptions& options);

// *deployed is false unless oracle_binary is set and the program exists and
// took mode 0755. Failures: "Oracle binary does not exist on the host",
// "Failed to set oracle binary permissions.".
utils::Status VerifyOracleAgentBinary(const DeployBackupAgentRequest& request,
                                      const BootstrapAgentOptions& options, bool* deployed);

// Enters "ora_helper" in removed_binaries_path_map and removes the file (a
// missing file counts as removed).
utils::Status RemoveOracleAgentBinary(const BootstrapAgentOptions& options,
                                      RemoveAgentBinariesResponse* response);

}  // namespace vxa
