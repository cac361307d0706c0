#include "testing/namespaces.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "testing/test_users.h"

namespace testing_kit {
namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Runs /usr/sbin/ip (or /sbin/ip) with args, its output discarded: "" when it
// exited 0, else the command line.
std::string Ip(const std::vector<std::string>& args) {
  const char* program = ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  std::string text = program;
  std::vector<char*> argv = {const_cast<char*>(program)};
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
    text += " " + a;
  }
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return Errno("fork");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(program, argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : text + " failed";
}

}  // namespace

std::string EnterPrivateMountNamespace() {
  static bool entered = false;
  if (entered) return "";
  if (geteuid() != 0) return "needs root for a private mount namespace";
  if (unshare(CLONE_NEWNS) != 0) return Errno("unshare(CLONE_NEWNS)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Errno("making mounts private");
  }
  entered = true;
  return "";
}

std::string EnterPrivateMountNamespaceWithTestUsers() {
  const std::string why = EnsureTestUsers();
  return why.empty() ? EnterPrivateMountNamespace() : why;
}

std::string MountTmpfs(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && mkdir(path.c_str(), 0755) != 0) {
    return Errno("mkdir " + path);
  }
  char options[64];
  snprintf(options, sizeof(options), "mode=%04o,uid=%u,gid=%u", static_cast<unsigned>(mode),
           static_cast<unsigned>(uid), static_cast<unsigned>(gid));
  if (mount("vlm-test", path.c_str(), "tmpfs", 0, options) != 0) {
    return Errno("tmpfs on " + path);
  }
  return "";
}

namespace {

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 120;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::string RunInPrivatePidNamespace(const std::function<std::string()>& body,
                                     std::string* text) {
  text->clear();
  if (geteuid() != 0) return "needs root for a private PID namespace";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Errno("pipe");
  const pid_t outer = fork();
  if (outer < 0) return Errno("fork");
  if (outer == 0) {
    close(fds[0]);
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(101);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(102);
    const pid_t init = fork();
    if (init < 0) _exit(103);
    if (init == 0) {
      if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        _exit(104);
      }
      const std::string result = body();
      _exit(WriteAll(fds[1], result) ? 0 : 105);
    }
    close(fds[1]);
    _exit(WaitExit(init));
  }
  close(fds[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  const int code = WaitExit(outer);
  switch (code) {
    case 0: return "";
    case 101: return "unshare(CLONE_NEWPID|CLONE_NEWNS) failed";
    case 102: return "making mounts private failed";
    case 104: return "mounting /proc failed";
    default: return "the namespace child ended with " + std::to_string(code);
  }
}

}  // namespace testing_kit

namespace testing_kit {

VethNamespace::VethNamespace() {
  static std::atomic<unsigned> made{0};
  if (geteuid() != 0) {
    error_ = "needs root for a network namespace";
    return;
  }
  const unsigned pid = static_cast<unsigned>(::getpid());
  const unsigned k = made++;
  // A /30 of 10.0.0.0/8 from the pid and the pair's number (two per process
  // unique; later ones may repeat another process's).
  const unsigned block = (((pid & 0x1fffffu) << 1) | (k & 1u)) << 2;
  const std::string prefix = "10." + std::to_string((block >> 16) & 0xff) + "." +
                             std::to_string((block >> 8) & 0xff) + ".";
  host_address_ = prefix + std::to_string((block & 0xff) + 1);
  inside_address_ = prefix + std::to_string((block & 0xff) + 2);
  const std::string tag = std::to_string(pid) + "x" + std::to_string(k);
  name_ = "vlmtest" + tag;
  host_link_ = "vh" + tag;
  inside_link_ = "vn" + tag;
  if (host_link_.size() > 15) {
    error_ = "interface name too long: " + host_link_;
    return;
  }
  error_ = Ip({"netns", "add", name_});
  if (!error_.empty()) return;
  made_ = true;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", host_link_, "type", "veth", "peer", "name", inside_link_},
           {"link", "set", inside_link_, "netns", name_},
           {"addr", "add", host_address_ + "/30", "dev", host_link_},
           {"link", "set", host_link_, "up"},
           {"-n", name_, "addr", "add", inside_address_ + "/30", "dev", inside_link_},
           {"-n", name_, "link", "set", inside_link_, "up"},
           {"-n", name_, "link", "set", "lo", "up"},
       }) {
    error_ = Ip(args);
    if (!error_.empty()) return;
  }
}

VethNamespace::~VethNamespace() {
  if (!made_) return;
  Ip({"link", "del", host_link_});  // also its peer, wherever it is
  Ip({"netns", "del", name_});
}

std::string VethNamespace::RunInside(const std::function<void()>& body) const {
  if (!error_.empty()) return error_;
  std::string why;
  std::thread inside([&] {
    const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      why = Errno("open /run/netns/" + name_);
      return;
    }
    const int rc = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (rc != 0) {
      why = Errno("setns");
      return;
    }
    body();
  });
  inside.join();
  return why;
}

std::string VethNamespace::SetInsideLinkUp(bool up) const {
  if (!error_.empty()) return error_;
  return Ip({"-n", name_, "link", "set", inside_link_, up ? "up" : "down"});
}

}  // namespace testing_kit
