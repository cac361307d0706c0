#include "testing/namespaces.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "testing/test_users.h"

namespace testing_kit {
namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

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
