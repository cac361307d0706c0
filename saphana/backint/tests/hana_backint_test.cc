// The program's short answers: no arguments, "-v", and no SAPSYSTEMNAME.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "saphana/backint/tests/backint_runner.h"
#include "testing/temp_dir.h"

namespace backint_test {
namespace {

TEST(HanaBackintTest, NoArgumentsShowsTheBannerAndExitsZero) {
  RunOptions options;
  options.env = {"SAPSYSTEMNAME=HDB"};
  RunResult r = RunBackint({}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("saphana/backint/hana_backint : "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("]\tRunning velmor backint "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("]\tNo command line options given.\n"), std::string::npos) << r.err;
}

TEST(HanaBackintTest, VersionAnswerTable) {
  testing_kit::TempDir dir;
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string expected;
  } cases[] = {
      {{"-v"}, {}, 0, "]\t\"backint 1.06\" \"\".\n"},
      {{"-v", "-f", "backup", "--bogus"}, {}, 0, "]\t\"backint 1.06\" \"\".\n"},
      // Only the exact "-v" answers; the rest goes on to the environment check.
      {{"-vx"}, {}, 255, "]\tFailed to get $SAPSYSTEMNAME"},
      {{"--v"}, {}, 255, "]\tFailed to get $SAPSYSTEMNAME"},
      {{"-f", "backup", "-u", "HDB"}, {}, 255, "]\tFailed to get $SAPSYSTEMNAME"},
      {{"-f", "inquire"}, {"PATH=/usr/bin"}, 255, "]\tFailed to get $SAPSYSTEMNAME"},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.env = c.env;
    RunResult r = RunBackint(c.args, options);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace backint_test
