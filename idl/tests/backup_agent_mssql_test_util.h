// Test helpers for the BackupAgentMssql service.
//
// BACKUP_AGENT_MSSQL_METHODS(X) lists the service's 42 methods in interface
// order as X(method, Request, Response), request and response records named
// inside namespace vxa; MssqlService describes the service to the shared
// service test kit (idl/tests/service_test_kit.h). RecordingMssqlHandler
// answers every method like BackupAgentMssqlNull (the response left as
// constructed) and records the method names it was called with, optionally
// throwing or sleeping first. Marked gives a response that a reply can be
// told apart by; the message helpers themselves are in testing/wire_kit.h.
// Header-only, so that only the tests that include it pay for the generated
// service header.
#pragma once

#include <string>
#include <vector>

#include "BackupAgentMssql.h"
#include "idl/tests/service_test_kit.h"
#include "testing/wire_kit.h"

#define BACKUP_AGENT_MSSQL_METHODS(X)                                                             \
  X(startMssqlDbBackup, StartMssqlDbBackupRequest, StartMssqlDbBackupResponse)                    \
  X(getMssqlInstanceStartTime, GetMssqlInstanceStartTimeRequest,                                  \
    GetMssqlInstanceStartTimeResponse)                                                            \
  X(mssqlLogBackup, MssqlLogBackupRequest, MssqlLogBackupResponse)                                \
  X(deleteMssqlLogBackup, DeleteMssqlLogBackupRequest, DeleteMssqlLogBackupResponse)              \
  X(pingPortFromHostToCluster, PingPortRequest, PingPortResponse)                                 \
  X(prepareRestoreMssqlDb, MssqlDbPreRestoreRequest, MssqlDbPreRestoreResponse)                   \
  X(restoreMssqlDb, MssqlDbRestoreRequest, MssqlDbRestoreResponse)                                \
  X(restoreMssqlLog, MssqlLogRestoreRequest, MssqlLogRestoreResponse)                             \
  X(finishMssqlRecovery, MssqlFinishRecoveryRequest, MssqlFinishRecoveryResponse)                 \
  X(mountMssqlDb, MssqlDbMountRequest, MssqlDbMountResponse)                                      \
  X(deleteMssqlSecondary, MssqlDeleteSecondaryRequest, MssqlDeleteSecondaryResponse)              \
  X(unmountMssqlDb, MssqlDbUnmountRequest, MssqlDbUnmountResponse)                                \
  X(renameMssqlFiles, MssqlRenameFilesRequest, MssqlRenameFilesResponse)                          \
  X(getMssqlLogBackupPath, GetMssqlLogBackupPathRequest, GetMssqlLogBackupPathResponse)           \
  X(getMssqlVolumes, MssqlGetDbVolumesRequest, MssqlGetDbVolumesResponse)                         \
  X(getAvailabilityDbStatus, MssqlGetAvailabilityDbStatusRequest,                                 \
    MssqlGetAvailabilityDbStatusResponse)                                                         \
  X(getSMBSigningEnforced, MssqlGetSMBSigningEnforcedRequest, MssqlGetSMBSigningEnforcedResponse) \
  X(getHostMetadataForMssqlLiveMount, HostMetadataForMssqlLiveMountRequest,                       \
    HostMetadataForMssqlLiveMountResponse)                                                        \
  X(endCbtSession, EndCbtSessionRequest, EndCbtSessionResponse)                                   \
  X(beginCbtTrackingSession, BeginCbtTrackingSessionRequest, BeginCbtTrackingSessionResponse)     \
  X(setCbtMemoryLimit, SetCbtMemoryLimitRequest, SetCbtMemoryLimitResponse)                       \
  X(getCbtDriverVersion, GetCbtDriverVersionRequest, GetCbtDriverVersionResponse)                 \
  X(installCbtDriver, InstallCbtDriverRequest, InstallCbtDriverResponse)                          \
  X(uninstallCbtDriver, UninstallCbtDriverRequest, UninstallCbtDriverResponse)                    \
  X(deleteCbtSession, DeleteCbtSessionRequest, DeleteCbtSessionResponse)                          \
  X(discoverMssqlDatabases, DiscoverMssqlDatabasesRequest, DiscoverMssqlDatabasesResponse)        \
  X(getCbtBitmap, GetCbtBitmapRequest, GetCbtBitmapResponse)                                      \
  X(freeCbtSnapshotVolInfo, FreeCbtSnapshotVolInfoRequest, FreeCbtSnapshotVolInfoResponse)        \
  X(getCbtTrackingInfo, GetCbtTrackingInfoRequest, GetCbtTrackingInfoResponse)                    \
  X(isActiveHostForClusterInstance, ActiveHostForClusterInstanceRequest,                          \
    ActiveHostForClusterInstanceResponse)                                                         \
  X(startVssBackupForLiveMount, StartVssBackupForLiveMountRequest,                                \
    StartVssBackupForLiveMountResponse)                                                           \
  X(snapshotDoneForLiveMount, SnapshotDoneForLiveMountRequest, SnapshotDoneForLiveMountResponse)  \
  X(startVdiLogBackup, StartVdiLogBackupRequest, StartVdiLogBackupResponse)                       \
  X(startVdiLogRestore, StartVdiLogRestoreRequest, StartVdiLogRestoreResponse)                    \
  X(readVdiData, ReadStreamRequest, ReadStreamResponse)                                           \
  X(getLogBackupDetails, GetLogBackupDetailsRequest, GetLogBackupDetailsResponse)                 \
  X(writeVdiData, WriteStreamRequest, WriteResponse)                                              \
  X(removeVdiSession, RemoveVdiSessionRequest, RemoveVdiSessionResponse)                          \
  X(getLogRestoreResult, GetLogRestoreResultRequest, GetLogRestoreResultResponse)                 \
  X(getDriverBitmapsMemoryUsageInfo, GetDriverBitmapsMemoryUsageInfoRequest,                      \
    GetDriverBitmapsMemoryUsageInfoResponse)                                                      \
  X(groupFileFetch, GroupFileFetchRequest, GroupFileFetchResponse)                                \
  X(groupFetchProgress, GroupFetchProgressRequest, GroupFetchProgressResponse)

