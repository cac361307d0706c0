// A directory reached again below itself through a bind mount is not
// listed. Needs root: the bind mount is made in a private mount namespace
// of a child process, so the machine's mount table is never touched.
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "search/fsmetadata/inodeparser/inode_parser.h"
#include "testing/temp_dir.h"

namespace search {
namespace {

constexpr int kCannotIsolate = 77;

// Runs in the child; returns 0 on success, or the number of the failed check.
int RunCycleScan(const std::string& root) {
  if (::unshare(CLONE_NEWNS) != 0) return kCannotIsolate;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kCannotIsolate;
  const std::string a = root + "/a";
  if (::mkdir(a.c_str(), 0755) != 0 || ::mkdir((a + "/b").c_str(), 0755) != 0 ||
      ::mkdir((a + "/b/a").c_str(), 0755) != 0) {
    return 1;
  }
  if (::mount(a.c_str(), (a + "/b/a").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return kCannotIsolate;
  }
  struct stat outer, inner;
  if (::lstat(a.c_str(), &outer) != 0 || ::lstat((a + "/b/a").c_str(), &inner) != 0) return 2;
  if (outer.st_ino != inner.st_ino) return 3;

  InodeParser parser(::filesystem::PosixInterface::GetDefault(), {}, nullptr, true, nullptr, {});
  parser.SetMountRootAndPrefix(root, {});
  utils::Stat st;
  std::vector<std::string> children;
  if (parser.Parse("/a", vxa::FsType::FS_TYPE_UNKNOWN, &st, nullptr, &children, 0, "", 0) != 0) {
    return 4;
  }
  if (children != std::vector<std::string>{"b"}) return 5;
  children.clear();
  if (parser.Parse("/a/b/a", vxa::FsType::FS_TYPE_UNKNOWN, &st, nullptr, &children, 0, "", 0) !=
      0) {
    return 6;
  }
  if (!children.empty()) return 7;  // the cycle is not listed
  if (st.inode_num != static_cast<int64_t>(outer.st_ino)) return 8;
  ::umount2((a + "/b/a").c_str(), MNT_DETACH);
  return 0;
}

TEST(InodeParserCycleRootTest, BindMountCycleIsNotListed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  testing_kit::TempDir tmp;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::fflush(nullptr);
    ::_exit(RunCycleScan(tmp.path()));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotIsolate) {
    GTEST_SKIP() << "cannot make a private mount namespace with a bind mount here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check number " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace search
