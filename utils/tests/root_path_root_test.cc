// The path routine of root's file operations: which links on the way it
// follows (by who owns the link, its directory and what it reaches, and who
// could have changed the directories before it), the magic links of /proc,
// the one openat2 of a path without links, the directory kept within a bulk
// scope, and the walked calls acting relative to the directory reached.
// Needs root (links and directories are given to the test users).

#include "utils/root_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/account_files.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "utils/account_db.h"
#include "utils/root_path_ops.h"
#include "utils/tests/log_capture.h"
#include "utils/tests/recording_posix.h"

namespace utils {
namespace {

using testing_kit::RecordingPosix;
using testing_kit::TempDir;

class RootPathTest : public ::testing::Test {
 protected:

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string why = testing_kit::EnsureTestUsers();
    if (!why.empty()) GTEST_SKIP() << why;
    user_ = testing_kit::UidOf(testing_kit::kPlainUser);
    group_ = testing_kit::GidOf(testing_kit::kPlainUser);
    if (group_ == static_cast<gid_t>(-1)) group_ = 100;
    // home: the user's; home/own: the user's; etc: root's alone, holding
    // root's secret.
    Dir("home", 0755, user_);
    Dir("home/own", 0755, user_);
    Dir("etc", 0700, 0);
    ASSERT_TRUE(testing_kit::WriteWholeFile(At("etc/secret"), "root only"));
    ASSERT_TRUE(testing_kit::WriteWholeFile(At("home/own/mine"), "the user's"));
    ASSERT_EQ(0, ::chown(At("home/own/mine").c_str(), user_, group_));
    // The machine's users and groups, and groups of the test's own: xteam,
    // which root shares with the user; oinst, which no one is in; oinst2,
    // which holds a second user.
    accounts_ = std::make_unique<testing_kit::AccountFiles>(At("accounts"), true);
    xteam_ = accounts_->UnusedGid();
    oinst_ = accounts_->UnusedGid();
    oinst2_ = accounts_->UnusedGid();
    accounts_->AddGroup("xteam", xteam_, std::string("root,") + testing_kit::kPlainUser);
    accounts_->AddGroup("oinst", oinst_);
    accounts_->AddGroup("oinst2", oinst2_, testing_kit::kDb2User);
    ASSERT_EQ("", accounts_->Write());
    AccountSources sources;
    sources.passwd = accounts_->passwd();
    sources.group = accounts_->group();
    sources.gshadow = accounts_->gshadow();
    sources.shadow = accounts_->shadow();
    sources.nsswitch = accounts_->nsswitch();
    scoped_accounts_ = std::make_unique<ScopedAccountSources>(sources);
  }

  std::string At(const std::string& name) const { return tmp_.File(name); }
  // A directory of owner's, of group (by default root's or the plain
  // user's group).
  void Dir(const std::string& name, mode_t mode, uid_t owner, gid_t group = ~0u) {
    if (group == ~0u) group = owner == 0 ? 0 : group_;
    ASSERT_EQ(0, ::mkdir(At(name).c_str(), mode)) << name;
    ASSERT_EQ(0, ::chown(At(name).c_str(), owner, group));
    ASSERT_EQ(0, ::chmod(At(name).c_str(), mode));
  }
  // A link at name to target, owned by owner.
  void Link(const std::string& name, const std::string& target, uid_t owner) {
    ASSERT_EQ(0, ::symlink(target.c_str(), At(name).c_str())) << name;
    ASSERT_EQ(0, ::lchown(At(name).c_str(), owner, owner == 0 ? 0 : group_));
  }