namespace mssql_test {

using service_test::Marked;

struct MssqlService {
  using If = vxa::BackupAgentMssqlIf;
  using Null = vxa::BackupAgentMssqlNull;
  // Calls visit(name, &If::method) for every method in interface order.
  template <typename Visit>
  static void ForEachMethod(Visit&& visit) {
#define BACKUP_AGENT_MSSQL_VISIT(m, Req, Resp) visit(#m, &If::m);
    BACKUP_AGENT_MSSQL_METHODS(BACKUP_AGENT_MSSQL_VISIT)
#undef BACKUP_AGENT_MSSQL_VISIT
  }
};

// The 42 method names in interface order.
inline const std::vector<std::string>& MethodNames() {
  static const std::vector<std::string> names = service_test::MethodNamesOf<MssqlService>();
  return names;
}

// Answers every method with the response as constructed, like
// BackupAgentMssqlNull, and records each call. A method given to ThrowIn
// throws std::runtime_error with that text; one given to DelayIn sleeps first.
class RecordingMssqlHandler : public service_test::RecordingHandler<vxa::BackupAgentMssqlNull> {
 public:
#define BACKUP_AGENT_MSSQL_RECORD(m, Req, Resp) \
  void m(vxa::Resp& r, const vxa::Req& q) override { Record(#m, q); NullHandler::m(r, q); }
  BACKUP_AGENT_MSSQL_METHODS(BACKUP_AGENT_MSSQL_RECORD)
#undef BACKUP_AGENT_MSSQL_RECORD
};

}  // namespace mssql_test
