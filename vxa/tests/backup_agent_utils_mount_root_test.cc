// Mount and unmount through the host's own util-linux tools on a real tmpfs,
// in a private mount namespace of the test process. Needs root. /mnt is a
// fresh tmpfs of the namespace in every test: a directory only root can
// change, in which a user's directory is made where a test needs one.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sql/saphana/tests/growth_bounds.h"
#include "sql/saphana/tests/log_lines.h"
#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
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
    const std::string why = testing_kit::MountTmpfs("/mnt", 0755);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  // A directory of uid below /mnt (mode 0755), its name.
  static std::string DirOf(const std::string& name, uid_t uid) {
    const std::string path = "/mnt/" + name;
    if (::mkdir(path.c_str(), 0755) != 0 || ::chown(path.c_str(), uid, uid) != 0) return "";
    return path;
  }
  static bool Mount(const std::string& path) {
    return ::mkdir(path.c_str(), 0755) == 0 &&
           ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  static constexpr uid_t kUser = 4242;
  testing_kit::TempDir dir_;
  std::shared_ptr<utils::filesystem::FileSystemInterface> fs_ =
      utils::filesystem::FileSystemInterface::GetDefault();
};

// Plain, lazy and busy unmounts, with the mount point in root's directory
// (the host's umount runs) and in a user's directory (umount2 below the
// walked directory).
TEST_F(MountRootTest, UnmountInRootsAndInAUsersDirectory) {
  struct Case {
    const char* what;
    uid_t owner;  // of the directory that holds the mount point
    const char* options;
    bool held;  // a file open below the mount point
    bool ok;
  } cases[] = {
      {"root's, plain", 0, "", false, true},
      {"root's, busy", 0, "", true, false},
      {"root's, lazy while busy", 0, "-l", true, true},
      {"user's, plain", kUser, "", false, true},
      {"user's, busy", kUser, "", true, false},
      {"user's, lazy while busy", kUser, "-l", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = DirOf("d" + std::to_string(++n), c.owner);
    ASSERT_FALSE(dir.empty());
    const std::string target = dir + "/m";
    ASSERT_TRUE(Mount(target)) << std::strerror(errno);
    int fd = -1;
    if (c.held) {
      fd = ::open((target + "/held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
    }
    bool busy = !c.held;
    utils::Status s = BackupAgentUtils::UnmountFilesystemHelper(target, c.options, true, false,
                                                                &busy);
    EXPECT_EQ(s.ok(), c.ok) << s.Message();
    EXPECT_EQ(busy, !c.ok);
    if (!c.ok) {
      EXPECT_EQ(s.GetErrnoCode(), -EBUSY);
    }
    EXPECT_EQ(IsMountPoint(target), !c.ok);
    if (fd >= 0) ::close(fd);
    if (!c.ok) ::umount2(target.c_str(), 0);
  }
}

// The mount point's name in a user's directory names a plain directory when
// the call walks it, and the user keeps exchanging it with a link to root's
// own mount: however the exchange falls, the link is never followed and
// root's mount stays.
TEST_F(MountRootTest, LinkPutAtTheNameAfterTheWalkIsNotFollowed) {
  const std::string roots = DirOf("roots", 0);
  const std::string home = DirOf("home", kUser);
  ASSERT_FALSE(roots.empty());
  ASSERT_FALSE(home.empty());
  const std::string secret = roots + "/secret";
  ASSERT_TRUE(Mount(secret)) << std::strerror(errno);
  const std::string name = home + "/x";
  const std::string link = home + "/y";
  ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
  ASSERT_EQ(::chown(name.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), kUser, kUser), 0);

  std::atomic<bool> stop{false};
  std::thread user([&] {
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < 100 && std::chrono::steady_clock::now() < deadline; ++i) {
    bool busy = false;
    EXPECT_FALSE(BackupAgentUtils::UnmountFilesystemHelper(name, "", true, false, &busy).ok());
    if (!IsMountPoint(secret)) break;
  }
  stop = true;
  user.join();
  EXPECT_TRUE(IsMountPoint(secret)) << "root's mount was unmounted through the user's link";
}

// The test's directory lies in the world-writable /tmp: unmounted by the
// system call, with the busy status umount would give.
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

// An ordinary user's processes, each holding one file of the mount through
// `copies` descriptors (its working directory in the mount too). Every
// process is killed and reaped when the holders go.
class Holders {
 public:
  Holders(uid_t uid, gid_t gid, const std::string& dir, const std::string& file, int processes,
          int copies) {
    for (int p = 0; p < processes; ++p) {
      int ready[2];
      if (::pipe2(ready, O_CLOEXEC) != 0) return;
      const pid_t pid = ::fork();
      if (pid == 0) {
        struct rlimit limit;
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(1);
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::chdir(dir.c_str()) != 0) {
          ::_exit(1);
        }
        const int fd = ::open(file.c_str(), O_RDONLY);
        if (fd < 0) ::_exit(1);
        for (int i = 1; i < copies; ++i) {
          if (::dup(fd) < 0) ::_exit(1);
        }
        if (::write(ready[1], "x", 1) != 1) ::_exit(1);
        for (;;) ::pause();
      }
      ::close(ready[1]);
      if (pid > 0) pids_.push_back(pid);
      char c = 0;
      if (pid > 0 && ::read(ready[0], &c, 1) == 1) ++ready_;
      ::close(ready[0]);
    }
  }
  ~Holders() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  int ready() const { return ready_; }

 private:
  std::vector<pid_t> pids_;
  int ready_ = 0;
};

// Ten processes of an ordinary user each hold one file of a busy mount
// 19,000 times: the unmount fails as busy, its log names the first 16
// holders and counts the rest, and root's memory and log grow by a bounded
// amount however many descriptors there are.
TEST_F(MountRootTest, ManyHoldersOfABusyMountAreNamedUpToSixteen) {
  const std::string why = testing_kit::EnsureTestUsers();
  if (!why.empty()) GTEST_SKIP() << why;
  const struct passwd* pw = ::getpwnam(testing_kit::kPlainUser);
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string target = dir_.File("busy");
  ASSERT_TRUE(
      BackupAgentUtils::MountFilesystemHelper(fs_, "tmpfs", target, "-t tmpfs -o size=1m", true)
          .ok());
  const std::string file = target + "/held";
  const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  {
    Holders holders(uid, gid, target, file, 10, 19000);
    ASSERT_EQ(holders.ready(), 10);
    saphana_testing::LogLines info(google::GLOG_INFO);
    saphana_testing::LoggedBytes log;
    saphana_testing::PeakResidentGrowth growth;
    bool busy = false;
    const utils::Status s =
        BackupAgentUtils::UnmountFilesystemHelper(target, "", false, true, &busy);
    const long grown = growth.Mib();
    std::printf("190000 descriptors in 10 processes: resident peak +%ld MiB, log +%zu bytes\n",
                grown, log.bytes());
    EXPECT_TRUE(busy);
    EXPECT_EQ(s.GetErrnoCode(), -EBUSY);
    EXPECT_LT(grown, 256);
    EXPECT_LT(log.bytes(), 1u << 20);
    const std::string fds = info.Find("proc_fd command result: ");
    EXPECT_NE(fds.find(" -> " + file + "\n"), std::string::npos) << fds;
    EXPECT_NE(fds.find("(and 189984 more)"), std::string::npos) << fds.substr(0, 2000);
    const std::string cwds = info.Find("proc_cwd command result: ");
    EXPECT_NE(cwds.find("/cwd -> " + target), std::string::npos) << cwds;
    EXPECT_EQ(cwds.find("more)"), std::string::npos) << cwds;
    EXPECT_NE(info.Find("fuser command result: "), "");
  }
  bool busy = false;
  EXPECT_TRUE(BackupAgentUtils::UnmountFilesystemHelper(target, "", false, false, &busy).ok());
}

}  // namespace
}  // namespace vxa
