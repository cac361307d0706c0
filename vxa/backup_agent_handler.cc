#include "vxa/backup_agent_handler.h"

#include <gflags/gflags.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "utils/filesystem.h"
#include "utils/log.h"
#include "utils/scoped_profile_context.h"
#include "utils/status.h"
#include "vxa/backup_agent_common.h"
#include "vxa/backup_agent_debug.h"
#include "vxa/backup_agent_helper.h"
#include "vxa/backup_agent_stats.h"

// The build may pass its own identifier; a build without one answers zeros.
#ifndef VLM_AGENT_BUILD_ID
#define VLM_AGENT_BUILD_ID "00000000000000000000000000000000"
#endif

namespace vxa {

const char kTimeoutBinaryPath[] = "/usr/bin/velmor/timeout";
const char kAgentBuildId[] = VLM_AGENT_BUILD_ID;

namespace {

constexpr int kNotSupportedForPlatform = -38;  // -ENOSYS

// White space of the default locale, as isspace() classifies it.
constexpr char kWhiteSpace[] = " \t\n\v\f\r";

std::string Trim(const std::string& text) {
  const size_t end = text.find_last_not_of(kWhiteSpace);
  if (end == std::string::npos) return std::string();
  const size_t begin = text.find_first_not_of(kWhiteSpace);
  return text.substr(begin, end - begin + 1);
}

// A certificate file name must name one entry directly inside the
// directory.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void Unsupported(common::Status* status) {
  utils::Status::FromGenericExcepshun("Request not supported.").SetAndLogCommonStatus(status, true);
}

}  // namespace

BackupAgentHandler::BackupAgentHandler(std::shared_ptr<BackupAgentHelper> helper, HostTools tools)
    : helper_(std::move(helper)), tools_(std::move(tools)) {}

// The package manager runs outside the lock, so concurrent calls wait only
// for a copy.
platform::AgentPackageInfo BackupAgentHandler::LoadPackageInfo() {
  std::lock_guard<std::mutex> lock(package_info_mutex_);
  return package_info_;
}

void BackupAgentHandler::StorePackageInfo(const platform::AgentPackageInfo& info) {
  std::lock_guard<std::mutex> lock(package_info_mutex_);
  package_info_ = info;
}

void BackupAgentHandler::ping(PingResponse& response, const PingRequest& request) {
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
  response.status = utils::Status::OK().ToCommonStatus();
}

void BackupAgentHandler::pingNuvex(PingResponse& response, const PingRequest& request) {
  utils::ScopedProfileContext context(request.context);
  CLOG(INFO) << "Received pingNuvex request";
  Unsupported(&response.status);
}

void BackupAgentHandler::executeOnNuvex(ProcessExecuteResponse& response,
                                        const ProcessExecuteRequest& request) {
  utils::ScopedProfileContext context(request.context);
  CLOG(INFO) << "Received executeOnNuvex request";
  Unsupported(&response.status);
}

void BackupAgentHandler::signalOnNuvex(ProcessSignalResponse& response,
                                       const ProcessSignalRequest& request) {
  utils::ScopedProfileContext context(request.context);
  CLOG(INFO) << "Received signalOnNuvex request";
  Unsupported(&response.status);
}

void BackupAgentHandler::statusOnNuvex(ProcessStatusResponse& response,
                                       const ProcessStatusRequest& request) {
  utils::ScopedProfileContext context(request.context);
  CLOG(INFO) << "Received statusOnNuvex request";
  Unsupported(&response.status);
}

void BackupAgentHandler::execute(ProcessExecuteResponse& response,
                                 const ProcessExecuteRequest& request) {
  utils::ScopedProfileContext context(request.context);
  BackupAgentCommon::execute(response, request, helper_->script_options);
}

void BackupAgentHandler::signal(ProcessSignalResponse& response,
                                const ProcessSignalRequest& request) {
  utils::ScopedProfileContext context(request.context);
  BackupAgentCommon::signal(response, request, helper_->script_options);
}

