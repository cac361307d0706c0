// The parts of the statement run that do not depend on the result type.
#include "vxa/oracle/statement_execution.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <glog/logging.h>

#include "platform/system_info.h"
#include "utils/child_io.h"
#include "utils/log.h"
#include "utils/unique_fd.h"
#include "vxa/oracle/call_bounds.h"

namespace oracle {

utils::Status ValidateQueryExecTimeout(int64_t seconds) {
  if (seconds >= 0) return utils::Status::OK();
  return utils::Status::FromGenericExcepshun(
      "Flag oracle_query_exec_timeout must be 0 (no time limit) or a positive number of "
      "seconds, not " +
      std::to_string(seconds));
}

namespace statement_exec_internal {

namespace {

utils::Status Failure(const std::string& message) {
  CLOG(ERROR) << message;
  return utils::Status::FromGenericExcepshun(message);
}

// The errno line of a failure: the logging library's errno form, no context.
utils::Status ErrnoFailure(const std::string& message, int error) {
  errno = error;
  PLOG(ERROR) << message;
  return utils::Status::FromGenericExcepshun(message);
}

// Appends one run's output to the statement log as it is read, up to the
// run's share; the first failed write is logged, and later output of the
// run is dropped.
class SqlLogWriter {
 public:
  explicit SqlLogWriter(int fd) : fd_(fd) {}

  void Append(const char* data, size_t size) {
    if (size == 0) return;
    last_ = data[size - 1];
    while (size > 0 && !failed_) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        CLOG(WARNING) << "Failed to append " << size << " bytes of the helper's output to "
                      << kOracleLogFile << ": " << std::strerror(n < 0 ? errno : EIO);
        return;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
  }

  // Root's line after a run whose output went past its share.
  std::string NotKeptLine(const std::string& name, pid_t pid, size_t bytes) const {
    std::string line = last_ != '\n' ? "\n" : "";
    line += "INFO IN PARENT: " + name + " (pid " + std::to_string(pid) + "): " +
            std::to_string(bytes) + " bytes of the helper's output not kept\n";
    return line;
  }
  void Write(const std::string& line) {
    failed_ = false;  // root's own line is tried even after a failed write
    Append(line.data(), line.size());
  }

