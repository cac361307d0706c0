// Datafiles, control files, tablespaces and data files of the dictionary,
// datafile copies, the recovery area's use, and the removal of stale dNFS
// mounts.
#include <string>
#include <unordered_set>
#include <vector>

#include "utils/log.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/oracle_agent_queries.h"

namespace oracle {

namespace {

using CB = QueryResultCallbackType;
using query_internal::SqlLikeText;
using query_internal::SqlText;

}  // namespace

// Like the three getters that follow, this runs a fixed statement and returns its status
// unchanged. What differs is the row parser, which must fit the statement's columns, and the size
// of the shared memory.
utils::Status OracleAgent::GetRecoveryAreaUsage(const std::string& as_user, const Mode& mode,
                                                const std::string& inst_sid,
                                                const std::string& oracle_home,
                                                std::vector<vxa::OracleRecoveryAreaUsage>* usage) {
  return RunQuery(this, kRecoveryAreaUsageSharedMemoryPrefix, kSharedMemorySize128K, as_user,
                  mode, inst_sid, oracle_home, kRecoveryAreaUsageQuery,
                  CB::GetRecoveryAreaUsage, usage);
}

utils::Status OracleAgent::GetControlfileDetails(
    const std::string& as_user, const Mode& mode, const std::string& inst_sid,
    const std::string& oracle_home, std::vector<vxa::OracleControlfileDetail>* files) {
  return RunQuery(this, kControlfileSharedMemoryPrefix, kSharedMemorySize128K, as_user, mode,
                  inst_sid, oracle_home, kControlfileQuery, CB::GetControlfile, files);
}

utils::Status OracleAgent::GetDatafileDetails(const std::string& as_user, const Mode& mode,
                                              const std::string& inst_sid,
                                              const std::string& oracle_home,
                                              std::vector<vxa::OracleDatafileDetail>* files) {
  // The larger segment is chosen here, as for the tablespaces below, because the rows grow with
  // the size of the database.
  return RunQuery(this, kDatafileSharedMemoryPrefix, kSharedMemorySize4M, as_user, mode,
                  inst_sid, oracle_home, kDatafileQuery, CB::GetDatafile, files);
}

utils::Status OracleAgent::GetDbaTblSpaceDetails(
    const std::string& as_user, const Mode& mode, const std::string& inst_sid,
    const std::string& oracle_home, std::vector<vxa::OracleDbaTblSpaceDetail>* tablespaces) {
  return RunQuery(this, kDbaTblspaceSharedMemoryPrefix, kSharedMemorySize4M, as_user, mode,
                  inst_sid, oracle_home, kDbaTblspaceQuery, CB::GetDbaTblspaces, tablespaces);
}

// Reads one page of data files in ascending FILE_ID order. The start is inclusive, so the next
// page begins at the last id seen plus one: from_file_id 11 with num_records 10 gives the first
// ten files whose id is 11 or higher.
utils::Status OracleAgent::GetDbaDataFileDetails(
    const std::string& as_user, const Mode& mode, const std::string& inst_sid,
    const std::string& oracle_home, int32_t num_records, int64_t from_file_id,
    std::vector<vxa::OracleDbaDataFileDetail>* files) {
  // Refused before any statement is built or run, so files stays untouched.
  if (num_records > kMaxRecsToFetch) return query_internal::TooManyRecords(num_records);
  std::string inner = kDbaDataFileInnerQuery;
  // Zero or a negative id means to start from the beginning.
  if (from_file_id > 0) inner += " WHERE FILE_ID >= " + std::to_string(from_file_id);
  // The sort has to sit in the inner query. Oracle assigns ROWNUM before it sorts at the same
  // level, so a limit next to the ORDER BY would pick arbitrary rows and sort those.
  inner += " ORDER BY FILE_ID ASC";
  const std::string statement = std::string(kDbaDataFileOuterQuery) + " ( " + inner + " ) " +
                                " WHERE ROWNUM <= " + std::to_string(num_records);
  return RunQuery(this, kDbaDataFileSharedMemoryPrefix, kSharedMemorySize128K, as_user, mode,
                  inst_sid, oracle_home, statement, CB::GetDbaDataFile, files);
}

// The base query must already have a WHERE clause, since each optional filter is appended with
// AND. An empty text or a limit of zero or less leaves its filter out.
utils::Status OracleAgent::GetDatafileCopyDetails(
    const std::string& as_user, const Mode& mode, const std::string& inst_sid,
    const std::string& oracle_home, const std::string& host_base_dir,
    const std::string& exclude_path, const std::string& tag, const int& row_limit,
    std::vector<vxa::OracleDatafileCopyDetail>* copies) {
  std::string statement = kDatafileCopyQuery;
  if (!host_base_dir.empty()) {
    // The slash before the percent sign keeps the match inside the directory: "/backup/a" matches
    // "/backup/a/f1" but not "/backup/ab/f1". The escape clause has to follow, or the escapes put
    // in by SqlLikeText would be taken as plain characters.
    statement += " AND NAME LIKE '" + SqlLikeText(host_base_dir) + "/%'" + kLikeEscapeClause;
  }
  // RMAN stores tags in upper case, so the given tag is raised to match.
  if (!tag.empty()) statement += " AND TAG = UPPER('" + SqlText(tag) + "')";
  if (!exclude_path.empty()) {
    // In SQL a null NAME satisfies neither LIKE nor NOT LIKE, so copies without a name drop out
    // under this filter too.
    statement +=
        " AND NAME NOT LIKE '" + SqlLikeText(exclude_path) + "/%'" + kLikeEscapeClause;
  }
  if (row_limit > 0) statement += " AND ROWNUM <= " + std::to_string(row_limit);
  return RunQuery(this, kDatafileCopySharedMemoryPrefix, kSharedMemorySize4M, as_user, mode,
                  inst_sid, oracle_home, statement, CB::GetDatafileCopy, copies);
}

// Lists the servers that Direct NFS knows, keeps those whose directory is among the given mounts
// and unmounts them one at a time. Finding nothing to unmount is a success.
utils::Status OracleAgent::CleanupStaleDnfsMounts(
    const std::string& as_user, const Mode& mode, const std::string& inst_sid,
    const std::string& oracle_home, const std::vector<std::string>& mounts_to_cleanup) {
  if (mounts_to_cleanup.empty()) return utils::Status::OK();  // nothing to unmount
  const std::string& first = mounts_to_cleanup[0];
  const size_t slash = first.rfind('/');
  // Only the first entry shapes the query: "/mnt/a/v1" gives "/mnt/a" and so the pattern
  // "/mnt/a/%". An entry without a slash is used whole.
  const std::string directory = slash == std::string::npos ? first : first.substr(0, slash);
  const std::string statement = std::string(kDnfsMountsQuery) + " WHERE SVRNAME LIKE '" +
                                SqlLikeText(directory) + "/%'" + kLikeEscapeClause;
  std::vector<DnfsMountDetail> servers;
  const utils::Status listed =
      RunQuery(this, kDnfsMountsSharedMemoryPrefix, kSharedMemorySize128K, as_user, mode,
               inst_sid, oracle_home, statement, CB::GetDnfs, &servers);
  if (!listed.ok()) return listed;
  if (servers.empty()) return utils::Status::OK();

  const std::unordered_set<std::string> paths(mounts_to_cleanup.begin(),
                                              mounts_to_cleanup.end());
  std::vector<std::string> arguments;
  for (const DnfsMountDetail& server : servers) {
    // The query matches by prefix and may return more than was asked for. This exact comparison is
    // what limits the unmounting to the listed mounts.
    if (paths.count(server.dirname) == 0) continue;
    // Both values become quoted SQL literals, so they go through SqlText, which has to deal with
    // quotes inside them.
    arguments.push_back("'" + SqlText(server.svrname) + "','" + SqlText(server.dirname) + "'");
  }
  for (const std::string& argument : arguments) {
    // Each mount gets its own PL/SQL block, so that a failure can be told apart by mount. The loop
    // stops at the first one, and the mounts handled before it stay unmounted.
    const std::string block =
        std::string("BEGIN\n") + kDnfsUnmountCommand + "(" + argument + ");\nEND;";
    const utils::Status status = RunStatement(this, kDnfsUnmountSharedMemoryPrefix, as_user,
                                              mode, inst_sid, oracle_home, block);
    if (!status.ok()) return status;
  }
  return utils::Status::OK();
}

}  // namespace oracle
