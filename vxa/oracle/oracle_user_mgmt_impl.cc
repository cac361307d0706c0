// The Oracle operating-system user: lookups, environment, the identity switch
// of the helper and host commands with ORACLE_HOME.
#include "vxa/oracle/oracle_user_mgmt_impl.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <boost/algorithm/string/trim.hpp>

#include "platform/common.h"
#include "utils/child_io.h"
#include "utils/log.h"
#include "vxa/oracle/call_bounds.h"
#include "vxa/oracle/process_scan.h"

namespace oracle {
namespace {

// Logs a failure once: errno-carrying ones in the errno form.
utils::Status LogFailure(const utils::Status& status) {
  // Failures carry their errno as a negative number, so the sign alone picks the form: -13 goes to
  // CPLOGE, zero or above is logged as plain text.
  const int code = status.GetErrnoCode();
  if (code < 0) {
    CPLOGE(ERROR, code) << status.Message();
  } else {
    CLOG(ERROR) << status.Message();
  }
  // Handing the status back lets a caller log and return in one expression, which keeps each
  // failure to one log line.
  return status;
}

// What an "Executing command" line costs the log beyond its command.
constexpr size_t kCommandLineBytes = 100;

// A tool's time-out within the calling thread's Oracle call: no longer than
// what is left of the call's bound for all its children (*by_call when that
// decides it; 0 with *by_call when nothing is left).
uint32_t ToolSeconds(const OracleCall* call, bool* by_call) {
  *by_call = false;
  // Outside an Oracle call there is no shared bound, so the tool gets the full 120 seconds and
  // *by_call stays false.
  if (call == nullptr) return kOracleToolTimeoutSeconds;
  const unsigned long seconds = call->ChildTimeout(kOracleToolTimeoutSeconds, by_call);
  // Capping at 120 before the cast also means the narrowing to 32 bits cannot lose anything.
  return static_cast<uint32_t>(std::min<unsigned long>(seconds, kOracleToolTimeoutSeconds));
}

utils::Status ErrnoFailure(int code, const std::string& message) {
  // A code that is not negative becomes -1, since LogFailure would otherwise log it in the plain
  // form.
  return LogFailure(utils::Status::FromErrnoExcepshun(code < 0 ? code : -1, message));
}

utils::Status GenericFailure(const std::string& message) {
  return LogFailure(utils::Status::FromGenericExcepshun(message));
}

// Read this right after the failed call, before anything else can change errno. ENOENT (2) gives
// -2, and an errno still at 0 gives -1, so the result is always negative.
int CurrentErrno() { return errno != 0 ? -errno : -1; }

}  // namespace

size_t OracleUserMgmtImpl::LookupBufferSize() {
  // sysconf answers -1 when it has no figure for the record size; the lookups then use 16384
  // bytes.
  const long size = user_mgmt_->Sysconf(_SC_GETPW_R_SIZE_MAX);
  return size == -1 ? static_cast<size_t>(kBufSize) : static_cast<size_t>(size);
}

// Shared by both lookups by name. *exists turns true only on the path that returns OK, so an
// unknown user is a failed status with *exists false, not an OK answer.
utils::Status OracleUserMgmtImpl::GetUserInfoInternal(const std::string& user_name, bool* exists,
                                                      passwd* record) {
  *exists = false;
  std::vector<char> buffer(LookupBufferSize());
  passwd* result = nullptr;
  // getpwnam_r returns its error number instead of setting errno, hence -r below. A return of 0
  // with a null result is its way of saying that no entry matches.
  const int r =
      user_mgmt_->Getpwnam_r(user_name.c_str(), record, buffer.data(), buffer.size(), &result);
  if (r != 0) {
    return ErrnoFailure(-r, "Failed to read user (" + user_name +
                                ") record from password database");
  }
  if (result == nullptr) return GenericFailure("User " + user_name + " does not exist");
  // The text fields point into the buffer, which is released now.
  record->pw_name = nullptr;
  record->pw_passwd = nullptr;
  record->pw_gecos = nullptr;
  record->pw_dir = nullptr;
  record->pw_shell = nullptr;
  *exists = true;
  return utils::Status::OK();
}

utils::Status OracleUserMgmtImpl::GetUserInfo(const std::string& user_name, passwd* record) {
  bool exists = false;
  // The flag can be dropped here because OK already implies that the user was found.
  return GetUserInfoInternal(user_name, &exists, record);
}

utils::Status OracleUserMgmtImpl::CheckIfUserExists(const std::string& user_name, bool* exists) {
  passwd record;
  return GetUserInfoInternal(user_name, exists, &record);
}

utils::Status OracleUserMgmtImpl::GetCurrentProcessUserName(std::string* user_name) {
  const unsigned uid = user_mgmt_->Getuid();
  std::vector<char> buffer(LookupBufferSize());
  passwd record;
  passwd* result = nullptr;
  const int r = user_mgmt_->Getpwuid_r(uid, &record, buffer.data(), buffer.size(), &result);
  // As with the lookup by name, the error number is the return value, not errno.
  if (r != 0) return ErrnoFailure(-r, "Failed to get current process user info");
  *user_name = result == nullptr || result->pw_name == nullptr ? "" : result->pw_name;
  return utils::Status::OK();
}

utils::Status OracleUserMgmtImpl::SetEnv(const char* name, const std::string& value,
                                         int overwrite, const std::string& user_name) {
  // Cleared first so that a value left by some earlier call cannot be reported as the reason for
  // this failure.
  errno = 0;
  if (user_mgmt_->Setenv(name, value.c_str(), overwrite) == 0) return utils::Status::OK();
  return ErrnoFailure(CurrentErrno(), std::string("Failed to set ") + name + "(" + value +
                                          ") env variable for user " + user_name);
}

utils::Status OracleUserMgmtImpl::SetUserAndGroupWithEnvVariables(const std::string& user_name,
                                                                  const std::string& oracle_sid,
                                                                  const std::string& oracle_home) {
  passwd record;
  // The lookup and the root check come before the first SetEnv, so an unknown or refused user
  // leaves the environment as it was.
  utils::Status status = GetUserInfo(user_name, &record);
  if (!status.ok()) return status;

  // The test is on the uid, not the name, so any account with uid 0 is refused, whatever it is
  // called.
  if (record.pw_uid == 0) return GenericFailure("User " + user_name + " must not be root");

  const char* old_path = user_mgmt_->Getenv(kPath);
  if (old_path == nullptr) {
    return GenericFailure(std::string("Failed to get ") + kPath + " env variable for user " +
                          user_name);
  }
  // Builds a new string before PATH is replaced, since old_path points into the environment
  // itself. With PATH "/usr/bin" and home "/u01/db" the result is
  // "/usr/bin:/usr/local/bin:/u01/db/bin"; the old entries stay first in the search.
  const std::string new_path = std::string(old_path) + ":" + kUsrLocalPath + "/" + kBinFolder +
                               ":" + oracle_home + "/" + kBinFolder;
  // The three variables are set one by one with no rollback: a failure at PATH leaves the SID and
  // the home already changed.
  status = SetEnv(kOracleSid, oracle_sid, 1, user_name);
  if (!status.ok()) return status;
  status = SetEnv(kOracleHome, oracle_home, 1, user_name);
  if (!status.ok()) return status;
  status = SetEnv(kPath, new_path, 1, user_name);
  if (!status.ok()) return status;

  // The effective uid is read from the system directly, not through user_mgmt_, so a replaced seam
  // does not decide which branch runs.
  if (::geteuid() == 0) {
    // From root: supplementary groups, group, user; then root must be gone.
    errno = 0;
    // Groups must be changed while the process is still root; after setuid it would no longer have
    // the right to do so.
    if (user_mgmt_->Initgroups(user_name.c_str(), record.pw_gid) != 0) {
      return ErrnoFailure(CurrentErrno(),
                          "Failed to set supplementary groups for user (" + user_name + ")");
    }
    errno = 0;
    if (user_mgmt_->Setgid(record.pw_gid) != 0) {
      return ErrnoFailure(CurrentErrno(), "Failed to set GID for user (" + user_name + ")");
    }
    errno = 0;
    if (user_mgmt_->Setuid(record.pw_uid) != 0) {
      return ErrnoFailure(CurrentErrno(), "Failed to set UID for user (" + user_name + ")");
    }
    // Success is the bad outcome here: it means the process has root back, so the caller gets a
    // failure and must not go on as if it were the user.
    if (user_mgmt_->Setuid(0) == 0) {
      return GenericFailure("Root privileges could be regained after switching to user (" +
                            user_name + ")");
    }
  } else if (user_mgmt_->Getuid() != record.pw_uid) {
    // Already started as the user: nothing to change, only the identity to check.
    return GenericFailure("Process does not run as user (" + user_name + ")");
  }
  CLOG(INFO) << "Successfully setup the environment to run as user : " << user_name
             << " with SID : " << oracle_sid << " and Oracle home : " << oracle_home;
  return utils::Status::OK();
}

utils::Status OracleUserMgmtImpl::ExecuteOracleCommands(const std::string& oracle_home,
                                                        const std::vector<std::string>& commands,
                                                        std::vector<std::string>* outputs) {
  std::string prefix;
  if (!oracle_home.empty()) {
    std::string user_name;
    const utils::Status status = GetCurrentProcessUserName(&user_name);
    if (!status.ok()) return status;
    // The whole line, every command of a pipeline included, runs in a shell
    // that has the home exported; the agent's own environment is untouched.
    prefix = std::string("export ") + kOracleHome + "=" + platform::ShellQuote(oracle_home) + "; ";
  }
  // Null when the thread is not inside an Oracle call; then there is no memo and no shared time
  // bound.
  OracleCall* const call = OracleCall::Current();
  for (const std::string& command : commands) {
    std::string output;
    std::string why;
    // A probe's line is logged once a call; other commands each time.
    const bool logged = call != nullptr && call->memo.logged_commands.count(command) != 0;
    // CallLogsLine is asked only when the line was not logged before, so a repeated probe does not
    // use up the call's share of the log.
    if (!logged && CallLogsLine("command", command.size() + kCommandLineBytes)) {
      CLOG(INFO) << "Executing command " << command;
    }
    // A probe is recognised by its exact text, so the bare command is passed, without the export
    // prefix. A failed probe leaves ran false and its reason in why, and is not retried in a
    // shell.
    const ProbeAnswer probe = AnswerProcessProbe(command, &output, &why);
    bool ran = probe == ProbeAnswer::kAnswered;
    if (probe != ProbeAnswer::kNotAProbe && call != nullptr) {
      call->memo.logged_commands.insert(command);
    }
    if (probe == ProbeAnswer::kNotAProbe) {
      bool by_call = false;
      // Worked out anew for each command, because the commands before it have used part of the
      // call's time.
      const uint32_t seconds = ToolSeconds(call, &by_call);
      // by_call is true only when call is not null, so the dereference holds here and after the
      // run.
      if (by_call && seconds == 0) return call->ChildrenTookTooLong();
      int rc = 0;
      int wait_status = 0;
      {
        const OracleCall::Wait waiting(call);
        rc = platform::RunArgvAs(nullptr, nullptr, seconds, {"/bin/sh", "-c", prefix + command},
                                 &wait_status, &output);
      }
      // Only a time-out set by the call's bound gets the call's reason; one at the tool's own 120
      // seconds ends as an ordinary "Failed to execute".
      if (rc == -ETIMEDOUT && by_call) return call->ChildrenTookTooLong();
      // A shell killed by a signal counts as failed too, as its code is 128 plus the signal. For a
      // pipeline, sh reports the status of the last command only.
      ran = rc == 0 && utils::ExitCodeOf(wait_status) == 0;
    }
    if (!ran) {
      const std::string message =
          "Failed to execute " + command + (why.empty() ? std::string() : ": " + why);
      CLOG(ERROR) << message;
      return utils::Status::FromGenericExcepshun(message);
    }
    boost::algorithm::trim_right(output);
    boost::algorithm::trim_left(output);
    // A command that printed nothing still adds an empty string, so each successful command has
    // exactly one entry, in order.
    outputs->push_back(std::move(output));
  }
  return utils::Status::OK();
}

utils::Status OracleUserMgmtImpl::RunOracleTool(const std::vector<std::string>& argv,
                                                const std::string& oracle_home, ToolRun* run) {
  // Text for the log and messages only; the program receives argv itself, with no shell to split
  // or expand it.
  const std::string shown = platform::ArgvToString(argv);
  // An argument may be a value a database answered (a unique name).
  if (CallLogsLine("command", shown.size() + kCommandLineBytes)) {
    CLOG(INFO) << "Executing command " << shown;
  }
  std::vector<std::string> extra_env;
  if (!oracle_home.empty()) extra_env.push_back(std::string(kOracleHome) + "=" + oracle_home);
  int wait_status = 0;
  std::string output;
  uid_t ran_as = 0;
  int rc = 0;
  OracleCall* const call = OracleCall::Current();
  bool by_call = false;
  const uint32_t seconds = ToolSeconds(call, &by_call);
  // With nothing left of the call's bound the program is not started at all.
  if (by_call && seconds == 0) return call->ChildrenTookTooLong();
  {
    // The tool's run counts against the call's bound for its children.
    const OracleCall::Wait waiting(call);
    rc = platform::RunProgramFromUntrustedPath(argv, extra_env, seconds, &wait_status, &output,
                                               &ran_as);
  }
  if (rc == -ETIMEDOUT && by_call) return call->ChildrenTookTooLong();
  // rc tells whether the program could be run to its end, not how it exited: exit code 1 passes
  // this check and reaches the caller in run->exit_code.
  if (rc != 0) {
    const std::string message = "Failed to execute " + shown;
    CLOG(ERROR) << message;
    return utils::Status::FromGenericExcepshun(message);
  }
  CVLOG(1) << "Command " << shown << " ran as uid " << ran_as;
  // *run is filled only from here on, so after any failure it still holds what the caller put
  // there.
  run->exit_code = utils::ExitCodeOf(wait_status);
  run->output = std::move(output);
  run->ran_as = ran_as;
  return utils::Status::OK();
}

}  // namespace oracle
