// What a restore makes in a user's tree, against the users who can change
// it: the new file or directory is root's and private until its record
// lands (another user's open gets EACCES at any moment before), every later
// call acts on the object made (a name the user removed and made again is
// never written nor handed over, whether the agent still holds the file's
// descriptor or not, on file systems with birth times, without them (ext4
// with 128-byte inodes) and without birth times or trusted.* marks (ramfs,
// as NFSv3 stands in)), a hard link never gives a name to another made
// object moved to its destination, root's files in a one-owner Oracle home
// are restored in place by new files, and where no birth time tells a new
// directory apart its key mode does (root's lost+found moved to the name is
// refused). Needs root, the test users, loop devices and ramfs; the mounts
// live in the test's own mount namespace. A file system that cannot be
// mounted here skips its rows.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/namespaces.h"
#include "testing/test_users.h"
#include "vxa/backup_agent_fileset_handler.h"
#include "vxa/backup_agent_utils_found.h"
#include "vxa/tests/backup_agent_handler_test_util.h"
#include "vxa/tests/planted_link_snapshot.h"

namespace {

using handler_test::Slurp;
using planted_test::Plain;
using planted_test::RecordOf;
using planted_test::Snapshot;
using planted_test::Take;

// Runs body in a child as user (its groups too); the child's exit status.
int AsUser(const char* user, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const struct passwd* pw = ::getpwnam(user);
    if (pw == nullptr || ::initgroups(user, pw->pw_gid) != 0 || ::setgid(pw->pw_gid) != 0 ||
        ::setuid(pw->pw_uid) != 0) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The errno another user's open of path gets (0 when it opened).
int OpenErrnoAs(const char* user, const std::string& path) {
  return AsUser(user, [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 ? 0 : errno;
  });
}

// The mounts every test shares: a name and where it is mounted, or why not.
struct Mounted {
  std::string at;
  std::string why_not;
};

std::string* suite_skip = nullptr;
std::map<std::string, Mounted>* mounts = nullptr;
std::string* base = nullptr;

std::string MountLoopExt4(const std::string& name, const std::string& options) {
  const std::string image = *base + "/" + name + ".img";
  const std::string at = *base + "/" + name;
  if (::mkdir(at.c_str(), 0755) != 0) return "mkdir " + at;
  const std::string make = "truncate -s 64M " + image + " && /usr/sbin/mkfs.ext4 -q -F " +
                           options + " " + image + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) return "mkfs.ext4 " + options + " failed";
  if (std::system(("mount -o loop " + image + " " + at + " 2>/dev/null").c_str()) != 0) {
    return "ext4 cannot be mounted from a loop file here";
  }
  (*mounts)[name].at = at;
  return "";
}

class MadeObjectTest : public handler_test::HandlerBench {
 protected:
  static void SetUpTestSuite() {
    suite_skip = new std::string(::geteuid() != 0
                                     ? "needs root"
                                     : testing_kit::EnterPrivateMountNamespaceWithTestUsers());
    mounts = new std::map<std::string, Mounted>();
    if (!suite_skip->empty()) return;
    char tmpl[] = "/tmp/made-object-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      *suite_skip = "mkdtemp";
      return;
    }
    base = new std::string(tmpl);
    ::chmod(base->c_str(), 0755);
    // Each file system also gets a "home" of vlmuser's below its root.
    for (const auto& fs : std::vector<std::pair<std::string, std::string>>{
             {"ext4", "-I 256"}, {"ext4-128", "-I 128"}}) {
      const std::string why = MountLoopExt4(fs.first, fs.second);
      if (!why.empty()) (*mounts)[fs.first].why_not = why;
    }
    const std::string ramfs = *base + "/ramfs";
    if (::mkdir(ramfs.c_str(), 0755) != 0 ||
        ::mount("ramfs", ramfs.c_str(), "ramfs", 0, "mode=0755") != 0) {
      (*mounts)["ramfs"].why_not = "ramfs cannot be mounted here";
    } else {
      (*mounts)["ramfs"].at = ramfs;
    }
    const std::string plain = *base + "/plain";
    ::mkdir(plain.c_str(), 0755);
    (*mounts)["tmp"].at = plain;
  }
  static void TearDownTestSuite() {
    if (mounts != nullptr) {
      for (const auto& m : *mounts) {
        if (!m.second.at.empty() && m.first != "tmp") ::umount2(m.second.at.c_str(), MNT_DETACH);
      }
    }
    if (base != nullptr) std::system(("rm -rf " + *base).c_str());
  }

