// The console answers of hana_backint_legacy that need no parameter file.
#include <gtest/gtest.h>

#include "hana_backint_legacy/tests/program_runner.h"

namespace legacy_test {
namespace {

// Runs without a ProgramHost, so it needs no root. The second -v case shows that a version query
// is answered even when an unknown function name follows it.
TEST(ProgramTest, NoArgumentAndVersionQuery) {
  ProgramResult r = RunProgram({});
  EXPECT_EQ(0, r.exit_code);
  EXPECT_EQ("Running velmor backint Velmor Version 6.0~1812202000.\n"
            "No command line options given.\n",
            r.out);
  EXPECT_EQ("", r.err);
  for (const auto& args : std::vector<std::vector<std::string>>{{"-v"}, {"-v", "-f", "x"}}) {
    r = RunProgram(args);
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("\"backint 1.06\" \"Velmor Version 6.0~1812202000\"\n", r.out);
  }
}

// Leaving out -p and giving it an empty value must end the same way. The message is expected on
// standard error, so that standard output stays empty.
TEST(ProgramTest, MissingParameterFileExits255WithoutOutput) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"-f", "backup"},
                                                                {"-f", "backup", "-p", ""}}) {
    const ProgramResult r = RunProgram(args);
    EXPECT_EQ(255, r.exit_code);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("Parameter file not provided.")) << r.err;
  }
}

}  // namespace
}  // namespace legacy_test
