// Linux paths of the host tools that command runners name (see os.h) and the
// one shell-quoting helper (see common.h). Kept apart from os.cc and
// common.cc, with no dependency beyond the C++ library, so that a program
// linking none of the suite's libraries can compile this file in.
#include "platform/common.h"
#include "platform/os.h"

std::string os_timeout_command() { return "/usr/bin/timeout"; }

std::string os_uuidgen_cmd() { return "uuidgen"; }

namespace platform {

std::string ShellQuote(const std::string& value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace platform