void BackupAgentHandler::status(ProcessStatusResponse& response,
                                const ProcessStatusRequest& request) {
  utils::ScopedProfileContext context(request.context);
  BackupAgentCommon::status(response, request, helper_->script_options);
}

void BackupAgentHandler::copyBlockFromHdfs(CopyBlockFromHdfsResponse& response,
                                           const CopyBlockFromHdfsRequest&) {
  CLOG(WARNING) << "copyBlockFromHdfs operation not supported";
  response.status = utils::Status::UNIMPLEMENTED().ToCommonStatus();
}

void BackupAgentHandler::copyBlockToHdfs(CopyBlockToHdfsResponse& response,
                                         const CopyBlockToHdfsRequest&) {
  CLOG(WARNING) << "copyBlockToHdfs operation not supported";
  response.status = utils::Status::UNIMPLEMENTED().ToCommonStatus();
}

void BackupAgentHandler::handleResolveSidsOnHost(ResolveSidsOnHostResponse& response,
                                                 const ResolveSidsOnHostRequest&) {
  CLOG(ERROR) << "Resolve sids on host is only implemented for windows agent";
  response.status = utils::Status::UNIMPLEMENTED().ToCommonStatus();
}

void BackupAgentHandler::getAgentPackageInfo(AgentPackageInfoResponse& response,
                                             const AgentPackageInfoRequest& request) {
  utils::ScopedProfileContext context(request.context);
  CLOG(INFO) << "Received request for agent package information";
  platform::AgentPackageInfo info;
  const int r = platform::GetAgentPackageInfo(&info);
  if (r == 0) StorePackageInfo(info);
  if (r == kNotSupportedForPlatform) {
    CLOG(WARNING) << "Operation is not supported for platform";
    return;
  }
  if (r != 0) {
    utils::Status::FromErrnoExcepshun(r, "Failed to get package information")
        .SetAndLogCommonStatus(&response.status, true);
    return;
  }
  response.name = info.name;
  response.version = info.version;
  response.size = info.size;
  response.arch = info.arch;
  response.__set_pkgType(static_cast<OsPkgType::type>(info.pkg_type));
  utils::Status::OK().SetAndLogCommonStatus(&response.status, true);
}

void BackupAgentHandler::discover(DiscoverResponse& response, const DiscoverRequest& request) {
  utils::ScopedProfileContext context(request.context);
  CLOG(INFO) << "Received discovery request";
  std::vector<std::string> addresses;
  std::string agent_version;
  const utils::Status discovered = BackupAgentUtils::Discover(
      helper_->options.conf_dir, helper_->file_system, &response.agent_id, &response.hostname,
      &response.os_info, &response.os_type, &addresses, &agent_version);
  response.__set_agent_version(agent_version);
  if (!addresses.empty()) response.__set_ipv4Addresses(addresses);

  // The package manager is asked only until one answer held a version.
  platform::AgentPackageInfo info = LoadPackageInfo();
  bool have_info = true;
  if (info.version.empty()) {
    info = platform::AgentPackageInfo();
    have_info = platform::GetAgentPackageInfo(&info) == 0;
    if (have_info) StorePackageInfo(info);
  }
  if (!have_info) {
    CLOG(WARNING) << "Failed to get agent package version";
  } else if (info.version.empty()) {
    CLOG(WARNING) << "Regex failed to parse package version";
  } else {
    response.__set_package_version(info.version);
    response.__set_pkg_type(static_cast<OsPkgType::type>(info.pkg_type));
  }
  discovered.SetAndLogCommonStatus(&response.status, true);
}

void BackupAgentHandler::getCertificate(GetCertificateResponse& response,
                                        const GetCertificateRequest& request) {
  utils::ScopedProfileContext context(request.context);
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
  CLOG(INFO) << "Received request for certificate";
  std::string certificate;
  const utils::Status st = BackupAgentUtils::GetCertificate(helper_->options.ssl_pub_key,
                                                            &certificate, helper_->file_system);
  if (!st.ok()) {
    st.SetAndLogCommonStatus(&response.status, true);
    return;
  }
  response.status = utils::Status::OK().ToCommonStatus();
  response.certificate = std::move(certificate);
}

