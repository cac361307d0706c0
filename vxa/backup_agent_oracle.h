// vxa::BackupAgentOracleHandler: the handler of the "BackupAgentOracle"
// service. It answers the 42 calls from the one oracle::OracleAgent of the
// process, reached through the shared vxa::BackupAgentHelper, and keeps no
// state of its own: no lock, no cache, any number of threads may call it.
//
// Every call but ping and discoverOracle has one shape: it enters the
// request's context, logs the request at INFO when the context's
// verbose_level is set and not 0, refuses a request whose required text
// fields are empty (a GENERIC failure with the call's own sentence, logged
// at ERROR, and no agent call), converts user_mode, calls exactly one agent
// operation, and on failure stores that operation's status through
// SetAndLogCommonStatus (an error already in the response stays); on success
// it logs what it found, fills the result fields and answers OK. Unset
// optional request fields reach the agent as fixed defaults (false, 0, -1,
// ""). Nothing is caught: an exception leaves the call and the processor
// answers it as an application exception.
//
// discoverOracle answers OK with is_oracle_installed false when discovery is
// switched off (flag enable_oracle_discovery) or no sysdba user is named; it
// answers OK with no databases when the sysdba user does not exist, and a
// failure (is_oracle_installed true) when looking that user up fails. A query
// user that is missing, or that cannot reach some databases, gives one
// warning in oracle_warning. oracle_cluster is set exactly on a RAC node.
//
// copyOracleAlertLogs copies the last num_bytes_to_copy_oracle_alert_logs
// bytes of the instance's alert log (in the trace directory the database
// reports) to /var/log/velmor/oracle_alert_logs/alert_<sid>_<job id>.log:
// see CopyAlertLogTail below; a negative count, or an instance SID or job id
// outside its character rule, is refused before the database is asked.
// getDnfsStatus judges dNFS from a directory's entries or from the ODM
// library; cleanupStaleDnfsMounts with no mount listed answers OK without
// asking the database. forceDeleteOracleAgentBinary removes
// /usr/bin/velmor/ora_helper; getIpv4RouteSource asks the host's routing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "BackupAgentOracle.h"
#include "platform/user_mgmt.h"
#include "utils/filesystem_interface.h"
#include "utils/status.h"
#include "utils/stringutils.h"
#include "vxa/oracle/channel/oracle_enums.h"

namespace vxa {

class BackupAgentHelper;

// The session mode of a request's user_mode: DEFAULT..SYSBKB map to the
// modes of the same number, any other number to UNKNOWN_MODE.
oracle::UserOperationMode convertOracleThriftUserMode(OracleUserMode::type mode);

// Appends "As user can not be empty.  ", "Sid can not be empty. " and
// "Oracle home can not be empty." to *message for each empty argument, in
// that order; false when any was empty. Never clears *message.
bool IsOracleRequestInputValid(const std::string& as_user, const std::string& sid,
                               const std::string& oracle_home, std::string* message);

// Where the alert-log copies go.
constexpr char kOracleAlertLogsDir[] = "/var/log/velmor/oracle_alert_logs/";

// Copies the last count bytes of trace_dir + "/alert_" + sid + ".log" (the
// whole file when it is shorter) into target_dir + "alert_" + sid + "_" +
// job_id + ".log", replacing what that file held, through the suite's one
// writer (mode 0600, owned by the agent). target_dir ends in "/"; it is
// created when missing and must then be a directory (not a link) owned by
// the agent's effective user. The alert log is opened without following a
// link at its name and must be a regular file owned by the owner of
// trace_dir, who must not be root. sid and job_id may hold only letters,
// digits and "_-.:+$#@"; count must not be negative. The window's length is
// taken when the log is opened and copied in chunks, NUL bytes included;
// a log that shrinks meanwhile fails the copy (-EIO). Every failure is a
// GENERIC status with its sentence (logged at ERROR); a failed copy leaves
// the previous target untouched.
utils::Status CopyAlertLogTail(const std::string& trace_dir, const std::string& sid,
                               const std::string& job_id, int64_t count,
                               const std::string& target_dir,
                               utils::filesystem::FileSystemInterface* fs);

class BackupAgentOracleHandler : virtual public BackupAgentOracleNull {
 public:
  explicit BackupAgentOracleHandler(std::shared_ptr<BackupAgentHelper> helper)
      : helper_(std::move(helper)) {}
  // Tests: discovery looks host users up through users (a new
  // user_mgmt::UserMgmtImpl per call when null).
  BackupAgentOracleHandler(std::shared_ptr<BackupAgentHelper> helper,
                           std::shared_ptr<user_mgmt::UserMgmtInterface> users)
      : helper_(std::move(helper)), users_(std::move(users)) {}
  ~BackupAgentOracleHandler() override = default;

  void ping(PingResponse& response, const PingRequest& request) override;
  void discoverOracle(DiscoverOracleResponse& response,
                      const DiscoverOracleRequest& request) override;

