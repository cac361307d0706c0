/*
 * Starts the built program as a child process and collects all it leaves behind. With a host, the
 * command is wrapped in a shell that arranges the mounts and then replaces itself with the
 * program. RunProgram returns after the child has ended, so ReadProgramLog can be called next for
 * the complete log.
 */
#include "hana_backint_legacy/tests/program_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/temp_dir.h"

extern char** environ;

namespace legacy_test {

// An unset or empty VLM_BINARY_DIR falls back to the directory compiled in.
std::string ProgramPath() {
  const char* dir = std::getenv("VLM_BINARY_DIR");
  const std::string root = dir != nullptr && *dir != '\0' ? dir : VLM_BINARY_DIR_DEFAULT;
  return root + "/hana_backint_legacy/hana_backint_legacy";
}

ProgramResult RunProgram(const std::vector<std::string>& args, const ProgramHost* host) {
  std::vector<std::string> full;
  if (host != nullptr) {
    // The word sh fills $0, so log_dir is $1 and mount_table $2; shift 2 leaves just the program's
    // command. Private propagation keeps the mounts off the host. Because exec keeps the process
    // id, the file bound over /proc/$$/mounts is the one the program later reads as its own.
    full = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
            "mount -t tmpfs tmpfs /var/log && mkdir -p /var/log/velmor/sap_hana && "
            "mount --bind \"$1\" /var/log/velmor/sap_hana && "
            "mount --bind \"$2\" /proc/$$/mounts && shift 2 && exec \"$@\"",
            "sh", host->log_dir, host->mount_table};
    if (!host->env.empty()) {
      full.push_back("/usr/bin/env");
      full.insert(full.end(), host->env.begin(), host->env.end());
    }
  }
  full.push_back(ProgramPath());
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of full, so full must not change from here on.
  for (auto& a : full) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  ProgramResult result;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(err, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must be closed before reading, or read would never report the end of
  // the output.
  close(out[1]);
  close(err[1]);
  if (rc == 0) {
    // Standard error is read on this thread after standard output: the
    // program's error text is short, so its pipe never fills.
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0) result.out.append(buffer, n);
    while ((n = read(err[0], buffer, sizeof(buffer))) > 0) result.err.append(buffer, n);
    int status = 0;
    // A program killed by a signal keeps the exit code -1.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    }
  }
  close(out[0]);
  close(err[0]);
  return result;
}

std::string ReadProgramLog(const std::string& log_dir) {
  std::string all;
  for (int i = 1; i <= 10; ++i) {
    std::string text;
    if (testing_kit::ReadWholeFile(log_dir + "/backint.log" + std::to_string(i), &text)) {
      all += text;
    }
  }
  return all;
}

}  // namespace legacy_test
