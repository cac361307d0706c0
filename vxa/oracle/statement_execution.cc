// The parts of the statement run that do not depend on the result type.
#include "vxa/oracle/statement_execution.h"

#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <glog/logging.h>

#include "platform/system_info.h"
#include "utils/exec_command.h"
#include "utils/log.h"
#include "vxa/oracle/channel/shared_records.h"

namespace oracle {
namespace statement_exec_internal {

namespace {

utils::Status Failure(const std::string& message) {
  CLOG(ERROR) << message;
  return utils::Status::FromGenericExcepshun(message);
}

}  // namespace

utils::Status CheckHelperUser(const std::string& user) {
  if (user.empty() || user[0] == '-') {
    return Failure("Refusing to run statement as invalid user '" + user + "'");
  }
  std::vector<char> buffer(16384);
  struct passwd record;
  struct passwd* found = nullptr;
  const int rc = getpwnam_r(user.c_str(), &record, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr) {
    return Failure("Refusing to run statement as unknown user '" + user + "'");
  }
  if (found->pw_uid == 0) {
    return Failure("Refusing to run statement as user '" + user + "' with uid 0");
  }
  return utils::Status::OK();
}

void WriteStatement(const std::string& name, const std::string& statement) {
  boost::interprocess::managed_shared_memory strings(
      boost::interprocess::open_only, (name + kStringSegmentSharedMemSuffix).c_str());
  IpcString* text = strings.find<IpcString>((name + kSharedMemQueryString).c_str()).first;
  if (text == nullptr) {
    throw boost::interprocess::interprocess_exception(
        ("Object " + name + kSharedMemQueryString + " not found").c_str());
  }
  try {
    text->assign(statement.c_str());
  } catch (const std::length_error&) {
    // The segment's allocator caps a string at the segment's free space.
    throw boost::interprocess::bad_alloc();
  }
}

void LogEnvVars(const std::vector<std::pair<std::string, std::string>>& env_vars) {
  if (env_vars.empty()) return;
  CLOG(INFO) << "Writing the following environment variables to " << "shared memory";
  for (const auto& pair : env_vars) {
    CLOG(INFO) << "Key: " << pair.first << ", " << "Value: " << pair.second;
  }
}

void CheckOracleSqlLog(std::mutex* mutex) {
  std::lock_guard<std::mutex> lock(*mutex);
  const int32_t limit = static_cast<int32_t>(static_cast<uint32_t>(FLAGS_max_log_size) << 20);
  const int rc = platform::CheckAndRotateOracleLog(kOracleLogFile, limit);
  if (rc < 0) CLOG(WARNING) << "Failed to rotate oracle-sql.log. Return: " << rc;
}

utils::Status StartAndWait(const std::string& name, const std::string& as_user,
                           const UserOperationMode& mode, const std::string& statement,
                           const std::string& sid, const std::string& oracle_home,
                           const QueryResultCallbackType::Type& callback_type,
                           unsigned long timeout_seconds,
                           const std::function<utils::Status()>& check_error) {
  const std::string command =
      BuildOracleQueryStatement(name, as_user, mode, sid, oracle_home, callback_type);
  const std::string mode_text = mode.ToString();
  CLOG(INFO) << "Executing statement " << statement << " as user " << as_user << " and mode "
             << mode_text << " using shared memory " << name << " and log file "
             << kOracleLogFile << " with timeout " << timeout_seconds << " seconds";
  const pid_t pid = utils::misc::ExecWithRedirectAndTimeout(
      command, kOracleLogFile, as_user, /*append=*/true, static_cast<uint32_t>(timeout_seconds));
  if (pid == 0) {
    // Only a forked child that could not exec gets here; it never returns
    // into the run.
    _exit(1);
  }
  if (pid < 0) {
    const std::string message = "Failed to create child process for executing statement " +
                                statement;
    PLOG(ERROR) << message;
    return utils::Status::FromGenericExcepshun(message);
  }
  int wait_status = 0;
  if (utils::misc::WaitForChild(pid, &wait_status) < 0) {
    const std::string message = "Failed to get exit status of child process";
    PLOG(ERROR) << message;
    return utils::Status::FromGenericExcepshun(message);
  }
  if (WIFEXITED(wait_status)) {
    utils::Status error = check_error();
    if (!error.ok()) return error;
    const int code = WEXITSTATUS(wait_status);
    if (code == 124 || code == 137) {
      return Failure("Timed out after " + std::to_string(timeout_seconds) +
                     " seconds when executing statement " + statement + ". Exit status " +
                     std::to_string(code));
    }
    if (code != 0) {
      return Failure("Failed to execute statement " + statement + ". Exit status " +
                     std::to_string(code));
    }
    return utils::Status::OK();
  }
  if (WIFSIGNALED(wait_status)) {
    return Failure("Child process killed by signal " + std::to_string(WTERMSIG(wait_status)));
  }
  return Failure("Child process stopped by signal " + std::to_string(WSTOPSIG(wait_status)));
}

utils::Status AllocationFailure(const char* what) {
  return Failure(std::string("Failed to allocate shared memory with message = ") + what);
}

utils::Status InterprocessFailure(const char* what) {
  return Failure(
      std::string("Failed during interprocess communication using shared memory with message = ") +
      what);
}

utils::Status StandardFailure(const std::string& statement, const char* what) {
  return Failure("Failed to execute statement " + statement + "with message = " + what);
}

}  // namespace statement_exec_internal
}  // namespace oracle
