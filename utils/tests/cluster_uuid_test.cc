#include "utils/cluster_uuid.h"

#include <string>

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(ClusterUuidTest, HexDigitsAndDashesOnly) {
  struct Case {
    std::string uuid;
    bool valid;
  } cases[] = {
      {"3f2a9c1e-7b4d-4e0a-9d2f-0123456789ab", true},
      {"ABCDEF-0", true},
      {"-", true},
      {"", false},
      {"abc-1\n5", false},
      {"abc\n", false},
      {"../x", false},
      {"a b", false},
      {"g", false},
      {std::string("ab\0cd", 5), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidClusterUuid(c.uuid), c.valid) << c.uuid;
  }
}

}  // namespace
}  // namespace utils
