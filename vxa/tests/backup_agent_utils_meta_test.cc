// Metadata helpers of BackupAgentUtils against the host's file system in a
// temporary directory, through a recording file-system double.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "utils/tests/log_capture.h"
#include "vxa/backup_agent_utils.h"
#include "vxa/tests/fake_tools/recording_fs.h"

namespace vxa {
namespace {

using testing_kit::ReadWholeFile;
using testing_kit::TempDir;
using testing_kit::WriteWholeFile;
using vxa_test::RecordingFs;

// Uses lstat, so a link is reported as itself and not as its target. The check is a non-fatal
// EXPECT because gtest's ASSERT macros need a function that returns void.
struct stat LStatOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Each test gets a new fixture object, so the directory, the file "f" of four bytes and the
// recorder with its call list start fresh every time.
class MetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_ = std::make_shared<RecordingFs>();
    file_ = dir_.File("f");
    ASSERT_TRUE(WriteWholeFile(file_, "data"));
    // Sets the mode outright, whatever the umask made of it at creation, so that later comparisons
    // of the mode start from 0600.
    ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
  }
  TempDir dir_;
  std::shared_ptr<RecordingFs> fs_;
  std::string file_;
};

TEST_F(MetaTest, StatAndMtime) {
  struct stat st;
  // An empty path is answered with -ENOENT before the file system is asked, which the empty call
  // list proves.
  EXPECT_EQ(BackupAgentUtils::GetStatForPath("", &st, fs_), -ENOENT);
  EXPECT_TRUE(fs_->calls().empty());
  EXPECT_EQ(BackupAgentUtils::GetStatForPath(file_, &st, fs_), 0);
  EXPECT_EQ(st.st_size, 4);

  BackupAgentUtils::OpLatencies lat;
  // A value no fresh file would carry, so the comparison below shows that the call really wrote
  // the result.
  uint64_t mtime = 7;
  ASSERT_TRUE(BackupAgentUtils::GetMtime(file_, &mtime, fs_, &lat).ok());
  EXPECT_EQ(mtime, static_cast<uint64_t>(LStatOf(file_).st_mtime));
  utils::Status s = BackupAgentUtils::GetMtime(dir_.File("missing"), &mtime, fs_, &lat);
  EXPECT_EQ(s.GetErrnoCode(), -ENOENT);
  EXPECT_EQ(s.Message(), "Cannot get mtime for file " + dir_.File("missing"));
  // Both calls are sampled, the failed one too.
  ASSERT_EQ(lat.size(), 1u);
  // Two samples under one key: the lookup that worked and the one that failed with -ENOENT.
  EXPECT_EQ(lat[FilesystemOperations::KERNEL_LSTAT].size(), 2u);
  // The latency collector is optional, and null simply means that no samples are kept.
  EXPECT_TRUE(BackupAgentUtils::GetMtime(file_, &mtime, fs_, nullptr).ok());
}

TEST_F(MetaTest, DiskStatsWalkToNearestAncestor) {
  struct statvfs st;
  EXPECT_EQ(BackupAgentUtils::GetDiskStatsForPath("", &st, fs_), -ENOENT);
  EXPECT_TRUE(fs_->calls().empty());

  const std::string a = dir_.File("a");
  ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
  // Only a exists. The call asks for a/b/c and a/b, finds neither, and succeeds at a, so a restore
  // target that is not created yet still gets the numbers of the disk it would land on.
  EXPECT_EQ(BackupAgentUtils::GetDiskStatsForPath(a + "/b/c", &st, fs_), 0);
  EXPECT_EQ(fs_->calls(), (std::vector<std::string>{"GetDiskStats " + a + "/b/c",
                                                     "GetDiskStats " + a + "/b",
                                                     "GetDiskStats " + a}));
  // The parent of an entry directly below the root is the root.
  fs_->Clear();
  // Cutting "/no_such_entry_here" at its last slash would leave an empty string; the walk has to
  // ask for "/" instead.
  EXPECT_EQ(BackupAgentUtils::GetDiskStatsForPath("/no_such_entry_here", &st, fs_), 0);
  EXPECT_EQ(fs_->calls(), (std::vector<std::string>{"GetDiskStats /no_such_entry_here",
                                                     "GetDiskStats /"}));
  // A name without a slash has no parent to move on to, so the missing-entry error stands.
  EXPECT_EQ(BackupAgentUtils::GetDiskStatsForPath("relative_missing", &st, fs_), -ENOENT);
  // An error other than a missing entry reaches the caller unchanged.
  fs_->Fail("GetDiskStats", -EACCES);
  EXPECT_EQ(BackupAgentUtils::GetDiskStatsForPath(a, &st, fs_), -EACCES);
}

