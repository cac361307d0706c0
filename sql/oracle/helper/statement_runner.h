// oracle::ExecuteStatement<T>: one ora_helper run for result type T. Reads
// the SQL text from N + "QueryString" of segment N + "STR" (N is
// --shared_memory_name), becomes --as_user with ORACLE_SID, ORACLE_HOME and
// PATH set, applies the host's environment pairs from N + "ENVVARS" (set
// after, so a host pair wins), connects with operating-system credentials
// (SYSDBA only for --session_mode SYSDBA_MODE, the default mode for every
// other text), executes the statement, runs the converter over its rows and
// writes the result into the object the host constructed in segment N.
//
// The first failing step ends the run: its status text goes into
// N + "ErrString" and the status is returned; nothing of the result is
// written. A segment that is missing, an object that is not there or a
// segment out of room is reported the same way (the Boost.Interprocess
// exception becomes a generic status), never as an escaping exception. A run
// leaves either the result or the error text, never both.
//
// SetErrorString writes text (up to its first NUL) into N + suffix of the
// existing segment N + "STR"; false when that cannot be done.
// SetAdditionalEnvVars sets each pair with overwrite, in order, stopping at
// the first failure.
//
// Single-threaded: the run changes the process's user and environment.
#pragma once

#include <glog/logging.h>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/user_mgmt.h"
#include "sql/database_interface.h"
#include "sql/oracle/database.h"
#include "sql/oracle/helper/ora_helper_flags.h"
#include "sql/oracle/results/env_vars.h"
#include "sql/oracle/results/query_result.h"
#include "utils/status.h"
#include "vxa/oracle/channel/oracle_enums.h"
#include "vxa/oracle/channel/query_names.h"
#include "vxa/oracle/oracle_user_mgmt_impl.h"

namespace oracle {

bool SetErrorString(const std::string& name, const std::string& suffix, const std::string& text);

utils::Status SetAdditionalEnvVars(const std::shared_ptr<OracleUserMgmtImpl>& user_mgmt,
                                   const EnvVarPairs& env_vars);

// The SQL text of N + "QueryString".
utils::Status ReadQueryString(const std::string& name, std::string* query);

// The session mode that --session_mode text selects.
OracleDatabase::SessionModeType SessionModeFromText(const std::string& text);

// A status for an exception that left a segment step.
utils::Status SegmentFailure(const std::string& step, const std::exception& e);

template <typename T>
utils::Status ExecuteStatement(utils::Status (&converter)(std::unique_ptr<sql::Rows>, T*)) {
  const std::string name = FLAGS_shared_memory_name;
  auto fail = [&name](const utils::Status& status) {
    SetErrorString(name, kSharedMemErrString, status.ToString());
    return status;
  };

  std::string query;
  utils::Status status = ReadQueryString(name, &query);
  if (!status.ok()) return fail(status);
  LOG(INFO) << "Executing statement " << query << " as user " << FLAGS_as_user
            << " using shared memory " << name;

  auto user_mgmt = std::make_shared<OracleUserMgmtImpl>(std::make_shared<user_mgmt::UserMgmtImpl>());
  status = user_mgmt->SetUserAndGroupWithEnvVariables(FLAGS_as_user, FLAGS_oracle_sid,
                                                      FLAGS_oracle_home);
  if (!status.ok()) return fail(status);

  EnvVarPairs env_vars;
  try {
    status = SharedMemoryAllocator<T>::GetEnvVars(name, &env_vars);
  } catch (const std::exception& e) {
    status = SegmentFailure("read the environment pairs", e);
  }
  if (!status.ok()) return fail(status);
  status = SetAdditionalEnvVars(user_mgmt, env_vars);
  if (!status.ok()) return fail(status);
  VLOG(1) << "Finished environment setup";

  const Environment environment("", "", "");
  const OracleDatabase::SessionModeType mode = SessionModeFromText(FLAGS_session_mode);
  VLOG(1) << "Connecting to the database";
  std::unique_ptr<sql::Database> database;
  status = OracleDatabase::Open(environment, OracleDatabase::kCredExt, mode,
                                std::make_shared<OciImpl>(), &database);
  if (!status.ok()) return fail(status);
  VLOG(1) << "Connected to the database, executing the statement";

  std::unique_ptr<sql::Rows> rows;
  status = database->ExecuteStatement(query, &rows);
  if (!status.ok()) return fail(status);
  VLOG(1) << "Finished executing the statement, fetching the query result";

  T result{};
  status = converter(std::move(rows), &result);
  if (!status.ok()) return fail(status);
  VLOG(1) << "Fetched the query result, writing result to shared memory";

  try {
    QueryResult<T> writer(name);
    writer.WriteResultToSharedMemory(result);
  } catch (const std::exception& e) {
    return fail(SegmentFailure("write the result", e));
  }
  VLOG(1) << "Wrote result to shared memory";
  return utils::Status::OK();
}

}  // namespace oracle