void BackupAgentHandler::getPerformanceStats(PerformanceStatsResponse& response,
                                             const PerformanceStatsRequest& request) {
  utils::ScopedProfileContext context(request.context);
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
  std::set<std::string> devices(request.volumes.begin(), request.volumes.end());
  const PublishedStats stats = helper_->stats_collector.Get(std::move(devices));
  response.cpu_load = stats.cpu_busy_percentage;
  for (const auto& device : stats.devices) {
    VolumePerformance perf;
    perf.volume = device.first;
    perf.latency = device.second.io_latency_ms;
    response.vol_perfs.push_back(std::move(perf));
  }
  response.status = utils::Status::OK().ToCommonStatus();
}

void BackupAgentHandler::setFlag(SetAgentFlagResponse& response,
                                 const SetAgentFlagRequest& request) {
  utils::ScopedProfileContext context(request.context);
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
  const std::string result =
      gflags::SetCommandLineOption(request.flag.c_str(), request.value.c_str());
  if (!result.empty()) {
    response.status = utils::Status::OK().ToCommonStatus();
    return;
  }
  const std::string message =
      "Flag " + request.flag + " could not be set to value " + request.value;
  response.status = utils::Status::FromGenericExcepshun(message).ToCommonStatus();
  CLOG(ERROR) << message;
}

void BackupAgentHandler::getFlag(GetAgentFlagResponse& response,
                                 const GetAgentFlagRequest& request) {
  utils::ScopedProfileContext context(request.context);
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
  std::string value;
  if (gflags::GetCommandLineOption(request.flag.c_str(), &value)) {
    response.value = value;
    response.status = utils::Status::OK().ToCommonStatus();
    return;
  }
  const std::string message = "Flag " + request.flag + " could not be found.";
  response.status = utils::Status::FromGenericExcepshun(message).ToCommonStatus();
  CLOG(ERROR) << message;
}

void BackupAgentHandler::getAgentId(GetAgentIdResponse& response,
                                    const GetAgentIdRequest& request) {
  utils::ScopedProfileContext context(request.context);
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
  const std::string path = utils::filesystem::JoinPaths(helper_->options.conf_dir, "uuid");
  std::string content;
  const int r = helper_->file_system->ReadFileIntoString(path, &content);
  if (r != 0) {
    const std::string message = "Failed to read UUID from " + path + ", ret = " + std::to_string(r);
    response.status = utils::Status::FromErrnoExcepshun(r, message).ToCommonStatus();
    CLOG(ERROR) << message;
    return;
  }
  response.agent_id = Trim(content);
  response.status = utils::Status::OK().ToCommonStatus();
}

void BackupAgentHandler::getAgentLogsDirectory(GetAgentLogsDirResponse& response,
                                               const GetAgentLogsDirRequest& request) {
  utils::ScopedProfileContext context(request.context);
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
  response.agent_logs_dir = helper_->options.script_log_dir;
  response.status = utils::Status::OK().ToCommonStatus();
}

void BackupAgentHandler::getAgentVersion(GetAgentVersionResponse& response,
                                         const GetAgentVersionRequest& request) {
  utils::ScopedProfileContext context(request.context);
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
  response.agent_version = kAgentBuildId;
  response.status = utils::Status::OK().ToCommonStatus();
}

void BackupAgentHandler::getHostDetail(HostDetailResponse& response,
                                       const HostDetailRequest& request) {
  utils::ScopedProfileContext context(request.context);
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
  int64_t kib = 0;
  const int r = platform::GetSystemTotalPhysicalMemory(&kib);
  if (r != 0 || kib <= 0) {
    const std::string message =
        "Failed to get total physical memory on host, ret =" + std::to_string(r) +
        " total_phy_mem_kb = " + std::to_string(kib);
    response.status = utils::Status::FromGenericExcepshun(message).ToCommonStatus();
    CLOG(ERROR) << message;
    return;
  }
  response.total_physical_mem_kb = kib;
  response.status = utils::Status::OK().ToCommonStatus();
}