TEST(MetaErrors, FormatAndRetry) {
  // The expected text comes from strerror, so it follows the C library of the host. Both signs of
  // the code must give the same text, since callers may hold either -errno or errno.
  const std::string enoent = std::string("Error status: ") + std::strerror(ENOENT);
  EXPECT_EQ(BackupAgentUtils::FormatErrorStatusMessage(-2), enoent);
  EXPECT_EQ(BackupAgentUtils::FormatErrorStatusMessage(2), enoent);
  EXPECT_TRUE(BackupAgentUtils::IsRetryableError(-EAGAIN));
  EXPECT_TRUE(BackupAgentUtils::IsRetryableError(EAGAIN));
  // An interrupted call does not count as retryable here, and neither does 0, which is no error at
  // all.
  EXPECT_FALSE(BackupAgentUtils::IsRetryableError(-EINTR));
  EXPECT_FALSE(BackupAgentUtils::IsRetryableError(0));
}

TEST(MetaLookup, GroupByName) {
  // 99 differs from root's gid 0, so the output is seen to be written on success. It is set again
  // before the failing lookup, which must leave it alone.
  uint32_t gid = 99;
  ASSERT_TRUE(BackupAgentUtils::GetGroupIdFromGroupName("root", &gid).ok());
  EXPECT_EQ(gid, 0u);
  gid = 99;
  utils::Status s = BackupAgentUtils::GetGroupIdFromGroupName("no_such_group_x", &gid);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.Message(), "Group not found: no_such_group_x");
  EXPECT_EQ(gid, 99u);
}

TEST_F(MetaTest, SetTimeReplacesUnsetValuesAndSkipsWhenBothZero) {
  // With both times zero there is nothing to set: the result is OK and no call is made.
  ASSERT_TRUE(BackupAgentUtils::SetTime(file_, 0, 0, fs_).ok());
  EXPECT_TRUE(fs_->calls().empty());

  // Read before the call, so it is a lower bound: the zero atime must become the current time and
  // not 1970, while the given mtime of 1000 is kept exactly.
  const time_t before = std::time(nullptr);
  ASSERT_TRUE(BackupAgentUtils::SetTime(file_, 1000, 0, fs_).ok());
  struct stat st = LStatOf(file_);
  EXPECT_EQ(st.st_mtime, 1000);
  EXPECT_GE(st.st_atime, before);

  fs_->Fail("Utime", -EPERM);
  // The message must carry the mtime as the caller passed it, -5, along with the text for the
  // positive errno.
  utils::Status s = BackupAgentUtils::SetTime(file_, -5, 1, fs_);
  EXPECT_EQ(s.GetErrnoCode(), -EPERM);
  EXPECT_EQ(s.Message(), "Unable to set mtime for " + file_ + ". Error: " +
                             std::strerror(EPERM) + ". mtime: -5");
}

TEST_F(MetaTest, TimesBeyond32BitsRestoreExactly) {
  // 2147483658, which is 11 above the largest signed 32-bit value; cut to 32 bits it would turn
  // into -2147483638. The atime is one second later, so exchanged fields would show as well.
  const int64_t t = (int64_t{1} << 31) + 10;
  RestoreStatRequest req;
  req.path = file_;
  req.stat.mtime = t;
  req.stat.__set_atime(t + 1);
  ASSERT_TRUE(BackupAgentUtils::SetStat(req, fs_).ok());
  struct stat st = LStatOf(file_);
  EXPECT_EQ(st.st_mtime, t);
  EXPECT_EQ(st.st_atime, t + 1);

  const std::string link = dir_.File("l");
  // The relative target "f" resolves to the fixture's file. The link then gets t + 5 while the
  // file must still show t, which proves that the link was not followed.
  ASSERT_EQ(::symlink("f", link.c_str()), 0);
  ASSERT_TRUE(BackupAgentUtils::SetTimeOnUnixSymlink(link, t + 5, t + 6, fs_).ok());
  EXPECT_EQ(LStatOf(link).st_mtime, t + 5);
  EXPECT_EQ(LStatOf(file_).st_mtime, t);
}

