// Pieces shared by the tests of Db2 discovery against fake Db2 tools: this
// host's name (what a fake db2nodes.cfg names and discovery reports) and
// what a fake db2ls prints for a list of installation paths.
// Header-only, so that only the tests that include it pay for it.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

namespace db2_testing {

inline std::string HostName() {
  char name[256] = {0};
  gethostname(name, sizeof(name) - 1);
  return name;
}

// db2ls's table: its header, then one row per installation path.
inline std::string Db2lsOutput(const std::vector<std::string>& paths) {
  std::string out =
      "Install Path                       Level   Fix Pack   Install Date    Installer UID\n"
      "---------------------------------------------------------------------------------\n";
  for (const auto& p : paths) out += p + "   11.5.8.0   0   Thu Jan  1 00:00:00 2026 CET   0\n";
  return out;
}

}  // namespace db2_testing
