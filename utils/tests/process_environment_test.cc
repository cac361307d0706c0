// Runners fork safely while another thread changes the environment.
#include "utils/process_environment.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "utils/exec_command.h"

namespace utils {
namespace {

TEST(ProcessEnvironment, RunnersForkWhileTheEnvironmentChanges) {
  std::atomic<bool> stop{false};
  // Many distinct names make setenv grow (and move) the environ array.
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      SetProcessEnvironmentVariable("VLM_ENV_TEST_" + std::to_string(i % 4000), "x");
    }
  });
  int failures = 0;
  for (int i = 0; i < 200; ++i) {
    std::string out;
    if (misc::ExecWithOutput("echo ok", &out) != 0 || out != "ok\n") ++failures;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(failures, 0);
  ASSERT_TRUE(SetProcessEnvironmentVariable("VLM_ENV_TEST_SEEN", "1 2") == 0);
  std::string out;
  ASSERT_EQ(misc::ExecWithOutput("printf '%s' \"$VLM_ENV_TEST_SEEN\"", &out), 0);
  EXPECT_EQ(out, "1 2");
  const auto snapshot = SnapshotEnvironment();
  ASSERT_FALSE(snapshot.empty());
  EXPECT_EQ(snapshot.back(), nullptr);
}

}  // namespace
}  // namespace utils
