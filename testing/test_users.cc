#include "testing/test_users.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

namespace testing_kit {

std::string EnsureTestUsers() {
  static std::once_flag once;
  static std::string result;
  std::call_once(once, [] {
    if (geteuid() != 0) {
      result = "needs root to create the test users";
      return;
    }
    const pid_t pid = fork();
    if (pid < 0) {
      result = "fork failed";
      return;
    }
    if (pid == 0) {
      execl("/bin/bash", "bash", VLM_TEST_USERS_SCRIPT, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      result = std::string(VLM_TEST_USERS_SCRIPT) + " failed";
    }
  });
  return result;
}

uid_t UidOf(const char* user) {
  struct passwd* pw = getpwnam(user);
  return pw != nullptr ? pw->pw_uid : static_cast<uid_t>(-1);
}

gid_t GidOf(const char* group) {
  struct group* gr = getgrnam(group);
  return gr != nullptr ? gr->gr_gid : static_cast<gid_t>(-1);
}

}  // namespace testing_kit
