// Where the tests find the built ora_helper: $VLM_BINARY_DIR (or the build
// directory this test was configured in) + "/sql/oracle/helper/ora_helper".
#pragma once

#include <cstdlib>
#include <string>

namespace oracle {

inline std::string BuiltHelperPath() {
  const char* dir = std::getenv("VLM_BINARY_DIR");
  return std::string(dir != nullptr ? dir : VLM_BINARY_DIR_DEFAULT) +
         "/sql/oracle/helper/ora_helper";
}

}  // namespace oracle
