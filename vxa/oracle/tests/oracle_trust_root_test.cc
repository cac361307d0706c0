// The host facts of the Oracle agent's trust: which homes pass Oracle's path
// rule and who owns their bin/oracle, and which processes run the program
// they claim as its owner. Needs root: the fixtures belong to the suite's
// throwaway users, and the processes run as them.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/simple_posix_file.h"
#include "platform/common.h"
#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "utils/child_io.h"
#include "utils/identity.h"
#include "utils/trusted_path.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/oracle_trust.h"
#include "vxa/oracle/tests/oracle_test_kit.h"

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
    oinstall_ = testing_kit::GidOf("oinstall");
    plain_group_ = testing_kit::GidOf(testing_kit::kPlainUser);
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // A directory; the Oracle user's are in its group oinstall, as Oracle's
  // installation guide makes them, unless group says otherwise.
  std::string Dir(const std::string& rel, uid_t owner, mode_t mode,
                  gid_t group = static_cast<gid_t>(-1)) {
    const std::string path = dir_.File(rel);
    EXPECT_EQ(0, mkdir(path.c_str(), 0700)) << path;
    if (group == static_cast<gid_t>(-1) && owner == oracle_) group = oinstall_;
    EXPECT_EQ(0, chown(path.c_str(), owner, group));
    EXPECT_EQ(0, chmod(path.c_str(), mode));
    return path;
  }
  // A library file at rel, owned by owner (group oinstall for the Oracle
  // user, root otherwise, unless group says otherwise).
  std::string Library(const std::string& rel, uid_t owner, mode_t mode = 0755,
                      gid_t group = static_cast<gid_t>(-1)) {
    const std::string path = dir_.File(rel);
    EXPECT_TRUE(testing_kit::WriteWholeFile(path, "library"));
    if (group == static_cast<gid_t>(-1)) group = owner == oracle_ ? oinstall_ : 0;
    EXPECT_EQ(0, chown(path.c_str(), owner, group));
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
  // An Oracle home in Oracle's documented layout, base/19c: base
  // oracle:oinstall 775, the home as Home makes it.
  void DocumentedHome(const std::string& base) {
    Dir(base, oracle_, 0775);
    Home(base + "/19c", oracle_, oinstall_);
  }
  // A home at rel in that layout, owner:group: the home, bin/ and lib/
  // 755, bin/oracle, the libraries 755 and 644, lib/libclntsh.so a link to
  // the versioned library.
  void Home(const std::string& rel, uid_t owner, gid_t group) {
    Dir(rel, owner, 0755, group);
    Dir(rel + "/bin", owner, 0755, group);
    Program(rel + "/bin/oracle", owner);
    Dir(rel + "/lib", owner, 0755, group);
    Library(rel + "/lib/libclntsh.so.19.1", owner, 0755, group);
    Library(rel + "/lib/libnnz19.so", owner, 0644, group);
    EXPECT_EQ(0, symlink("libclntsh.so.19.1", dir_.File(rel + "/lib/libclntsh.so").c_str()));
  }
  // An access ACL entry (setfacl's form, "u:vlmuser:rw-") added to rel.
  void Acl(const std::string& rel, const std::string& entry) {
    EXPECT_EQ(0, system(("setfacl -m " + platform::ShellQuote(entry) + " " +
                         platform::ShellQuote(dir_.File(rel)))
                            .c_str()))
        << rel;
  }
  // Whether directory rel lists first before second.
  bool ListedBefore(const std::string& rel, const std::string& first, const std::string& second) {
    DIR* dir = opendir(dir_.File(rel).c_str());
    if (dir == nullptr) return false;
    int first_at = -1;
    int second_at = -1;
    int at = 0;
    for (const struct dirent* e = readdir(dir); e != nullptr; e = readdir(dir), ++at) {
      if (first == e->d_name) first_at = at;
      if (second == e->d_name) second_at = at;
    }
    closedir(dir);
    return first_at >= 0 && second_at >= 0 && first_at < second_at;
  }
  // In the documented home rel (made here): lib/glibc-hwcaps/x86-64-v2
  // holds a library of the plain user's, and a link three levels down,
  // lib/<holder>/b/c/hw, leads to lib/glibc-hwcaps. The holder is named and
  // made so that lib/ lists it before glibc-hwcaps when link_first, after
  // it otherwise (the listing order depends on names on some file systems,
  // on the order of creation on others). False when no name gave it.
  bool HwcapsBehindLink(const std::string& rel, bool link_first) {
    DocumentedHome(rel);
    const std::string lib = rel + "/19c/lib";
    for (const char* holder : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}) {
      for (const bool holder_made_first : {true, false}) {
        const auto hwcaps = [&] {
          Dir(lib + "/glibc-hwcaps", oracle_, 0755);
          Dir(lib + "/glibc-hwcaps/x86-64-v2", oracle_, 0755);
          Library(lib + "/glibc-hwcaps/x86-64-v2/libstdc++.so.6", plain_);
        };
        const auto link = [&] {
          const std::string h = lib + "/" + holder;
          Dir(h, oracle_, 0755);
          Dir(h + "/b", oracle_, 0755);
          Dir(h + "/b/c", oracle_, 0755);
          EXPECT_EQ(0, symlink(dir_.File(lib + "/glibc-hwcaps").c_str(),
                               dir_.File(h + "/b/c/hw").c_str()));
        };
        if (holder_made_first) link();
        hwcaps();
        if (!holder_made_first) link();
        if (ListedBefore(lib, holder, "glibc-hwcaps") == link_first) return true;
        std::filesystem::remove_all(dir_.File(lib + "/" + holder));
        std::filesystem::remove_all(dir_.File(lib + "/glibc-hwcaps"));
      }
    }
    return false;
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
    if (started.pid > 0) {
      started_.push_back(started.pid);
      EXPECT_TRUE(testing_kit::WaitForProcessName(started.pid, name)) << name;
    }
    return started.pid;
  }

  testing_kit::TempDir dir_;
  uid_t oracle_ = 0;
  uid_t plain_ = 0;
  gid_t oinstall_ = 0;
  gid_t plain_group_ = 0;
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
  DocumentedHome("doc");
  // What the helper loads, changeable by someone the owner is not.
  const auto home_with_lib = [&](const std::string& name, mode_t lib_mode, gid_t lib_group) {
    Dir(name, oracle_, 0755);
    Dir(name + "/bin", oracle_, 0755);
    Program(name + "/bin/oracle", oracle_);
    Dir(name + "/lib", oracle_, lib_mode, lib_group);
    Library(name + "/lib/libclntsh.so", oracle_);
  };
  home_with_lib("libgroup", 0775, plain_group_);
  home_with_lib("lib777", 0777, oinstall_);
  home_with_lib("liblink", 0755, oinstall_);
  ASSERT_EQ(0, unlink(dir_.File("liblink/lib/libclntsh.so").c_str()));
  ASSERT_EQ(0, symlink(dir_.File("open/libclntsh.so").c_str(),
                       dir_.File("liblink/lib/libclntsh.so").c_str()));
  Library("open/libclntsh.so", oracle_);
  home_with_lib("libfile", 0755, oinstall_);
  ASSERT_EQ(0, chmod(dir_.File("libfile/lib/libclntsh.so").c_str(), 0775));
  ASSERT_EQ(0, chown(dir_.File("libfile/lib/libclntsh.so").c_str(), oracle_, plain_group_));
  Dir("foreign", oracle_, 0775, plain_group_);  // a base a plain user's group may write
  Dir("foreign/19c", oracle_, 0755);
  Dir("foreign/19c/bin", oracle_, 0755);
  Program("foreign/19c/bin/oracle", oracle_);
  Dir("plainbase", plain_, 0755);
  Dir("plainbase/19c", oracle_, 0755);
  Dir("plainbase/19c/bin", oracle_, 0755);
  Program("plainbase/19c/bin/oracle", oracle_);
  const std::string plain_group_name = testing_kit::kPlainUser;

  // The documented layout with one change each, made by or open to the
  // plain user: every name the loader looks up in lib/, its subdirectories
  // and where its links lead, and the program the client starts, count.
  DocumentedHome("nnz");  // a second library, group-writable by the plain user's group
  ASSERT_EQ(0, chown(dir_.File("nnz/19c/lib/libnnz19.so").c_str(), oracle_, plain_group_));
  ASSERT_EQ(0, chmod(dir_.File("nnz/19c/lib/libnnz19.so").c_str(), 0664));
  DocumentedHome("stickylib");  // lib/ 1777, a name the helper needs added there
  ASSERT_EQ(0, chmod(dir_.File("stickylib/19c/lib").c_str(), 01777));
  Library("stickylib/19c/lib/libglog.so.1", plain_);
  DocumentedHome("hwcaps");  // a hwcaps subdirectory the plain user's group may write
  Dir("hwcaps/19c/lib/glibc-hwcaps", oracle_, 0755);
  Dir("hwcaps/19c/lib/glibc-hwcaps/x86-64-v2", oracle_, 0775, plain_group_);
  Library("hwcaps/19c/lib/glibc-hwcaps/x86-64-v2/libstdc++.so.6", plain_);
  DocumentedHome("hwlink");  // lib/glibc-hwcaps a link to a directory holding a plain user's library
  Dir("hwlink/hw", oracle_, 0755);
  Dir("hwlink/hw/x86-64-v3", oracle_, 0755);
  Library("hwlink/hw/x86-64-v3/libgflags.so.2.2", plain_);
  ASSERT_EQ(0, symlink(dir_.File("hwlink/hw").c_str(),
                       dir_.File("hwlink/19c/lib/glibc-hwcaps").c_str()));
  DocumentedHome("chain");  // libclntsh.so -> libclntsh.so.19.1 -> a missing name in sticky/
  ASSERT_EQ(0, unlink(dir_.File("chain/19c/lib/libclntsh.so.19.1").c_str()));
  ASSERT_EQ(0, symlink(dir_.File("sticky/libclntsh.so.19.1").c_str(),
                       dir_.File("chain/19c/lib/libclntsh.so.19.1").c_str()));
  DocumentedHome("binwrite");  // bin/ group-writable by the plain user's group
  ASSERT_EQ(0, chown(dir_.File("binwrite/19c/bin").c_str(), oracle_, plain_group_));
  ASSERT_EQ(0, chmod(dir_.File("binwrite/19c/bin").c_str(), 0775));
  DocumentedHome("progwrite");  // bin/oracle the same
  ASSERT_EQ(0, chown(dir_.File("progwrite/19c/bin/oracle").c_str(), oracle_, plain_group_));
  ASSERT_EQ(0, chmod(dir_.File("progwrite/19c/bin/oracle").c_str(), 0775));
  // Stale links in the owner's own lib/: to a missing name beside them and
  // into a missing subdirectory.
  DocumentedHome("stale");
  ASSERT_EQ(0, symlink("libold.so.11", dir_.File("stale/19c/lib/libold.so").c_str()));
  ASSERT_EQ(0, symlink(dir_.File("stale/19c/lib/old/libgone.so").c_str(),
                       dir_.File("stale/19c/lib/libgone.so").c_str()));
  // The role-separated layout after the Grid root.sh: the path to the Grid
  // home root's, the Grid base the Grid owner's, the database base and home
  // the Oracle owner's (its bin/oracle 6751 in another group of the
  // owner's), all in oinstall. The Db2 user stands in for the Grid owner.
  const uid_t grid = UidOf(testing_kit::kDb2User);
  Dir("u01", 0, 0755, oinstall_);
  Dir("u01/app", 0, 0755, oinstall_);
  Dir("u01/app/grid", grid, 0775, oinstall_);
  Dir("u01/app/oracle", oracle_, 0775);
  Dir("u01/app/oracle/product", oracle_, 0775);
  Home("u01/app/oracle/product/19c", oracle_, oinstall_);
  const std::string db_oracle = dir_.File("u01/app/oracle/product/19c/bin/oracle");
  ASSERT_EQ(0, chown(db_oracle.c_str(), oracle_, testing_kit::GidOf("dba")));
  ASSERT_EQ(0, chmod(db_oracle.c_str(), 06751));
  // Its Grid home: root's directory, the Grid owner's programs and
  // libraries, one of root's among them, a subdirectory of stubs.
  Dir("u01/app/19.0.0", 0, 0755, oinstall_);
  Dir("u01/app/19.0.0/grid", 0, 0755, oinstall_);
  Dir("u01/app/19.0.0/grid/bin", grid, 0755, oinstall_);
  const std::string grid_oracle = Program("u01/app/19.0.0/grid/bin/oracle", grid);
  ASSERT_EQ(0, chown(grid_oracle.c_str(), grid, oinstall_));
  ASSERT_EQ(0, chmod(grid_oracle.c_str(), 06751));
  Dir("u01/app/19.0.0/grid/lib", grid, 0755, oinstall_);
  Library("u01/app/19.0.0/grid/lib/libclntsh.so.19.1", grid, 0755, oinstall_);
  Library("u01/app/19.0.0/grid/lib/libskgxpr.so", 0, 0644, oinstall_);
  ASSERT_EQ(0, symlink("libclntsh.so.19.1",
                       dir_.File("u01/app/19.0.0/grid/lib/libclntsh.so").c_str()));
  Dir("u01/app/19.0.0/grid/lib/stubs", grid, 0755, oinstall_);
  Library("u01/app/19.0.0/grid/lib/stubs/libc.so", grid, 0644, oinstall_);
  // Access ACLs: write granted to the plain user on a library and on lib/,
  // to its group on a library; to the owner and its group dba only.
  DocumentedHome("aclfile");
  Acl("aclfile/19c/lib/libclntsh.so.19.1", std::string("u:") + testing_kit::kPlainUser + ":rw-");
  DocumentedHome("acllib");
  Acl("acllib/19c/lib", std::string("u:") + testing_kit::kPlainUser + ":rwx");
  DocumentedHome("aclgroup");
  Acl("aclgroup/19c/lib/libnnz19.so", std::string("g:") + testing_kit::kPlainUser + ":rw-");
  DocumentedHome("aclowner");
  Acl("aclowner/19c/lib", std::string("u:") + testing_kit::kOracleUser + ":rwx");
  Acl("aclowner/19c/lib/libnnz19.so", "g:dba:rw-");
  // Root's directory above the base on which the administrator granted
  // write by ACL (its owning-group entry, group root's, stays r-x): to the
  // owner, to the owner's group dba, to a third user. A library in the
  // plain user's group whose owning-group entry is read-only under a mask
  // that grants the owner write.
  Dir("rootacl", 0, 0755);
  Acl("rootacl", std::string("u:") + testing_kit::kOracleUser + ":rwx");
  DocumentedHome("rootacl/base");
  Dir("rootdba", 0, 0755);
  Acl("rootdba", "g:dba:rwx");
  DocumentedHome("rootdba/base");
  Dir("rootplain", 0, 0755);
  Acl("rootplain", std::string("u:") + testing_kit::kPlainUser + ":rwx");
  DocumentedHome("rootplain/base");
  DocumentedHome("libread");
  ASSERT_EQ(0, chown(dir_.File("libread/19c/lib/libnnz19.so").c_str(), oracle_, plain_group_));
  Acl("libread/19c/lib/libnnz19.so", std::string("u:") + testing_kit::kOracleUser + ":rw-");
  // The link into glibc-hwcaps, listed before and after the directory.
  ASSERT_TRUE(HwcapsBehindLink("hwfirst", /*link_first=*/true));
  ASSERT_TRUE(HwcapsBehindLink("hwlast", /*link_first=*/false));
  // Work the owner can make the check do: 500 links in lib/ into one chain
  // of 39 links of 4 KB each, and 4000 links of 4 KB each; a lib/ of 20000
  // plain entries (hard links of one library) is no more than a check may
  // take.
  std::string pad;
  while (pad.size() + 5 < 4090) pad += "x/../";
  DocumentedHome("many");
  Dir("many/chain", oracle_, 0755);
  Dir("many/chain/x", oracle_, 0755);
  Library("many/chain/t", oracle_);
  for (int k = 1; k <= 39; ++k) {
    const std::string next = k < 39 ? "l" + std::to_string(k + 1) : "t";
    ASSERT_EQ(0, symlink((pad + next).c_str(),
                         dir_.File("many/chain/l" + std::to_string(k)).c_str()));
  }
  for (int k = 0; k < 500; ++k) {
    ASSERT_EQ(0, symlink(dir_.File("many/chain/l1").c_str(),
                         dir_.File("many/19c/lib/c" + std::to_string(k)).c_str()));
  }
  DocumentedHome("long");
  Dir("long/19c/lib/x", oracle_, 0755);
  std::string long_text = dir_.File("long/19c/lib/");
  while (long_text.size() + 5 + 11 < 4095) long_text += "x/../";
  long_text += "libnnz19.so";
  for (int k = 0; k < 4000; ++k) {
    ASSERT_EQ(0, symlink(long_text.c_str(),
                         dir_.File("long/19c/lib/s" + std::to_string(k)).c_str()));
  }
  DocumentedHome("wide");  // 3 entries of its own
  for (int k = 0; k < 19997; ++k) {
    ASSERT_EQ(0, link(dir_.File("wide/19c/lib/libnnz19.so").c_str(),
                      dir_.File("wide/19c/lib/n" + std::to_string(k)).c_str()));
  }
  // Refused on the units or, on a slow machine, on the processor time.
  const std::string budget_spent = " takes more than the ";

  struct Case {
    std::string home;
    int rc;
    bool owner_known;
    std::string reason;  // part of it
    uid_t owner = static_cast<uid_t>(-1);  // when owner_known; -1: the Oracle user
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
      {dir_.File("doc/19c"), 0, true, ""},
      {dir_.File("libgroup"), -EPERM, false,
       "libgroup/lib is writable by its group " + plain_group_name},
      {dir_.File("lib777"), -EPERM, false, "lib777/lib is writable by others"},
      {dir_.File("liblink"), -EPERM, false, "open is writable by others"},
      {dir_.File("libfile"), -EPERM, false,
       "libfile/lib/libclntsh.so is writable by its group " + plain_group_name},
      {dir_.File("foreign/19c"), -EPERM, false,
       "foreign is writable by its group " + plain_group_name},
      {dir_.File("plainbase/19c"), -EPERM, false,
       "plainbase is owned by uid " + std::to_string(plain_)},
      {dir_.File("nnz/19c"), -EPERM, false,
       "nnz/19c/lib/libnnz19.so is writable by its group " + plain_group_name},
      {dir_.File("stickylib/19c"), -EPERM, false,
       "stickylib/19c/lib is writable by others (owner " + utils::UserName(oracle_) +
           ", group oinstall (gid " + std::to_string(oinstall_) + "), mode 1777)"},
      {dir_.File("hwcaps/19c"), -EPERM, false,
       "hwcaps/19c/lib/glibc-hwcaps/x86-64-v2 is writable by its group " + plain_group_name},
      {dir_.File("hwlink/19c"), -EPERM, false,
       "hwlink/19c/lib/glibc-hwcaps leads to " + dir_.File("hwlink/hw") + ": " +
           dir_.File("hwlink/hw/x86-64-v3/libgflags.so.2.2") + " is owned by uid " +
           std::to_string(plain_)},
      {dir_.File("chain/19c"), -EPERM, false,
       "chain/19c/lib/libclntsh.so.19.1 leads to " + dir_.File("sticky/libclntsh.so.19.1") +
           ": " + dir_.File("sticky/libclntsh.so.19.1") + " is missing from " +
           dir_.File("sticky") + ", and " + dir_.File("sticky") +
           " is writable by others (owner root (uid 0)"},
      {dir_.File("binwrite/19c"), -EPERM, false,
       "binwrite/19c/bin is writable by its group " + plain_group_name},
      {dir_.File("progwrite/19c"), -EPERM, false,
       "progwrite/19c/bin/oracle is writable by its group " + plain_group_name},
      {dir_.File("stale/19c"), 0, true, ""},
      {dir_.File("u01/app/oracle/product/19c"), 0, true, ""},
      {dir_.File("u01/app/19.0.0/grid"), 0, true, "", grid},
      {dir_.File("aclfile/19c"), -EPERM, false,
       "aclfile/19c/lib/libclntsh.so.19.1 is writable by uid " + std::to_string(plain_) +
           " through its ACL"},
      {dir_.File("acllib/19c"), -EPERM, false,
       "acllib/19c/lib is writable by uid " + std::to_string(plain_) + " through its ACL"},
      {dir_.File("aclgroup/19c"), -EPERM, false,
       "aclgroup/19c/lib/libnnz19.so is writable by the group " + plain_group_name +
           " (gid " + std::to_string(plain_group_) +
           ") through its ACL, which is not one of the owner's groups"},
      {dir_.File("aclowner/19c"), 0, true, ""},
      {dir_.File("rootacl/base/19c"), 0, true, ""},
      {dir_.File("rootdba/base/19c"), 0, true, ""},
      {dir_.File("rootplain/base/19c"), -EPERM, false,
       "rootplain is writable by uid " + std::to_string(plain_) + " through its ACL"},
      {dir_.File("libread/19c"), 0, true, ""},
      {dir_.File("hwfirst/19c"), -EPERM, false,
       "x86-64-v2/libstdc++.so.6 is owned by uid " + std::to_string(plain_)},
      {dir_.File("hwlast/19c"), -EPERM, false,
       "x86-64-v2/libstdc++.so.6 is owned by uid " + std::to_string(plain_)},
      {dir_.File("many/19c"), -E2BIG, false,
       "checking the home " + dir_.File("many/19c") + budget_spent},
      {dir_.File("long/19c"), -E2BIG, false,
       "checking the home " + dir_.File("long/19c") + budget_spent},
      {dir_.File("wide/19c"), 0, true, ""},
  };
  HostTrustImpl trust;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    bool owner_known = !c.owner_known;
    uid_t owner = 12345;
    std::string reason;
    const auto cpu_start = utils::WalkBudget::ThreadCpuNow();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.rc, trust.CheckHome(c.home, &owner_known, &owner, &reason)) << reason;
    // Whatever the owner put there, a check costs root little: its deadline
    // is on the thread's processor clock; the wall clock only guards
    // against a hang on a loaded machine.
    EXPECT_LT(utils::WalkBudget::ThreadCpuNow() - cpu_start, std::chrono::seconds(2));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(c.owner_known, owner_known);
    if (c.owner_known) {
      EXPECT_EQ(c.owner != static_cast<uid_t>(-1) ? c.owner : oracle_, owner);
    }
    EXPECT_NE(std::string::npos, reason.find(c.reason)) << reason;
  }

  // oratab: the Oracle user's, writable by its group oinstall, is fine, and
  // so is a Grid user's (here the plain user stands in for one) when the
  // Grid owner is asked; writable by others, by a group that is not its
  // owner's, owned by someone not asked, or reached through a link, it is
  // not.
  Dir("etc", 0, 0755);
  const std::string oratab = dir_.File("etc/oratab");
  ASSERT_TRUE(testing_kit::WriteWholeFile(oratab, "ORCL:/u01/db:N\n"));
  const std::vector<uid_t> home_owners = {0, oracle_};
  const std::vector<uid_t> with_grid = {0, oracle_, plain_};
  struct OratabCase {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    std::vector<uid_t> owners;
    int rc;
    std::string reason;
  } oratab_cases[] = {
      {"the home owner's", oracle_, oinstall_, 0664, home_owners, 0, ""},
      {"the Grid owner's", plain_, plain_group_, 0664, with_grid, 0, ""},
      {"the Grid owner's, not asked", plain_, plain_group_, 0664, home_owners, -EPERM,
       "belongs to " + plain_group_name},
      {"writable by others", oracle_, oinstall_, 0666, home_owners, -EPERM,
       "oratab is writable by others"},
      {"writable by a group not its owner's", oracle_, plain_group_, 0664, home_owners, -EPERM,
       "oratab is writable by its group " + plain_group_name},
  };
  for (const OratabCase& c : oratab_cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, chown(oratab.c_str(), c.owner, c.group));
    ASSERT_EQ(0, chmod(oratab.c_str(), c.mode));
    std::string reason;
    EXPECT_EQ(c.rc, trust.CheckWritableOnlyByOwners(oratab, c.owners, &reason)) << reason;
    EXPECT_NE(std::string::npos, reason.find(c.reason)) << reason;
  }
  ASSERT_TRUE(testing_kit::WriteWholeFile(dir_.File("base/oratab"), "ORCL:/u01/db:N\n"));
  std::string reason;
  EXPECT_EQ(-EPERM,
            trust.CheckWritableOnlyByOwners(dir_.File("link/../oratab"), home_owners, &reason));
  EXPECT_NE(std::string::npos, reason.find("symbolic link")) << reason;
}

