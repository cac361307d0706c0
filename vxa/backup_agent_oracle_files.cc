// The database file, storage and instance calls of the Oracle handler.
#include <set>
#include <string>
#include <vector>

#include "utils/scoped_profile_context.h"
#include "utils/stringutils.h"
#include "vxa/backup_agent_oracle.h"
#include "vxa/backup_agent_oracle_internal.h"

namespace vxa {

using namespace oracle_handler;

// The pattern the calls below follow: open the call scope, log the request, refuse missing input
// before the agent is reached, let the agent fill a local, then set the response field and answer
// OK. The field is set only after the status check, so a failed call leaves it unset. The
// generated setter also marks the field as present, which lets a caller tell an empty result from
// one that was not obtained.
void BackupAgentOracleHandler::getOracleDatafileDetails(OracleDatafileDetailResponse& response,
                                                        const OracleDatafileDetailRequest& request) {
  // Stays alive until the method returns, so the agent's work below runs inside this request's
  // profile context and Oracle call.
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  // Only the user is checked here. The instance SID and Oracle home are passed on as given, even
  // when empty, unlike in the calls that use IsOracleRequestInputValid.
  if (request.as_user.empty()) {
    return Refuse("As user can not be empty while fetching oracle datafile details",
                  &response.status);
  }
  std::vector<OracleDatafileDetail> rows;
  const utils::Status status = Agent(*helper_).GetDatafileDetails(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, &rows);
  if (!status.ok()) return Fail(status, &response.status);
  response.__set_datafile_details(std::move(rows));
  AnswerOk(&response.status);
}

// Besides the usual connection values, the base directory, excluded path, tag and row limit go to
// the agent, which applies them; nothing is filtered here afterwards.
void BackupAgentOracleHandler::getOracleDatafileCopyDetails(
    OracleDatafileCopyDetailResponse& response, const OracleDatafileCopyDetailRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty()) {
    return Refuse("As user can not be empty while fetching oracle datafile copy details",
                  &response.status);
  }
  // Unset optional strings read as "", as the generated record keeps them.
  int32_t row_limit = request.__isset.row_limit ? request.row_limit : -1;
  std::vector<OracleDatafileCopyDetail> rows;
  // An unset row_limit arrives as -1, while a request that sets 0 passes 0 on, so the agent can
  // tell the two apart.
  const utils::Status status = Agent(*helper_).GetDatafileCopyDetails(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, request.host_base_dir, request.exclude_path, request.tag, row_limit,
      &rows);
  if (!status.ok()) return Fail(status, &response.status);
  response.__set_datafile_copy_details(std::move(rows));
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getOracleControlfileDetails(
    OracleControlfileDetailResponse& response, const OracleControlfileDetailRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty()) {
    return Refuse("As user can not be empty while fetching oracle controlfile details",
                  &response.status);
  }
  std::vector<OracleControlfileDetail> rows;
  const utils::Status status = Agent(*helper_).GetControlfileDetails(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, &rows);
  // Returning here keeps rows out of the response even if the agent had added some before it
  // failed.
  if (!status.ok()) return Fail(status, &response.status);
  response.__set_controlfile_details(std::move(rows));
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getOracleBackupFileDetails(
    OracleBackupFileDetailResponse& response, const OracleBackupFileDetailRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  // The file type is required as well. One message covers both fields, so it does not say which of
  // them was empty.
  if (request.as_user.empty() || request.file_type.empty()) {
    return Refuse(
        "As user and file type can not be empty while fetching oracle backup file details",
        &response.status);
  }
  // Unset and an explicit 0 become the same value here, so the agent cannot tell them apart.
  const uint64_t timeout = request.__isset.timeout_secs ? request.timeout_secs : 0;
  std::vector<OracleBackupFileDetail> rows;
  // The tag and exclude_null_tablespace are read without looking at their presence flags, so when
  // unset they carry whatever default the request record has.
  const utils::Status status = Agent(*helper_).GetBackupFileDetails(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, request.file_type, request.tag, request.exclude_null_tablespace,
      timeout, &rows);
  if (!status.ok()) return Fail(status, &response.status);
  response.__set_backup_file_details(std::move(rows));
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getOracleAsmDiskGroupDetails(
    OracleAsmDiskGroupDetailResponse& response, const OracleAsmDiskGroupDetailRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty()) {
    return Refuse("As user can not be empty while fetching oracle asm disk group details",
                  &response.status);
  }
  std::vector<OracleAsmDiskGroupDetail> rows;
  const utils::Status status = Agent(*helper_).GetAsmDiskGrpDetails(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, &rows);
  if (!status.ok()) return Fail(status, &response.status);
  // Logged before the rows are handed to the response: after std::move the contents of rows can no
  // longer be relied on. The log is limited to the first 16 groups, but the response carries them
  // all.
  LogRows(rows, [](std::ostream& out, const OracleAsmDiskGroupDetail& row) {
    out << "Disk group number is " << row.group_number << ", Name is " << row.name
        << ", State is " << row.state << ", Free MB is " << row.free_mb << ", Total MB is "
        << row.total_mb;
  });
  response.__set_diskgrp_details(std::move(rows));
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getOracleRecoveryAreaUsage(
    OracleRecoveryAreaUsageResponse& response, const OracleRecoveryAreaUsageRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty()) {
    return Refuse("As user can not be empty while fetching oracle recovery area usage",
                  &response.status);
  }
  std::vector<OracleRecoveryAreaUsage> rows;
  const utils::Status status = Agent(*helper_).GetRecoveryAreaUsage(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, &rows);
  if (!status.ok()) return Fail(status, &response.status);
  // Only the file type and the number of files go to the log; the response gets the complete rows.
  // As above, this has to come before the move.
  LogRows(rows, [](std::ostream& out, const OracleRecoveryAreaUsage& row) {
    out << "File type is " << row.file_type << ", Number of files is " << row.number_of_files;
  });
  response.__set_fra_usage_details(std::move(rows));
  AnswerOk(&response.status);
}

// Stricter than the calls that check only the user: the user, instance SID and Oracle home are all
// validated together. It also passes the sysdba user along with as_user, and fills a single record
// instead of a list of rows.
void BackupAgentOracleHandler::getOracleRecoveryDetails(OracleRecoveryDetailsResponse& response,
                                                        const OracleRecoveryDetailsRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  std::string problems;
  // The validator writes what it objects to into problems, which is appended to the refusal so
  // that the caller sees the reason.
  if (!IsOracleRequestInputValid(request.as_user, request.inst_sid, request.oracle_home,
                                 &problems)) {
    // Refused without the ERROR line that Refuse would write, so the explanation reaches the
    // caller in the status only.
    return RefuseQuietly("Invalid input while determining oracle recovery details. " + problems,
                         &response.status);
  }
  // An unset flag is treated as a database that is not a physical standby, so a caller has to set
  // it for a standby.
  const bool is_physical_standby =
      request.__isset.is_physical_standby ? request.is_physical_standby : false;
  OracleDatabaseRecoveryDetails details;
  const utils::Status status = Agent(*helper_).GetOracleDbRecoveryDetails(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.sysdba_user,
      request.inst_sid, request.oracle_home, is_physical_standby, &details);
  if (!status.ok()) return Fail(status, &response.status);
  response.__set_db_recovery_details(std::move(details));
  AnswerOk(&response.status);
}

// Uses the same three-field validation and quiet refusal as the recovery details call. The number
// of instances is not checked: an OK status with no rows gives a present but empty list.
void BackupAgentOracleHandler::getOracleInstanceDetails(OracleInstanceDetailsResponse& response,
                                                        const OracleInstanceDetailsRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  std::string problems;
  if (!IsOracleRequestInputValid(request.as_user, request.inst_sid, request.oracle_home,
                                 &problems)) {
    return RefuseQuietly("Invalid input while determining oracle instance details. " + problems,
                         &response.status);
  }
  std::vector<OracleInstance> rows;
  const utils::Status status = Agent(*helper_).GetDbInstanceDetails(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, &rows);
  if (!status.ok()) return Fail(status, &response.status);
  response.__set_instance_details(std::move(rows));
  AnswerOk(&response.status);
}

// The answer can be a portion of the data files: num_records and from_file_id go to the agent
// unchanged, with no range check here, so zero or negative values reach it too.
void BackupAgentOracleHandler::getOracleDbaDataFileDetails(
    OracleDbaDataFileDetailResponse& response, const OracleDbaDataFileDetailRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty()) {
    return Refuse("As user can not be empty while fetching oracle dba data file details",
                  &response.status);
  }
  std::vector<OracleDbaDataFileDetail> rows;
  const utils::Status status = Agent(*helper_).GetDbaDataFileDetails(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, request.num_records, request.from_file_id, &rows);
  if (!status.ok()) return Fail(status, &response.status);
  // Counts the rows of this answer, not the data files of the database: a request for 100 records
  // that yields 40 logs 40.
  CLOG(INFO) << "Number of dba datafile records fetched is = " << rows.size();
  response.__set_dba_data_file_details(std::move(rows));
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getOracleDbaTblSpaceDetails(
    OracleDbaTblSpaceDetailResponse& response, const OracleDbaTblSpaceDetailRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty()) {
    return Refuse("As user can not be empty while fetching oracle dba tablespaces details",
                  &response.status);
  }
  std::vector<OracleDbaTblSpaceDetail> rows;
  const utils::Status status = Agent(*helper_).GetDbaTblSpaceDetails(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, &rows);
  if (!status.ok()) return Fail(status, &response.status);
  // The summary must be written while rows still holds its contents, that is, before the setter
  // below takes them.
  LogRows(rows, [](std::ostream& out, const OracleDbaTblSpaceDetail& row) {
    out << "Tablespace name is " << row.tablespace_name << ", Contents is " << row.contents;
  });
  response.__set_dba_tablespace_details(std::move(rows));
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getOracleThreadNumberDetails(
    OracleThreadNumberDetailResponse& response, const OracleThreadNumberDetailRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty()) {
    return Refuse("As user can not be empty while fetching oracle thread number details",
                  &response.status);
  }
  // As in the recovery details call, an unset flag means false; it is passed to the agent with the
  // connection values and is not otherwise used here.
  const bool is_physical_standby =
      request.__isset.is_physical_standby ? request.is_physical_standby : false;
  std::vector<int64_t> numbers;
  const utils::Status status = Agent(*helper_).GetThreadNumberDetails(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, is_physical_standby, &numbers);
  if (!status.ok()) return Fail(status, &response.status);
  CLOG(INFO) << "Number of threads is = " << numbers.size();
  // The response field is a set, so repeated thread numbers collapse and the order the agent gave
  // is lost. For 1, 2, 2 the log lines, which use the vector, show a count of 3 and "1, 2, 2",
  // while the caller receives 1 and 2.
  std::set<int64_t> thread_nums;
  for (const int64_t number : numbers) thread_nums.insert(number);
  CLOG(INFO) << "Thread numbers " << utils::Join(numbers, ", ");
  response.__set_thread_nums(std::move(thread_nums));
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getOracleDatabaseOpenMode(
    OracleDatabaseOpenModeResponse& response, const OracleDatabaseOpenModeRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty()) {
    return Refuse("As user can not be empty while fetching oracle database open mode",
                  &response.status);
  }
  std::string open_mode;
  const utils::Status status = Agent(*helper_).GetDatabaseOpenMode(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, &open_mode);
  if (!status.ok()) return Fail(status, &response.status);
  CLOG(INFO) << "Database open mode = " << open_mode;
  // Set whenever the agent reports success, so even an empty mode string would be marked as
  // present; only a failure leaves the field unset.
  response.__set_open_mode(open_mode);
  AnswerOk(&response.status);
}

