// The shared steps of the database queries and the queries whose answer is
// one value, a flag, a list of texts or the parameter record.
#include <cctype>
#include <string>
#include <vector>

#include "utils/log.h"
#include "vxa/oracle/oracle_agent.h"
#include "utils/stringutils.h"
#include "vxa/oracle/oracle_agent_queries.h"

namespace oracle {
namespace query_internal {

std::string SqlText(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string SqlLikeText(const std::string& value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == '%' || c == '_') escaped += '\\';
    escaped += c;
  }
  return SqlText(escaped);
}

std::string JoinNumbers(const std::vector<int64_t>& values) { return utils::Join(values, ", "); }

bool IsDecimalInteger(const std::string& text) {
  size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

bool IsTrueText(const std::string& text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !lower.empty() && lower == "true";
}

unsigned long QueryTimeout(uint64_t timeout_secs) {
  if (timeout_secs != 0) return static_cast<unsigned long>(timeout_secs);
  return static_cast<unsigned long>(static_cast<int64_t>(FLAGS_oracle_query_exec_timeout));
}

utils::Status TooManyRecords(int64_t requested) {
  const std::string message = "The maximum number of records requested " +
                              std::to_string(requested) +
                              " is greater than the maximum records limit " +
                              std::to_string(kMaxRecsToFetch);
  CLOG(ERROR) << message;
  return utils::Status::FromGenericExcepshun(message);
}

}  // namespace query_internal

namespace {

using CB = QueryResultCallbackType;

// A CASE statement's TRUE/FALSE text as a flag.
utils::Status QueryFlag(OracleAgent* agent, const char* prefix, const char* statement,
                        const std::string& as_user, const UserOperationMode& mode,
                        const std::string& inst_sid, const std::string& oracle_home,
                        bool* flag) {
  std::string text;
  const utils::Status status =
      RunQuery<std::string>(agent, prefix, kSharedMemorySize128K, as_user, mode, inst_sid,
                            oracle_home, statement, CB::GetSingleString, &text);
  if (!status.ok()) return status;
  *flag = query_internal::IsTrueText(text);
  return utils::Status::OK();
}

}  // namespace

utils::Status OracleAgent::GetIsCdbSupported(const std::string& as_user, const Mode& mode,
                                             const std::string& inst_sid,
                                             const std::string& oracle_home, bool* supported) {
  return QueryFlag(this, kIsCdbSupportedSharedMemoryPrefix, kIsCdbSupportedQuery, as_user,
                   mode, inst_sid, oracle_home, supported);
}

utils::Status OracleAgent::GetIsExadata(const std::string& as_user, const Mode& mode,
                                        const std::string& inst_sid,
                                        const std::string& oracle_home, bool* is_exadata) {
  return QueryFlag(this, kIsExadataSharedMemoryPrefix, kIsExadataQuery, as_user, mode,
                   inst_sid, oracle_home, is_exadata);
}

utils::Status OracleAgent::GetDatabaseBlockCorruption(const std::string& as_user,
                                                      const Mode& mode,
                                                      const std::string& inst_sid,
                                                      const std::string& oracle_home,
                                                      bool* corrupted) {
  return QueryFlag(this, kDatabaseBlockCorruptionSharedMemoryPrefix, kDbBlockCorruptionQuery,
                   as_user, mode, inst_sid, oracle_home, corrupted);
}

utils::Status OracleAgent::GetFullDbVersion(const std::string& as_user, const Mode& mode,
                                            const std::string& inst_sid,
                                            const std::string& oracle_home,
                                            std::string* version) {
  const utils::Status status = RunQuery<std::string>(
      this, kDbVersionSharedMemoryPrefix, kSharedMemorySize128K, as_user, mode, inst_sid,
      oracle_home, kDbFullVersionQuery, CB::GetSingleString, version);
  if (!status.ok()) CLOG(ERROR) << "Failed to get minor Oracle version";
  return status;
}

utils::Status OracleAgent::GetDatabaseOpenMode(const std::string& as_user, const Mode& mode,
                                               const std::string& inst_sid,
                                               const std::string& oracle_home,
                                               std::string* open_mode) {
  return RunQuery<std::string>(this, kDatabaseOpenModeSharedMemoryPrefix,
                               kSharedMemorySize128K, as_user, mode, inst_sid, oracle_home,
                               kDatabaseOpenModeQuery, CB::GetSingleString, open_mode);
}

utils::Status OracleAgent::CheckDnfsPackage(const std::string& as_user, const Mode& mode,
                                            const std::string& inst_sid,
                                            const std::string& oracle_home, bool* contains) {
  std::string text;
  const utils::Status status = RunQuery<std::string>(
      this, kCheckDnfsPackageSharedMemoryPrefix, kSharedMemorySize128K, as_user, mode,
      inst_sid, oracle_home, kCheckDnfsPackageQuery, CB::GetSingleString, &text);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to check the DNFS package";
    return status;
  }
  CLOG(INFO) << "DNFS package query result: " << text;
  *contains = !text.empty();
  return utils::Status::OK();
}

