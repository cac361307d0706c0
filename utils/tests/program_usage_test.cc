// --help, --helpfull and --version of the programs, and the port flag check.
#include "utils/program_usage.h"

#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

DEFINE_string(usage_test_own_flag, "x", "A flag of the program under test");

namespace {

// A flag registered as a library's (its file is not the program's), so that
// the test does not depend on which libraries the linker keeps.
bool library_flag = false;
bool library_flag_default = false;
const gflags::FlagRegisterer kLibraryFlag("usage_test_library_flag", "A flag of a linked library",
                                          "/some/library/library_flags.cc", &library_flag,
                                          &library_flag_default);

}  // namespace

namespace {

const utils::ProgramUsage kUsage{"prog", "Usage: prog [flags]",
                                 {"/utils/tests/program_usage_test.cc"},
                                 [] { return std::string("1.2.3"); }};

// HandleHelpOrVersion on args (argument 0 added), its result and its output.
bool RunWith(std::vector<std::string> args, std::string* out) {
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  const bool handled =
      utils::HandleHelpOrVersion(static_cast<int>(args.size()), argv.data(), kUsage);
  *out = ::testing::internal::GetCapturedStdout();
  return handled;
}

TEST(ProgramUsage, HelpListsTheProgramsOwnFlagsAndCountsTheRest) {
  std::string out;
  ASSERT_TRUE(RunWith({"--port=1", "-help"}, &out));
  EXPECT_EQ(out.rfind("Usage: prog [flags]\n\nFlags of prog:\n", 0), 0u) << out;
  EXPECT_NE(out.find("-usage_test_own_flag (A flag of the program under test)"),
            std::string::npos);
  EXPECT_EQ(out.find("-usage_test_library_flag ("), std::string::npos) << out;
  EXPECT_NE(out.find(" more flags of the libraries it links: --helpfull lists them.\n"),
            std::string::npos);

  ASSERT_TRUE(RunWith({"--helpfull"}, &out));
  const size_t own = out.find("-usage_test_own_flag (");
  const size_t library = out.find("-usage_test_library_flag (");
  ASSERT_NE(own, std::string::npos) << out;
  ASSERT_NE(library, std::string::npos) << out;
  EXPECT_LT(own, out.find("Flags of the libraries it links:"));
  EXPECT_LT(out.find("Flags of the libraries it links:"), library);
}

TEST(ProgramUsage, VersionAndOrdinaryArguments) {
  std::string out;
  ASSERT_TRUE(RunWith({"--version"}, &out));
  EXPECT_EQ(out, "prog version 1.2.3\n");
  // Not a help flag, or one after "--" (an argument of the program's own).
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"-v"}, {"--helpx"}, {"--", "--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_FALSE(RunWith(args, &out));
    EXPECT_EQ(out, "");
  }
  EXPECT_EQ(std::string(gflags::ProgramUsage()), "Usage: prog [flags]");
}

TEST(ProgramUsage, PortFlagError) {
  for (int port : {1, 12801, 65535}) EXPECT_EQ(utils::PortFlagError("port", port), "") << port;
  for (int port : {0, -5, 65536, 99999}) {
    EXPECT_EQ(utils::PortFlagError("port", port),
              "Flag port: " + std::to_string(port) + " is not a TCP port (1 to 65535)");
  }
}

}  // namespace
