// oracle::OracleCall: what one Oracle call may cost host_agent, and what it
// looks up once. A call is one RPC of the Oracle handler (a discovery, a
// query call), or one operation of the agent used on its own.
//
// Bounds, each the call's alone:
//  - root's own work: the time since the call opened less the time spent
//    waiting on children that run as other users (statements, tools), at
//    most flag oracle_call_work_seconds (default 10, at least 1). It covers
//    the process probes, the home checks, the Grid-owner lookup, reading
//    results and copying them. The probes and home checks take their
//    deadlines from what is left (WorkLeft), and each step checks it
//    (CheckWork).
//  - the statements' time: a statement keeps its own time-out, shortened to
//    what is left of flag oracle_call_statement_seconds (default 3600, at
//    least 1) over all the call's statements (StatementTimeout).
//  - memory: rows read from results and the copies made of them are charged
//    their in-memory size (result_memory.h) against kCallMemoryBytes
//    (256 MiB); nothing is refunded, so the charge is at least what the call
//    keeps.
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

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gflags/gflags.h>

#include "utils/status.h"

DECLARE_int32(oracle_call_work_seconds);
DECLARE_int32(oracle_call_statement_seconds);

namespace oracle {

constexpr uint64_t kCallMemoryBytes = 256u << 20;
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
  // The time-out of a statement of timeout_seconds (0: none): at most what
  // is left of the statements' bound (at least 1 s while any is left);
  // *by_call true when that is what decides it. 0 with *by_call true when
  // nothing is left.
  unsigned long StatementTimeout(unsigned long timeout_seconds, bool* by_call) const;
  // Fails the call for its statements' time; the call's failure.
  utils::Status StatementsTookTooLong();

  // Counts the time from its construction to its destruction as waiting:
  // not root's work; for a statement, against the statements' bound. A
  // null call is no call.
  class Wait {
   public:
    Wait(OracleCall* call, bool statement);
    ~Wait();
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

   private:
    OracleCall* const call_;
    const bool statement_;
    const Clock::time_point start_;
  };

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
  } memo;

 private:
  utils::Status Fail(const std::string& reason);

  const Clock::time_point start_;
  const std::chrono::nanoseconds work_limit_;
  const std::chrono::nanoseconds statement_limit_;
  std::chrono::nanoseconds waited_{0};
  std::chrono::nanoseconds statements_waited_{0};
  uint64_t charged_ = 0;
  utils::Status failure_;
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
};

}  // namespace oracle
