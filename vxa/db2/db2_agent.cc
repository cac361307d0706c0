// The Db2 agent's commands and the settings of their time-outs.
#include "vxa/db2/db2_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/common.h"
#include "utils/child_io.h"
#include "utils/exec_command.h"
#include "utils/identity.h"
#include "utils/log.h"
#include "utils/stringutils.h"
#include "utils/untrusted_open.h"

DEFINE_int32(db2ilist_cmd_timeout_sec, 10, "Timeout for \"db2ilist\" command");
DEFINE_int32(listdbdirectory_cmd_timeout_sec, 10, "Timeout for \"list db directory\" command");
DEFINE_int32(db2ls_cmd_timeout_sec, 10, "Timeout for \"db2ls\" command");
// The home directory now comes from the password database; the setting stays
// so that existing command lines keep working.
DEFINE_int32(inst_home_dir_cmd_timeout_sec, 10, "Timeout for \"echo ~<username>\" command");
DEFINE_int32(db2_discovery_timeout_sec, 120,
             "Seconds one Db2 discovery may take over all the Db2 tools it runs; each run keeps "
             "its own timeout within it.");

namespace db2 {
namespace {

// db2nodes.cfg lists one line per partition: far below this.
constexpr size_t kMaxNodesFileBytes = 1 << 20;

bool IsUserNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

utils::Status Refuse(const std::string& text) {
  CLOG(ERROR) << text;
  return utils::Status::FromGenericExcepshun(text);
}

// The instance owner as the runner switches to it; refuses root.
utils::Status OwnerIdentity(const std::string& name, utils::Identity* owner) {
  std::string why;
  const int r = utils::ResolveIdentity(name, false, owner, &why);
  if (r == 0) return utils::Status::OK();
  if (r == -ENOENT) return Refuse("Db2 instance user " + name + " does not exist");
  if (r == -EPERM) return Refuse("Db2 instance user must not be root: " + name + " (" + why + ")");
  const std::string text = "Failed to read user (" + name + ") record from password database";
  CLOG(ERROR) << text << ": " << why;
  return utils::Status::FromErrnoExcepshun(r, text);
}

// The result of a run as the agent reports it: a program that could not be
// run gives its negated errno, one that exited with status s gives -s (a
// signal n counts as 128 + n).
utils::Status Outcome(const std::vector<std::string>& argv, int r, int wait_status) {
  const int error = r == 0 ? -utils::ExitCodeOf(wait_status) : r;
  if (error == 0) return utils::Status::OK();
  const std::string text = utils::ShowControlBytes(
      utils::misc::FailedToExecuteMessage(platform::ArgvToString(argv), error));
  CLOG(ERROR) << text;
  return utils::Status::FromErrnoExcepshun(error, text);
}

uint32_t Seconds(int32_t flag) { return flag > 0 ? static_cast<uint32_t>(flag) : 0; }

// Runs one tool under its own bound, and within the discovery's when given:
// run(seconds) runs it and returns the runner's result.
template <typename Run>
utils::Status RunBounded(DiscoveryBounds* bounds, const std::vector<std::string>& argv,
                         int32_t timeout_flag, int* wait_status, const Run& run) {
  uint32_t seconds = Seconds(timeout_flag);
  if (bounds != nullptr) {
    seconds = bounds->SecondsForRun(seconds, argv[0]);
    if (seconds == 0) return bounds->failure();
  }
  const int r = run(seconds);
  if (bounds != nullptr && !bounds->RanInTime(argv[0])) return bounds->failure();
  return Outcome(argv, r, *wait_status);
}

// A tool of an installation that db2ls named. db2ls prints what the
// instance owner's installation says, so the path is the owner's word: the
// tool runs as root only when no one but root can change its path, and as
// the instance owner otherwise (a non-root installation lives in the
// owner's $HOME/sqllib).
utils::Status RunInstallTool(const utils::Identity& owner, const std::vector<std::string>& argv,
                             const std::vector<std::string>& extra_env, int32_t timeout_flag,
                             DiscoveryBounds* bounds, std::string* output) {
  int wait_status = 0;
  std::string collected;
  const utils::Status status =
      RunBounded(bounds, argv, timeout_flag, &wait_status, [&](uint32_t seconds) {
        return platform::RunProgramFromUntrustedPath(argv, extra_env, seconds, &wait_status,
                                                     &collected, nullptr, &owner);
      });
  if (status.ok()) *output = std::move(collected);
  return status;
}

// Where db2ls is looked for, in order, for an owner whose home is home: a
// non-root installation's own tools, then the link a root installation
// puts into /usr/local/bin, then the system's directories.
std::vector<std::string> Db2lsSearchPath(const std::string& home) {
  std::vector<std::string> dirs;
  if (!home.empty() && home[0] == '/') {
    dirs.push_back(home + "/sqllib/bin");
    dirs.push_back(home + "/sqllib/install");
  }
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) dirs.emplace_back(dir);
  return dirs;
}

// The user-name rule, then the owner as the runner switches to it.
utils::Status ValidOwner(const std::string& user, utils::Identity* owner) {
  bool plain = !user.empty() && user[0] != '-';
  for (char c : user) plain = plain && IsUserNameChar(c);
  if (!plain) return Refuse("Invalid Db2 instance user name: " + user);
  return OwnerIdentity(user, owner);
}

}  // namespace

