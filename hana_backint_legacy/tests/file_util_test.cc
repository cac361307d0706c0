/*
 * Exercises the file helpers on a real temporary directory, mostly by comparing their results with
 * 0 or a negative errno value. The fixture clears the umask, so the permission bits seen on disk
 * are the ones the helper itself asked for. The retry logic of directory creation is tested apart
 * from the disk, with lambdas in place of the mkdir call and the sleep. The last tests cover
 * atomic rewriting: what happens to mode, inode, links and leftover files, on success and on
 * failure.
 */
#include "hana_backint_legacy/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/temp_dir.h"

namespace utils {
namespace filesystem {
namespace {

// The mask strips the file type and keeps the permission and special bits. A failed stat gives 0,
// which cannot equal the nonzero modes expected here.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class FileUtilTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so TearDown must put it back. Under a umask of 022,
  // for example, a directory requested as 0775 would show up as 0755.
  void SetUp() override { old_umask_ = umask(0); }
  void TearDown() override { umask(old_umask_); }
  testing_kit::TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FileUtilTest, CreateFileAndAncestorsMakesEveryMissingLevel) {
  const std::string path = dir_.File("a/b/c/file");
  ASSERT_EQ(0, CreateFileAndAncestors(path, 0640));
  // The mode argument applies to the file alone; the directories made on the way get 0775.
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(0775u, ModeOf(dir_.File(d))) << d;
  EXPECT_EQ(0640u, ModeOf(path));
  EXPECT_EQ(0, GetFileSize(path));
  // Again: the directories exist, the file is emptied.
  ASSERT_EQ(0, AppendStringToFile(path, "data"));
  ASSERT_EQ(0, CreateFileAndAncestors(path, 0640));
  EXPECT_EQ(0, GetFileSize(path));
  // A file in the way of a directory.
  EXPECT_EQ(-ENOTDIR, CreateFileAndAncestors(dir_.File("a/b/c/file/x/y"), 0640));
}

// With the umask at 0, nothing but the helper can have removed the write bit for others: 0777
// turns into 0775.
TEST_F(FileUtilTest, NothingIsCreatedWorldWritable) {
  ASSERT_EQ(0, CreateFile(dir_.File("f"), 0777));
  EXPECT_EQ(0775u, ModeOf(dir_.File("f")));
  ASSERT_EQ(0, WriteStringToFile(dir_.File("w"), "abc"));
  EXPECT_EQ(0640u, ModeOf(dir_.File("w")));
}

TEST_F(FileUtilTest, WriteAppendAndRead) {
  const std::string path = dir_.File("data");
  EXPECT_EQ(-ENOENT, AppendStringToFile(path, "x"));  // no create
  ASSERT_EQ(0, WriteStringToFile(path, "hello"));
  ASSERT_EQ(0, AppendStringToFile(path, " world"));
  // Starts non-empty to show that reading replaces the string and does not append to it.
  std::string text = "old";
  ASSERT_EQ(0, ReadFileIntoString(path, &text));
  EXPECT_EQ("hello world", text);
  ASSERT_EQ(0, WriteStringToFile(path, "hi"));  // truncates
  ASSERT_EQ(0, ReadFileIntoString(path, &text));
  EXPECT_EQ("hi", text);

  const std::string big(300000, 'z');
  ASSERT_EQ(0, WriteStringToFile(path, big));
  std::unique_ptr<char[]> buffer;
  uint64_t size = 0;
  ASSERT_EQ(0, ReadFileIntoCharArray(path, &buffer, &size));
  ASSERT_EQ(big.size(), size);
  // Built with an explicit size, so the check does not depend on a terminating NUL in the buffer.
  EXPECT_EQ(big, std::string(buffer.get(), size));
}

TEST_F(FileUtilTest, ReadingAMissingFileCreatesNothing) {
  const std::string path = dir_.File("missing");
  std::string text = "unchanged";
  EXPECT_EQ(-ENOENT, ReadFileIntoString(path, &text));
  // A failed read leaves the caller's string alone, whereas reading an empty file below succeeds
  // and clears it.
  EXPECT_EQ("unchanged", text);
  EXPECT_EQ(-ENOENT, Stat(path, nullptr));
  ASSERT_EQ(0, WriteStringToFile(path, ""));
  EXPECT_EQ(0, ReadFileIntoString(path, &text));
  EXPECT_EQ("", text);
}

TEST_F(FileUtilTest, StatDeleteAndSize) {
  const std::string path = dir_.File("f");
  // GetFileSize reports a missing file as plain -1, unlike the neighbouring calls, which return
  // the negated errno.
  EXPECT_EQ(-1, GetFileSize(path));
  // A missing file is success for DeleteFileIfExists but -ENOENT for DeleteFile.
  EXPECT_EQ(0, DeleteFileIfExists(path));
  EXPECT_EQ(-ENOENT, DeleteFile(path));
  ASSERT_EQ(0, WriteStringToFile(path, "12345"));
  struct stat st;
  ASSERT_EQ(0, Stat(path, &st));
  EXPECT_EQ(5, st.st_size);
  // A null result pointer is accepted, which makes Stat usable as an existence check.
  EXPECT_EQ(0, Stat(path, nullptr));
  EXPECT_EQ(5, GetFileSize(path));
  EXPECT_EQ(0, DeleteFileIfExists(path));
  EXPECT_EQ(-ENOENT, Stat(path, nullptr));
  // Recreated as a regular file so that "f/g" fails with ENOTDIR. Only a missing file is forgiven,
  // not other errors.
  ASSERT_EQ(0, WriteStringToFile(path, ""));
  EXPECT_EQ(-ENOTDIR, DeleteFileIfExists(dir_.File("f/g")));  // stat's own error
  ASSERT_EQ(0, CreateDirectory(dir_.File("d")));
  // CreateDirectory insists on making the directory itself, while CreateDirectories accepts one
  // that exists.
  EXPECT_EQ(-EEXIST, CreateDirectory(dir_.File("d")));
  EXPECT_EQ(0, DeleteDirectory(dir_.File("d")));
  EXPECT_EQ(-ENOENT, DeleteDirectory(dir_.File("d")));
  struct statvfs vfs;
  EXPECT_EQ(0, StatVFs(dir_.path(), &vfs));
  EXPECT_EQ(-ENOENT, StatVFs(dir_.File("none"), &vfs));
}

TEST_F(FileUtilTest, NamesAndAncestors) {
  EXPECT_EQ("/a/b", GetDirName("/a/b/c"));
  EXPECT_EQ("/", GetDirName("/a"));
  EXPECT_EQ(".", GetDirName("a"));
  ASSERT_EQ(0, CreateDirectories(dir_.File("x/y")));
  // Neither p nor q exists, so the search climbs two levels to x/y. A path that exists is its own
  // answer, and the climb ends at "/".
  EXPECT_EQ(dir_.File("x/y"), GetNearestExistingAncestor(dir_.File("x/y/p/q")));
  EXPECT_EQ(dir_.File("x"), GetNearestExistingAncestor(dir_.File("x")));
  EXPECT_EQ("/", GetNearestExistingAncestor("/no-such-top-level-dir/a/b"));
  EXPECT_EQ(0, CreateDirectories(dir_.File("x/y")));  // exists: success
}

TEST_F(FileUtilTest, ListDirEmptiesTheVectorFirst) {
  std::vector<std::string> names = {"stale"};
  EXPECT_EQ(-ENOENT, ListDir(dir_.File("none"), &names));
  // The stale entry is gone even though the listing failed, so callers cannot mistake old names
  // for a result.
  EXPECT_TRUE(names.empty());
  ASSERT_EQ(0, WriteStringToFile(dir_.File("one"), ""));
  ASSERT_EQ(0, CreateDirectory(dir_.File("two")));
  names = {"stale"};
  ASSERT_EQ(0, ListDir(dir_.path(), &names));
  // Directory order is unspecified, hence the sort. The exact comparison also shows that "." and
  // ".." are left out.
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), names);
}