void BackupAgentOracleHandler::getOracleDatabaseBlockCorruption(
    OracleDatabaseBlockCorruptionResponse& response,
    const OracleDatabaseBlockCorruptionRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty()) {
    return Refuse(
        "As user can not be empty while checking oracle database block corruption status",
        &response.status);
  }
  // The initial false is not an answer in itself. It is sent only after an OK status, so a check
  // that failed cannot be mistaken for a database without corruption: the field then stays unset.
  bool corrupted = false;
  const utils::Status status = Agent(*helper_).GetDatabaseBlockCorruption(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, &corrupted);
  if (!status.ok()) return Fail(status, &response.status);
  CLOG(INFO) << "Oracle database block corruption result is: " << corrupted;
  response.__set_is_corrupted(corrupted);
  AnswerOk(&response.status);
}

// The agent call has no output argument, so the status is the entire result and the response
// carries nothing else on success.
void BackupAgentOracleHandler::switchOracleLogFiles(OracleSwitchLogFilesResponse& response,
                                                    const OracleSwitchLogFilesRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty()) {
    return Refuse("As user can not be empty while switching log files", &response.status);
  }
  const utils::Status status = Agent(*helper_).SwitchLogFiles(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home);
  if (!status.ok()) return Fail(status, &response.status);
  // As the response does not say which database was acted on, the log records its SID and home.
  CLOG(INFO) << "Successfully switched the log files for the database "
             << "with instance sid = " << request.inst_sid
             << " and Oracle home = " << request.oracle_home;
  AnswerOk(&response.status);
}

