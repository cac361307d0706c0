// Test kit of the Oracle handler on the real host: the host's own process
// probes and the homes' tools run for real (RealProbesRealTools), and a
// flock of real processes of a test user (Flock), killed and reaped with
// the flock.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/user_mgmt.h"
#include "vxa/oracle/oracle_user_mgmt_impl.h"
#include "vxa/oracle/tests/oracle_test_kit.h"

namespace oracle_handler_test {

// The calling thread's processor time in seconds (user and system), read
// from the kernel's own account (getrusage), apart from the agent's.
inline double ThreadCpuSeconds() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The host's own probes and the homes' tools, all real.
class RealProbesRealTools : public oracle_testing::ScriptedUserMgmt {
 public:
  utils::Status ExecuteOracleCommands(const std::string& home,
                                      const std::vector<std::string>& commands,
                                      std::vector<std::string>* outputs) override {
    return real_.ExecuteOracleCommands(home, commands, outputs);
  }
  utils::Status RunOracleTool(const std::vector<std::string>& argv, const std::string& home,
                              oracle::ToolRun* run) override {
    return real_.RunOracleTool(argv, home, run);
  }

 private:
  oracle::OracleUserMgmtImpl real_{std::make_shared<user_mgmt::UserMgmtImpl>()};
};

// `count` processes of a user, started by a shell as that user: after
// `prelude`, `start` runs once for each i from 0 (as "$i"); each is to run
// under a name beginning with `name`. They run in a session of their own,
// whose every process is killed and reaped when the flock goes.
class Flock {
 public:
  Flock(const std::string& user, const std::string& prelude, const std::string& start, int count,
        std::string name)
      : name_(std::move(name)) {
    const struct passwd* pw = ::getpwnam(user.c_str());
    if (pw == nullptr) return;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::string script = "exec 2>/dev/null; " + prelude + "; i=0; while [ $i -lt " +
                               std::to_string(count) + " ]; do (" + start +
                               ") & i=$((i+1)); done; wait";
    leader_ = ::fork();
    if (leader_ == 0) {
      if (::setsid() < 0 || ::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 ||
          ::setuid(uid) != 0 || ::chdir("/") != 0) {
        ::_exit(1);
      }
      ::execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until every one of them runs under its name.
    for (int i = 0; i < 300 && leader_ > 0; ++i) {
      if (Running() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~Flock() {
    if (leader_ > 0) {
      ::kill(-leader_, SIGKILL);
      while (::waitpid(-leader_, nullptr, 0) > 0 || errno == EINTR) {
      }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // The processes of the session that run under the name.
  int Running() const {
    int running = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    while (struct dirent* e = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0 || ::getsid(pid) != leader_) continue;
      const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
      char head[64] = {};
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const ssize_t n = ::read(fd, head, sizeof(head) - 1);
      ::close(fd);
      if (n > 0 && std::string(head).rfind(name_, 0) == 0) ++running;
    }
    ::closedir(proc);
    return running;
  }

 private:
  const std::string name_;
  pid_t leader_ = -1;
};

}  // namespace oracle_handler_test
