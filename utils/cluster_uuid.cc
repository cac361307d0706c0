#include "utils/cluster_uuid.h"

#include <cctype>

namespace utils {

bool IsValidClusterUuid(const std::string& uuid) {
  if (uuid.empty()) return false;
  for (const char c : uuid) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

}  // namespace utils