void BackupAgentHandler::forceDeleteTimeoutBinary(ForceDeleteTimeoutBinaryResponse& response,
                                                  const ForceDeleteTimeoutBinaryRequest& request) {
  utils::ScopedProfileContext context(request.context);
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
  BackupAgentUtils::ForceDeleteFile(kTimeoutBinaryPath, tools_)
      .SetAndLogCommonStatus(&response.status, true);
}

void BackupAgentHandler::forceDeleteAgentPackageUpgrader(
    ForceDeleteAgentPackageUpgraderResponse& response,
    const ForceDeleteAgentPackageUpgraderRequest& request) {
  utils::ScopedProfileContext context(request.context);
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
  utils::Status st = utils::Status::UNINITIALIZED();
  st = BackupAgentUtils::ForceDeleteFile(request.agent_package_upgrader_path_on_host, tools_);
  if (!st.ok()) {
    CLOG(ERROR) << "Failed to delete file: " << request.agent_package_upgrader_path_on_host;
  } else {
    st = BackupAgentUtils::ForceDeleteFile(request.agent_package_path_on_host, tools_);
    if (!st.ok()) CLOG(ERROR) << "Failed to delete file: " << request.agent_package_path_on_host;
  }
  st.SetAndLogCommonStatus(&response.status, true);
}

void BackupAgentHandler::clearSupplementalCertificatesDirectory(
    ClearSupplementalCertificatesDirectoryResponse& response,
    const ClearSupplementalCertificatesDirectoryRequest& request) {
  utils::ScopedProfileContext context(request.context);
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
  const std::string& dir = helper_->options.ssl_trusted_certs_dir;
  utils::Status st;
  if (dir.empty()) {
    st = utils::Status::FromGenericExcepshun(
        "ssl_trusted_certs_dir option not set, nothing to clear");
  } else if (dir == "/") {
    st = utils::Status::FromGenericExcepshun("ssl_trusted_certs_dir canot be the root");
  } else {
    int r = helper_->file_system->RemoveAll(dir);
    if (r != 0 && r != -2) {
      st = utils::Status::FromErrnoExcepshun(r, "Failed to delete " + dir);
    } else {
      r = helper_->file_system->CreateDirectory(dir);
      if (r != 0) st = utils::Status::FromErrnoExcepshun(r, "Failed to create " + dir);
    }
  }
  st.SetAndLogCommonStatus(&response.status, true);
}

void BackupAgentHandler::addSupplementalCertificate(
    AddSupplementalCertificateResponse& response,
    const AddSupplementalCertificateRequest& request) {
  utils::ScopedProfileContext context(request.context);
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
  const std::string& dir = helper_->options.ssl_trusted_certs_dir;
  utils::Status st;
  if (dir.empty()) {
    st = utils::Status::FromGenericExcepshun(
        "ssl_trusted_certs_dir option not set, cannot add cert");
  } else if (!IsPlainFileName(request.filename)) {
    st = utils::Status::FromGenericExcepshun("Invalid certificate file name \"" + request.filename +
                                             "\": it must name a file inside " + dir);
  } else {
    // Readers of the directory see either the old certificate or the whole
    // new one: the file is written beside its final name and renamed.
    const std::string path = dir + "/" + request.filename;
    const utils::Status written =
        BackupAgentUtils::WriteStringToFile(request.data, path, 0600, helper_->file_system);
    if (!written.ok()) {
      st = utils::Status::FromErrnoExcepshun(written.GetErrnoCode(), "Failed to write to " + path,
                                             written);
    }
  }
  st.SetAndLogCommonStatus(&response.status, true);
}

}  // namespace vxa
