// Process execution of hana_backint_legacy.
//
// Every runner forks and execs; none uses popen or system. A child gets the
// suite's one set-up (utils::PrepareChildForExec: default signal
// dispositions, SIGPIPE included, an empty mask, descriptors from 3 up
// closed), keeps descriptors 0 to 2 open across exec, and never logs itself:
// what fails in it between fork and exec is reported to the parent through a
// close-on-exec pipe and logged by the parent, with the child's exit code as
// below. Every pipe is close-on-exec. Shells and tools are named by absolute
// path.
//
// Shell runners (RunCommand, RunCommandWithTimeout, SafeExecWithTimeout,
// SafeExec) run "/bin/sh -c <line>" and return 0, the exit code, 128 + the
// signal number for a shell ended by a signal, or -1 when the shell cannot be
// started. With a time-out the line is
//   exec /usr/bin/timeout <seconds> /bin/bash -c '<command>'
// (the command single-quoted, each ' written '\'' , so it reaches bash as one
// word whatever it holds); RunCommandWithTimeout adds " 2>&1" so standard
// error is captured with the output. The tool ends the command after the
// time-out (124); the runner itself kills the child's whole process group
// kTimeoutGraceSeconds later if it is still running (137). Output is read
// until end of file or until the shell has been reaped, whichever comes
// first, so a background process that keeps the pipe open cannot hold the
// call. 124 and 137 are logged as "Command timed out: <line>".
//
// Argument-vector runners run a program with execve/execv and no shell:
//  - ForkAndExec: the child's pid (not waited for); the negated errno when
//    the program cannot be stat'ed; -1 when fork fails. A child that cannot
//    change to the directory exits with the errno value, one that cannot exec
//    with 1. redirect puts "/dev/null" on descriptors 0 to 2. env entries
//    ("name=value") are added after the current environment.
//  - ForkAndExecAndWait: 0; minus the exit code; minus the signal number; -1
//    when no child was started (or the wait failed).
//  - ForkAndExecAndWaitWithTimeout: the same under "/usr/bin/timeout -k 60".
//  - SafeExecWithInputAndTimeout: the exit code or the signal number, -1 on
//    failure; non-empty input is written to the program's standard input,
//    which then sees end of file.
//  - ExecWithRedirect: the pid of "/bin/bash -c <command>", or of
//    "/bin/su su -s /bin/bash <user> -c <command>", with standard output and
//    error on log_file (opened read-write, created 0600, not truncated); -1
//    when fork fails or the user does not exist, is root or starts with "-".
// SetCloseOnExec, CloseAllFds and Daemonize act on the calling process.
// Every runner may be called from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace utils {

constexpr int kTimeoutGraceSeconds = 5;

int RunCommand(const std::string& command, std::string* output);
int RunCommandWithTimeout(const std::string& command, uint64_t seconds, std::string* output);
int SafeExecWithTimeout(const std::string& command, uint32_t seconds);
int SafeExec(const std::string& command);

int ForkAndExec(const std::string& path, const std::vector<std::string>& args,
                const std::string& directory, bool redirect, const std::vector<std::string>& env);
int ForkAndExec(const std::string& path, const std::vector<std::string>& args,
                const std::string& directory, bool redirect);
int ForkAndExec(const std::string& path, const std::vector<std::string>& args, bool redirect);

int ForkAndExecAndWait(const std::string& path, const std::vector<std::string>& args,
                       const std::string& directory, bool redirect,
                       const std::vector<std::string>& env);
int ForkAndExecAndWait(const std::string& path, const std::vector<std::string>& args,
                       const std::string& directory, bool redirect);
int ForkAndExecAndWait(const std::string& path, const std::vector<std::string>& args);
int ForkAndExecAndWait(const std::vector<std::string>& argv);
int ForkAndExecAndWaitWithTimeout(const std::string& path, const std::vector<std::string>& args,
                                  uint32_t seconds);

int SafeExecWithInputAndTimeout(const std::vector<std::string>& argv, const std::string& input,
                                uint32_t seconds);

int ExecWithRedirect(const std::string& command, const std::string& log_file,
                     const std::string& user);

// Marks every descriptor above 2 close-on-exec; 0, or -1 when one could not
// be marked (each logged as a WARNING).
int SetCloseOnExec();
// Closes every descriptor above 2; 0, or -1 at the first that cannot be.
int CloseAllFds();
// Detaches into a new session with "/" as directory, /dev/null as standard
// input and the two files (appended, created 0640) as output and error. The
// calling process exits 0; the detached one gets 0, or -1 on failure.
int Daemonize(const std::string& stdout_file, const std::string& stderr_file);

}  // namespace utils
