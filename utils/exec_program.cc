#include "utils/exec_program.h"

#include "utils/process_environment.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "execd/client_lib.h"
#include "platform/os.h"
#include "utils/child_io.h"
#include "utils/child_setup.h"
#include "utils/exec_command.h"
#include "utils/filesystem.h"
#include "utils/log.h"
#include "utils/stringutils.h"

extern char** environ;

namespace utils {
namespace misc {

namespace {

using exec_internal::Shown;

std::string NameOf(const char* entry) {
  const char* eq = strchr(entry, '=');
  return eq != nullptr ? std::string(entry, eq - entry) : std::string(entry);
}

std::vector<char*> ArgvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

std::vector<char*> BuildEnvironment(const std::vector<std::string>& extra_env) {
  std::set<std::string> replaced;
  for (const std::string& e : extra_env) replaced.insert(NameOf(e.c_str()));
  std::vector<char*> env;
  for (char* entry : SnapshotEnvironment()) {
    if (entry != nullptr && replaced.count(NameOf(entry)) == 0) env.push_back(entry);
  }
  for (size_t i = 0; i < extra_env.size(); ++i) {
    std::string name = NameOf(extra_env[i].c_str());
    bool later = false;
    for (size_t j = i + 1; j < extra_env.size() && !later; ++j) {
      later = NameOf(extra_env[j].c_str()) == name;
    }
    if (!later) env.push_back(const_cast<char*>(extra_env[i].c_str()));
  }
  env.push_back(nullptr);
  return env;
}

pid_t ForkAndExec(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workdir, bool quiet,
                  const std::vector<std::string>& extra_env) {
  int rc = utils::filesystem::Stat(program, nullptr);
  if (rc != 0) {
    CLOG(ERROR) << "Could not stat binary: " << program << ", error: " << rc;
    return rc;
  }
  // Built before fork: the child makes only async-signal-safe calls.
  std::vector<char*> argv = ArgvOf(program, args);
  std::vector<char*> env = BuildEnvironment(extra_env);
  const char* dir = workdir.c_str();
  const bool change_dir = !workdir.empty();
  // A step that fails after the fork is reported on report and logged
  // here; the child's standard error (unless quiet) is a pipe whose lines
  // are logged, never this process's standard error.
  int report[2] = {-1, -1};
  int errors[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0 || (!quiet && pipe2(errors, O_CLOEXEC) != 0)) {
    CLOG(ERROR) << "Failed to make a pipe for " << ShowControlBytes(program)
                << ", error: " << -errno;
    for (int fd : {report[0], report[1], errors[0], errors[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return -1;
  }

  pid_t pid = fork();
  if (pid < 0) {
    CLOG(ERROR) << "Failed to fork, error: " << -errno;
    for (int fd : {report[0], report[1], errors[0], errors[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return -1;
  }
  if (pid > 0) {
    const int child_report = report[1];  // its number in the child too
    ::close(report[1]);
    if (errors[1] >= 0) ::close(errors[1]);
    const exec_internal::ChildFailure failure = exec_internal::ReadChildFailure(
        report[0], pid, exec_internal::kChildStartMillis, child_report);
    ::close(report[0]);
    if (failure.step == exec_internal::kStepChdir) {
      CLOG(ERROR) << "ERROR IN CHILD AFTER FORK: failed to chdir to: " << ShowControlBytes(workdir)
                  << ", error: " << -failure.error;
    } else if (failure.step == exec_internal::kStepDeadline) {
      // Not an exec failure: the child is still on its way (a slow mount
      // under workdir, say) and is the caller's to wait for, as any other.
      CLOG(WARNING) << ShowControlBytes(program) << " (pid " << pid
                    << ") did not report its start within "
                    << exec_internal::kChildStartMillis / 1000 << " s; it is left to its caller";
    } else if (failure.step != exec_internal::kStepNone) {
      CLOG(ERROR) << "ERROR IN CHILD AFTER FORK: failed to exec: " << ShowControlBytes(program)
                  << ", error: " << -failure.error;
    }
    if (errors[0] >= 0) {
      exec_internal::RelayErrorsToLog(
          pid, errors[0], ShowControlBytes(program) + " (pid " + std::to_string(pid) + ")");
    }
    return pid;
  }

  // The child: nothing it inherited but its report pipe and its standard
  // error's pipe stays open while it sets up (a chdir may wait on a slow
  // mount).
  const int keep[2] = {report[1], errors[1]};
  PrepareChildForExec(keep, errors[1] >= 0 ? 2 : 1);
  if (change_dir && chdir(dir) != 0) {
    const int err = errno;
    exec_internal::ReportChildFailure(report[1], exec_internal::kStepChdir, err);
    _exit(err);
  }
  if (quiet) {
    for (int fd = 0; fd <= 2; ++fd) {
      ::close(fd);
      ::open("/dev/null", O_RDWR);
    }
  } else if (dup2(errors[1], STDERR_FILENO) < 0) {
    exec_internal::ReportChildFailure(report[1], exec_internal::kStepStreams, errno);
    _exit(1);
  }
  CloseDescriptorsFrom3(&report[1], 1);
  exec_internal::ReportChildFailure(report[1], exec_internal::kStepAboutToExec, 0);
  execve(program.c_str(), argv.data(), env.data());
  exec_internal::ReportChildFailure(report[1], exec_internal::kStepExec, errno);
  _exit(1);
}

pid_t ForkAndExec(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workdir, bool quiet) {
  return ForkAndExec(program, args, workdir, quiet, {});
}

pid_t ForkAndExec(const std::string& program, const std::vector<std::string>& args, bool quiet) {
  return ForkAndExec(program, args, "", quiet, {});
}

int ForkAndExecAndWait(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workdir, bool quiet,
                       const std::vector<std::string>& extra_env) {
  {
    execd::execd_process_ctx ctx;
    if (ctx.daemon_available()) {
      if (!workdir.empty()) ctx.set_working_dir(workdir);
      std::vector<const char*> cargs;
      for (const std::string& a : args) cargs.push_back(a.c_str());
      cargs.push_back(nullptr);
      std::vector<char*> env = BuildEnvironment(extra_env);
      int rc;
      if (quiet) {
        rc = ctx.execd_spawn(program.c_str(), cargs.data(), env.data(), execd::CHANNEL_STDIN_NONE,
                             "/dev/null", "/dev/null", O_WRONLY);
      } else {
        rc = ctx.execd_spawn(program.c_str(), cargs.data(), env.data(), execd::CHANNEL_STDIN_NONE,
                             execd::CHANNEL_STDOUT_INHERIT, execd::CHANNEL_STDERR_INHERIT);
      }
      if (rc == 0) {
        ctx.execd_close(execd::CLOSE_WAIT);
        return -ctx.get_exitcode();
      }
      ctx.execd_close(execd::CLOSE_ABORT);
      if (IsDevMode()) {
        CLOG(ERROR) << "Execd errored and cannot use fallback.";
        return -1;
      }
    }
  }
  CLOG(ERROR) << "Execd not available/errored. Using ForkAndExec() fallback.";
  pid_t pid = ForkAndExec(program, args, workdir, quiet, extra_env);
  if (pid <= 0) return -1;
  int status = 0;
  if (WaitForChild(pid, &status) < 0) return -1;
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -WEXITSTATUS(status);
}

int ForkAndExecAndWait(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workdir, bool quiet) {
  return ForkAndExecAndWait(program, args, workdir, quiet, {});
}

int ForkAndExecAndWait(const std::string& program, const std::vector<std::string>& args) {
  return ForkAndExecAndWait(program, args, "", false, {});
}

int ForkAndExecAndWait(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    CLOG(ERROR) << "Expected a command and arguments, got empty vector.";
    return -1;
  }
  return ForkAndExecAndWait(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
}

int ForkAndExecAndWaitWithTimeout(const std::string& program,
                                  const std::vector<std::string>& args,
                                  uint32_t timeout_seconds) {
  std::vector<std::string> wrapped = {"-k", "60", std::to_string(timeout_seconds), program};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  {
    execd::execd_process_ctx ctx;
    if (ctx.daemon_available() || timeout_seconds == 0) {
      return ForkAndExecAndWait("/usr/bin/timeout", wrapped);
    }
  }
  // Our own child: the deadline bounds the call and takes the child's whole
  // process group with it.
  ChildSpec spec;
  spec.path = program;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.own_group = true;
  const ChildRun run = RunChild(spec, "", nullptr, uint64_t{timeout_seconds} * 1000);
  if (run.start_error != 0 && !run.io.reaped) {
    CLOG(ERROR) << "Failed to run " << program << ", error: " << -run.start_error;
    return -1;
  }
  if (!run.io.reaped) return -1;
  if (run.io.timed_out) {
    CLOG(ERROR) << "Command timed out: " << program;
    return -124;
  }
  if (WIFSIGNALED(run.io.wait_status)) return -WTERMSIG(run.io.wait_status);
  return -WEXITSTATUS(run.io.wait_status);
}

int SafeExecWithInputOutputAndTimeout(const std::vector<std::string>& argv,
                                      const std::string& input, std::string* output,
                                      uint32_t timeout_seconds, bool secret) {
  if (argv.empty()) {
    CLOG(ERROR) << "Command is empty";
    return -1;
  }
  std::vector<std::string> cmd;
  if (timeout_seconds != 0) {
    cmd = {os_timeout_command(), "-k", "60", std::to_string(timeout_seconds)};
  }
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  const std::string joined = Join(cmd, " ");
  const std::string& shown = Shown(joined, secret);
  CLOG(INFO) << "Executing: " << shown;

  int result = -1;
  bool done = false;
  {
    execd::execd_process_ctx ctx;
    if (ctx.daemon_available()) {
      std::vector<const char*> cargs;
      for (size_t i = 1; i < cmd.size(); ++i) cargs.push_back(cmd[i].c_str());
      cargs.push_back(nullptr);
      std::vector<char*> env = BuildEnvironment({});
      int rc = ctx.execd_spawn(cmd[0].c_str(), cargs.data(), env.data(), execd::CHANNEL_STDIN_PIPE,
                               execd::CHANNEL_STDOUT_PIPE, execd::CHANNEL_STDERR_PIPE);
      if (rc == 0) {
        std::string captured;
        if (ctx.execd_stream_io(input, output != nullptr ? &captured : nullptr, nullptr) != 0) {
          CLOG(ERROR) << "Parent failed to write to pipe";
          ctx.execd_close(execd::CLOSE_ABORT);
          return -1;
        }
        if (ctx.execd_close(execd::CLOSE_WAIT) != 0) {
          CLOG(ERROR) << "execd_close returned error";
          return -1;
        }
        if (output != nullptr) *output = captured;
        result = ctx.get_exitcode();
        done = true;
      } else {
        ctx.execd_close(execd::CLOSE_ABORT);
        if (IsDevMode()) {
          CLOG(ERROR) << "Execd errored and cannot use fallback.";
          return -1;
        }
      }
    }
  }

  if (!done) {
    CLOG(ERROR) << "Execd not available/errored. Running the program in a child of our own.";
    ChildSpec spec;
    spec.path = argv[0];
    spec.argv = argv;
    spec.pipe_input = true;
    spec.capture_output = output != nullptr;
    spec.own_group = timeout_seconds != 0;
    std::string captured;
    const ChildRun run =
        RunChild(spec, input, &captured, uint64_t{timeout_seconds} * 1000);
    if (output != nullptr) output->append(captured);
    if (!run.io.reaped) {
      CLOG(ERROR) << "Failed to run " << shown << ", error: " << -run.start_error;
      return -1;
    }
    if (run.start_error != 0) {
      CLOG(ERROR) << "ERROR IN CHILD AFTER FORK: failed to exec: " << argv[0]
                  << ", error: " << -run.start_error;
    }
    if (run.io.input_error != 0 && !run.io.timed_out) {
      CLOG(ERROR) << "Parent failed to write to pipe";
      return -1;
    }
    if (run.io.timed_out) {
      result = 124;
    } else {
      const int status = run.io.wait_status;
      result = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
    }
  }
  if (timeout_seconds != 0 && (result == 137 || result == 124)) {
    CLOG(ERROR) << "Command timed out: " << shown;
  }
  return result;
}

int SafeExecWithInputAndTimeout(const std::vector<std::string>& argv, const std::string& input,
                                uint32_t timeout_seconds, bool secret) {
  return SafeExecWithInputOutputAndTimeout(argv, input, nullptr, timeout_seconds, secret);
}

int RunWithOutputFile(const std::vector<std::string>& argv, const std::string& name,
                      int* wait_status, const std::string& keep_dir) {
  if (argv.empty() || argv[0].empty()) {
    CLOG(ERROR) << "Command is empty";
    return -EINVAL;
  }
  const std::string shown = ShowControlBytes(Join(argv, " "));
  std::string file;
  int out_fd = OpenChildOutputFile(name, &file);
  std::string where = "output into " + ShowControlBytes(file);
  // A program that may stop this process keeps its output where it
  // survives this process: a root-only file of its own in keep_dir.
  std::string kept_file;
  if (out_fd < 0 && !keep_dir.empty() &&
      (out_fd = OpenChildOutputFileIn(keep_dir, name, &kept_file)) >= 0) {
    where = "output into " + ShowControlBytes(kept_file) + ", " + ShowControlBytes(file) +
            " cannot be opened";
  }
  // Where the file cannot be opened (no log directory yet, a mistyped
  // --log_dir) the output is kept in memory and logged once the program
  // ended, so that its reason for failing is not lost.
  const bool in_memory = out_fd < 0 && (out_fd = OpenChildOutputInMemory(name)) >= 0;
  if (in_memory) {
    where = "output into this log once it ended, " + ShowControlBytes(file) + " cannot be opened";
  } else if (out_fd < 0) {
    out_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC | O_NOCTTY);
    where = "output into /dev/null, " + ShowControlBytes(file) + " cannot be opened";
  }
  if (out_fd < 0) {
    const int err = errno;
    CLOG(ERROR) << "Failed to run " << shown << ": cannot open /dev/null: " << strerror(err);
    return -err;
  }
  CLOG(INFO) << "Executing: " << shown << " (" << where << ")";
  // Logs what the program wrote, once it ended (or could not be waited for).
  const auto finish = [&](const std::string& who, bool failed) {
    if (in_memory) LogChildOutputInMemory(out_fd, who, failed);
    ::close(out_fd);
  };
  {
    execd::execd_process_ctx ctx;
    if (ctx.daemon_available()) {
      std::vector<const char*> cargs;
      for (size_t i = 1; i < argv.size(); ++i) cargs.push_back(argv[i].c_str());
      cargs.push_back(nullptr);
      std::vector<char*> env = BuildEnvironment({});
      ctx.set_output_fd(out_fd);
      const int rc = ctx.execd_spawn(argv[0].c_str(), cargs.data(), env.data(),
                                     execd::CHANNEL_STDIN_NONE, execd::CHANNEL_STDOUT_INHERIT,
                                     execd::CHANNEL_STDERR_INHERIT);
      if (rc == 0) {
        // Started: it is never run a second time, whatever the wait says.
        const std::string who = ShowControlBytes(argv[0]) + " (through the exec daemon)";
        if (ctx.execd_close(execd::CLOSE_WAIT) != 0) {
          CLOG(ERROR) << "Failed to wait for " << shown << " through the exec daemon";
          finish(who, true);
          return -1;
        }
        *wait_status = ctx.get_exitstatus();
        finish(who, *wait_status != 0);
        return 0;
      }
      ctx.execd_close(execd::CLOSE_ABORT);
      if (IsDevMode()) {
        ::close(out_fd);
        CLOG(ERROR) << "Execd errored and cannot use fallback.";
        return -1;
      }
    }
  }
  CLOG(ERROR) << "Execd not available/errored. Running the program in a child of our own.";
  ChildSpec spec;
  spec.path = argv[0];
  spec.argv = argv;
  spec.stdout_fd = out_fd;
  spec.stderr_fd = out_fd;
  const ChildRun run = RunChild(spec, "", nullptr, 0);
  const std::string who = ShowControlBytes(argv[0]) + " (pid " + std::to_string(run.pid) + ")";
  if (run.start_error != 0) {
    CLOG(ERROR) << "ERROR IN CHILD AFTER FORK: failed to exec: " << ShowControlBytes(argv[0])
                << ", error: " << -run.start_error;
    finish(who, true);
    return -run.start_error;
  }
  if (!run.io.reaped) {
    CLOG(ERROR) << "Failed to wait for " << shown;
    finish(who, true);
    return -1;
  }
  *wait_status = run.io.wait_status;
  finish(who, *wait_status != 0);
  return 0;
}

std::string FailedToExecuteMessage(const std::vector<std::string>& argv, int error) {
  return "Failed to execute " + Join(argv, " ") + ". Error: " + std::to_string(error);
}

}  // namespace misc
}  // namespace utils