TEST(CreateDirectoryTest, NoLockRetriesAreBounded) {
  int calls = 0;
  int sleeps = 0;
  const int rc = internal::CreateDirectoryWith(
      "/x",
      [&](const char*, mode_t mode) {
        EXPECT_EQ(0775u, mode);
        ++calls;
        errno = ENOLCK;
        return -1;
      },
      [&] { ++sleeps; });
  // When each attempt fails with ENOLCK, there is one first try plus the allowed retries, and a
  // sleep only between attempts, so one sleep fewer than calls.
  EXPECT_EQ(-ENOLCK, rc);
  EXPECT_EQ(kCreateDirectoryNoLockRetries + 1, calls);
  EXPECT_EQ(kCreateDirectoryNoLockRetries, sleeps);

  calls = 0;
  sleeps = 0;
  // Calls 1 and 2 fail and call 3 succeeds, which makes two sleeps. The EACCES case after it must
  // return at once without sleeping.
  EXPECT_EQ(0, internal::CreateDirectoryWith(
                   "/x",
                   [&](const char*, mode_t) {
                     if (++calls < 3) {
                       errno = ENOLCK;
                       return -1;
                     }
                     return 0;
                   },
                   [&] { ++sleeps; }));
  EXPECT_EQ(2, sleeps);
  EXPECT_EQ(-EACCES, internal::CreateDirectoryWith(
                         "/x",
                         [](const char*, mode_t) {
                           errno = EACCES;
                           return -1;
                         },
                         [] { FAIL() << "no sleep for other errors"; }));
}

