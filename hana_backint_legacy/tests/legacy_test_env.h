// Every test binary of hana_backint_legacy sends the program's log
// (backint::g_logger) into a private temporary directory, set up before the
// first test runs; LegacyLogDirectory() names it. EncipherPassword writes a
// password as the parameter file stores it: Base64 of the IV followed by the
// AES-256-CBC cipher text of clear under key (32 bytes) and that IV (16
// bytes).
#pragma once

#include <string>

namespace legacy_test {

const std::string& LegacyLogDirectory();

std::string EncipherPassword(const std::string& clear, const std::string& key,
                             const std::string& iv = "0123456789abcdef");

}  // namespace legacy_test