 private:
  const int fd_;
  bool failed_ = false;
  char last_ = '\n';
};

}  // namespace

utils::Status ResolveHelperUser(const std::string& user, utils::Identity* identity) {
  std::string reason;
  if (utils::ResolveIdentity(user, /*allow_root=*/false, identity, &reason) != 0) {
    return Failure("Refusing to run statement as user '" + user + "': " + reason);
  }
  return utils::Status::OK();
}

void LogEnvVars(const std::vector<std::pair<std::string, std::string>>& env_vars) {
  if (env_vars.empty()) return;
  size_t bytes = 100;
  for (const auto& pair : env_vars) bytes += pair.first.size() + pair.second.size() + 100;
  OracleCall* const call = OracleCall::Current();
  if (call != nullptr && !call->LogLine("statement environment", bytes)) return;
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

std::vector<std::string> HelperEnvironment(const utils::Identity& identity, const std::string& sid,
                                           const std::string& oracle_home) {
  std::string libraries = oracle_home + "/lib";
  const char* own = std::getenv("LD_LIBRARY_PATH");
  if (own != nullptr && own[0] != '\0') libraries += std::string(":") + own;
  return utils::IdentityEnvironment(
      identity, {"ORACLE_SID=" + sid, "ORACLE_HOME=" + oracle_home,
                 "PATH=/usr/bin:/bin:/usr/local/bin:" + oracle_home + "/bin",
                 "LD_LIBRARY_PATH=" + libraries});
}

uint64_t HelperDeadlineMillis(unsigned long timeout_seconds) {
  const uint64_t seconds = std::min<uint64_t>(timeout_seconds, kMaxHelperTimeoutSeconds);
  return seconds * 1000;
}

utils::Status StartAndWait(const std::string& name, const utils::Identity& identity,
                           const UserOperationMode& mode, const std::string& statement,
                           const std::string& sid, const std::string& oracle_home,
                           const QueryResultCallbackType::Type& callback_type,
                           unsigned long timeout_seconds, const std::function<void()>& hand_over,
                           const std::function<utils::Status()>& check_error) {
  const std::string mode_text = mode.ToString();
  // Within the calling thread's Oracle call, the statement's time-out is
  // no longer than what is left of the call's for all its children, and
  // its run's wall time counts against it.
  OracleCall* const call = OracleCall::Current();
  bool bounded_by_call = false;
  if (call != nullptr) {
    timeout_seconds = call->ChildTimeout(timeout_seconds, &bounded_by_call);
    if (bounded_by_call && timeout_seconds == 0) return call->ChildrenTookTooLong();
  }
  if (call == nullptr || call->LogLine("statement", statement.size() + name.size() + 200)) {
    CLOG(INFO) << "Executing statement " << statement << " as user " << identity.name
               << " and mode " << mode_text << " using shared memory " << name
               << " and log file " << kOracleLogFile << " with timeout " << timeout_seconds
               << " seconds";
  }
  // A link planted at the log's name is never followed.
  const utils::UniqueFd log(
      open(kOracleLogFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (log.get() < 0) {
    return ErrnoFailure(std::string("Failed to open ") + kOracleLogFile +
                            " for executing statement " + statement,
                        errno);
  }
  const std::vector<std::string> env_texts = HelperEnvironment(identity, sid, oracle_home);
  const std::vector<char*> env = utils::EnvironmentPointers(env_texts);
  utils::ChildSpec spec;
  spec.path = kOracleBinaryPath;
  spec.argv = BuildOracleQueryArgv(name, identity.name, mode, sid, oracle_home, callback_type);
  spec.env = &env;
  spec.own_group = true;
  spec.new_session = true;
  // The helper never holds the log: what it prints comes back through a
  // pipe, both streams in the order written, and this process streams it
  // into the log as it reads it, the head of each run only.
  SqlLogWriter writer(log.get());
  // The run's head, within what is left of the call's share of the log.
  const size_t kept = call != nullptr ? call->TakeSqlLog(kMaxHelperOutputLoggedBytes)
                                      : kMaxHelperOutputLoggedBytes;
  spec.capture_output = true;
  spec.error_to_output = true;
  spec.max_output = kMaxHelperOutputBytes;
  spec.output_kept = kept;
  spec.output_sink = [&writer, kept](const char* data, size_t size) {
    // output_kept 0 keeps all: a run with no share keeps nothing.
    if (kept != 0) writer.Append(data, size);
  };
  spec.identity = &identity;
  spec.kill_grace_millis = kHelperKillGraceMillis;

  hand_over();
  utils::ChildRun run;
  {
    const OracleCall::Wait waiting(call);
    run = utils::RunChild(spec, "", nullptr, HelperDeadlineMillis(timeout_seconds));
  }
  if (call != nullptr && run.io.output_bytes < kept) {
    call->ReturnSqlLog(kept - run.io.output_bytes);
  }
  if (run.io.output_bytes > kept) {
    const size_t cut = run.io.output_bytes - kept;
    const std::string line = writer.NotKeptLine(name, run.pid, cut);
    if (call == nullptr || call->TakeSqlLog(line.size()) == line.size()) {
      writer.Write(line);
    } else {
      call->SqlCutUnsaid(cut);
    }
  }
  if (run.start_error != 0) {
    return ErrnoFailure("Failed to create child process for executing statement " + statement,
                        run.start_error);
  }
  if (!run.io.reaped) {
    return Failure("Failed to get exit status of child process");
  }
  const auto timed_out = [&](int code) {
    return Failure("Timed out after " + std::to_string(timeout_seconds) +
                   " seconds when executing statement " + statement + ". Exit status " +
                   std::to_string(code));
  };
  if (run.io.timed_out) {
    const utils::Status own = timed_out(124);
    return bounded_by_call ? call->ChildrenTookTooLong() : own;
  }
  if (run.io.output_overflow) {
    return Failure("Failed to execute statement " + statement + ". The helper printed more than " +
                   std::to_string(kMaxHelperOutputBytes) + " bytes");
  }
  // The runner reaps without WUNTRACED: the child exited or was killed.
  const int wait_status = run.io.wait_status;
  if (!WIFEXITED(wait_status)) {
    return Failure("Child process killed by signal " + std::to_string(WTERMSIG(wait_status)));
  }
  utils::Status error = check_error();
  if (!error.ok()) return error;
  const int code = WEXITSTATUS(wait_status);
  if (code == 124 || code == 137) return timed_out(code);
  if (code != 0) {
    return Failure("Failed to execute statement " + statement + ". Exit status " +
                   std::to_string(code));
  }
  return utils::Status::OK();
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

namespace {
std::mutex g_hand_over_mutex;
HandOverObserver* g_hand_over_observer = nullptr;  // under g_hand_over_mutex
}  // namespace

void SetHandOverObserver(HandOverObserver observer) {
  std::lock_guard<std::mutex> lock(g_hand_over_mutex);
  delete g_hand_over_observer;
  g_hand_over_observer = observer ? new HandOverObserver(std::move(observer)) : nullptr;
}

void ObserveHandOver(const std::string& name, bool handed_over) {
  HandOverObserver observer;
  {
    std::lock_guard<std::mutex> lock(g_hand_over_mutex);
    if (g_hand_over_observer != nullptr) observer = *g_hand_over_observer;
  }
  if (observer) observer(name, handed_over);
}

}  // namespace statement_exec_internal
}  // namespace oracle
