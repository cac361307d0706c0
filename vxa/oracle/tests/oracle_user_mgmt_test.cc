// The Oracle operating-system user over a scripted C library seam, and with
// the real one against the throwaway Oracle user.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/common.h"
#include "platform/tests/fake_tools.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "utils/tests/log_capture.h"
#include "vxa/oracle/call_bounds.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/oracle_user_mgmt_impl.h"

namespace oracle {
namespace {

// A C library seam that answers from fields and records the calls that
// change the process.
class FakeUsers : public user_mgmt::UserMgmtInterface {
 public:
  // The buffer size hint Sysconf hands back whatever name is asked for; -1 stands for a system
  // without a limit.
  long sysconf_result = 4096;
  // Answers Getuid alone. Whether a switch takes the root path is decided by the real effective
  // uid, which is why the tests below skip or fork instead of setting this field.
  uid_t uid = 0;
  // Handed back as the return value of both lookups, the way the getpw*_r functions report errors,
  // and not through errno.
  int lookup_error = 0;
  // False makes a lookup return 0 with a null result, which is how POSIX reports "no such user" as
  // opposed to an error.
  bool user_known = true;
  unsigned user_uid = 1234;
  unsigned user_gid = 99;
  std::map<std::string, std::string> env{{"PATH", "/usr/bin"}};
  // For this and the two fields below, 0 means the call succeeds; another value makes it return -1
  // with errno set to that value.
  int fail_setenv_errno = 0;
  int fail_initgroups_errno = 0;
  int fail_setgid_errno = 0;
  // Left false, setuid(0) fails with EPERM as it does for a process that has really given root up.
  // True plays a switch that can be undone.
  bool setuid_zero_works = false;
  // Written by the lookup by name and not by the one by uid, so a test has to read it after a call
  // that looks a name up.
  size_t last_buffer_size = 0;
  // Holds attempts in order, failed ones included, because each method records itself before it
  // looks at its failure field.
  std::vector<std::string> calls;

