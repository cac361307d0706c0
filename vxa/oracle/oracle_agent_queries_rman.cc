// RMAN status rows and record ids, operation states, backup jobs, backup
// pieces and sets, archived logs held by backups, backup files, backup I/O
// statistics and long-running operations.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "utils/log.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/oracle_agent_queries.h"
#include "vxa/oracle/rman_query_text.h"

namespace oracle {

namespace {

using CB = QueryResultCallbackType;
using query_internal::JoinNumbers;
using query_internal::SqlText;

}  // namespace

utils::Status OracleAgent::GetRmanStatusRecids(const std::string& as_user, const Mode& mode,
                                               const std::string& inst_sid,
                                               const std::string& oracle_home,
                                               const std::string& command_id,
                                               uint64_t timeout_secs, bool ordered_hint,
                                               std::vector<int64_t>* recids) {
  const std::string statement = RmanStatusRecidQuery(ordered_hint) + "'" + SqlText(command_id) +
                                "' AND " + kRmanStatusBackupOperationFilter;
  return RunQuery(this, kRmanStatusRecidSharedMemoryPrefix, kSharedMemorySize128K, as_user, mode,
                  inst_sid, oracle_home, statement, CB::GetVectorInteger, recids, {},
                  timeout_secs);
}

utils::Status OracleAgent::GetRmanStatusDetails(const std::string& as_user, const Mode& mode,
                                                const std::string& inst_sid,
                                                const std::string& oracle_home,
                                                const std::string& command_id,
                                                uint64_t timeout_secs, bool ordered_hint,
                                                std::vector<vxa::OracleRmanStatusDetail>* rows) {
  const std::string statement = RmanStatusQuery(ordered_hint) + "'" + SqlText(command_id) + "'";
  return RunQuery(this, kRmanStatusSharedMemoryPrefix, kSharedMemorySize128K, as_user, mode,
                  inst_sid, oracle_home, statement, CB::GetRmanStatus, rows, {}, timeout_secs);
}

utils::Status OracleAgent::GetRmanOperationStatus(
    const std::string& as_user, const Mode& mode, const std::string& inst_sid,
    const std::string& oracle_home, const std::string& command_id, const std::string& operation,
    bool ordered_hint, std::vector<vxa::OracleRmanOperationStatus>* rows) {
  const std::string statement = RmanOperationStatusQuery(ordered_hint) + "'" +
                                SqlText(command_id) + "' AND OPERATION = '" +
                                SqlText(operation) + "'";
  return RunQuery(this, kRmanOperationStatusSharedMemoryPrefix, kSharedMemorySize128K, as_user,
                  mode, inst_sid, oracle_home, statement, CB::GetRmanOperationStatus, rows);
}

utils::Status OracleAgent::GetRmanBackupJobDetails(
    const std::string& as_user, const Mode& mode, const std::string& inst_sid,
    const std::string& oracle_home, const std::string& command_id,
    const std::string& date_format, std::vector<vxa::OracleRmanBackupJobDetail>* rows) {
  const std::string statement =
      "SELECT SESSION_KEY, STATUS, " + BuildToCharWithTimeZone("START_TIME", date_format) + "," +
      BuildToCharWithTimeZone("END_TIME", date_format) + ", OUTPUT_BYTES_DISPLAY FROM " +
      "V$RMAN_BACKUP_JOB_DETAILS WHERE COMMAND_ID = '" + SqlText(command_id) + "'";
  query_internal::EnvPairs env;
  std::pair<std::string, std::string> pair;
  const utils::Status zone = GetOraSdtzEnvPairFromHostTz(host_timezone_, &pair);
  if (zone.ok()) {
    env.push_back(pair);
  } else {
    CLOG(WARNING) << "Failed to get ORA_SDTZ env pair: " << zone.Message();
  }
  return RunQuery(this, kRmanBackupJobSharedMemoryPrefix, kSharedMemorySize128K, as_user, mode,
                  inst_sid, oracle_home, statement, CB::GetRmanBackupJob, rows, env);
}

utils::Status OracleAgent::GetBackupPieceDetails(const std::string& as_user, const Mode& mode,
                                                 const std::string& inst_sid,
                                                 const std::string& oracle_home,
                                                 const std::vector<int64_t>& rman_status_recids,
                                                 uint64_t timeout_secs,
                                                 std::vector<BackupPieceDetail>* pieces) {
  if (rman_status_recids.empty()) {
    CLOG(WARNING) << "No rman status record ids were provided";
    return utils::Status::OK();
  }
  const std::string statement = std::string(kBackupPieceQuery) + "(" +
                                JoinNumbers(rman_status_recids) + ") AND " +
                                kBackupPieceQueryFilter;
  return RunQuery(this, kBackupPieceSharedMemoryPrefix, kSharedMemorySize4M, as_user, mode,
                  inst_sid, oracle_home, statement, CB::GetBackupPiece, pieces, {},
                  timeout_secs);
}

utils::Status OracleAgent::GetBackupsetDetails(
    const std::string& as_user, const Mode& mode, const std::string& inst_sid,
    const std::string& oracle_home, const std::string& command_id, uint64_t timeout_secs,
    bool ordered_hint, std::map<int64_t, std::vector<std::string>>* backupsets) {
  std::vector<int64_t> recids;
  utils::Status status = GetRmanStatusRecids(as_user, mode, inst_sid, oracle_home, command_id,
                                             timeout_secs, ordered_hint, &recids);
  if (!status.ok()) return status;
  if (recids.empty()) {
    CLOG(INFO) << "Did not find any rman status record ids for command id " << command_id
               << " and operation BACKUP";
    return utils::Status::OK();
  }
  std::vector<BackupPieceDetail> pieces;
  status = GetBackupPieceDetails(as_user, mode, inst_sid, oracle_home, recids, timeout_secs,
                                 &pieces);
  if (!status.ok()) return status;
  const std::string joined = JoinNumbers(recids);
  if (pieces.empty()) {
    CLOG(INFO) << "Did not find any backup pieces for command id " << command_id
               << " and rman status record ids " << joined;
    return utils::Status::OK();
  }
  CLOG(INFO) << "Found " << pieces.size() << " backup pieces for command id " << command_id
             << " and rman status record ids " << joined;
  std::map<int64_t, std::vector<std::string>> sets;
  for (BackupPieceDetail& piece : pieces) {
    CVLOG(2) << "Found backupset filename " << piece.fname << " for backupset id "
             << piece.bs_key << " and backup piece key " << piece.bp_key;
    sets[piece.bs_key].push_back(std::move(piece.fname));
  }
  *backupsets = std::move(sets);
  return utils::Status::OK();
}

utils::Status OracleAgent::GetBackupArchivelogDetails(
    const std::string& as_user, const Mode& mode, const std::string& inst_sid,
    const std::string& oracle_home, const std::set<int64_t>& backupset_ids, int64_t thread_num,
    int64_t min_sequence_num, int64_t max_sequence_num,
    std::map<int64_t, std::vector<int64_t>>* archivelogs) {
  if (backupset_ids.empty()) {
    CLOG(WARNING) << "No backupset ids were provided";
    return utils::Status::OK();
  }
  // In 128 bits, so that no pair of 64-bit bounds overflows.
  const __int128 span = static_cast<__int128>(max_sequence_num) - min_sequence_num + 1;
  if (span > kMaxRecsToFetch) {
    const int64_t shown = span > INT64_MAX ? INT64_MAX : static_cast<int64_t>(span);
    return query_internal::TooManyRecords(shown);
  }
  const std::string statement =
      std::string(kBackupArchivelogQuery) + "(" +
      JoinNumbers(std::vector<int64_t>(backupset_ids.begin(), backupset_ids.end())) + ")" +
      " AND THREAD# = " + std::to_string(thread_num) + " AND SEQUENCE# BETWEEN " +
      std::to_string(min_sequence_num) + " AND " + std::to_string(max_sequence_num);
  std::vector<BackupArchivelogDetail> rows;
  const utils::Status status =
      RunQuery(this, kBackupArchivelogSharedMemoryPrefix, kSharedMemorySize128K, as_user, mode,
               inst_sid, oracle_home, statement, CB::GetBackupArchivelog, &rows);
  if (!status.ok()) return status;
  std::map<int64_t, std::vector<int64_t>> logs;
  for (const BackupArchivelogDetail& row : rows) logs[row.btype_key].push_back(row.sequence_num);
  *archivelogs = std::move(logs);
  return utils::Status::OK();
}

utils::Status OracleAgent::GetBackupFileDetails(const std::string& as_user, const Mode& mode,
                                                const std::string& inst_sid,
                                                const std::string& oracle_home,
                                                const std::string& file_type,
                                                const std::string& tag,
                                                bool exclude_null_tablespace,
                                                uint64_t timeout_secs,
                                                std::vector<vxa::OracleBackupFileDetail>* files) {
  std::string statement =
      std::string(kBackupFileQuery) + " WHERE FILE_TYPE = '" + SqlText(file_type) + "'";
  if (!tag.empty()) statement += " AND TAG = UPPER('" + SqlText(tag) + "')";
  if (exclude_null_tablespace) statement += " AND DF_TABLESPACE IS NOT NULL";
  return RunQuery(this, kBackupFileSharedMemoryPrefix, kSharedMemorySize4M, as_user, mode,
                  inst_sid, oracle_home, statement, CB::GetBackupFile, files, {}, timeout_secs);
}

namespace {

std::string BackupIoStatement(const char* view_columns, const std::vector<int64_t>& recids,
                              const std::vector<int64_t>& stamps) {
  return std::string(kBackupIoBaseQuery) + view_columns + " WHERE RMAN_STATUS_RECID IN " + "(" +
         JoinNumbers(recids) + ")" + " AND RMAN_STATUS_STAMP IN " + "(" + JoinNumbers(stamps) +
         ")";
}

}  // namespace

utils::Status OracleAgent::GetBackupSyncIo(const std::string& as_user, const Mode& mode,
                                           const std::string& inst_sid,
                                           const std::string& oracle_home,
                                           const std::vector<int64_t>& rman_status_recids,
                                           const std::vector<int64_t>& rman_status_stamps,
                                           std::vector<vxa::OracleBackupSyncIoDetail>* details) {
  return RunQuery(this, kBackupSyncIoSharedMemoryPrefix, kSharedMemorySize4M, as_user, mode,
                  inst_sid, oracle_home,
                  BackupIoStatement(kBackupSyncIoSubQuery, rman_status_recids,
                                    rman_status_stamps),
                  CB::GetBackupSyncIo, details);
}

utils::Status OracleAgent::GetBackupAsyncIo(const std::string& as_user, const Mode& mode,
                                            const std::string& inst_sid,
                                            const std::string& oracle_home,
                                            const std::vector<int64_t>& rman_status_recids,
                                            const std::vector<int64_t>& rman_status_stamps,
                                            std::vector<vxa::OracleBackupAsyncIoDetail>* details) {
  return RunQuery(this, kBackupAsyncIoSharedMemoryPrefix, kSharedMemorySize4M, as_user, mode,
                  inst_sid, oracle_home,
                  BackupIoStatement(kBackupAsyncIoSubQuery, rman_status_recids,
                                    rman_status_stamps),
                  CB::GetBackupAsyncIo, details);
}

utils::Status OracleAgent::GetSessionLongops(
    const std::string& as_user, const Mode& mode, const std::string& inst_sid,
    const std::string& oracle_home, const std::vector<int64_t>& sids,
    std::vector<vxa::OracleSessionLongopsDetail>* details) {
  const std::string statement = std::string(kSessionLongopsQuery) + "(" + JoinNumbers(sids) + ")";
  return RunQuery(this, kSessionLongopsSharedMemoryPrefix, kSharedMemorySize4M, as_user, mode,
                  inst_sid, oracle_home, statement, CB::GetSessionLongops, details);
}

}  // namespace oracle