// The mode carries the file type bits too: 0100640 is a regular file and 0120777 a link. A uid or
// gid of -1 asks for that owner or group to be left as it is.
utils::LinuxAcl Linux(int32_t mode, int32_t uid, int32_t gid) {
  utils::LinuxAcl l;
  l.mode = mode;
  l.uid = uid;
  l.gid = gid;
  return l;
}

// The record has an mtime of 1000 and no atime. The setters with the __set_ prefix also mark an
// optional field as present, which a plain assignment does not do.
RestoreStatRequest WithLinux(const std::string& path, const utils::LinuxAcl& l) {
  RestoreStatRequest req;
  req.path = path;
  req.stat.mtime = 1000;
  utils::Acl acl;
  acl.__set_linux(l);
  req.stat.__set_acl(acl);
  return req;
}

// Order of calls and the result, over the cases of the restore.
TEST_F(MetaTest, SetStatOrderAndStatus) {
  const std::string link = dir_.File("link");
  ASSERT_EQ(::symlink("f", link.c_str()), 0);

  // Each failure pairs an operation's name with the negative errno it should return. The expected
  // ops are compared in order, and errno_code is negative as well.
  struct Case {
    const char* name;
    RestoreStatRequest req;
    std::vector<std::pair<std::string, int>> failures;
    std::vector<std::string> ops;
    int errno_code;  // 0 for OK
  };
  // The ACL field is present but has no Linux part, so there is no owner or mode to apply and only
  // the time is left to set.
  RestoreStatRequest no_linux;
  no_linux.path = file_;
  no_linux.stat.mtime = 1000;
  utils::Acl empty_acl;
  no_linux.stat.__set_acl(empty_acl);

  // This record has no mode that would tell its type, so the link has to be recognised from the
  // entry on disk. No Utime is expected, because a link's times do not go through the recorder.
  RestoreStatRequest link_no_acl;
  link_no_acl.path = link;
  link_no_acl.stat.mtime = 1000;

  // Two attributes, so the expected pair of SetXAttr calls shows that a failure of the first does
  // not stop the second.
  RestoreStatRequest xattr_fail = WithLinux(file_, Linux(0100640, -1, -1));
  xattr_fail.__set_xattrs({{"user.a", "1"}, {"user.b", "2"}});
  RestoreStatRequest capability = WithLinux(file_, Linux(0104750, 0, 0));
  // A minimal access ACL (user::rw-, group::r--, other::---), little-endian.
  const std::string acl("\x02\0\0\0"
                        "\x01\0\x06\0\xff\xff\xff\xff"
                        "\x04\0\x04\0\xff\xff\xff\xff"
                        "\x20\0\0\0\xff\xff\xff\xff",
                        28);
  // The capability is listed first here but has to be applied last of the two. Set before the
  // chown, it would be cleared again by the kernel.
  capability.__set_xattrs({{"security.capability", "c"}, {"system.posix_acl_access", acl}});

  // The entry is pinned first (Open); a regular file is then changed
  // through its descriptor's name (SetXAttr, Chown, Chmod, Utime), a link on
  // the descriptor itself (fchownat and utimensat of the POSIX layer, which
  // this double does not record). The attributes (the access ACL among
  // them, set with its group class and others emptied) land while the file
  // is still root's and private, then the owner,
  // the mode with its set-ID bits, the file capabilities (which a chown
  // clears) and the times last.
  std::vector<Case> cases = {
      {"regular file, owner left", WithLinux(file_, Linux(0100640, -1, -1)), {},
       {"Open", "Chmod", "Utime"}, 0},
      {"regular file, owner set", WithLinux(file_, Linux(0100640, 0, 0)), {},
       {"Open", "Chown", "Chmod", "Utime"}, 0},
      {"link record", WithLinux(link, Linux(0120777, 0, 0)), {}, {"Open"}, 0},
      {"acl without linux part", no_linux, {}, {"Open", "Utime"}, 0},
      {"link on disk, record without acl", link_no_acl, {}, {"Open"}, 0},
      {"time and chown fail", WithLinux(file_, Linux(0100640, 0, 0)),
       {{"Utime", -EPERM}, {"Chown", -EACCES}}, {"Open", "Chown", "Utime"}, -EACCES},
      {"chmod fails", WithLinux(file_, Linux(0100640, -1, -1)), {{"Chmod", -EROFS}},
       {"Open", "Chmod", "Utime"}, -EROFS},
      {"only time fails", WithLinux(file_, Linux(0100640, -1, -1)), {{"Utime", -EPERM}},
       {"Open", "Chmod", "Utime"}, -EPERM},
      {"xattr failures are not results", xattr_fail, {{"SetXAttr", -EOPNOTSUPP}},
       {"Open", "SetXAttr", "SetXAttr", "Chmod", "Utime"}, 0},
      {"access ACL first, closed, capabilities after the owner", capability, {},
       {"Open", "SetXAttr", "Chown", "Chmod", "SetXAttr", "Utime"}, 0},
      {"no capabilities where the owner failed", capability, {{"Chown", -EPERM}},
       {"Open", "SetXAttr", "Chown", "Utime"}, -EPERM},
      {"missing entry", WithLinux(dir_.File("missing"), Linux(0100640, 0, 0)), {}, {"Open"},
       -ENOENT},
  };
  // When Chown fails with -EACCES and Utime with -EPERM, the owner's error is the one returned.
  // The failed chown also suppresses the chmod, so set-ID bits never land on a file with the wrong
  // owner, but the times are still tried.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for every case keeps injected failures and recorded calls from leaking into
    // the next one. The file on disk is shared, so only calls and status are compared here.
    auto fs = std::make_shared<RecordingFs>();
    for (const auto& f : c.failures) fs->Fail(f.first, f.second);
    utils::Status s = BackupAgentUtils::SetStat(c.req, fs);
    EXPECT_EQ(fs->ops(), c.ops);
    if (c.errno_code == 0) {
      EXPECT_TRUE(s.ok()) << s.Message();
    } else {
      EXPECT_EQ(s.GetErrnoCode(), c.errno_code);
    }
  }
}