  long Sysconf(int) override { return sysconf_result; }
  uid_t Getuid() override { return uid; }
  int Setuid(unsigned id) override {
    calls.push_back("setuid " + std::to_string(id));
    // The comma expression sets errno first and then yields -1, so the caller sees both.
    if (id == 0 && !setuid_zero_works) return errno = EPERM, -1;
    return 0;
  }
  int Setgid(unsigned id) override {
    calls.push_back("setgid " + std::to_string(id));
    if (fail_setgid_errno != 0) return errno = fail_setgid_errno, -1;
    return 0;
  }
  int Initgroups(const char* user, unsigned group) override {
    calls.push_back(std::string("initgroups ") + user + " " + std::to_string(group));
    if (fail_initgroups_errno != 0) return errno = fail_initgroups_errno, -1;
    return 0;
  }
  char* Getenv(const char* name) override {
    auto it = env.find(name);
    // Points into the map's own string, like getenv into the environment: a later Setenv or erase
    // of the same name can invalidate it.
    return it == env.end() ? nullptr : &it->second[0];
  }
  int Setenv(const char* name, const char* value, int overwrite) override {
    // Recorded even when overwrite is 0 and the old value stays, so a "setenv" entry proves the
    // attempt and not the change.
    calls.push_back(std::string("setenv ") + name + "=" + value);
    if (fail_setenv_errno != 0) return errno = fail_setenv_errno, -1;
    if (overwrite != 0 || env.count(name) == 0) env[name] = value;
    return 0;
  }
  int Getpwnam_r(const char* name, passwd* record, char* buffer, size_t size,
                 passwd** result) override {
    last_buffer_size = size;
    *result = nullptr;
    if (lookup_error != 0) return lookup_error;
    if (!user_known) return 0;
    // The name is copied into the caller's buffer and pw_name points there, as with the real
    // function. The record's strings therefore live no longer than that buffer.
    std::snprintf(buffer, size, "%s", name);
    record->pw_name = buffer;
    record->pw_uid = user_uid;
    record->pw_gid = user_gid;
    *result = record;
    return 0;
  }
  // Ignores the uid and fills in the name alone, so a caller of this fake must not read the other
  // fields of the record.
  int Getpwuid_r(unsigned, passwd* record, char* buffer, size_t size, passwd** result) override {
    *result = nullptr;
    if (lookup_error != 0) return lookup_error;
    if (!user_known) return 0;
    std::snprintf(buffer, size, "%s", "vlmoracle");
    record->pw_name = buffer;
    *result = record;
    return 0;
  }
};

// Keeps a second owner of the fake so that a test can change its answers after impl was built. The
// order matters: members are initialized as declared, and impl is built from users.
struct Fixture {
  std::shared_ptr<FakeUsers> users = std::make_shared<FakeUsers>();
  OracleUserMgmtImpl impl{users};
};

// Walks one fixture through found, missing and failing lookups. The steps depend on the state the
// earlier ones leave in the fake, so they cannot be reordered freely.
TEST(OracleUserMgmtTest, LookupsReportMissingUsersAndErrors) {
  Fixture f;
  passwd record;
  // Stays true through the successful check, so the later EXPECT_FALSE shows that a missing user
  // really clears it.
  bool exists = true;
  ASSERT_TRUE(f.impl.GetUserInfo("vlmoracle", &record).ok());
  EXPECT_EQ(1234u, record.pw_uid);
  EXPECT_EQ(99u, record.pw_gid);
  EXPECT_EQ(nullptr, record.pw_name);  // the buffer is gone
  ASSERT_TRUE(f.impl.CheckIfUserExists("vlmoracle", &exists).ok());
  EXPECT_TRUE(exists);

  // A missing user is an error status for both calls, and CheckIfUserExists reports it through its
  // flag as well.
  f.users->user_known = false;
  utils::Status st = f.impl.GetUserInfo("ghost", &record);
  EXPECT_EQ("User ghost does not exist", st.Message());
  st = f.impl.CheckIfUserExists("ghost", &exists);
  EXPECT_EQ("User ghost does not exist", st.Message());
  EXPECT_FALSE(exists);

  // No system maximum: 16384 bytes; ERANGE is not retried.
  f.users->sysconf_result = -1;
  // The fake returns ERANGE each time, so a retry with a larger buffer would show up as a last
  // size above 16384.
  f.users->lookup_error = ERANGE;
  st = f.impl.CheckIfUserExists("big", &exists);
  EXPECT_EQ(16384u, f.users->last_buffer_size);
  EXPECT_EQ("Failed to read user (big) record from password database", st.Message());
  // Status keeps the error negated: a lookup that returns ERANGE reads back as -ERANGE.
  EXPECT_EQ(-ERANGE, st.GetErrnoCode());

  // A failed lookup must leave the output string alone, hence a value that no lookup would give.
  std::string name = "unchanged";
  st = f.impl.GetCurrentProcessUserName(&name);
  EXPECT_EQ("Failed to get current process user info", st.Message());
  EXPECT_EQ("unchanged", name);
  // The user is still unknown here. Unlike the lookups by name, the current process name then
  // succeeds and comes out empty, as for a uid without a password entry.
  f.users->lookup_error = 0;
  ASSERT_TRUE(f.impl.GetCurrentProcessUserName(&name).ok());
  EXPECT_EQ("", name);
  f.users->user_known = true;
  ASSERT_TRUE(f.impl.GetCurrentProcessUserName(&name).ok());
  EXPECT_EQ("vlmoracle", name);
}

TEST(OracleUserMgmtTest, SetEnvKeepsOrReplacesAndNamesTheUserOnFailure) {
  Fixture f;
  f.users->env["ORA_SDTZ"] = "UTC";
  // With overwrite 0 an existing value wins and the call still succeeds, so callers cannot take ok
  // to mean that their value is in place.
  ASSERT_TRUE(f.impl.SetEnv("ORA_SDTZ", "Europe/Berlin", 0, "u").ok());
  EXPECT_EQ("UTC", f.users->env["ORA_SDTZ"]);
  f.users->fail_setenv_errno = ENOMEM;
  // The last argument serves the message: the fake's environment has no users, yet "oracle" must
  // show up in the text along with the name and value.
  const utils::Status st = f.impl.SetEnv("ORA_SDTZ", "x", 1, "oracle");
  EXPECT_EQ("Failed to set ORA_SDTZ(x) env variable for user oracle", st.Message());
  EXPECT_EQ(-ENOMEM, st.GetErrnoCode());
}

// The tests run as root, so the switch takes the root path.
TEST(OracleUserMgmtTest, SwitchFromRootSetsEnvironmentThenGroupsGroupAndUser) {
  // Asks the real process and not the fake, because the switch picks its path by the real
  // effective uid.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Fixture f;
  ASSERT_TRUE(f.impl.SetUserAndGroupWithEnvVariables("vlmoracle", "ORCL", "/u01/db").ok());
  // The order is the point. Setting groups and the gid needs root, so both must come before setuid
  // gives it up; the closing "setuid 0" is a probe that has to fail. PATH is the old value, then
  // /usr/local/bin, then the home's bin, and 99 and 1234 come from the user record.
  const std::vector<std::string> expected = {"setenv ORACLE_SID=ORCL",
                                             "setenv ORACLE_HOME=/u01/db",
                                             "setenv PATH=/usr/bin:/usr/local/bin:/u01/db/bin",
                                             "initgroups vlmoracle 99",
                                             "setgid 99",
                                             "setuid 1234",
                                             "setuid 0"};
  EXPECT_EQ(expected, f.users->calls);

  // A trailing slash in the home is kept as given.
  Fixture g;
  // The home "/u01/db/" plus "/bin" gives a double slash, which the file system resolves like a
  // single one.
  ASSERT_TRUE(g.impl.SetUserAndGroupWithEnvVariables("vlmoracle", "S", "/u01/db/").ok());
  EXPECT_EQ("/usr/bin:/usr/local/bin:/u01/db//bin", g.users->env["PATH"]);
}

// Runs one failure per case and compares the full list of calls, so a step carried out after the
// failing one is caught as well as a wrong message.
TEST(OracleUserMgmtTest, SwitchFailuresStopBeforeTheNextStep) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* name;
    std::function<void(FakeUsers*)> set_up;
    std::string message;
    std::vector<std::string> calls;
  };
  // The first two cases expect no calls at all: a missing PATH and a user with uid 0 are refused
  // before the environment is touched. The others list everything up to and including the call
  // that failed, since the fake records attempts.
  const std::vector<Case> cases = {
      {"no PATH",
       [](FakeUsers* u) { u->env.erase("PATH"); },
       "Failed to get PATH env variable for user vlmoracle",
       {}},
      {"root user", [](FakeUsers* u) { u->user_uid = 0; }, "User vlmoracle must not be root", {}},
      {"initgroups",
       [](FakeUsers* u) { u->fail_initgroups_errno = EPERM; },
       "Failed to set supplementary groups for user (vlmoracle)",
       {"setenv ORACLE_SID=S", "setenv ORACLE_HOME=/h",
        "setenv PATH=/usr/bin:/usr/local/bin:/h/bin", "initgroups vlmoracle 99"}},
      {"setgid",
       [](FakeUsers* u) { u->fail_setgid_errno = EPERM; },
       "Failed to set GID for user (vlmoracle)",
       {"setenv ORACLE_SID=S", "setenv ORACLE_HOME=/h",
        "setenv PATH=/usr/bin:/usr/local/bin:/h/bin", "initgroups vlmoracle 99", "setgid 99"}},
      {"root regained",
       [](FakeUsers* u) { u->setuid_zero_works = true; },
       "Root privileges could be regained after switching to user (vlmoracle)",
       {"setenv ORACLE_SID=S", "setenv ORACLE_HOME=/h",
        "setenv PATH=/usr/bin:/usr/local/bin:/h/bin", "initgroups vlmoracle 99", "setgid 99",
        "setuid 1234", "setuid 0"}},
  };
  for (const Case& c : cases) {
    // A new fixture per case keeps the recorded calls and the changed PATH of one case out of the
    // next.
    Fixture f;
    c.set_up(f.users.get());
    const utils::Status st = f.impl.SetUserAndGroupWithEnvVariables("vlmoracle", "S", "/h");
    EXPECT_EQ(c.message, st.Message()) << c.name;
    EXPECT_EQ(c.calls, f.users->calls) << c.name;
  }
  // Beyond the message, the status has to carry the errno of the failed step, negated as for the
  // lookups.
  Fixture f;
  f.users->fail_setgid_errno = EPERM;
  EXPECT_EQ(-EPERM, f.impl.SetUserAndGroupWithEnvVariables("vlmoracle", "S", "/h").GetErrnoCode());
}