  TempDir tmp_;
  uid_t user_ = 0;
  gid_t group_ = 0;
  std::unique_ptr<testing_kit::AccountFiles> accounts_;
  std::unique_ptr<ScopedAccountSources> scoped_accounts_;
  gid_t xteam_ = 0;
  gid_t oinst_ = 0;
  gid_t oinst2_ = 0;
  RootPosixPtr posix_ = ::filesystem::DefaultPosix();
};

// Every place a link may sit, and whether the routine follows it there: a
// link is followed only when its owner, its directory's owner and everyone
// who could have changed the directories before it are root or the owner of
// what it reaches. A refusal names the link, and the directory that let
// someone else in.
TEST_F(RootPathTest, LinksAreFollowedOnlyWhereTheOwnerOfWhatTheyReachControlsThem) {
  const uid_t second = testing_kit::UidOf(testing_kit::kDb2User);
  const uid_t sap = testing_kit::UidOf(testing_kit::kSapAdminUser);
  const gid_t sapsys = testing_kit::GidOf(testing_kit::kSapGroup);
  ASSERT_NE(~0u, second);
  ASSERT_NE(~0u, sap);
  Dir("rootdir", 0755, 0);
  Dir("groupdir", 0775, 0, group_);  // root's, writable by the user's group
  Dir("sticky", 01777, 0);
  Dir("sticky/rootdir", 0700, 0);            // root's own, in the sticky directory
  Dir("sticky/rootteam", 0770, 0, group_);   // root's, the user's group may write it
  Dir("sticky/userdir", 0700, user_);        // the user's own
  Dir("home/rootsub", 0755, 0);       // root's, made in the user's directory
  Dir("home/upg", 0775, user_);       // the user's, writable by their own group
  Dir("home/shared", 0755, user_);    // the user's, a second user may write
  testing_kit::GrantWriteByAcl(At("home/shared"), second);
  // A SAP HANA administrator's directories, 2775 with their group sapsys,
  // which has another member.
  Dir("sap", 02775, sap, sapsys);
  Dir("sap/data", 02775, sap, sapsys);
  ASSERT_TRUE(testing_kit::WriteWholeFile(At("sap/data/f"), "sap's"));
  // The administrator's directory whose owning group is root (r-x) and
  // which sapsys may write through a named ACL entry.
  Dir("sapacl", 0755, sap, 0);
  testing_kit::GrantGroupWriteByAcl(At("sapacl"), sapsys);
  Dir("sapacl/own", 0755, sap, sapsys);
  ASSERT_TRUE(testing_kit::WriteWholeFile(At("sapacl/own/f"), "sap's"));
  // Root's directory of xteam, which root shares with the user.
  Dir("xteam", 02775, 0, xteam_);
  // Oracle bases of the Oracle user: one of oinst, which no one else is in,
  // and one of oinst2, which holds a second user; the data below a
  // directory of root's.
  const uid_t oracle = testing_kit::UidOf(testing_kit::kOracleUser);
  ASSERT_NE(~0u, oracle);
  Dir("base", 0775, oracle, oinst_);
  Dir("base/19", 0775, oracle, oinst_);
  Dir("base/product", 0775, oracle, oinst_);
  ASSERT_TRUE(testing_kit::WriteWholeFile(At("base/19/f"), "oracle's"));
  Dir("u02", 0755, 0);
  Dir("u02/oradata", 0775, oracle, oinst_);
  ASSERT_TRUE(testing_kit::WriteWholeFile(At("u02/oradata/f"), "oracle's"));
  Dir("gridbase", 0775, oracle, oinst2_);
  // Root's link to the directory holding the homes, and a user's home there.
  Dir("data", 0755, 0);
  Dir("data/homes", 0755, 0);
  Dir("data/homes/u", 0755, user_);
  Dir("data/homes/u/rel", 0755, user_);
  ASSERT_TRUE(testing_kit::WriteWholeFile(At("data/homes/u/rel/mine"), "the user's"));
  const std::string tmp = At("");
  struct Case {
    const char* what;
    std::function<void()> plant;  // makes the link "l" below some directory
    std::string path;             // what is then resolved through it
    bool followed;
    std::string why = "";         // for a refusal: what the ERROR line says after the link
  };
  const std::vector<Case> cases = {
      {"the user's link to root's directory", [&] { Link("home/l", At("etc"), user_); },
       "home/l/secret", false, "someone other than the owner of what it reaches"},
      {"the user's link to the user's own directory", [&] { Link("home/l", At("home/own"), user_); },
       "home/l/mine", true},
      {"root's link in the user's directory to the user's own",
       [&] { Link("home/l", "own", 0); }, "home/l/mine", true},
      {"root's link in the user's directory to root's", [&] { Link("home/l", At("etc"), 0); },
       "home/l/secret", false, "someone other than the owner of what it reaches"},
      {"root's link in root's directory to the user's", [&] { Link("rootdir/l", At("home"), 0); },
       "rootdir/l/own/mine", true},
      {"root's link to the user's home, then the user's link in it to their own",
       [&] {
         Link("rootdir/l", At("home"), 0);
         Link("home/m", "own", user_);
       },
       "rootdir/l/m/mine", true},
      {"root's link in a root-owned directory in the user's directory",
       [&] { Link("home/rootsub/l", At("etc"), 0); }, "home/rootsub/l/secret", false,
       At("home") + " is owned by vlmuser (uid " + std::to_string(user_) +
           "), who could have moved " + At("home/rootsub") + " there"},
      {"root's link in a directory of root's the user's group may write",
       [&] { Link("groupdir/l", At("home"), 0); }, "groupdir/l/own/mine", false,
       At("groupdir") + " is writable by its group vlmuser"},
      {"root's link in a sticky directory to the user's",
       [&] { Link("sticky/l", At("home"), 0); }, "sticky/l/own/mine", false,
       At("sticky") + " is writable by others (sticky), so anyone could have moved " +
           At("sticky/l") + " there"},
      {"root's link in a sticky directory to root's", [&] { Link("sticky/l", At("etc"), 0); },
       "sticky/l/secret", false, "so anyone could have moved"},
      {"the user's link in a sticky directory of root's to root's",
       [&] { Link("sticky/l", At("etc"), user_); }, "sticky/l/secret", false,
       "someone other than the owner"},
      {"root's link in root's own 0700 directory in a sticky directory",
       [&] { Link("sticky/rootdir/l", At("etc"), 0); }, "sticky/rootdir/l/secret", true},
      {"root's link in root's directory in a sticky directory that its group may write",
       [&] { Link("sticky/rootteam/l", At("etc"), 0); }, "sticky/rootteam/l/secret", false,
       At("sticky") + " is writable by others (sticky), so anyone could have moved " +
           At("sticky/rootteam") + " there"},
      {"root's link below the user's own directory in a sticky directory",
       [&] { Link("sticky/userdir/l", At("home/own"), 0); }, "sticky/userdir/l/mine", false,
       "so anyone could have moved " + At("sticky/userdir")},
      {"the user's link in their directory a second user may write",
       [&] { Link("home/shared/l", At("home/own"), user_); }, "home/shared/l/mine", false,
       At("home/shared") + " is writable by db2inst1"},
      {"the user's link in their own group's directory",
       [&] { Link("home/upg/l", At("home/own"), user_); }, "home/upg/l/mine", true},
      {"the administrator's link in their 2775 directory, whose group has a second member",
       [&] {
         ASSERT_EQ(0, ::symlink("data", At("sap/l").c_str()));
         ASSERT_EQ(0, ::lchown(At("sap/l").c_str(), sap, sapsys));
       },
       "sap/l/f", false,
       At("sap") + " is writable by its group sapsys (gid " + std::to_string(sapsys) +
           "), of which "},
      {"the administrator's link in their directory a group with a second member may write "
       "through its ACL",
       [&] {
         ASSERT_EQ(0, ::symlink("own", At("sapacl/l").c_str()));
         ASSERT_EQ(0, ::lchown(At("sapacl/l").c_str(), sap, sapsys));
       },
       "sapacl/l/f", false, At("sapacl") + " is writable through its ACL by the group sapsys"},
      {"root's link in root's directory of a group root shares with the user",
       [&] { Link("xteam/l", At("etc"), 0); }, "xteam/l/secret", false,
       At("xteam") + " is writable by its group gid " + std::to_string(xteam_) +
           ", which is not gid 0"},
      {"a one-owner Oracle base's link to its data below root's directory",
       [&] {
         ASSERT_EQ(0, ::symlink(At("u02/oradata").c_str(), At("base/oradata").c_str()));
         ASSERT_EQ(0, ::lchown(At("base/oradata").c_str(), oracle, oinst_));
       },
       "base/oradata/f", true},
      {"a one-owner Oracle base's product/current",
       [&] {
         ASSERT_EQ(0, ::symlink("../19", At("base/product/current").c_str()));
         ASSERT_EQ(0, ::lchown(At("base/product/current").c_str(), oracle, oinst_));
       },
       "base/product/current/f", true},
      {"an Oracle base whose group holds a second user",
       [&] {
         ASSERT_EQ(0, ::symlink(At("u02/oradata").c_str(), At("gridbase/oradata").c_str()));
         ASSERT_EQ(0, ::lchown(At("gridbase/oradata").c_str(), oracle, oinst2_));
       },
       "gridbase/oradata/f", false, "of which db2inst1 (uid "},
      {"the user's absolute link through root's link to the homes, to their own",
       [&] {
         Link("homes", At("data/homes"), 0);
         Link("data/homes/u/cur", At("homes/u/rel"), user_);
       },
       "homes/u/cur/mine", true},
      {"the same link by the real path of the homes",
       [&] {
         Link("homes", At("data/homes"), 0);
         Link("data/homes/u/cur", At("homes/u/rel"), user_);
       },
       "data/homes/u/cur/mine", true},
      {"the user's absolute link whose text passes a directory a second user may write",
       [&] {
         Link("home/shared/in", At("home/own"), user_);
         Link("home/l", At("home/shared/in"), user_);
       },
       "home/l/mine", false, At("home/shared") + " is writable by db2inst1"},
      {"the user's chain of links ending in root's directory",
       [&] {
         Link("home/m", At("etc"), user_);
         Link("home/l", "m", user_);
       },
       "home/l/secret", false, "someone other than the owner"},
      {"root's link through /proc/self/root to the user's",
       [&] { Link("rootdir/l", "/proc/self/root" + At("home"), 0); }, "rootdir/l/own/mine", false,
       "is a magic link of /proc"},
      {"root's link through /proc/thread-self/cwd",
       [&] { Link("rootdir/l", "/proc/thread-self/cwd", 0); }, "rootdir/l/x", false,
       "is a magic link of /proc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* stale : {"home/l", "home/m", "rootdir/l", "groupdir/l", "sticky/l",
                              "sticky/rootdir/l", "sticky/rootteam/l", "sticky/userdir/l",
                              "home/rootsub/l", "home/upg/l", "home/shared/l", "sap/l",
                              "sapacl/l", "xteam/l", "base/oradata", "base/product/current",
                              "gridbase/oradata", "homes", "data/homes/u/cur",
                              "home/shared/in"}) {
      ::unlink(At(stale).c_str());
    }
    c.plant();
    testing_kit::LogCapture log;
    WalkedParent parent;
    const int r = parent.Resolve(At(c.path), posix_);
    if (c.followed) {
      EXPECT_EQ(0, r);
      struct stat st;
      EXPECT_EQ(0, ::fstatat(parent.dir(), parent.name().c_str(), &st, AT_SYMLINK_NOFOLLOW));
      EXPECT_TRUE(log.Messages(google::GLOG_ERROR).empty());
    } else {
      EXPECT_EQ(-ELOOP, r);
      EXPECT_EQ(ELOOP, errno);
      const std::vector<std::string> errors = log.Messages(google::GLOG_ERROR);
      ASSERT_EQ(1u, errors.size());
      EXPECT_NE(std::string::npos,
                errors[0].find("Refusing " + At(c.path) + ": the symbolic link "))
          << errors[0];
      EXPECT_NE(std::string::npos, errors[0].find(" is owned by ")) << errors[0];
      EXPECT_NE(std::string::npos, errors[0].find(c.why)) << errors[0];
    }
  }
}

