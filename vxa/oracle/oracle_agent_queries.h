// The SQL texts and shared steps of oracle::OracleAgent's
// database queries (declared in oracle_agent.h).
//
// Statements are whole texts without bind variables: numbers in decimal,
// lists of numbers joined with ", " between parentheses, text values between
// single quotes with every single quote doubled (SqlText). A value inside a
// LIKE pattern also has "\", "%" and "_" escaped with "\" (SqlLikeText) and
// the clause carries ESCAPE '\', so a path holding "_" or "%" matches only
// itself.
//
// RunQuery<T> is one statement through ExecuteStatementAndProcessResults: on
// OK it reads the result of type T into *value and returns OK; on failure it
// returns the transport's status unchanged and leaves *value alone. A home
// the helper may not be given (OracleAgent::CheckHelperHome) fails first,
// and no helper starts. The run's
// segments are gone when it returns, on every path. Time-out 0 means the
// oracle_query_exec_timeout flag; a time-out other than 0 is the request's
// own, which the call's bound for its children never shortens. Each runs
// within the calling thread's
// Oracle call (call_bounds.h; one of its own outside any): a call past a
// bound fails it before any run, the value read is charged its in-memory
// size (result_memory.h) and reading it counts as the call's own work. No
// state; any thread.
#pragma once

#include <gflags/gflags.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utils/status.h"
#include "vxa/oracle/call_bounds.h"
#include "vxa/oracle/channel/query_names.h"  // the segment prefixes
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/result_memory.h"
#include "vxa/oracle/statement_execution.h"

DECLARE_int32(oracle_query_exec_timeout);

