// The running database instances from the process list.
#include <algorithm>
#include <cctype>
#include <map>

#include <boost/algorithm/string/trim.hpp>

#include "utils/log.h"
#include "utils/stringutils.h"
#include "vxa/oracle/oracle_agent.h"

namespace oracle {

// Every pmon process (not the ASM one) as "pid ORACLE_SID ORACLE_HOME", the
// values from its environment; a home ending in "grid" is passed over.
const char kGetOracleDatabasesCmd[] =
    R"CMD(ps axewww | awk 'function getValue(key, ignore_grid) { for (i=1; i<=NF; i++) { if ($i ~ key) {split($i, s, "="); if (s[2] ~ /^\$/) continue; if (ignore_grid && s[2] ~ /grid[\/]*$/) continue; return s[2]} }} {if ($5 ~ "pmon_[^\\[\\+_\\-]") {printf "%s %s %s\n", $1, getValue("^ORACLE_SID=", 0), getValue("^ORACLE_HOME=", 1);}}')CMD";

utils::Status OracleAgent::GetDatabaseBasicSummary(const std::vector<std::string>& instance_sids,
                                                   std::vector<DatabaseBasicSummary>* summaries) {
  std::vector<std::string> outputs;
  const utils::Status status = RunProbe("", kGetOracleDatabasesCmd, &outputs);
  if (!status.ok()) return status;
  if (outputs.empty()) return utils::Status::OK();

  std::map<std::pair<std::string, std::string>, std::string> seen;
  for (std::string line : utils::Split(outputs[0], '\n')) {
    boost::algorithm::trim(line);
    if (line.empty()) continue;
    std::vector<std::string> fields = utils::Split(line, ' ');
    if (fields.size() != 3) {
      CLOG(WARNING) << "Found a non-standard line: " << line << " which is not supported";
      continue;
    }
    for (std::string& field : fields) boost::algorithm::trim(field);
    const std::string& pid = fields[0];
    const std::string& sid = fields[1];
    const std::string& home = fields[2];
    if (sid.empty() || sid == "0") {
      CLOG(WARNING) << "Failed to parse instance SID for pid " << pid << ". Skipping line: "
                    << line;
      continue;
    }
    if (home.empty() || home == "0") {
      CLOG(WARNING) << "Failed to parse Oracle home for pid " << pid << ". Skipping line: "
                    << line;
      continue;
    }
    const unsigned char first = static_cast<unsigned char>(sid[0]);
    if (first > 127 || !std::isalnum(first)) {
      CLOG(WARNING) << "Skipping line: " << line << " with instance SID beginning with '"
                    << sid[0] << "'";
      continue;
    }
    // Only a monitor that runs the oracle program of the home it names, as
    // that program's owner, is that home's database.
    if (!ProcessCounts(pid, OracleProgramOf(home), false, "database monitor")) continue;
    const auto inserted = seen.emplace(std::make_pair(sid, home), pid);
    if (!inserted.second) {
      CLOG(WARNING) << "Skipping line: " << line << " since pid " << inserted.first->second
                    << " has the same instance SID and Oracle home";
      continue;
    }
    if (!instance_sids.empty() &&
        std::find(instance_sids.begin(), instance_sids.end(), sid) == instance_sids.end()) {
      continue;
    }
    summaries->emplace_back(sid, sid, home);
  }
  return utils::Status::OK();
}

}  // namespace oracle