DiscoveryBounds::DiscoveryBounds()
    : DiscoveryBounds(
          std::chrono::seconds(std::max<int32_t>(FLAGS_db2_discovery_timeout_sec, 1))) {}

DiscoveryBounds::DiscoveryBounds(std::chrono::milliseconds within)
    : deadline_(std::chrono::steady_clock::now() + within),
      seconds_(std::chrono::duration_cast<std::chrono::seconds>(within).count()) {}

uint32_t DiscoveryBounds::SecondsForRun(uint32_t own_seconds, const std::string& program) {
  if (failed()) return 0;
  const int64_t left_millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline_ - std::chrono::steady_clock::now())
                                  .count();
  if (left_millis <= 0) {
    FailAt(program);
    return 0;
  }
  // The runner counts whole seconds: the run may end up to a second late.
  const int64_t left_seconds = std::min<int64_t>((left_millis + 999) / 1000, UINT32_MAX);
  const uint32_t left = static_cast<uint32_t>(left_seconds);
  return own_seconds == 0 ? left : std::min(own_seconds, left);
}

bool DiscoveryBounds::RanInTime(const std::string& program) {
  if (std::chrono::steady_clock::now() < deadline_) return true;
  FailAt(program);
  return false;
}

void DiscoveryBounds::FailAt(const std::string& program) {
  const std::string text = utils::ShowControlBytes("Db2 discovery ran past its deadline of " +
                                                   std::to_string(seconds_) + " seconds at " +
                                                   program);
  CLOG(ERROR) << text;
  failure_ = utils::Status::FromErrnoExcepshun(-ETIME, text);
}

utils::Status Db2Agent::ValidateConnectionProperties(
    const vxa::Db2ConnectionProperties& props) const {
  utils::Identity owner;
  return ValidOwner(props.username, &owner);
}

utils::Status Db2Agent::GetDb2InstalledPaths(const vxa::Db2ConnectionProperties& props,
                                             std::vector<std::string>* install_paths,
                                             DiscoveryBounds* bounds) const {
  utils::Identity owner;
  utils::Status status = ValidOwner(props.username, &owner);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to validate connection properties";
    return status;
  }
  // db2ls runs as the instance owner, found on a fixed search path and
  // started without a shell or login profile: nothing of the owner's
  // choosing decides what root runs.
  const std::vector<std::string> dirs = Db2lsSearchPath(owner.home);
  const std::string search_path = utils::Join(dirs, ":");
  std::string program;
  for (const std::string& dir : dirs) {
    struct stat st;
    if (::stat((dir + "/db2ls").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 0111) != 0) {
      program = dir + "/db2ls";
      break;
    }
  }
  if (program.empty()) {
    const std::string text = "Failed to execute db2ls: not found in " + search_path;
    CLOG(ERROR) << text;
    return utils::Status::FromErrnoExcepshun(-ENOENT, text);
  }
  const std::vector<std::string> argv = {program};
  const std::vector<std::string> env =
      utils::IdentityEnvironment(owner, {"PATH=" + search_path});
  int wait_status = 0;
  std::string output;
  status = RunBounded(bounds, argv, FLAGS_db2ls_cmd_timeout_sec, &wait_status,
                      [&](uint32_t seconds) {
                        return platform::RunArgvAs(&owner, &env, seconds, argv, &wait_status,
                                                   &output);
                      });
  if (!status.ok()) return status;
  bool too_many = false;
  status = Db2AgentParser::ParseDb2ls(output, install_paths, &too_many);
  if (too_many && bounds != nullptr) bounds->Fail(status);
  return status;
}

