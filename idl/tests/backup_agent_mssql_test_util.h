// Test helpers for the BackupAgentMssql service.
//
// BACKUP_AGENT_MSSQL_METHODS(X) lists the service's 42 methods in interface
// order as X(method, Request, Response), request and response records named
// inside namespace vxa. RecordingMssqlHandler answers every method like
// BackupAgentMssqlNull (the response left as constructed) and records the
// method names it was called with, optionally throwing or sleeping first.
// Marked gives a response that a reply can be told apart by; the message
// helpers themselves are in testing/wire_kit.h. Header-only, so that only the
// tests that include it pay for the generated service header.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "BackupAgentMssql.h"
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

// The 42 method names in interface order.
inline const std::vector<std::string>& MethodNames() {
  static const std::vector<std::string> names = {
#define BACKUP_AGENT_MSSQL_NAME(m, Req, Resp) #m,
      BACKUP_AGENT_MSSQL_METHODS(BACKUP_AGENT_MSSQL_NAME)
#undef BACKUP_AGENT_MSSQL_NAME
  };
  return names;
}

// Answers every method with the response as constructed, like
// BackupAgentMssqlNull, and records each call. A method listed in
// `throw_text` throws std::runtime_error with that text; one listed in
// `delay` sleeps first.
class RecordingMssqlHandler : virtual public vxa::BackupAgentMssqlNull {
 public:
  void ThrowIn(const std::string& method, const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    throw_text_[method] = text;
  }
  void DelayIn(const std::string& method, std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> l(mu_);
    delay_[method] = d;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  // The request of the last call, as its binary-protocol bytes.
  std::string LastRequestBytes() const {
    std::lock_guard<std::mutex> l(mu_);
    return last_request_;
  }

#define BACKUP_AGENT_MSSQL_RECORD(m, Req, Resp)                   \
  void m(vxa::Resp& response, const vxa::Req& request) override { \
    Record(#m, testing_kit::Serialize(request));                  \
    vxa::BackupAgentMssqlNull::m(response, request);              \
  }
  BACKUP_AGENT_MSSQL_METHODS(BACKUP_AGENT_MSSQL_RECORD)
#undef BACKUP_AGENT_MSSQL_RECORD

 private:
  void Record(const std::string& method, std::string request) {
    std::string text;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back(method);
      last_request_ = std::move(request);
      auto t = throw_text_.find(method);
      if (t != throw_text_.end()) text = t->second;
      auto d = delay_.find(method);
      if (d != delay_.end()) delay = d->second;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (!text.empty()) throw std::runtime_error(text);
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::string last_request_;
  std::map<std::string, std::string> throw_text_;
  std::map<std::string, std::chrono::milliseconds> delay_;
};

// A response with status OK and `text` as its message, so that replies are
// told apart.
template <typename Response>
Response Marked(const std::string& text) {
  Response r;
  r.status.__set_code(common::StatusCode::OK);
  r.status.__set_message(text);
  return r;
}

}  // namespace mssql_test
