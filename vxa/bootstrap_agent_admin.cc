// The handler's administration methods: control of the agent, removal of its
// programs, its certificate, the cluster's ownership of the host, and what
// is installed.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/system_info.h"
#include "platform/system_info_common.h"
#include "utils/cluster_uuid.h"
#include "utils/exec_program.h"
#include "utils/file_rewrite.h"
#include "utils/log.h"
#include "utils/scoped_profile_context.h"
#include "utils/stringutils.h"
#include "utils/upgrade_lock.h"
#include "vxa/backup_agent_utils.h"
#include "vxa/bootstrap_agent.h"
#include "vxa/dependencies.h"
#include "vxa/oracle_agent_upgrade.h"
#include "vxa/sap_agent_upgrade.h"

namespace vxa {

using utils::UpgradeLock;

namespace {

constexpr char kCertificateInfoFileName[] = "certificate_info";
constexpr char kVersionFileName[] = "agent_version";
constexpr char kAgentBinaryName[] = "host_agent";

std::string TrimmedCopy(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Files other programs read: replaced whole, an existing file keeping its
// owner, group and mode.
int RewriteKeepingAttributes(const std::string& path, const std::string& content) {
  utils::filesystem::RewriteOptions options;
  options.mode = 0600;
  options.keep_existing_attributes = true;
  return utils::filesystem::RewriteFile(path, content, options,
                                        Dependencies::Get()->fs.get());
}

}  // namespace

utils::Status ReadCertificateInfoFile(const std::string& path, std::string* uuid,
                                      int32_t* version) {
  std::string text;
  const int r = Dependencies::Get()->fs->ReadFileIntoString(path, &text);
  if (r != 0) {
    return utils::Status::FromErrnoExcepshun(r, "Reading certificate info file " + path + " failed");
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const std::vector<std::string> lines = utils::Split(text, "\n");
  if (lines.size() != 2) {
    return utils::Status::FromGenericExcepshun("Unexpected number of lines in certificate info file: " +
                                               std::to_string(lines.size()));
  }
  if (lines[0].empty()) {
    return utils::Status::FromGenericExcepshun("primary_cluster_uuid line should not be empty");
  }
  uint64_t value = 0;
  if (!utils::ToUInt64(lines[1], &value)) {
    return utils::Status::FromGenericExcepshun("Could not convert version '" + lines[1] +
                                               "' to a number");
  }
  if (value >= 2147483648ull) {
    return utils::Status::FromGenericExcepshun("Version " + std::to_string(value) +
                                               " too large to be represented in int32_t");
  }
  *uuid = lines[0];
  *version = static_cast<int32_t>(value);
  return utils::Status::OK();
}

void BootstrapAgentHandler::controlBackupAgent(ControlBackupAgentResponse& response,
                                               const ControlBackupAgentRequest& request) {
  utils::ScopedProfileContext context(request.context);
  std::string op;
  switch (static_cast<int32_t>(request.operation_type)) {
    case BackupAgentControlOperationType::START:
      op = "start";
      break;
    case BackupAgentControlOperationType::STOP:
      op = platform::GetAgentStopCommand();
      break;
    case BackupAgentControlOperationType::RESTART:
      op = "restart";
      break;
    default:
      utils::Status::FromGenericExcepshun("Requested operation not supported")
          .SetAndLogCommonStatus(&response.status, true);
      return;
  }
  std::lock_guard<std::mutex> l(control_mutex_);
  CLOG(INFO) << "Request received to " << op << " backup agent";
  ControlBackupAgent(op).SetAndLogCommonStatus(&response.status, true);
}

void BootstrapAgentHandler::removeAgentBinaries(RemoveAgentBinariesResponse& response,
                                                const RemoveAgentBinariesRequest& request) {
  utils::ScopedProfileContext context(request.context);
  std::lock_guard<std::mutex> l(removal_mutex_);
  // A removed program takes its uploads with it; no write adds to them
  // meanwhile.
  const auto locks = uploads_.LockAll();
  const auto run = [&]() -> utils::Status {
    if (request.remove_backup_agent_binary) {
      const std::string path = options_.bin_dir + "/" + kAgentBinaryName;
      response.removed_binaries_path_map[kAgentBinaryName] = path;
      // Run as every other call of the script is: its output into its file.
      if (ControlBackupAgent("status").ok()) {
        return utils::Status::FromErrnoExcepshun(
            0, "Please stop backup agent before deleting the binary.");
      }
      CLOG(INFO) << "Removing backup agent main binary " << path;
      DiscardStagedProgram(path);
      uploads_.Forget(path);
      const int r = Dependencies::Get()->fs->DeleteFileIfExists(path);
      if (r != 0) return utils::Status::FromErrnoExcepshun(r, "Failed to delete " + path);
    }
    if (request.remove_sap_binaries) {
      utils::Status s = RemoveSapAgentBinaries(options_, &response);
      for (const auto& target : SapProgramTargets(DeployBackupAgentRequest(), options_)) {
        // Programs removed before a failure took their uploads too.
        if (s.ok()) {
          uploads_.Forget(target.first);
        } else {
          uploads_.NoteDiscard(target.first);
        }
      }
      if (!s.ok()) return s;
    }
    if (request.__isset.remove_oracle_binary && request.remove_oracle_binary) {
      utils::Status s = RemoveOracleAgentBinary(options_, &response);
      // A removal that failed after it took the upload took it all the same.
      if (s.ok()) {
        uploads_.Forget(OracleAgentBinaryPath(options_));
      } else {
        uploads_.NoteDiscard(OracleAgentBinaryPath(options_));
      }
      if (!s.ok()) return s;
    }
    return utils::Status::OK();
  };
  run().SetAndLogCommonStatus(&response.status, true);
}

void BootstrapAgentHandler::getCertificate(GetCertificateResponse& response,
                                           const GetCertificateRequest& request) {
  utils::ScopedProfileContext context(request.context);
  CLOG(INFO) << "Received request for certificate";
  std::string text;
  const utils::Status s =
      BackupAgentUtils::GetCertificate(options_.ssl_pub_key, &text, Dependencies::Get()->fs);
  if (!s.ok()) {
    s.SetAndLogCommonStatus(&response.status, true);
    return;
  }
  response.status = s.ToCommonStatus();
  response.certificate = text;
}

void BootstrapAgentHandler::setCertificateInfo(SetCertificateInfoResponse& response,
                                               const SetCertificateInfoRequest& request) {
  utils::ScopedProfileContext context(request.context);
  CLOG(INFO) << "Received setCertificateInfo request: " << request;
  SetCertificateInfoInternal(options_.conf_dir + "/" + kCertificateInfoFileName, request)
      .SetAndLogCommonStatus(&response.status, true);
}

utils::Status BootstrapAgentHandler::SetCertificateInfoInternal(
    const std::string& path, const SetCertificateInfoRequest& request) {
  // Refused before anything changes: a version the file cannot hold, and a
  // cluster name that would make the certificate's path.
  if (request.certificates_version < 0) {
    return utils::Status::FromGenericExcepshun(
        "Certificates version " + std::to_string(request.certificates_version) +
        " must not be negative");
  }
  if (request.__isset.primary_cluster_uuid && !utils::IsValidClusterUuid(request.primary_cluster_uuid)) {
    return utils::Status::FromGenericExcepshun("Invalid primary cluster uuid '" +
                                               request.primary_cluster_uuid + "'");
  }
  UpgradeLock lock(GetUpgradeLockFilePath());
  utils::Status s = lock.Acquire();
  if (!s.ok()) return s;
  std::string stored;
  int32_t stored_version = 0;
  s = ReadCertificateInfoFile(path, &stored, &stored_version);
  if (!s.ok()) return s;

  std::string owner = stored;
  utils::Status restart = utils::Status::OK();
  if (request.__isset.primary_cluster_uuid) {
    if (request.primary_cluster_uuid == stored) {
      CLOG(INFO) << "Primary cluster unchanged: " << stored;
    } else {
      CLOG(INFO) << "Changing primary cluster from " << stored << " to "
                 << request.primary_cluster_uuid;
      const std::string crt =
          options_.ssl_trusted_certs_dir + "/" + request.primary_cluster_uuid + ".crt";
      const auto& fs = Dependencies::Get()->fs;
      if (request.__isset.cluster_crt) {
        utils::filesystem::RewriteOptions options;
        options.mode = 0744;
        const int e = utils::filesystem::RewriteFile(crt, request.cluster_crt, options, fs.get());
        if (e != 0) CLOG(ERROR) << "Failed to write " << crt << ". Error: " << e;
      }
      std::string certificate;
      const int r = fs->ReadFileIntoString(crt, &certificate);
      if (r != 0) {
        return utils::Status::FromErrnoExcepshun(
            r, "Could not read new primary cluster certificate at expected path " + crt);
      }
      const int w = RewriteKeepingAttributes(options_.ssl_trusted_cert, certificate);
      if (w != 0) {
        return utils::Status::FromErrnoExcepshun(
            w, "Overwriting trusted certificate " + options_.ssl_trusted_cert + " failed");
      }
      restart = ControlBackupAgent("restart");
      owner = request.primary_cluster_uuid;
    }
  } else if (request.client_primary_cluster_uuid != stored) {
    return utils::Status::FromGenericExcepshun(
        "Request to update certificate version by cluster " + request.client_primary_cluster_uuid +
        " does not match expected cluster " + stored);
  }
  const int w =
      RewriteKeepingAttributes(path, owner + "\n" + std::to_string(request.certificates_version));
  if (w != 0) {
    return utils::Status::FromErrnoExcepshun(w, "Writing certificate info file " + path + " failed");
  }
  // The new owner is recorded whatever the restart did; its failure is the
  // call's answer.
  return restart;
}

void BootstrapAgentHandler::getAgentInfo(AgentInfoResponse& response,
                                         const AgentInfoRequest& request) {
  utils::ScopedProfileContext context(request.context);
  CLOG(INFO) << "Received version request";
  const auto run = [&]() -> utils::Status {
    const std::string version_path = options_.conf_dir + "/" + kVersionFileName;
    std::string version;
    int r = Dependencies::Get()->fs->ReadFileIntoString(version_path, &version);
    if (r != 0) {
      return utils::Status::FromErrnoExcepshun(r, "Reading version file failed: " + version_path);
    }
    response.agent_version = TrimmedCopy(version);
    std::string os_type;
    r = platform::GetSystemOsType(&os_type);
    if (r != 0) {
      return utils::Status::FromErrnoExcepshun(
          r, "Failed to read OS type with return code: " + std::to_string(r));
    }
    response.os_type = TrimmedCopy(os_type);
    std::string arch;
    r = platform::GetCPUArchitecture(&arch);
    if (r == 0) {
      response.__set_cpu_arch(TrimmedCopy(arch));
    } else if (r != -38) {
      return utils::Status::FromErrnoExcepshun(
          r, "Failed to read CPU architecture with return code: " + std::to_string(r));
    }
    const std::string info_path = options_.conf_dir + "/" + kCertificateInfoFileName;
    std::string uuid;
    int32_t certificates_version = 0;
    const utils::Status s = ReadCertificateInfoFile(info_path, &uuid, &certificates_version);
    if (!s.ok()) {
      CLOG(WARNING) << "Failed to parse certificate info file " << info_path << ": "
                    << s.ToString();
    } else {
      response.__set_primary_cluster_uuid(uuid);
      response.__set_certificates_version(certificates_version);
    }
    return utils::Status::OK();
  };
  run().SetAndLogCommonStatus(&response.status, true);
}

void BootstrapAgentHandler::getNuvexAgentInfo(AgentInfoResponse& response,
                                              const AgentInfoRequest& request) {
  utils::ScopedProfileContext context(request.context);
  CLOG(INFO) << "Received getNuvexAgentInfo request";
  utils::Status::FromGenericExcepshun("Request not supported.")
      .SetAndLogCommonStatus(&response.status, true);
}

void BootstrapAgentHandler::discover(DiscoverBasicResponse& response,
                                     const DiscoverRequest& request) {
  utils::ScopedProfileContext context(request.context);
  CLOG(INFO) << "Received discovery request";
  std::vector<std::string> addresses;
  std::string version;
  const utils::Status s = BackupAgentUtils::Discover(
      options_.conf_dir, Dependencies::Get()->fs, &response.agent_id, &response.hostname,
      &response.os_info, &response.os_type, &addresses, &version);
  response.__set_agent_version(version);
  if (!addresses.empty()) response.__set_ipv4Addresses(addresses);
  s.SetAndLogCommonStatus(&response.status, true);
}

void BootstrapAgentHandler::getApiVersion(GetApiVersionResponse& response,
                                          const GetApiVersionRequest& request) {
  utils::ScopedProfileContext context(request.context);
  CLOG(INFO) << "Received request for api version";
  response.api_version = 1;
  utils::Status::SetAndLogResponseOK(&response);
}

}  // namespace vxa
