// oracle::OracleUserMgmtInterface: the Oracle code's seam to host users, the
// process environment and host commands; oracle::OracleUserMgmtImpl
// implements it over user_mgmt::UserMgmtInterface, so every C library call
// behind it can be replaced in tests.
//
// Every operation returns utils::Status: OK, or one excepshun (GENERIC with a
// fixed sentence, or ERRNO with a negative errno), logged once at ERROR where
// it arises.
//
// - GetUserInfo / CheckIfUserExists: look a user up by name. A user the
//   password database does not know is the GENERIC failure "User <name> does
//   not exist" (exists stays false); a lookup error e is ERRNO -e "Failed to
//   read user (<name>) record from password database". Only pw_uid and
//   pw_gid of the record may be used: its text fields point into a buffer
//   that is gone when the call returns.
// - GetCurrentProcessUserName: the name of the real uid's user, "" when the
//   password database has no entry.
// - SetEnv: setenv of the process ("Failed to set <name>(<value>) env
//   variable for user <user>" on failure).
// - SetUserAndGroupWithEnvVariables: sets ORACLE_SID, ORACLE_HOME and PATH
//   (old PATH + ":/usr/local/bin:" + home + "/bin"), then becomes the user
//   (never uid 0: "User <name> must not be root", before anything changes).
//   A process with effective uid 0 calls initgroups, setgid and setuid in
//   that order and then checks that setuid(0) fails; a process that is not
//   root (started as the user by host_agent's runner) changes no ids and only checks that its
//   real uid is the user's. Meant for the one-shot ora_helper process,
//   single-threaded at that point.
// - ExecuteOracleCommands: runs each shell command in order and appends its
//   trimmed standard output. A non-empty Oracle home reaches each command as
//   ORACLE_HOME in the command's own shell (an exported, quoted assignment in
//   front of it), never through the process environment, so calls on
//   different threads cannot see each other's home and the caller's
//   environment is never changed. The first failing command ends the call
//   ("Failed to execute <command>[: <why>]"); earlier outputs stay appended.
//   The Oracle agent's process probes are answered from /proc under
//   per-process caps (process_scan.h), never by running ps; any other line
//   runs in /bin/sh as root, bounded by kOracleToolTimeoutSeconds and by
//   platform::kMaxRunOutputBytes of output. For the host's own tools only.
//   Each command is logged at INFO ("Executing command <command>"); within
//   the calling thread's Oracle call (call_bounds.h) a probe's line only the
//   first time, and every such line is one of the call's "command" lines
//   (OracleCall::LogLine: the first kCallLoggedLines within the call's
//   share of the log, the rest counted), and a shell line's run is one of
//   the call's children: its
//   time-out within what is left of the call's bound for them, past which
//   it fails with the call's reason.
// - RunOracleTool: runs one program taken from an Oracle or Grid home (or
//   from a process or an environment) without a shell, argv[0] by absolute
//   path, through platform::RunProgramFromUntrustedPath: as root only when
//   every component of its path is root's alone, else as the program file's
//   owner (with that user's plain environment), else not at all. A
//   non-empty Oracle home reaches it as ORACLE_HOME in its own environment.
//   Bounded by kOracleToolTimeoutSeconds. OK when the program ran to an
//   exit, whatever its code (run->exit_code, 128 + the signal for a death by
//   a signal; run->output its whole standard output, untrimmed); a program
//   that was refused, could not be started or timed out is the GENERIC
//   failure "Failed to execute <argv as text>", logged. Within the calling
//   thread's Oracle call its run is one of the call's children and its
//   "Executing command" line one of the call's command lines, as above (the
//   failure's line is always logged).
//
// The object keeps no state besides its seam; any number of threads may call
// every operation except SetEnv and SetUserAndGroupWithEnvVariables, which
// change the process (not for request threads).
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/user_mgmt.h"
#include "utils/status.h"

namespace oracle {

constexpr char kOracleHome[] = "ORACLE_HOME";
constexpr char kOracleSid[] = "ORACLE_SID";
constexpr char kPath[] = "PATH";
constexpr char kUsrLocalPath[] = "/usr/local";
constexpr char kBinFolder[] = "bin";
constexpr int kBufSize = 16384;
constexpr uint32_t kOracleToolTimeoutSeconds = 120;

// The outcome of one RunOracleTool.
struct ToolRun {
  int exit_code = -1;
  std::string output;
  uid_t ran_as = 0;  // the uid the program ran as
};

class OracleUserMgmtInterface {
 public:
  virtual ~OracleUserMgmtInterface() = default;

  virtual utils::Status GetUserInfo(const std::string& user_name, passwd* record) = 0;
  virtual utils::Status CheckIfUserExists(const std::string& user_name, bool* exists) = 0;
  virtual utils::Status GetCurrentProcessUserName(std::string* user_name) = 0;
  virtual utils::Status SetEnv(const char* name, const std::string& value, int overwrite,
                               const std::string& user_name) = 0;
  virtual utils::Status SetUserAndGroupWithEnvVariables(const std::string& user_name,
                                                        const std::string& oracle_sid,
                                                        const std::string& oracle_home) = 0;
  virtual utils::Status ExecuteOracleCommands(const std::string& oracle_home,
                                              const std::vector<std::string>& commands,
                                              std::vector<std::string>* outputs) = 0;
  virtual utils::Status RunOracleTool(const std::vector<std::string>& argv,
                                      const std::string& oracle_home, ToolRun* run) = 0;
};

class OracleUserMgmtImpl : public OracleUserMgmtInterface {
 public:
  explicit OracleUserMgmtImpl(std::shared_ptr<user_mgmt::UserMgmtInterface> user_mgmt)
      : user_mgmt_(std::move(user_mgmt)) {}

  utils::Status GetUserInfo(const std::string& user_name, passwd* record) override;
  utils::Status CheckIfUserExists(const std::string& user_name, bool* exists) override;
  utils::Status GetCurrentProcessUserName(std::string* user_name) override;
  utils::Status SetEnv(const char* name, const std::string& value, int overwrite,
                       const std::string& user_name) override;
  utils::Status SetUserAndGroupWithEnvVariables(const std::string& user_name,
                                                const std::string& oracle_sid,
                                                const std::string& oracle_home) override;
  utils::Status ExecuteOracleCommands(const std::string& oracle_home,
                                      const std::vector<std::string>& commands,
                                      std::vector<std::string>* outputs) override;
  utils::Status RunOracleTool(const std::vector<std::string>& argv,
                              const std::string& oracle_home, ToolRun* run) override;

 private:
  utils::Status GetUserInfoInternal(const std::string& user_name, bool* exists, passwd* record);
  size_t LookupBufferSize();

  const std::shared_ptr<user_mgmt::UserMgmtInterface> user_mgmt_;
};

}  // namespace oracle
