// The host facts of the Oracle agent's trust: which homes pass Oracle's path
// rule and who owns their bin/oracle, and which processes run the program
// they claim as its owner. Needs root: the fixtures belong to the suite's
// throwaway users, and the processes run as them.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/common.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "utils/child_io.h"
#include "utils/identity.h"
#include "vxa/oracle/oracle_trust.h"

namespace oracle {
namespace {

using testing_kit::UidOf;

class OracleTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string why = testing_kit::EnsureTestUsers();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
    oracle_ = UidOf(testing_kit::kOracleUser);
    plain_ = UidOf(testing_kit::kPlainUser);
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  std::string Dir(const std::string& rel, uid_t owner, mode_t mode) {
    const std::string path = dir_.File(rel);
    EXPECT_EQ(0, mkdir(path.c_str(), 0700)) << path;
    EXPECT_EQ(0, chown(path.c_str(), owner, static_cast<gid_t>(-1)));
    EXPECT_EQ(0, chmod(path.c_str(), mode));
    return path;
  }
  // A copy of sleep at rel, owned by owner.
  std::string Program(const std::string& rel, uid_t owner) {
    const std::string path = dir_.File(rel);
    EXPECT_EQ(0, system(("cp /bin/sleep " + platform::ShellQuote(path)).c_str()));
    EXPECT_EQ(0, chown(path.c_str(), owner, static_cast<gid_t>(-1)));
    EXPECT_EQ(0, chmod(path.c_str(), 0755));
    return path;
  }
  // program started as user (root when empty) under the name name.
  pid_t Start(const std::string& program, const std::string& name, const char* user) {
    utils::Identity id;
    std::string why;
    utils::ChildSpec spec;
    spec.path = program;
    spec.argv = {name, "60"};
    if (user != nullptr) {
      EXPECT_EQ(0, utils::ResolveIdentity(user, false, &id, &why)) << why;
      spec.identity = &id;
    }
    const utils::ChildStart started = utils::StartChild(spec);
    EXPECT_EQ(0, started.start_error) << program;
    if (started.pid > 0) started_.push_back(started.pid);
    return started.pid;
  }

  testing_kit::TempDir dir_;
  uid_t oracle_ = 0;
  uid_t plain_ = 0;
  std::vector<pid_t> started_;
};

TEST_F(OracleTrustTest, HomesFollowOraclesPathRule) {
  Dir("base", oracle_, 0775);  // chown -R oracle:oinstall; chmod -R 775
  Dir("base/19c", oracle_, 0775);
  Dir("base/19c/bin", oracle_, 0775);
  Program("base/19c/bin/oracle", oracle_);
  Dir("open", 0, 0777);
  Dir("open/19c", oracle_, 0755);
  Dir("open/19c/bin", oracle_, 0755);
  Program("open/19c/bin/oracle", oracle_);
  Dir("sticky", 0, 01777);
  Dir("sticky/19c", oracle_, 0755);
  Dir("sticky/19c/bin", oracle_, 0755);
  Program("sticky/19c/bin/oracle", oracle_);
  Dir("nobin", oracle_, 0755);
  Dir("linkbin", oracle_, 0755);
  Dir("linkbin/bin", oracle_, 0755);
  ASSERT_EQ(0, symlink(dir_.File("base/19c/bin/oracle").c_str(),
                       dir_.File("linkbin/bin/oracle").c_str()));
  ASSERT_EQ(0, symlink(dir_.File("base/19c").c_str(), dir_.File("link").c_str()));

  struct Case {
    std::string home;
    int rc;
    bool owner_known;
    std::string reason;  // part of it
  } cases[] = {
      {dir_.File("base/19c"), 0, true, ""},
      {dir_.File("base/19c/"), 0, true, ""},
      {dir_.File("sticky/19c"), 0, true, ""},
      {dir_.File("open/19c"), -EPERM, false, "open is writable by others"},
      {dir_.File("link"), -EPERM, false, "link is a symbolic link"},
      {dir_.File("link/"), -EPERM, false, "link is a symbolic link"},
      {dir_.File("nobin"), 0, false, ""},
      {dir_.File("linkbin"), 0, false, ""},  // its bin/oracle is a link
      {dir_.File("base/19c/bin/oracle"), -ENOTDIR, false, "is not a directory"},
      {"relative/home", -EINVAL, false, "not an absolute path"},
  };
  HostTrustImpl trust;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    bool owner_known = !c.owner_known;
    uid_t owner = 12345;
    std::string reason;
    EXPECT_EQ(c.rc, trust.CheckHome(c.home, &owner_known, &owner, &reason)) << reason;
    EXPECT_EQ(c.owner_known, owner_known);
    if (c.owner_known) {
      EXPECT_EQ(oracle_, owner);
    }
    EXPECT_NE(std::string::npos, reason.find(c.reason)) << reason;
  }

