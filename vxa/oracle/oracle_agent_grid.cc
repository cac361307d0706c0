// Grid infrastructure and ASM: the Grid home, the ASM instance SID and the
// cluster node of this host.
#include <map>
#include <set>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "platform/common.h"
#include "utils/filesystem.h"
#include "utils/log.h"
#include "utils/stringutils.h"
#include "vxa/oracle/call_bounds.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/tool_lines.h"

namespace oracle {

utils::Status OracleAgent::GetGridHomeFromOhasd(std::string* grid_home) {
  const ScopedOracleCall call;
  OracleCall::Memo& memo = call->memo;
  if (!memo.ohasd_asked) {
    memo.ohasd_status = FindGridHomeFromOhasd(&memo.ohasd_home);
    memo.ohasd_asked = true;
  }
  *grid_home = memo.ohasd_home;
  return memo.ohasd_status;
}

utils::Status OracleAgent::FindGridHomeFromOhasd(std::string* grid_home) {
  grid_home->clear();
  std::vector<std::string> outputs;
  const utils::Status status = RunProbe("", kGrepOhasdCmd, &outputs);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to get ohasd.bin path " << status.ToString();
    return status;
  }
  if (outputs.empty()) {
    CLOG(WARNING) << "Failed to get ohasd.bin path";
    return utils::Status::OK();
  }
  CVLOG(2) << "Got command output '" << Quoted(outputs[0]) << "' from command "
           << kGrepOhasdCmd;
  std::set<std::string> paths;
  {
    SkipLog others(google::GLOG_WARNING);
    SkipLog processes(google::GLOG_WARNING, kNamedProcesses);
    ToolLines lines(outputs[0], kGrepOhasdCmd);
    while (lines.Next()) {
      const std::string& line = lines.line();
      // "pid command-path arguments..."
      const std::vector<std::string_view> words = ProbeWords(line, 2);
      const std::string pid(words.empty() ? "" : words[0]);
      const std::string path(words.size() > 1 ? words[1] : "");
      if (boost::algorithm::ends_with(path, std::string("/") + kOhasdBin)) {
        // Only the daemon that runs the file its command line names, as root.
        if (paths.count(path) == 0 && ProcessCounts(pid, path, true, kOhasdBin, &processes)) {
          if (!lines.Keep()) break;
          paths.insert(path);
        }
      } else if (path != kGrep && path != kSh) {
        others.Add([&] {
          return "Skipping ps output line '" + Quoted(line) + "' with command " + Quoted(path) +
                 " that does not end with /ohasd.bin (process " + Quoted(pid) + " owned by " +
                 ProcessOwnerText(pid) + ")";
        });
      }
    }
    const utils::Status read = lines.Finish();
    if (!read.ok()) {
      CLOG(ERROR) << "Failed to get ohasd.bin path " << read.ToString();
      return read;
    }
  }
  if (paths.empty()) {
    CLOG(INFO) << "Did not find an ohasd.bin path";
    return utils::Status::OK();
  }
  if (paths.size() > 1) {
    CLOG(WARNING) << "Found multiple ohasd.bin paths " << QuotedJoin(paths, ", ")
                  << ". Unable to derive Grid home";
    return utils::Status::OK();
  }
  const std::string& path = *paths.begin();
  const std::string candidate =
      utils::filesystem::GetDirName(utils::filesystem::GetDirName(path));
  CLOG(INFO) << "Derived grid home " << Quoted(candidate) << " from ohasd.bin path "
             << Quoted(path);
  bool exists = false;
  const utils::Status checked = CheckIfDirectoryExists(candidate, &exists);
  if (checked.ok() && exists) *grid_home = candidate;
  return checked;
}

