// Construction of the Oracle agent and its host checks.
#include "vxa/oracle/oracle_agent.h"

#include <fcntl.h>
#include <gflags/gflags.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "platform/common.h"
#include "utils/filesystem.h"
#include "utils/log.h"
#include "utils/stringutils.h"
#include "vxa/oracle/channel/query_names.h"

DEFINE_int32(oracle_query_exec_timeout, 60, "Timeout in seconds for querying the database.");

namespace oracle {
namespace {

constexpr int64_t kMaxOratabBytes = 1 << 20;

utils::Status ErrnoFailure(int code, const std::string& message) {
  if (code < 0) {
    CPLOGE(ERROR, code) << message;
  } else {
    CLOG(ERROR) << message;
  }
  return utils::Status::FromErrnoExcepshun(code, message);
}

}  // namespace

std::set<std::string> GetParentDirectories(const std::vector<std::string>& paths) {
  std::set<std::string> directories;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    const size_t slash = path.rfind('/');
    directories.insert(slash == std::string::npos ? path : path.substr(0, slash));
  }
  return directories;
}

OracleAgent::OracleAgent(std::shared_ptr<::filesystem::FileSystemInterface> file_system)
    : file_system_(std::move(file_system)),
      user_mgmt_(
          std::make_shared<OracleUserMgmtImpl>(std::make_shared<user_mgmt::UserMgmtImpl>())) {}

OracleAgent::OracleAgent(std::shared_ptr<::filesystem::FileSystemInterface> file_system,
                         std::shared_ptr<OracleUserMgmtInterface> user_mgmt)
    : file_system_(std::move(file_system)), user_mgmt_(std::move(user_mgmt)) {}

OracleAgent::~OracleAgent() {
  user_mgmt_.reset();
  file_system_.reset();
}

std::string OracleAgent::GetSharedMemoryNameUnique(const std::string& prefix,
                                                   const std::string& id) {
  return MakeSharedMemoryName(prefix, id, UniqueNameTimestamp());
}

utils::Status OracleAgent::RunProbe(const std::string& oracle_home, const std::string& command,
                                    std::vector<std::string>* outputs) {
  return user_mgmt_->ExecuteOracleCommands(oracle_home, {command}, outputs);
}

utils::Status OracleAgent::CheckIfOratabPresent(bool* present) {
  struct stat st;
  const int r = file_system_->Stat(kOratabFilePath, &st);
  if (r == -ENOENT) {
    *present = false;
    return utils::Status::OK();
  }
  if (r != 0) {
    return ErrnoFailure(
        r, std::string("Failed to stat oratab file ") + kOratabFilePath + " on this host");
  }
  *present = S_ISREG(st.st_mode);
  return utils::Status::OK();
}

utils::Status OracleAgent::CheckIfDatabasesRunning(bool* running) {
  std::vector<std::string> outputs;
  const utils::Status status = RunProbe("", kGrepPmonCmd, &outputs);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to check for running databases on this host";
    return status;
  }
  *running = !outputs.empty() && !outputs[0].empty();
  return utils::Status::OK();
}

utils::Status OracleAgent::CheckIfOracleInstalledOnHost(bool* installed) {
  bool oratab = false;
  utils::Status status = CheckIfOratabPresent(&oratab);
  if (!status.ok()) return status;
  bool running = false;
  status = CheckIfDatabasesRunning(&running);
  if (!status.ok()) return status;
  *installed = oratab || running;
  return utils::Status::OK();
}

utils::Status OracleAgent::CheckIfDirectoryExists(const std::string& path, bool* exists) {
  *exists = false;
  struct stat st;
  const int r = file_system_->Stat(path, &st);
  if (r == -ENOENT) {
    CLOG(INFO) << "Path " << path << " does not exist";
    return utils::Status::OK();
  }
  if (r != 0) return ErrnoFailure(r, "Failed to stat path " + path);
  if (S_ISDIR(st.st_mode)) {
    *exists = true;
  } else {
    CLOG(INFO) << "Path " << path << " is not a directory";
  }
  return utils::Status::OK();
}

utils::Status OracleAgent::CheckIfRacHostUsingCommand(const std::string& grid_home, bool* is_rac) {
  *is_rac = false;
  if (grid_home.empty()) return utils::Status::OK();
  std::vector<std::string> outputs;
  const utils::Status status = RunProbe("", kCheckRacHostCmd, &outputs);
  if (!status.ok()) return status;
  *is_rac = outputs.size() == 1 && !outputs[0].empty();
  return utils::Status::OK();
}

