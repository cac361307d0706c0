// Restores below sticky directories and below root's directory of gid 0:
// root's own directory in /tmp (mktemp -d) and in another root-owned sticky
// directory takes root's records in place; a user's own directory in /tmp
// still takes that user's records and refuses root's at a name found there;
// a root-owned directory in a sticky directory that another user may write,
// and root's file in a sticky directory, are refused as before; root's
// directory of gid 0 takes root's records while no one else can be in gid
// 0, and with the user listed in gid 0 a link there is not followed and
// root's file keeps its bytes. Needs root and the test users.

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/account_files.h"
#include "testing/test_users.h"
#include "utils/account_db.h"
#include "vxa/backup_agent_fileset_handler.h"
#include "vxa/tests/backup_agent_handler_test_util.h"
#include "vxa/tests/planted_link_snapshot.h"

namespace {

using handler_test::Slurp;
using planted_test::Plain;
using planted_test::RecordOf;

class StickyRestoreTest : public handler_test::HandlerBench {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string why = testing_kit::EnsureTestUsers();
    if (!why.empty()) GTEST_SKIP() << why;
    HandlerBench::SetUp();
    Serve();
    fileset_ = std::make_unique<vxa::BackupAgentFilesetHandler>(helper_);
    user_ = testing_kit::UidOf(testing_kit::kPlainUser);
    group_ = ::getpwuid(user_)->pw_gid;
    UseAccounts("");
  }

  void TearDown() override {
    scoped_accounts_.reset();
    for (const std::string& dir : machine_tmp_) {
      const std::string rm = "/bin/rm -rf -- '" + dir + "'";
      EXPECT_EQ(0, ::system(rm.c_str()));
    }
    HandlerBench::TearDown();
  }

  // The machine's users and groups, with members listed in gid 0.
  void UseAccounts(const std::string& root_members) {
    accounts_ = std::make_unique<testing_kit::AccountFiles>(
        Path("accounts" + std::to_string(++accounts_made_)), /*copy_machine=*/true);
    if (!root_members.empty()) accounts_->AddGroup("root", 0, root_members);
    ASSERT_EQ("", accounts_->Write());
    utils::AccountSources sources;
    sources.passwd = accounts_->passwd();
    sources.group = accounts_->group();
    sources.gshadow = accounts_->gshadow();
    sources.shadow = accounts_->shadow();
    sources.nsswitch = accounts_->nsswitch();
    scoped_accounts_.reset();
    scoped_accounts_ = std::make_unique<utils::ScopedAccountSources>(sources);
  }

  // A directory root makes with mktemp -d in the machine's /tmp.
  std::string MachineTmp() {
    char made[] = "/tmp/sticky-restore-XXXXXX";
    if (::mkdtemp(made) == nullptr) return "";
    machine_tmp_.push_back(made);
    return made;
  }

  void Dir(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
    ASSERT_EQ(0, ::mkdir(path.c_str(), mode)) << path;
    ASSERT_EQ(0, ::chown(path.c_str(), uid, gid));
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
  }

  int FullRestore(const std::string& path, const std::string& data, const utils::Stat& stat) {
    return planted_test::FullRestore(*fileset_, path, data, stat);
  }

  int BulkStat(const std::string& path, const utils::Stat& stat) {
    return planted_test::BulkStat(*fileset_, {path}, stat);
  }

  uid_t user_ = 0;
  gid_t group_ = 0;
  std::unique_ptr<vxa::BackupAgentFilesetHandler> fileset_;
  std::unique_ptr<testing_kit::AccountFiles> accounts_;
  std::unique_ptr<utils::ScopedAccountSources> scoped_accounts_;
  int accounts_made_ = 0;
  std::vector<std::string> machine_tmp_;
};

