// The user and group databases as the path walk asks them: which groups are
// their directory owner's alone, when the databases count as listed whole,
// and the snapshot kept until a file changes.

#include "utils/account_db.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/account_files.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"

namespace utils {
namespace {

constexpr uid_t kOwner = 5001;
constexpr gid_t kOwnersGroup = 6001;
constexpr uid_t kOther = 5002;
constexpr gid_t kGroup = 6003;

AccountSources SourcesOf(const testing_kit::AccountFiles& files) {
  AccountSources sources;
  sources.passwd = files.passwd();
  sources.group = files.group();
  sources.gshadow = files.gshadow();
  sources.nsswitch = files.nsswitch();
  sources.userdb.clear();
  return sources;
}

// The files of one case: root, the owner (primary group 6001) and another
// user (6002), then what the case adds.
struct Case {
  const char* what;
  std::function<void(testing_kit::AccountFiles*)> add;
  gid_t gid;
  std::string why;  // "" when the group is the owner's alone, else part of the reason
};

TEST(AccountDbTest, AGroupIsItsOwnersOnlyWhenNoOneElseCanBeInIt) {
  using Files = testing_kit::AccountFiles;
  const std::vector<Case> cases = {
      {"the owner's private group", [](Files* f) { f->AddGroup("owner", kOwnersGroup); },
       kOwnersGroup, ""},
      {"another user's primary group too",
       [](Files* f) {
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
         f->AddGroup("g", kGroup);
         f->AddShadowGroup("g", "!", "", "other");
       },
       kGroup, "other (uid 5002) is a member too"},
      {"an administrator in the shadow group file, who may add members",
       [](Files* f) {
         f->AddGroup("g", kGroup);
         f->AddShadowGroup("g", "!", "other", "");
       },
       kGroup, "other (uid 5002) is a member too"},
      {"a group password in the shadow group file",
       [](Files* f) {
         f->AddGroup("g", kGroup, "owner");
         f->AddShadowGroup("g", "$6$salt$hash", "", "");
       },
       kGroup, "has a group password"},
      {"a group password in the group file",
       [](Files* f) { f->AddGroup("g", kGroup, "", "$6$salt$hash"); }, kGroup,
       "has a group password"},
      {"locked and empty passwords",
       [](Files* f) {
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
    files.AddGroup("root", 0, "other");
    c.add(&files);
    ASSERT_EQ("", files.Write());
    size_t work = 0;
    const auto snapshot = MakeAccountDatabase(SourcesOf(files))->Now(&work);
    ASSERT_TRUE(snapshot->listed_whole());
    const std::string why = snapshot->WhyNotOwnersAlone(kOwner, c.gid);
    if (c.why.empty()) {
      EXPECT_EQ("", why);
    } else {
      EXPECT_NE(std::string::npos, why.find(c.why)) << why;
    }
    // Root's directories: only gid 0, whoever else is in it.
    EXPECT_EQ("", snapshot->WhyNotOwnersAlone(0, 0));
    EXPECT_NE("", snapshot->WhyNotOwnersAlone(0, c.gid));
  }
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
  for (std::string* missing : {&sources.passwd, &sources.group}) {
    const std::string kept = *missing;
    *missing = dir.File("none");
    EXPECT_NE(std::string::npos, MakeAccountDatabase(sources)
                                     ->Now(&work)
                                     ->WhyNotOwnersAlone(kOwner, kOwnersGroup)
                                     .find(dir.File("none")));
    *missing = kept;
  }
  sources.group = dir.path();  // a directory, not a file
  EXPECT_NE("", MakeAccountDatabase(sources)->Now(&work)->WhyNotOwnersAlone(kOwner, kOwnersGroup));
}

// Which name service switches leave the databases listed whole by the
// files, and, where they are not, the group named as its owner.
TEST(AccountDbTest, ListedWholeByTheNameServiceSwitch) {
  testing_kit::TempDir dir;
  testing_kit::AccountFiles files(dir.File("accounts"), /*copy_machine=*/false);
  files.AddUser("owner", kOwner, kOwnersGroup);
  ASSERT_EQ("", files.Write());
  const std::string userdb = dir.File("userdb");
  ASSERT_EQ(0, ::mkdir(userdb.c_str(), 0755));
  struct Switch {
    const char* text;  // nullptr: no nsswitch.conf
    bool whole;
    bool userdb_record = false;
    const char* compat_line = nullptr;  // a line added to the password file
  };
  const std::vector<Switch> switches = {
      {nullptr, true},
      {"passwd: files\ngroup: files\nshadow: files\n", true},
      {"hosts: files dns\n", true},
      {"passwd:         files systemd\ngroup:          files systemd\n", true},
      {"passwd: files systemd\ngroup: files systemd\n", false, /*userdb_record=*/true},
      {"passwd: files ldap\ngroup: files ldap\n", false},
      {"passwd: files\ngroup: files [NOTFOUND=return] sss\n", false},
      {"passwd: files [NOTFOUND=return]\ngroup: files [ SUCCESS=merge ]\n", true},
      {"passwd: files\ngroup: files\ninitgroups: files winbind\n", false},
      {"# passwd: ldap\npasswd: files # ldap\ngroup: files\n", true},
      {"passwd: compat\ngroup: compat\n", true},
      {"passwd: compat\ngroup: compat\n", false, false, "+@netgroup::::::"},
  };
  for (const Switch& s : switches) {
    SCOPED_TRACE(s.text == nullptr ? "no nsswitch.conf" : s.text);
    testing_kit::AccountFiles these(dir.File("accounts"), false);
    these.AddUser("owner", kOwner, kOwnersGroup);
    if (s.text != nullptr) these.SetNsswitch(s.text);
    ASSERT_EQ("", these.Write());
    if (s.compat_line != nullptr) {
      std::string text;
      ASSERT_TRUE(testing_kit::ReadWholeFile(these.passwd(), &text));
      ASSERT_TRUE(testing_kit::WriteWholeFile(these.passwd(), text + s.compat_line + "\n"));
    }
    const std::string record = userdb + "/someone.user";
    if (s.userdb_record) {
      ASSERT_TRUE(testing_kit::WriteWholeFile(record, "{}"));
    }
    AccountSources sources = SourcesOf(these);
    sources.userdb = {userdb, dir.File("no-such-service")};
    if (s.text == nullptr) sources.nsswitch = dir.File("none");
    size_t work = 0;
    const auto snapshot = MakeAccountDatabase(sources)->Now(&work);
    EXPECT_EQ(s.whole, snapshot->listed_whole()) << snapshot->not_whole_because();
    EXPECT_EQ(s.whole, snapshot->not_whole_because().empty());
    ::unlink(record.c_str());
  }

  // Not listed whole: the user-private group by the name service's names.
  if (!testing_kit::EnsureTestUsers().empty()) GTEST_SKIP() << "needs the test users";
  const uid_t user = testing_kit::UidOf(testing_kit::kPlainUser);
  const gid_t own = testing_kit::GidOf(testing_kit::kPlainUser);
  const gid_t sapsys = testing_kit::GidOf(testing_kit::kSapGroup);
  testing_kit::AccountFiles ldap(dir.File("ldap"), false);
  ldap.AddUser(testing_kit::kPlainUser, user, own);
  ldap.AddGroup(testing_kit::kPlainUser, own);
  ldap.SetNsswitch("passwd: files ldap\ngroup: files ldap\n");
  ASSERT_EQ("", ldap.Write());
  size_t work = 0;
  const auto snapshot = MakeAccountDatabase(SourcesOf(ldap))->Now(&work);
  ASSERT_FALSE(snapshot->listed_whole());
  EXPECT_EQ("", snapshot->WhyNotOwnersAlone(user, own));
  EXPECT_NE(std::string::npos,
            snapshot->WhyNotOwnersAlone(user, sapsys).find("is not named after its owner"));
  EXPECT_NE(std::string::npos,
            snapshot->WhyNotOwnersAlone(user, sapsys).find("(passwd: files ldap)"));
}

// One snapshot until a file changes; the process's database follows the
// sources it is pointed at; readers on several threads while the files
// change each get a whole snapshot, the one before or the one after.
TEST(AccountDbTest, KeptUntilAFileChanges) {
  testing_kit::TempDir dir;
  testing_kit::AccountFiles files(dir.File("accounts"), false);
  files.AddFillers(200, 200, 10000);
  files.AddUser("owner", kOwner, kOwnersGroup);
  files.AddUser("other", kOther, 6002);
  files.AddGroup("owner", kOwnersGroup);
  ASSERT_EQ("", files.Write());
  const auto database = MakeAccountDatabase(SourcesOf(files));
  size_t work = 0;
  const auto first = database->Now(&work);
  EXPECT_GT(work, 2u);  // built: the files' 4 KiB units charged
  EXPECT_EQ(first, database->Now(&work));
  EXPECT_EQ(1u, work);
  EXPECT_EQ("", first->WhyNotOwnersAlone(kOwner, kOwnersGroup));

  testing_kit::AccountFiles joined(dir.File("accounts"), false);
  joined.AddFillers(200, 200, 10000);
  joined.AddUser("owner", kOwner, kOwnersGroup);
  joined.AddUser("other", kOther, 6002);
  joined.AddGroup("owner", kOwnersGroup, "other");
  ASSERT_EQ("", joined.Write());
  const auto second = database->Now(&work);
  EXPECT_NE(first, second);
  EXPECT_NE("", second->WhyNotOwnersAlone(kOwner, kOwnersGroup));
  EXPECT_EQ("", first->WhyNotOwnersAlone(kOwner, kOwnersGroup));  // a reader's stays as it was

  {
    ScopedAccountSources scoped(SourcesOf(files));
    EXPECT_NE("", ProcessAccountDatabase().Now(&work)->WhyNotOwnersAlone(kOwner, kOwnersGroup));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        while (!stop) {
          size_t units = 0;
          const std::string why =
              ProcessAccountDatabase().Now(&units)->WhyNotOwnersAlone(kOwner, kOwnersGroup);
          if (!why.empty() && why.find("other (uid 5002)") == std::string::npos) ++torn;
        }
      });
    }
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ("", (i % 2 == 0 ? files : joined).Write());
    }
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(0, torn.load());
  }
}

}  // namespace
}  // namespace utils
