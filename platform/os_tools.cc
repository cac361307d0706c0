// Linux paths of the host tools that command runners name (see os.h). Kept
// apart from os.cc, with no dependency beyond the C++ library, so that a
// program linking none of the suite's libraries can compile this file in.
#include "platform/os.h"

std::string os_timeout_command() { return "/usr/bin/timeout"; }

std::string os_uuidgen_cmd() { return "uuidgen"; }