// The documented layout goes to the helper run as its owner; a home whose
// lib/ a plain user's group may write goes to no one, and the refusal
// names the directory and its group.
TEST_F(OracleTrustTest, TheHelperGetsAHomeOnlyWhenNoOneButItsOwnerCanChangeWhatItLoads) {
  DocumentedHome("base");
  Dir("base/open", oracle_, 0755);
  Dir("base/open/bin", oracle_, 0755);
  Program("base/open/bin/oracle", oracle_);
  Dir("base/open/lib", oracle_, 0775, plain_group_);
  // Root's u01 on which the administrator granted the owner write by ACL,
  // and root's u02 that grants a third user write the same way.
  Dir("u01", 0, 0755);
  Acl("u01", std::string("u:") + testing_kit::kOracleUser + ":rwx");
  DocumentedHome("u01/base");
  Dir("u02", 0, 0755);
  Acl("u02", std::string("u:") + testing_kit::kPlainUser + ":rwx");
  DocumentedHome("u02/base");
  OracleAgent agent(std::make_shared<::filesystem::SimplePosixFileSystem>());
  EXPECT_EQ("", agent.HelperHomeRefusal(dir_.File("base/19c"), testing_kit::kOracleUser,
                                        /*ask_grid_owner=*/false));
  EXPECT_EQ("", agent.HelperHomeRefusal(dir_.File("u01/base/19c"), testing_kit::kOracleUser,
                                        /*ask_grid_owner=*/false));
  const std::string third = agent.HelperHomeRefusal(
      dir_.File("u02/base/19c"), testing_kit::kOracleUser, /*ask_grid_owner=*/false);
  EXPECT_NE(std::string::npos,
            third.find(dir_.File("u02") + " is writable by uid " + std::to_string(plain_) +
                       " through its ACL"))
      << third;
  const std::string refusal = agent.HelperHomeRefusal(
      dir_.File("base/open"), testing_kit::kOracleUser, /*ask_grid_owner=*/false);
  EXPECT_NE(std::string::npos,
            refusal.find(dir_.File("base/open/lib") + " is writable by its group " +
                         std::string(testing_kit::kPlainUser)))
      << refusal;
}