  // RMAN, archived-log and backup catalog calls.
  void getOracleRmanBackupJobDetails(OracleRmanBackupJobDetailResponse& response,
                                     const OracleRmanBackupJobDetailRequest& request) override;
  void getOracleArchivedLogDetails(OracleArchivedLogDetailResponse& response,
                                   const OracleArchivedLogDetailRequest& request) override;
  void getOracleArchivedLogRanges(OracleArchivedLogRangesResponse& response,
                                  const OracleArchivedLogRangesRequest& request) override;
  void getOracleOnlineRedoLogDetails(OracleOnlineRedoLogDetailsResponse& response,
                                     const OracleOnlineRedoLogDetailsRequest& request) override;
  void getOracleRmanStatusDetails(OracleRmanStatusDetailResponse& response,
                                  const OracleRmanStatusDetailRequest& request) override;
  void getOracleRmanOperationStatus(OracleRmanOperationStatusResponse& response,
                                    const OracleRmanOperationStatusRequest& request) override;
  void getOracleBackupsetDetails(OracleBackupsetDetailResponse& response,
                                 const OracleBackupsetDetailRequest& request) override;
  void getOracleBackupArchivelogDetails(OracleBackupArchivelogDetailResponse& response,
                                        const OracleBackupArchivelogDetailRequest& request) override;
  void getOracleDatabaseIncarnationDetails(
      OracleDatabaseIncarnationDetailResponse& response,
      const OracleDatabaseIncarnationDetailRequest& request) override;
  void runOracleTestQuery(OracleTestQueryResponse& response,
                          const OracleTestQueryRequest& request) override;

  // Database file, storage and instance calls.
  void getOracleInstanceDetails(OracleInstanceDetailsResponse& response,
                                const OracleInstanceDetailsRequest& request) override;
  void getOracleDatafileDetails(OracleDatafileDetailResponse& response,
                                const OracleDatafileDetailRequest& request) override;
  void getOracleDatafileCopyDetails(OracleDatafileCopyDetailResponse& response,
                                    const OracleDatafileCopyDetailRequest& request) override;
  void getOracleControlfileDetails(OracleControlfileDetailResponse& response,
                                   const OracleControlfileDetailRequest& request) override;
  void getOracleBackupFileDetails(OracleBackupFileDetailResponse& response,
                                  const OracleBackupFileDetailRequest& request) override;
  void getOracleAsmDiskGroupDetails(OracleAsmDiskGroupDetailResponse& response,
                                    const OracleAsmDiskGroupDetailRequest& request) override;
  void getOracleRecoveryAreaUsage(OracleRecoveryAreaUsageResponse& response,
                                  const OracleRecoveryAreaUsageRequest& request) override;
  void getOracleDbaDataFileDetails(OracleDbaDataFileDetailResponse& response,
                                   const OracleDbaDataFileDetailRequest& request) override;
  void getOracleRecoveryDetails(OracleRecoveryDetailsResponse& response,
                                const OracleRecoveryDetailsRequest& request) override;
  void getOracleDbaTblSpaceDetails(OracleDbaTblSpaceDetailResponse& response,
                                   const OracleDbaTblSpaceDetailRequest& request) override;
  void getOracleThreadNumberDetails(OracleThreadNumberDetailResponse& response,
                                    const OracleThreadNumberDetailRequest& request) override;
  void getOracleDatabaseOpenMode(OracleDatabaseOpenModeResponse& response,
                                 const OracleDatabaseOpenModeRequest& request) override;
  void getOracleDatabaseBlockCorruption(OracleDatabaseBlockCorruptionResponse& response,
                                        const OracleDatabaseBlockCorruptionRequest& request) override;
  void switchOracleLogFiles(OracleSwitchLogFilesResponse& response,
                            const OracleSwitchLogFilesRequest& request) override;
  void getOracleSequenceNumDetailsForThread(
      OracleSequenceNumDetailForThreadResponse& response,
      const OracleSequenceNumDetailForThreadRequest& request) override;

  // Alert-log copy and dNFS calls.
  void copyOracleAlertLogs(OracleCopyAlertLogsResponse& response,
                           const OracleCopyAlertLogsRequest& request) override;
  void getDnfsStatus(OracleDnfsStatusResponse& response,
                     const OracleDnfsStatusRequest& request) override;
  void cleanupStaleDnfsMounts(OracleCleanupStaleDnfsMountsResponse& response,
                              const OracleCleanupStaleDnfsMountsRequest& request) override;
  void checkDnfsPackage(OracleCheckDnfsPackageResponse& response,
                        const OracleCheckDnfsPackageRequest& request) override;

  // Backup I/O, size, role and host calls.
  void getBackupAsyncIo(OracleBackupAsyncIoResponse& response,
                        const OracleBackupIoRequest& request) override;
  void getBackupSyncIo(OracleBackupSyncIoResponse& response,
                       const OracleBackupIoRequest& request) override;
  void getSessionLongops(OracleSessionLongopsResponse& response,
                         const OracleSessionLongopsRequest& request) override;
  void getDataGuardConfig(OracleDataGuardConfigResponse& response,
                          const OracleDataGuardConfigRequest& request) override;
  void getDatafilesSize(OracleDatafilesSizeResponse& response,
                        const OracleDatafilesSizeRequest& request) override;
  void getDbaSegmentsSize(OracleDbaSegmentsSizeResponse& response,
                          const OracleDbaSegmentsSizeRequest& request) override;
  void forceDeleteOracleAgentBinary(ForceDeleteOracleAgentBinaryResponse& response,
                                    const ForceDeleteOracleAgentBinaryRequest& request) override;
  void getIpv4RouteSource(Ipv4RouteSourceResponse& response,
                          const Ipv4RouteSourceRequest& request) override;
  void getTimeFromScn(OracleGetTimeFromScnResponse& response,
                      const OracleGetTimeFromScnRequest& request) override;
  void getSrvctlEnv(OracleGetSrvctlEnvResponse& response,
                    const OracleGetSrvctlEnvRequest& request) override;
  void getDbRole(OracleGetDbRoleResponse& response, const OracleGetDbRoleRequest& request) override;

 private:
  std::shared_ptr<BackupAgentHelper> helper_;
  std::shared_ptr<user_mgmt::UserMgmtInterface> users_;
};

}  // namespace vxa
