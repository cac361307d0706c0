// Runners of programs given by path and argument vector, without a shell
// (namespace utils::misc).
//
// They follow the rules of utils/exec_command.h: the daemon first (when its
// socket exists), local fork/exec when it is absent or fails outside
// developer mode, -1 when it fails in developer mode; a local child gets
// the one child set-up (utils/child_setup.h) and never this process's
// standard error (utils/exec_command.h). Through the daemon time-outs
// run under "/usr/bin/timeout -k 60 N" with 124 or 137 meaning a time-out;
// a local child with a time-out leads its own process group, which is
// killed at the deadline, and the call gives 124 (-124 from
// ForkAndExecAndWaitWithTimeout) without waiting for grandchildren that
// hold the output pipe. Results:
// ForkAndExecAndWait gives 0, minus the exit code, minus the signal number,
// or -1; SafeExecWithInputOutputAndTimeout gives the exit code, the signal
// number, or -1, and always reaps the child it started. Children get their
// environment explicitly (BuildEnvironment); forked children run only
// async-signal-safe calls before exec.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace utils {
namespace misc {

// The process's environment followed by extra_env (NAME=value texts); an
// extra entry replaces an environment entry of the same name, and a later
// extra entry an earlier one. Null-terminated; the texts are not copied, so
// the array is valid while extra_env and the environment stay unchanged.
std::vector<char*> BuildEnvironment(const std::vector<std::string>& extra_env);

// Starts program (argument 0 is program) and returns the child's pid once
// it has exec'd or failed to; -1; or the negative errno of a missing
// program. quiet sends the child's standard streams to /dev/null; else its
// standard output is this process's and its standard error a pipe logged
// line by line (utils/child_io.h; reap the child with WaitForChild or
// ReapChild, which return once it is logged). A child that cannot enter
// workdir exits with the errno, one that cannot exec with 1; the failure
// is logged here ("ERROR IN CHILD AFTER FORK: failed to chdir to: ...",
// "... failed to exec: ..."), never written on its standard error. A child
// that has not reported its exec within the start deadline
// (exec_internal::kChildStartMillis) is returned all the same, with a
// WARNING: it is the caller's to wait for.
pid_t ForkAndExec(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workdir, bool quiet,
                  const std::vector<std::string>& extra_env);
pid_t ForkAndExec(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workdir, bool quiet);
pid_t ForkAndExec(const std::string& program, const std::vector<std::string>& args, bool quiet);

int ForkAndExecAndWait(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workdir, bool quiet,
                       const std::vector<std::string>& extra_env);
int ForkAndExecAndWait(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workdir, bool quiet);
int ForkAndExecAndWait(const std::string& program, const std::vector<std::string>& args);
// argv[0] is the program; -1 for an empty vector.
int ForkAndExecAndWait(const std::vector<std::string>& argv);
int ForkAndExecAndWaitWithTimeout(const std::string& program,
                                  const std::vector<std::string>& args,
                                  uint32_t timeout_seconds);

// Runs argv (program path first, no path search) with input on its standard
// input and, when output is given, its standard output captured (appended
// locally; replacing *output through the daemon); with a null output the
// program's output reaches this process's standard output. Input and output
// are moved alternately, so neither side can block the other.
int SafeExecWithInputOutputAndTimeout(const std::vector<std::string>& argv,
                                      const std::string& input, std::string* output,
                                      uint32_t timeout_seconds, bool secret = false);
int SafeExecWithInputAndTimeout(const std::vector<std::string>& argv, const std::string& input,
                                uint32_t timeout_seconds, bool secret = false);

// Runs argv (program path first, no path search, no shell) to its end, for
// a program that may stop or replace this process (an upgrader, the
// agent's control script) and then runs on: its standard input is
// /dev/null and its standard output and error are appended to its own
// output file <log directory>/<name>.out (utils::OpenChildOutputFile),
// never a pipe whose reader may be gone, nor a stream of this process.
// Where that file cannot be used (no log directory before the install, a
// mistyped --log_dir) they go, when keep_dir is given (a program that may
// stop this process, which then reads nothing: the upgrader), into the
// root-only file <keep_dir>/<name>.out (utils::OpenChildOutputFileIn), and
// otherwise, or when that cannot be used either, into a file of its own
// in memory (utils::OpenChildOutputInMemory, at most
// utils::kChildOutputInMemoryBytes: writes past it fail) whose start is
// logged once the program ended, at ERROR when it failed
// (utils::LogChildOutputInMemory); /dev/null only when that cannot be made
// either. The "Executing: ..." line names the file, or says which. Through the daemon when its socket exists (its child gets the same
// file), else in a child of our own, falling back as the other runners do.
// 0 with *wait_status (the raw wait status) once the program ended, or -1 /
// the negated errno when it could not be run (logged).
int RunWithOutputFile(const std::vector<std::string>& argv, const std::string& name,
                      int* wait_status, const std::string& keep_dir = "");

// "Failed to execute " + the items joined by " " + ". Error: " + error.
std::string FailedToExecuteMessage(const std::vector<std::string>& argv, int error);

}  // namespace misc
}  // namespace utils
