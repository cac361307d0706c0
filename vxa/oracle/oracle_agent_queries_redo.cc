// Redo threads and sequence ranges, the time of an SCN, archived logs page
// by page, online redo log members, incarnations, and the recovery details
// of a database.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "utils/log.h"
#include "utils/stringutils.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/oracle_agent_queries.h"
#include "vxa/oracle/rman_query_text.h"

namespace oracle {

namespace {

using CB = QueryResultCallbackType;
using query_internal::IsDecimalInteger;
using query_internal::JoinNumbers;

}  // namespace

namespace {

// Begins with AND, so it can only follow a statement that already has a WHERE clause. The id is
// left as a subquery, which the database resolves when the statement runs, so no separate query
// for it is needed.
std::string CurrentIncarnationCondition() {
  return std::string(" AND RESETLOGS_ID = (") + kCurrentResetLogsIdQuery + ")";
}

// text cut at every delimiter, empty pieces kept.
std::vector<std::string> Pieces(const std::string& text, char delimiter) {
  // "1/5/" gives "1", "5" and "", and an empty text gives one empty piece. Keeping the empty ones
  // lets SequenceRangeCondition reject a missing number instead of shifting the others.
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(delimiter, start);
    pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return pieces;
}

// " AND (" ... ")" of the sequence windows, or a failure naming the element
// that is not <min>/<max>/<thread> in decimal.
utils::Status SequenceRangeCondition(const std::string& ranges, std::string* condition) {
  // "10/20/1,5/9/2" becomes " AND ((THREAD#=1 AND SEQUENCE# BETWEEN 10 AND 20) OR (THREAD#=2 AND
  // SEQUENCE# BETWEEN 5 AND 9))". The outer parentheses are needed because AND binds tighter than
  // OR; without them the filters around it would apply to only some of the windows.
  std::string out = " AND (";
  bool first = true;
  for (const std::string& element : Pieces(ranges, ',')) {
    const std::vector<std::string> parts = Pieces(element, '/');
    // The size is tested first so that the three accesses are in range. The numbers go into the
    // statement without quotes, so nothing but decimal integers may get past this point.
    if (parts.size() < 3 || !IsDecimalInteger(parts[0]) || !IsDecimalInteger(parts[1]) ||
        !IsDecimalInteger(parts[2])) {
      const std::string message = "Invalid sequence range '" + element +
                                  "' in seq_range_for_threads '" + ranges +
                                  "': expected <min>/<max>/<thread> decimal integers";
      CLOG(ERROR) << message;
      // One bad element fails the whole text, and condition is left unwritten.
      return utils::Status::FromGenericExcepshun(message);
    }
    if (!first) out += " OR ";
    first = false;
    out += "(THREAD#=" + parts[2] + " AND SEQUENCE# BETWEEN " + parts[0] + " AND " + parts[1] +
           ")";
  }
  *condition = out + ")";
  return utils::Status::OK();
}

// For the log only. The set makes the items come out sorted, and an empty set prints as "[]".
std::string Bracketed(const std::set<std::string>& items) {
  return "[" + utils::Join(std::vector<std::string>(items.begin(), items.end()), ", ") + "]";
}

}  // namespace

// Looks only at the current incarnation, so threads known just from before the last RESETLOGS are
// not reported.
utils::Status OracleAgent::GetThreadNumberDetails(const std::string& as_user, const Mode& mode,
                                                  const std::string& inst_sid,
                                                  const std::string& oracle_home,
                                                  bool is_physical_standby,
                                                  std::vector<int64_t>* thread_nums) {
  const std::string statement = std::string(kThreadNumsQuery) + CurrentIncarnationCondition() +
                                ArchivedLogDestFilter(is_physical_standby);
  return RunQuery(this, kThreadNumsSharedMemoryPrefix, kSharedMemorySize128K, as_user, mode,
                  inst_sid, oracle_home, statement, CB::GetVectorInteger, thread_nums);
}

// Asks twice with the same conditions: first how many logs match, then for their range. An OK
// status with ranges left unchanged means that there was nothing newer.
utils::Status OracleAgent::GetSequenceNumDetailsForThread(
    const std::string& as_user, const Mode& mode, const std::string& inst_sid,
    const std::string& oracle_home, int64_t thread_num, int64_t last_sequence_num,
    bool is_physical_standby, std::vector<vxa::OracleSequenceNumRange>* ranges) {
  // The tail opens with the bare thread number because both base queries end where that number
  // belongs. Sharing one tail makes sure that the count and the range speak of the same logs.
  std::string tail = std::to_string(thread_num);
  // The bound is exclusive: with thread 2 and last sequence 150 the tail starts "2 AND SEQUENCE# >
  // 150". Zero is a real bound; only a negative number means none.
  if (last_sequence_num >= 0) tail += " AND SEQUENCE# > " + std::to_string(last_sequence_num);
  tail += CurrentIncarnationCondition();
  // On a standby a log may have arrived without having been applied yet. Testing for anything but
  // 'NO' also keeps logs in the intermediate states.
  if (is_physical_standby) tail += " AND APPLIED!='NO'";
  tail += ArchivedLogDestFilter(is_physical_standby);

  std::vector<int64_t> count;
  utils::Status status =
      RunQuery(this, kSequenceNumsForThreadSharedMemoryPrefix, kSharedMemorySize128K, as_user,
               mode, inst_sid, oracle_home, kSeqNumCountForThreadQuery + tail,
               CB::GetVectorInteger, &count);
  if (!status.ok()) return status;
  // Stops before the range query, so its parser never has to deal with a range over no logs.
  if (count.empty() || count[0] <= 0) return utils::Status::OK();
  return RunQuery(this, kSequenceNumsForThreadSharedMemoryPrefix, kSharedMemorySize128K,
                  as_user, mode, inst_sid, oracle_home, kSeqNumRangeForThreadQuery + tail,
                  CB::GetSeqNumRangeForThread, ranges);
}

utils::Status OracleAgent::GetTimeFromScn(const std::string& as_user, const Mode& mode,
                                          const std::string& inst_sid,
                                          const std::string& oracle_home,
                                          const std::string& date_format, const std::string& scn,
                                          std::string* time) {
  // The SCN is placed in the statement as a bare number, so anything else has to be refused here.
  if (!IsDecimalInteger(scn)) {
    const std::string message = "Invalid SCN '" + scn + "': expected a decimal integer";
    CLOG(ERROR) << message;
    return utils::Status::FromGenericExcepshun(message);
  }
  const std::string statement =
      "SELECT " + BuildToCharWithTimeZone("scn_to_timestamp(" + scn + ")", date_format) +
      " from dual";
  // ORA_SDTZ sets the default time zone of an Oracle client session, and the formatted time
  // depends on it. If it cannot be worked out, the query still runs without it, so the text may
  // then be in another zone.
  query_internal::EnvPairs env;
  std::pair<std::string, std::string> pair;
  const utils::Status zone = GetOraSdtzEnvPairFromHostTz(host_timezone_, &pair);
  if (zone.ok()) {
    env.push_back(pair);
  } else {
    CLOG(WARNING) << zone.Message();
  }
  return RunQuery(this, kGetTimeFromScnSharedMemoryPrefix, kSharedMemorySize128K, as_user, mode,
                  inst_sid, oracle_home, statement, CB::GetSingleString, time, env);
}

// Builds the archived-log query from its options and returns one page in RECID order. Here the
// start is exclusive, so the last RECID of one page is passed as it is to get the next: from_recid
// 500 with num_records 100 gives up to a hundred logs from 501 on.
utils::Status OracleAgent::GetArchivedLogDetails(
    const std::string& as_user, const Mode& mode, const std::string& inst_sid,
    const std::string& oracle_home, std::optional<std::string> db_unique_name,
    const std::string& seq_range_for_threads, const std::string& date_format,
    bool include_deleted, int64_t from_recid, int32_t num_records,
    bool only_current_resetlogs_id, bool include_multiplexed, bool is_physical_standby,
    std::vector<vxa::OracleArchivedLogDetail>* logs) {
  if (num_records > kMaxRecsToFetch) return query_internal::TooManyRecords(num_records);
  // The fixed STANDBY_DEST condition also supplies the WHERE, so the optional filters below can
  // all be appended with AND, in any combination.
  std::string inner = "SELECT RECID, NAME, THREAD#, SEQUENCE#, FIRST_CHANGE#, " +
                      BuildToCharWithTimeZone("FIRST_TIME", date_format) + ", NEXT_CHANGE#, " +
                      BuildToCharWithTimeZone("NEXT_TIME", date_format) +
                      ", DELETED, STATUS, BACKUP_COUNT, " +
                      "TO_CHAR(TRUNC((BLOCKS*BLOCK_SIZE)/1024/1024,2)) " +
                      "ARC_SIZE_MB, RESETLOGS_ID FROM V$ARCHIVED_LOG WHERE " + "STANDBY_DEST='NO'";
  // Without this filter a log archived to several destinations appears once for each of them.
  if (!include_multiplexed) inner += ArchivedLogDestFilter(is_physical_standby);
  if (!include_deleted) inner += " AND DELETED = 'NO'";
  if (from_recid > 0) inner += " AND RECID > " + std::to_string(from_recid);
  if (!seq_range_for_threads.empty()) {
    std::string condition;
    const utils::Status parsed = SequenceRangeCondition(seq_range_for_threads, &condition);
    // A malformed range ends the method before any query, so it cannot turn into an unfiltered
    // listing.
    if (!parsed.ok()) return parsed;
    inner += condition;
  }
  if (only_current_resetlogs_id) inner += CurrentIncarnationCondition();
  // Has to stay the last inner clause. The row limit is applied outside so that it cuts the sorted
  // list, which the paging by RECID relies on.
  inner += " ORDER BY RECID";
  const std::string statement =
      "SELECT * FROM (" + inner + ") WHERE ROWNUM <= " + std::to_string(num_records);

  query_internal::EnvPairs env;
  std::pair<std::string, std::string> pair;
  // With a unique name the time zone is looked up for that database, otherwise it is taken from
  // the host. Only the presence of the optional counts, so an empty name still selects the
  // database lookup.
  const utils::Status zone = db_unique_name.has_value()
                                 ? GetOraSdtzEnvPairForQuery(oracle_home, *db_unique_name, &pair)
                                 : GetOraSdtzEnvPairFromHostTz(host_timezone_, &pair);
  if (zone.ok()) {
    env.push_back(pair);
  } else {
    CLOG(WARNING) << "Failed to get ORA_SDTZ env pair: " << zone.Message();
  }
  // env is empty when no zone was found; the logs are returned all the same.
  return RunQuery(this, kArcLogSharedMemoryPrefix, kSharedMemorySize128K, as_user, mode,
                  inst_sid, oracle_home, statement, CB::GetArchivedLog, logs, env);
}

utils::Status OracleAgent::GetOnlineRedoLogDetails(
    const std::string& as_user, const Mode& mode, const std::string& inst_sid,
    const std::string& oracle_home, std::vector<vxa::OracleOnlineRedoLogDetail>* members) {
  return RunQuery(this, kOnlineRedoLogDetailsSharedMemoryPrefix, kSharedMemorySize4M, as_user,
                  mode, inst_sid, oracle_home, kOnlineRedoLogDetailsQuery,
                  CB::GetOnlineRedoLogDetails, members);
}

utils::Status OracleAgent::GetDatabaseIncarnationDetails(
    const std::string& as_user, const Mode& mode, const std::string& inst_sid,
    const std::string& oracle_home, const std::vector<int64_t>& resetlogs_ids,
    std::vector<vxa::OracleDatabaseIncarnationDetail>* incarnations) {
  std::string statement = kDatabaseIncarnationQuery;
  // No ids means all incarnations. The test is also needed for the syntax, as SQL does not accept
  // an empty IN list.
  if (!resetlogs_ids.empty()) {
    statement += " WHERE RESETLOGS_ID IN (" + JoinNumbers(resetlogs_ids) + ")";
  }
  return RunQuery(this, kDatabaseIncarnationSharedMemoryPrefix, kSharedMemorySize128K, as_user,
                  mode, inst_sid, oracle_home, statement, CB::GetDatabaseIncarnation,
                  incarnations);
}

// Collects everything into locals and writes to details only once the last query is through, so an
// error leaves details untouched. Each query is required except the first one for disk groups,
// which has a second way. sysdba_user is used for that second way alone.
utils::Status OracleAgent::GetOracleDbRecoveryDetails(
    const std::string& as_user, const Mode& mode, const std::string& sysdba_user,
    const std::string& inst_sid, const std::string& oracle_home, bool is_physical_standby,
    vxa::OracleDatabaseRecoveryDetails* details) {
  ParameterDetail parameters;
  utils::Status status = GetParameterDetails(as_user, mode, inst_sid, oracle_home, &parameters);
  if (!status.ok()) return status;

  std::vector<vxa::OracleDatafileDetail> datafiles;
  status = GetDatafileDetails(as_user, mode, inst_sid, oracle_home, &datafiles);
  if (!status.ok()) return status;
  std::vector<std::string> paths;
  for (const auto& f : datafiles) paths.push_back(f.name);
  // Many files usually share a few directories; the set keeps each directory once and in sorted
  // order.
  const std::set<std::string> datafile_dirs = GetParentDirectories(paths);

  // The same vector serves the temp files, redo members and control files in turn. Without
  // clearing it, paths of one kind could show up among the directories of the next.
  paths.clear();
  status = GetTempfilePaths(as_user, mode, inst_sid, oracle_home, &paths);
  if (!status.ok()) return status;
  const std::set<std::string> tempfile_dirs = GetParentDirectories(paths);

  std::vector<vxa::OracleOnlineRedoLogDetail> members;
  status = GetOnlineRedoLogDetails(as_user, mode, inst_sid, oracle_home, &members);
  if (!status.ok()) return status;
  paths.clear();
  for (const auto& m : members) paths.push_back(m.filepath);
  const std::set<std::string> redo_dirs = GetParentDirectories(paths);

  std::vector<vxa::OracleControlfileDetail> controlfiles;
  status = GetControlfileDetails(as_user, mode, inst_sid, oracle_home, &controlfiles);
  if (!status.ok()) return status;
  paths.clear();
  for (const auto& c : controlfiles) paths.push_back(c.name);
  const std::set<std::string> controlfile_dirs = GetParentDirectories(paths);

  std::vector<std::string> destinations;
  status = GetArchiveDestinations(as_user, mode, inst_sid, oracle_home, is_physical_standby,
                                  &destinations);
  if (!status.ok()) return status;
  std::set<std::string> archive_dests;
  for (const std::string& d : destinations) {
    // A destination that only says "use the recovery area" is replaced by the recovery area's own
    // path. If that parameter is empty, the marker itself is kept. Destinations that come out
    // equal collapse into one entry in the set.
    archive_dests.insert(d == kLogArchiveDestUseFra && !parameters.db_recovery_file_dest.empty()
                             ? parameters.db_recovery_file_dest
                             : d);
  }

  std::vector<vxa::OracleAsmDiskGroupDetail> disk_groups;
  // The database instance is asked first, since that needs neither the Grid home nor SYSDBA
  // rights.
  status = GetAsmDiskGrpDetails(as_user, mode, inst_sid, oracle_home, &disk_groups);
  if (!status.ok()) {
    CLOG(WARNING) << "Failed to query diskgroup details from db instance. Falling back to "
                     "querying the ASM instance instead";
    vxa::OracleAsmDetails asm_details;
    // This overload locates the ASM instance itself. On a host without one it returns OK with no
    // groups, so the recovery details are still delivered, with an empty disk group list.
    status = GetAsmDiskGrpDetails(sysdba_user, UserOperationMode::SYSDBA_MODE, &asm_details);
    if (!status.ok()) return status;
    disk_groups = std::move(asm_details.diskgrp_details);
  }

  details->diskgrp_details = std::move(disk_groups);
  details->name = parameters.db_name;
  details->audit_file_dest = parameters.audit_file_dest;
  details->db_recovery_file_dest = parameters.db_recovery_file_dest;
  details->db_recovery_file_dest_size = parameters.db_recovery_file_dest_size;
  details->spfile = parameters.spfile;
  details->compatible = parameters.compatible;
  details->db_block_size = parameters.db_block_size;
  details->db_files = parameters.db_files;
  // These loops append, so the caller should pass a details object whose path lists are empty;
  // diskgrp_details, in contrast, is replaced.
  for (const auto& d : controlfile_dirs) details->control_file_paths.push_back(d);
  for (const auto& d : datafile_dirs) details->datafile_paths.push_back(d);
  for (const auto& d : tempfile_dirs) details->tempfile_paths.push_back(d);
  for (const auto& d : redo_dirs) details->online_redo_log_paths.push_back(d);
  for (const auto& d : archive_dests) details->archive_dests.push_back(d);

  CLOG(INFO) << "Oracle database name is " << details->name << ", Audit file destination is "
             << details->audit_file_dest << ", Database recovery file destination is "
             << details->db_recovery_file_dest
             << ", Database recovery file destination size is "
             << details->db_recovery_file_dest_size << ", Spfile is " << details->spfile
             << ", Control file paths are " << Bracketed(controlfile_dirs)
             << ", Datafile paths are " << Bracketed(datafile_dirs) << ", Tempfile paths are "
             << Bracketed(tempfile_dirs) << ", Online redo log paths are "
             << Bracketed(redo_dirs) << ", Archive destination paths are "
             << Bracketed(archive_dests) << ", Compatible is " << details->compatible
             << ", Oracle database block size is " << details->db_block_size
             << ". Maximum number of db files is " << details->db_files;
  return utils::Status::OK();
}

}  // namespace oracle