utils::Status OracleAgent::GetGridDetailsFromEnv(std::string* grid_home,
                                                 std::string* grid_instance_sid) {
  grid_home->clear();
  grid_instance_sid->clear();
  const ScopedOracleCall call;
  std::vector<std::string> outputs;
  utils::Status status;
  {
    // The probe keeps the lines of every user tied to the call first.
    const ScopedCallTie tie(call.get(), [this](uid_t uid) {
      return TiedToCall(uid, "", /*ask_grid_owner=*/false);
    });
    status = RunProbe("", kGetGridDetailsFromEnvCmd, &outputs);
  }
  if (!status.ok()) return status;
  if (outputs.empty()) {
    CLOG(WARNING) << "Failed to get running ASM instances";
    return utils::Status::OK();
  }
  if (outputs[0].empty()) {
    CLOG(INFO) << "Did not find any running ASM instances";
    return utils::Status::OK();
  }
  std::map<std::pair<std::string, std::string>, std::string> instances;
  // Homes of users with no tie to the call: the first kUntiedHomes are
  // refused one by one, the monitors of the others counted.
  std::set<std::string> untied_homes;
  size_t untied_passed = 0;
  SkipLog odd(google::GLOG_WARNING);
  SkipLog no_sid(google::GLOG_WARNING);
  SkipLog no_home(google::GLOG_WARNING);
  SkipLog not_asm(google::GLOG_WARNING);
  SkipLog processes(google::GLOG_WARNING, kNamedProcesses);
  SkipLog untrusted(google::GLOG_WARNING);
  SkipLog repeated(google::GLOG_WARNING);
  ToolLines lines(outputs[0], kGetGridDetailsFromEnvCmd);
  while (lines.Next()) {
    const std::string& line = lines.line();
    std::vector<std::string> fields = utils::Split(line, ' ');
    if (fields.size() != 3) {
      odd.Add([&] {
        return "Found a non-standard ASM line: " + Quoted(line) + " which is not supported";
      });
      continue;
    }
    for (std::string& field : fields) boost::algorithm::trim(field);
    const std::string& pid = fields[0];
    const std::string& sid = fields[1];
    const std::string& home = fields[2];
    if (sid.empty() || sid == "0") {
      no_sid.Add([&] {
        return "Failed to parse Grid instance SID for pid " + Quoted(pid) +
               ". Skipping line: " + Quoted(line);
      });
      continue;
    }
    if (home.empty() || home == "0") {
      no_home.Add([&] {
        return "Failed to parse Grid home for pid " + Quoted(pid) + ". Skipping line: " +
               Quoted(line);
      });
      continue;
    }
    if (!boost::algorithm::starts_with(sid, kPlusAsm)) {
      not_asm.Add([&] {
        return "Skipping line: " + Quoted(line) +
               " with Grid instance SID which does not begin with '+ASM'";
      });
      continue;
    }
    const auto known = instances.find(std::make_pair(sid, home));
    if (known != instances.end()) {
      repeated.Add([&] {
        return "Skipping line: " + Quoted(line) + " since pid " + Quoted(known->second) +
               " has the same Grid instance SID and Grid home";
      });
      continue;
    }
    ProcessVerdict verdict;
    if (!ProcessCounts(pid, OracleProgramOf(home), false, "ASM monitor", &processes, &verdict)) {
      continue;
    }
    const bool tied = TiedToCall(verdict.owner, "", /*ask_grid_owner=*/false);
    if (!tied && untied_homes.count(home) == 0 && untied_homes.size() == kUntiedHomes) {
      ++untied_passed;
      continue;
    }
    if (!tied) untied_homes.insert(home);
    // A line of a tied user that reaches the home check counts against the
    // kept lines, refused or not, and each home is checked once a call: a
    // home's owner may run any number of monitors naming it.
    if (tied && !lines.Keep()) break;
    if (!call->ok()) return call->status();
    // Its home becomes the Grid home that tools and ASM statements use:
    // only one that a statement could be given. Were there a counted
    // ohasd.bin, the Grid home would have come from it.
    const std::string refusal =
        HelperHomeRefusal(home, "", /*ask_grid_owner=*/false, verdict.owner);
    if (!call->ok()) return call->status();
    if (!refusal.empty()) {
      untrusted.Add([&] {
        return "Skipping ASM monitor process " + Quoted(pid) + " with Grid home " +
               Quoted(home) + ": " + utils::ShowControlBytes(refusal);
      });
      continue;
    }
    instances.emplace(std::make_pair(sid, home), pid);
  }
  const utils::Status read = lines.Finish();
  if (untied_passed != 0) {
    CLOG(WARNING) << "Skipped " << untied_passed << " ASM monitors of homes whose owners have no "
                  << "tie to this call, past the " << kUntiedHomes << " such homes refused";
  }
  if (!read.ok()) return read;
  if (instances.size() == 1) {
    const auto& only = *instances.begin();
    *grid_instance_sid = only.first.first;
    bool exists = false;
    const utils::Status checked = CheckIfDirectoryExists(only.first.second, &exists);
    if (checked.ok() && exists) *grid_home = only.first.second;
    return checked;
  }
  CLOG(WARNING) << "Expected only one ASM instance, got " << instances.size() << " instances.";
  SkipLog listed(google::GLOG_WARNING, kNamedProcesses);
  for (const auto& instance : instances) {
    listed.Add([&] {
      return Quoted(instance.second) + " " + Quoted(instance.first.first) + " " +
             Quoted(instance.first.second);
    });
  }
  return utils::Status::OK();
}