// A process that su already started as the user changes no ids; it only
// checks its real uid. Run in a child whose effective uid is not 0.
TEST(OracleUserMgmtTest, SwitchWithoutRootOnlyChecksTheUid) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to leave root";
  // Done in a child so that the test process keeps its effective uid 0, which later tests need.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Drops the effective uid alone, enough to leave the root path. The real uid is still 0, so
    // the uid that the check compares comes from the fake's field.
    if (seteuid(65534) != 0) _exit(10);
    Fixture ok;
    ok.users->uid = 1234;
    if (!ok.impl.SetUserAndGroupWithEnvVariables("vlmoracle", "S", "/h").ok()) _exit(11);
    // Environment entries are allowed, but an initgroups, setgid or setuid entry fails. rfind with
    // position 0 is a prefix test.
    for (const std::string& call : ok.users->calls) {
      if (call.rfind("setenv", 0) != 0) _exit(12);
    }
    Fixture other;
    // The user record says 1234, so a process with uid 4321 must be refused.
    other.users->uid = 4321;
    if (other.impl.SetUserAndGroupWithEnvVariables("vlmoracle", "S", "/h").Message() !=
        "Process does not run as user (vlmoracle)") {
      _exit(13);
    }
    // The child leaves through _exit, so it neither runs the parent's exit handlers nor returns
    // into the test runner. A gtest failure in it would not reach the parent either, which is why
    // each check has an exit code of its own.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// The real switch as the throwaway Oracle user: ids, the dba supplementary
