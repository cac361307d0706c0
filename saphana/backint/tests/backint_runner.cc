// Test runner of the hana_backint program.
#include "saphana/backint/tests/backint_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace backint_test {

namespace {

// For a pipe, the end comes only when no write end is left open anywhere, so the caller must close
// its own copy first. A read error other than an interruption also ends the loop, and whatever has
// arrived by then is returned.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string BackintBinary() {
  const char* dir = ::getenv("VLM_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/saphana/backint/hana_backint";
}

RunResult RunBackint(const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result;
  // A program that leaves its input unread must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  // The dup2 copies on 0, 1 and 2 do not inherit close-on-exec, so the program keeps just those
  // three. Were in[1] to stay open in it, it would never see the end of its own input.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    return result;
  }
  const std::string program = BackintBinary();
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of argv_s, so that vector must have its final size before
  // they are taken. The same holds for env_s and envp.
  for (auto& a : argv_s) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::vector<std::string> env_s = options.env;
  // Sanitizer settings of the test run reach the program too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* v = ::getenv(name);
    if (v != nullptr) env_s.push_back(std::string(name) + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    if (options.uid != static_cast<uid_t>(-1)) {
      // Groups come before the user, because setuid gives up the right to change them.
      if (::initgroups(options.user.c_str(), options.gid) != 0 || ::setgid(options.gid) != 0 ||
          ::setuid(options.uid) != 0) {
        ::_exit(126);
      }
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Input, output and error are served at the same time. Done in turn, the program and the test
  // could each wait forever on a full pipe. Closing in[1] afterwards is what ends the program's
  // input.
  std::thread writer([&] {
    size_t done = 0;
    while (done < options.input.size()) {
      const ssize_t n = ::write(in[1], options.input.data() + done, options.input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(in[1]);
  });
  std::thread err_reader([&] { result.err = ReadAll(err[0]); });
  result.out = ReadAll(out[0]);
  err_reader.join();
  writer.join();
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace backint_test
