// Who may run a program found in a place another user controls: the
// descriptor walk of utils/trusted_path.h and the runners that switch to the
// program's owner (RunArgvAs, RunProgramFromUntrustedPath). Needs root: the
// fixtures are owned by the suite's throwaway users.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/common.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "utils/child_io.h"
#include "utils/identity.h"
#include "utils/tests/log_capture.h"
#include "utils/trusted_path.h"

namespace platform {
namespace {

using testing_kit::GidOf;
using testing_kit::TempDir;
using testing_kit::UidOf;

class UntrustedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testing_kit::EnsureTestUsers();
    if (!why.empty()) GTEST_SKIP() << why;
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
    oracle_ = UidOf(testing_kit::kOracleUser);
    plain_ = UidOf(testing_kit::kPlainUser);
  }

  // A directory below the test's own, owned and moded as given.
  std::string Dir(const std::string& rel, uid_t owner, mode_t mode,
                  gid_t group = static_cast<gid_t>(-1)) {
    const std::string path = dir_.File(rel);
    EXPECT_EQ(0, mkdir(path.c_str(), 0700)) << path;
    EXPECT_EQ(0, chown(path.c_str(), owner, group));
    EXPECT_EQ(0, chmod(path.c_str(), mode));
    return path;
  }

  // A shell script that prints its real uid, gid, groups and HOME.
  std::string Program(const std::string& rel, uid_t owner, mode_t mode = 0755,
                      gid_t group = static_cast<gid_t>(-1)) {
    const std::string path = dir_.File(rel);
    EXPECT_TRUE(testing_kit::WriteWholeFile(
        path, "#!/bin/sh\necho \"$(id -ru) $(id -rg) [$(id -G)] $HOME $VLM_EXTRA\"\n"));
    EXPECT_EQ(0, chown(path.c_str(), owner, group));
    EXPECT_EQ(0, chmod(path.c_str(), mode));
    return path;
  }

  // Access ACL entries (setfacl's form, "u:vlmuser:rwx,m::rwx") added to rel.
  void Acl(const std::string& rel, const std::string& entries) {
    const std::string command =
        "setfacl -m " + ShellQuote(entries) + " " + ShellQuote(dir_.File(rel));
    EXPECT_EQ(0, std::system(command.c_str())) << rel;
  }

  TempDir dir_;
  uid_t oracle_ = 0;
  uid_t plain_ = 0;
};

