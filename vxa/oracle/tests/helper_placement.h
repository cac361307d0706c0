// Puts a helper program at ora_helper's fixed path, in a private mount
// namespace of the test process: tmpfs on /usr/bin/velmor (the helper),
// /var/log (for the Oracle SQL log in /var/log/velmor) and /dev/shm (the
// run's segments, so a test sees exactly the segments of its own runs), and
// makes sure the throwaway test users exist. Call PlaceHelperBinary() from
// SetUpTestSuite, before any thread starts; it returns "" or why the tests
// must skip. Used with the fake helper (fake_helper_kit.h) and with the
// built ora_helper.
//
// The host starts the helper with an environment of its own, so a test that
// must hand the placed program more variables (the stand-in OCI's fixture and
// record) calls WrapHelperWithVariables: the program moves beside the path
// (on the first call) and a wrapper at the path execs it with the variables
// added. "" or why it could not.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "platform/common.h"
#include "testing/namespaces.h"
#include "testing/test_users.h"
#include "vxa/oracle/channel/query_names.h"

namespace oracle {

inline std::string PlaceHelperBinary(const std::string& binary) {
  if (geteuid() != 0) return "needs root";
  std::string why = testing_kit::EnsureTestUsers();
  if (why.empty()) why = testing_kit::EnterPrivateMountNamespace();
  if (why.empty()) why = testing_kit::MountTmpfs("/dev/shm", 01777);
  if (why.empty()) why = testing_kit::MountTmpfs("/usr/bin/velmor", 0755);
  // /var/log as a whole, so no directory is left on the host's file system.
  if (why.empty()) why = testing_kit::MountTmpfs("/var/log", 0755);
  if (why.empty()) why = testing_kit::MountTmpfs("/var/log/velmor", 0755);
  if (!why.empty()) return why;
  const std::string copy = "cp " + platform::ShellQuote(binary) + " " +
                           platform::ShellQuote(kOracleBinaryPath) + " && chmod 0755 " +
                           platform::ShellQuote(kOracleBinaryPath);
  if (std::system(copy.c_str()) != 0) return "cannot place the helper " + binary;
  return "";
}

inline std::string WrapHelperWithVariables(
    const std::vector<std::pair<std::string, std::string>>& variables) {
  const std::string program = std::string(kOracleBinaryPath) + ".bin";
  if (access(program.c_str(), X_OK) != 0 && std::rename(kOracleBinaryPath, program.c_str()) != 0) {
    return "cannot move the helper beside its path";
  }
  std::string script = "#!/bin/sh\nexec /usr/bin/env";
  for (const auto& v : variables) script += " " + platform::ShellQuote(v.first + "=" + v.second);
  script += " " + platform::ShellQuote(program) + " \"$@\"\n";
  const std::string temporary = std::string(kOracleBinaryPath) + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << script;
    if (!out) return "cannot write the helper's wrapper";
  }
  if (chmod(temporary.c_str(), 0755) != 0 || std::rename(temporary.c_str(), kOracleBinaryPath) != 0) {
    return "cannot place the helper's wrapper";
  }
  return "";
}

}  // namespace oracle
