// Stand-ins for the Oracle agent's tests: a user-management object whose
// host commands and home tools answer from a script, a host-trust seam that
// believes what it is told, and a file system that maps absolute paths under
// a temporary root (with stat failures on chosen paths); and an access ACL
// of many entries set as the attribute's raw bytes.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "filesystem/simple_posix_file.h"
#include "platform/common.h"
#include "vxa/oracle/oracle_trust.h"
#include "vxa/oracle/oracle_user_mgmt_impl.h"

namespace oracle_testing {

// ExecuteOracleCommands answers each command from `answers` (a command not
// listed prints nothing) and fails it when it is in `failing`; every call is
// recorded as (home, command). RunOracleTool does the same with the tool's
// argv as text (platform::ArgvToString) and exit code 0. Lookups and SetEnv
// succeed.
class ScriptedUserMgmt : public oracle::OracleUserMgmtInterface {
 public:
  std::map<std::string, std::string> answers;
  std::vector<std::string> failing;
  std::vector<std::pair<std::string, std::string>> runs;
  std::vector<std::string> set_env;

  utils::Status GetUserInfo(const std::string&, passwd*) override { return utils::Status::OK(); }
  utils::Status CheckIfUserExists(const std::string&, bool* exists) override {
    *exists = true;
    return utils::Status::OK();
  }
  utils::Status GetCurrentProcessUserName(std::string* name) override {
    *name = "root";
    return utils::Status::OK();
  }
  utils::Status SetEnv(const char* name, const std::string& value, int overwrite,
                       const std::string&) override {
    set_env.push_back(std::string(name) + "=" + value + "/" + std::to_string(overwrite));
    return utils::Status::OK();
  }
  utils::Status SetUserAndGroupWithEnvVariables(const std::string&, const std::string&,
                                                const std::string&) override {
    return utils::Status::OK();
  }
  utils::Status ExecuteOracleCommands(const std::string& home,
                                      const std::vector<std::string>& commands,
                                      std::vector<std::string>* outputs) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& command : commands) {
      runs.emplace_back(home, command);
      for (const std::string& f : failing) {
        if (f == command)
          return utils::Status::FromGenericExcepshun("Failed to execute " + command);
      }
      auto it = answers.find(command);
      outputs->push_back(it == answers.end() ? "" : it->second);
    }
    return utils::Status::OK();
  }

  utils::Status RunOracleTool(const std::vector<std::string>& argv, const std::string& home,
                              oracle::ToolRun* run) override {
    std::vector<std::string> outputs;
    const utils::Status status =
        ExecuteOracleCommands(home, {platform::ArgvToString(argv)}, &outputs);
    if (!status.ok()) return status;
    run->exit_code = 0;
    run->output = outputs[0];
    return utils::Status::OK();
  }

  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& run : runs) out.push_back(run.second);
    return out;
  }

 private:
  std::mutex mutex_;
};

// Every process runs what it claims, except those in `strangers`, as root
// when asked, else as process_owners[pid] or else `home_owner`; every
// absolute home passes the path rule and its bin/oracle belongs to
// owners[home] or else `home_owner` (root unless the constructor names a
// user), in groups[home] or else `home_group`; oratab is safe unless told
// not, and belongs to `oratab_owner` (root unless told otherwise); a user is
// a member of the groups `members` lists for it. Every call of CheckHome is
// counted in `checked`.
class FakeHostTrust : public oracle::HostTrustInterface {
 public:
  explicit FakeHostTrust(const std::string& owner = "") {
    struct passwd* pw = owner.empty() ? nullptr : getpwnam(owner.c_str());
    if (pw != nullptr) home_owner = pw->pw_uid;
  }
  std::set<pid_t> strangers;
  std::map<pid_t, uid_t> process_owners;
  uid_t home_owner = 0;
  gid_t home_group = 0;
  std::map<std::string, uid_t> owners;
  std::map<std::string, gid_t> groups;
  std::multimap<uid_t, gid_t> members;
  bool oratab_safe = true;
  uid_t oratab_owner = 0;
  std::map<std::string, int> checked;

