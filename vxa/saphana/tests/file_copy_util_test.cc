/*
 * Runs the library copier on real files in a temporary directory, through the default file system.
 * A source is first opened and checked as a CopySource, and the copy calls then take that open
 * object and a destination path. CopyFileIdempotently remembers the pairs it has dealt with, so
 * the order of calls on util_ within a test matters, while gtest builds a new fixture for each
 * test. Besides file contents, the tests look at modes, inode numbers and log lines to tell a copy
 * from a skip.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "sql/saphana/tests/log_lines.h"
#include "testing/temp_dir.h"
#include "vxa/saphana/file_copy_util_impl.h"

namespace saphana {
namespace {

using saphana_testing::LogLines;
using testing_kit::ReadWholeFile;
using testing_kit::WriteWholeFile;

class FileCopyUtilTest : public ::testing::Test {
 protected:
  FileCopyUtilTest() : fs_(utils::filesystem::FileSystemInterface::GetDefault()), util_(fs_) {}
  std::string Read(const std::string& path) {
    std::string s;
    EXPECT_TRUE(ReadWholeFile(path, &s)) << path;
    return s;
  }
  // The source opened for the process's own user.
  std::unique_ptr<CopySource> Source(const std::string& path) {
    std::unique_ptr<CopySource> source;
    // The list holds the user ids allowed to own the source. The tests create their files
    // themselves, so the effective user is the owner that has to pass.
    const utils::Status status = CopySource::Open(fs_, path, {::geteuid()}, &source);
    EXPECT_TRUE(status.ok()) << status.ToFullString();
    return source;
  }

  testing_kit::TempDir dir_;
  std::shared_ptr<utils::filesystem::FileSystemInterface> fs_;
  FileCopyUtilImpl util_;
};

TEST_F(FileCopyUtilTest, CopiesOncePerPair) {
  const std::string src = dir_.File("libsapcrypto.so");
  const std::string dst = dir_.File("lib64/libsapcrypto.so");
  ASSERT_EQ(0, ::mkdir(dir_.File("lib64").c_str(), 0755));
  ASSERT_TRUE(WriteWholeFile(src, "crypto v1"));
  ASSERT_EQ(0, ::chmod(src.c_str(), 0750));
  {
    LogLines log;
    ASSERT_TRUE(util_.CopyFileIdempotently(*Source(src), dst).ok());
    EXPECT_TRUE(log.Has("Copied 9 bytes from " + src + " to " + dst));
  }
  EXPECT_EQ("crypto v1", Read(dst));
  struct stat st;
  ASSERT_EQ(0, ::stat(dst.c_str(), &st));
  // The mask 07777 keeps the set-id and sticky bits in view along with the permissions, so an
  // extra bit on the copy would fail the check too.
  EXPECT_EQ(0750u, st.st_mode & 07777);

  // Recorded: later changes of the source are not looked at.
  ASSERT_TRUE(WriteWholeFile(src, "crypto v2"));
  {
    LogLines log;
    ASSERT_TRUE(util_.CopyFileIdempotently(*Source(src), dst).ok());
    EXPECT_TRUE(log.Has("Skip copying. File was copied earlier."));
  }
  EXPECT_EQ("crypto v1", Read(dst));

  // The same source to another destination is another pair.
  const std::string other = dir_.File("other.so");
  ASSERT_TRUE(util_.CopyFileIdempotently(*Source(src), other).ok());
  EXPECT_EQ("crypto v2", Read(other));

  // A set-id source gives a copy without those bits.
  ASSERT_EQ(0, ::chmod(src.c_str(), 06755));
  // CopyFile is used because the pair of src and other is already recorded: CopyFileIdempotently
  // would skip it and the mode would stay as it was.
  ASSERT_TRUE(util_.CopyFile(*Source(src), other).ok());
  ASSERT_EQ(0, ::stat(other.c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777);
}

TEST_F(FileCopyUtilTest, EqualContentsAreNotCopiedButRecorded) {
  const std::string src = dir_.File("a");
  const std::string dst = dir_.File("b");
  ASSERT_TRUE(WriteWholeFile(src, "same"));
  ASSERT_TRUE(WriteWholeFile(dst, "same"));
  struct stat before;
  ASSERT_EQ(0, ::stat(dst.c_str(), &before));
  LogLines log;
  ASSERT_TRUE(util_.CopyFileIdempotently(*Source(src), dst).ok());
  EXPECT_TRUE(log.Has("Skip copying. Contents of " + src + " and " + dst + " are same."));
  struct stat after;
  ASSERT_EQ(0, ::stat(dst.c_str(), &after));
  // An unchanged inode number shows that no new file was renamed over the destination.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // The second call logs a different reason, which shows that the first one recorded the pair
  // although it copied nothing.
  ASSERT_TRUE(util_.CopyFileIdempotently(*Source(src), dst).ok());
  EXPECT_TRUE(log.Has("Skip copying. File was copied earlier."));
}

TEST_F(FileCopyUtilTest, FailedCopyIsRetried) {
  const std::string src = dir_.File("a");
  const std::string dst = dir_.File("missing/b");
  ASSERT_TRUE(WriteWholeFile(src, "data"));
  {
    LogLines log;
    const utils::Status status = util_.CopyFileIdempotently(*Source(src), dst);
    ASSERT_FALSE(status.ok());
    // Position 0 means the message begins with this text; the system's reason may follow it.
    EXPECT_EQ(0u, status.Message().find("Open failed: " + dst));
    EXPECT_TRUE(log.Has("Failed to copy " + src + " to " + dst + " Error: "));
  }
  ASSERT_EQ(0, ::mkdir(dir_.File("missing").c_str(), 0755));
  // Success here, with the same util_ and the same pair, shows that the failed attempt was not
  // recorded as done.
  ASSERT_TRUE(util_.CopyFileIdempotently(*Source(src), dst).ok());
  EXPECT_EQ("data", Read(dst));

}

TEST_F(FileCopyUtilTest, SourcesAreCheckedOnTheDescriptorThatIsCopied) {
  const std::string src = dir_.File("lib.so");
  ASSERT_TRUE(WriteWholeFile(src, "library"));
  ASSERT_EQ(0, ::chmod(src.c_str(), 0755));
  const std::string linked = dir_.File("linked.so");
  ASSERT_EQ(0, ::symlink(src.c_str(), linked.c_str()));
  const std::string fifo = dir_.File("fifo.so");
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here, so
  // this case also hangs if the open waits. Mode 0600 keeps the group and others check out of the
  // way.
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string writable = dir_.File("writable.so");
  ASSERT_TRUE(WriteWholeFile(writable, "w"));
  struct Case {
    std::string path;
    mode_t mode;  // 0: leave as it is
    std::vector<uid_t> owners;
    std::string message;
  };
  const uid_t me = ::geteuid();
  // Each row breaks one rule. The two rows for the same file set group write (0620) and then write
  // for others (0602), so each bit is tried alone. The row with me + 1 leaves the real owner out
  // of the allowed list.
  const std::vector<Case> cases = {
      {linked, 0, {me}, "Failed to open copy source " + linked + ": it is a symbolic link"},
      {fifo, 0, {me}, "Refusing to copy " + fifo + ": it is not a regular file"},
      {writable, 0620, {me}, "Refusing to copy " + writable + ": it is writable by group or others"},
      {writable, 0602, {me}, "Refusing to copy " + writable + ": it is writable by group or others"},
      {src, 0, {me + 1}, "Refusing to copy " + src + ": its owner (uid " + std::to_string(me) +
                              ") may not provide it"},
      {dir_.File("nope"), 0, {me}, "Failed to open copy source " + dir_.File("nope")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.mode != 0) ASSERT_EQ(0, ::chmod(c.path.c_str(), c.mode));
    std::unique_ptr<CopySource> source;
    const utils::Status status = CopySource::Open(fs_, c.path, c.owners, &source);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(c.message, status.Message());
    EXPECT_FALSE(source);
  }

  // The file checked is the file copied and compared: another one renamed
  // over the path afterwards is never read.
  std::unique_ptr<CopySource> source = Source(src);
  ASSERT_TRUE(source);
  const std::string planted = dir_.File("planted");
  ASSERT_TRUE(WriteWholeFile(planted, "planted"));
  ASSERT_EQ(0, ::rename(planted.c_str(), src.c_str()));
  const std::string dst = dir_.File("dst.so");
  // The destination starts equal to the file now at the source path. Code that reopened the path
  // to compare would see no difference and leave "planted" in place, so finding "library" proves
  // that the open descriptor was used for both steps.
  ASSERT_TRUE(WriteWholeFile(dst, "planted"));
  ASSERT_TRUE(util_.CopyFileIfDifferent(*source, dst).ok());
  EXPECT_EQ("library", Read(dst));
  LogLines log;
  // The same CopySource is used a second time, so its contents must be readable from the start
  // again after an earlier copy has read them.
  ASSERT_TRUE(util_.CopyFileIfDifferent(*source, dst).ok());
  EXPECT_TRUE(log.Has("Skip copying. Contents of " + src + " and " + dst + " are same."));
}

TEST_F(FileCopyUtilTest, MappedDestinationIsReplacedNotOverwritten) {
  const std::string src = dir_.File("new.so");
  const std::string dst = dir_.File("lib.so");
  ASSERT_TRUE(WriteWholeFile(src, std::string(8192, 'N')));
  ASSERT_TRUE(WriteWholeFile(dst, std::string(8192, 'O')));
  const int fd = ::open(dst.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Nothing reads the mapping before the copy, so its pages are loaded from the old file only
  // afterwards. Writing into that file in place would show 'N' here, and truncating it could end
  // the process with SIGBUS.
  void* map = ::mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0);
  ASSERT_NE(MAP_FAILED, map);
  ASSERT_TRUE(util_.CopyFileIfDifferent(*Source(src), dst).ok());
  // A process that mapped the old library keeps reading the old bytes.
  EXPECT_EQ('O', static_cast<const char*>(map)[0]);
  EXPECT_EQ('O', static_cast<const char*>(map)[8191]);
  EXPECT_EQ(std::string(8192, 'N'), Read(dst));
  ::munmap(map, 8192);
  ::close(fd);
}

}  // namespace
}  // namespace saphana
