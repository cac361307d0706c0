// File and command helpers of the platform layer.
#include "platform/common.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os.h"
#include "utils/child_io.h"
#include "utils/exec_program.h"
#include "utils/identity.h"
#include "utils/trusted_path.h"
#include "utils/log.h"
#include "utils/stringutils.h"

namespace platform {
namespace {

// Bytes read per chunk (the buffer keeps one byte spare).
constexpr size_t kChunkBufferSize = 1024;

// The failure code for errno value err: its negation, or -1 when err is 0,
// so that a failure never reads as success.
int FailureCode(int err) { return err != 0 ? -err : -1; }

// The most of a program path, command line, user name or reason that a log
// line quotes.
constexpr size_t kMaxShownBytes = 1024;

// How a log line quotes such a value: a path or argument may come from
// another user (an install directory, a tool's listing), so its control
// bytes are shown as '?' and a long one is cut.
std::string Shown(const std::string& value) {
  return utils::ShowControlBytes(value, kMaxShownBytes);
}

// Appends everything fp yields to *collected; returns false on a read error.
bool ReadStream(FILE* fp, std::string* collected) {
  char buffer[kChunkBufferSize];
  for (;;) {
    const size_t n = fread(buffer, 1, sizeof(buffer) - 1, fp);
    collected->append(buffer, n);
    if (n < sizeof(buffer) - 1) return ferror(fp) == 0;
  }
}

bool IsPlainShellWord(const std::string& word) {
  if (word.empty()) return false;
  for (unsigned char c : word) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (strchr("-_./:=+,@%", c) != nullptr && c != '\0') continue;
    return false;
  }
  return true;
}

}  // namespace

int ReadFileIntoString(const std::string& path, std::string* output) {
  FILE* fp = fopen(path.c_str(), "re");
  if (fp == nullptr) {
    const int code = FailureCode(errno);
    CPLOGE(ERROR, code) << "Failed to open file " << Shown(path);
    return code;
  }
  std::string collected;
  const bool read_ok = ReadStream(fp, &collected);
  const int saved_errno = errno;
  const int indicator = ferror(fp);
  const int close_result = fclose(fp);
  const int close_errno = errno;
  if (!read_ok || indicator != 0) {
    CLOG(ERROR) << "Failed to read file " << Shown(path) << " with error code: " << saved_errno
                << ". Stream error indicator is set to " << indicator;
    return FailureCode(saved_errno);
  }
  if (close_result != 0) {
    const int code = FailureCode(close_errno);
    CPLOGE(ERROR, code) << "Failed to close file " << Shown(path)
                        << " with return code:  " << close_result;
    return code;
  }
  *output = std::move(collected);
  return 0;
}

namespace {

// Runs spec in a child of our own (the one child set-up, standard input from
// /dev/null, standard output captured, at most max_output bytes when that is
// not 0). With seconds > 0 the child leads its own process group, killed at
// the deadline, and the call gives timeout_code. 0 with *wait_status and
// *output, or a negative failure code (logged; shown names the command).
int RunCaptured(utils::ChildSpec spec, uint32_t seconds, const std::string& shown,
                int* wait_status, std::string* output, int timeout_code = -1) {
  spec.capture_output = true;
  spec.own_group = spec.own_group || seconds > 0;
  spec.exec_failure_exit = 127;
  std::string collected;
  const utils::ChildRun run =
      utils::RunChild(spec, "", &collected, static_cast<uint64_t>(seconds) * 1000);
  if (run.start_error != 0) {
    const int code = FailureCode(run.start_error);
    CPLOGE(ERROR, code) << "Failed to execute command " << Shown(shown);
    return code;
  }
  if (!run.io.reaped) {
    const int code = FailureCode(ECHILD);
    CPLOGE(ERROR, code) << "Failed to wait for command " << Shown(shown);
    return code;
  }
  if (run.io.timed_out) {
    // Like any other command that did not exit with 0.
    CLOG(ERROR) << "Command " << Shown(shown) << " timed out after " << seconds << " seconds";
    return timeout_code;
  }
  if (run.io.output_overflow) {
    CLOG(ERROR) << "Command " << Shown(shown) << " printed more than " << spec.max_output
                << " bytes on standard output or error and was stopped";
    return -EFBIG;
  }
  *wait_status = run.io.wait_status;
  *output = std::move(collected);
  return 0;
}

// False, logged, when argv names no program by absolute path.
bool NamesAbsoluteProgram(const std::vector<std::string>& argv) {
  if (!argv.empty() && !argv[0].empty() && argv[0][0] == '/') return true;
  CLOG(ERROR) << "Failed to execute command " << Shown(ArgvToString(argv))
              << ": the program must be given by absolute path";
  return false;
}

int ShellCommand(const std::string& command, uint32_t seconds, std::string* output) {
  utils::ChildSpec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", command};
  int status = 0;
  std::string collected;
  const int ret = RunCaptured(std::move(spec), seconds, command, &status, &collected);
  if (ret != 0) return ret;
  if (status != 0) {
    CLOG(ERROR) << "Command " << Shown(command) << " exits with non-zero return"
                << "code (" << status << ")";
    return -1;
  }
  *output = std::move(collected);
  return 0;
}

}  // namespace

int ExecuteCommand(const std::string& command, std::string* output) {
  return ShellCommand(command, 0, output);
}

