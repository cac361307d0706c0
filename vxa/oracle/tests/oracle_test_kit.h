// Stand-ins for the Oracle agent's tests: a user-management object whose
// host commands answer from a script, and a file system that maps absolute
// paths under a temporary root (with stat failures on chosen paths).
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "filesystem/simple_posix_file.h"
#include "vxa/oracle/oracle_user_mgmt_impl.h"

namespace oracle_testing {

// ExecuteOracleCommands answers each command from `answers` (a command not
// listed prints nothing) and fails it when it is in `failing`; every call is
// recorded as (home, command). Lookups and SetEnv succeed.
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

  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& run : runs) out.push_back(run.second);
    return out;
  }

 private:
  std::mutex mutex_;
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

}  // namespace oracle_testing