utils::Status OracleAgent::CheckIfRacOrStandaloneHost(const std::vector<DatabaseSummary>& databases,
                                                      const std::string& grid_home,
                                                      bool* has_standalone, bool* is_rac) {
  bool any_rac = false;
  bool any_non_rac = false;
  for (const DatabaseSummary& db : databases) {
    (db.is_rac ? any_rac : any_non_rac) = true;
  }
  bool command_verdict = false;
  if (!any_rac) {
    const utils::Status status = CheckIfRacHostUsingCommand(grid_home, &command_verdict);
    if (!status.ok()) return status;
  }
  *is_rac = any_rac || command_verdict;
  *has_standalone = !*is_rac || any_non_rac;
  CLOG(INFO) << (*has_standalone ? "This host is a standalone oracle host"
                                 : "This host is not a standalone oracle host");
  CLOG(INFO) << (*is_rac ? "This host is part of a RAC cluster"
                         : "This host is not part of a RAC cluster");
  return utils::Status::OK();
}

utils::Status OracleAgent::GetIsFlexAsm(const std::string& grid_home, bool* is_flex_asm) {
  *is_flex_asm = false;
  if (grid_home.empty()) return utils::Status::OK();
  const std::string command = platform::ShellQuote(grid_home) + kGridHomeFlexAsmCmd;
  std::vector<std::string> outputs;
  const utils::Status status = RunProbe("", command, &outputs);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to check ASM cluster mode " << status.ToString();
    return status;
  }
  if (outputs.empty()) {
    CLOG(WARNING) << "Failed to check ASM cluster mode";
    return utils::Status::OK();
  }
  CVLOG(2) << "Got command output '" << outputs[0] << "' from command " << command;
  *is_flex_asm = !outputs[0].empty();
  return utils::Status::OK();
}

utils::Status OracleAgent::GetClusterDetail(const std::vector<DatabaseSummary>& databases,
                                            const std::string& grid_home,
                                            const std::string& grid_instance_sid,
                                            const std::string& node_name, int node_number,
                                            vxa::OracleCluster* cluster) {
  cluster->is_cluster = true;
  cluster->grid_home = grid_home;
  cluster->grid_instance_sid = grid_instance_sid;
  cluster->node_name = node_name;
  cluster->node_number = node_number;
  for (const DatabaseSummary& db : databases) {
    if (!db.is_rac) continue;
    bool known = false;
    utils::Status status = CheckIfKnownOracleHome(db.oracle_home, &known);
    if (!status.ok()) return status;
    if (!known) {
      CLOG(WARNING) << "Not asking srvctl of Oracle home " << db.oracle_home
                    << " for the SCAN name: not named by oratab or a running database";
      break;
    }
    std::vector<std::string> outputs;
    status = RunProbe(db.oracle_home, platform::ShellQuote(db.oracle_home) + kOracleHomeScanNameCmd,
                      &outputs);
    if (!status.ok()) return status;
    if (outputs.size() == 1) cluster->scan_name = outputs[0];
    break;
  }
  if (cluster->scan_name.empty()) {
    std::vector<std::string> outputs;
    const utils::Status status =
        RunProbe("", platform::ShellQuote(grid_home) + kOracleHomeScanNameCmd, &outputs);
    if (!status.ok()) return status;
    if (outputs.size() == 1) cluster->scan_name = outputs[0];
  }
  {
    std::vector<std::string> outputs;
    const utils::Status status =
        RunProbe("", platform::ShellQuote(grid_home) + kGridHomeClusterNameCmd, &outputs);
    if (!status.ok()) return status;
    if (outputs.size() == 1) cluster->name = outputs[0];
  }
  bool flex = false;
  const utils::Status status = GetIsFlexAsm(grid_home, &flex);
  if (!status.ok()) return status;
  cluster->__set_is_flex_asm(flex);
  return utils::Status::OK();
}

std::string OracleAgent::BuildSrvctlEnvCmd(const std::string& oracle_home,
                                           const std::string& db_unique_name,
                                           const std::string& key) {
  return platform::ShellQuote(oracle_home) + kGetSrvctlEnvCmd +
         platform::ShellQuote(db_unique_name) + kGetSrvctlEnvFlag + platform::ShellQuote(key);
}

