// The backup I/O, size, role and host calls of the Oracle handler.
#include <string>
#include <vector>

#include "utils/scoped_profile_context.h"
#include "utils/stringutils.h"
#include "vxa/backup_agent_oracle.h"
#include "vxa/backup_agent_oracle_internal.h"
#include "vxa/backup_agent_utils.h"
#include "vxa/oracle/channel/query_names.h"

namespace vxa {

using namespace oracle_handler;

namespace {

constexpr char kBackupIoRefusal[] = "As user cannot be empty while fetching backup async io.";

}  // namespace

void BackupAgentOracleHandler::getBackupSyncIo(OracleBackupSyncIoResponse& response,
                                               const OracleBackupIoRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty()) return Refuse(kBackupIoRefusal, &response.status);
  const utils::Status status = Agent(*helper_).GetBackupSyncIo(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, request.rman_status_recids, request.rman_status_stamps,
      &response.details);
  if (!status.ok()) return Fail(status, &response.status);
  CLOG(INFO) << "Successfully fetched backup sync IO details" << " as user " << request.as_user
             << " with Oracle home " << request.oracle_home << ", instance SID "
             << request.inst_sid << ", recids " << utils::Join(request.rman_status_recids, ", ")
             << ", stamps " << utils::Join(request.rman_status_stamps, ", ");
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getBackupAsyncIo(OracleBackupAsyncIoResponse& response,
                                                const OracleBackupIoRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty()) return Refuse(kBackupIoRefusal, &response.status);
  const utils::Status status = Agent(*helper_).GetBackupAsyncIo(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, request.rman_status_recids, request.rman_status_stamps,
      &response.details);
  if (!status.ok()) return Fail(status, &response.status);
  CLOG(INFO) << "Successfully fetched backup async IO details" << " as user " << request.as_user
             << " with Oracle home " << request.oracle_home << ", instance SID "
             << request.inst_sid << ", recids " << utils::Join(request.rman_status_recids, ", ")
             << ", stamps " << utils::Join(request.rman_status_stamps, ", ");
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getSessionLongops(OracleSessionLongopsResponse& response,
                                                 const OracleSessionLongopsRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty()) return Refuse(kBackupIoRefusal, &response.status);
  const utils::Status status = Agent(*helper_).GetSessionLongops(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, request.sids, &response.details);
  if (!status.ok()) return Fail(status, &response.status);
  CLOG(INFO) << "Successfully fetched session longops " << " as user " << request.as_user
             << " with Oracle home " << request.oracle_home << ", instance SID "
             << request.inst_sid << ", sids " << utils::Join(request.sids, ", ");
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getDataGuardConfig(OracleDataGuardConfigResponse& response,
                                                  const OracleDataGuardConfigRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty()) {
    return Refuse("As user cannot be empty while fetching data guard config", &response.status);
  }
  const utils::Status status = Agent(*helper_).GetDataGuardConfig(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, &response.db_unique_names);
  if (!status.ok()) return Fail(status, &response.status);
  CLOG(INFO) << "Successfully fetched db_unique_names from " << " V$DATAGUARD_CONFIG as user "
             << request.as_user << " with Oracle home " << request.oracle_home << ". Found "
             << response.db_unique_names.size() << " rows.";
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getDatafilesSize(OracleDatafilesSizeResponse& response,
                                                const OracleDatafilesSizeRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty() || request.inst_sid.empty() || request.oracle_home.empty()) {
    return Refuse(
        "As user, Instance SID, and Oracle home cannot be empty while fetching datafiles size.",
        &response.status);
  }
  const utils::Status status = Agent(*helper_).GetDatafilesSize(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, &response.datafiles_size_mb);
  if (!status.ok()) return Fail(status, &response.status);
  CLOG(INFO) << "Successfully fetched datafiles size: " << response.datafiles_size_mb
             << " MB for Oracle home: " << request.oracle_home
             << " and instance SID: " << request.inst_sid;
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getDbaSegmentsSize(OracleDbaSegmentsSizeResponse& response,
                                                  const OracleDbaSegmentsSizeRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty() || request.inst_sid.empty() || request.oracle_home.empty()) {
    return Refuse(
        "As user, Instance SID, and Oracle home cannot be empty while fetching dba segments.",
        &response.status);
  }
  const utils::Status status = Agent(*helper_).GetDbaSegmentsSize(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, &response.dba_segments_size_mb);
  if (!status.ok()) return Fail(status, &response.status);
  CLOG(INFO) << "Successfully fetched dba segments: " << response.dba_segments_size_mb
             << " MB for Oracle home: " << request.oracle_home
             << " and instance SID: " << request.inst_sid;
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getTimeFromScn(OracleGetTimeFromScnResponse& response,
                                              const OracleGetTimeFromScnRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty()) {
    return Refuse("As user can not be empty while fetching the time from the scn",
                  &response.status);
  }
  std::string text;
  const utils::Status status = Agent(*helper_).GetTimeFromScn(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, request.date_format, request.scn, &text);
  if (!status.ok()) return Fail(status, &response.status);
  response.__set_time_from_scn(text);
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getDbRole(OracleGetDbRoleResponse& response,
                                         const OracleGetDbRoleRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty()) {
    return Refuse("As user can not be empty while fetching the database role", &response.status);
  }
  std::string role;
  const utils::Status status = Agent(*helper_).GetDbRole(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, &role);
  if (!status.ok()) return Fail(status, &response.status);
  response.__set_database_role(role);
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getSrvctlEnv(OracleGetSrvctlEnvResponse& response,
                                            const OracleGetSrvctlEnvRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  std::string value;
  const utils::Status status = Agent(*helper_).GetSrvctlEnv(
      request.oracle_home, request.db_unique_name, request.key, &value);
  if (!status.ok()) return Fail(status, &response.status);
  response.__set_value(value);
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::forceDeleteOracleAgentBinary(
    ForceDeleteOracleAgentBinaryResponse& response,
    const ForceDeleteOracleAgentBinaryRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  BackupAgentUtils::ForceDeleteFile(oracle::kOracleBinaryPath)
      .SetAndLogCommonStatus(&response.status, true);
}

void BackupAgentOracleHandler::getIpv4RouteSource(Ipv4RouteSourceResponse& response,
                                                  const Ipv4RouteSourceRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  std::string source;
  const utils::Status status = BackupAgentUtils::GetIpv4RouteSource(
      request.destination_ipv4_address, request.timeout_seconds, &source);
  response.__set_source_ipv4_address(source);
  status.SetAndLogCommonStatus(&response.status, true);
}

}  // namespace vxa
