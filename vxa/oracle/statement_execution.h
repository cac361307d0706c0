// oracle::OracleAgent::ExecuteStatementAndProcessResults<T>: runs one Oracle
// statement in a fresh ora_helper process and, on success, hands the run's
// segments to the caller, who reads the result from a private copy.
//
// One run: as_user resolved into the helper's identity (uid, gid and
// supplementary groups, before any fork; a missing user, a name starting
// with "-" or uid 0 is refused before any segment exists); the base name from
// GetSharedMemoryNameUnique(prefix, sid); stale segments B and B + "STR" are
// removed; the allocator creates the three segments as root's own and their
// empty objects; the statement text (up to its first NUL) goes into B +
// "QueryString" and the pairs into B + "EnvVarsVector", all while only root
// can open the segments; the Oracle SQL log is checked under the agent's
// mutex_ (the only place the mutex is held: past max_log_size MiB it is
// renamed to oracle-sql.log.1, replacing the earlier copy); the log is
// opened for appending;
// the segments are handed to the helper's user; then ora_helper is exec'd
// directly (utils::RunChild, no shell and no su) in a session of its own,
// switched to the helper's identity in the child, with its standard output
// and error on one pipe (bounded by kMaxHelperOutputBytes; more fails the
// run) that this process reads and streams into the log, so no process of
// the helper's user holds the log: the first kMaxHelperOutputLoggedBytes of
// a run (within an Oracle call, no more than is left of the call's
// kCallLogBytes) are appended as the helper wrote them, the rest is read and
// dropped and one line "INFO IN PARENT: <name> (pid P): N bytes of the
// helper's output not kept" follows while the call's share has room for it
// (else the call counts the run in its one closing line; no run's output is
// held in memory whole); and
// this environment only: HOME, USER,
// LOGNAME of the user, ORACLE_SID, ORACLE_HOME, PATH (/usr/bin:/bin,
// /usr/local/bin, <home>/bin) and LD_LIBRARY_PATH (<home>/lib first, then the
// agent's own, if any). Its command line carries the same flags and values as
// BuildOracleQueryStatement, each as one argument.
//
// Time-out: timeout_seconds (0: none; above 2^32-1 s it is clamped there) is
// enforced by this process: at the deadline the helper's group gets SIGTERM,
// then SIGKILL 2 s later (a stopped helper does not stop the clock), and the
// helper is reaped; the run then fails with "Timed out after <t> seconds when
// executing statement <s>. Exit status 124". Whenever the helper ends, on
// time or not, what is left of its process group is killed before it is
// reaped. Within the calling thread's Oracle call (call_bounds.h) the
// time-out is no longer than what is left of the call's bound for all its
// children (none left: the run does not start), unless the request asked
// for it (OracleCall::AskedTimeout), the run's wall time counts against
// that bound, and a run the call's bound stopped fails with the call's
// reason. The "Executing statement" line is one of the call's statement
// lines (OracleCall::LogLine); a failure's line is always logged.
//
// Outcome of a helper that ended on its own, first match wins: one that
// exited and left an error text fails with exactly that text; exit code 124
// or 137 is the time-out message with that code; another non-zero code
// "Failed to execute statement <s>. Exit status <c>"; 0 is success; a signal
// gives "Child process killed by signal <n>". A helper that could not be
// started, switched or exec'd fails the run with "Failed to create child
// process for executing statement <s>" (the errno is logged). Exceptions of
// Boost.Interprocess end the run as "Failed to allocate shared memory with
// message = ..." (no room: a statement over the 1 MiB string segment starts
// no helper) or "Failed during interprocess communication using shared
// memory with message = ...", any other std::exception as "Failed to execute
// statement <s>with message = ...".
//
// On OK *allocator holds the run's allocator (an allocator it held before is
// destroyed); on any failure *allocator is untouched and no segment of the
// run is left. Blocks the calling thread for the helper's whole run; runs on
// many threads at once, each run with its own names and process.
//
// ValidateQueryExecTimeout (query_exec_timeout.h) is host_agent's start-up
// check of the oracle_query_exec_timeout flag.
#pragma once

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "utils/identity.h"
#include "utils/status.h"
#include "vxa/oracle/call_bounds.h"
#include "vxa/oracle/channel/query_names.h"
#include "vxa/oracle/channel/shared_memory_allocator.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/query_exec_timeout.h"