utils::Status OracleAgent::ReadOratabHomes(std::vector<std::string>* homes) {
  struct stat st;
  int r = file_system_->Stat(kOratabFilePath, &st);
  if (r == -ENOENT) return utils::Status::OK();
  if (r != 0) {
    return ErrnoFailure(
        r, std::string("Failed to stat oratab file ") + kOratabFilePath + " on this host");
  }
  if (!S_ISREG(st.st_mode)) return utils::Status::OK();
  std::unique_ptr<::filesystem::FileInterface> file = file_system_->NewFileImpl(kOratabFilePath);
  int64_t size = 0;
  std::string text;
  r = file->Open(O_RDONLY | O_CLOEXEC);
  if (r == 0) r = file->GetSize(&size);
  if (r == 0) {
    text.resize(static_cast<size_t>(std::min<int64_t>(size, kMaxOratabBytes)));
    r = text.empty() ? 0 : file->Read(&text[0], text.size(), 0);
  }
  file->Close();
  if (r != 0) {
    return ErrnoFailure(r, std::string("Failed to read oratab file ") + kOratabFilePath);
  }
  // SID:HOME:FLAG lines; "#" opens a comment line.
  for (std::string line : utils::Split(text, '\n')) {
    boost::algorithm::trim(line);
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> fields = utils::Split(line, ':');
    if (fields.size() < 2) continue;
    std::string home = fields[1];
    boost::algorithm::trim(home);
    if (!home.empty()) homes->push_back(home);
  }
  return utils::Status::OK();
}

utils::Status OracleAgent::CheckIfKnownOracleHome(const std::string& oracle_home, bool* known) {
  *known = false;
  if (oracle_home.empty() || oracle_home[0] != '/') return utils::Status::OK();
  const std::string wanted = utils::filesystem::NormalizePath(oracle_home);
  std::vector<std::string> homes;
  utils::Status status = ReadOratabHomes(&homes);
  if (!status.ok()) return status;
  std::vector<DatabaseBasicSummary> running;
  for (const std::string& home : homes) {
    if (utils::filesystem::NormalizePath(home) == wanted) {
      *known = true;
      return utils::Status::OK();
    }
  }
  status = GetDatabaseBasicSummary({}, &running);
  if (!status.ok()) return status;
  for (const DatabaseBasicSummary& db : running) {
    if (utils::filesystem::NormalizePath(db.oracle_home) == wanted) {
      *known = true;
      break;
    }
  }
  return utils::Status::OK();
}

utils::Status OracleAgent::GetSrvctlEnv(const std::string& oracle_home,
                                        const std::string& db_unique_name, const std::string& key,
                                        std::string* value) {
  value->clear();
  // srvctl is a program under the home: only a home this host names is run.
  bool known = false;
  utils::Status status = CheckIfKnownOracleHome(oracle_home, &known);
  if (!status.ok()) return status;
  if (!known) {
    const std::string message =
        "Oracle home " + oracle_home + " is not named by oratab or a running database";
    CLOG(ERROR) << message;
    return utils::Status::FromGenericExcepshun(message);
  }
  std::vector<std::string> outputs;
  status = RunProbe(oracle_home, BuildSrvctlEnvCmd(oracle_home, db_unique_name, key), &outputs);
  if (!status.ok()) return status;
  if (outputs.empty()) {
    CLOG(WARNING) << "Failed to get srvctl env for key " << key;
    return utils::Status::OK();
  }
  CVLOG(2) << "Srvctl env command output is " << outputs[0];
  std::set<std::string> values;
  for (std::string line : utils::Split(outputs[0], '\n')) {
    boost::algorithm::trim(line);
    if (!boost::algorithm::starts_with(line, key)) continue;
    const std::vector<std::string> parts = utils::Split(line, '=');
    if (parts.size() == 2 && parts[0] == key) values.insert(parts[1]);
  }
  if (values.empty()) {
    CLOG(WARNING) << "No matching srvctl env values for key " << key;
  } else if (values.size() == 1) {
    *value = *values.begin();
  } else {
    CLOG(WARNING) << "Srvctl env key " << key << " has multiple matches: "
                  << utils::Join(std::vector<std::string>(values.begin(), values.end()), ", ")
                  << ". Not returning any of them.";
  }
  return utils::Status::OK();
}

utils::Status OracleAgent::CheckDnfsStatusFromOdmBinary(const std::string& path,
                                                        bool* dnfs_enabled) {
  // A library that is not there or cannot be read is no verdict: strings
  // would print nothing and the grep below would read that as enabled.
  struct stat st;
  int r = file_system_->Stat(path, &st);
  if (r != 0) return ErrnoFailure(r, "Failed to stat ODM library " + path);
  std::unique_ptr<::filesystem::FileInterface> file = file_system_->NewFileImpl(path);
  r = file->Open(O_RDONLY | O_CLOEXEC);
  file->Close();
  if (r != 0) return ErrnoFailure(r, "Failed to open ODM library " + path);

  const std::string command =
      "strings -a " + platform::ShellQuote(path) + " | grep " + kDnfsDisabledMessage + " || true";
  std::vector<std::string> outputs;
  const utils::Status status = RunProbe("", command, &outputs);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to check ODM binary for DNFS status";
    return status;
  }
  const std::string output = outputs.empty() ? "" : outputs[0];
  CLOG(INFO) << "Output from command: " << output;
  *dnfs_enabled = output.empty();
  return utils::Status::OK();
}

}  // namespace oracle