// The file's group and others' bits, read on the descriptor the moment
// its access ACL lands.
class AclMomentFs : public RecordingFs {
 public:
  // Runs the real operation first and looks at the file afterwards, before SetStat can go on to
  // the owner and the mode. Other attributes and failed calls leave the recorded bits untouched.
  int SetXAttr(const std::string& p, const std::string& n, const std::string& v) const override {
    const int r = RecordingFs::SetXAttr(p, n, v);
    struct stat st;
    if (r == 0 && n == "system.posix_acl_access" && ::stat(p.c_str(), &st) == 0) {
      seen_ = static_cast<int>(st.st_mode & 077);
    }
    return r;
  }
  // Mutable because the overridden method is const. The start value -1 differs from 0, so the test
  // also fails if no access ACL was ever set.
  mutable int seen_ = -1;
};

// A record's access ACL never opens the file before its owner and mode
// land: set on the private file, it shows no group or other bit (a mask of
// r-x, an owning group of r--), and the record's mode then gives the ACL
// its mask back whole.
TEST_F(MetaTest, AnAccessAclLandsClosedAndItsModeOpensIt) {
  // Builds the attribute's bytes: a 4-byte header, then 8 bytes for each entry. The minimal list
  // has three entries and 4 + 3 * 8 = 28 bytes; the one with a named entry and a mask has five and
  // 44 bytes.
  const auto acl = [](uint16_t group_class_tag, bool named) {
    std::string out("\x02\0\0\0", 4);
    // Tag and permission are 16-bit little-endian fields whose values here fit the low byte, so
    // the high byte is written as zero.
    const auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
      out.push_back(static_cast<char>(tag));
      out.push_back('\0');
      out.push_back(static_cast<char>(perm));
      out.push_back('\0');
      // Lowest byte first: id 1 becomes 01 00 00 00, and 0xffffffff, used where an entry names
      // nobody, becomes four ff bytes.
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((id >> (8 * i)) & 0xff));
    };
    entry(0x01, 6, 0xffffffffu);
    if (named) entry(0x02, 4, 1);
    entry(0x04, 4, 0xffffffffu);
    if (group_class_tag == 0x10) entry(0x10, 5, 0xffffffffu);
    entry(0x20, 4, 0xffffffffu);
    return out;
  };
  // With a mask in the ACL, the group digit of the mode stands for the mask and not for the owning
  // group. So the second mode is 0654: 5 matches the mask r-x, although the owning group's entry
  // is only r--.
  const struct {
    const char* name;
    std::string acl;
    int32_t mode;
  } cases[] = {
      {"minimal ACL", acl(0x04, false), 0100644},
      {"named entry under a mask", acl(0x10, true), 0100654},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Closes the file again, because the case before has left it with a wider mode.
    ASSERT_EQ(0, ::chmod(file_.c_str(), 0600));
    auto fs = std::make_shared<AclMomentFs>();
    RestoreStatRequest req = WithLinux(file_, Linux(c.mode, 0, 0));
    req.__set_xattrs({{"system.posix_acl_access", c.acl}});
    ASSERT_TRUE(BackupAgentUtils::SetStat(req, fs).ok());
    EXPECT_EQ(0, fs->seen_);
    // Drops the file type bits, so only permissions and set-ID bits are compared.
    EXPECT_EQ(static_cast<mode_t>(c.mode & 07777), LStatOf(file_).st_mode & 07777);
    char value[64];
    const ssize_t n = ::getxattr(file_.c_str(), "system.posix_acl_access", value, sizeof(value));
    // The kernel folds a minimal ACL of 28 bytes into the mode bits and stores no attribute for
    // it, so only the longer list can be read back. It must come back byte for byte, with the mask
    // restored by the chmod.
    if (c.acl.size() > 28) {
      ASSERT_EQ(static_cast<ssize_t>(c.acl.size()), n);
      EXPECT_EQ(c.acl, std::string(value, static_cast<size_t>(n)));
    }
  }
}