TEST_F(UntrustedPathTest, RootOnlyWalkChecksEveryComponentOnItsDescriptor) {
  Dir("root", 0, 0755);
  Dir("root/sub", 0, 0755);
  Dir("user", plain_, 0755);
  Dir("user/sub", 0, 0755);
  Dir("groupw", 0, 0775);
  Dir("worldw", 0, 0777);
  Dir("sticky", 0, 01777);
  Dir("sticky/sub", 0, 0755);
  Dir("usersticky", plain_, 01777);
  ASSERT_EQ(0, symlink(dir_.File("root/sub").c_str(), dir_.File("link_ok").c_str()));
  ASSERT_EQ(0, symlink("user/sub", dir_.File("link_user").c_str()));
  ASSERT_EQ(0, symlink("loop", dir_.File("loop").c_str()));
  Program("root/sub/prog", 0);
  Program("user/sub/prog", 0);
  // With an access ACL the mode's group bits are the mask: a mask granting
  // write over an owning-group entry r-x and no named writer leaves the
  // directory root's alone; a named writer does not.
  Dir("aclmask", 0, 0755);
  Acl("aclmask", "u:daemon:r-x,m::rwx");
  Dir("acluser", 0, 0755);
  Acl("acluser", std::string("u:") + testing_kit::kPlainUser + ":rwx");

  struct Case {
    std::string path;
    int rc;
    std::string reason;  // part of the reason of a failure
  } cases[] = {
      {dir_.File("root/sub/prog"), 0, ""},
      {dir_.File("root/sub/prog/"), -ENOTDIR, "not a directory"},
      {dir_.File("root/sub/prog/."), -ENOTDIR, "not a directory"},
      {dir_.File("root/./sub/../sub/prog"), 0, ""},
      {dir_.File("link_ok/prog"), 0, ""},
      {dir_.File("sticky/sub"), 0, ""},
      {dir_.File("user/sub/prog"), -EPERM, "user is owned by uid " + std::to_string(plain_)},
      {dir_.File("link_user/prog"), -EPERM, "owned by uid"},
      {dir_.File("groupw"), -EPERM, "writable by its group"},
      {dir_.File("aclmask"), 0, ""},
      {dir_.File("acluser"), -EPERM,
       "acluser is writable by uid " + std::to_string(plain_) + " through its ACL"},
      {dir_.File("worldw"), -EPERM, "writable by others"},
      {dir_.File("usersticky"), -EPERM, "owned by uid"},
      {dir_.File("loop/x"), -ELOOP, "too many symbolic links"},
      {dir_.File("missing"), -ENOENT, "cannot open"},
      {"relative/path", -EINVAL, "not an absolute path"},
  };
  for (const Case& c : cases) {
    utils::PathTrustResult result;
    EXPECT_EQ(c.rc, utils::CheckRootOnlyPath(c.path, &result)) << c.path << ": " << result.reason;
    EXPECT_NE(std::string::npos, result.reason.find(c.reason)) << c.path << ": " << result.reason;
  }
  utils::PathTrustResult result;
  ASSERT_EQ(0, utils::CheckRootOnlyPath(dir_.File("link_ok/prog"), &result));
  EXPECT_EQ(dir_.File("root/sub/prog"), result.resolved);
  EXPECT_TRUE(S_ISREG(result.final_stat.st_mode));

  // Policies other callers need: any owner, groups may write, no links.
  utils::PathTrustPolicy home_rule;
  home_rule.group_writable_ok = true;
  home_rule.follow_links = false;
  EXPECT_EQ(0, utils::CheckPathTrust(dir_.File("groupw"), home_rule, &result)) << result.reason;
  EXPECT_EQ(0, utils::CheckPathTrust(dir_.File("user/sub/prog"), home_rule, &result));
  EXPECT_EQ(-EPERM, utils::CheckPathTrust(dir_.File("link_ok/prog"), home_rule, &result));
  EXPECT_NE(std::string::npos, result.reason.find("is a symbolic link")) << result.reason;
  EXPECT_EQ(-EPERM, utils::CheckPathTrust(dir_.File("worldw"), home_rule, &result));
}

