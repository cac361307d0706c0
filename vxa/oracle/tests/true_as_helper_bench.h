// The baselines of the benchmarks of Oracle statement runs: a program
// started as the helper is started, by the same runner (utils::RunChild)
// with the identity switch to the user, an environment of its own built the
// same way, a process group of its own and its output on the Oracle SQL log,
// each start resolving the user and opening the log as the transport does,
// with no wrapper: /bin/true (TrueAsHelperSeconds), the machine's floor, or
// another program that must exit 0 (ProgramAsHelperSeconds). Call them where
// the helper's runs are measured (inside their private mount namespace, so
// the log is the private one).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/row.h"
#include "utils/child_io.h"
#include "utils/identity.h"
#include "vxa/oracle/statement_execution.h"

namespace oracle {

// Seconds for n such starts of program as user, each making what the
// transport makes for every start: the user resolved, the environment
// built, the log opened. *failures counts the starts that did not end with
// status 0 (or could not be made).
inline double ProgramAsHelperSeconds(const std::string& program, const std::string& user, int n,
                                     int* failures) {
  return vlm_bench::Seconds([&]() {
    for (int i = 0; i < n; ++i) {
      utils::Identity identity;
      std::string reason;
      if (utils::ResolveIdentity(user, false, &identity, &reason) != 0) {
        ++*failures;
        continue;
      }
      const std::vector<std::string> env_texts =
          statement_exec_internal::HelperEnvironment(identity, "ORCL", "/u01/app/oracle/19c");
      const std::vector<char*> env = utils::EnvironmentPointers(env_texts);
      const int log = open(kOracleLogFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                           0600);
      if (log < 0) {
        ++*failures;
        continue;
      }
      utils::ChildSpec spec;
      spec.path = program;
      spec.argv = {spec.path};
      spec.env = &env;
      spec.own_group = true;
      spec.stdout_fd = log;
      spec.stderr_fd = log;
      spec.identity = &identity;
      const utils::ChildRun run = utils::RunChild(spec, "", nullptr, 60000);
      if (run.start_error != 0 || !run.io.reaped || !WIFEXITED(run.io.wait_status) ||
          WEXITSTATUS(run.io.wait_status) != 0) {
        ++*failures;
      }
      close(log);
    }
  });
}

inline double TrueAsHelperSeconds(const std::string& user, int n, int* failures) {
  return ProgramAsHelperSeconds("/bin/true", user, n, failures);
}

}  // namespace oracle