  void SetUp() override {
    if (!suite_skip->empty()) GTEST_SKIP() << *suite_skip;
    HandlerBench::SetUp();
    Serve();
    fileset_ = std::make_unique<vxa::BackupAgentFilesetHandler>(helper_);
    user_ = testing_kit::UidOf(testing_kit::kPlainUser);
    group_ = ::getpwuid(user_)->pw_gid;
    other_ = testing_kit::UidOf(testing_kit::kSecondSapAdminUser);
    vxa::MadeObjects::Process().Clear();
  }
  void TearDown() override {
    vxa::MadeObjects::Process().Clear();
    HandlerBench::TearDown();
  }

  // A new directory of uid's (mode) below file system fs, or "" when fs is
  // not mounted here (*why says so).
  std::string DirectoryOn(const std::string& fs, const std::string& name, uid_t uid, gid_t gid,
                          mode_t mode, std::string* why) {
    const Mounted& m = (*mounts)[fs];
    if (m.at.empty()) {
      *why = m.why_not;
      return "";
    }
    const std::string dir = m.at + "/" + name + std::to_string(++made_);
    EXPECT_EQ(0, ::mkdir(dir.c_str(), 0700));
    EXPECT_EQ(0, ::chown(dir.c_str(), uid, gid));
    EXPECT_EQ(0, ::chmod(dir.c_str(), mode));
    return dir;
  }

  int Code(const common::Status& s) const { return static_cast<int>(s.code); }

  int FullRestore(const std::string& path, const std::string& data, const utils::Stat& stat) {
    return planted_test::FullRestore(*fileset_, path, data, stat);
  }

  int Prepare(const std::string& path, int64_t size) {
    vxa::BulkPrepareWriteRequest req;
    req.prepare_requests.resize(1);
    req.prepare_requests[0].path = path;
    req.prepare_requests[0].size = size;
    vxa::BulkPrepareWriteResponse r;
    fileset_->handleBulkPrepareWrite(r, req);
    return r.prepare_responses.size() == 1 ? Code(r.prepare_responses[0]) : -1;
  }

  int Write(const std::string& path, const std::string& data) {
    vxa::WriteRequest req;
    req.file_path = path;
    req.extents_data = {Plain(data)};
    req.is_last_extent = true;
    vxa::WriteResponse r;
    fileset_->handleWrite(r, req);
    return r.status.code == 0 ? 0 : utils::ErrnoFromCommonStatus(r.status);
  }

  int BulkStat(const std::string& path, const utils::Stat& stat) {
    return planted_test::BulkStat(*fileset_, {path}, stat);
  }

  int CreateDirectory(const std::string& path, bool with_owner) {
    vxa::CreateDirectoryRequest req;
    req.absolute_path = path;
    if (with_owner) req.__set_owner(testing_kit::kPlainUser);
    vxa::CreateDirectoryResponse r;
    client_->createDirectory(r, req);
    return Code(r.status);
  }

  int Chown(const std::string& path, const std::string& user) {
    vxa::ChownRemoteFileRequest req;
    req.absolute_path = path;
    req.__set_username(user);
    req.timeout = 30;
    vxa::ChownRemoteFileResponse r;
    client_->chownRemoteFile(r, req);
    return Code(r.status);
  }

  int Link(const std::string& source, const std::string& destination) {
    vxa::CreateHardlinkRequest req;
    req.source = source;
    req.destination = destination;
    vxa::CreateHardlinkResponse r;
    fileset_->createHardlink(r, req);
    return Code(r.status);
  }

  uid_t user_ = 0;
  gid_t group_ = 0;
  uid_t other_ = 0;
  static int made_;  // directories made by the suite, for unique names
  std::unique_ptr<vxa::BackupAgentFilesetHandler> fileset_;
};

int MadeObjectTest::made_ = 0;