TEST_F(UntrustedPathTest, ProgramRunsAsRootItsOwnerOrNotAtAll) {
  const gid_t oinstall = GidOf("oinstall");
  const gid_t dba = GidOf("dba");
  const gid_t plain_group = GidOf(testing_kit::kPlainUser);
  Dir("root", 0, 0755);
  Dir("ora", oracle_, 0775, oinstall);  // Oracle's documented base: oracle:oinstall 775
  Dir("ora/dba", oracle_, 0775, dba);   // a supplementary group of the owner
  Dir("ora/users", oracle_, 0775, plain_group);
  Dir("plain", plain_, 0755);
  Dir("worldw", oracle_, 0777);
  Program("root/tool", 0);
  Program("ora/tool", oracle_);
  Program("ora/roottool", 0);
  Program("ora/dba/tool", oracle_);
  Program("ora/users/tool", oracle_);
  Program("ora/usertool", oracle_, 0775, plain_group);  // -rwxrwxr-x vlmoracle vlmuser
  Program("ora/dbatool", oracle_, 0775, dba);
  Program("plain/oratool", oracle_);
  Program("worldw/tool", oracle_);
  Program("root/noexec", 0, 0644);
  // Access ACLs: write for the plain user, or for the owner's group dba.
  Program("ora/acltool", oracle_, 0755, oinstall);
  Program("ora/acldbatool", oracle_, 0755, oinstall);
  const auto acl = [&](const std::string& rel, const std::string& entry) {
    EXPECT_EQ(0, std::system(("setfacl -m " + entry + " " + ShellQuote(dir_.File(rel))).c_str()));
  };
  acl("ora/acltool", std::string("u:") + testing_kit::kPlainUser + ":rwx");
  acl("ora/acldbatool", "g:dba:rwx");
  // Root's directories on which the administrator granted write by ACL:
  // to the Oracle user, to its group dba (owning-group entry r-x both), or
  // to a third user, whom root must not let replace root's program.
  Dir("rootacl", 0, 0755);
  Acl("rootacl", std::string("u:") + testing_kit::kOracleUser + ":rwx");
  Program("rootacl/tool", oracle_);
  Dir("rootdba", 0, 0755);
  Acl("rootdba", "g:dba:rwx");
  Program("rootdba/tool", oracle_);
  Dir("rootplain", 0, 0755);
  Acl("rootplain", std::string("u:") + testing_kit::kPlainUser + ":rwx");
  Program("rootplain/tool", 0);

  struct Case {
    std::string path;
    utils::ProgramRunner runner;
    uid_t owner;
    std::string reason;  // part of it
  } cases[] = {
      {dir_.File("root/tool"), utils::ProgramRunner::kRoot, 0, ""},
      {dir_.File("ora/tool"), utils::ProgramRunner::kOwner, oracle_, "ora is owned by uid"},
      {dir_.File("ora/dba/tool"), utils::ProgramRunner::kOwner, oracle_, ""},
      {dir_.File("ora/dbatool"), utils::ProgramRunner::kOwner, oracle_, ""},
      // Writable by a group the owner is not in: that group's members could
      // make the owner run anything.
      {dir_.File("ora/users/tool"), utils::ProgramRunner::kRefused, oracle_,
       "ora/users is writable by its group " + std::string(testing_kit::kPlainUser)},
      {dir_.File("ora/usertool"), utils::ProgramRunner::kRefused, oracle_,
       "ora/usertool is writable by its group " + std::string(testing_kit::kPlainUser)},
      // Root's file where the Oracle user can swap it: neither as root nor as
      // "its owner".
      {dir_.File("ora/roottool"), utils::ProgramRunner::kRefused, 0, ""},
      // The Oracle user's file in a directory another user controls.
      {dir_.File("plain/oratool"), utils::ProgramRunner::kRefused, oracle_, "owned by uid"},
      {dir_.File("worldw/tool"), utils::ProgramRunner::kRefused, oracle_, "writable by others"},
      {dir_.File("root/noexec"), utils::ProgramRunner::kRefused, 0, ""},
      {dir_.File("root"), utils::ProgramRunner::kRefused, 0, ""},
      {dir_.File("ora/acltool"), utils::ProgramRunner::kRefused, oracle_,
       "ora/acltool is writable by uid " + std::to_string(plain_) + " through its ACL"},
      {dir_.File("ora/acldbatool"), utils::ProgramRunner::kOwner, oracle_, ""},
      {dir_.File("rootacl/tool"), utils::ProgramRunner::kOwner, oracle_,
       "rootacl is writable by uid " + std::to_string(oracle_) + " through its ACL"},
      {dir_.File("rootdba/tool"), utils::ProgramRunner::kOwner, oracle_,
       "rootdba is writable by the group dba"},
      {dir_.File("rootplain/tool"), utils::ProgramRunner::kRefused, 0,
       "rootplain is writable by uid " + std::to_string(plain_) + " through its ACL"},
  };
  for (const Case& c : cases) {
    const utils::ProgramDecision d = utils::DecideProgramRunner(c.path);
    EXPECT_EQ(static_cast<int>(c.runner), static_cast<int>(d.runner)) << c.path << ": " << d.reason;
    if (c.runner == utils::ProgramRunner::kOwner) {
      EXPECT_EQ(c.owner, d.owner) << c.path;
    }
    if (d.runner != utils::ProgramRunner::kRoot) {
      EXPECT_FALSE(d.reason.empty()) << c.path;
    }
    EXPECT_NE(std::string::npos, d.reason.find(c.reason)) << c.path << ": " << d.reason;
  }

  // What actually runs, and as whom.
  int status = -1;
  std::string out;
  uid_t ran_as = 1;
  ASSERT_EQ(0, RunProgramFromUntrustedPath({dir_.File("root/tool")}, {"VLM_EXTRA=x"}, 10, &status,
                                           &out, &ran_as));
  EXPECT_EQ(0, status);
  EXPECT_EQ(0u, ran_as);
  EXPECT_EQ(0u, out.rfind("0 0 ", 0)) << out;
  EXPECT_NE(std::string::npos, out.find(" x\n")) << out;

  out.clear();
  ASSERT_EQ(0, RunProgramFromUntrustedPath({dir_.File("ora/tool")}, {"VLM_EXTRA=y"}, 10, &status,
                                           &out, &ran_as));
  EXPECT_EQ(oracle_, ran_as);
  const std::string ids = std::to_string(oracle_) + " " + std::to_string(GidOf("oinstall"));
  EXPECT_EQ(0u, out.rfind(ids + " [", 0)) << out;
  EXPECT_NE(std::string::npos, out.find(std::to_string(GidOf("dba")))) << out;
  EXPECT_EQ(std::string::npos, out.find("[0 ")) << out;
  EXPECT_EQ(std::string::npos, out.find(" 0]")) << out;
  EXPECT_NE(std::string::npos, out.find("] /home/vlmoracle y\n")) << out;

  out = "kept";
  EXPECT_EQ(-EPERM, RunProgramFromUntrustedPath({dir_.File("ora/roottool")}, {}, 10, &status,
                                                &out, &ran_as));
  EXPECT_EQ("kept", out);

  // With a user to run as otherwise, what may not run as root runs as that
  // user, whoever owns it; root's own path still runs as root.
  utils::Identity oracle;
  std::string why;
  ASSERT_EQ(0, utils::ResolveIdentity(testing_kit::kOracleUser, false, &oracle, &why)) << why;
  for (const char* tool : {"ora/roottool", "ora/tool"}) {
    out.clear();
    ASSERT_EQ(0, RunProgramFromUntrustedPath({dir_.File(tool)}, {"VLM_EXTRA=z"}, 10, &status,
                                             &out, &ran_as, &oracle));
    EXPECT_EQ(oracle_, ran_as) << tool;
    EXPECT_EQ(0u, out.rfind(std::to_string(oracle_) + " ", 0)) << out;
    EXPECT_NE(std::string::npos, out.find("] /home/vlmoracle z\n")) << out;
  }
  ASSERT_EQ(0, RunProgramFromUntrustedPath({dir_.File("root/tool")}, {}, 10, &status, &out,
                                           &ran_as, &oracle));
  EXPECT_EQ(0u, ran_as);

  // That user only when no one else can change the path: a root
  // installation below a directory a plain user's group may write (its
  // tool swapped by that user) runs neither as root nor as the Db2 owner;
  // the owner's own installation does.
  utils::Identity db2;
  ASSERT_EQ(0, utils::ResolveIdentity(testing_kit::kDb2User, false, &db2, &why)) << why;
  Dir("opt", 0, 0775, plain_group);
  Program("opt/db2ilist", plain_);
  Program("opt/db2ls", 0);
  Dir("sqllib", db2.uid, 0755);
  Program("sqllib/db2ilist", db2.uid);
  // The Db2 owner's program in root's directory that grants it write by
  // ACL runs as that owner; root's, below root's directory that grants a
  // third user write, does not run.
  Dir("db2acl", 0, 0755);
  Acl("db2acl", std::string("u:") + testing_kit::kDb2User + ":rwx");
  Program("db2acl/db2ls", db2.uid);
  testing_kit::LogCapture logs;
  for (const char* tool : {"opt/db2ilist", "opt/db2ls", "ora/users/tool", "rootplain/tool"}) {
    out = "kept";
    EXPECT_EQ(-EPERM, RunProgramFromUntrustedPath({dir_.File(tool)}, {}, 10, &status, &out,
                                                  &ran_as, &db2))
        << tool;
    EXPECT_EQ("kept", out);
  }
  bool named = false;
  for (const std::string& line : logs.Messages(google::GLOG_WARNING)) {
    named = named || (line.find("Not running " + dir_.File("opt/db2ls") + " as " + db2.name) !=
                          std::string::npos &&
                      line.find("opt is writable by its group " +
                                std::string(testing_kit::kPlainUser)) != std::string::npos);
  }
  EXPECT_TRUE(named);
  for (const char* tool : {"sqllib/db2ilist", "db2acl/db2ls"}) {
    out.clear();
    ran_as = 1;
    ASSERT_EQ(0, RunProgramFromUntrustedPath({dir_.File(tool)}, {}, 10, &status, &out, &ran_as,
                                             &db2))
        << tool;
    EXPECT_EQ(db2.uid, ran_as) << tool;
    EXPECT_EQ(0u, out.rfind(std::to_string(db2.uid) + " ", 0)) << out;
  }
  out = "kept";
  EXPECT_EQ(-EPERM, RunProgramFromUntrustedPath({dir_.File("rootplain/tool")}, {}, 10, &status,
                                                &out, &ran_as));
  EXPECT_EQ("kept", out);
}