// Who gid 0 and the name service let in: root's 2775 directory of gid 0
// is root's while no one else can be in gid 0 (root alone, or RHEL's
// system accounts of gid 0 with their passwords locked), not with the user
// listed in it; a one-owner Oracle base's links are followed under RHEL's
// nsswitch.conf while sssd is not running and while a module it names is
// not installed, and refused once sssd's socket is there (its group, not
// named after its owner, may then hold anyone).
TEST_F(RootPathTest, GidZeroAndNameServiceSourcesDecideWhoAGroupHolds) {
  const uid_t oracle = testing_kit::UidOf(testing_kit::kOracleUser);
  ASSERT_NE(~0u, oracle);
  Dir("rootgrp", 02775, 0, 0);
  Link("rootgrp/l", At("etc"), 0);
  Dir("lib", 0755, 0);
  ASSERT_TRUE(testing_kit::WriteWholeFile(At("lib/libnss_sss.so.2"), "a stand-in"));
  int n = 0;
  struct Case {
    const char* what;
    std::function<void(testing_kit::AccountFiles*)> add;
    bool sssd;
    std::string path;
    bool followed;
    std::string why = "";
  };
  const auto rhel_accounts = [](testing_kit::AccountFiles* f) {
    const std::pair<const char*, const char*> users[] = {{"rhel-sync", "/bin/sync"},
                                                         {"rhel-shutdown", "/sbin/shutdown"},
                                                         {"rhel-halt", "/sbin/halt"},
                                                         {"rhel-operator", "/sbin/nologin"}};
    for (const auto& user : users) {
      f->AddUser(user.first, f->UnusedUid(), 0, user.second);
      f->AddShadowUser(user.first, "*");
    }
  };
  const std::string rhel = "passwd:     sss files systemd\ngroup:      sss files systemd\n"
                           "automount:  sss files\nsudoers:    files sss\n";
  const std::vector<Case> cases = {
      {"root alone in gid 0", [](testing_kit::AccountFiles*) {}, false, "rootgrp/l/secret", true},
      {"RHEL's locked system accounts in gid 0", rhel_accounts, false, "rootgrp/l/secret", true},
      {"the user listed in gid 0",
       [](testing_kit::AccountFiles* f) { f->AddGroup("root", 0, testing_kit::kPlainUser); },
       false, "rootgrp/l/secret", false,
       At("rootgrp") + " is writable by its group root (gid 0), of which vlmuser"},
      {"a system account of gid 0 that may log in",
       [](testing_kit::AccountFiles* f) {
         f->AddUser("rhel-sync", f->UnusedUid(), 0, "/bin/sync");
         f->AddShadowUser("rhel-sync", "$6$salt$hash");
       },
       false, "rootgrp/l/secret", false, "of which rhel-sync"},
      {"RHEL's nsswitch.conf without sssd: the base's data link",
       [&](testing_kit::AccountFiles* f) { f->SetNsswitch(rhel); }, false, "base/oradata/f", true},
      {"RHEL's nsswitch.conf without sssd: product/current",
       [&](testing_kit::AccountFiles* f) { f->SetNsswitch(rhel); }, false,
       "base/product/current/f", true},
      {"RHEL's nsswitch.conf with sssd",
       [&](testing_kit::AccountFiles* f) { f->SetNsswitch(rhel); }, true, "base/oradata/f", false,
       "which is not named after its owner, and the user and group databases are not local "
       "files alone (passwd: sss files systemd; sss answers: sssd's socket " + At("nss") +
           " is there)"},
      {"a module that is not installed",
       [](testing_kit::AccountFiles* f) {
         f->SetNsswitch("passwd: files ldap\ngroup: files ldap\n");
       },
       false, "base/oradata/f", true},
  };
  const gid_t oinst = accounts_->UnusedGid();
  Dir("base", 0775, oracle, oinst);
  Dir("base/19", 0775, oracle, oinst);
  Dir("base/product", 0775, oracle, oinst);
  ASSERT_TRUE(testing_kit::WriteWholeFile(At("base/19/f"), "oracle's"));
  Dir("u02", 0755, 0);
  Dir("u02/oradata", 0775, oracle, oinst);
  ASSERT_TRUE(testing_kit::WriteWholeFile(At("u02/oradata/f"), "oracle's"));
  ASSERT_EQ(0, ::symlink(At("u02/oradata").c_str(), At("base/oradata").c_str()));
  ASSERT_EQ(0, ::lchown(At("base/oradata").c_str(), oracle, oinst));
  ASSERT_EQ(0, ::symlink("../19", At("base/product/current").c_str()));
  ASSERT_EQ(0, ::lchown(At("base/product/current").c_str(), oracle, oinst));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_kit::AccountFiles files(At("accounts" + std::to_string(n++)), /*copy_machine=*/true);
    files.AddGroup("oinst", oinst);
    c.add(&files);
    ASSERT_EQ("", files.Write());
    AccountSources sources;
    sources.passwd = files.passwd();
    sources.group = files.group();
    sources.gshadow = files.gshadow();
    sources.shadow = files.shadow();
    sources.nsswitch = files.nsswitch();
    sources.userdb.clear();
    sources.nss_module_dirs = {At("lib")};
    sources.ld_so_conf.clear();
    sources.sss_socket = At("nss");
    scoped_accounts_.reset();
    scoped_accounts_ = std::make_unique<ScopedAccountSources>(sources);
    std::unique_ptr<testing_kit::StandInSocket> sssd;
    if (c.sssd) {
      sssd = std::make_unique<testing_kit::StandInSocket>(At("nss"));
      ASSERT_TRUE(sssd->ok());
    }
    testing_kit::LogCapture log;
    WalkedParent parent;
    const int r = parent.Resolve(At(c.path), posix_);
    const std::vector<std::string> errors = log.Messages(google::GLOG_ERROR);
    if (c.followed) {
      EXPECT_EQ(0, r);
      EXPECT_TRUE(errors.empty());
    } else {
      EXPECT_EQ(-ELOOP, r);
      ASSERT_EQ(1u, errors.size());
      EXPECT_NE(std::string::npos, errors[0].find(c.why)) << errors[0];
    }
  }
}

