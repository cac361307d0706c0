// vxa::BackupAgentHandler: the handler of host_agent's "BackupAgent" service.
//
// It implements the administration calls (ping, package information,
// certificate, discovery, performance statistics, flags, agent id, logs
// directory, version, host details, user scripts, forced deletes,
// supplemental certificates) and the file and directory calls (stat, disk
// free, chmod, chown, mtime, write a string, delete a file, create and delete
// directories, mount and unmount); every other method of the service keeps
// the generated no-op, so its response comes back untouched (status code
// 268435455, never set) and nothing is logged.
//
// Every implemented call enters the request's context (log prefix and job
// context) for its duration, logs the request in one line when the request
// is verbose (SMB passwords emptied in the logged copy), and reports every
// failure in the response's status; the handler throws nothing of its own.
//
// Concurrency: one object serves all connection threads at once, also for
// the same method, and holds no handler-wide lock. The only state that calls
// change is the package-information record, guarded by its own mutex; the
// shared helper's members guard themselves.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "BackupAgent.h"
#include "platform/system_info.h"
#include "vxa/backup_agent_utils.h"

namespace vxa {

class BackupAgentHelper;

// The fixed path of the time-out program that forceDeleteTimeoutBinary
// removes.
extern const char kTimeoutBinaryPath[];

// The build identifier that getAgentVersion answers: 32 lower-case
// hexadecimal digits fixed when the program is built.
extern const char kAgentBuildId[];

class BackupAgentHandler : virtual public BackupAgentNull {
 public:
  // tools names the host programs run for chown, mount, unmount and forced
  // deletes; the default is the host's own.
  explicit BackupAgentHandler(std::shared_ptr<BackupAgentHelper> helper,
                              HostTools tools = HostTools());
  ~BackupAgentHandler() override = default;
  BackupAgentHandler(const BackupAgentHandler&) = delete;
  BackupAgentHandler& operator=(const BackupAgentHandler&) = delete;

  // ---- administration ----
  void ping(PingResponse& response, const PingRequest& request) override;
  void getAgentPackageInfo(AgentPackageInfoResponse& response,
                           const AgentPackageInfoRequest& request) override;
  void getCertificate(GetCertificateResponse& response,
                      const GetCertificateRequest& request) override;
  void discover(DiscoverResponse& response, const DiscoverRequest& request) override;
  void execute(ProcessExecuteResponse& response, const ProcessExecuteRequest& request) override;
  void signal(ProcessSignalResponse& response, const ProcessSignalRequest& request) override;
  void status(ProcessStatusResponse& response, const ProcessStatusRequest& request) override;
  void executeOnNuvex(ProcessExecuteResponse& response,
                      const ProcessExecuteRequest& request) override;
  void signalOnNuvex(ProcessSignalResponse& response, const ProcessSignalRequest& request) override;
  void statusOnNuvex(ProcessStatusResponse& response, const ProcessStatusRequest& request) override;
  void pingNuvex(PingResponse& response, const PingRequest& request) override;
  void getPerformanceStats(PerformanceStatsResponse& response,
                           const PerformanceStatsRequest& request) override;
  void getAgentVersion(GetAgentVersionResponse& response,
                       const GetAgentVersionRequest& request) override;
  void getAgentId(GetAgentIdResponse& response, const GetAgentIdRequest& request) override;
  void getAgentLogsDirectory(GetAgentLogsDirResponse& response,
                             const GetAgentLogsDirRequest& request) override;
  void setFlag(SetAgentFlagResponse& response, const SetAgentFlagRequest& request) override;
  void getFlag(GetAgentFlagResponse& response, const GetAgentFlagRequest& request) override;
  void getHostDetail(HostDetailResponse& response, const HostDetailRequest& request) override;
  void copyBlockFromHdfs(CopyBlockFromHdfsResponse& response,
                         const CopyBlockFromHdfsRequest& request) override;
  void copyBlockToHdfs(CopyBlockToHdfsResponse& response,
                       const CopyBlockToHdfsRequest& request) override;
  void handleResolveSidsOnHost(ResolveSidsOnHostResponse& response,
                               const ResolveSidsOnHostRequest& request) override;
  void forceDeleteAgentPackageUpgrader(
      ForceDeleteAgentPackageUpgraderResponse& response,
      const ForceDeleteAgentPackageUpgraderRequest& request) override;
  void forceDeleteTimeoutBinary(ForceDeleteTimeoutBinaryResponse& response,
                                const ForceDeleteTimeoutBinaryRequest& request) override;
  void clearSupplementalCertificatesDirectory(
      ClearSupplementalCertificatesDirectoryResponse& response,
      const ClearSupplementalCertificatesDirectoryRequest& request) override;
  void addSupplementalCertificate(AddSupplementalCertificateResponse& response,
                                  const AddSupplementalCertificateRequest& request) override;

  // ---- files and directories ----
  void setMtime(SetMtimeResponse& response, const SetMtimeRequest& request) override;
  void deleteFile(DeleteFileResponse& response, const DeleteFileRequest& request) override;
  void chmodRemoteFile(ChmodRemoteFileResponse& response,
                       const ChmodRemoteFileRequest& request) override;
  void chownRemoteFile(ChownRemoteFileResponse& response,
                       const ChownRemoteFileRequest& request) override;
  void writeStringToFile(WriteStringToFileResponse& response,
                         const WriteStringToFileRequest& request) override;
  void createDirectory(CreateDirectoryResponse& response,
                       const CreateDirectoryRequest& request) override;
  void bulkCreateDirectory(BulkCreateDirectoryResponse& response,
                           const BulkCreateDirectoryRequest& request) override;
  void deleteDirectory(DeleteDirectoryResponse& response,
                       const DeleteDirectoryRequest& request) override;
  void mountFilesystem(MountFilesystemResponse& response,
                       const MountFilesystemRequest& request) override;
  void unmountFilesystem(UnmountFilesystemResponse& response,
                         const UnmountFilesystemRequest& request) override;
  void getDiskFreeStatsForPath(DiskFreeResponse& response, const DiskFreeRequest& request) override;
  void getStatForPath(StatForPathResponse& response, const StatForPathRequest& request) override;

  // Directory requests that name an SMB share; this agent serves no shares,
  // so both answer UNIMPLEMENTED. op_latencies is the response's map when
  // the request collects latencies, else null.
  virtual void CreateDirectoryUsingUserLevelSmb(CreateDirectoryResponse& response,
                                                const CreateDirectoryRequest& request,
                                                BackupAgentUtils::OpLatencies* op_latencies);
  virtual void DeleteDirectoryUsingUserLevelSmb(DeleteDirectoryResponse& response,
                                                const DeleteDirectoryRequest& request,
                                                BackupAgentUtils::OpLatencies* op_latencies);

 private:
  // One directory creation, shared by createDirectory and
  // bulkCreateDirectory; enters the request's own context.
  void createDirectoryHelper(CreateDirectoryResponse& response,
                             const CreateDirectoryRequest& request);

  // Copies of the package-information record under its mutex.
  platform::AgentPackageInfo LoadPackageInfo();
  void StorePackageInfo(const platform::AgentPackageInfo& info);

  const std::shared_ptr<BackupAgentHelper> helper_;
  const HostTools tools_;
  // The last successful package query: made by getAgentPackageInfo on every
  // call and by discover while the record holds no version.
  std::mutex package_info_mutex_;
  platform::AgentPackageInfo package_info_;
};

}  // namespace vxa