  oracle::ProcessVerdict CheckProcess(pid_t pid, const std::string& program,
                                      bool as_root) override {
    oracle::ProcessVerdict verdict;
    verdict.owner_known = true;
    const auto owner = process_owners.find(pid);
    verdict.owner = as_root ? 0 : owner != process_owners.end() ? owner->second : home_owner;
    verdict.counts = !program.empty() && strangers.count(pid) == 0;
    if (!verdict.counts) verdict.reason = "its executable is not " + program;
    if (verdict.counts) verdict.program_group = home_group;
    return verdict;
  }
  int CheckHome(const std::string& home, bool* owner_known, uid_t* owner,
                std::string* reason) override {
    ++checked[home];
    if (home.empty() || home[0] != '/') {
      *reason = "\"" + home + "\" is not an absolute path";
      return -EINVAL;
    }
    *owner_known = true;
    auto it = owners.find(home);
    *owner = it != owners.end() ? it->second : home_owner;
    return 0;
  }
  int ProgramOfHome(const std::string& home, uid_t* owner, gid_t* group) override {
    if (home.empty() || home[0] != '/') return -EINVAL;
    auto it = owners.find(home);
    *owner = it != owners.end() ? it->second : home_owner;
    auto in = groups.find(home);
    *group = in != groups.end() ? in->second : home_group;
    return 0;
  }
  bool InstallGroupMember(uid_t uid, gid_t gid) override {
    const auto range = members.equal_range(uid);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == gid) return true;
    }
    return false;
  }
  int CheckWritableOnlyByOwners(const std::string& path, const std::vector<uid_t>& owners,
                                std::string* reason) override {
    if (!oratab_safe) {
      *reason = path + " is writable by others";
      return -EPERM;
    }
    if (std::find(owners.begin(), owners.end(), oratab_owner) == owners.end()) {
      *reason = path + " belongs to uid " + std::to_string(oratab_owner);
      return -EPERM;
    }
    return 0;
  }
};

// SimplePosixFileSystem with every absolute path put under root; a path in
// stat_errors fails Stat with that (negative) errno.
class RootedFileSystem : public ::filesystem::SimplePosixFileSystem {
 public:
  explicit RootedFileSystem(std::string root) : root_(std::move(root)) {}
  std::map<std::string, int> stat_errors;

  int Stat(const std::string& path, struct stat* buf) const override {
    auto it = stat_errors.find(path);
    if (it != stat_errors.end()) return it->second;
    return SimplePosixFileSystem::Stat(Map(path), buf);
  }
  std::unique_ptr<::filesystem::FileInterface> NewFileImpl(const std::string& path) override {
    return SimplePosixFileSystem::NewFileImpl(Map(path));
  }

 private:
  std::string Map(const std::string& path) const {
    return !path.empty() && path[0] == '/' ? root_ + path : path;
  }
  std::string root_;
};

// Sets on path an access ACL of count named users (uids from 3000000 up,
// no one's) allowed r-x, as the attribute's raw bytes; its mask grants
// write when mask_writes (the check then reads the ACL), r-x otherwise.
inline bool SetLargeAcl(const std::string& path, int count, bool mask_writes = false) {
  std::string value;
  const auto put = [&value](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) value.push_back(static_cast<char>(v >> (8 * i)));
  };
  const auto entry = [&put](uint16_t tag, uint16_t perm, uint32_t id) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  };
  put(2, 4);  // version
  entry(0x01, 7, static_cast<uint32_t>(-1));
  for (int i = 0; i < count; ++i) entry(0x02, 5, 3000000u + static_cast<uint32_t>(i));
  entry(0x04, 5, static_cast<uint32_t>(-1));
  entry(0x10, mask_writes ? 7 : 5, static_cast<uint32_t>(-1));
  entry(0x20, 5, static_cast<uint32_t>(-1));
  return ::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

}  // namespace oracle_testing
