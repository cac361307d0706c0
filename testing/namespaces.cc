#include "testing/namespaces.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace testing_kit