// Paths through a process's magic links are refused, the agent's own and
// another's, directly or through /proc/self and /proc/thread-self: the one
// openat2 refuses them as links, and the walk refuses them as magic links.
TEST_F(RootPathTest, MagicLinksOfProcAreRefused) {
  auto posix = std::make_shared<RecordingPosix>();
  const RootPosixPtr layer = posix;
  const int held = ::open(At("home").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string pid = std::to_string(::getpid());
  const std::vector<std::string> paths = {
      "/proc/self/root" + At("home/own/mine"),
      "/proc/" + pid + "/root" + At("home/own/mine"),
      "/proc/1/cwd/x",
      "/proc/thread-self/root" + At("home/own/mine"),
      "/proc/" + pid + "/fd/" + std::to_string(held) + "/own/mine",
      "/proc/self/fd/" + std::to_string(held) + "/own/mine",
  };
  int openat2_calls = 0;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    testing_kit::LogCapture log;
    WalkedParent parent;
    EXPECT_EQ(-ELOOP, parent.Resolve(path, layer));
    EXPECT_EQ(++openat2_calls, posix->calls("openat2"));
    const std::vector<std::string> errors = log.Messages(google::GLOG_ERROR);
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find("is a magic link of /proc")) << errors[0];
  }
  // The agent's own descriptor and one name below it stay exempt.
  WalkedParent parent;
  EXPECT_EQ(0, parent.Resolve("/proc/self/fd/" + std::to_string(held) + "/own", layer));
  EXPECT_EQ(held, parent.dir());
  ::close(held);
}

