// The fake ora_helper at the helper's fixed path (PlaceHelperBinary of
// helper_placement.h: a private mount namespace with tmpfs over
// /usr/bin/velmor, /var/log and /dev/shm). Call SetUpFakeHelper() from
// SetUpTestSuite, before any thread starts; it returns "" or why the tests
// must skip. SharedMemoryNames() lists /dev/shm.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <set>
#include <string>

#include "vxa/oracle/channel/query_names.h"
#include "vxa/oracle/tests/helper_placement.h"

namespace oracle {
namespace fake_helper {

inline std::string SetUpFakeHelper() { return PlaceHelperBinary(VLM_FAKE_ORA_HELPER); }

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