int ExecuteCommandWithTimeout(uint32_t seconds, const std::string& command, std::string* output) {
  return ShellCommand(command, seconds, output);
}

int RunArgv(const std::vector<std::string>& argv, int* wait_status, std::string* output) {
  if (!NamesAbsoluteProgram(argv)) return -EINVAL;
  utils::ChildSpec spec;
  spec.path = argv[0];
  spec.argv = argv;
  return RunCaptured(std::move(spec), 0, ArgvToString(argv), wait_status, output);
}

int ExecuteArgv(const std::vector<std::string>& argv, std::string* output) {
  return ExecuteArgvWithTimeout(0, argv, output);
}

int ExecuteArgvWithTimeout(uint32_t seconds, const std::vector<std::string>& argv,
                           std::string* output) {
  if (!NamesAbsoluteProgram(argv)) return -EINVAL;
  utils::ChildSpec spec;
  spec.path = argv[0];
  spec.argv = argv;
  int status = 0;
  std::string collected;
  const int ret = RunCaptured(std::move(spec), seconds, ArgvToString(argv), &status, &collected);
  if (ret != 0) return ret;
  if (status != 0) {
    CLOG(ERROR) << "Command " << Shown(ArgvToString(argv)) << " exits with non-zero return"
                << "code (" << status << ")";
    return -1;
  }
  *output = std::move(collected);
  return 0;
}

namespace {

// RunArgvAs with the environment as execve takes it (null: the agent's).
int RunArgvWithEnvironment(const utils::Identity* identity, const std::vector<char*>* envp,
                           uint32_t seconds, const std::vector<std::string>& argv,
                           int* wait_status, std::string* output) {
  if (!NamesAbsoluteProgram(argv)) return -EINVAL;
  utils::ChildSpec spec;
  spec.path = argv[0];
  spec.argv = argv;
  spec.env = envp;
  spec.identity = identity;
  spec.own_group = true;
  spec.max_output = kMaxRunOutputBytes;
  const std::string shown =
      ArgvToString(argv) + (identity != nullptr ? " as " + identity->name : std::string());
  return RunCaptured(std::move(spec), seconds, shown, wait_status, output, -ETIMEDOUT);
}

}  // namespace

int RunArgvAs(const utils::Identity* identity, const std::vector<std::string>* env,
              uint32_t seconds, const std::vector<std::string>& argv, int* wait_status,
              std::string* output) {
  std::vector<char*> envp;
  if (env != nullptr) envp = utils::EnvironmentPointers(*env);
  return RunArgvWithEnvironment(identity, env != nullptr ? &envp : nullptr, seconds, argv,
                                wait_status, output);
}

int RunProgramFromUntrustedPath(const std::vector<std::string>& argv,
                                const std::vector<std::string>& extra_env, uint32_t seconds,
                                int* wait_status, std::string* output, uid_t* ran_as,
                                const utils::Identity* otherwise_as) {
  if (!NamesAbsoluteProgram(argv)) return -EINVAL;
  const utils::ProgramDecision decision = utils::DecideProgramRunner(argv[0]);
  if (decision.runner == utils::ProgramRunner::kRoot) {
    if (ran_as != nullptr) *ran_as = 0;
    const std::vector<char*> envp = utils::misc::BuildEnvironment(extra_env);
    return RunArgvWithEnvironment(nullptr, &envp, seconds, argv, wait_status, output);
  }
  // Not as root: as the caller's user when no one else can change the
  // path, else as the file's owner, else not.
  utils::Identity owner;
  const utils::Identity* as = otherwise_as;
  if (as != nullptr) {
    utils::PathTrustResult walked;
    if (utils::CheckProgramOfOwner(argv[0], as->uid, as->groups, &walked) != 0) {
      CLOG(WARNING) << "Not running " << Shown(argv[0]) << " as " << Shown(as->name) << ": "
                    << Shown(walked.reason);
      return -EPERM;
    }
    CLOG(INFO) << "Running " << Shown(argv[0]) << " as " << Shown(as->name) << ": "
               << Shown(decision.reason);
  } else if (decision.runner == utils::ProgramRunner::kOwner) {
    std::string why;
    if (utils::ResolveIdentityOfUid(decision.owner, false, &owner, &why) != 0) {
      CLOG(WARNING) << "Not running " << Shown(argv[0]) << ": it is not root's alone ("
                    << Shown(decision.reason) << ") and its owner cannot run it: " << Shown(why);
      return -EPERM;
    }
    VLOG(1) << "Running " << Shown(argv[0]) << " as its owner " << Shown(owner.name) << " ("
            << Shown(decision.reason) << ")";
    as = &owner;
  } else {
    CLOG(WARNING) << "Not running " << Shown(argv[0]) << ": " << Shown(decision.reason);
    return -EPERM;
  }
  const std::vector<std::string> env = utils::IdentityEnvironment(*as, extra_env);
  if (ran_as != nullptr) *ran_as = as->uid;
  return RunArgvAs(as, &env, seconds, argv, wait_status, output);
}

std::string ArgvToString(const std::vector<std::string>& argv) {
  std::string text;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) text += ' ';
    text += IsPlainShellWord(argv[i]) ? argv[i] : ShellQuote(argv[i]);
  }
  return text;
}

}  // namespace platform