// A scratch directory on tmpfs (/dev/shm), root's 0755, removed with all in
// it when the object goes; path() is empty when none could be made.
class TmpfsDir {
 public:
  TmpfsDir() {
    struct statfs fs;
    char name[] = "/dev/shm/vlm-trust-XXXXXX";
    if (statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC || mkdtemp(name) == nullptr) {
      return;
    }
    path_ = name;
    if (chmod(name, 0755) != 0) path_.clear();
  }
  ~TmpfsDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What one home check through ACL'd directories came to.
struct AclCheck {
  std::string setup_error;  // the layout could not be made; nothing checked
  int rc = 0;
  std::string reason;
  std::chrono::nanoseconds cpu{0};   // the checking thread's processor time
  std::chrono::nanoseconds wall{0};
};

// In base (made here, a directory whose parent passes), a home of owner in
// group: lib/ and six directories base/d1/.../d6 carry ACLs of acl_entries
// named entries that grant no one else write, and lib/ holds 3000 links
// through the six to a library; then the home checked. No gtest
// assertions: it also runs in a forked child.
AclCheck CheckHomeThroughLargeAcls(const std::string& base, uid_t owner, gid_t group,
                                   int acl_entries, bool mask_writes) {
  AclCheck result;
  const auto make = [&](const std::string& path, bool dir, mode_t mode) {
    const bool made = dir ? mkdir(path.c_str(), 0700) == 0
                          : testing_kit::WriteWholeFile(path, "library");
    if (!made || chown(path.c_str(), owner, group) != 0 || chmod(path.c_str(), mode) != 0) {
      if (result.setup_error.empty()) result.setup_error = "cannot make " + path;
    }
  };
  const auto acl = [&](const std::string& path) {
    if (!oracle_testing::SetLargeAcl(path, acl_entries, mask_writes) &&
        result.setup_error.empty()) {
      result.setup_error = "cannot set the ACL of " + path + ": " + std::strerror(errno);
    }
  };
  make(base, true, 0775);
  make(base + "/19c", true, 0755);
  make(base + "/19c/bin", true, 0755);
  make(base + "/19c/bin/oracle", false, 0755);
  make(base + "/19c/lib", true, 0775);
  make(base + "/19c/lib/libclntsh.so.19.1", false, 0755);
  std::string deep = base;
  for (int k = 1; k <= 6; ++k) {
    deep += "/d" + std::to_string(k);
    make(deep, true, 0775);
    acl(deep);
  }
  make(deep + "/libx.so", false, 0644);
  for (int k = 0; k < 3000 && result.setup_error.empty(); ++k) {
    const std::string link = base + "/19c/lib/s" + std::to_string(k);
    if (symlink((deep + "/libx.so").c_str(), link.c_str()) != 0) {
      result.setup_error = "cannot make " + link;
    }
  }
  acl(base + "/19c/lib");
  if (!result.setup_error.empty()) return result;
  HostTrustImpl trust;
  bool owner_known = false;
  uid_t home_owner = 0;
  const auto cpu_start = utils::WalkBudget::ThreadCpuNow();
  const auto start = std::chrono::steady_clock::now();
  result.rc = trust.CheckHome(base + "/19c", &owner_known, &home_owner, &result.reason);
  result.cpu = utils::WalkBudget::ThreadCpuNow() - cpu_start;
  result.wall = std::chrono::steady_clock::now() - start;
  return result;
}

// What the owner of a home can make the check do with the ACLs of their
// own directories, with ACLs as large as the file system allows (8187
// entries on tmpfs, 5400 on XFS, where the test can make an XFS image). With
// masks that grant write the check reads each ACL it meets; with masks that
// do not, it reads none and only the kernel's own scan of each ACL at each
// lookup costs. Either way the check ends within its deadline on the
// thread's processor time, refused on its budget or passing.
TEST_F(OracleTrustTest, ACheckThroughACLsOfThousandsOfEntriesEndsWithinItsDeadline) {
  const auto judge = [&](const std::string& what, const std::string& home, const AclCheck& c) {
    SCOPED_TRACE(what);
    ASSERT_EQ("", c.setup_error);
    if (c.rc != 0) {
      EXPECT_EQ(-E2BIG, c.rc) << c.reason;
      EXPECT_EQ(0u, c.reason.find("checking the home " + home + " takes more than the "))
          << c.reason;
    }
    const auto ms = [](std::chrono::nanoseconds t) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()) +
             " ms";
    };
    // The deadline is on the thread's processor clock (1 s, and the step in
    // flight); the wall clock only guards against a hang, whatever the load.
    EXPECT_LT(c.cpu, std::chrono::seconds(2)) << ms(c.cpu) << ": " << c.reason;
    EXPECT_LT(c.wall, std::chrono::seconds(30)) << ms(c.wall) << ": " << c.reason;
  };
  {
    TmpfsDir tmpfs;
    if (tmpfs.path().empty()) GTEST_SKIP() << "no tmpfs at /dev/shm";
    for (const bool mask_writes : {true, false}) {
      const std::string base = tmpfs.path() + (mask_writes ? "/read" : "/scanned");
      judge(std::string("tmpfs, ") + (mask_writes ? "read" : "scanned"), base + "/19c",
            CheckHomeThroughLargeAcls(base, oracle_, oinstall_, 8187, mask_writes));
    }
  }

  // XFS, on a loop device mounted in a mount namespace of the child's own
  // (gone, and the device freed, when the child ends).
  const std::string image = dir_.File("xfs.img");
  const std::string mnt = dir_.File("xfs");
  std::string text;
  const std::string ran = testing_kit::RunInPrivatePidNamespace(
      [&]() -> std::string {
        if (access("/usr/sbin/mkfs.xfs", X_OK) != 0 || access("/dev/loop-control", F_OK) != 0) {
          return "skip: no mkfs.xfs or loop devices";
        }
        const int fd = open(image.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        const bool sized = fd >= 0 && ftruncate(fd, off_t{320} << 20) == 0;
        if (fd >= 0) close(fd);
        if (!sized) return "skip: no image file";
        if (mkdir(mnt.c_str(), 0755) != 0 ||
            system(("/usr/sbin/mkfs.xfs -q -f " + platform::ShellQuote(image) + " >/dev/null 2>&1")
                       .c_str()) != 0 ||
            system(("/bin/mount -o loop " + platform::ShellQuote(image) + " " +
                    platform::ShellQuote(mnt) + " >/dev/null 2>&1")
                       .c_str()) != 0 ||
            chmod(mnt.c_str(), 0755) != 0) {
          return "skip: cannot make and mount an XFS image";
        }
        std::string out;
        for (const bool mask_writes : {true, false}) {
          const AclCheck c = CheckHomeThroughLargeAcls(mnt + (mask_writes ? "/read" : "/scanned"),
                                                       oracle_, oinstall_, 5400, mask_writes);
          out += c.setup_error + "\n" + std::to_string(c.rc) + "\n" + c.reason + "\n" +
                 std::to_string(c.cpu.count()) + "\n" + std::to_string(c.wall.count()) + "\n";
        }
        // Best effort: the namespace's end unmounts it as well.
        const int unmounted =
            system(("/bin/umount " + platform::ShellQuote(mnt) + " >/dev/null 2>&1").c_str());
        static_cast<void>(unmounted);
        return out;
      },
      &text);
  unlink(image.c_str());
  if (!ran.empty()) GTEST_SKIP() << "no XFS check: " << ran;
  if (text.rfind("skip: ", 0) == 0) GTEST_SKIP() << "no XFS check: " << text.substr(6);
  std::istringstream lines(text);
  for (const bool mask_writes : {true, false}) {
    AclCheck c;
    std::string rc;
    std::string cpu;
    std::string wall;
    ASSERT_TRUE(std::getline(lines, c.setup_error) && std::getline(lines, rc) &&
                std::getline(lines, c.reason) && std::getline(lines, cpu) &&
                std::getline(lines, wall))
        << text;
    c.rc = std::stoi(rc);
    c.cpu = std::chrono::nanoseconds(std::stoll(cpu));
    c.wall = std::chrono::nanoseconds(std::stoll(wall));
    const std::string base = mnt + (mask_writes ? "/read" : "/scanned");
    judge(std::string("XFS, ") + (mask_writes ? "read" : "scanned"), base + "/19c", c);
  }
}