utils::Status OracleAgent::GetNodeNameAndNumber(const std::string& grid_home,
                                                std::string* node_name, int* node_number) {
  node_name->clear();
  *node_number = 0;
  if (grid_home.empty()) return utils::Status::OK();
  const std::vector<std::string> argv = HomeToolArgv(grid_home, kOlsnodes, {"-l", "-n"});
  const std::string command = platform::ArgvToString(argv);
  std::string output;
  const utils::Status status = RunToolChecked("", argv, &output);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to get node name and number " << status.ToString();
    return status;
  }
  // "name number": a third word is as good as any number of them.
  const std::vector<std::string_view> words = ProbeWords(output, 3);
  if (words.size() != 2) return utils::Status::OK();
  if (words[0].size() > kMaxToolLineBytes || words[1].size() > kMaxToolLineBytes) {
    CLOG(WARNING) << "Not taking a node name from command " << command << ": its output '"
                  << Quoted(output) << "' has a word longer than " << kMaxToolLineBytes
                  << " bytes";
    return utils::Status::OK();
  }
  *node_name = std::string(words[0]);
  const std::string number(words[1]);
  try {
    *node_number = std::stoi(number);
  } catch (const std::exception&) {
    // A number that is not one, or does not fit, leaves the node number 0.
    CLOG(WARNING) << "Failed to parse node number '" << Quoted(number) << "' of node "
                  << Quoted(*node_name) << " from command " << command;
    *node_number = 0;
  }
  return utils::Status::OK();
}