// In vlmuser's 0755 home and in a 2775 directory vlmuser shares with
// ndbadm's group, the new file is root's 0600 from its prepare until its
// record lands and the new directory root's and closed, so ndbadm's opens
// fail with EACCES after the prepare, after the write and all through 20
// whole-file calls (ndbadm opening the name over and over meanwhile); the
// records then give them to vlmuser.
TEST_F(MadeObjectTest, WhatTheRestoreMakesIsPrivateUntilItsRecordLands) {
  const gid_t shared = testing_kit::GidOf(testing_kit::kSapGroup);
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
  struct Place {
    const char* name;
    gid_t gid;
    mode_t mode;
  };
  for (const Place& place : {Place{"home 0755", group_, 0755}, Place{"shared 2775", shared, 02775}}) {
    SCOPED_TRACE(place.name);
    std::string why;
    const std::string dir = DirectoryOn("tmp", "place", user_, place.gid, place.mode, &why);
    ASSERT_FALSE(dir.empty()) << why;
    const utils::Stat record = RecordOf(user_, place.gid, S_IFREG | 0600);

    const std::string file = dir + "/key";
    ASSERT_EQ(0, Prepare(file, 4));
    const Snapshot prepared = Take(file);
    EXPECT_EQ(0u, prepared.uid);
    EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0600), prepared.mode);
    EXPECT_EQ(EACCES, OpenErrnoAs(testing_kit::kSecondSapAdminUser, file));
    ASSERT_EQ(0, Write(file, "key!"));
    EXPECT_EQ(EACCES, OpenErrnoAs(testing_kit::kSecondSapAdminUser, file));
    ASSERT_EQ(0, BulkStat(file, record));
    EXPECT_EQ(user_, Take(file).uid);
    EXPECT_EQ("key!", Slurp(file));

    const std::string sub = dir + "/.ssh";
    ASSERT_EQ(0, CreateDirectory(sub, false));
    const Snapshot made = Take(sub);
    EXPECT_EQ(0u, made.uid);
    EXPECT_EQ(0u, made.mode & 077) << std::oct << made.mode;
    EXPECT_EQ(EACCES, OpenErrnoAs(testing_kit::kSecondSapAdminUser, sub));
    ASSERT_EQ(0, BulkStat(sub, RecordOf(user_, place.gid, S_IFDIR | 0700)));
    EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0700), Take(sub).mode & ~S_ISGID);

    // ndbadm opens the name in a loop while the whole-file calls make it.
    const std::string whole = dir + "/whole";
    int pipe_fds[2];
    ASSERT_EQ(0, ::pipe2(pipe_fds, O_CLOEXEC));
    const pid_t opener = ::fork();
    if (opener == 0) {
      ::close(pipe_fds[0]);
      const struct passwd* pw = ::getpwnam(testing_kit::kSecondSapAdminUser);
      if (pw == nullptr || ::initgroups(pw->pw_name, pw->pw_gid) != 0 ||
          ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) {
        ::_exit(100);
      }
      ::signal(SIGTERM, SIG_DFL);
      for (;;) {
        const int fd = ::open(whole.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          if (::write(pipe_fds[1], "o", 1) != 1) ::_exit(1);
          ::close(fd);
        }
      }
    }
    ASSERT_GT(opener, 0);
    ::close(pipe_fds[1]);
    for (int i = 0; i < 20; ++i) {
      ::unlink(whole.c_str());
      ASSERT_EQ(0, FullRestore(whole, std::string(4096, 'k'), record));
    }
    ::kill(opener, SIGKILL);
    int status = 0;
    ASSERT_EQ(opener, ::waitpid(opener, &status, 0));
    char opened[64];
    EXPECT_EQ(0, ::read(pipe_fds[0], opened, sizeof(opened))) << "ndbadm opened the new file";
    ::close(pipe_fds[0]);
    EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0600), Take(whole).mode);
    EXPECT_EQ(user_, Take(whole).uid);
  }
}

