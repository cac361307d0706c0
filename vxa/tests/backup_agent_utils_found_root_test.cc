// The new-directory road against a user who changes the name between the
// mkdir and the open, the record of what the agent made (per restore and
// name, bounded) and its mark, which outlives the record and is never taken
// from a restore record. Needs root (the mark is a trusted. attribute).

#include "vxa/backup_agent_utils_found.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/posix_impl.h"
#include "testing/temp_dir.h"
#include "utils/filesystem_interface.h"
#include "utils/scoped_profile_context.h"
#include "vxa/backup_agent_utils.h"

namespace vxa {
namespace {

using testing_kit::TempDir;

// A POSIX layer whose mkdirat, once the directory is made, lets a test do
// what a user racing the agent could before the agent opens it.
class RacingPosix : public filesystem::PosixImpl {
 public:
  std::function<void(const std::string& made)> race;
  std::string dir;  // where the directories are made

  int mkdirat(int dirfd, const char* path, unsigned mode) override {
    const int r = filesystem::PosixImpl::mkdirat(dirfd, path, mode);
    if (r == 0 && race) race(dir + "/" + path);
    return r;
  }
};

class FoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    MadeObjects::Process().Clear();
  }
  void TearDown() override { MadeObjects::Process().Clear(); }

  // The thread serves job id of a restore while the scope lives.
  static std::unique_ptr<utils::ScopedProfileContext> InJob(const std::string& id) {
    common::RequestContext context;
    context.ndc_tag = "found-test";
    context.__set_job_context(common::JobContext());
    context.job_context.job_type = "FILESET_RESTORE";
    context.job_context.job_id = id;
    return std::make_unique<utils::ScopedProfileContext>(context);
  }

  // An O_PATH descriptor (*st its stat) of a new file f in the test's
  // directory, the object the record and mark are tried on; -1 on failure.
  int MadeFile(struct stat* st) {
    const std::string file = dir_.File("f");
    if (!testing_kit::WriteWholeFile(file, "x")) return -1;
    const int fd = ::open(file.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0 && ::fstat(fd, st) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  TempDir dir_;
};

// Whatever is at the name when the agent opens the directory it made must be
// that directory: another one exchanged for it (root's, made before the
// call), or the one made changed meanwhile, fails the call with the reason
// and is left as it is.
TEST_F(FoundTest, ANewDirectoryIsTakenOnlyWhenItIsTheOneJustMade) {
  auto posix = std::make_shared<RacingPosix>();
  posix->dir = dir_.path();
  const auto fs = utils::filesystem::FileSystemInterface::GetDefault(posix);
  const std::string old = dir_.File("lost+found");
  ASSERT_EQ(0, ::mkdir(old.c_str(), 0700));
  // Born well before any call below.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  struct Case {
    const char* name;
    std::function<void(const std::string& made)> race;
    std::string why;
    int error;
  };
  const std::vector<Case> cases = {
      {"root's older directory exchanged for it",
       [&](const std::string& made) {
         ASSERT_EQ(0, ::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, old.c_str(), RENAME_EXCHANGE));
       },
       "it was made before this call began", -EPERM},
      {"a file put in it",
       [](const std::string& made) { ASSERT_TRUE(testing_kit::WriteWholeFile(made + "/x", "")); },
       "it is not empty", -EPERM},
      {"its mode widened", [](const std::string& made) { ASSERT_EQ(0, ::chmod(made.c_str(), 0755)); },
       "its mode is 0755, not 0700", -EPERM},
      {"given to another user",
       [](const std::string& made) { ASSERT_EQ(0, ::chown(made.c_str(), 65534, 65534)); },
       "it is owned by", -EPERM},
      {"a link put at its name",
       [](const std::string& made) {
         ASSERT_EQ(0, ::rename(made.c_str(), (made + ".away").c_str()));
         ASSERT_EQ(0, ::symlink("/", made.c_str()));
       },
       "cannot open the directory just made", -ENOTDIR},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("d" + std::to_string(++n));
    posix->race = c.race;
    const utils::Status s = BackupAgentUtils::CreateDirectoryHelper(fs, path, false, nullptr);
    posix->race = nullptr;
    EXPECT_EQ(c.error, s.GetErrnoCode()) << s.Message();
    EXPECT_NE(std::string::npos, s.Message().find(c.why)) << s.Message();
    struct stat st;
    ASSERT_EQ(0, ::lstat(old.c_str(), &st));
    EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0700), st.st_mode);
    EXPECT_EQ(0u, st.st_uid);
    if (n == 1) {
      // Root's directory is back at its name for the next cases.
      ASSERT_EQ(0, ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, old.c_str(), RENAME_EXCHANGE));
    }
  }
  // Unraced, the directory is made 0755 and recorded as made for its path.
  const std::string path = dir_.File("plain");
  ASSERT_TRUE(BackupAgentUtils::CreateDirectoryHelper(fs, path, false, nullptr).ok());
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  struct stat st;
  ASSERT_EQ(0, ::fstat(fd, &st));
  EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0755), st.st_mode);
  EXPECT_TRUE(MadeObjects::Process().MadeFor(fd, st, path));
  ::close(fd);
}