namespace oracle {

namespace statement_exec_internal {

// The kill grace of a helper at its deadline: SIGTERM, then SIGKILL.
constexpr uint64_t kHelperKillGraceMillis = 2000;
// The most a helper may print before it is stopped: what one call may
// write into the SQL log, so that reading a noisy run costs root little.
constexpr size_t kMaxHelperOutputBytes = kCallLogBytes;
// The most of one run's output that goes into the Oracle SQL log (its
// head, so that a later run's error is kept after a noisy one); within a
// call also no more than what is left of the call's share (kCallLogBytes).
constexpr size_t kMaxHelperOutputLoggedBytes = 16u << 10;
// The longest time-out a run keeps (seconds); longer ones are clamped to it.
constexpr uint64_t kMaxHelperTimeoutSeconds = 4294967295ULL;

// *identity for user, resolved before any fork; a failure (missing user,
// name starting with "-", uid 0) is logged and returned.
utils::Status ResolveHelperUser(const std::string& user, utils::Identity* identity);
// The INFO lines that list the pairs; none for an empty list.
void LogEnvVars(const std::vector<std::pair<std::string, std::string>>& env_vars);
// The Oracle SQL log check, under mutex.
void CheckOracleSqlLog(std::mutex* mutex);
// The helper's whole environment (see the header comment).
std::vector<std::string> HelperEnvironment(const utils::Identity& identity, const std::string& sid,
                                           const std::string& oracle_home);
// The deadline of a run in milliseconds: 0 for none, else the seconds
// (clamped to kMaxHelperTimeoutSeconds) times 1000.
uint64_t HelperDeadlineMillis(unsigned long timeout_seconds);
// Steps from the log's opening to the decoded end of the helper. hand_over
// gives the segments to the helper's user right before the start (it may
// throw); check_error reads the helper's error text and is called only for
// a helper that exited on its own.
utils::Status StartAndWait(const std::string& name, const utils::Identity& identity,
                           const UserOperationMode& mode, const std::string& statement,
                           const std::string& sid, const std::string& oracle_home,
                           const QueryResultCallbackType::Type& callback_type,
                           unsigned long timeout_seconds, const std::function<void()>& hand_over,
                           const std::function<utils::Status()>& check_error);
// The logged failure of an exception that ended a run.
utils::Status AllocationFailure(const char* what);
utils::Status InterprocessFailure(const char* what);
utils::Status StandardFailure(const std::string& statement, const char* what);

// Test seam at the hand-over of a run's segments: when set, the observer is
// called on the run's thread with the run's base name right before the
// segments go to the helper's user (handed_over false) and right after
// (true). Set or clear it only while no run is in flight.
using HandOverObserver = std::function<void(const std::string& name, bool handed_over)>;
void SetHandOverObserver(HandOverObserver observer);
void ObserveHandOver(const std::string& name, bool handed_over);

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
  utils::Identity identity;
  const utils::Status user_ok = internal::ResolveHelperUser(as_user, &identity);
  if (!user_ok.ok()) return user_ok;
  const std::string name = GetSharedMemoryNameUnique(prefix, sid);
  try {
    boost::interprocess::shared_memory_object::remove(name.c_str());
    boost::interprocess::shared_memory_object::remove(
        (name + kStringSegmentSharedMemSuffix).c_str());
    // Handed over to the ids the helper then switches to.
    auto run = std::make_unique<SharedMemoryAllocator<T>>(
        name, size, HelperUserIds{identity.uid, identity.gid});
    run->CreateSharedMemoryObject();
    run->WriteStatement(statement);
    internal::LogEnvVars(env_vars);
    run->SetEnvVars(env_vars);
    internal::CheckOracleSqlLog(&mutex_);
    SharedMemoryAllocator<T>* const held = run.get();
    utils::Status status = internal::StartAndWait(
        name, identity, mode, statement, sid, oracle_home, callback_type, timeout_seconds,
        [held, &name]() {
          internal::ObserveHandOver(name, /*handed_over=*/false);
          held->HandOver();
          internal::ObserveHandOver(name, /*handed_over=*/true);
        },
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
