// MountPath runs the system mount command by its absolute path; here a fake
// script is bind-mounted over it inside a private mount namespace.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "hana_backint_legacy/utils.h"
#include "testing/namespaces.h"
#include "testing/temp_dir.h"

namespace utils {
namespace {

class MountPathTest : public ::testing::Test {
 protected:
  static std::string* skip_reason() {
    static std::string reason;
    return &reason;
  }
  static void SetUpTestSuite() { *skip_reason() = testing_kit::EnterPrivateMountNamespace(); }
  void SetUp() override {
    if (!skip_reason()->empty()) GTEST_SKIP() << *skip_reason();
  }
  void TearDown() override { umount2(kMountCommand, MNT_DETACH); }

  // The fake writes each argument on a line of its own to the log file, and
  // prints its standard error text and exits with code when code is not 0.
  void FakeMount(int code) {
    const std::string script = dir_.File("mount.sh");
    ASSERT_TRUE(testing_kit::WriteWholeFile(
        script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + Log() +
                    "'; done\n" + (code != 0 ? "echo 'mount: no export' >&2\n" : "") +
                    "exit " + std::to_string(code) + "\n"));
    ASSERT_EQ(0, chmod(script.c_str(), 0755));
    umount2(kMountCommand, MNT_DETACH);
    ASSERT_EQ(0, mount(script.c_str(), kMountCommand, nullptr, MS_BIND, nullptr));
  }
  std::string Log() const { return dir_.File("args"); }

  testing_kit::TempDir dir_;
};

TEST_F(MountPathTest, PassesTheDirectoryAsOneArgumentAndReturnsTheExitCode) {
  const std::string target = dir_.File("mv 1;$(touch pwned)'x");
  ASSERT_EQ(0, mkdir(target.c_str(), 0755));
  FakeMount(0);
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
  ASSERT_EQ(0, chdir(dir_.path().c_str()));  // where a shell would have run "touch"
  EXPECT_EQ(0, MountPath(target));
  ASSERT_EQ(0, chdir(cwd));
  std::string args;
  ASSERT_TRUE(testing_kit::ReadWholeFile(Log(), &args));
  EXPECT_EQ(target + "\n", args);
  struct stat st;
  EXPECT_NE(0, stat(dir_.File("pwned").c_str(), &st));

  FakeMount(32);
  EXPECT_EQ(32, MountPath(target));
}

}  // namespace
}  // namespace utils
