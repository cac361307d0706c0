/*
 * Builds the unique base name of a statement's shared-memory segments and the helper command line
 * that carries it. A stamp from UniqueNameTimestamp goes into MakeSharedMemoryName, and the
 * resulting name goes into either command-line builder. The only state is the last stamp, an
 * atomic shared by all threads.
 */
#include "vxa/oracle/channel/query_names.h"

#include <glog/logging.h>

#include <atomic>
#include <vector>

#include "platform/common.h"
#include "utils/stringutils.h"
#include "utils/time_util.h"

namespace oracle {
namespace {

// INT64_MIN means no stamp has been handed out yet, so the first clock reading is used as it is.
std::atomic<int64_t> g_last_name_timestamp{INT64_MIN};

}  // namespace

// Different ids can clean to the same text ("A_B" and "AB" both give "AB"), so the stamp has to
// keep their names apart.
std::string CleanSharedMemoryId(const std::string& id) {
  std::string cleaned = id;
  for (const char* removed : {"_", "$", "#", "+"}) {
    cleaned = utils::Replace(cleaned, removed, "");
  }
  // The NUL is built with an explicit length because a "\0" literal would convert to an empty
  // string.
  return utils::Replace(cleaned, std::string(1, '\0'), "");
}

int64_t UniqueNameTimestamp() { return UniqueNameTimestamp(utils::TimeSinceEpochNanos()); }

int64_t UniqueNameTimestamp(int64_t clock_nanos) {
  int64_t last = g_last_name_timestamp.load();
  int64_t next;
  do {
    // With last at 1000, a reading of 990 gives 1001 and a reading of 5000 gives 5000.
    next = (last != INT64_MIN && clock_nanos <= last) ? last + 1 : clock_nanos;
  } while (!g_last_name_timestamp.compare_exchange_weak(last, next));
  return next;
}

std::string MakeSharedMemoryName(const std::string& prefix, const std::string& id,
                                 int64_t timestamp) {
  // For example "DbCheck", "+ASM1" and 1700 give "DbCheckOraMemASM11700"; nothing separates id and
  // stamp.
  return prefix + kSharedMemoryNameBase + CleanSharedMemoryId(id) + std::to_string(timestamp);
}

std::vector<std::string> BuildOracleQueryArgv(const std::string& name, const std::string& as_user,
                                              const UserOperationMode& mode,
                                              const std::string& sid,
                                              const std::string& oracle_home,
                                              const QueryResultCallbackType::Type& callback_type) {
  // Each flag and its value are separate elements, except the last flag, which takes none. Keep
  // the words and their order in step with BuildOracleQueryStatement.
  return {
      kOracleBinaryPath,
      kSharedMemoryNameFlag, name,
      kAsUserFlag,           as_user,
      kSessionModeFlag,      mode.ToString(),
      kOracleSidFlag,        sid,
      kOracleHomeFlag,       oracle_home,
      kCallbackTypeFlag,     QueryResultCallbackType(callback_type).ToString(),
      kVerboseFlag,          std::to_string(FLAGS_v),
      kLogtostderrFlag,
  };
}

std::string BuildOracleQueryStatement(const std::string& name, const std::string& as_user,
                                      const UserOperationMode& mode, const std::string& sid,
                                      const std::string& oracle_home,
                                      const QueryResultCallbackType::Type& callback_type) {
  // Quoting must happen before the join, since a blank inside an unquoted value would split it
  // into two arguments.
  const std::vector<std::string> words = {
      kOracleBinaryPath,
      kSharedMemoryNameFlag, platform::ShellQuote(name),
      kAsUserFlag,           platform::ShellQuote(as_user),
      kSessionModeFlag,      mode.ToString(),
      kOracleSidFlag,        platform::ShellQuote(sid),
      kOracleHomeFlag,       platform::ShellQuote(oracle_home),
      kCallbackTypeFlag,     QueryResultCallbackType(callback_type).ToString(),
      kVerboseFlag,          std::to_string(FLAGS_v),
      kLogtostderrFlag,
  };
  return utils::Join(words, " ");
}

}  // namespace oracle
