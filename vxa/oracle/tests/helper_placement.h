// Puts a helper program at ora_helper's fixed path, in a private mount
// namespace of the test process: tmpfs on /usr/bin/velmor (the helper),
// /var/log (for the Oracle SQL log in /var/log/velmor) and /dev/shm (the
// run's segments, so a test sees exactly the segments of its own runs), and
// makes sure the throwaway test users exist. Call PlaceHelperBinary() from
// SetUpTestSuite, before any thread starts; it returns "" or why the tests
// must skip. Used with the fake helper (fake_helper_kit.h) and with the
// built ora_helper.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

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

}  // namespace oracle
