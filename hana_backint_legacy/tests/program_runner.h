// Runs the built hana_backint_legacy program for the program tests.
//
// RunProgram starts it with args and waits: its exit code (-1 when it did not
// exit normally), standard output and standard error. With a ProgramHost the
// program runs in a private mount namespace (root only) where its log
// directory /var/log/velmor/sap_hana is log_dir and its /proc/mounts is the
// file mount_table, so tests read its log and decide what counts as mounted.
#pragma once

#include <string>
#include <vector>

namespace legacy_test {

struct ProgramResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

struct ProgramHost {
  std::string log_dir;
  std::string mount_table;
  // NAME=value pairs added to the program's environment alone (not to the
  // namespace set-up around it).
  std::vector<std::string> env;
};

std::string ProgramPath();
ProgramResult RunProgram(const std::vector<std::string>& args,
                         const ProgramHost* host = nullptr);
// The text of every ring file of the log in log_dir.
std::string ReadProgramLog(const std::string& log_dir);

}  // namespace legacy_test