utils::Status OracleAgent::GetGridInstanceSidFromCrsctl(const std::string& grid_home,
                                                        std::string* grid_instance_sid,
                                                        std::string* node_name,
                                                        int* node_number) {
  grid_instance_sid->clear();
  node_name->clear();
  *node_number = 0;
  if (grid_home.empty()) return utils::Status::OK();
  const utils::Status node_status = GetNodeNameAndNumber(grid_home, node_name, node_number);
  // crsctl status resource ora.asm -f | grep GEN_USR_ORA_INST_NAME
  const std::vector<std::string> argv =
      HomeToolArgv(grid_home, kCrsctl, {"status", "resource", "ora.asm", "-f"});
  const std::string command = platform::ArgvToString(argv);
  std::vector<std::string> matching;
  const utils::Status status = RunToolGrep("", argv, kGenUsrOraInstName, &matching);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to get crsctl output " << status.ToString();
    return status;
  }
  CVLOG(2) << "Got " << matching.size() << " lines of command output, the first '"
           << Quoted(matching[0]) << "', from command " << command;
  std::set<std::string> candidates;
  {
    SkipLog not_asm(google::GLOG_WARNING);
    SkipLog other_node(google::GLOG_INFO);
    SkipLog taken(google::GLOG_INFO);
    for (const std::string& line : matching) {
      if (!boost::algorithm::starts_with(line, kGenUsrOraInstName)) continue;
      // KEY=SID, further "=" pieces ignored.
      const size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      std::string key = line.substr(0, equals);
      std::string sid = line.substr(equals + 1, line.find('=', equals + 1) - equals - 1);
      boost::algorithm::trim(key);
      boost::algorithm::trim(sid);
      if (sid.empty()) continue;
      if (!boost::algorithm::starts_with(sid, kPlusAsm)) {
        not_asm.Add([&] {
          return "Skipping line '" + Quoted(line) + "' with Grid instance SID " + Quoted(sid) +
                 " which does not begin with '+ASM'";
        });
        continue;
      }
      if (boost::algorithm::contains(key, kAtServername) && !node_name->empty()) {
        if (!boost::algorithm::ends_with(key, "(" + *node_name + ")")) {
          other_node.Add([&] {
            return "Skipping line '" + Quoted(line) + "' with Grid instance SID " + Quoted(sid) +
                   " since it does not match node name " + Quoted(*node_name);
          });
          continue;
        }
        taken.Add([&] {
          return "Adding candidate Grid instance SID " + Quoted(sid) + " for node name " +
                 Quoted(*node_name);
        });
      } else {
        taken.Add([&] { return "Adding candidate Grid instance SID " + Quoted(sid); });
      }
      candidates.insert(std::move(sid));
    }
  }
  if (candidates.empty()) {
    CLOG(ERROR) << "Failed to parse Grid instance SID from crsctl output";
  } else if (candidates.size() == 1) {
    CLOG(INFO) << "Found single matching Grid instance SID " << Quoted(*candidates.begin())
               << " from crsctl output";
    *grid_instance_sid = *candidates.begin();
  } else {
    CLOG(WARNING) << "Found multiple matching Grid instance SIDs " << QuotedJoin(candidates, ", ")
                  << " from crsctl output. Unable to select "
                  << "a Grid instance SID";
  }
  return node_status;
}

utils::Status OracleAgent::GetGridDetails(std::string* grid_home, std::string* grid_instance_sid,
                                          std::string* node_name, int* node_number) {
  grid_home->clear();
  grid_instance_sid->clear();
  node_name->clear();
  *node_number = 0;

  std::string ohasd_home;
  const utils::Status ohasd_status = GetGridHomeFromOhasd(&ohasd_home);
  utils::Status env_status;
  std::string env_home;
  std::string env_sid;
  bool env_ran = false;
  if (!ohasd_home.empty()) {
    CLOG(INFO) << "Using Grid home " << ohasd_home << " parsed from ohasd.bin path";
    *grid_home = ohasd_home;
  } else {
    env_status = GetGridDetailsFromEnv(&env_home, &env_sid);
    env_ran = true;
    if (!env_home.empty()) {
      CLOG(INFO) << "Using Grid home " << env_home << " parsed from pmon env output";
      *grid_home = env_home;
    } else {
      CLOG(INFO) << "No Grid home found";
    }
  }
  utils::Status crsctl_status;
  std::string crsctl_sid;
  if (!grid_home->empty()) {
    crsctl_status = GetGridInstanceSidFromCrsctl(*grid_home, &crsctl_sid, node_name, node_number);
  }
  if (!crsctl_sid.empty()) {
    CLOG(INFO) << "Using Grid instance SID " << crsctl_sid << " parsed from crsctl output";
    *grid_instance_sid = crsctl_sid;
  } else {
    if (!env_ran) {
      std::string unused_home;
      env_status = GetGridDetailsFromEnv(&unused_home, &env_sid);
    }
    if (!env_sid.empty()) {
      CLOG(INFO) << "Using Grid instance SID " << env_sid << " parsed from pmon env output";
      *grid_instance_sid = env_sid;
    } else {
      CLOG(INFO) << "No Grid instance SID found";
    }
  }
  if (!ohasd_status.ok()) return ohasd_status;
  if (!env_status.ok()) return env_status;
  return crsctl_status;
}

}  // namespace oracle
