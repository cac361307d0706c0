#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
  FileCopyUtilTest() : util_(utils::filesystem::FileSystemInterface::GetDefault()) {}
  std::string Read(const std::string& path) {
    std::string s;
    EXPECT_TRUE(ReadWholeFile(path, &s)) << path;
    return s;
  }

  testing_kit::TempDir dir_;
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
    ASSERT_TRUE(util_.CopyFileIdempotently(src, dst).ok());
    EXPECT_TRUE(log.Has("Copied 9 bytes from " + src + " to " + dst));
  }
  EXPECT_EQ("crypto v1", Read(dst));
  struct stat st;
  ASSERT_EQ(0, ::stat(dst.c_str(), &st));
  EXPECT_EQ(0750u, st.st_mode & 07777);

  // Recorded: later changes of the source are not looked at.
  ASSERT_TRUE(WriteWholeFile(src, "crypto v2"));
  {
    LogLines log;
    ASSERT_TRUE(util_.CopyFileIdempotently(src, dst).ok());
    EXPECT_TRUE(log.Has("Skip copying. File was copied earlier."));
  }
  EXPECT_EQ("crypto v1", Read(dst));

  // The same source to another destination is another pair.
  const std::string other = dir_.File("other.so");
  ASSERT_TRUE(util_.CopyFileIdempotently(src, other).ok());
  EXPECT_EQ("crypto v2", Read(other));

  // A set-id or world-writable source gives a copy without those bits.
  ASSERT_EQ(0, ::chmod(src.c_str(), 06777));
  ASSERT_TRUE(util_.CopyFile(src, other).ok());
  ASSERT_EQ(0, ::stat(other.c_str(), &st));
  EXPECT_EQ(0775u, st.st_mode & 07777);
}

TEST_F(FileCopyUtilTest, EqualContentsAreNotCopiedButRecorded) {
  const std::string src = dir_.File("a");
  const std::string dst = dir_.File("b");
  ASSERT_TRUE(WriteWholeFile(src, "same"));
  ASSERT_TRUE(WriteWholeFile(dst, "same"));
  struct stat before;
  ASSERT_EQ(0, ::stat(dst.c_str(), &before));
  LogLines log;
  ASSERT_TRUE(util_.CopyFileIdempotently(src, dst).ok());
  EXPECT_TRUE(log.Has("Skip copying. Contents of " + src + " and " + dst + " are same."));
  struct stat after;
  ASSERT_EQ(0, ::stat(dst.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  ASSERT_TRUE(util_.CopyFileIdempotently(src, dst).ok());
  EXPECT_TRUE(log.Has("Skip copying. File was copied earlier."));
}

TEST_F(FileCopyUtilTest, FailedCopyIsRetried) {
  const std::string src = dir_.File("a");
  const std::string dst = dir_.File("missing/b");
  ASSERT_TRUE(WriteWholeFile(src, "data"));
  {
    LogLines log;
    const utils::Status status = util_.CopyFileIdempotently(src, dst);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(0u, status.Message().find("Open failed: " + dst));
    EXPECT_TRUE(log.Has("Failed to copy " + src + " to " + dst + " Error: "));
  }
  ASSERT_EQ(0, ::mkdir(dir_.File("missing").c_str(), 0755));
  ASSERT_TRUE(util_.CopyFileIdempotently(src, dst).ok());
  EXPECT_EQ("data", Read(dst));

  const utils::Status status = util_.CopyFile(dir_.File("nope"), dst);
  EXPECT_EQ(0u, status.Message().find("Open failed: " + dir_.File("nope")));
}

TEST_F(FileCopyUtilTest, MappedDestinationIsReplacedNotOverwritten) {
  const std::string src = dir_.File("new.so");
  const std::string dst = dir_.File("lib.so");
  ASSERT_TRUE(WriteWholeFile(src, std::string(8192, 'N')));
  ASSERT_TRUE(WriteWholeFile(dst, std::string(8192, 'O')));
  const int fd = ::open(dst.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0);
  ASSERT_NE(MAP_FAILED, map);
  ASSERT_TRUE(util_.CopyFileIfDifferent(src, dst).ok());
  // A process that mapped the old library keeps reading the old bytes.
  EXPECT_EQ('O', static_cast<const char*>(map)[0]);
  EXPECT_EQ('O', static_cast<const char*>(map)[8191]);
  EXPECT_EQ(std::string(8192, 'N'), Read(dst));
  ::munmap(map, 8192);
  ::close(fd);
}

}  // namespace
}  // namespace saphana
