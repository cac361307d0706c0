// File and command helpers of the platform layer.
//
// ReadFileIntoString reads a whole (small) file; ExecuteCommand runs one shell
// line and captures its standard output; ExecuteCommandWithTimeout runs it
// under the time-out tool. ExecuteArgv runs a program from an argument vector
// without any shell, so a value in it is one argument and nothing more; it is
// the runner to use wherever a value from a request, a file or another user
// reaches a command. ShellQuote is the one quoting helper for the few places
// where a shell line must stay.
//
// Every runner returns 0 exactly when the command ran and exited with status
// 0, and otherwise a negative number (the negated errno, or -1 when errno
// says nothing); outputs are written only on success. Each failure is logged
// once at ERROR by the runner itself (after the lines of what the command
// wrote on its standard error). Nothing is retried, nothing is shared
// between calls, and every function may be called from any thread. Standard
// error of a command is never the agent's: it is read from a pipe while the
// command runs and logged line by line naming the program (utils::RunChild:
// control bytes shown as '?', at most 16 KiB and 100 lines), at ERROR when
// the command failed and at INFO otherwise; it is never part of *output.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace utils {
struct Identity;
}

namespace platform {

// The whole content of path into *output (bytes kept exactly as read).
// Failures: "Failed to open file <path>" (with the system error text), a read
// error or a close error, each returning the negated errno.
int ReadFileIntoString(const std::string& path, std::string* output);

// Runs command with /bin/sh -c (pipes and redirections work; fork and exec,
// the child set up as RunArgv's) and captures its standard output. A non-zero exit is logged as "Command <command> exits
// with non-zero returncode (<raw wait status>)".
int ExecuteCommand(const std::string& command, std::string* output);

// ExecuteCommand bounded by seconds: the shell leads its own process group,
// which gets SIGTERM at the deadline and SIGKILL half a second later; the
// call then fails with -1, like any non-zero exit, without waiting for
// anything that still holds the output pipe.
int ExecuteCommandWithTimeout(uint32_t seconds, const std::string& command, std::string* output);

// Runs argv[0], which must be an absolute path (no PATH search), with
// argv[1..] as its arguments, no shell in between. On return 0 *wait_status
// holds the child's raw wait status and *output its standard output, whatever
// the status. Returns a negative number (logged) when the child could not be
// run at all: an empty argv or a relative program path (-EINVAL), a failed
// pipe or fork, or a program that could not be executed (the negated errno of
// execv). The child gets the one child set-up (utils/child_setup.h: default
// signal dispositions, empty mask, descriptors above 2 closed); standard
// input is /dev/null, standard error is logged (see above) and the
// environment is the agent's.
// Output is read until a short drain after the child is reaped, so a
// grandchild that keeps the pipe open cannot hold the call.
int RunArgv(const std::vector<std::string>& argv, int* wait_status, std::string* output);

// RunArgv with the ExecuteCommand contract: 0 and *output only when the
// program exited with status 0; a non-zero exit or a death by a signal is
// logged like ExecuteCommand's (the command shown by ArgvToString) and gives
// -1.
int ExecuteArgv(const std::vector<std::string>& argv, std::string* output);

// ExecuteArgv bounded by seconds as ExecuteCommandWithTimeout is.
int ExecuteArgvWithTimeout(uint32_t seconds, const std::vector<std::string>& argv,
                           std::string* output);

// Runs argv as RunArgv does, bounded by seconds (0: no bound; at the
// deadline the child's process group gets SIGTERM, then SIGKILL, and the
// call fails with -ETIMEDOUT), as identity when given (the child switches
// to it before exec: utils/identity.h) and with exactly env as its
// environment when given (else the agent's). The output is bounded: a
// program that prints more than kMaxRunOutputBytes is killed and the call
// fails with -EFBIG. A program run as identity starts a session of its own
// (no controlling terminal) and holds none of the agent's descriptors: its
// standard error is a pipe read under the same bound, each line logged
// naming the program, never part of *output. 0 with *wait_status and
// *output, or a negative number (logged).
constexpr size_t kMaxRunOutputBytes = 64u << 20;
int RunArgvAs(const utils::Identity* identity, const std::vector<std::string>* env,
              uint32_t seconds, const std::vector<std::string>& argv, int* wait_status,
              std::string* output);

// Runs a program that was found in a place another user may control (a
// database home, an install path, a process's environment): as root when
// utils::DecideProgramRunner allows it, otherwise as the program file's
// owner with utils::IdentityEnvironment(owner, extra_env) as its
// environment, otherwise not at all (-EPERM, with a WARNING naming the
// program and why). As root the program gets the agent's environment plus
// extra_env. Results as RunArgvAs; *ran_as (may be null) gets the uid the
// program ran as. With otherwise_as, a program that may not run as root runs
// as that user instead (the user on whose behalf the caller found it, e.g.
// the owner of the installation that named it), with
// utils::IdentityEnvironment(*otherwise_as, extra_env), provided only root,
// that user and that user's own groups can change its path (every
// component owned by root or the user, none writable by others unless
// sticky, one writable by its group only for a group of the user's);
// otherwise it does not run (-EPERM, a WARNING naming the component).
int RunProgramFromUntrustedPath(const std::vector<std::string>& argv,
                                const std::vector<std::string>& extra_env, uint32_t seconds,
                                int* wait_status, std::string* output, uid_t* ran_as = nullptr,
                                const utils::Identity* otherwise_as = nullptr);

// value in single quotes for a POSIX shell, each ' inside written as '\'' ;
// the shell reads the result back as exactly value (the empty text gives '').
std::string ShellQuote(const std::string& value);

// The words of argv joined by blanks for log lines and messages; a word that
// is empty or holds anything but letters, digits and "-_./:=+,@%" is shown
// ShellQuote'd, so the text is also a shell line with the same words.
std::string ArgvToString(const std::vector<std::string>& argv);

}  // namespace platform