// group, and no way back to root.
TEST(OracleUserMgmtTest, RealSwitchBecomesTheOracleUserForGood) {
  // The returned text is the reason why the users are not available; empty means that the test can
  // run.
  const std::string why = testing_kit::EnsureTestUsers();
  if (!why.empty()) GTEST_SKIP() << why;
  // The switch cannot be undone, so it must happen in a child or every later test would lose root.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    OracleUserMgmtImpl impl(std::make_shared<user_mgmt::UserMgmtImpl>());
    if (!impl.SetUserAndGroupWithEnvVariables(testing_kit::kOracleUser, "ORCL", "/u01/db").ok()) {
      _exit(20);
    }
    const passwd* pw = getpwnam(testing_kit::kOracleUser);
    const group* dba = getgrnam("dba");
    if (pw == nullptr || dba == nullptr) _exit(21);
    // Real and effective uid are compared separately, since a process could change one and keep
    // the other.
    if (getuid() != pw->pw_uid || geteuid() != pw->pw_uid || getgid() != pw->pw_gid) _exit(22);
    // With more than 64 groups getgroups returns -1, the loop below does not run, and the child
    // ends with 23.
    gid_t groups[64];
    const int n = getgroups(64, groups);
    bool in_dba = false;
    for (int i = 0; i < n; ++i) in_dba = in_dba || groups[i] == dba->gr_gid;
    if (!in_dba) _exit(23);
    // Succeeds if the process kept a way back to root, such as a saved uid of 0.
    if (setuid(0) == 0) _exit(24);
    if (std::string(getenv("ORACLE_HOME")) != "/u01/db") _exit(25);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(OracleUserMgmtTest, CommandsAreTrimmedAndStopAtTheFirstFailure) {
  testing_kit::TempDir dir;
  // The file exists only if the command after the failing one was run.
  const std::string marker = dir.path() + "/third_ran";
  Fixture f;
  // Starts with an entry so that the comparison shows that results are appended and not assigned.
  std::vector<std::string> outputs{"kept"};
  ASSERT_TRUE(
      f.impl
          .ExecuteOracleCommands("", {"printf '  word\\n'", "printf ' \\t\\n '", "true"}, &outputs)
          .ok());
  // One entry per command, even without output: "  word\n" is trimmed to "word", blanks alone
  // become "", and true, which prints nothing, gives "" too.
  EXPECT_EQ((std::vector<std::string>{"kept", "word", "", ""}), outputs);

  outputs.clear();
  const utils::Status st =
      f.impl.ExecuteOracleCommands("/u01/db", {"echo one", "exit 3", "touch " + marker}, &outputs);
  EXPECT_EQ("Failed to execute exit 3", st.Message());
  // The output from before the failure stays; the failing command adds no entry.
  EXPECT_EQ((std::vector<std::string>{"one"}), outputs);
  EXPECT_NE(0, access(marker.c_str(), F_OK));
  // The home "/u01/db" was given to the commands above, yet the environment of this process must
  // not show it.
  EXPECT_EQ(nullptr, getenv("ORACLE_HOME"));

  // An empty home neither looks the user up nor sets anything.
  f.users->lookup_error = EIO;
  outputs.clear();
  ASSERT_TRUE(f.impl.ExecuteOracleCommands("", {"echo x"}, &outputs).ok());
  EXPECT_EQ("Failed to get current process user info",
            f.impl.ExecuteOracleCommands("/h", {"echo x"}, &outputs).Message());
  // The single "x" is from the call with an empty home. The one with "/h" failed at the user
  // lookup, before its command could add another.
  EXPECT_EQ((std::vector<std::string>{"x"}), outputs);
  EXPECT_TRUE(f.users->calls.empty());
}

// A probe's "Executing command" line is logged once a call, other commands
// each time they run; outside a call every run logs its line.
TEST(OracleUserMgmtTest, AProbesLineIsLoggedOnceACall) {
  Fixture f;
  std::vector<std::string> outputs;
  // Counts the lines of one batch of runs. The capture is local to the lambda, so lines of an
  // earlier batch are not counted again.
  const auto lines = [&](const std::string& command, int runs) {
    testing_kit::LogCapture log;
    for (int i = 0; i < runs; ++i) {
      EXPECT_TRUE(f.impl.ExecuteOracleCommands("", {command}, &outputs).ok());
    }
    const std::vector<std::string> messages = log.Messages(google::GLOG_INFO);
    return std::count(messages.begin(), messages.end(), "Executing command " + command);
  };
  {
    const ScopedOracleCall call;
    // Three runs of the same probe in one call leave one line. The other probe below still gets
    // its own, so the limit is kept per command and not per call.
    EXPECT_EQ(1, lines(kGrepOhasdCmd, 3));
    EXPECT_EQ(1, lines(kGrepPmonCmd, 2));
    EXPECT_EQ(2, lines("true", 2));
  }
  // The same probe as above, now after the call's scope has ended: both runs are logged.
  EXPECT_EQ(2, lines(kGrepOhasdCmd, 2));
}

// Within a call, the "Executing command" lines of shell lines and home tools
// and what the tools write on standard error take no more than the call's
// share of the log, however long the words a database or a process put into
// them and however much a home's tool prints; what is not logged is counted
// when the call ends.
TEST(OracleUserMgmtTest, ACallsCommandLinesStayWithinItsShareOfTheLog) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the tool runs as root or its owner)";
  testing_kit::TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  const std::string tool = dir.path() + "/srvctl";
  // Writes 20 lines of 800 zeros and a newline to standard error, 16,020 bytes a run.
  ASSERT_TRUE(platform_testing::WriteScript(
      tool, "i=0\nwhile [ $i -lt 20 ]; do printf '%0800d\\n' 0 >&2; i=$((i+1)); done\n"));
  Fixture f;
  // 102,400 bytes, far more than the log keeps of one line, so each command line is logged at its
  // full cut length.
  const std::string word(100u << 10, 'n');
  // Adds up whole messages that contain the text, so the prefix of a line counts towards the share
  // too.
  const auto logged = [](const testing_kit::LogCapture& log, const std::string& text) {
    size_t bytes = 0;
    for (const std::string& m : log.Messages(google::GLOG_INFO)) {
      if (m.find(text) != std::string::npos) bytes += m.size();
    }
    return bytes;
  };
  // Declared outside the block so that it is still capturing when the call ends, which is when the
  // counts of dropped lines are logged.
  testing_kit::LogCapture log;
  {
    const ScopedOracleCall call;
    std::vector<std::string> outputs;
    ToolRun run;
    // The log cuts a line at about 30 KB: 80 of them are past the share,
    // and so are 80 runs' 16 KB on standard error.
    for (int i = 0; i < 40; ++i) {
      // Each round makes two long command lines, one through the shell and one without it, and two
      // tool runs that fill standard error. Over 40 rounds that is 80 of either kind.
      ASSERT_TRUE(f.impl.ExecuteOracleCommands("", {"true " + word}, &outputs).ok());
      ASSERT_TRUE(f.impl.RunOracleTool({"/bin/true", word}, "", &run).ok());
      ASSERT_TRUE(f.impl.RunOracleTool({tool}, "", &run).ok());
      ASSERT_TRUE(f.impl.RunOracleTool({tool}, "", &run).ok());
    }
  }
  const size_t commands = logged(log, "Executing command ");
  const size_t errors = logged(log, " on standard error: ");
  // Neither kind may use up the share before the other has logged something.
  EXPECT_GT(commands, 0u);
  EXPECT_GT(errors, 0u);
  // The limit holds for the sum: command lines and standard error draw on one share.
  EXPECT_LE(commands + errors, kCallLogBytes);
  EXPECT_GT(logged(log, " command lines"), 0u);
  EXPECT_GT(logged(log, " tool standard error lines"), 0u);
}