namespace oracle {

constexpr int32_t kMaxRecsToFetch = 100;

// ---- Single values ----
constexpr char kIsCdbSupportedQuery[] =
    "SELECT CASE WHEN COUNT(VIEW_NAME) > 0 THEN 'TRUE' ELSE 'FALSE' END \"IsCdbSupported\" "
    "FROM ALL_VIEWS WHERE VIEW_NAME = 'V_$CONTAINERS'";
constexpr char kIsExadataQuery[] =
    "SELECT CASE WHEN COUNT(CELL_NAME) > 0 THEN 'TRUE' ELSE 'FALSE' END \"IsExadata\" "
    "FROM GV$CELL_STATE WHERE ROWNUM <= 1";
constexpr char kDbBlockCorruptionQuery[] =
    "SELECT CASE WHEN COUNT(*) > 0 THEN 'TRUE' ELSE 'FALSE' END \"IsCorrupted\" "
    "FROM V$DATABASE_BLOCK_CORRUPTION";
constexpr char kDbFullVersionQuery[] = "SELECT VERSION_FULL FROM V$INSTANCE";
constexpr char kDatabaseOpenModeQuery[] = "SELECT OPEN_MODE FROM V$DATABASE";
constexpr char kAlertLogsDirQuery[] = "SELECT VALUE FROM V$DIAG_INFO WHERE NAME='Diag Trace'";
constexpr char kDatabaseRoleQuery[] = "SELECT DATABASE_ROLE FROM V$DATABASE";
constexpr char kCheckDnfsPackageQuery[] =
    "SELECT OBJECT_NAME,PROCEDURE_NAME FROM SYS.DBA_PROCEDURES WHERE OBJECT_TYPE = 'PACKAGE' "
    "AND PROCEDURE_NAME = 'UNMOUNTVOLUME'";
constexpr char kInstanceNumberQuery[] = "SELECT INSTANCE_NUMBER FROM V$INSTANCE";
constexpr char kGetDatafilesSizeMBQuery[] = "SELECT SUM(BYTES)/1024/1024 FROM V$DATAFILE";
constexpr char kGetDbaSegmentsSizeMBQuery[] = "SELECT SUM(BYTES)/1024/1024 FROM DBA_SEGMENTS";
constexpr char kSwitchLogFilesStatement[] = "ALTER SYSTEM ARCHIVE LOG CURRENT";
constexpr char kArchiveDestQuery[] =
    "SELECT DESTINATION FROM V$ARCHIVE_DEST WHERE DESTINATION IS NOT NULL AND "
    "LENGTH(TRIM(DESTINATION)) != 0";
constexpr char kArchiveDestLocalFilter[] = " AND TARGET='LOCAL'";
constexpr char kArchiveDestPrimaryFilter[] = " AND TARGET='PRIMARY'";
constexpr char kTempfileQuery[] = "SELECT NAME FROM V$TEMPFILE";
constexpr char kDataGuardConfigQuery[] = "SELECT DB_UNIQUE_NAME FROM V$DATAGUARD_CONFIG";
constexpr char kParameterQuery[] =
    "SELECT NAME, VALUE FROM V$PARAMETER WHERE NAME IN('audit_file_dest', "
    "'db_recovery_file_dest', 'db_recovery_file_dest_size', 'spfile', 'db_name', "
    "'db_unique_name', 'compatible', 'db_block_size', 'db_files') ORDER BY NAME";

// ---- Discovery ----
constexpr char kDbCheckQuery[] = "SELECT VALUE FROM V$PARAMETER WHERE NAME IN 'db_name'";
constexpr char kCheckRacOrStandAloneQuery[] =
    "SELECT VALUE FROM V$PARAMETER WHERE NAME='cluster_database'";
constexpr char kDbUniqueNameQuery[] = "SELECT VALUE FROM V$PARAMETER WHERE NAME='db_unique_name'";
constexpr char kDbDetailQuery[] =
    "SELECT DBID, NAME, LOG_MODE, OPEN_MODE, DATABASE_ROLE, PLATFORM_NAME, INST_ID, "
    "CONTROLFILE_TYPE FROM GV$DATABASE";
constexpr char kDbDetailQueryWithCdb[] =
    "SELECT DBID, NAME, LOG_MODE, OPEN_MODE, DATABASE_ROLE, PLATFORM_NAME, INST_ID, CDB, "
    "CONTROLFILE_TYPE FROM GV$DATABASE";
constexpr char kLogArchiveConfigQuery[] =
    "SELECT VALUE FROM V$PARAMETER WHERE NAME='log_archive_config'";
constexpr char kInstanceQuery[] =
    "SELECT INSTANCE_NAME, HOST_NAME, VERSION, STATUS, INSTANCE_ROLE, DATABASE_STATUS, THREAD# "
    "FROM GV$INSTANCE";
constexpr char kTablespaceQuery[] =
    "SELECT NAME, INCLUDED_IN_DATABASE_BACKUP, BIGFILE FROM V$TABLESPACE";
constexpr char kTablespaceRootContainerFilter[] = " WHERE CON_ID = 1";
constexpr char kAsmDskGrpQuery[] =
    "SELECT GROUP_NUMBER, NAME, STATE, FREE_MB, TOTAL_MB FROM V$ASM_DISKGROUP";
constexpr char kArcLogRangesQuery[] =
    "SELECT RESETLOGS_ID, THREAD#, MIN(SEQUENCE#), MAX(SEQUENCE#), "
    "SUM(BLOCKS*BLOCK_SIZE)/1024/1024 FROM V$ARCHIVED_LOG WHERE DELETED = 'NO' AND "
    "STANDBY_DEST='NO'";
constexpr char kGroupByResetLogIdAndThreadNum[] = " GROUP BY RESETLOGS_ID, THREAD#";
constexpr char kRacOneNodeType[] = "RACOneNode";
constexpr char kMountedOpenMode[] = "MOUNTED";
constexpr char kPhysicalStandbyRole[] = "PHYSICAL STANDBY";

// ---- Files, storage and dNFS ----
constexpr char kRecoveryAreaUsageQuery[] =
    "SELECT FILE_TYPE, NUMBER_OF_FILES FROM V$RECOVERY_AREA_USAGE";
constexpr char kControlfileQuery[] = "SELECT NAME FROM V$CONTROLFILE";
constexpr char kDatafileQuery[] = "SELECT NAME, BYTES, FILE# FROM V$DATAFILE";
constexpr char kDbaTblspaceQuery[] = "SELECT TABLESPACE_NAME, CONTENTS FROM DBA_TABLESPACES";
constexpr char kDbaDataFileInnerQuery[] =
    "SELECT FILE_NAME, FILE_ID, TABLESPACE_NAME FROM DBA_DATA_FILES";
constexpr char kDbaDataFileOuterQuery[] = "SELECT FILE_NAME, FILE_ID, TABLESPACE_NAME FROM";
constexpr char kDatafileCopyQuery[] =
    "SELECT NAME, FILE#, CHECKPOINT_CHANGE# FROM V$DATAFILE_COPY WHERE STATUS='A'";
constexpr char kDnfsMountsQuery[] = "SELECT SVRNAME, DIRNAME FROM V$DNFS_SERVERS";
constexpr char kDnfsUnmountCommand[] = "dbms_dnfs.unmountvolume";
// Closes a LIKE pattern built by SqlLikeText.
constexpr char kLikeEscapeClause[] = " ESCAPE '\\'";

// ---- RMAN ----
constexpr char kBackupPieceQuery[] =
    "SELECT BF.BS_KEY, BP_KEY, FNAME FROM V$BACKUP_FILES BF INNER JOIN V$BACKUP_PIECE_DETAILS "
    "BPD ON BF.BS_KEY = BPD.BS_KEY AND BF.PKEY = BPD.BP_KEY WHERE BPD.RMAN_STATUS_RECID IN ";
constexpr char kBackupPieceQueryFilter[] =
    "BF.FILE_TYPE = 'PIECE' AND BF.BS_TYPE = 'ARCHIVED LOG' AND BF.BACKUP_TYPE = 'BACKUP SET'";
constexpr char kBackupArchivelogQuery[] =
    "SELECT BTYPE_KEY, SEQUENCE# FROM V$BACKUP_ARCHIVELOG_DETAILS WHERE BTYPE_KEY IN ";
constexpr char kBackupFileQuery[] =
    "SELECT FNAME, BYTES, STATUS, DF_FILE#, DF_CHECKPOINT_CHANGE#, TO_CHAR(DF_CKP_MOD_TIME, "
    "'YYYY-MM-DD HH24:MI:SS') AS DF_CKP_MOD_TIME, DF_TABLESPACE FROM V$BACKUP_FILES";
constexpr char kBackupIoBaseQuery[] =
    "SELECT SID, TYPE, STATUS, FILENAME, BUFFER_SIZE, BUFFER_COUNT, TOTAL_BYTES, "
    "TO_CHAR(OPEN_TIME, 'YYYY-MM-DD HH24:MI:SS'), TO_CHAR(CLOSE_TIME, 'YYYY-MM-DD HH24:MI:SS'), "
    "ELAPSED_TIME, MAXOPENFILES, BYTES, EFFECTIVE_BYTES_PER_SECOND, IO_COUNT, ";
constexpr char kBackupSyncIoSubQuery[] =
    "IO_TIME_TOTAL, IO_TIME_MAX, DISCRETE_BYTES_PER_SECOND FROM V$BACKUP_SYNC_IO";
constexpr char kBackupAsyncIoSubQuery[] =
    "SHORT_WAITS, SHORT_WAIT_TIME_TOTAL, SHORT_WAIT_TIME_MAX, LONG_WAITS, LONG_WAIT_TIME_TOTAL, "
    "LONG_WAIT_TIME_MAX FROM V$BACKUP_ASYNC_IO";
constexpr char kSessionLongopsQuery[] =
    "SELECT OPNAME, SOFAR, TOTALWORK, UNITS, TO_CHAR(START_TIME, 'YYYY-MM-DD HH24:MI:SS'), "
    "TO_CHAR(LAST_UPDATE_TIME, 'YYYY-MM-DD HH24:MI:SS'), TO_CHAR(TIMESTAMP, 'YYYY-MM-DD "
    "HH24:MI:SS'), TIME_REMAINING, ELAPSED_SECONDS, MESSAGE FROM V$SESSION_LONGOPS WHERE SID IN ";

// ---- Redo, archived logs, SCN and recovery ----
constexpr char kThreadNumsQuery[] =
    "SELECT DISTINCT(THREAD#) FROM V$ARCHIVED_LOG WHERE STATUS = 'A' AND STANDBY_DEST='NO' AND "
    "CREATOR != 'RMAN'";
constexpr char kCurrentResetLogsIdQuery[] =
    "SELECT RESETLOGS_ID FROM V$DATABASE_INCARNATION WHERE STATUS='CURRENT'";
constexpr char kSeqNumCountForThreadQuery[] =
    "SELECT COUNT(SEQUENCE#) FROM V$ARCHIVED_LOG WHERE DELETED = 'NO' AND STANDBY_DEST='NO' AND "
    "THREAD# = ";
constexpr char kSeqNumRangeForThreadQuery[] =
    "SELECT MIN(SEQUENCE#), MAX(SEQUENCE#) FROM V$ARCHIVED_LOG WHERE DELETED = 'NO' AND "
    "STANDBY_DEST='NO' AND THREAD# = ";
constexpr char kOnlineRedoLogDetailsQuery[] = "SELECT MEMBER FROM V$LOGFILE WHERE STATUS IS NULL";
constexpr char kDatabaseIncarnationQuery[] =
    "SELECT INCARNATION#, RESETLOGS_ID, PRIOR_INCARNATION#, STATUS FROM V$DATABASE_INCARNATION";
constexpr char kLogArchiveDestUseFra[] = "USE_DB_RECOVERY_FILE_DEST";

namespace query_internal {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// value with every single quote doubled.
std::string SqlText(const std::string& value);
// value with "\", "%" and "_" preceded by "\", then its single quotes
// doubled; for a LIKE pattern closed by kLikeEscapeClause.
std::string SqlLikeText(const std::string& value);
// The numbers in decimal with ", " between them.
std::string JoinNumbers(const std::vector<int64_t>& values);
// Digits, a minus sign first at most, at least one digit.
bool IsDecimalInteger(const std::string& text);
// The lower-cased text equals "true".
bool IsTrueText(const std::string& text);
// timeout_secs, or the oracle_query_exec_timeout flag when it is 0.
unsigned long QueryTimeout(uint64_t timeout_secs);
// The GENERIC failure of a page above kMaxRecsToFetch, logged at ERROR.
utils::Status TooManyRecords(int64_t requested);

}  // namespace query_internal

// One statement with result type T into *value (see the header comment).
template <typename T>
utils::Status RunQuery(OracleAgent* agent, const char* prefix, int32_t size,
                       const std::string& as_user, const UserOperationMode& mode,
                       const std::string& inst_sid, const std::string& oracle_home,
                       const std::string& statement,
                       const QueryResultCallbackType::Type& callback_type, T* value,
                       const query_internal::EnvPairs& env = {}, uint64_t timeout_secs = 0) {
  const ScopedOracleCall call;
  if (!call->ok()) return call->status();
  utils::Status status = agent->CheckHelperHome(oracle_home, as_user);
  if (!status.ok()) return status;
  std::unique_ptr<SharedMemoryAllocator<T>> allocator;
  {
    // A time-out the request asked for is kept whatever is left of the
    // call's bound for its children.
    const OracleCall::AskedTimeout asked(call.get(),
                                         timeout_secs != 0 ? query_internal::QueryTimeout(timeout_secs) : 0);
    status = agent->ExecuteStatementAndProcessResults<T>(
        prefix, size, as_user, mode, statement, inst_sid, oracle_home, env, callback_type,
        &allocator, query_internal::QueryTimeout(timeout_secs));
  }
  if (!status.ok()) return status;
  T read;
  status = allocator->GetValue(&read);
  if (!status.ok()) return status;
  status = call->Charge(MemoryOf(read), std::string("the result of ") + prefix);
  if (status.ok()) status = call->CheckWork();
  if (!status.ok()) return status;
  *value = std::move(read);
  return utils::Status::OK();
}

// A statement without a result (Noop): the transport's status.
inline utils::Status RunStatement(OracleAgent* agent, const char* prefix,
                                  const std::string& as_user, const UserOperationMode& mode,
                                  const std::string& inst_sid, const std::string& oracle_home,
                                  const std::string& statement) {
  const ScopedOracleCall call;
  if (!call->ok()) return call->status();
  const utils::Status home_ok = agent->CheckHelperHome(oracle_home, as_user);
  if (!home_ok.ok()) return home_ok;
  std::unique_ptr<SharedMemoryAllocator<bool>> allocator;
  return agent->ExecuteStatementAndProcessResults<bool>(
      prefix, kSharedMemorySize128K, as_user, mode, statement, inst_sid, oracle_home, {},
      QueryResultCallbackType::Noop, &allocator, query_internal::QueryTimeout(0));
}

}  // namespace oracle
