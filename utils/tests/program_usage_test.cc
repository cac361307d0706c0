// --help, --helpfull and --version of the programs, what each built
// program's --version and -v print, and the port flag check.
#include "utils/program_usage.h"

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "platform/common.h"
#include "testing/temp_dir.h"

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

// The built programs under $VLM_BINARY_DIR: --version prints one version
// line on standard output for each; -v is the backint interface's version
// query of the two backint programs, which answer it on different streams
// (hana_backint writes it as a log record on standard error).
TEST(ProgramUsage, EachProgramsVersionAnswers) {
  const char* env = std::getenv("VLM_BINARY_DIR");
  const std::string bin = env != nullptr && *env != '\0' ? env : VLM_BINARY_DIR_DEFAULT;
  testing_kit::TempDir dir;
  const std::string err_file = dir.File("err");
  struct Row {
    std::string path;
    std::string arg;
    std::string out;  // what standard output begins with ("": nothing)
    std::string err;  // what standard error holds ("": not looked at)
  };
  const std::string backint = "\"backint 1.06\" \"";
  const Row rows[] = {
      {"/vxa/host_agent", "--version", "host_agent version ", ""},
      {"/vxa/boot_agent", "--version", "boot_agent version ", ""},
      {"/sql/oracle/helper/ora_helper", "--version", "ora_helper version ", ""},
      {"/saphana/backint/hana_backint", "--version", "hana_backint version backint 1.06, ", ""},
      {"/hana_backint_legacy/hana_backint_legacy", "--version", "hana_backint_legacy version ", ""},
      {"/hana_backint_legacy/hana_backint_legacy", "-v", backint + "Velmor Version ", ""},
      {"/saphana/backint/hana_backint", "-v", "", "]\t" + backint},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path + " " + row.arg);
    int status = -1;
    std::string out;
    ASSERT_EQ(0, platform::RunArgv({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>\"$2\"",
                                    bin + row.path, row.arg, err_file},
                                   &status, &out));
    std::string err;
    testing_kit::ReadWholeFile(err_file, &err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
    if (row.out.empty()) {
      EXPECT_EQ("", out);
    } else {
      EXPECT_EQ(0u, out.rfind(row.out, 0)) << out;
      EXPECT_EQ(out.find('\n'), out.size() - 1) << "not one line: " << out;
    }
    if (!row.err.empty()) {
      EXPECT_NE(std::string::npos, err.find(row.err)) << err;
    }
  }
}

TEST(ProgramUsage, PortFlagError) {
  for (int port : {1, 12801, 65535}) EXPECT_EQ(utils::PortFlagError("port", port), "") << port;
  for (int port : {0, -5, 65536, 99999}) {
    EXPECT_EQ(utils::PortFlagError("port", port),
              "Flag port: " + std::to_string(port) + " is not a TCP port (1 to 65535)");
  }
}

}  // namespace
