// Test helper: starts the test exec daemon (tests/daemon/test_execd_main.cc)
// in a directory and stops it, with every process it started, on
// destruction. Header-only so that other modules' tests can use it.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace execd_testing {

// The daemon binary: $VLM_BINARY_DIR/execd/tests/execd_test_daemon, or found
// beside the build tree of the running test.
inline std::string TestExecdBinary() {
  const char* bin = getenv("VLM_BINARY_DIR");
  if (bin != nullptr && *bin != '\0') return std::string(bin) + "/execd/tests/execd_test_daemon";
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "execd_test_daemon";
  self[n] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));  // <build>/<module>
  dir = dir.substr(0, dir.rfind('/'));  // <build>
  return dir + "/execd/tests/execd_test_daemon";
}

class TestExecd {
 public:
  // mode: "normal" or a fault mode of the daemon; uid: -1 to stay root.
  explicit TestExecd(const std::string& dir, const std::string& mode = "normal", int uid = -1)
      : dir_(dir) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    std::string binary = TestExecdBinary();
    std::vector<std::string> args = {binary, "--dir=" + dir, "--mode=" + mode,
                                     "--ready_fd=" + std::to_string(ready[1])};
    if (uid >= 0) args.push_back("--uid=" + std::to_string(uid));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // A test that dies without its destructor takes the daemon with it, so
      // that no daemon outlives it holding the test's output open.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      fcntl(ready[1], F_SETFD, 0);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(ready[1]);
    struct pollfd p = {ready[0], POLLIN, 0};
    char buf[8] = {0};
    if (pid_ > 0 && poll(&p, 1, 20000) == 1 && read(ready[0], buf, 6) == 6) {
      ok_ = std::string(buf, 6) == "ready\n";
    }
    close(ready[0]);
  }

  ~TestExecd() { Stop(); }
  TestExecd(const TestExecd&) = delete;
  TestExecd& operator=(const TestExecd&) = delete;

  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }

  void Stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      int status;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      unlink((dir_ + "/exec_control_sock").c_str());
    }
  }

  // The decoded requests, one line each ("command=...;args=a|b;...").
  std::vector<std::string> Requests() const {
    std::string text;
    testing_kit::ReadWholeFile(dir_ + "/requests.log", &text);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Leaves a socket file in dir that nothing listens on.
inline bool MakeDeadSocket(const std::string& dir) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::string path = dir + "/exec_control_sock";
  if (s < 0 || path.size() >= sizeof(addr.sun_path)) return false;
  memcpy(addr.sun_path, path.data(), path.size());
  bool ok = bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0;
  close(s);
  return ok;
}

}  // namespace execd_testing
