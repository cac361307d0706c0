// Grid infrastructure and ASM: the Grid home, the ASM instance SID and the
// cluster node of this host.
#include <map>
#include <set>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "platform/common.h"
#include "utils/filesystem.h"
#include "utils/log.h"
#include "utils/stringutils.h"
#include "vxa/oracle/oracle_agent.h"

namespace oracle {

// Every ASM monitor as "pid ORACLE_SID ORACLE_HOME" from its environment.
const char kGetGridDetailsFromEnvCmd[] =
    R"CMD(ps axewww | awk 'function getValue(key) { for (i=1; i<=NF; i++) { if ($i ~ key) {split($i, s, "="); if (s[2] ~ /^\$/) continue; return s[2]} }} {if ($5 ~ "^asm_pmon_\\+ASM") {printf "%s %s %s\n", $1, getValue("^ORACLE_SID="), getValue("^ORACLE_HOME=");}}')CMD";

namespace {

std::string JoinSet(const std::set<std::string>& items) {
  return utils::Join(std::vector<std::string>(items.begin(), items.end()), ", ");
}

}  // namespace

utils::Status OracleAgent::GetGridHomeFromOhasd(std::string* grid_home) {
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
  CVLOG(2) << "Got command output '" << outputs[0] << "' from command " << kGrepOhasdCmd;
  std::set<std::string> paths;
  for (const std::string& line : ProbeLines(outputs[0])) {
    // "pid command-path arguments..."
    std::vector<std::string> words;
    boost::algorithm::split(words, line, boost::algorithm::is_any_of(" "),
                            boost::algorithm::token_compress_on);
    const std::string pid = words.empty() ? "" : words[0];
    std::string path = words.size() > 1 ? words[1] : "";
    boost::algorithm::trim(path);
    if (boost::algorithm::ends_with(path, std::string("/") + kOhasdBin)) {
      // Only the daemon that runs the file its command line names, as root.
      if (ProcessCounts(pid, path, true, kOhasdBin)) paths.insert(path);
    } else if (path != kGrep && path != kSh) {
      CLOG(WARNING) << "Skipping ps output line '" << line << "' with command " << path
                    << " that does not end with /ohasd.bin (process " << pid << " owned by "
                    << ProcessOwnerText(pid) << ")";
    }
  }
  if (paths.empty()) {
    CLOG(INFO) << "Did not find an ohasd.bin path";
    return utils::Status::OK();
  }
  if (paths.size() > 1) {
    CLOG(WARNING) << "Found multiple ohasd.bin paths " << JoinSet(paths)
                  << ". Unable to derive Grid home";
    return utils::Status::OK();
  }
  const std::string& path = *paths.begin();
  const std::string candidate =
      utils::filesystem::GetDirName(utils::filesystem::GetDirName(path));
  CLOG(INFO) << "Derived grid home " << candidate << " from ohasd.bin path " << path;
  bool exists = false;
  const utils::Status checked = CheckIfDirectoryExists(candidate, &exists);
  if (checked.ok() && exists) *grid_home = candidate;
  return checked;
}

utils::Status OracleAgent::GetGridDetailsFromEnv(std::string* grid_home,
                                                 std::string* grid_instance_sid) {
  grid_home->clear();
  grid_instance_sid->clear();
  std::vector<std::string> outputs;
  const utils::Status status = RunProbe("", kGetGridDetailsFromEnvCmd, &outputs);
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
  for (const std::string& line : ProbeLines(outputs[0])) {
    std::vector<std::string> fields = utils::Split(line, ' ');
    if (fields.size() != 3) {
      CLOG(WARNING) << "Found a non-standard ASM line: " << line << " which is not supported";
      continue;
    }
    for (std::string& field : fields) boost::algorithm::trim(field);
    const std::string& pid = fields[0];
    const std::string& sid = fields[1];
    const std::string& home = fields[2];
    if (sid.empty() || sid == "0") {
      CLOG(WARNING) << "Failed to parse Grid instance SID for pid " << pid
                    << ". Skipping line: " << line;
      continue;
    }
    if (home.empty() || home == "0") {
      CLOG(WARNING) << "Failed to parse Grid home for pid " << pid << ". Skipping line: " << line;
      continue;
    }
    if (!boost::algorithm::starts_with(sid, kPlusAsm)) {
      CLOG(WARNING) << "Skipping line: " << line
                    << " with Grid instance SID which does not begin with '+ASM'";
      continue;
    }
    if (!ProcessCounts(pid, OracleProgramOf(home), false, "ASM monitor")) continue;
    // Its home becomes the Grid home that tools and ASM statements use:
    // only one that a statement could be given. Were there a counted
    // ohasd.bin, the Grid home would have come from it.
    const std::string refusal = HelperHomeRefusal(home, "", /*ask_grid_owner=*/false);
    if (!refusal.empty()) {
      CLOG(WARNING) << "Skipping ASM monitor process " << pid << " with Grid home " << home
                    << ": " << refusal;
      continue;
    }
    const auto inserted = instances.emplace(std::make_pair(sid, home), pid);
    if (!inserted.second) {
      CLOG(WARNING) << "Skipping line: " << line << " since pid " << inserted.first->second
                    << " has the same Grid instance SID and Grid home";
    }
  }
  if (instances.size() == 1) {
    const auto& only = *instances.begin();
    *grid_instance_sid = only.first.first;
    bool exists = false;
    const utils::Status checked = CheckIfDirectoryExists(only.first.second, &exists);
    if (checked.ok() && exists) *grid_home = only.first.second;
    return checked;
  }
  CLOG(WARNING) << "Expected only one ASM instance, got " << instances.size() << " instances.";
  for (const auto& instance : instances) {
    CLOG(WARNING) << instance.second << " " << instance.first.first << " "
                  << instance.first.second;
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
  const std::vector<std::string> words = ProbeWords(output);
  if (words.size() != 2) return utils::Status::OK();
  *node_name = words[0];
  try {
    *node_number = std::stoi(words[1]);
  } catch (const std::exception&) {
    // A number that is not one, or does not fit, leaves the node number 0.
    CLOG(WARNING) << "Failed to parse node number '" << words[1] << "' of node " << words[0]
                  << " from command " << command;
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
  std::string output;
  const utils::Status status = RunToolGrep("", argv, kGenUsrOraInstName, &output);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to get crsctl output " << status.ToString();
    return status;
  }
  CVLOG(2) << "Got command output '" << output << "' from command " << command;
  std::set<std::string> candidates;
  for (const std::string& line : ProbeLines(output)) {
    if (!boost::algorithm::starts_with(line, kGenUsrOraInstName)) continue;
    const std::vector<std::string> pieces = utils::Split(line, '=');
    if (pieces.size() < 2) continue;
    std::string key = pieces[0];
    std::string sid = pieces[1];
    boost::algorithm::trim(key);
    boost::algorithm::trim(sid);
    if (sid.empty()) continue;
    if (!boost::algorithm::starts_with(sid, kPlusAsm)) {
      CLOG(WARNING) << "Skipping line '" << line << "' with Grid instance SID " << sid
                    << " which does not begin with '+ASM'";
      continue;
    }
    if (boost::algorithm::contains(key, kAtServername) && !node_name->empty()) {
      if (boost::algorithm::ends_with(key, "(" + *node_name + ")")) {
        CLOG(INFO) << "Adding candidate Grid instance SID " << sid << " for node name "
                   << *node_name;
        candidates.insert(sid);
      } else {
        CLOG(INFO) << "Skipping line '" << line << "' with Grid instance SID " << sid
                   << " since it does not match node name " << *node_name;
      }
      continue;
    }
    CLOG(INFO) << "Adding candidate Grid instance SID " << sid;
    candidates.insert(sid);
  }
  if (candidates.empty()) {
    CLOG(ERROR) << "Failed to parse Grid instance SID from crsctl output";
  } else if (candidates.size() == 1) {
    CLOG(INFO) << "Found single matching Grid instance SID " << *candidates.begin()
               << " from crsctl output";
    *grid_instance_sid = *candidates.begin();
  } else {
    CLOG(WARNING) << "Found multiple matching Grid instance SIDs " << JoinSet(candidates)
                  << " from crsctl output. Unable to select " << "a Grid instance SID";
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