// The record knows an object for the names and the restore it was made
// for, and forgets the oldest once it holds kCapacity objects.
TEST_F(FoundTest, TheRecordKeepsEachObjectForItsRestoreAndNamesAndIsBounded) {
  struct stat st;
  const int fd = MadeFile(&st);
  ASSERT_GE(fd, 0);
  MadeObjects& made = MadeObjects::Process();
  {
    auto job = InJob("restore-1");
    made.Note(fd, st, "/h/f", /*mark=*/false);
    EXPECT_TRUE(made.MadeFor(fd, st, "/h/f"));
    EXPECT_FALSE(made.MadeFor(fd, st, "/h/g"));
    dev_t dev = 0;
    ino_t ino = 0;
    ASSERT_TRUE(made.LastMade("/h/f", &dev, &ino));
    EXPECT_EQ(st.st_ino, ino);
    made.AddName(fd, st, "/h/g");
    EXPECT_TRUE(made.MadeFor(fd, st, "/h/g"));
  }
  {
    auto other = InJob("restore-2");
    EXPECT_FALSE(made.MadeFor(fd, st, "/h/f"));
  }
  EXPECT_FALSE(made.MadeFor(fd, st, "/h/f"));  // no job: another restore too

  // kCapacity objects noted after it: the first is forgotten.
  auto job = InJob("restore-1");
  struct stat other = st;
  for (size_t i = 1; i <= MadeObjects::kCapacity; ++i) {
    other.st_ino = st.st_ino + i;
    made.Note(fd, other, "/h/n" + std::to_string(i), false);
  }
  EXPECT_FALSE(made.MadeFor(fd, st, "/h/f"));
  dev_t dev = 0;
  ino_t ino = 0;
  EXPECT_FALSE(made.LastMade("/h/f", &dev, &ino));
  EXPECT_TRUE(made.MadeFor(fd, other, "/h/n" + std::to_string(MadeObjects::kCapacity)));
  ::close(fd);
}

// One entry per device and inode: an object noted on an inode the record
// holds for another name (a freed inode the agent reused) replaces the
// older entry, which no longer counts for its name. A descriptor held for a
// name decides for that name: only the object it holds counts.
TEST_F(FoundTest, AReusedInodeReplacesTheOlderEntryAndAHeldDescriptorDecides) {
  struct stat st;
  const int fd = MadeFile(&st);
  ASSERT_GE(fd, 0);
  MadeObjects& made = MadeObjects::Process();
  auto job = InJob("restore-1");
  made.Note(fd, st, "/h/old", /*mark=*/false);
  made.Note(fd, st, "/h/new", /*mark=*/false);
  EXPECT_FALSE(made.MadeFor(fd, st, "/h/old"));
  EXPECT_FALSE(made.Recorded("/h/old"));
  EXPECT_TRUE(made.MadeFor(fd, st, "/h/new"));

  // Held for /h/new: another object noted for the name meanwhile does not
  // count, the held one does; let go, the record decides again.
  auto held = std::make_shared<utils::filesystem::ScopedFD>(
      dir_.File("f"), utils::filesystem::FileSystemInterface::GetDefault());
  made.Hold("/h/new", held, st);
  struct stat other = st;
  other.st_ino = st.st_ino + 1;
  EXPECT_FALSE(made.MadeFor(fd, other, "/h/new"));
  EXPECT_TRUE(made.MadeFor(fd, st, "/h/new"));
  EXPECT_EQ(held, made.Take("/h/new"));
  made.Release("/h/new");
  EXPECT_FALSE(made.Take("/h/new"));
  EXPECT_TRUE(made.MadeFor(fd, st, "/h/new"));
  ::close(fd);
}

