// The running database instances from the process list.
#include <algorithm>
#include <cctype>
#include <map>

#include <boost/algorithm/string/trim.hpp>

#include "utils/log.h"
#include "utils/stringutils.h"
#include "vxa/oracle/call_bounds.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/tool_lines.h"

namespace oracle {

// Runs the database listing command through `RunProbe` and turns its output into monitors, one
// line at a time. Each line must pass the cheap text checks before `ProcessCounts` looks at the
// process behind its pid, and the first accepted monitor of a SID and home pair goes to `visit`,
// whose answer steers the loop. When `named` is set, work on processes whose owner it does not
// accept is charged against `others_share`. `GetDatabaseBasicSummary` is a thin caller that
// filters by SID and sets no such share.
utils::Status OracleAgent::VisitDatabaseMonitors(
    const std::function<MonitorStep(const Monitor&)>& visit,
    const std::function<bool(uid_t)>& named, std::chrono::nanoseconds others_share) {
  const ScopedOracleCall call;
  std::vector<std::string> outputs;
  const utils::Status status = RunProbe("", kGetOracleDatabasesCmd, &outputs);
  if (!status.ok()) return status;
  if (outputs.empty()) return utils::Status::OK();

  // Maps SID and home to the pid first visited, so one SID under two homes counts as two
  // databases.
  std::map<std::pair<std::string, std::string>, std::string> seen;
  SkipLog odd(google::GLOG_WARNING);
  SkipLog no_sid(google::GLOG_WARNING);
  SkipLog no_home(google::GLOG_WARNING);
  SkipLog bad_sid(google::GLOG_WARNING);
  SkipLog processes(google::GLOG_WARNING, kNamedProcesses);
  SkipLog repeated(google::GLOG_WARNING);
  // What the lines of other owners took, and those passed over once it
  // was their share.
  std::chrono::nanoseconds others_took{0};
  size_t others_passed = 0;
  ToolLines lines(outputs[0], kGetOracleDatabasesCmd);
  while (lines.Next()) {
    // On the thread's processor clock, as the call's own work.
    const std::chrono::nanoseconds line_start = OracleCall::ThreadCpuTime();
    const std::string& line = lines.line();
    std::vector<std::string> fields = utils::Split(line, ' ');
    // Exactly three fields are taken: pid, SID, home. A home path containing a space splits into
    // more, and its line is skipped.
    if (fields.size() != 3) {
      odd.Add([&] {
        return "Found a non-standard line: " + Quoted(line) + " which is not supported";
      });
      continue;
    }
    for (std::string& field : fields) boost::algorithm::trim(field);
    Monitor monitor;
    monitor.pid = fields[0];
    monitor.sid = fields[1];
    monitor.home = fields[2];
    const std::string& pid = monitor.pid;
    const std::string& sid = monitor.sid;
    const std::string& home = monitor.home;
    if (sid.empty() || sid == "0") {
      no_sid.Add([&] {
        return "Failed to parse instance SID for pid " + Quoted(pid) + ". Skipping line: " +
               Quoted(line);
      });
      continue;
    }
    if (home.empty() || home == "0") {
      no_home.Add([&] {
        return "Failed to parse Oracle home for pid " + Quoted(pid) + ". Skipping line: " +
               Quoted(line);
      });
      continue;
    }
    // The cast matters because `std::isalnum` is undefined for negative char values. A SID such as
    // "+ASM" stops here, as '+' is not alphanumeric.
    const unsigned char first = static_cast<unsigned char>(sid[0]);
    if (first > 127 || !std::isalnum(first)) {
      bad_sid.Add([&] {
        return "Skipping line: " + Quoted(line) + " with instance SID beginning with '" +
               Quoted(sid.substr(0, 1)) + "'";
      });
      continue;
    }
    // The share is tested before a line's work, so the line that crosses it is still checked in
    // full: with a share of 10 ms and 9 ms used, a 3 ms line brings it to 12 ms and only later
    // lines are limited. A zero share means no limit.
    const bool others_spent = named && others_share > std::chrono::nanoseconds(0) &&
                              others_took > others_share;
    if (others_spent) {
      // Past their share, other owners' monitors are only looked up.
      pid_t number = 0;
      const ProcessVerdict owner =
          ParsePid(pid, &number) ? trust_->CheckProcess(number, "", false) : ProcessVerdict();
      if (!owner.owner_known || !named(owner.owner)) {
        ++others_passed;
        continue;
      }
    }
    // Only a monitor that runs the oracle program of the home it names, as
    // that program's owner, is that home's database.
    const bool counts = ProcessCounts(pid, OracleProgramOf(home), false, "database monitor",
                                      &processes, &monitor.verdict);
    // An unknown owner is charged as another user's. This comes before the `counts` test so that
    // rejected processes use up the share too.
    const bool other =
        named && (!monitor.verdict.owner_known || !named(monitor.verdict.owner));
    if (other && !others_spent) {
      others_took += OracleCall::ThreadCpuTime() - line_start;
    }
    if (!counts) continue;
    // Recorded ahead of the duplicate test, so a repeated monitor still contributes its owner and
    // group.
    call->memo.monitor_programs.emplace(monitor.verdict.owner, monitor.verdict.program_group);
    const auto known = seen.find(std::make_pair(sid, home));
    if (known != seen.end()) {
      repeated.Add([&] {
        return "Skipping line: " + Quoted(line) + " since pid " + Quoted(known->second) +
               " has the same instance SID and Oracle home";
      });
      continue;
    }
    const MonitorStep step = visit(monitor);
    // Both breaks lead to the closing checks below, so an early stop can still return an error.
    if (step == MonitorStep::kStop) break;
    if (step == MonitorStep::kKeep && !lines.Keep()) break;
    seen.emplace(std::make_pair(sid, home), pid);
  }
  if (others_passed != 0) {
    CLOG(WARNING) << "Passed over " << others_passed << " database monitors of other users "
                  << "once theirs had taken their share of the call's own work";
  }
  const utils::Status read = lines.Finish();
  if (!read.ok()) return read;
  return call->CheckWork();
}

utils::Status OracleAgent::GetDatabaseBasicSummary(const std::vector<std::string>& instance_sids,
                                                   std::vector<DatabaseBasicSummary>* summaries) {
  // An empty `instance_sids` selects all monitors; otherwise the match is exact and
  // case-sensitive. Results are appended to `summaries`, and entries added before a failure stay
  // there.
  return VisitDatabaseMonitors(
      [&](const Monitor& monitor) {
        if (!instance_sids.empty() && std::find(instance_sids.begin(), instance_sids.end(),
                                                monitor.sid) == instance_sids.end()) {
          return MonitorStep::kKeep;
        }
        summaries->emplace_back(monitor.sid, monitor.sid, monitor.home);
        return MonitorStep::kKeep;
      },
      nullptr, std::chrono::nanoseconds(0));
}

}  // namespace oracle
