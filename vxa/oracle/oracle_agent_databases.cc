// The running database instances from the process list.
#include <algorithm>
#include <cctype>
#include <map>

#include <boost/algorithm/string/trim.hpp>

#include "utils/log.h"
#include "utils/stringutils.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/tool_lines.h"

namespace oracle {

utils::Status OracleAgent::GetDatabaseBasicSummary(const std::vector<std::string>& instance_sids,
                                                   std::vector<DatabaseBasicSummary>* summaries) {
  std::vector<std::string> outputs;
  const utils::Status status = RunProbe("", kGetOracleDatabasesCmd, &outputs);
  if (!status.ok()) return status;
  if (outputs.empty()) return utils::Status::OK();

  std::map<std::pair<std::string, std::string>, std::string> seen;
  SkipLog odd(google::GLOG_WARNING);
  SkipLog no_sid(google::GLOG_WARNING);
  SkipLog no_home(google::GLOG_WARNING);
  SkipLog bad_sid(google::GLOG_WARNING);
  SkipLog processes(google::GLOG_WARNING, kNamedProcesses);
  SkipLog repeated(google::GLOG_WARNING);
  ToolLines lines(outputs[0], kGetOracleDatabasesCmd);
  while (lines.Next()) {
    const std::string& line = lines.line();
    std::vector<std::string> fields = utils::Split(line, ' ');
    if (fields.size() != 3) {
      odd.Add([&] {
        return "Found a non-standard line: " + Quoted(line) + " which is not supported";
      });
      continue;
    }
    for (std::string& field : fields) boost::algorithm::trim(field);
    const std::string& pid = fields[0];
    const std::string& sid = fields[1];
    const std::string& home = fields[2];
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
    const unsigned char first = static_cast<unsigned char>(sid[0]);
    if (first > 127 || !std::isalnum(first)) {
      bad_sid.Add([&] {
        return "Skipping line: " + Quoted(line) + " with instance SID beginning with '" +
               Quoted(sid.substr(0, 1)) + "'";
      });
      continue;
    }
    // Only a monitor that runs the oracle program of the home it names, as
    // that program's owner, is that home's database.
    if (!ProcessCounts(pid, OracleProgramOf(home), false, "database monitor", &processes)) {
      continue;
    }
    const auto known = seen.find(std::make_pair(sid, home));
    if (known != seen.end()) {
      repeated.Add([&] {
        return "Skipping line: " + Quoted(line) + " since pid " + Quoted(known->second) +
               " has the same instance SID and Oracle home";
      });
      continue;
    }
    if (!lines.Keep()) break;
    seen.emplace(std::make_pair(sid, home), pid);
    if (!instance_sids.empty() &&
        std::find(instance_sids.begin(), instance_sids.end(), sid) == instance_sids.end()) {
      continue;
    }
    summaries->emplace_back(sid, sid, home);
  }
  return lines.Finish();
}

}  // namespace oracle
