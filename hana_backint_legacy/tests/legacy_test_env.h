// Every test binary of hana_backint_legacy sends the program's log
// (backint::g_logger) into a private temporary directory, set up before the
// first test runs; LegacyLogDirectory() names it.
#pragma once

#include <string>

namespace legacy_test {

const std::string& LegacyLogDirectory();

}  // namespace legacy_test