// Every command of a pipeline sees the home; a home with shell syntax in it
// arrives as it is; the process environment never changes.
TEST(OracleUserMgmtTest, OracleHomeReachesEachPipelineInItsOwnEnvironment) {
  Fixture f;
  // Gives the process a home of its own, so that a leak in either direction shows: commands must
  // not see this value, and it must survive the call.
  ASSERT_EQ(0, setenv("ORACLE_HOME", "/agent/own", 1));
  std::vector<std::string> outputs;
  // Pasted into a shell line, this home would end a quote, run commands or split the line.
  const std::string odd = "/u01/it's $(id) ; `x` \"q\"";
  // The first command prints the home and a bar; the second copies that and then prints the home
  // from its own environment. A home set for the first command alone would leave nothing after the
  // bar.
  ASSERT_TRUE(f.impl
                  .ExecuteOracleCommands(odd,
                                         {"printf '%s|' \"$ORACLE_HOME\" | sh -c 'cat; "
                                          "printf %s \"$ORACLE_HOME\"'"},
                                         &outputs)
                  .ok());
  ASSERT_EQ(1u, outputs.size());
  EXPECT_EQ(odd + "|" + odd, outputs[0]);
  EXPECT_STREQ("/agent/own", getenv("ORACLE_HOME"));
  // Undone by hand, because the variable belongs to the whole process and other tests expect it to
  // be unset.
  unsetenv("ORACLE_HOME");
  outputs.clear();
  // No commands is a success with no outputs, even with a home given.
  ASSERT_TRUE(f.impl.ExecuteOracleCommands("/h", {}, &outputs).ok());
  EXPECT_TRUE(outputs.empty());
  EXPECT_EQ(nullptr, getenv("ORACLE_HOME"));
}