// The deadline is on the checking thread's processor time: a normal home
// checked while other threads keep every core busy still passes.
TEST_F(OracleTrustTest, ANormalHomePassesWhileEveryCoreIsBusy) {
  DocumentedHome("base");
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  const unsigned cores = std::max(1u, std::min(64u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < cores; ++i) {
    busy.emplace_back([&stop] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!stop.load() && std::chrono::steady_clock::now() < end) {
      }
    });
  }
  HostTrustImpl trust;
  for (int round = 0; round < 5; ++round) {
    bool owner_known = false;
    uid_t owner = 0;
    std::string reason;
    EXPECT_EQ(0, trust.CheckHome(dir_.File("base/19c"), &owner_known, &owner, &reason))
        << reason;
    EXPECT_TRUE(owner_known);
  }
  stop = true;
  for (std::thread& t : busy) t.join();
}

// An install group ties its members by primary group or by listing, never
// when every user may share it; a home's bin/oracle is looked up on its own
// walk, without links.
TEST_F(OracleTrustTest, InstallGroupsAndTheProgramOfAHome) {
  const uid_t grid = UidOf(testing_kit::kGridUser);
  const gid_t asmadmin = testing_kit::GidOf("asmadmin");
  const gid_t users = testing_kit::GidOf("users");
  const gid_t dba = testing_kit::GidOf("dba");
  HostTrustImpl trust;
  struct Member {
    const char* what;
    uid_t uid;
    gid_t gid;
    bool member;
  } members[] = {
      {"primary group", grid, oinstall_, true},
      {"listed", grid, asmadmin, true},
      {"listed in a group every user may share", grid, users, false},
      {"listed, another user", oracle_, dba, true},
      {"not a member", plain_, oinstall_, false},
  };
  for (const Member& m : members) {
    EXPECT_EQ(m.member, trust.InstallGroupMember(m.uid, m.gid)) << m.what;
  }

  DocumentedHome("doc");
  ASSERT_EQ(0, chown(dir_.File("doc/19c/bin/oracle").c_str(), oracle_, dba));
  ASSERT_EQ(0, symlink(dir_.File("doc/19c").c_str(), dir_.File("link").c_str()));
  Dir("nobin", oracle_, 0755);
  uid_t owner = 0;
  gid_t group = 0;
  EXPECT_EQ(0, trust.ProgramOfHome(dir_.File("doc/19c/"), &owner, &group));
  EXPECT_EQ(oracle_, owner);
  EXPECT_EQ(dba, group);
  EXPECT_EQ(-EPERM, trust.ProgramOfHome(dir_.File("link"), &owner, &group));
  EXPECT_EQ(-ENOENT, trust.ProgramOfHome(dir_.File("nobin"), &owner, &group));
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