utils::Status Db2Agent::getInstanceInstallPath(const std::string& instance,
                                               const std::vector<std::string>& install_paths,
                                               std::string* install_path, bool* found,
                                               DiscoveryBounds* bounds) const {
  *found = false;
  utils::Identity owner;
  utils::Status status = ValidOwner(instance, &owner);
  if (!status.ok()) return status;
  for (const std::string& path : install_paths) {
    std::string output;
    status = RunInstallTool(owner, {path + "/bin/db2ilist"}, {}, FLAGS_db2ilist_cmd_timeout_sec,
                            bounds, &output);
    if (!status.ok()) return status;
    *found = Db2AgentParser::CheckIfInstancePresent(output, instance);
    if (*found) {
      CLOG(INFO) << "Instance: " << instance << " found on this host. Installed path is: "
                 << utils::ShowControlBytes(path);
      *install_path = path;
      return utils::Status::OK();
    }
  }
  return Refuse("Install path not found for the given instance name: " + instance);
}

utils::Status Db2Agent::GetAllDatabases(const vxa::Db2ConnectionProperties& props,
                                        const std::string* install_path,
                                        std::vector<DatabaseMap>* databases,
                                        DiscoveryBounds* bounds) const {
  utils::Identity owner;
  utils::Status status = ValidOwner(props.username, &owner);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to validate connection properties";
    return status;
  }
  std::string output;
  status = RunInstallTool(owner, {*install_path + "/bin/db2", "list", "db", "directory"},
                          {"DB2INSTANCE=" + props.username},
                          FLAGS_listdbdirectory_cmd_timeout_sec, bounds, &output);
  if (!status.ok()) return status;
  return Db2AgentParser::ParseListDbDirectory(output, databases);
}

utils::Status Db2Agent::GetInstanceHomeDirectory(const vxa::Db2ConnectionProperties& props,
                                                 std::string* home_dir) const {
  utils::Identity owner;
  const utils::Status valid = ValidOwner(props.username, &owner);
  if (!valid.ok()) return valid;
  if (owner.home.empty()) {
    return Refuse("No home directory for Db2 instance user " + props.username);
  }
  *home_dir = owner.home;
  return utils::Status::OK();
}

utils::Status Db2Agent::GetPartitionHostMap(
    std::string home_dir, std::unordered_map<std::string, std::string>* partition_hosts) const {
  const std::string path = home_dir + "/sqllib/db2nodes.cfg";
  const std::string text = "Error reading " + path;
  auto failed = [&](int err, const std::string& why) {
    CLOG(ERROR) << text << why;
    return utils::Status::FromErrnoExcepshun(-std::abs(err), text + why);
  };
  // The owner decides what is at the name: only a regular file is opened
  // (never a FIFO or a device), and only one of the user whose home holds it
  // (the instance owner).
  bool home_unknown = false;
  utils::UntrustedOpenRule rule;
  rule.accept = [&](const struct stat& st, std::string* why) {
    struct stat home_st;
    if (::stat(home_dir.c_str(), &home_st) != 0) {
      const int err = errno;
      home_unknown = true;
      *why = "cannot stat " + home_dir;
      return -err;
    }
    if (st.st_uid == home_st.st_uid) return 0;
    *why = "not owned by the instance owner (uid " + std::to_string(home_st.st_uid) + ")";
    return -EPERM;
  };
  utils::UntrustedFile file;
  const int r = utils::OpenUntrustedFile(path, rule, &file);
  if (r != 0) {
    if (file.step == utils::UntrustedOpenStep::kNotRegular) {
      return failed(r, ": not a regular file");
    }
    if (file.step == utils::UntrustedOpenStep::kRefused && !home_unknown) {
      return failed(r, ": not owned by the instance owner");
    }
    return failed(r, "");
  }
  const int fd = file.fd.get();
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno, "");
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > kMaxNodesFileBytes) return failed(EFBIG, ": file too large");
  }
  return Db2AgentParser::ParseAndGetPartitionHostMap(content, partition_hosts);
}

}  // namespace db2
