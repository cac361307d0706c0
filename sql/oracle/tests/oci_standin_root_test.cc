// Logins are granted per operating-system user and mode, and each session's
// identity and Oracle environment reach the record: run as the Oracle test
// user in a child process, the way ora_helper runs.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sql/oracle/database.h"
#include "sql/oracle/tests/standin_kit.h"
#include "testing/test_users.h"

namespace oracle_test {
namespace {

using oracle::OracleDatabase;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// Exit status of the child: 0 when Open's outcome matched want_ok.
int OpenAsUser(const struct passwd& pw, OracleDatabase::SessionModeType mode, bool want_ok) {
  pid_t pid = fork();
  if (pid == 0) {
    if (initgroups(pw.pw_name, pw.pw_gid) != 0 || setgid(pw.pw_gid) != 0 ||
        setuid(pw.pw_uid) != 0) {
      _exit(10);
    }
    std::unique_ptr<sql::Database> database;
    utils::Status status = OpenExternal(&database, mode);
    _exit(status.ok() == want_ok ? 0 : 11);
  }
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus)) return -1;
  return WEXITSTATUS(wstatus);
}

TEST(OciStandinRoot, LoginPerOperatingSystemUserAndMode) {
  const std::string why = testing_kit::EnsureTestUsers();
  if (!why.empty()) GTEST_SKIP() << why;
  struct passwd* found = getpwnam(testing_kit::kOracleUser);
  ASSERT_NE(found, nullptr);
  struct passwd pw = *found;
  struct group* dba = getgrnam("dba");
  ASSERT_NE(dba, nullptr);
  gid_t dba_gid = dba->gr_gid;

  StandinScope standin(R"({"logins": [{"user": "vlmoracle", "modes": [2]}]})");
  // The record file is created by the child, as the Oracle user.
  std::string record = getenv("VLM_OCI_STANDIN_RECORD");
  std::string dir = record.substr(0, record.rfind('/'));
  ASSERT_EQ(chown(dir.c_str(), pw.pw_uid, pw.pw_gid), 0);
  setenv("ORACLE_HOME", "/u01/app/oracle/product/19c", 1);
  setenv("ORACLE_SID", "ORCL", 1);

  EXPECT_EQ(OpenAsUser(pw, OracleDatabase::kModeSysdba, true), 0);
  EXPECT_EQ(OpenAsUser(pw, OracleDatabase::kModeDefault, false), 0);
  unsetenv("ORACLE_HOME");
  unsetenv("ORACLE_SID");

  auto sessions = standin.LinesStartingWith("session ");
  ASSERT_THAT(sessions, SizeIs(1));
  std::string uid = std::to_string(pw.pw_uid), gid = std::to_string(pw.pw_gid);
  EXPECT_THAT(sessions[0], HasSubstr("user=vlmoracle cred=2 mode=2 uid=" + uid + " euid=" + uid +
                                     " gid=" + gid + " egid=" + gid + " groups="));
  EXPECT_THAT(sessions[0], HasSubstr(std::to_string(dba_gid)));
  EXPECT_THAT(sessions[0], HasSubstr(" ORACLE_SID=ORCL ORACLE_HOME=/u01/app/oracle/product/19c"));
  EXPECT_THAT(sessions[0], ::testing::Not(HasSubstr("ORA_SDTZ")));
}

}  // namespace
}  // namespace oracle_test