// A record with an access ACL (a named entry for ndbadm), a set-user-ID
// mode and file capabilities lands whole on the file the whole-file call
// makes: the chown clears neither the set-ID bit nor the capabilities, the
// ACL's mask is the mode's group bits, and ndbadm reads it through its entry
// while hxeadm, named nowhere, does not.
TEST_F(MadeObjectTest, ARecordWithAclSetIdAndCapabilitiesLandsWhole) {
  std::string why;
  const std::string home = DirectoryOn("tmp", "home", user_, group_, 0755, &why);
  ASSERT_FALSE(home.empty()) << why;
  const auto le16 = [](std::string* out, uint16_t v) {
    out->push_back(static_cast<char>(v & 0xff));
    out->push_back(static_cast<char>(v >> 8));
  };
  const auto le32 = [](std::string* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string acl;
  le32(&acl, 2);
  const struct {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
  } entries[] = {{0x01, 7, 0xffffffffu}, {0x02, 4, other_}, {0x04, 5, 0xffffffffu},
                 {0x10, 5, 0xffffffffu}, {0x20, 0, 0xffffffffu}};
  for (const auto& e : entries) {
    le16(&acl, e.tag);
    le16(&acl, e.perm);
    le32(&acl, e.id);
  }
  std::string capability;  // revision 2, effective, cap_net_bind_service
  for (uint32_t v : {0x02000001u, 0x400u, 0u, 0u, 0u}) le32(&capability, v);

  const std::string file = home + "/tool";
  vxa::BulkRestoreRequest req;
  req.requests.resize(1);
  req.requests[0].__set_restore_full_request(vxa::RestoreFullRequest());
  vxa::RestoreFullRequest& full = req.requests[0].restore_full_request;
  full.path = file;
  full.stat = RecordOf(user_, group_, S_IFREG | 04750);
  full.stat.size = 4;
  full.extents_data = {Plain("tool")};
  full.__set_xattrs({{"system.posix_acl_access", acl}, {"security.capability", capability}});
  vxa::BulkRestoreResponse r;
  fileset_->handleBulkFileRestore(r, req);
  ASSERT_EQ(1u, r.responses.size());
  ASSERT_EQ(0, Code(r.responses[0].status)) << r.responses[0].status.message;

  const Snapshot now = Take(file);
  EXPECT_EQ(static_cast<mode_t>(S_IFREG | 04750), now.mode);
  EXPECT_EQ(user_, now.uid);
  char value[64];
  EXPECT_EQ(static_cast<ssize_t>(capability.size()),
            ::getxattr(file.c_str(), "security.capability", value, sizeof(value)));
  EXPECT_EQ(static_cast<ssize_t>(acl.size()),
            ::getxattr(file.c_str(), "system.posix_acl_access", value, sizeof(value)));
  EXPECT_EQ(0, OpenErrnoAs(testing_kit::kSecondSapAdminUser, file));
  EXPECT_EQ(EACCES, OpenErrnoAs(testing_kit::kSapAdminUser, file));
}

// vlmuser removes the file a prepare made for root's record in vlmuser's
// home and makes its own at the name (ext4 hands the inode back). Whether
// the agent still holds the prepared file's descriptor or has let it go (as
// a restart or the bound would), on each file system, vlmuser's file is
// never written nor given the record: its bytes, owner and mode stay. The
// same restore left alone succeeds on every one of them.
TEST_F(MadeObjectTest, ANameTheUserMadeAgainIsNeverWrittenNorHandedOver) {
  const utils::Stat roots = RecordOf(0, 0, S_IFREG | 0600);
  for (const char* fs : {"tmp", "ext4", "ext4-128", "ramfs"}) {
    for (const bool held : {true, false}) {
      SCOPED_TRACE(std::string(fs) + (held ? ", descriptor held" : ", descriptor let go"));
      std::string why;
      const std::string home = DirectoryOn(fs, "home", user_, group_, 0755, &why);
      if (home.empty()) {
        std::cout << "[ SKIPPED ROW ] " << fs << ": " << why << "\n";
        continue;
      }
      const std::string file = home + "/.viminfo";
      ASSERT_EQ(0, Prepare(file, 6));
      const ino_t prepared = Take(file).ino;
      ASSERT_EQ(0, AsUser(testing_kit::kPlainUser, [&] {
                  if (::unlink(file.c_str()) != 0) return 1;
                  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                  return fd >= 0 && ::write(fd, "mine", 4) == 4 ? 0 : 2;
                }));
      if (std::string(fs) == "ext4" && Take(file).ino != prepared) {
        std::cout << "(the inode did not come back this time)\n";
      }
      if (!held) vxa::MadeObjects::Process().ReleaseAll();
      const Snapshot users = Take(file);
      EXPECT_EQ(-EPERM, Write(file, "secret"));
      EXPECT_NE(0, BulkStat(file, roots));
      EXPECT_EQ(users, Take(file));
      EXPECT_EQ("mine", Slurp(file));

      const std::string left = home + "/left-alone";
      ASSERT_EQ(0, Prepare(left, 6));
      if (!held) vxa::MadeObjects::Process().ReleaseAll();
      EXPECT_EQ(0, Write(left, "secret"));
      EXPECT_EQ(0, BulkStat(left, RecordOf(user_, group_, S_IFREG | 0640)));
      const Snapshot done = Take(left);
      EXPECT_EQ("secret", done.content);
      EXPECT_EQ(user_, done.uid);
      EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0640), done.mode);
    }
  }
}

