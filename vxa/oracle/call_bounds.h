// oracle::OracleCall: what one Oracle call may cost host_agent, and what it
// looks up once. A call is one RPC of the Oracle handler (a discovery, a
// query call), or one operation of the agent used on its own.
//
// Bounds, each the call's alone:
//  - root's own work: the processor time of the thread that opened the call
//    (CLOCK_THREAD_CPUTIME_ID) since it opened, at most flag
//    oracle_call_work_seconds (default 10; start-up refuses 0 and negative
//    values: ValidateCallBoundFlags). It covers the process probes, the home
//    checks, the Grid-owner lookup, reading children's output, writing
//    root's logs, reading results and copying them; waiting on a child takes
//    none of it, and neither does another user's load, which only delays
//    it. The probes and home checks take their deadlines from what is left
//    (WorkLeft) on the same clock (ThreadCpuTime), and each step checks it
//    (CheckWork).
//  - the children's time: one wall bound over every child the call runs,
//    statements and tools alike, flag oracle_call_statement_seconds
//    (default 3600; 0 and negative refused at start-up). A child's own
//    time-out is shortened to what is left of it (ChildTimeout), except a
//    statement time-out the request asked for (AskedTimeout), which is
//    never shortened; a child stopped by the call's bound (its process
//    group killed) fails the call (ChildrenTookTooLong).
//  - memory: rows read from results and the copies made of them are charged
//    their in-memory size (result_memory.h) against kCallMemoryBytes
//    (256 MiB); nothing is refunded, so the charge is at least what the call
//    keeps.
//  - root's logs: at most kCallLogBytes of the helper's output go into the
//    SQL log over all the call's runs (TakeSqlLog; each run at most its
//    head, statement_execution.h), and the call's statement and database
//    lines go into the agent's log under one skip rule (LogLine): the first
//    kCallLoggedLines of each kind, then only counted, and nothing past
//    kCallLogBytes of them; a line that names a failure is always logged.
//    What a child of the call (a tool, a shell line) writes on its
//    standard error is one such line a run (kind "tool standard error",
//    utils::ScopedChildErrorLog while the opening scope lives).
//    What was skipped is logged in one line when the call ends.
// The first bound passed fails the call: status() is then the GENERIC
// failure that says which (logged at ERROR once), every later check returns
// it, and the caller answers with it. ok() until then.
//
// Looked up once a call (memo): each home check's verdict by (home, helper
// user, sysdba user), the Grid home from ohasd.bin and the Grid owner, the
// homes /etc/oratab names, the install groups, the programs of the monitors
// the probes counted, the probe commands already logged, and the users the
// call names (whose processes the probes keep first).
//
// ScopedOracleCall opens a call on the calling thread, or joins the one
// open there (an operation of the agent called by a handler joins the
// handler's call); the call lives as long as the scope that opened it.
// OracleCall::Current() is the open call of the thread, null outside every
// scope. A call belongs to one thread; nothing here takes a lock.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gflags/gflags.h>

#include "utils/child_io.h"
#include "utils/status.h"

DECLARE_int32(oracle_call_work_seconds);
DECLARE_int32(oracle_call_statement_seconds);

namespace oracle {

constexpr uint64_t kCallMemoryBytes = 256u << 20;
// Each of root's logs: the most one call writes into it.
constexpr size_t kCallLogBytes = 1u << 20;
// Lines of one kind a call logs before it only counts them.
constexpr size_t kCallLoggedLines = 16;

// Start-up: OK when both bound flags are positive, else the error naming
// the flag (0 would not mean "no bound").
utils::Status ValidateCallBoundFlags();
// Homes whose owner has no tie to the call (oracle_agent.h) that a call
// refuses one by one; past them such homes are only counted.
constexpr size_t kUntiedHomes = 16;

class OracleCall {
 public:
  using Clock = std::chrono::steady_clock;

  OracleCall();
  OracleCall(const OracleCall&) = delete;
  OracleCall& operator=(const OracleCall&) = delete;

  static OracleCall* Current();

  bool ok() const { return failure_.ok(); }
  const utils::Status& status() const { return failure_; }

  // ---- Root's own work ----
  // The calling thread's processor time.
  static std::chrono::nanoseconds ThreadCpuTime();
  // The processor time the call's thread spent since the call opened.
  std::chrono::nanoseconds Work() const;
  std::chrono::nanoseconds WorkLimit() const { return work_limit_; }
  // 0 once the bound is spent.
  std::chrono::nanoseconds WorkLeft() const;
  // The share of the work bound that homes of users with no tie to the call
  // may take (a quarter).
  std::chrono::nanoseconds UntiedShare() const { return work_limit_ / 4; }
  // OK, or the call's failure (the work bound passed now, or another bound
  // before).
  utils::Status CheckWork();

  // ---- Memory ----
  uint64_t charged() const { return charged_; }
  // OK when bytes more fit in kCallMemoryBytes (they are then charged), or
  // the call's failure; what names what was charged.
  utils::Status Charge(uint64_t bytes, const std::string& what);

  // ---- Waiting on children ----
  // The time-out of a child (statement or tool) of timeout_seconds (0:
  // none): at most what is left of the children's bound (at least 1 s while
  // any is left; rounded up), *by_call true when that is what decides it; 0
  // with *by_call true when nothing is left. Within an AskedTimeout the
  // asked time-out is kept whatever is left (*by_call false).
  unsigned long ChildTimeout(unsigned long timeout_seconds, bool* by_call) const;
  // Fails the call for its children's time; the call's failure.
  utils::Status ChildrenTookTooLong();

