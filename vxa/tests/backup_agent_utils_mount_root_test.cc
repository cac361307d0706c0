// Mount and unmount through the host's own util-linux tools on a real tmpfs,
// in a private mount namespace of the test process. Needs root.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "utils/filesystem_interface.h"
#include "vxa/backup_agent_utils.h"

namespace vxa {
namespace {

bool IsMountPoint(const std::string& path) {
  std::string info;
  FILE* f = std::fopen("/proc/self/mountinfo", "r");
  if (f == nullptr) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) info.append(buf, n);
  std::fclose(f);
  // Blanks in mount points are written as \040.
  std::string escaped;
  for (char c : path) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
  return info.find(" " + escaped + " ") != std::string::npos;
}

class MountRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (::unshare(CLONE_NEWNS) != 0) {
      GTEST_SKIP() << "cannot enter a private mount namespace: " << std::strerror(errno);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "cannot make mounts private: " << std::strerror(errno);
    }
    const std::string probe = dir_.File("probe");
    ::mkdir(probe.c_str(), 0755);
    if (::mount("tmpfs", probe.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount tmpfs here: " << std::strerror(errno);
    }
    ::umount2(probe.c_str(), 0);
  }
  testing_kit::TempDir dir_;
  std::shared_ptr<utils::filesystem::FileSystemInterface> fs_ =
      utils::filesystem::FileSystemInterface::GetDefault();
};

TEST_F(MountRootTest, BusyTargetAsDebianReportsIt) {
  // A target name a shell would take apart.
  const std::string target = dir_.File("m $(touch x);`y` -o 'q'");
  ASSERT_TRUE(
      BackupAgentUtils::MountFilesystemHelper(fs_, "tmpfs", target, "-t tmpfs -o size=1m", true)
          .ok());
  ASSERT_TRUE(IsMountPoint(target));
  EXPECT_NE(::access(dir_.File("x").c_str(), F_OK), 0) << "a shell ran the target name";

  const int fd = ::open((target + "/held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  bool busy = false;
  utils::Status s = BackupAgentUtils::UnmountFilesystemHelper(target, "", false, true, &busy);
  EXPECT_TRUE(busy);
  EXPECT_EQ(s.GetErrnoCode(), -EBUSY);
  EXPECT_TRUE(IsMountPoint(target));

  ::close(fd);
  s = BackupAgentUtils::UnmountFilesystemHelper(target, "", false, false, &busy);
  EXPECT_TRUE(s.ok()) << s.Message();
  EXPECT_FALSE(busy);
  EXPECT_FALSE(IsMountPoint(target));

  // Not mounted any more: a failure, but not a busy one.
  s = BackupAgentUtils::UnmountFilesystemHelper(target, "", true, false, &busy);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(busy);
}

}  // namespace
}  // namespace vxa