TEST_F(MetaTest, SetStatOwnerGroupAndDescriptor) {
  // A gid of -1 leaves the group: the call gets (unsigned)-1.
  auto req = WithLinux(file_, Linux(0100600, 0, -1));
  utils::WindowsSecurityDescriptor win;
  win.sec_desc_string = "O:BAG:SY";
  req.stat.acl.__set_windows(win);
  // Both a Windows descriptor and a CIFS text are present; the descriptor string is the one
  // expected in system.cifs_acl.
  req.stat.acl.linux.__set_cifs_attr("linux text");
  fs_->Fail("SetXAttr", -EOPNOTSUPP);
  utils::Status s = BackupAgentUtils::SetStat(req, fs_);
  ASSERT_EQ(fs_->chowns.size(), 1u);
  EXPECT_EQ(fs_->chowns[0].uid, 0u);
  EXPECT_EQ(fs_->chowns[0].gid, static_cast<unsigned>(-1));
  // The recorder keeps the attempt even though the call was told to fail.
  ASSERT_EQ(fs_->xattrs_set.size(), 1u);
  EXPECT_EQ(fs_->xattrs_set[0],
            std::make_pair(std::string("system.cifs_acl"), std::string("O:BAG:SY")));
  // A failed descriptor is an ownership failure.
  EXPECT_EQ(s.GetErrnoCode(), -EOPNOTSUPP);
}

