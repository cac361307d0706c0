// oracle::OracleAgent::ExecuteStatementAndProcessResults<T>: runs one Oracle
// statement in a fresh ora_helper process and, on success, hands the
// still-mapped segments of the run to the caller.
//
// One run: the base name from GetSharedMemoryNameUnique(prefix, sid); stale
// segments B and B + "STR" are removed; the allocator creates the three
// segments for as_user and their empty objects; the statement text (up to its
// first NUL) goes into B + "QueryString" and the pairs into B +
// "EnvVarsVector"; the Oracle SQL log is checked under the agent's mutex_
// (the only place the mutex is held); ora_helper then starts through
// utils::misc::ExecWithRedirectAndTimeout as as_user, its output appended to
// kOracleLogFile, and the calling thread waits for it.
//
// Outcome, first match wins: a helper that exited and left an error text
// fails with exactly that text; exit code 124 or 137 is "Timed out after <t>
// seconds when executing statement <s>. Exit status <c>"; another non-zero
// code "Failed to execute statement <s>. Exit status <c>" (also when /bin/su
// itself could not be executed); 0 is success; a signal gives "Child process
// killed by signal <n>", a stop "Child process stopped by signal <n>".
// Exceptions of Boost.Interprocess end the run as "Failed to allocate shared
// memory with message = ..." (no room: a statement over the 1 MiB string
// segment starts no helper) or "Failed during interprocess communication
// using shared memory with message = ...", any other std::exception as
// "Failed to execute statement <s>with message = ...".
//
// as_user must be an existing user other than uid 0 (and not start with
// "-"); every value on the helper's command line is single-quoted. On OK
// *allocator holds the run's allocator (an allocator it held before is
// destroyed); on any failure *allocator is untouched and no segment of the
// run is left. Blocks the calling thread for the helper's whole run; runs on
// many threads at once, each run with its own names and process.
#pragma once

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "utils/status.h"
#include "vxa/oracle/channel/query_names.h"
#include "vxa/oracle/channel/shared_memory_allocator.h"
#include "vxa/oracle/oracle_agent.h"

namespace oracle {
namespace statement_exec_internal {

// Failure unless user exists with a uid other than 0 and does not start
// with "-".
utils::Status CheckHelperUser(const std::string& user);
// Copies statement (up to its first NUL) into name + "QueryString" of the
// string segment, through a second mapping of it. Throws on failure.
void WriteStatement(const std::string& name, const std::string& statement);
// The INFO lines that list the pairs; none for an empty list.
void LogEnvVars(const std::vector<std::pair<std::string, std::string>>& env_vars);
// The Oracle SQL log check, under mutex.
void CheckOracleSqlLog(std::mutex* mutex);
// Steps from the helper start to the decoded wait status. check_error
// reads the helper's error text; it is called only for a helper that
// exited.
utils::Status StartAndWait(const std::string& name, const std::string& as_user,
                           const UserOperationMode& mode, const std::string& statement,
                           const std::string& sid, const std::string& oracle_home,
                           const QueryResultCallbackType::Type& callback_type,
                           unsigned long timeout_seconds,
                           const std::function<utils::Status()>& check_error);
// The logged failure of an exception that ended a run.
utils::Status AllocationFailure(const char* what);
utils::Status InterprocessFailure(const char* what);
utils::Status StandardFailure(const std::string& statement, const char* what);

}  // namespace statement_exec_internal

template <typename T>
utils::Status OracleAgent::ExecuteStatementAndProcessResults(
    const std::string& prefix, int size, const std::string& as_user,
    const UserOperationMode& mode, const std::string& statement, const std::string& sid,
    const std::string& oracle_home,
    const std::vector<std::pair<std::string, std::string>>& env_vars,
    const QueryResultCallbackType::Type& callback_type,
    std::unique_ptr<SharedMemoryAllocator<T>>* allocator, unsigned long timeout_seconds) {
  namespace internal = statement_exec_internal;
  const utils::Status user_ok = internal::CheckHelperUser(as_user);
  if (!user_ok.ok()) return user_ok;
  const std::string name = GetSharedMemoryNameUnique(prefix, sid);
  try {
    boost::interprocess::shared_memory_object::remove(name.c_str());
    boost::interprocess::shared_memory_object::remove(
        (name + kStringSegmentSharedMemSuffix).c_str());
    auto run = std::make_unique<SharedMemoryAllocator<T>>(name, size, as_user);
    run->CreateSharedMemoryObject();
    internal::WriteStatement(name, statement);
    internal::LogEnvVars(env_vars);
    run->SetEnvVars(env_vars);
    internal::CheckOracleSqlLog(&mutex_);
    SharedMemoryAllocator<T>* const held = run.get();
    utils::Status status = internal::StartAndWait(
        name, as_user, mode, statement, sid, oracle_home, callback_type, timeout_seconds,
        [held]() { return held->CheckError(); });
    if (!status.ok()) return status;  // run's segments go with it
    *allocator = std::move(run);
    return utils::Status::OK();
  } catch (const boost::interprocess::bad_alloc& e) {
    return internal::AllocationFailure(e.what());
  } catch (const boost::interprocess::interprocess_exception& e) {
    return internal::InterprocessFailure(e.what());
  } catch (const std::exception& e) {
    return internal::StandardFailure(statement, e.what());
  }
}

}  // namespace oracle
