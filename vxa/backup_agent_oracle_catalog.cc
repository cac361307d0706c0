// The RMAN, archived-log and backup catalog calls of the Oracle handler, and
// the query-user test query.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "utils/scoped_profile_context.h"
#include "vxa/backup_agent_oracle.h"
#include "vxa/backup_agent_oracle_internal.h"

namespace vxa {

using namespace oracle_handler;

void BackupAgentOracleHandler::getOracleRmanBackupJobDetails(
    OracleRmanBackupJobDetailResponse& response, const OracleRmanBackupJobDetailRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty() || request.command_id.empty()) {
    return Refuse(
        "As user and command id can not be empty while fetching rman backup job details",
        &response.status);
  }
  std::vector<OracleRmanBackupJobDetail> rows;
  const utils::Status status = Agent(*helper_).GetRmanBackupJobDetails(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, request.command_id, request.date_format, &rows);
  if (!status.ok()) return Fail(status, &response.status);
  LogRows(rows, [](std::ostream& out, const OracleRmanBackupJobDetail& row) {
    out << "Session Key is " << row.session_key << ", Status is " << row.status
        << ", Start Time is " << row.start_time << ", End Time is " << row.end_time
        << ", Output Bytes Display is " << row.output_bytes_display;
  });
  response.__set_rman_backup_job_details(std::move(rows));
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getOracleArchivedLogDetails(
    OracleArchivedLogDetailResponse& response, const OracleArchivedLogDetailRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty()) {
    return Refuse("As user can not be empty while fetching archival log details",
                  &response.status);
  }
  std::optional<std::string> db_unique_name;
  if (request.__isset.db_unique_name) {
    db_unique_name = request.db_unique_name;
  } else {
    CLOG(WARNING) << "db_unique_name is not set in the V$ARCHIVED_LOG query";
  }
  std::vector<OracleArchivedLogDetail> rows;
  const utils::Status status = Agent(*helper_).GetArchivedLogDetails(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, db_unique_name, request.seq_range_for_threads, request.date_format,
      request.include_deleted, request.from_recid, request.num_records,
      request.only_current_resetlogs_id, request.include_multiplexed,
      request.is_physical_standby, &rows);
  if (!status.ok()) return Fail(status, &response.status);
  CLOG(INFO) << "Retrieved " << rows.size() << " archived log records";
  response.__set_archived_log_details(std::move(rows));
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getOracleArchivedLogRanges(
    OracleArchivedLogRangesResponse& response, const OracleArchivedLogRangesRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty() || request.inst_sid.empty() || request.oracle_home.empty()) {
    return Refuse(
        "As user, SID, and Oracle home can not be empty while fetching archive log ranges",
        &response.status);
  }
  const bool is_physical_standby =
      request.__isset.is_physical_standby ? request.is_physical_standby : false;
  std::vector<OracleArchivedLogRange> rows;
  const utils::Status status = Agent(*helper_).GetArchivedLogRanges(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, is_physical_standby, &rows);
  if (!status.ok()) return Fail(status, &response.status);
  CLOG(INFO) << "Retrieved " << rows.size() << " archived log ranges";
  LogRows(rows, [](std::ostream& out, const OracleArchivedLogRange& row) {
    out << "Resetlogs Id is " << row.resetlogs_id << ", Thread number is " << row.thread_num
        << ", Min sequence number is " << row.min_sequence_num << ", Max sequence number is "
        << row.max_sequence_num << ", Archived Log size is "
        << (row.__isset.archived_log_size_mb ? row.archived_log_size_mb : 0) << " MB";
  });
  response.__set_archived_log_ranges(std::move(rows));
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getOracleOnlineRedoLogDetails(
    OracleOnlineRedoLogDetailsResponse& response,
    const OracleOnlineRedoLogDetailsRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty() || request.inst_sid.empty() || request.oracle_home.empty()) {
    return Refuse(
        "As user, instance SID, and Oracle home can not be empty while fetching online redo "
        "logs.",
        &response.status);
  }
  std::vector<OracleOnlineRedoLogDetail> rows;
  const utils::Status status = Agent(*helper_).GetOnlineRedoLogDetails(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, &rows);
  if (!status.ok()) return Fail(status, &response.status);
  CLOG(INFO) << "Retrieved " << rows.size() << " online redo logs";
  std::vector<OracleOnlineRedoLogDetail> logs;
  logs.reserve(rows.size());
  for (const OracleOnlineRedoLogDetail& row : rows) {
    OracleOnlineRedoLogDetail log;
    log.__set_filepath(row.filepath);
    logs.push_back(std::move(log));
  }
  LogRows(logs, [](std::ostream& out, const OracleOnlineRedoLogDetail& log) {
    out << "Redo log filepath: " << log.filepath;
  });
  response.__set_online_redo_logs(std::move(logs));
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getOracleRmanStatusDetails(
    OracleRmanStatusDetailResponse& response, const OracleRmanStatusDetailRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty() || request.command_id.empty()) {
    return Refuse("As user and command id can not be empty while fetching rman status details",
                  &response.status);
  }
  const uint64_t timeout = request.__isset.timeout_secs ? request.timeout_secs : 0;
  const bool ordered_hint = request.__isset.ordered_hint ? request.ordered_hint : false;
  std::vector<OracleRmanStatusDetail> rows;
  const utils::Status status = Agent(*helper_).GetRmanStatusDetails(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, request.command_id, timeout, ordered_hint, &rows);
  if (!status.ok()) return Fail(status, &response.status);
  LogRows(rows, [](std::ostream& out, const OracleRmanStatusDetail& row) {
    out << "Session Id is " << row.session_id << ", Row Type is " << row.row_type
        << ", Command Id is " << row.command_id << ", Operation is " << row.operation
        << ", Status is " << row.status << ", MBytes Processed is " << row.mbytes_processed
        << ", Start Time is " << row.start_time << ", End Time is " << row.end_time
        << ", Input Bytes is " << row.input_bytes << ", Output Bytes is " << row.output_bytes
        << ", Optimized is " << row.optimized << ", Object Type is " << row.object_type
        << ", Output Device Type is " << row.output_device_type;
  });
  response.__set_rman_status_details(std::move(rows));
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getOracleRmanOperationStatus(
    OracleRmanOperationStatusResponse& response, const OracleRmanOperationStatusRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty() || request.command_id.empty() || request.operation.empty()) {
    return Refuse(
        "As user, command id and operation can not be emptywhile fetching rman operation "
        "status details",
        &response.status);
  }
  const bool ordered_hint = request.__isset.ordered_hint ? request.ordered_hint : false;
  std::vector<OracleRmanOperationStatus> rows;
  const utils::Status status = Agent(*helper_).GetRmanOperationStatus(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, request.command_id, request.operation, ordered_hint, &rows);
  if (!status.ok()) return Fail(status, &response.status);
  response.__set_rman_status_details(std::move(rows));
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getOracleBackupsetDetails(
    OracleBackupsetDetailResponse& response, const OracleBackupsetDetailRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty() || request.inst_sid.empty() || request.oracle_home.empty() ||
      request.command_id.empty()) {
    return Refuse(
        "As user, Instance SID, Oracle home, and Command id cannot be empty while fetching "
        "backupset details",
        &response.status);
  }
  const uint64_t timeout = request.__isset.timeout_secs ? request.timeout_secs : 0;
  const bool ordered_hint = request.__isset.ordered_hint ? request.ordered_hint : false;
  std::map<int64_t, std::vector<std::string>> sets;
  const utils::Status status = Agent(*helper_).GetBackupsetDetails(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, request.command_id, timeout, ordered_hint, &sets);
  if (!status.ok()) return Fail(status, &response.status);
  response.__set_backupset_details_map(std::move(sets));
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getOracleBackupArchivelogDetails(
    OracleBackupArchivelogDetailResponse& response,
    const OracleBackupArchivelogDetailRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty() || request.inst_sid.empty() || request.oracle_home.empty()) {
    return Refuse(
        "As user, Instance SID, and Oracle home cannot be empty while fetching backup "
        "archivelog details",
        &response.status);
  }
  std::map<int64_t, std::vector<int64_t>> sets;
  const utils::Status status = Agent(*helper_).GetBackupArchivelogDetails(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, request.backupset_ids, request.thread_num, request.min_sequence_num,
      request.max_sequence_num, &sets);
  if (!status.ok()) return Fail(status, &response.status);
  response.__set_backup_archivelog_details_map(std::move(sets));
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getOracleDatabaseIncarnationDetails(
    OracleDatabaseIncarnationDetailResponse& response,
    const OracleDatabaseIncarnationDetailRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty() || request.inst_sid.empty() || request.oracle_home.empty()) {
    return Refuse(
        "As user, Instance SID, and Oracle home can not be empty while fetching database "
        "incarnation details",
        &response.status);
  }
  std::vector<OracleDatabaseIncarnationDetail> rows;
  const utils::Status status = Agent(*helper_).GetDatabaseIncarnationDetails(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, request.resetlogs_ids, &rows);
  if (!status.ok()) return Fail(status, &response.status);
  LogRows(rows, [](std::ostream& out, const OracleDatabaseIncarnationDetail& row) {
    out << "Incarnation ID is " << row.incarnation_id << ", Prior incarnation ID is "
        << row.prior_incarnation_id << ", Resetlogs ID is " << row.resetlogs_id
        << ", status is " << row.incarnation_status;
  });
  response.__set_incarnation_details(std::move(rows));
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::runOracleTestQuery(OracleTestQueryResponse& response,
                                                  const OracleTestQueryRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  const bool check_user = true;
  bool can_use = false;
  std::string db_name;
  const utils::Status status = Agent(*helper_).RunGetDbNameTestQuery(
      request.inst_sid, request.oracle_home, request.sysdba_user, request.query_user,
      check_user, &can_use, &db_name);
  if (!status.ok()) return Fail(status, &response.status);
  response.__set_can_use_query_user(can_use);
  AnswerOk(&response.status);
}

}  // namespace vxa