TEST_F(MetaTest, SetStatXattrLogs) {
  testing_kit::LogCapture logs;
  auto req = WithLinux(file_, Linux(0100600, -1, -1));
  req.__set_xattrs({{"user.x", "1"}});
  // Both errors leave the result OK, but they differ in the log: -ENOSYS stays silent, while
  // -EOPNOTSUPP gives one warning that names the attribute.
  fs_->Fail("SetXAttr", -ENOSYS);
  EXPECT_TRUE(BackupAgentUtils::SetStat(req, fs_).ok());
  EXPECT_TRUE(logs.Messages(google::WARNING).empty());
  fs_->Fail("SetXAttr", -EOPNOTSUPP);
  EXPECT_TRUE(BackupAgentUtils::SetStat(req, fs_).ok());
  ASSERT_EQ(logs.Messages(google::WARNING).size(), 1u);
  EXPECT_NE(logs.Messages(google::WARNING)[0].find("Attr: user.x"), std::string::npos);
}

// A link planted where a regular file is restored: neither the link's
// target's times nor its mode change.
TEST_F(MetaTest, SetStatDoesNotFollowPlantedLink) {
  const std::string victim = dir_.File("victim");
  ASSERT_TRUE(WriteWholeFile(victim, "v"));
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  const struct stat before = LStatOf(victim);
  const std::string planted = dir_.File("restored");
  ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);

  // The record claims a regular file with mode 0777 while the disk holds a link. What is on disk
  // has to decide, since a chmod by this path would reach the victim.
  auto req = WithLinux(planted, Linux(0100777, 0, 0));
  req.stat.mtime = 123456;
  BackupAgentUtils::SetStat(req, fs_);
  const struct stat after = LStatOf(victim);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  EXPECT_FALSE(fs_->Called("Chmod"));
  // The time did land, but on the link itself.
  EXPECT_EQ(LStatOf(planted).st_mtime, 123456);
}

// A thread keeps swapping a regular file and a link to a root-only file at
// the restored path while SetStat runs 10,000 times: the link's target
// never changes (mode, owner, times).
TEST_F(MetaTest, SetStatRacingALinkSwapNeverChangesTheTarget) {
  const std::string victim = dir_.File("victim");
  ASSERT_TRUE(WriteWholeFile(victim, "secret"));
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  ASSERT_EQ(::chown(victim.c_str(), 0, 0), 0);
  // Times far in the past, so that any change to the victim's times would stand out.
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, victim.c_str(), old_times, 0), 0);
  const struct stat before = LStatOf(victim);
  const std::string target = dir_.File("restored");
  const std::string tmp_link = dir_.File("tmp_link");
  const std::string tmp_file = dir_.File("tmp_file");

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Link and file are both made under temporary names and renamed over the target, because
    // symlink cannot replace an existing entry. The rename is atomic, so the path changes from one
    // kind to the other with no gap between.
    while (!stop.load()) {
      ::symlink(victim.c_str(), tmp_link.c_str());
      ::rename(tmp_link.c_str(), target.c_str());
      const int fd = ::open(tmp_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      ::rename(tmp_file.c_str(), target.c_str());
    }
  });
  auto fs = utils::filesystem::FileSystemInterface::GetDefault();
  // Every value differs from the victim's: 0666 against 0600, owner 65534 against 0, and time
  // 123456 against 1000. A single change that went through the link would therefore be visible at
  // the end.
  auto req = WithLinux(target, Linux(0100666, 65534, 65534));
  req.stat.mtime = 123456;
  req.stat.__set_atime(123456);
  for (int i = 0; i < 10000; ++i) BackupAgentUtils::SetStat(req, fs);
  stop = true;
  // The thread uses the flag and the path strings by reference, so it has to end before they go
  // out of scope.
  swapper.join();

  const struct stat after = LStatOf(victim);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(after.st_gid, 0u);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  EXPECT_EQ(after.st_atime, before.st_atime);
}

