#include "hana_backint_legacy/tests/legacy_test_env.h"

#include <gtest/gtest.h>

#include <memory>

#include "hana_backint_legacy/backint_log.h"
#include "testing/temp_dir.h"

namespace legacy_test {
namespace {

std::unique_ptr<testing_kit::TempDir>& Dir() {
  static std::unique_ptr<testing_kit::TempDir> dir;
  return dir;
}

class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Dir() = std::make_unique<testing_kit::TempDir>();
    backint::g_logger.InitInDirectory(Dir()->path(), "test", "test");
  }
  void TearDown() override { Dir().reset(); }
};

const bool kRegistered = [] {
  ::testing::AddGlobalTestEnvironment(new LogEnvironment);
  return true;
}();

}  // namespace

const std::string& LegacyLogDirectory() { return Dir()->path(); }

}  // namespace legacy_test