// An existing directory dst of root's, and restores into it with root's
// records: a new file of root's in it, then dst's own record.
TEST_F(StickyRestoreTest, RootsDirectoriesBelowStickyDirectories) {
  const utils::Stat roots_file = RecordOf(0, 0, S_IFREG | 0600);
  const utils::Stat roots_directory = RecordOf(0, 0, S_IFDIR | 0750);
  const std::string tmp = MachineTmp();
  ASSERT_NE("", tmp);
  Dir(Path("sticky"), 01777, 0, 0);
  Dir(Path("sticky/root"), 0700, 0, 0);
  Dir(Path("sticky/team"), 0770, 0, group_);  // the user's group may write it
  struct Case {
    const char* what;
    std::string dst;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"root's mktemp -d directory in /tmp", tmp + "/dst", true},
      {"root's 0700 directory in a root-owned sticky directory", Path("sticky/root/dst"), true},
      {"root's directory in a sticky directory that the user's group may write",
       Path("sticky/team/dst"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dir(c.dst, 0755, 0, 0);
    struct stat before;
    ASSERT_EQ(0, ::stat(c.dst.c_str(), &before));
    if (c.taken) {
      EXPECT_EQ(0, FullRestore(c.dst + "/f", "root's", roots_file));
      EXPECT_EQ("root's", Slurp(c.dst + "/f"));
      struct stat st;
      ASSERT_EQ(0, ::stat((c.dst + "/f").c_str(), &st));
      EXPECT_EQ(0u, st.st_uid);
      EXPECT_EQ(0600u, st.st_mode & 07777);
      EXPECT_EQ(0, BulkStat(c.dst, roots_directory));
      ASSERT_EQ(0, ::stat(c.dst.c_str(), &st));
      EXPECT_EQ(0750u, st.st_mode & 07777);
      EXPECT_EQ(5000, st.st_mtim.tv_sec);
    } else {
      EXPECT_NE(0, BulkStat(c.dst, roots_directory));
      struct stat st;
      ASSERT_EQ(0, ::stat(c.dst.c_str(), &st));
      EXPECT_EQ(before.st_mode, st.st_mode);
      EXPECT_EQ(before.st_mtim.tv_sec, st.st_mtim.tv_sec);
    }
  }

  // Root's mktemp -d directory itself, found at its name in /tmp: only root
  // could have put it there, so its record is set on it.
  {
    EXPECT_EQ(0, BulkStat(tmp, RecordOf(0, 0, S_IFDIR | 0700)));
    struct stat st;
    ASSERT_EQ(0, ::stat(tmp.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(5000, st.st_mtim.tv_sec);
  }

  // Root's file in a sticky directory, which anyone could have moved there:
  // its record is not set on it.
  for (const std::string& file : {tmp + "-file", Path("sticky/file")}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(testing_kit::WriteWholeFile(file, "root only"));
    ASSERT_EQ(0, ::chmod(file.c_str(), 0600));
    if (file.compare(0, 5, "/tmp/") == 0) machine_tmp_.push_back(file);
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), old, 0));
    EXPECT_NE(0, BulkStat(file, RecordOf(0, 0, S_IFREG | 0644)));
    struct stat st;
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(1000, st.st_mtim.tv_sec);
  }
}

// The user's own directory in /tmp stays the user's: the user's records are
// taken in place there, root's directory found at a name there is not.
TEST_F(StickyRestoreTest, AUsersOwnDirectoryInTmpIsStillTheUsers) {
  const std::string tmp = MachineTmp();
  ASSERT_NE("", tmp);
  ASSERT_EQ(0, ::chown(tmp.c_str(), user_, group_));
  const std::string mine = tmp + "/mine";
  ASSERT_TRUE(testing_kit::WriteWholeFile(mine, "old"));
  ASSERT_EQ(0, ::chown(mine.c_str(), user_, group_));
  Dir(tmp + "/sub", 0755, user_, group_);
  EXPECT_EQ(0, FullRestore(mine, "the user's", RecordOf(user_, group_, S_IFREG | 0640)));
  EXPECT_EQ("the user's", Slurp(mine));
  struct stat st;
  ASSERT_EQ(0, ::stat(mine.c_str(), &st));
  EXPECT_EQ(user_, st.st_uid);
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_EQ(0, BulkStat(tmp + "/sub", RecordOf(user_, group_, S_IFDIR | 0700)));
  ASSERT_EQ(0, ::stat((tmp + "/sub").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);

  // Root's directory, renamed there by the user.
  Dir(tmp + "/roots", 0700, 0, 0);
  EXPECT_NE(0, BulkStat(tmp + "/roots", RecordOf(0, 0, S_IFDIR | 0755)));
  ASSERT_EQ(0, ::stat((tmp + "/roots").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
}

// Root's 2775 directory of gid 0: root's while root is alone in gid 0;
// with the user listed in gid 0, root's link there (which the user could
// have moved in) is not followed and root's file behind it keeps its bytes,
// and root's directory found there keeps its mode.
TEST_F(StickyRestoreTest, RootsDirectoryOfGidZero) {
  Dir(Path("g0"), 02775, 0, 0);
  Dir(Path("etc"), 0700, 0, 0);
  const std::string secret = Path("etc/secret");
  ASSERT_TRUE(testing_kit::WriteWholeFile(secret, "root only"));
  ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
  ASSERT_EQ(0, ::symlink(Path("etc").c_str(), Path("g0/l").c_str()));
  Dir(Path("g0/dst"), 0755, 0, 0);
  const utils::Stat users_file = RecordOf(user_, group_, S_IFREG | 0644);

  UseAccounts(testing_kit::kPlainUser);
  EXPECT_NE(0, FullRestore(Path("g0/l/secret"), "the user's", users_file));
  EXPECT_EQ("root only", Slurp(secret));
  struct stat st;
  ASSERT_EQ(0, ::stat(secret.c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_NE(0, BulkStat(Path("g0/dst"), RecordOf(0, 0, S_IFDIR | 0750)));
  ASSERT_EQ(0, ::stat(Path("g0/dst").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777);

  UseAccounts("");
  EXPECT_EQ(0, BulkStat(Path("g0/dst"), RecordOf(0, 0, S_IFDIR | 0750)));
  ASSERT_EQ(0, ::stat(Path("g0/dst").c_str(), &st));
  EXPECT_EQ(0750u, st.st_mode & 07777);
}

}  // namespace
