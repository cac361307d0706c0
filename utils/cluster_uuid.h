// The rule a cluster's UUID must meet wherever the suite writes it into a
// file or builds a path from it: a non-empty text of hexadecimal digits and
// "-" only. Such a text holds no line break, no "/" and no ".", so it is one
// line of the certificate-information file and one component of a
// certificate's path. Both boot_agent and host_agent's recovery watcher check
// against it before they record a cluster as the owner of the host.
#pragma once

#include <string>

namespace utils {

bool IsValidClusterUuid(const std::string& uuid);

}  // namespace utils