// A check's deadline is on the processor time of the thread that checks:
// sleeping, or other threads keeping every core busy, does not spend it;
// the check's own work does, and so do its units.
TEST(WalkBudgetTest, SpentByItsUnitsOrByItsThreadsProcessorTime) {
  utils::WalkBudget units(10);
  EXPECT_TRUE(units.Charge(10));
  EXPECT_FALSE(units.Charge(1));
  EXPECT_TRUE(units.spent());
  EXPECT_FALSE(units.out_of_time());
  EXPECT_EQ("the 10 steps", units.Exceeded());

  utils::WalkBudget timed(utils::WalkBudget::kUnits, std::chrono::milliseconds(50));
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  const unsigned cores = std::max(1u, std::min(64u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < cores; ++i) {
    busy.emplace_back([&stop] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!stop.load() && std::chrono::steady_clock::now() < end) {
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  for (std::thread& t : busy) t.join();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(timed.Charge(1)) << i;
  const auto start = utils::WalkBudget::ThreadCpuNow();
  bool charged = true;
  while (charged && utils::WalkBudget::ThreadCpuNow() - start < std::chrono::seconds(2)) {
    charged = timed.Charge(1);
  }
  EXPECT_FALSE(charged);
  EXPECT_TRUE(timed.out_of_time());
  EXPECT_FALSE(timed.Charge(0));
  EXPECT_EQ("the 50 ms of processor time", timed.Exceeded());
}

// A child run as another user works in "/", not in the agent's directory,
// even where that is below a directory only root may enter.
TEST_F(UntrustedPathTest, ChildAsAnotherUserWorksInTheRootDirectory) {
  Dir("private", 0, 0700);
  const std::string work = Dir("private/work", 0, 0755);
  ASSERT_TRUE(testing_kit::WriteWholeFile(work + "/notes", "root's notes\n"));
  ASSERT_EQ(0, chmod((work + "/notes").c_str(), 0644));
  utils::Identity db2;
  std::string why;
  ASSERT_EQ(0, utils::ResolveIdentity(testing_kit::kDb2User, false, &db2, &why)) << why;
  const std::vector<std::string> env = utils::IdentityEnvironment(db2);
  char saved[4096];
  ASSERT_NE(nullptr, getcwd(saved, sizeof(saved)));
  ASSERT_EQ(0, chdir(work.c_str()));
  int status = -1;
  std::string out;
  const int rc = RunArgvAs(&db2, &env, 10,
                           {"/bin/sh", "-c", "pwd; cat notes 2>/dev/null || echo unreadable"},
                           &status, &out);
  ASSERT_EQ(0, chdir(saved));
  ASSERT_EQ(0, rc);
  EXPECT_EQ("/\nunreadable\n", out);
}

TEST_F(UntrustedPathTest, IdentitySwitchDropsRootForGoodAndTimeOutsBindStoppedChildren) {
  utils::Identity oracle;
  std::string why;
  ASSERT_EQ(0, utils::ResolveIdentity(testing_kit::kOracleUser, false, &oracle, &why)) << why;
  EXPECT_EQ(oracle_, oracle.uid);
  EXPECT_EQ(-EPERM, utils::ResolveIdentity("root", false, &oracle, &why));
  EXPECT_EQ(-EINVAL, utils::ResolveIdentity("-oracle", false, &oracle, &why));
  EXPECT_EQ(-ENOENT, utils::ResolveIdentity("vlm-no-such-user", false, &oracle, &why));
  ASSERT_EQ(0, utils::ResolveIdentity(testing_kit::kOracleUser, false, &oracle, &why));

  // The child runs with the user's real, effective, saved and file-system
  // uids, and only the environment it was given.
  const std::vector<std::string> env = utils::IdentityEnvironment(oracle);
  int status = -1;
  std::string out;
  ASSERT_EQ(0, RunArgvAs(&oracle, &env, 10,
                         {"/bin/sh", "-c", "grep ^Uid: /proc/self/status; echo $PATH"}, &status,
                         &out));
  const std::string u = std::to_string(oracle_);
  EXPECT_EQ("Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\n/usr/bin:/bin\n", out);

  // A child that stops itself does not stop the clock; what it started goes
  // with its process group.
  TempDir marks;
  ASSERT_EQ(0, chmod(marks.path().c_str(), 0777));
  const std::string pid_file = marks.File("grandchild");
  const auto start = std::chrono::steady_clock::now();
  out.clear();
  EXPECT_EQ(-ETIMEDOUT, RunArgvAs(&oracle, &env, 1,
                                  {"/bin/sh", "-c",
                                   "trap '' TERM; sleep 30 & echo $! > " + pid_file +
                                       "; kill -STOP $$"},
                                  &status, &out));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(took, 5.0);
  // Output is bounded: a child that never stops printing is stopped.
  out.clear();
  EXPECT_EQ(-EFBIG, RunArgvAs(&oracle, &env, 60, {"/usr/bin/yes"}, &status, &out));
  EXPECT_LE(out.size(), kMaxRunOutputBytes);

  std::string pid_text;
  ASSERT_TRUE(testing_kit::ReadWholeFile(pid_file, &pid_text));
  const std::string proc = "/proc/" + std::to_string(std::stoi(pid_text)) + "/stat";
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {  // init reaps it; at most 3 s
    std::string stat;
    gone = !testing_kit::ReadWholeFile(proc, &stat) || stat.find(") Z ") != std::string::npos;
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone) << "the sleep started by the child is still running";
}

// Field 6 of /proc/<pid>/stat: the session.
std::string SessionOf(const std::string& pid) {
  std::string stat;
  if (!testing_kit::ReadWholeFile("/proc/" + pid + "/stat", &stat)) return "?";
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 6; ++i) fields >> field;
  return field;
}

// A child run as another user leaves root's session and holds none of
// root's descriptors: not its terminal, not the log on descriptor 2.
TEST_F(UntrustedPathTest, ChildAsAnotherUserHasASessionOfItsOwnAndNoneOfRootsStreams) {
  utils::Identity oracle;
  std::string why;
  ASSERT_EQ(0, utils::ResolveIdentity(testing_kit::kOracleUser, false, &oracle, &why)) << why;
  const std::vector<std::string> env = utils::IdentityEnvironment(oracle);
  TempDir logs;
  const std::string log = logs.File("agent.log");
  ASSERT_TRUE(testing_kit::WriteWholeFile(log, "root's own line\n"));
  ASSERT_EQ(0, chmod(log.c_str(), 0600));

  const std::string script =
      "echo sid=$(cut -d' ' -f6 /proc/self/stat); echo err=$(readlink /proc/self/fd/2); "
      "if head -c 1 <&2 >/dev/null 2>&1; then echo read=ok; else echo read=fails; fi; "
      "echo to-stderr >&2; printf 'bell\\a\\rforged\\n' >&2";
  testing_kit::LogCapture captured;
  int status = -1;
  std::string out;
  int rc;
  {
    // The agent's descriptor 2 on a root-only file, open for reading too.
    testing_kit::StderrOnFile on_log(log);
    ASSERT_TRUE(on_log.ok());
    rc = RunArgvAs(&oracle, &env, 10, {"/bin/sh", "-c", script}, &status, &out);
  }
  ASSERT_EQ(0, rc);
  EXPECT_EQ(0, status);
  const std::string sid = out.substr(0, out.find('\n'));
  EXPECT_NE("sid=" + SessionOf("self"), sid) << out;
  EXPECT_NE(std::string::npos, out.find("\nerr=pipe:[")) << out;
  EXPECT_NE(std::string::npos, out.find("\nread=fails\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("to-stderr")) << out;
  std::string text;
  ASSERT_TRUE(testing_kit::ReadWholeFile(log, &text));
  EXPECT_EQ(std::string::npos, text.find("\nto-stderr")) << text;
  // Its standard error is logged, a line each, naming the program.
  std::vector<std::string> lines;
  for (const std::string& line : captured.Messages(google::GLOG_INFO)) {
    if (line.find("/bin/sh") != std::string::npos &&
        line.find("on standard error") != std::string::npos) {
      lines.push_back(line.substr(line.find("on standard error")));
    }
  }
  EXPECT_EQ((std::vector<std::string>{"on standard error: to-stderr",
                                      "on standard error: bell??forged"}),
            lines);

  // Standard error is bounded as standard output is.
  const auto start = std::chrono::steady_clock::now();
  out = "kept";
  EXPECT_EQ(-EFBIG, RunArgvAs(&oracle, &env, 60,
                              {"/bin/sh", "-c",
                               "echo parsed; head -c 209715200 /dev/zero >&2; echo more"},
                              &status, &out));
  EXPECT_EQ("kept", out);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 30.0);
}

TEST_F(UntrustedPathTest, StartedChildTalksOverTheCallersDescriptorsAsTheUser) {
  utils::Identity oracle;
  std::string why;
  ASSERT_EQ(0, utils::ResolveIdentity(testing_kit::kOracleUser, false, &oracle, &why)) << why;
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  int extra[2];
  ASSERT_EQ(0, pipe2(extra, O_CLOEXEC));
  const std::vector<std::string> env = utils::IdentityEnvironment(oracle);
  std::vector<char*> envp = utils::EnvironmentPointers(env);
  utils::ChildSpec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", "id -ru >&" + std::to_string(extra[1]) + "; exec cat"};
  spec.env = &envp;
  spec.identity = &oracle;
  spec.own_group = true;
  spec.stdin_fd = pair[1];
  spec.stdout_fd = pair[1];
  const utils::ChildStart started = utils::StartChild(spec, &extra[1], 1);
  ASSERT_EQ(0, started.start_error);
  ASSERT_GT(started.pid, 0);
  close(pair[1]);
  close(extra[1]);
  char buf[64] = {};
  ASSERT_GT(read(extra[0], buf, sizeof(buf) - 1), 0);
  EXPECT_EQ(std::to_string(oracle_) + "\n", buf);
  ASSERT_EQ(5, write(pair[0], "hello", 5));
  shutdown(pair[0], SHUT_WR);
  std::string echoed;
  ssize_t n;
  while ((n = read(pair[0], buf, sizeof(buf))) > 0) echoed.append(buf, static_cast<size_t>(n));
  EXPECT_EQ("hello", echoed);
  int status = 0;
  ASSERT_EQ(started.pid, waitpid(started.pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(pair[0]);
  close(extra[0]);

  // A program that cannot be executed is reported, and nothing is left to reap.
  spec.path = "/nonexistent/program";
  spec.stdin_fd = spec.stdout_fd = -1;
  const utils::ChildStart failed = utils::StartChild(spec);
  EXPECT_EQ(ENOENT, failed.start_error);
  EXPECT_EQ(-1, failed.pid);
}

}  // namespace
}  // namespace platform