// A home tool runs without a shell, its home as ORACLE_HOME of its own
// environment; any exit is a run, a program that cannot run is a failure.
TEST(OracleUserMgmtTest, HomeToolsRunWithoutAShellAndReportTheirExit) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the tool runs as root or its owner)";
  testing_kit::TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  const std::string tool = dir.path() + "/srvctl";
  // Prints its home and first argument between bars and exits with 3, so one run shows
  // environment, argument and exit code.
  ASSERT_TRUE(platform_testing::WriteScript(
      tool, "printf '%s|%s|' \"$ORACLE_HOME\" \"$1\"\nexit 3\n"));
  Fixture f;
  ToolRun run;
  // A shell would expand or split this argument; it must reach the tool as one unchanged word.
  const std::string odd = "it's $(id); `x`";
  // Exit code 3 is still an ok status here, unlike in ExecuteOracleCommands, so callers have to
  // look at exit_code themselves.
  ASSERT_TRUE(f.impl.RunOracleTool({tool, odd}, "/u01/db", &run).ok());
  EXPECT_EQ(3, run.exit_code);
  EXPECT_EQ("/u01/db|" + odd + "|", run.output);
  // The script was written by this test as root, so the tool ran with uid 0.
  EXPECT_EQ(0u, run.ran_as);
  EXPECT_EQ(nullptr, getenv("ORACLE_HOME"));
  // A program that cannot be started is the failing case, and its message joins the arguments with
  // spaces.
  const utils::Status st = f.impl.RunOracleTool({dir.path() + "/missing", "-n"}, "", &run);
  EXPECT_EQ("Failed to execute " + dir.path() + "/missing -n", st.Message());
}

}  // namespace
}  // namespace oracle