  // Counts the wall time from its construction to its destruction against
  // the children's bound. A null call is no call.
  class Wait {
   public:
    explicit Wait(OracleCall* call);
    ~Wait();
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

   private:
    OracleCall* const call_;
    const Clock::time_point start_;
  };

  // Marks, while it lives, the statement time-out the request asked for
  // (0: none asked), which ChildTimeout keeps. A null call is no call.
  class AskedTimeout {
   public:
    AskedTimeout(OracleCall* call, unsigned long seconds);
    ~AskedTimeout();
    AskedTimeout(const AskedTimeout&) = delete;
    AskedTimeout& operator=(const AskedTimeout&) = delete;

   private:
    OracleCall* const call_;
    const unsigned long before_;
  };

  // ---- Root's logs ----
  // The bytes of one run's output the SQL log may still take, at most
  // wanted; they are taken from the call's share.
  size_t TakeSqlLog(size_t wanted);
  // Gives back what a run took and did not write.
  void ReturnSqlLog(size_t bytes) { sql_logged_ -= std::min(bytes, sql_logged_); }
  // Whether a line of kind (e.g. "statement") of size bytes is logged: the
  // first kCallLoggedLines of each kind while the call's lines are under
  // kCallLogBytes, and always when failure; a line not logged is counted.
  bool LogLine(const std::string& kind, size_t bytes, bool failure = false);
  // The one line counting what was not logged (none when nothing was);
  // the scope that opened the call writes it when it ends.
  void LogSkipped();
  size_t sql_logged() const { return sql_logged_; }
  // A run whose output was cut with no room left to say so in the SQL log:
  // counted, and said in the call's one line.
  void SqlCutUnsaid(size_t bytes) {
    ++sql_unsaid_runs_;
    sql_unsaid_bytes_ += bytes;
  }

  // ---- Looked up once ----
  struct Memo {
    // HelperHomeRefusal's verdicts ("" when the home may be given).
    std::map<std::string, std::string> refusals;
    // GetGridHomeFromOhasd.
    bool ohasd_asked = false;
    utils::Status ohasd_status;
    std::string ohasd_home;
    // The Grid owner: the owner of that home when it passes the home check.
    bool grid_asked = false;
    bool grid_known = false;
    uid_t grid_owner = 0;
    // The homes /etc/oratab names, and its reader's status.
    bool oratab_read = false;
    utils::Status oratab_status;
    std::vector<std::string> oratab_homes;
    // The install groups of (helper user, sysdba user) from oratab's homes.
    std::map<std::pair<std::string, std::string>, std::set<gid_t>> install_groups;
    // Owner and group of the program of each monitor the probes counted.
    std::set<std::pair<uid_t, gid_t>> monitor_programs;
    // Membership verdicts (uid, gid).
    std::map<std::pair<uid_t, gid_t>, bool> members;
    // Probe commands whose "Executing command" line was logged.
    std::set<std::string> logged_commands;
    // The users whose processes the probes keep before others'.
    std::set<uid_t> named_users;
    // Whether a user has a tie to the call (set by the operation that knows
    // the call's users, while it runs): the probes keep their processes'
    // lines before others' too. Empty: named_users alone.
    std::function<bool(uid_t)> tie;
  } memo;

 private:
  utils::Status Fail(const std::string& reason);

  const std::chrono::nanoseconds cpu_start_;
  const std::chrono::nanoseconds work_limit_;
  const std::chrono::nanoseconds children_limit_;
  std::chrono::nanoseconds children_waited_{0};
  unsigned long asked_seconds_ = 0;
  uint64_t charged_ = 0;
  size_t sql_logged_ = 0;
  size_t sql_unsaid_runs_ = 0;
  size_t sql_unsaid_bytes_ = 0;
  size_t lines_bytes_ = 0;
  std::map<std::string, size_t> lines_logged_;
  std::map<std::string, size_t> lines_skipped_;
  utils::Status failure_;
};

// OracleCall::LogLine of the calling thread's call; true outside any call.
inline bool CallLogsLine(const std::string& kind, size_t bytes) {
  OracleCall* const call = OracleCall::Current();
  return call == nullptr || call->LogLine(kind, bytes);
}

// Sets the call's tie (Memo::tie) while it lives, the one before it back
// after. A null call is no call.
class ScopedCallTie {
 public:
  ScopedCallTie(OracleCall* call, std::function<bool(uid_t)> tie) : call_(call) {
    if (call_ == nullptr) return;
    before_ = std::move(call_->memo.tie);
    call_->memo.tie = std::move(tie);
  }
  ~ScopedCallTie() {
    if (call_ != nullptr) call_->memo.tie = std::move(before_);
  }
  ScopedCallTie(const ScopedCallTie&) = delete;
  ScopedCallTie& operator=(const ScopedCallTie&) = delete;

 private:
  OracleCall* const call_;
  std::function<bool(uid_t)> before_;
};

class ScopedOracleCall {
 public:
  ScopedOracleCall();
  ~ScopedOracleCall();
  ScopedOracleCall(const ScopedOracleCall&) = delete;
  ScopedOracleCall& operator=(const ScopedOracleCall&) = delete;

  OracleCall* get() const { return call_; }
  OracleCall* operator->() const { return call_; }
  OracleCall& operator*() const { return *call_; }
  // Whether this scope opened the call (false: it joined one).
  bool opened() const { return own_ != nullptr; }

 private:
  std::unique_ptr<OracleCall> own_;
  OracleCall* call_;
  // While the call is open: what its children write on standard error is
  // one of its lines (OracleCall::LogLine).
  std::unique_ptr<utils::ScopedChildErrorLog> child_errors_;
};

}  // namespace oracle