// At most kHeldDescriptors are held, the least recently used (held or
// taken) let go first.
TEST_F(FoundTest, TheHeldDescriptorsAreBoundedLeastRecentlyUsedFirst) {
  struct stat st;
  const int fd = MadeFile(&st);
  ASSERT_GE(fd, 0);
  ::close(fd);
  MadeObjects& made = MadeObjects::Process();
  auto held = std::make_shared<utils::filesystem::ScopedFD>(
      dir_.File("f"), utils::filesystem::FileSystemInterface::GetDefault());
  auto job = InJob("restore-1");
  const auto name = [](size_t i) { return "/h/" + std::to_string(i); };
  for (size_t i = 0; i < MadeObjects::kHeldDescriptors; ++i) made.Hold(name(i), held, st);
  ASSERT_TRUE(made.Take(name(0)));
  made.Hold(name(MadeObjects::kHeldDescriptors), held, st);
  EXPECT_TRUE(made.Take(name(0)));
  EXPECT_FALSE(made.Take(name(1)));
  EXPECT_TRUE(made.Take(name(2)));
  EXPECT_TRUE(made.Take(name(MadeObjects::kHeldDescriptors)));
  made.ReleaseRestore();
  EXPECT_EQ(1, held.use_count());
}

// A job's flush lets go the descriptors its restore holds, and only those.
TEST_F(FoundTest, AFlushLetsGoTheDescriptorsOfItsRestoreAlone) {
  struct stat st;
  const int fd = MadeFile(&st);
  ASSERT_GE(fd, 0);
  ::close(fd);
  MadeObjects& made = MadeObjects::Process();
  auto held = std::make_shared<utils::filesystem::ScopedFD>(
      dir_.File("f"), utils::filesystem::FileSystemInterface::GetDefault());
  {
    auto job = InJob("restore-2");
    made.Hold("/h/a", held, st);
  }
  {
    auto job = InJob("restore-1");
    made.Hold("/h/a", held, st);
    made.Hold("/h/b", held, st);
    made.ReleaseRestore();
    EXPECT_FALSE(made.Take("/h/a"));
    EXPECT_FALSE(made.Take("/h/b"));
  }
  {
    auto job = InJob("restore-2");
    EXPECT_EQ(held, made.Take("/h/a"));
    made.ReleaseRestore();
    EXPECT_FALSE(made.Take("/h/a"));
  }
  EXPECT_EQ(1, held.use_count());
}

// Marked, the object counts as made for its restore and names once the
// record has forgotten it, and a hard link's name joins the mark. A restore
// record that carries the mark's attribute never sets it.
TEST_F(FoundTest, TheMarkOutlivesTheRecordAndNoRecordSetsIt) {
  struct stat st;
  const int fd = MadeFile(&st);
  ASSERT_GE(fd, 0);
  MadeObjects& made = MadeObjects::Process();
  {
    auto job = InJob("restore-1");
    made.Note(fd, st, "/h/f", /*mark=*/true);
    made.AddName(fd, st, "/h/g");
    made.Clear();
    EXPECT_TRUE(made.MadeFor(fd, st, "/h/f"));
    EXPECT_TRUE(made.MadeFor(fd, st, "/h/g"));
    EXPECT_FALSE(made.MadeFor(fd, st, "/h/x"));
  }
  {
    auto other = InJob("restore-2");
    EXPECT_FALSE(made.MadeFor(fd, st, "/h/f"));
  }
  ::close(fd);

  const std::string restored = dir_.File("restored");
  ASSERT_TRUE(testing_kit::WriteWholeFile(restored, "y"));
  RestoreStatRequest request;
  request.path = restored;
  request.stat.mtime = 1000;
  std::string forged("restore-1", 9);
  forged.push_back('\0');
  forged += "/h/x";
  forged.push_back('\0');
  request.__set_xattrs({{MadeObjects::kMarkName, forged}, {"user.kept", "1"}});
  ASSERT_TRUE(
      BackupAgentUtils::SetStat(request, utils::filesystem::FileSystemInterface::GetDefault()).ok());
  char value[64];
  EXPECT_EQ(-1, ::getxattr(restored.c_str(), MadeObjects::kMarkName, value, sizeof(value)));
  EXPECT_EQ(ENODATA, errno);
  EXPECT_EQ(1, ::getxattr(restored.c_str(), "user.kept", value, sizeof(value)));
}

}  // namespace
}  // namespace vxa