// ndbadm's file the restore made in vlmuser's home, moved by vlmuser to the
// destination of vlmuser's own hard-linked pair: the link is refused and
// the restore's record for the pair's second name never reaches it; it
// keeps its owner, mode and bytes.
TEST_F(MadeObjectTest, AnotherMadeObjectMovedToALinksDestinationKeepsAll) {
  std::string why;
  const std::string home = DirectoryOn("tmp", "home", user_, group_, 0755, &why);
  ASSERT_FALSE(home.empty()) << why;
  const std::string secret = home + "/secret";
  ASSERT_EQ(0, FullRestore(secret, "ndbadm's", RecordOf(other_, 0, S_IFREG | 0600)));
  ASSERT_EQ(0, AsUser(testing_kit::kPlainUser, [&] {
              return ::rename(secret.c_str(), (home + "/a").c_str()) == 0 ? 0 : 1;
            }));
  const Snapshot before = Take(home + "/a");
  EXPECT_NE(0, Link(home + "/b", home + "/a"));
  EXPECT_NE(0, BulkStat(home + "/b", RecordOf(user_, group_, S_IFREG | 0644)));
  EXPECT_NE(0, BulkStat(home + "/a", RecordOf(user_, group_, S_IFREG | 0644)));
  EXPECT_EQ(before, Take(home + "/a"));
  EXPECT_EQ(other_, before.uid);
  EXPECT_EQ("ndbadm's", before.content);
}

// A one-owner Oracle home (vlmoracle:oinstall 0755 directories) holds
// root's single-link files from root.sh. Root's records restore them in
// place: a new file each (bytes, root, oinstall, mode), by the whole-file
// call and by prepare + write + restoreBulkStat, and chownRemoteFile then
// acts on it; the old inode is never written.
TEST_F(MadeObjectTest, RootsFilesInAOneOwnerOracleHomeAreRestoredInPlace) {
  const uid_t oracle = testing_kit::UidOf(testing_kit::kOracleUser);
  const gid_t oinstall = testing_kit::GidOf("oinstall");
  std::string why;
  const std::string home = DirectoryOn("tmp", "oracle", oracle, oinstall, 0755, &why);
  ASSERT_FALSE(home.empty()) << why;
  for (const char* sub : {"/bin", "/rdbms", "/rdbms/admin"}) {
    ASSERT_EQ(0, ::mkdir((home + sub).c_str(), 0755));
    ASSERT_EQ(0, ::chown((home + sub).c_str(), oracle, oinstall));
  }
  struct Row {
    const char* file;
    mode_t mode;
    bool whole;
  };
  for (const Row& row : {Row{"/bin/oradism", 04750, true}, Row{"/bin/extjob", 04750, false},
                         Row{"/rdbms/admin/externaljob.ora", 0640, true},
                         Row{"/rdbms/admin/externaljob.ora", 0640, false}}) {
    SCOPED_TRACE(std::string(row.file) + (row.whole ? " by the whole-file call" : " by prepare"));
    const std::string path = home + row.file;
    ::unlink(path.c_str());
    ASSERT_TRUE(testing_kit::WriteWholeFile(path, "root.sh's"));
    ASSERT_EQ(0, ::chown(path.c_str(), 0, oinstall));
    ASSERT_EQ(0, ::chmod(path.c_str(), row.mode));
    const int old_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);
    const ino_t old_ino = Take(path).ino;
    const utils::Stat record = RecordOf(0, oinstall, S_IFREG | row.mode);
    if (row.whole) {
      ASSERT_EQ(0, FullRestore(path, "restored", record));
    } else {
      ASSERT_EQ(0, Prepare(path, 8));
      ASSERT_EQ(0, Write(path, "restored"));
      ASSERT_EQ(0, BulkStat(path, record));
    }
    const Snapshot now = Take(path);
    EXPECT_NE(old_ino, now.ino);
    EXPECT_EQ("restored", now.content);
    EXPECT_EQ(0u, now.uid);
    EXPECT_EQ(oinstall, now.gid);
    EXPECT_EQ(static_cast<mode_t>(S_IFREG | row.mode), now.mode);
    EXPECT_EQ(0, Chown(path, "root"));
    char old[32] = {};
    EXPECT_EQ(9, ::pread(old_fd, old, sizeof(old), 0));
    EXPECT_EQ("root.sh's", std::string(old));
    ::close(old_fd);
  }
}