// Answers at most one range of sequence numbers for the given thread. Finding none is a normal
// outcome, reported with an OK status and an unset range, so a caller has to test for the field
// before reading it.
void BackupAgentOracleHandler::getOracleSequenceNumDetailsForThread(
    OracleSequenceNumDetailForThreadResponse& response,
    const OracleSequenceNumDetailForThreadRequest& request) {
  oracle_handler::CallScope scope(request.context);
  LogRequest(request);
  if (request.as_user.empty()) {
    return Refuse(
        "As user can not be empty while fetching oracle sequence num details for thread",
        &response.status);
  }
  // Unset is passed as -1, which is the same value the agent would see from a request that sets -1
  // itself.
  const int64_t last_sequence_num =
      request.__isset.last_sequence_num ? request.last_sequence_num : -1;
  const bool is_physical_standby =
      request.__isset.is_physical_standby ? request.is_physical_standby : false;
  std::vector<OracleSequenceNumRange> ranges;
  const utils::Status status = Agent(*helper_).GetSequenceNumDetailsForThread(
      request.as_user, convertOracleThriftUserMode(request.user_mode), request.inst_sid,
      request.oracle_home, request.thread_num, last_sequence_num, is_physical_standby, &ranges);
  if (!status.ok()) return Fail(status, &response.status);
  // Shared by both log lines below. For thread 2 with a last sequence number of 150 it reads " for
  // thread number 2 since last sequence number 150". The second part depends on the presence flag
  // and not on the value, so the -1 used for an unset number is not logged as if it had been
  // requested.
  std::string suffix = " for thread number " + std::to_string(request.thread_num);
  if (request.__isset.last_sequence_num) {
    suffix += " since last sequence number " + std::to_string(request.last_sequence_num);
  }
  // This check must come before front(), which is undefined on an empty vector. The flag is
  // cleared explicitly so that the caller sees no range instead of one filled with defaults.
  if (ranges.empty()) {
    response.__isset.sequence_num_range = false;
    CLOG(INFO) << "Could not find any sequence numbers" << suffix;
  } else {
    // Only the first range is returned and logged; if the agent gave more, the others are dropped.
    response.__set_sequence_num_range(ranges.front());
    CLOG(INFO) << "Minimum sequence number is = " << ranges.front().min_sequence_num
               << ", maximum sequence number is = " << ranges.front().max_sequence_num
               << suffix;
  }
  AnswerOk(&response.status);
}

}  // namespace vxa