// A link judged and pinned, then the directory it was found in renamed away
// and a link to root's directory, which holds root's own link of the same
// name, put in its place: the owner, times and attributes go on the pinned
// link, and root's link (and the file it leads to) keep theirs.
TEST_F(MetaTest, LinkMetadataGoesOnThePinnedLinkWhenItsDirectoryIsSwapped) {
  const std::string roots = dir_.File("roots");
  ASSERT_EQ(::mkdir(roots.c_str(), 0700), 0);
  const std::string secret = roots + "/secret";
  ASSERT_TRUE(WriteWholeFile(secret, "s"));
  ASSERT_EQ(::symlink(secret.c_str(), (roots + "/l").c_str()), 0);
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  // Without AT_SYMLINK_NOFOLLOW this would set the times of the secret file. It also moves the
  // link's ctime, so the reference values are read only afterwards.
  ASSERT_EQ(::utimensat(AT_FDCWD, (roots + "/l").c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
  const struct stat root_link_before = LStatOf(roots + "/l");
  const struct stat secret_before = LStatOf(secret);

  const std::string home = dir_.File("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::symlink("mine", (home + "/l").c_str()), 0);
  // O_PATH with O_NOFOLLOW opens the link itself. This has to happen before the rename, as the
  // descriptor then stays with that link wherever its directory goes.
  const int pinned = ::open((home + "/l").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(pinned, 0);
  ASSERT_EQ(::rename(home.c_str(), dir_.File("home.was").c_str()), 0);
  // From here on the path home/l leads to root's link, while the descriptor still means the user's
  // link, now at home.was/l. Any step that used the request's path again would hit the wrong
  // entry.
  ASSERT_EQ(::symlink(roots.c_str(), home.c_str()), 0);

  auto req = WithLinux(home + "/l", Linux(0120777, 4242, 4243));
  req.stat.mtime = 123456;
  req.stat.__set_atime(123456);
  // Linux does not allow attributes of the user namespace on links, hence one of the trusted
  // namespace.
  req.__set_xattrs({{"trusted.vlm_test", "v"}});
  utils::Status s = BackupAgentUtils::SetStatOnDescriptor(req, pinned, fs_);
  EXPECT_TRUE(s.ok()) << s.Message();
  ::close(pinned);

  const struct stat moved = LStatOf(dir_.File("home.was/l"));
  EXPECT_EQ(moved.st_uid, 4242u);
  EXPECT_EQ(moved.st_gid, 4243u);
  EXPECT_EQ(moved.st_mtime, 123456);
  const struct stat root_link = LStatOf(roots + "/l");
  EXPECT_EQ(root_link.st_uid, 0u);
  EXPECT_EQ(root_link.st_gid, 0u);
  EXPECT_EQ(root_link.st_mtime, root_link_before.st_mtime);
  // The ctime moves with any change to the inode, so it would reveal even a call that wrote the
  // same owner or time again.
  EXPECT_EQ(root_link.st_ctime, root_link_before.st_ctime);
  const struct stat secret_after = LStatOf(secret);
  EXPECT_EQ(secret_after.st_uid, 0u);
  EXPECT_EQ(secret_after.st_mode, secret_before.st_mode);
  EXPECT_EQ(secret_after.st_mtime, secret_before.st_mtime);
  char value[8];
  EXPECT_LT(::lgetxattr((roots + "/l").c_str(), "trusted.vlm_test", value, sizeof(value)), 0);
  // A file system may refuse the attribute on a link, and SetStat still reports OK then. Only the
  // two errors that mean such a refusal are accepted.
  if (::lgetxattr(dir_.File("home.was/l").c_str(), "trusted.vlm_test", value, sizeof(value)) < 0) {
    EXPECT_TRUE(errno == ENOTSUP || errno == EPERM) << std::strerror(errno);
  }
}

TEST_F(MetaTest, UpdatePermissionsByName) {
  ASSERT_TRUE(
      BackupAgentUtils::UpdateLinuxPathPermissions(file_, "root", "root", 0100644, fs_).ok());
  EXPECT_EQ(LStatOf(file_).st_mode & 07777, 0644u);
  // The owner comes before the mode because a chown can clear set-ID bits that were already set.
  EXPECT_EQ(fs_->ops(), (std::vector<std::string>{"Open", "Chown", "Chmod"}));

  // A link mode changes only the owner.
  fs_->Clear();
  ASSERT_TRUE(BackupAgentUtils::UpdateLinuxPathPermissions(file_, "root", 0120777, fs_).ok());
  EXPECT_EQ(fs_->ops(), (std::vector<std::string>{"Open", "Chown"}));
  EXPECT_EQ(LStatOf(file_).st_mode & 07777, 0644u);

  // Through a link at the path nothing but the link's owner changes.
  const std::string link = dir_.File("l");
  ASSERT_EQ(::symlink("f", link.c_str()), 0);
  // The call asks for 0600, but the file behind the link must keep its 0644.
  ASSERT_TRUE(BackupAgentUtils::UpdateLinuxPathPermissions(link, "root", 0100600, fs_).ok());
  EXPECT_EQ(LStatOf(file_).st_mode & 07777, 0644u);

  // The names are resolved before the path is touched, so an unknown group or user leaves the call
  // list empty and the file unchanged.
  fs_->Clear();
  utils::Status s =
      BackupAgentUtils::UpdateLinuxPathPermissions(file_, "root", "no_such_group_x", 0600, fs_);
  EXPECT_EQ(s.Message(), "Group not found: no_such_group_x");
  EXPECT_TRUE(fs_->calls().empty());
  s = BackupAgentUtils::UpdateLinuxPathPermissions(file_, "no_such_user_x", 0600, fs_);
  EXPECT_EQ(s.Message(), "User not found: no_such_user_x");
  EXPECT_TRUE(fs_->calls().empty());
}

TEST_F(MetaTest, WriteStringToFileReplacesWhole) {
  // Under this umask a plain create with 0666 would give 0644, so the 0666 expected below shows
  // that the mode is set explicitly. The mask belongs to the whole process and is put back right
  // after the call.
  const mode_t old_mask = ::umask(022);
  const std::string path = dir_.File("new");
  ASSERT_TRUE(BackupAgentUtils::WriteStringToFile("hello", path, 0666, fs_).ok());
  ::umask(old_mask);
  std::string content;
  ASSERT_TRUE(ReadWholeFile(path, &content));
  EXPECT_EQ(content, "hello");
  EXPECT_EQ(LStatOf(path).st_mode & 07777, 0666u);

  // A shorter mode and new content over an existing file: both must come from this call, with
  // nothing kept from the first.
  ASSERT_TRUE(BackupAgentUtils::WriteStringToFile("second", path, 0600, fs_).ok());
  ASSERT_TRUE(ReadWholeFile(path, &content));
  EXPECT_EQ(content, "second");
  EXPECT_EQ(LStatOf(path).st_mode & 07777, 0600u);

  // A link at the path is replaced, not written through.
  const std::string link = dir_.File("link");
  ASSERT_EQ(::symlink(file_.c_str(), link.c_str()), 0);
  ASSERT_TRUE(BackupAgentUtils::WriteStringToFile("x", link, 0600, fs_).ok());
  EXPECT_TRUE(S_ISREG(LStatOf(link).st_mode));
  ASSERT_TRUE(ReadWholeFile(file_, &content));
  EXPECT_EQ(content, "data");
}

TEST_F(MetaTest, FailedWriteKeepsOldFile) {
  // Failures at different stages of the replacement. When Rename fails the new content has already
  // been written elsewhere, so the old file must be intact and the temporary one removed.
  for (const char* op : {"Write", "Rename", "Open"}) {
    SCOPED_TRACE(op);
    auto fs = std::make_shared<RecordingFs>();
    fs->Fail(op, -ENOSPC);
    utils::Status s = BackupAgentUtils::WriteStringToFile("new content", file_, 0600, fs);
    EXPECT_EQ(s.GetErrnoCode(), -ENOSPC);
    EXPECT_EQ(s.Message(), "Unable to write file: " + file_ + ", errno " +
                               std::to_string(ENOSPC));
    std::string content;
    ASSERT_TRUE(ReadWholeFile(file_, &content));
    EXPECT_EQ(content, "data");
    std::vector<std::string> names;
    // Lists the directory through the same double; only the chosen operation was told to fail, and
    // the original "f" must be the single entry.
    ASSERT_EQ(fs->GetDirFiles(dir_.path(), &names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"f"}) << "temporary file left behind";
  }
}

}  // namespace
}  // namespace vxa
