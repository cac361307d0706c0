// The Db2 agent's commands and the settings of their time-outs.
#include "vxa/db2/db2_agent.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/common.h"
#include "utils/exec_command.h"
#include "utils/log.h"

DEFINE_int32(db2ilist_cmd_timeout_sec, 10, "Timeout for \"db2ilist\" command");
DEFINE_int32(listdbdirectory_cmd_timeout_sec, 10, "Timeout for \"list db directory\" command");
DEFINE_int32(db2ls_cmd_timeout_sec, 10, "Timeout for \"db2ls\" command");
// The home directory now comes from the password database; the setting stays
// so that existing command lines keep working.
DEFINE_int32(inst_home_dir_cmd_timeout_sec, 10, "Timeout for \"echo ~<username>\" command");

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

// The password-database entry of name: 0 with *uid and *home, or the reason.
utils::Status LookUpUser(const std::string& name, uid_t* uid, std::string* home) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<size_t>(size));
  struct passwd record;
  struct passwd* found = nullptr;
  int r;
  while ((r = getpwnam_r(name.c_str(), &record, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (r != 0 && r != ENOENT) {
    const std::string text = "Failed to read user (" + name + ") record from password database";
    CLOG(ERROR) << text;
    return utils::Status::FromErrnoExcepshun(r, text);
  }
  if (found == nullptr) return Refuse("Db2 instance user " + name + " does not exist");
  *uid = record.pw_uid;
  *home = record.pw_dir != nullptr ? record.pw_dir : "";
  return utils::Status::OK();
}

// Runs command under the time-out and maps a failure as the agent reports it.
utils::Status Run(const std::string& command, int32_t timeout_seconds, std::string* output) {
  const uint64_t timeout = timeout_seconds > 0 ? static_cast<uint64_t>(timeout_seconds) : 0;
  const int r = utils::misc::ExecWithOutputAndTimeout(command, timeout, output);
  if (r == 0) return utils::Status::OK();
  const int error = -std::abs(r);
  const std::string text = utils::misc::FailedToExecuteMessage(command, error);
  CLOG(ERROR) << text;
  return utils::Status::FromErrnoExcepshun(error, text);
}

}  // namespace

utils::Status Db2Agent::ValidateConnectionProperties(
    const vxa::Db2ConnectionProperties& props) const {
  const std::string& user = props.username;
  bool plain = !user.empty() && user[0] != '-';
  for (char c : user) plain = plain && IsUserNameChar(c);
  if (!plain) return Refuse("Invalid Db2 instance user name: " + user);
  uid_t uid = 0;
  std::string home;
  utils::Status found = LookUpUser(user, &uid, &home);
  if (!found.ok()) return found;
  if (uid == 0) return Refuse("Db2 instance user must not be root: " + user);
  return utils::Status::OK();
}

utils::Status Db2Agent::GetDb2InstalledPaths(const vxa::Db2ConnectionProperties& props,
                                             std::vector<std::string>* install_paths) const {
  utils::Status valid = ValidateConnectionProperties(props);
  if (!valid.ok()) {
    CLOG(ERROR) << "Failed to validate connection properties";
    return valid;
  }
  const std::string command =
      "/bin/su - " + platform::ShellQuote(props.username) + " -c \"db2ls\"";
  std::string output;
  utils::Status ran = Run(command, FLAGS_db2ls_cmd_timeout_sec, &output);
  if (!ran.ok()) return ran;
  return Db2AgentParser::ParseDb2ls(output, install_paths);
}

utils::Status Db2Agent::getInstanceInstallPath(const std::string& instance,
                                               const std::vector<std::string>& install_paths,
                                               std::string* install_path, bool* found) const {
  *found = false;
  for (const std::string& path : install_paths) {
    std::string output;
    utils::Status ran =
        Run(platform::ShellQuote(path + "/bin/db2ilist"), FLAGS_db2ilist_cmd_timeout_sec, &output);
    if (!ran.ok()) return ran;
    *found = Db2AgentParser::CheckIfInstancePresent(output, instance);
    if (*found) {
      CLOG(INFO) << "Instance: " << instance << " found on this host. Installed path is: " << path;
      *install_path = path;
      return utils::Status::OK();
    }
  }
  return Refuse("Install path not found for the given instance name: " + instance);
}

utils::Status Db2Agent::GetAllDatabases(const vxa::Db2ConnectionProperties& props,
                                        const std::string* install_path,
                                        std::vector<DatabaseMap>* databases) const {
  utils::Status valid = ValidateConnectionProperties(props);
  if (!valid.ok()) {
    CLOG(ERROR) << "Failed to validate connection properties";
    return valid;
  }
  const std::string command = "DB2INSTANCE=" + platform::ShellQuote(props.username) + " " +
                              platform::ShellQuote(*install_path + "/bin/db2") +
                              " list db directory";
  std::string output;
  utils::Status ran = Run(command, FLAGS_listdbdirectory_cmd_timeout_sec, &output);
  if (!ran.ok()) return ran;
  return Db2AgentParser::ParseListDbDirectory(output, databases);
}

utils::Status Db2Agent::GetInstanceHomeDirectory(const vxa::Db2ConnectionProperties& props,
                                                 std::string* home_dir) const {
  utils::Status valid = ValidateConnectionProperties(props);
  if (!valid.ok()) return valid;
  uid_t uid = 0;
  std::string home;
  utils::Status found = LookUpUser(props.username, &uid, &home);
  if (!found.ok()) return found;
  if (home.empty()) return Refuse("No home directory for Db2 instance user " + props.username);
  *home_dir = home;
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed(errno, "");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return failed(errno, "");
  if (!S_ISREG(st.st_mode)) return failed(EINVAL, ": not a regular file");
  // The file must belong to the user whose home holds it (the instance owner).
  struct stat home_st;
  if (::stat(home_dir.c_str(), &home_st) != 0) return failed(errno, "");
  if (st.st_uid != home_st.st_uid) return failed(EPERM, ": not owned by the instance owner");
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
