// Puts the fake ora_helper at the helper's fixed path, in a private mount
// namespace of the test process: tmpfs on /usr/bin/velmor (the helper),
// /var/log (for the Oracle SQL log in /var/log/velmor) and /dev/shm (the run's segments, so
// a test sees exactly the segments of its own runs). Call SetUpFakeHelper()
// from SetUpTestSuite, before any thread starts; it returns "" or why the
// tests must skip.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "platform/common.h"
#include "testing/namespaces.h"
#include "testing/test_users.h"
#include "vxa/oracle/channel/query_names.h"

namespace oracle {
namespace fake_helper {

inline std::string SetUpFakeHelper() {
  if (geteuid() != 0) return "needs root";
  std::string why = testing_kit::EnsureTestUsers();
  if (why.empty()) why = testing_kit::EnterPrivateMountNamespace();
  if (why.empty()) why = testing_kit::MountTmpfs("/dev/shm", 01777);
  if (why.empty()) why = testing_kit::MountTmpfs("/usr/bin/velmor", 0755);
  // /var/log as a whole, so no directory is left on the host's file system.
  if (why.empty()) why = testing_kit::MountTmpfs("/var/log", 0755);
  if (why.empty()) why = testing_kit::MountTmpfs("/var/log/velmor", 0755);
  if (!why.empty()) return why;
  const std::string copy = "cp " + platform::ShellQuote(VLM_FAKE_ORA_HELPER) + " " +
                           platform::ShellQuote(kOracleBinaryPath) + " && chmod 0755 " +
                           platform::ShellQuote(kOracleBinaryPath);
  if (std::system(copy.c_str()) != 0) return "cannot place the fake helper";
  return "";
}

// Names in /dev/shm.
inline std::set<std::string> SharedMemoryNames() {
  std::set<std::string> names;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return names;
  while (struct dirent* e = readdir(dir)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(dir);
  return names;
}

}  // namespace fake_helper
}  // namespace oracle