// On ext4 with 128-byte inodes (no birth time) whose root is vlmuser's, and
// on ramfs: a new directory is made with the key mode, taken and identified
// by it (a chown and its record reach it), and given at once with an owner. Root's
// lost+found moved to a name is refused by createDirectory and by
// restoreBulkStat, and exchanged for the new name while the agent makes it
// (with another directory this restore made, too) is never taken: it stays
// root's 0700 with its entries.
TEST_F(MadeObjectTest, WithoutBirthTimesANewDirectoryIsToldByItsKey) {
  const Mounted& m = (*mounts)["ext4-128"];
  if (m.at.empty()) GTEST_SKIP() << m.why_not;
  const std::string root = m.at;
  ASSERT_EQ(0, ::chown(root.c_str(), user_, group_));
  const std::string lost = root + "/lost+found";
  struct stat lost_st {};
  ASSERT_EQ(0, ::lstat(lost.c_str(), &lost_st));
  const Snapshot lost_before = Take(lost);

  // The same on ramfs, which keeps neither birth times nor marks: the key
  // mode and the record for the name alone identify the directory.
  for (const char* fs : {"ext4-128", "ramfs"}) {
    SCOPED_TRACE(fs);
    std::string why;
    const std::string home = std::string(fs) == "ramfs"
                                 ? DirectoryOn(fs, "home", user_, group_, 0755, &why)
                                 : root;
    if (home.empty()) {
      std::cout << "[ SKIPPED ROW ] " << fs << ": " << why << "\n";
      continue;
    }
    const std::string d1 = home + "/d1";
    ASSERT_EQ(0, CreateDirectory(d1, false));
    EXPECT_EQ(static_cast<mode_t>(S_IFDIR | vxa::kKeyDirectoryMode), Take(d1).mode);
    EXPECT_EQ(0, Chown(d1, "root"));
    EXPECT_EQ(0, BulkStat(d1, RecordOf(user_, group_, S_IFDIR | 0750)));
    EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0750), Take(d1).mode);
    EXPECT_EQ(user_, Take(d1).uid);
    const std::string d2 = home + "/d2";
    ASSERT_EQ(0, CreateDirectory(d2, true));
    EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0755), Take(d2).mode);
    EXPECT_EQ(user_, Take(d2).uid);
  }

  const std::string moved = root + "/oradata";
  ASSERT_EQ(0, AsUser(testing_kit::kPlainUser,
                      [&] { return ::rename(lost.c_str(), moved.c_str()) == 0 ? 0 : 1; }));
  EXPECT_NE(0, CreateDirectory(moved, true));
  EXPECT_NE(0, BulkStat(moved, RecordOf(user_, group_, S_IFDIR | 0755)));
  EXPECT_EQ(lost_before, Take(moved));
  ASSERT_EQ(0, ::rename(moved.c_str(), lost.c_str()));

  // Another directory this restore made, root's and of the key mode.
  const std::string other = root + "/made-before";
  ASSERT_EQ(0, CreateDirectory(other, false));
  int took = 0;
  for (int i = 0; i < 40; ++i) {
    const bool with_owner = i % 2 == 0;
    const std::string& swap = i % 4 < 2 ? lost : other;
    SCOPED_TRACE(std::to_string(i) + (with_owner ? " with an owner" : " without") + " against " +
                 swap);
    const ino_t swap_ino = Take(swap).ino;
    const std::string name = root + "/made";
    const pid_t swapper = ::fork();
    if (swapper == 0) {
      if (::setgid(group_) != 0 || ::setuid(user_) != 0) ::_exit(2);
      for (;;) ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    }
    ASSERT_GT(swapper, 0);
    const int code = CreateDirectory(name, with_owner);
    ::kill(swapper, SIGKILL);
    int status = 0;
    ASSERT_EQ(swapper, ::waitpid(swapper, &status, 0));
    std::string at_swap = swap;
    std::string at_made = name;
    if (Take(name).ino == swap_ino) std::swap(at_swap, at_made);
    const Snapshot kept = Take(at_swap);
    EXPECT_EQ(swap_ino, kept.ino);
    EXPECT_EQ(0u, kept.uid);
    if (swap == lost) {
      EXPECT_EQ(lost_before, kept);
    }
    struct stat made {};
    if (code == 0 && ::lstat(at_made.c_str(), &made) == 0) {
      ++took;
      EXPECT_EQ(with_owner ? user_ : 0u, made.st_uid);
    }
    if (at_swap != swap) {
      ASSERT_EQ(0, ::rename(at_swap.c_str(), swap.c_str()));
    }
    ::rmdir(name.c_str());
  }
  EXPECT_GT(took, 0) << "no call made its directory";
}

}  // namespace