TEST_F(RootPathTest, PathsOutsideTheRuleAndTheLastName) {
  Link("home/l", At("etc/secret"), user_);
  WalkedParent parent;
  EXPECT_EQ(-EINVAL, parent.Resolve("relative/path", posix_));
  EXPECT_EQ(-ENOENT, parent.Resolve("", posix_));
  // The last name is the caller's: resolving the parent never reads it.
  ASSERT_EQ(0, parent.Resolve(At("home/l/"), posix_));
  EXPECT_EQ("l", parent.name());
  EXPECT_EQ(At("home"), parent.dir_path());
  ASSERT_EQ(0, parent.Resolve("/", posix_));
  EXPECT_EQ(".", parent.name());

  // PinObject follows a last link under the rule, or pins the link itself.
  int fd = -1;
  struct stat st;
  EXPECT_EQ(-ELOOP, PinObject(At("home/l"), posix_, /*follow_last=*/true, &fd, &st));
  EXPECT_EQ(-1, fd);
  ASSERT_EQ(0, PinObject(At("home/l"), posix_, /*follow_last=*/false, &fd, &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ::close(fd);
  Link("home/mine", "own/mine", user_);
  ASSERT_EQ(0, PinObject(At("home/mine"), posix_, /*follow_last=*/true, &fd, &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A held descriptor's name is the kernel's to resolve, not walked.
  EXPECT_TRUE(IsDescriptorPath("/proc/self/fd/" + std::to_string(fd)));
  EXPECT_FALSE(IsDescriptorPath("/proc/self/fd/" + std::to_string(fd) + "/x"));
  const int dir = ::open(At("home").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(0, parent.Resolve("/proc/self/fd/" + std::to_string(dir) + "/l", posix_));
  EXPECT_EQ(dir, parent.dir());
  EXPECT_EQ("/proc/self/fd/" + std::to_string(dir) + "/l", parent.ProcPath());
  EXPECT_EQ("/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(dir) + "/l",
            parent.ProcPathForChild());
  ::close(dir);
  ::close(fd);
}

// A path without links costs one openat2; within a scope the next path in
// the same directory costs none, and is answered in the directory walked
// even after a link was swapped in for it.
TEST_F(RootPathTest, OneOpenat2AndTheKeptDirectory) {
  auto posix = std::make_shared<RecordingPosix>();
  const RootPosixPtr layer = posix;
  WalkedParent parent;
  ASSERT_EQ(0, parent.Resolve(At("home/own/mine"), layer));
  EXPECT_EQ(1, posix->calls("openat2"));
  ASSERT_EQ(0, parent.Resolve(At("home/own/other"), layer));
  EXPECT_EQ(2, posix->calls("openat2"));  // no scope: walked again

  {
    KeptParentScope scope;
    KeptParentScope nested;
    ASSERT_EQ(0, parent.Resolve(At("home/own/mine"), layer));
    ASSERT_EQ(0, parent.Resolve(At("home/own/other"), layer));
    EXPECT_EQ(3, posix->calls("openat2"));
    // The user swaps the directory for a link to root's: the kept
    // directory is still the one walked.
    ASSERT_EQ(0, ::rename(At("home/own").c_str(), At("home/was").c_str()));
    Link("home/own", At("etc"), user_);
    ASSERT_EQ(0, parent.Resolve(At("home/own/secret"), layer));
    struct stat st;
    EXPECT_EQ(-1, ::fstatat(parent.dir(), "secret", &st, AT_SYMLINK_NOFOLLOW));
    EXPECT_EQ(0, ::fstatat(parent.dir(), "mine", &st, AT_SYMLINK_NOFOLLOW));
  }
  // Out of the scope the swap is seen, and refused.
  EXPECT_EQ(-ELOOP, parent.Resolve(At("home/own/secret"), layer));
}

// Who besides root could have put what is at a name of the directory
// reached, on the one openat2 and through a link alike: root alone in root's
// tree; the one user whose directory is passed (a root-owned directory in
// it included); anyone past a directory others or a shared group may write,
// but for a directory in a sticky directory that is root's (or the sticky
// directory's owner's) and no one else may write: root's own mktemp -d
// directory in /tmp is root's alone; another user's directory, one another
// user may write or the sticky directory itself still anyone's.
// Asked once per directory kept; a directory found at the path since is
// not taken for the one reached.
TEST_F(RootPathTest, WhoCouldPutWhatIsAtTheLastName) {
  const uid_t second = testing_kit::UidOf(testing_kit::kDb2User);
  Dir("etc/sub", 0755, 0);
  Dir("home/rootsub", 0755, 0);
  Dir("home/upg", 0775, user_);
  Dir("home/shared", 0755, user_);
  testing_kit::GrantWriteByAcl(At("home/shared"), second);
  Dir("sticky", 01777, 0);
  Dir("team", 0775, 0, group_);
  Link("etc/mine", At("home/own"), 0);  // root's link, in root's directory
  // Directories in a sticky directory: root's own (0700, and 0755 with a
  // directory below), and root's that another user may write, by its group
  // or its ACL; the user's own; one of a sticky directory of the user's.
  Dir("sticky/root", 0700, 0);
  Dir("sticky/open", 0755, 0);
  Dir("sticky/open/sub", 0755, 0);
  Dir("sticky/team", 0770, 0, group_);
  Dir("sticky/acl", 0700, 0);
  testing_kit::GrantWriteByAcl(At("sticky/acl"), second);
  Dir("sticky/user", 0700, user_);
  Dir("home/pub", 01777, user_);
  Dir("home/pub/sub", 0755, user_);
  Dir("home/pub/rootsub", 0700, 0);
  // Root's own mktemp -d directory in the machine's /tmp, and one below it.
  char made[] = "/tmp/root-path-test-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(made));
  const std::string machine_tmp = made;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      ::rmdir((dir + "/dst").c_str());
      ::rmdir(dir.c_str());
    }
  } cleanup{machine_tmp};
  ASSERT_EQ(0, ::mkdir((machine_tmp + "/dst").c_str(), 0755));
  struct Case {
    std::string dir;  // below the temporary directory, or absolute
    bool root_alone;
    bool anyone;
    std::vector<uid_t> users;
    std::string why;  // in Why(), "%" standing for the temporary directory
  };
  const std::vector<Case> cases = {
      {"etc/sub", true, false, {}, ""},
      {"home/own", false, false, {user_}, "%/home is owned by vlmuser"},
      {"home/rootsub", false, false, {user_}, "%/home is owned by vlmuser"},
      {"home/upg", false, false, {user_}, "%/home is owned by vlmuser"},
      {"home/shared", false, false, {user_, second}, "%/home is owned by vlmuser"},
      {"sticky", false, true, {}, "%/sticky is writable by others (sticky)"},
      {"team", false, true, {}, "%/team is writable by its group"},
      {"etc/mine", false, false, {user_}, "%/home is owned by vlmuser"},
      {"sticky/root", true, false, {}, ""},
      {"sticky/open/sub", true, false, {}, ""},
      {machine_tmp, true, false, {}, ""},
      {machine_tmp + "/dst", true, false, {}, ""},
      {"sticky/team", false, true, {}, "%/sticky is writable by others (sticky)"},
      {"sticky/acl", false, true, {}, "%/sticky is writable by others (sticky)"},
      {"sticky/user", false, true, {}, "%/sticky is writable by others (sticky)"},
      {"sticky/root/..", false, true, {}, "%/sticky is writable by others (sticky)"},
      {"home/pub/sub", false, false, {user_}, "%/home is owned by vlmuser"},
      {"home/pub/rootsub", false, false, {user_}, "%/home is owned by vlmuser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    WalkedParent parent;
    const std::string dir = c.dir[0] == '/' ? c.dir : At(c.dir);
    ASSERT_EQ(0, parent.Resolve(dir + "/name", posix_));
    const NameWriters* writers = nullptr;
    ASSERT_EQ(0, parent.Writers(&writers));
    EXPECT_EQ(c.root_alone, writers->RootAlone());
    EXPECT_EQ(c.anyone, writers->anyone);
    if (!c.anyone) {
      EXPECT_EQ(c.users, writers->users);
    }
    uid_t sole = 0;
    EXPECT_EQ(c.users.size() == 1 && !c.anyone, writers->SoleUser(&sole));
    std::string why = c.why;
    if (!why.empty()) why.replace(why.find('%'), 1, tmp_.path());
    EXPECT_EQ(0u, writers->Why().find(why)) << writers->Why();
  }

  // What was found at a name of a sticky directory: a directory of root's
  // (or of the sticky directory's owner's) that no one else may write is
  // theirs alone; anything else at the name, anyone's.
  ASSERT_TRUE(testing_kit::WriteWholeFile(At("sticky/file"), "root's"));
  struct Found {
    std::string path;
    bool root_alone;
    std::vector<uid_t> users;  // when not anyone's
  };
  const std::vector<Found> found = {
      {machine_tmp, true, {}},
      {At("sticky/root"), true, {}},
      {At("sticky/open"), true, {}},
      {At("sticky/team"), false, {}},
      {At("sticky/acl"), false, {}},
      {At("sticky/user"), false, {}},
      {At("sticky/file"), false, {}},
      {At("home/pub/sub"), false, {user_}},
      {At("home/pub/rootsub"), false, {user_}},
      {At("etc/sub"), true, {}},
      {At("home/rootsub"), false, {user_}},
  };
  for (const Found& f : found) {
    SCOPED_TRACE(f.path);
    WalkedParent parent;
    ASSERT_EQ(0, parent.Resolve(f.path, posix_));
    const int fd = ::openat(parent.dir(), parent.name().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(0, ::fstat(fd, &st));
    const NameWriters* writers = nullptr;
    ASSERT_EQ(0, parent.WritersOf(fd, st, &writers));
    ::close(fd);
    EXPECT_EQ(f.root_alone, writers->RootAlone());
    EXPECT_EQ(!f.root_alone && f.users.empty(), writers->anyone);
    if (!writers->anyone) {
      EXPECT_EQ(f.users, writers->users);
    }
  }

  auto posix = std::make_shared<RecordingPosix>();
  const RootPosixPtr layer = posix;
  {
    KeptParentScope scope;
    WalkedParent first;
    WalkedParent second_item;
    ASSERT_EQ(0, first.Resolve(At("home/own/a"), layer));
    ASSERT_EQ(0, second_item.Resolve(At("home/own/b"), layer));
    const NameWriters* writers = nullptr;
    ASSERT_EQ(0, first.Writers(&writers));
    ASSERT_EQ(0, second_item.Writers(&writers));
    EXPECT_EQ(1, posix->calls("fstat"));  // asked once for the directory kept
  }
  // The directory reached, renamed away and another made at its path: the
  // question is not answered for the new one.
  WalkedParent parent;
  ASSERT_EQ(0, parent.Resolve(At("home/own/a"), posix_));
  ASSERT_EQ(0, ::rename(At("home/own").c_str(), At("home/was").c_str()));
  Dir("home/own", 0755, user_);
  const NameWriters* writers = nullptr;
  EXPECT_EQ(-ESTALE, parent.Writers(&writers));
}

// The walked calls with the user's link to root's directory above the
// target: each fails with ELOOP and root's directory keeps its entries and
// its file its bytes, owner and mode.
TEST_F(RootPathTest, WalkedCallsRefuseTheUsersLinkAbove) {
  Link("home/d", At("etc"), user_);
  const std::string through = At("home/d");
  using Call = std::function<int()>;
  namespace walked = filesystem::walked;
  struct stat st;
  std::string text;
  struct timespec times[2] = {{1, 0}, {1, 0}};
  struct utimbuf utimes = {1, 1};
  int fd = -1;
  const std::vector<std::pair<const char*, Call>> calls = {
      {"Open", [&] { return walked::Open(through + "/secret", O_RDONLY, 0, &fd, posix_); }},
      {"Open O_CREAT|O_EXCL",
       [&] {
         return walked::Open(through + "/new", O_WRONLY | O_CREAT | O_EXCL, 0600, &fd, posix_);
       }},
      {"Stat", [&] { return walked::Stat(through + "/secret", &st, posix_); }},
      {"LStat", [&] { return walked::LStat(through + "/secret", &st, posix_); }},
      {"Mkdir", [&] { return walked::Mkdir(through + "/new", 0755, posix_); }},
      {"Unlink", [&] { return walked::Unlink(through + "/secret", posix_); }},
      {"RemoveAll", [&] { return walked::RemoveAll(through + "/secret", posix_); }},
      {"SymLink", [&] { return walked::SymLink("x", through + "/new", posix_); }},
      {"Link to", [&] { return walked::Link(through + "/secret", At("home/hard"), posix_); }},
      {"Link in", [&] { return walked::Link(At("home/own/mine"), through + "/new", posix_); }},
      {"Rename", [&] { return walked::Rename(through + "/secret", At("home/x"), posix_); }},
      {"ReadLink", [&] { return walked::ReadLink(through + "/secret", &text, posix_); }},
      {"Chmod", [&] { return walked::Chmod(through + "/secret", 0666, posix_); }},
      {"Chown", [&] { return walked::Chown(through + "/secret", user_, group_, posix_); }},
      {"LChown", [&] { return walked::LChown(through + "/secret", user_, group_, posix_); }},
      {"Utime", [&] { return walked::Utime(through + "/secret", utimes, posix_); }},
      {"Utimensat", [&] { return walked::Utimensat(through + "/secret", times, posix_); }},
      {"LSetXAttr",
       [&] { return walked::LSetXAttr(through + "/secret", "user.x", "v", posix_); }},
  };
  struct stat before;
  ASSERT_EQ(0, ::stat(At("etc/secret").c_str(), &before));
  for (const auto& call : calls) {
    SCOPED_TRACE(call.first);
    EXPECT_EQ(-ELOOP, call.second());
  }
  struct stat after;
  ASSERT_EQ(0, ::stat(At("etc/secret").c_str(), &after));
  EXPECT_EQ(before.st_mode, after.st_mode);
  EXPECT_EQ(0u, after.st_uid);
  EXPECT_EQ(1u, after.st_nlink);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  std::string content;
  ASSERT_TRUE(testing_kit::ReadWholeFile(At("etc/secret"), &content));
  EXPECT_EQ("root only", content);
  struct stat gone;
  EXPECT_NE(0, ::lstat(At("etc/new").c_str(), &gone));
  EXPECT_NE(0, ::lstat(At("home/hard").c_str(), &gone));

  // Through the user's link to the user's own directory the same calls act.
  ::unlink(through.c_str());
  Link("home/d", At("home/own"), user_);
  EXPECT_EQ(0, walked::Mkdir(through + "/new", 0755, posix_));
  EXPECT_EQ(0, walked::Chmod(through + "/mine", 0640, posix_));
  EXPECT_EQ(0, walked::Rename(through + "/mine", through + "/renamed", posix_));
  EXPECT_EQ(0, walked::RemoveAll(through + "/new", posix_));
  ASSERT_EQ(0, ::stat(At("home/own/renamed").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
}

// Root's link to the directory holding the homes and a user's absolute link
// through it to their own directory (ln -s ~/rel ~/cur): stat, create and
// mkdir through it act in the user's directory, by the link's path and by
// the real path of the homes alike, and nothing is refused.
TEST_F(RootPathTest, WalkedCallsThroughAUsersAbsoluteLinkByRootsLinkToTheHomes) {
  namespace walked = filesystem::walked;
  Dir("data", 0755, 0);
  Dir("data/homes", 0755, 0);
  Dir("data/homes/u", 0755, user_);
  Dir("data/homes/u/rel", 0755, user_);
  ASSERT_TRUE(testing_kit::WriteWholeFile(At("data/homes/u/rel/mine"), "the user's"));
  Link("homes", At("data/homes"), 0);
  Link("data/homes/u/cur", At("homes/u/rel"), user_);
  testing_kit::LogCapture log;
  int n = 0;
  for (const std::string& cur : {At("homes/u/cur"), At("data/homes/u/cur")}) {
    SCOPED_TRACE(cur);
    struct stat st;
    ASSERT_EQ(0, walked::Stat(cur + "/mine", &st, posix_));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const std::string name = std::to_string(n++);
    int fd = -1;
    ASSERT_EQ(0, walked::Open(cur + "/new" + name, O_WRONLY | O_CREAT, 0644, &fd, posix_));
    ::close(fd);
    EXPECT_EQ(0, walked::Mkdir(cur + "/dir" + name, 0755, posix_));
    EXPECT_EQ(0, ::lstat(At("data/homes/u/rel/new" + name).c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0, ::lstat(At("data/homes/u/rel/dir" + name).c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  EXPECT_TRUE(log.Messages(google::GLOG_ERROR).empty());
}

}  // namespace
}  // namespace utils