TEST_F(FileUtilTest, RewriteFileAtomicallyReplacesTheFileAndKeepsItsMode) {
  const std::string path = dir_.File("meta");
  ASSERT_EQ(0, RewriteFileAtomically(path, "first", 0660));
  EXPECT_EQ(0660u, ModeOf(path));
  std::string text;
  ASSERT_TRUE(testing_kit::ReadWholeFile(path, &text));
  EXPECT_EQ("first", text);

  // 0604 differs from the 0660 passed below, so finding it afterwards proves that the mode came
  // from the replaced file and that the argument serves only new ones.
  ASSERT_EQ(0, chmod(path.c_str(), 0604));
  struct stat before;
  ASSERT_EQ(0, stat(path.c_str(), &before));
  ASSERT_EQ(0, RewriteFileAtomically(path, "second", 0660));
  struct stat after;
  ASSERT_EQ(0, stat(path.c_str(), &after));
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file took the name
  EXPECT_EQ(0604u, ModeOf(path));
  ASSERT_TRUE(testing_kit::ReadWholeFile(path, &text));
  EXPECT_EQ("second", text);
  ASSERT_EQ(0, RewriteFileAtomically(path, "", 0660));
  EXPECT_EQ(0, GetFileSize(path));

  std::vector<std::string> names;
  ASSERT_EQ(0, ListDir(dir_.path(), &names));
  // The exact list shows that no temporary file stays behind after the rewrites.
  EXPECT_EQ(std::vector<std::string>{"meta"}, names);
}

TEST_F(FileUtilTest, RewriteFileAtomicallyReplacesALinkInsteadOfFollowingIt) {
  const std::string outside = dir_.File("outside");
  ASSERT_TRUE(testing_kit::WriteWholeFile(outside, "keep"));
  ASSERT_EQ(0, mkdir(dir_.File("d").c_str(), 0770));
  ASSERT_EQ(0, symlink(outside.c_str(), dir_.File("d/meta").c_str()));
  ASSERT_EQ(0, RewriteFileAtomically(dir_.File("d/meta"), "new", 0660));
  std::string text;
  ASSERT_TRUE(testing_kit::ReadWholeFile(outside, &text));
  EXPECT_EQ("keep", text);
  struct stat st;
  // lstat looks at the name itself; stat would follow a link and report a regular file even if the
  // link were still there.
  ASSERT_EQ(0, lstat(dir_.File("d/meta").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0660u, ModeOf(dir_.File("d/meta")));
}

TEST_F(FileUtilTest, RewriteFileAtomicallyLeavesTheFileOnFailure) {
  // The parent directory is missing and is not created on the caller's behalf.
  EXPECT_EQ(-ENOENT, RewriteFileAtomically(dir_.File("missing/meta"), "x", 0660));
  const std::string path = dir_.File("ro/meta");
  ASSERT_EQ(0, CreateDirectories(dir_.File("ro"), 0770));
  ASSERT_TRUE(testing_kit::WriteWholeFile(path, "old"));
  // A directory at the name cannot be replaced by a file.
  ASSERT_EQ(0, mkdir(dir_.File("ro/sub").c_str(), 0770));
  EXPECT_EQ(-EISDIR, RewriteFileAtomically(dir_.File("ro/sub"), "x", 0660));
  std::vector<std::string> names;
  ASSERT_EQ(0, ListDir(dir_.File("ro"), &names));
  std::sort(names.begin(), names.end());
  // The refused rewrite leaves no temporary file beside the directory it could not replace.
  EXPECT_EQ((std::vector<std::string>{"meta", "sub"}), names);
  EXPECT_EQ(0770u, ModeOf(dir_.File("ro")));
}

}  // namespace
}  // namespace filesystem
}  // namespace utils
