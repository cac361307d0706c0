// Runs the built hana_backint program for tests: explicit arguments and
// environment, optional standard input, standard output and error captured,
// optionally as another user (the child switches before exec).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace backint_test {

struct RunResult {
  int status = -1;  // exit status, 128 + signal, -1 when it could not run
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> env;  // NAME=value entries, the whole environment
  std::string input;             // standard input
  uid_t uid = static_cast<uid_t>(-1);  // -1: stay as the caller
  gid_t gid = static_cast<gid_t>(-1);
  std::string user;  // for initgroups when uid is set
};

// $VLM_BINARY_DIR/saphana/backint/hana_backint.
std::string BackintBinary();

RunResult RunBackint(const std::vector<std::string>& args, const RunOptions& options);

}  // namespace backint_test