  // oratab: the Oracle user's, group-writable, is fine; writable by others
  // or reached through a link is not.
  const std::string oratab = dir_.File("base/oratab");
  ASSERT_TRUE(testing_kit::WriteWholeFile(oratab, "ORCL:/u01/db:N\n"));
  ASSERT_EQ(0, chown(oratab.c_str(), oracle_, static_cast<gid_t>(-1)));
  ASSERT_EQ(0, chmod(oratab.c_str(), 0664));
  std::string reason;
  EXPECT_EQ(0, trust.CheckWritableOnlyByOwners(oratab, &reason)) << reason;
  ASSERT_EQ(0, chmod(oratab.c_str(), 0666));
  EXPECT_EQ(-EPERM, trust.CheckWritableOnlyByOwners(oratab, &reason));
  ASSERT_EQ(0, chmod(oratab.c_str(), 0664));
  EXPECT_EQ(-EPERM, trust.CheckWritableOnlyByOwners(dir_.File("link/../oratab"), &reason));
  EXPECT_NE(std::string::npos, reason.find("symbolic link")) << reason;
}

TEST_F(OracleTrustTest, AProcessCountsOnlyWhenItRunsTheProgramItClaimsAsItsOwner) {
  Dir("home", oracle_, 0755);
  Dir("home/bin", oracle_, 0755);
  const std::string oracle = Program("home/bin/oracle", oracle_);
  Dir("rootbin", 0, 0755);
  const std::string daemon = Program("rootbin/ohasd.bin", 0);
  ASSERT_EQ(0, symlink(oracle.c_str(), dir_.File("home/bin/oracle_link").c_str()));

  const pid_t pmon = Start(oracle, "ora_pmon_ORCL", testing_kit::kOracleUser);
  const pid_t borrowed = Start(oracle, "ora_pmon_BORROW", testing_kit::kPlainUser);
  const pid_t spoof = Start("/bin/sleep", "ora_pmon_SPOOF", testing_kit::kOracleUser);
  const pid_t root_daemon = Start(daemon, daemon, nullptr);
  const pid_t user_daemon = Start(oracle, daemon, testing_kit::kOracleUser);
  // Root's program set-user-ID, started by the Oracle user: effective uid 0,
  // real uid the user's.
  const std::string setuid_daemon = Program("rootbin/crsd.bin", 0);
  ASSERT_EQ(0, chmod(setuid_daemon.c_str(), 04755));
  const pid_t setuid_run = Start(setuid_daemon, setuid_daemon, testing_kit::kOracleUser);
  ASSERT_GT(pmon, 0);
  ASSERT_GT(borrowed, 0);
  ASSERT_GT(spoof, 0);
  ASSERT_GT(root_daemon, 0);
  ASSERT_GT(user_daemon, 0);
  ASSERT_GT(setuid_run, 0);
  pid_t gone = Start("/bin/true", "true", nullptr);
  started_.pop_back();
  ASSERT_EQ(gone, waitpid(gone, nullptr, 0));

  struct Case {
    const char* name;
    pid_t pid;
    std::string program;
    bool as_root;
    bool counts;
    bool owner_known;
    uid_t owner;
    std::string reason;
  } cases[] = {
      {"pmon of the owner", pmon, oracle, false, true, true, oracle_, ""},
      {"trailing slash of the home dropped", pmon, OracleProgramOf(dir_.File("home/")), false,
       true, true, oracle_, ""},
      {"another user runs it", borrowed, oracle, false, false, true, plain_,
       "runs as " + std::string(testing_kit::kPlainUser)},
      {"a name and nothing else", spoof, oracle, false, false, true, oracle_,
       "its executable is not " + oracle},
      {"program given by a link", pmon, dir_.File("home/bin/oracle_link"), false, false, true,
       oracle_, "is not a regular file"},
      {"root daemon", root_daemon, daemon, true, true, true, 0, ""},
      {"daemon of a user", user_daemon, oracle, true, false, true, oracle_, "not as root"},
      {"root's set-user-ID program run by a user", setuid_run, setuid_daemon, true, false, true,
       oracle_,
       "runs as " + std::string(testing_kit::kOracleUser) + " (uid " + std::to_string(oracle_) +
           ") (effective root (uid 0)), not as root"},
      {"owner lookup only", pmon, "", false, false, true, oracle_, "names no program"},
      {"relative program", pmon, "home/bin/oracle", false, false, true, oracle_,
       "not an absolute path"},
      {"gone", gone, oracle, false, false, false, 0, "cannot be read"},
  };
  HostTrustImpl trust;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessVerdict verdict = trust.CheckProcess(c.pid, c.program, c.as_root);
    EXPECT_EQ(c.counts, verdict.counts) << verdict.reason;
    EXPECT_EQ(c.owner_known, verdict.owner_known);
    if (c.owner_known) {
      EXPECT_EQ(c.owner, verdict.owner);
    }
    EXPECT_NE(std::string::npos, verdict.reason.find(c.reason)) << verdict.reason;
  }
}

}  // namespace
}  // namespace oracle