utils::Status OracleAgent::GetAlertLogsDir(const std::string& as_user, const Mode& mode,
                                           const std::string& inst_sid,
                                           const std::string& oracle_home, std::string* dir) {
  return RunQuery<std::string>(this, kAlertLogsDirSharedMemoryPrefix, kSharedMemorySize128K,
                               as_user, mode, inst_sid, oracle_home, kAlertLogsDirQuery,
                               CB::GetSingleString, dir);
}

utils::Status OracleAgent::GetDbRole(const std::string& as_user, const Mode& mode,
                                     const std::string& inst_sid,
                                     const std::string& oracle_home, std::string* role) {
  return RunQuery<std::string>(this, kGetDbRoleSharedMemoryPrefix, kSharedMemorySize128K,
                               as_user, mode, inst_sid, oracle_home, kDatabaseRoleQuery,
                               CB::GetSingleString, role);
}

utils::Status OracleAgent::GetInstanceNumber(const std::string& as_user, const Mode& mode,
                                             const std::string& inst_sid,
                                             const std::string& oracle_home, int* number) {
  return RunQuery<int>(this, kInstanceNumberSharedMemoryPrefix, kSharedMemorySize128K, as_user,
                       mode, inst_sid, oracle_home, kInstanceNumberQuery, CB::GetSingleInteger,
                       number);
}

utils::Status OracleAgent::GetDatafilesSize(const std::string& as_user, const Mode& mode,
                                            const std::string& inst_sid,
                                            const std::string& oracle_home, int* size_mb) {
  return RunQuery<int>(this, kDatafilesSizeMBSharedMemoryPrefix, kSharedMemorySize128K, as_user,
                       mode, inst_sid, oracle_home, kGetDatafilesSizeMBQuery,
                       CB::GetSingleInteger, size_mb);
}

utils::Status OracleAgent::GetDbaSegmentsSize(const std::string& as_user, const Mode& mode,
                                              const std::string& inst_sid,
                                              const std::string& oracle_home, int* size_mb) {
  return RunQuery<int>(this, kDbaSegmentsSizeMBSharedMemoryPrefix, kSharedMemorySize128K,
                       as_user, mode, inst_sid, oracle_home, kGetDbaSegmentsSizeMBQuery,
                       CB::GetSingleInteger, size_mb);
}

utils::Status OracleAgent::SwitchLogFiles(const std::string& as_user, const Mode& mode,
                                          const std::string& inst_sid,
                                          const std::string& oracle_home) {
  return RunStatement(this, kSwitchLogFilesSharedMemoryPrefix, as_user, mode, inst_sid,
                      oracle_home, kSwitchLogFilesStatement);
}

utils::Status OracleAgent::GetArchiveDestinations(const std::string& as_user, const Mode& mode,
                                                  const std::string& inst_sid,
                                                  const std::string& oracle_home,
                                                  bool is_physical_standby,
                                                  std::vector<std::string>* destinations) {
  const std::string statement =
      std::string(kArchiveDestQuery) +
      (is_physical_standby ? kArchiveDestLocalFilter : kArchiveDestPrimaryFilter);
  return RunQuery<std::vector<std::string>>(
      this, kArchiveDestSharedMemoryPrefix, kSharedMemorySize128K, as_user, mode, inst_sid,
      oracle_home, statement, CB::GetArchiveDest, destinations);
}

utils::Status OracleAgent::GetTempfilePaths(const std::string& as_user, const Mode& mode,
                                            const std::string& inst_sid,
                                            const std::string& oracle_home,
                                            std::vector<std::string>* paths) {
  return RunQuery<std::vector<std::string>>(this, kTempfileSharedMemoryPrefix,
                                            kSharedMemorySize4M, as_user, mode, inst_sid,
                                            oracle_home, kTempfileQuery, CB::GetTempfile, paths);
}

utils::Status OracleAgent::GetDataGuardConfig(const std::string& as_user, const Mode& mode,
                                              const std::string& inst_sid,
                                              const std::string& oracle_home,
                                              std::vector<std::string>* names) {
  return RunQuery<std::vector<std::string>>(
      this, kDataGuardConfigSharedMemoryPrefix, kSharedMemorySize4M, as_user, mode, inst_sid,
      oracle_home, kDataGuardConfigQuery, CB::GetDataGuardConfig, names);
}

utils::Status OracleAgent::GetParameterDetails(const std::string& as_user, const Mode& mode,
                                               const std::string& inst_sid,
                                               const std::string& oracle_home,
                                               ParameterDetail* details) {
  return RunQuery<ParameterDetail>(this, kParameterSharedMemoryPrefix, kSharedMemorySize128K,
                                   as_user, mode, inst_sid, oracle_home, kParameterQuery,
                                   CB::GetParameter, details);
}

}  // namespace oracle
