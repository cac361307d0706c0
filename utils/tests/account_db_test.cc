// The user and group databases as the path walk asks them: which groups are
// their directory owner's alone, when the databases count as listed whole,
// and the snapshot kept until a file changes.

#include "utils/account_db.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/account_files.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"

namespace utils {
namespace {

// The owner's primary group is 6001, so a case that uses 6003 asks about a group the owner has no
// tie to unless the case lists one.
constexpr uid_t kOwner = 5001;
constexpr gid_t kOwnersGroup = 6001;
constexpr uid_t kOther = 5002;
constexpr gid_t kGroup = 6003;

// The files' databases, with no name-service module installed and no sssd.
AccountSources SourcesOf(const testing_kit::AccountFiles& files) {
  AccountSources sources;
  sources.passwd = files.passwd();
  sources.group = files.group();
  sources.gshadow = files.gshadow();
  sources.shadow = files.shadow();
  sources.nsswitch = files.nsswitch();
  sources.userdb.clear();
  sources.nss_module_dirs.clear();
  sources.ld_so_conf.clear();
  // A path next to the password file that nothing creates. A test that wants sssd to be running
  // sets its own path and puts a socket there.
  sources.sss_socket = files.passwd() + ".no-sssd";
  return sources;
}

// The files of one case: root, the owner (primary group 6001) and another
// user (6002), then what the case adds.
struct Case {
  const char* what;
  // Runs after the common accounts are added and before the files are written, so a case can only
  // add to them.
  std::function<void(testing_kit::AccountFiles*)> add;
  gid_t gid;
  std::string why;  // "" when the group is the owner's alone, else part of the reason
};

TEST(AccountDbTest, AGroupIsItsOwnersOnlyWhenNoOneElseCanBeInIt) {
  using Files = testing_kit::AccountFiles;
  // People can get into a group by several ways, and the cases take them one at a time: the
  // primary gid in the password file, the member list of the group file, and the members and
  // administrators of the shadow group file. A usable group password opens the group to people in
  // none of these lists.
  const std::vector<Case> cases = {
      {"the owner's private group", [](Files* f) { f->AddGroup("owner", kOwnersGroup); },
       kOwnersGroup, ""},
      {"another user's primary group too",
       [](Files* f) {
         // The group's own member list stays empty: late belongs to it only through the primary
         // gid 6003 in the password file, so reading the group file alone would miss this member.
         f->AddGroup("g", kGroup);
         f->AddUser("late", 5003, kGroup);
       },
       kGroup, "late (uid 5003) is a member too"},
      {"another member in the group file", [](Files* f) { f->AddGroup("g", kGroup, "owner,other"); },
       kGroup, "other (uid 5002) is a member too"},
      {"the owner and root as members", [](Files* f) { f->AddGroup("g", kGroup, "owner,root"); },
       kGroup, ""},
      {"a member in the shadow group file only",
       [](Files* f) {
         // The group file's entry lists no one. The third argument of AddShadowGroup takes the
         // administrators and the fourth the members, so other is a plain member here.
         f->AddGroup("g", kGroup);
         f->AddShadowGroup("g", "!", "", "other");
       },
       kGroup, "other (uid 5002) is a member too"},
      {"an administrator in the shadow group file, who may add members",
       [](Files* f) {
         // An administrator counts like a member even when the member lists are empty, since that
         // user can join at will.
         f->AddGroup("g", kGroup);
         f->AddShadowGroup("g", "!", "other", "");
       },
       kGroup, "other (uid 5002) is a member too"},
      {"a group password in the shadow group file",
       [](Files* f) {
         // The only listed member is the owner, yet the group is refused: newgrp lets anyone in
         // who knows the password.
         f->AddGroup("g", kGroup, "owner");
         f->AddShadowGroup("g", "$6$salt$hash", "", "");
       },
       kGroup, "has a group password"},
      {"a group password in the group file",
       [](Files* f) { f->AddGroup("g", kGroup, "", "$6$salt$hash"); }, kGroup,
       "has a group password"},
      {"locked and empty passwords",
       [](Files* f) {
         // No password can match "!", "*" or a hash with "!" before it, and an empty group
         // password lets in none but members. Both names share one gid, so all four fields have to
         // pass.
         f->AddGroup("g", kGroup, "", "!");
         f->AddShadowGroup("g", "!$6$salt$hash", "", "");
         f->AddGroup("h", kGroup, "", "*");
         f->AddShadowGroup("h", "", "", "");
       },
       kGroup, ""},
      {"a member the password file does not know",
       [](Files* f) { f->AddGroup("g", kGroup, "owner,ghost"); }, kGroup,
       "ghost is no user of the password file"},
      {"a second name of the gid with another member",
       [](Files* f) {
         // Two entries with the same gid are one group to the kernel. Stopping at the first match
         // would find g without members and miss other in g2.
         f->AddGroup("g", kGroup);
         f->AddGroup("g2", kGroup, "other");
       },
       kGroup, "other (uid 5002) is a member too"},
      {"a gid no file names", [](Files*) {}, 6999, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_kit::TempDir dir;
    Files files(dir.File("accounts"), /*copy_machine=*/false);
    files.AddUser("root", 0, 0);
    files.AddUser("owner", kOwner, kOwnersGroup);
    files.AddUser("other", kOther, 6002);
    files.AddGroup("root", 0);
    c.add(&files);
    // Write returns its error as text and "" on success, so a failure shows its cause here.
    ASSERT_EQ("", files.Write());
    size_t work = 0;
    const auto snapshot = MakeAccountDatabase(SourcesOf(files))->Now(&work);
    // Has to hold before the answer is tested: when the databases are not listed whole, the group
    // is judged by its name and not by its members.
    ASSERT_TRUE(snapshot->listed_whole());
    // The empty string means that the group is the owner's alone; otherwise the text says what
    // stands against it.
    const std::string why = snapshot->WhyNotOwnersAlone(kOwner, c.gid);
    if (c.why.empty()) {
      EXPECT_EQ("", why);
    } else {
      EXPECT_NE(std::string::npos, why.find(c.why)) << why;
    }
    // Root's directories: only gid 0.
    EXPECT_EQ("", snapshot->WhyNotOwnersAlone(0, 0));
    // None of the cases uses gid 0, so for a directory of root's each of these groups must be
    // refused, even one that is the owner's private group.
    EXPECT_NE("", snapshot->WhyNotOwnersAlone(0, c.gid));
  }
}

// gid 0 is root's by the same test as every other group, a user of gid 0
// who cannot log in counting as no one: the stock files of Debian and RHEL
// pass, a member, an administrator, a group password or a primary user who
// may log in does not.
TEST(AccountDbTest, GidZeroIsRootsOnlyWhenNoOneElseCanBeInIt) {
  using Files = testing_kit::AccountFiles;
  // RHEL's system accounts of gid 0, their passwords locked.
  const auto rhel = [](Files* f, const std::string& members) {
    // These four have gid 0 as their primary group, so each would count as a member if it could
    // log in. The first three have a program other than nologin as their shell and are ruled out
    // by the locked password alone.
    f->AddUser("sync", 5, 0, "/bin/sync");
    f->AddUser("shutdown", 6, 0, "/sbin/shutdown");
    f->AddUser("halt", 7, 0, "/sbin/halt");
    f->AddUser("operator", 11, 0, "/sbin/nologin");
    for (const char* name : {"sync", "shutdown", "halt", "operator"}) f->AddShadowUser(name, "*");
    // Root has a usable password but is the owner asked about, so it is no reason against the
    // group.
    f->AddShadowUser("root", "$6$salt$hash");
    f->AddGroup("root", 0, members);
  };
  const std::vector<Case> cases = {
      {"Debian's: root alone",
       [](Files* f) {
         // Debian's sync has the primary gid 65534, so root is the only one left in group 0 and no
         // shadow entries are needed.
         f->AddUser("daemon", 1, 1, "/usr/sbin/nologin");
         f->AddUser("sync", 4, 65534, "/bin/sync");
         f->AddGroup("root", 0);
       },
       0, ""},
      {"RHEL's: locked system accounts of gid 0", [&](Files* f) { rhel(f, ""); }, 0, ""},
      {"RHEL's, with the other user listed in group 0", [&](Files* f) { rhel(f, "other"); }, 0,
       "other (uid 5002) is a member too"},
      {"a member in the shadow group file",
       [](Files* f) {
         // The "*" locks the group password, so the member in the last argument is the only
         // possible reason.
         f->AddGroup("root", 0);
         f->AddShadowGroup("root", "*", "", "other");
       },
       0, "other (uid 5002) is a member too"},
      {"an administrator in the shadow group file",
       [](Files* f) {
         f->AddGroup("root", 0);
         f->AddShadowGroup("root", "*", "other", "");
       },
       0, "other (uid 5002) is a member too"},
      {"a group password", [](Files* f) { f->AddGroup("root", 0, "", "$6$salt$hash"); }, 0,
       "has a group password"},
      {"a primary user of gid 0 with a password",
       [](Files* f) {
         // The counterpart of RHEL's sync: the same uid, gid and shell, but a usable hash in place
         // of "*", which turns it into a member.
         f->AddUser("sync", 5, 0, "/bin/sync");
         f->AddShadowUser("sync", "$6$salt$hash");
         f->AddGroup("root", 0);
       },
       0, "sync (uid 5) is a member too"},
      {"a primary user of gid 0 with an empty password",
       [](Files* f) {
         // An empty password field is not a lock: the account may be entered without any password,
         // so it counts.
         f->AddUser("sync", 5, 0, "/bin/sync");
         f->AddShadowUser("sync", "");
         f->AddGroup("root", 0);
       },
       0, "sync (uid 5) is a member too"},
      {"a primary user of gid 0 the shadow file does not know",
       [](Files* f) {
         // With no shadow entry nothing shows that the account is locked, and the doubt goes
         // against the group.
         f->AddUser("sync", 5, 0, "/bin/sync");
         f->AddGroup("root", 0);
       },
       0, "sync (uid 5) is a member too"},
      {"a primary user of gid 0 with a password but no login shell",
       [](Files* f) {
         // The password would work, but nologin ends the session at once. Either a locked password
         // or such a shell is enough to count as no one.
         f->AddUser("operator", 11, 0, "/usr/sbin/nologin");
         f->AddShadowUser("operator", "$6$salt$hash");
         f->AddGroup("root", 0);
       },
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_kit::TempDir dir;
    Files files(dir.File("accounts"), /*copy_machine=*/false);
    // The shell here is a real one, so root could log in; as the owner it is still not held
    // against its own group.
    files.AddUser("root", 0, 0, "/bin/bash");
    files.AddUser("other", kOther, 6002);
    c.add(&files);
    ASSERT_EQ("", files.Write());
    size_t work = 0;
    const auto snapshot = MakeAccountDatabase(SourcesOf(files))->Now(&work);
    const std::string why = snapshot->WhyNotOwnersAlone(0, 0);
    if (c.why.empty()) {
      EXPECT_EQ("", why);
    } else {
      EXPECT_NE(std::string::npos, why.find(c.why)) << why;
    }
  }
  // A locked password in the password file itself, without a shadow file.
  testing_kit::TempDir dir;
  Files files(dir.File("accounts"), /*copy_machine=*/false);
  files.AddUser("root", 0, 0, "/bin/bash");
  files.AddGroup("root", 0);
  ASSERT_EQ("", files.Write());
  std::string text;
  ASSERT_TRUE(testing_kit::ReadWholeFile(files.passwd(), &text));
  // Added by hand after Write, to put "*" straight into the password field. The line gives halt
  // the primary gid 0 and a shell other than nologin, so only that "*" can keep it from counting.
  ASSERT_TRUE(testing_kit::WriteWholeFile(files.passwd(),
                                          text + "halt:*:7:0:halt:/sbin:/sbin/halt\n"));
  AccountSources sources = SourcesOf(files);
  // Points at a file that does not exist, so the password file's own field has to decide.
  sources.shadow = dir.File("none");
  size_t work = 0;
  EXPECT_EQ("", MakeAccountDatabase(sources)->Now(&work)->WhyNotOwnersAlone(0, 0));
}

TEST(AccountDbTest, FilesThatCannotBeReadMakeNoGroupAnyonesAlone) {
  testing_kit::TempDir dir;
  testing_kit::AccountFiles files(dir.File("accounts"), /*copy_machine=*/false);
  files.AddUser("owner", kOwner, kOwnersGroup);
  files.AddGroup("owner", kOwnersGroup);
  ASSERT_EQ("", files.Write());
  AccountSources sources = SourcesOf(files);
  size_t work = 0;
  // No shadow group file is no entry in it.
  sources.gshadow = dir.File("none");
  EXPECT_EQ("", MakeAccountDatabase(sources)->Now(&work)->WhyNotOwnersAlone(kOwner, kOwnersGroup));
  // Goes through pointers to the two paths, so that each is broken in turn and put back before the
  // next. The reason must name the missing path, which tells an unreadable file from a group that
  // was read and refused.
  for (std::string* missing : {&sources.passwd, &sources.group}) {
    const std::string kept = *missing;
    *missing = dir.File("none");
    EXPECT_NE(std::string::npos, MakeAccountDatabase(sources)
                                     ->Now(&work)
                                     ->WhyNotOwnersAlone(kOwner, kOwnersGroup)
                                     .find(dir.File("none")));
    *missing = kept;
  }
  // A directory can be opened for reading, but read on it fails with EISDIR, so this reaches a
  // later failure than a missing file does.
  sources.group = dir.path();  // a directory, not a file
  EXPECT_NE("", MakeAccountDatabase(sources)->Now(&work)->WhyNotOwnersAlone(kOwner, kOwnersGroup));
}

// The nsswitch.conf of RHEL 8 and 9 and Oracle Linux 8 and 9 (authselect's
// sssd profile) and of RHEL 7.
constexpr char kRhel8Nsswitch[] =
    "# Generated by authselect\n"
    "# Do not modify this file manually.\n"
    "passwd:     sss files systemd\n"
    "group:      sss files systemd\n"
    "netgroup:   sss files\n"
    "automount:  sss files\n"
    "services:   sss files\n"
    "shadow:     files\n"
    "hosts:      files dns myhostname\n"
    "aliases:    files\n"
    "ethers:     files\n"
    "gshadow:    files\n"
    "networks:   files dns\n"
    "protocols:  files\n"
    "publickey:  files\n"
    "rpc:        files\n"
    "sudoers:    files sss\n";
// Here files stands before sss, in the other text after it. The order makes no difference to the
// outcome: with sssd's socket there, neither leaves the databases listed whole.
constexpr char kRhel7Nsswitch[] =
    "passwd:     files sss\n"
    "shadow:     files sss\n"
    "group:      files sss\n"
    "#initgroups: files sss\n"
    "hosts:      files dns myhostname\n"
    "bootparams: nisplus [NOTFOUND=return] files\n"
    "ethers:     files\n"
    "netmasks:   files\n"
    "networks:   files\n"
    "protocols:  files\n"
    "rpc:        files\n"
    "services:   files sss\n"
    "netgroup:   files sss\n"
    "publickey:  nisplus\n"
    "automount:  files sss\n"
    "aliases:    files nisplus\n"
    "sudoers:    files sss\n";

// Which name service switches leave the databases listed whole by the
// files: local sources, and sources whose service is not there (a module
// not installed, sss without sssd's socket); where they are not, the
// reason names the source that answers, and the group must be named as its
// owner.
TEST(AccountDbTest, ListedWholeByTheNameServiceSwitch) {
  testing_kit::TempDir dir;
  const std::string userdb = dir.File("userdb");
  ASSERT_EQ(0, ::mkdir(userdb.c_str(), 0755));
  // Where the stand-in modules are installed: lib (named directly) and
  // extra (named by a file the linker's configuration includes).
  const std::string lib = dir.File("lib");
  const std::string extra = dir.File("extra");
  const std::string conf_d = dir.File("ld.so.conf.d");
  for (const std::string& d : {lib, extra, conf_d}) ASSERT_EQ(0, ::mkdir(d.c_str(), 0755));
  // The pattern is relative and has to be resolved against the directory of this ld.so.conf, not
  // the working directory.
  ASSERT_TRUE(testing_kit::WriteWholeFile(dir.File("ld.so.conf"), "include ld.so.conf.d/*.conf\n"));
  // The comment line has to be skipped, leaving the path of extra as the one directory named.
  ASSERT_TRUE(testing_kit::WriteWholeFile(conf_d + "/extra.conf", "# a vendor's\n" + extra + "\n"));
  // The defaults let a row leave out its last fields: most rows need only the text and the
  // expected answer.
  struct Switch {
    const char* text;  // nullptr: no nsswitch.conf
    bool whole;
    std::vector<std::string> modules = {};  // installed, "extra/<name>" in extra
    bool sssd = false;                      // sssd's socket there
    std::string answers = "";               // in the reason when not whole
    bool userdb_record = false;
    const char* compat_line = nullptr;  // a line added to the password file
  };
  // An installed sss module alone changes nothing; its socket must be there too. An action in
  // brackets is no source and is left out of the reason, so "files [NOTFOUND=return] sss" is
  // reported as "files sss". What follows a '#' is ignored, even with the ldap module installed.
  // The initgroups line counts as well as passwd and group.
  const std::vector<Switch> switches = {
      {nullptr, true},
      {"passwd: files\ngroup: files\nshadow: files\n", true},
      {"hosts: files dns\n", true},
      {"passwd:         files systemd\ngroup:          files systemd\n", true},
      {"passwd: files systemd\ngroup: files systemd\n", false, {}, false, "passwd: files systemd",
       /*userdb_record=*/true},
      {"passwd: files ldap\ngroup: files ldap\n", true},
      {"passwd: files ldap\ngroup: files ldap\n", false, {"ldap"}, false,
       "passwd: files ldap; ldap answers: " + lib + "/libnss_ldap.so.2 is installed"},
      {"passwd: files nis\ngroup: files nis\n", false, {"extra/nis"}, false,
       "nis answers: " + extra + "/libnss_nis.so.2"},
      {"passwd: files\ngroup: files [NOTFOUND=return] sss\n", true, {"sss"}},
      {"passwd: files\ngroup: files [NOTFOUND=return] sss\n", false, {"sss"}, true,
       "group: files sss; sss answers: sssd's socket"},
      {kRhel8Nsswitch, true, {"sss", "systemd"}},
      {kRhel8Nsswitch, false, {"sss", "systemd"}, true, "passwd: sss files systemd; sss answers"},
      {kRhel7Nsswitch, true, {"sss"}},
      {kRhel7Nsswitch, false, {"sss"}, true, "passwd: files sss; sss answers"},
      {"passwd: files [NOTFOUND=return]\ngroup: files [ SUCCESS=merge ]\n", true},
      {"passwd: files\ngroup: files\ninitgroups: files winbind\n", true},
      {"passwd: files\ngroup: files\ninitgroups: files winbind\n", false, {"winbind"}, false,
       "initgroups: files winbind; winbind answers"},
      {"# passwd: ldap\npasswd: files # ldap\ngroup: files\n", true, {"ldap"}},
      {"passwd: compat\ngroup: compat\n", true},
      {"passwd: compat\ngroup: compat\n", false, {}, false, "passwd: compat", false,
       "+@netgroup::::::"},
  };
  for (const Switch& s : switches) {
    SCOPED_TRACE(std::string(s.text == nullptr ? "no nsswitch.conf" : s.text) + " with " +
                 std::to_string(s.modules.size()) + " modules" + (s.sssd ? " and sssd" : ""));
    // Each row writes to the same path, so its files replace those of the row before. What lies
    // outside them, the modules and the userdb record, has to be removed at the end of the loop.
    testing_kit::AccountFiles these(dir.File("accounts"), false);
    these.AddUser("owner", kOwner, kOwnersGroup);
    if (s.text != nullptr) these.SetNsswitch(s.text);
    ASSERT_EQ("", these.Write());
    // With "compat" the answer depends on the password file itself: only a line starting with '+'
    // sends the lookup elsewhere. It is added after Write, which would otherwise overwrite it.
    if (s.compat_line != nullptr) {
      std::string text;
      ASSERT_TRUE(testing_kit::ReadWholeFile(these.passwd(), &text));
      ASSERT_TRUE(testing_kit::WriteWholeFile(these.passwd(), text + s.compat_line + "\n"));
    }
    const std::string record = userdb + "/someone.user";
    // The systemd source answers from records in the userdb directories. The same "files systemd"
    // text is whole without this record and not whole with it.
    if (s.userdb_record) {
      ASSERT_TRUE(testing_kit::WriteWholeFile(record, "{}"));
    }
    std::vector<std::string> installed;
    for (const std::string& module : s.modules) {
      // "extra/nis" loses its first six characters and becomes libnss_nis.so.2 in extra; a bare
      // "ldap" becomes libnss_ldap.so.2 in lib.
      const bool in_extra = module.compare(0, 6, "extra/") == 0;
      installed.push_back((in_extra ? extra : lib) + "/libnss_" +
                          (in_extra ? module.substr(6) : module) + ".so.2");
      // Plain text instead of a library: the file's presence is what counts as installed, and
      // nothing could load it.
      ASSERT_TRUE(testing_kit::WriteWholeFile(installed.back(), "a stand-in"));
    }
    AccountSources sources = SourcesOf(these);
    // The second directory does not exist, which must count as holding no records and not as a
    // failure.
    sources.userdb = {userdb, dir.File("no-such-service")};
    // The first directory does not exist either, so the search has to go on to lib. The extra
    // directory is left out on purpose of this list: it can be reached only through ld_so_conf
    // below.
    sources.nss_module_dirs = {dir.File("empty"), lib};
    sources.ld_so_conf = dir.File("ld.so.conf");
    sources.sss_socket = dir.File("nss");
    if (s.text == nullptr) sources.nsswitch = dir.File("none");
    {
      // Declared outside the if so that the socket lives until the snapshot has been taken, and
      // inside this block so that it is gone before the next row uses the same path.
      std::unique_ptr<testing_kit::StandInSocket> sssd;
      if (s.sssd) {
        sssd = std::make_unique<testing_kit::StandInSocket>(sources.sss_socket);
        ASSERT_TRUE(sssd->ok());
      }
      size_t work = 0;
      const auto snapshot = MakeAccountDatabase(sources)->Now(&work);
      EXPECT_EQ(s.whole, snapshot->listed_whole()) << snapshot->not_whole_because();
      // The reason is empty exactly when the databases are listed whole.
      EXPECT_EQ(s.whole, snapshot->not_whole_because().empty());
      // An empty s.answers is found in any text, so rows without an expected reason pass here.
      EXPECT_NE(std::string::npos, snapshot->not_whole_because().find(s.answers))
          << snapshot->not_whole_because();
    }
    ::unlink(record.c_str());
    // The directories are shared by all rows: a module left behind would count as installed in a
    // later row that names the same source.
    for (const std::string& module : installed) ::unlink(module.c_str());
  }

  // sssd started (its socket appearing) and stopped: a change the next
  // snapshot sees, the files unchanged.
  {
    testing_kit::AccountFiles rhel(dir.File("rhel"), false);
    rhel.AddUser("owner", kOwner, kOwnersGroup);
    rhel.SetNsswitch(kRhel8Nsswitch);
    ASSERT_EQ("", rhel.Write());
    // The module stays installed through all three snapshots below, so the socket alone can change
    // the answer.
    ASSERT_TRUE(testing_kit::WriteWholeFile(lib + "/libnss_sss.so.2", "a stand-in"));
    AccountSources sources = SourcesOf(rhel);
    sources.nss_module_dirs = {lib};
    sources.sss_socket = dir.File("nss");
    // One database is kept for the three calls. A new one each time would build its snapshot
    // afresh and not show whether a kept one is dropped.
    const auto database = MakeAccountDatabase(sources);
    size_t work = 0;
    EXPECT_TRUE(database->Now(&work)->listed_whole());
    {
      // The socket is there only until the end of this block, after which the same database has to
      // answer as at first.
      testing_kit::StandInSocket sssd(sources.sss_socket);
      ASSERT_TRUE(sssd.ok());
      EXPECT_FALSE(database->Now(&work)->listed_whole());
    }
    EXPECT_TRUE(database->Now(&work)->listed_whole());
    ::unlink((lib + "/libnss_sss.so.2").c_str());
  }

  // Not listed whole: the user-private group by the name service's names.
  if (!testing_kit::EnsureTestUsers().empty()) GTEST_SKIP() << "needs the test users";
  // The ids are those of real accounts, because for databases that are not listed whole the names
  // are asked from the machine's name service.
  const uid_t user = testing_kit::UidOf(testing_kit::kPlainUser);
  const gid_t own = testing_kit::GidOf(testing_kit::kPlainUser);
  const gid_t sapsys = testing_kit::GidOf(testing_kit::kSapGroup);
  testing_kit::AccountFiles ldap(dir.File("ldap"), false);
  ldap.AddUser(testing_kit::kPlainUser, user, own);
  ldap.AddGroup(testing_kit::kPlainUser, own);
  // With the ldap module installed below, there may be members that no file lists, so the user's
  // group is accepted only because it carries the user's name.
  ldap.SetNsswitch("passwd: files ldap\ngroup: files ldap\n");
  ASSERT_EQ("", ldap.Write());
  ASSERT_TRUE(testing_kit::WriteWholeFile(lib + "/libnss_ldap.so.2", "a stand-in"));
  AccountSources sources = SourcesOf(ldap);
  sources.nss_module_dirs = {lib};
  size_t work = 0;
  const auto snapshot = MakeAccountDatabase(sources)->Now(&work);
  ASSERT_FALSE(snapshot->listed_whole());
  EXPECT_EQ("", snapshot->WhyNotOwnersAlone(user, own));
  // The group exists, but its name differs from the user's, so it is refused without any other
  // member being found.
  const std::string why = snapshot->WhyNotOwnersAlone(user, sapsys);
  EXPECT_NE(std::string::npos, why.find("is not named after its owner")) << why;
  // The refusal also says why the files were not enough: the switch line, the source that answers
  // and the module file that showed it.
  const std::string answers =
      "(passwd: files ldap; ldap answers: " + lib + "/libnss_ldap.so.2 is installed)";
  EXPECT_NE(std::string::npos, why.find(answers)) << why;
}

// One snapshot until a file changes; the process's database follows the
// sources it is pointed at; readers on several threads while the files
// change each get a whole snapshot, the one before or the one after.
TEST(AccountDbTest, KeptUntilAFileChanges) {
  testing_kit::TempDir dir;
  testing_kit::AccountFiles files(dir.File("accounts"), false);
  // The fillers make the files large, so that building a snapshot costs clearly more than the
  // check for changes.
  files.AddFillers(200, 200, 10000);
  files.AddUser("owner", kOwner, kOwnersGroup);
  files.AddUser("other", kOther, 6002);
  files.AddGroup("owner", kOwnersGroup);
  ASSERT_EQ("", files.Write());
  const auto database = MakeAccountDatabase(SourcesOf(files));
  size_t work = 0;
  const auto first = database->Now(&work);
  EXPECT_GT(work, 2u);  // built: the files' 4 KiB units charged
  // Compares the pointers, not the contents: with the files unchanged the same snapshot is handed
  // out again.
  EXPECT_EQ(first, database->Now(&work));
  // An unchanged snapshot is charged one unit. The count is set and not added to, or it would
  // still hold the cost of the build.
  EXPECT_EQ(1u, work);
  EXPECT_EQ("", first->WhyNotOwnersAlone(kOwner, kOwnersGroup));

  // Written to the same path as the first set, and differing from it in one thing only: other is
  // now a member of the owner's group.
  testing_kit::AccountFiles joined(dir.File("accounts"), false);
  joined.AddFillers(200, 200, 10000);
  joined.AddUser("owner", kOwner, kOwnersGroup);
  joined.AddUser("other", kOther, 6002);
  joined.AddGroup("owner", kOwnersGroup, "other");
  ASSERT_EQ("", joined.Write());
  const auto second = database->Now(&work);
  // Both snapshots are still held here, so a new one cannot have taken the old one's address and
  // look the same.
  EXPECT_NE(first, second);
  EXPECT_NE("", second->WhyNotOwnersAlone(kOwner, kOwnersGroup));
  EXPECT_EQ("", first->WhyNotOwnersAlone(kOwner, kOwnersGroup));  // a reader's stays as it was

  {
    // Points the process's database at these files for the length of the block. Both sets share
    // their paths, so it does not matter which one the sources are taken from.
    ScopedAccountSources scoped(SourcesOf(files));
    // The set with other as a member was written last, so the group is refused.
    EXPECT_NE("", ProcessAccountDatabase().Now(&work)->WhyNotOwnersAlone(kOwner, kOwnersGroup));
    std::atomic<bool> stop{false};
    // The readers count wrong answers here, and the test's own thread checks the total once they
    // have ended.
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        while (!stop) {
          size_t units = 0;
          // The snapshot returned by Now lives until the end of this statement, long enough for
          // the question; the answer is a string of its own.
          const std::string why =
              ProcessAccountDatabase().Now(&units)->WhyNotOwnersAlone(kOwner, kOwnersGroup);
          // Only two answers are right: "" from the first set of files, or the reason that names
          // other from the second. Any other reason, such as a file that could not be read, comes
          // from a mix or a half-written state.
          if (!why.empty() && why.find("other (uid 5002)") == std::string::npos) ++torn;
        }
      });
    }
    // The second set is on disk at the start, so writing the first one at i = 0 is already a
    // change, and each later round changes the membership again.
    for (int i = 0; i < 20; ++i) {
      // EXPECT and not ASSERT: leaving the test here would destroy threads that are still
      // joinable, which ends the process.
      EXPECT_EQ("", (i % 2 == 0 ? files : joined).Write());
    }
    // Has to come before the joins, since the readers loop until they see it.
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(0, torn.load());
  }
}

}  // namespace
}  // namespace utils
