/*
 * Eight racing threads and a later call must all get the same Dependencies pointer, whose file
 * system is shared and can stat the root.
 */
#include "vxa/dependencies.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vxa {
namespace {

TEST(DependenciesTest, OneRecordAndOneFileSystemPerProcess) {
  std::vector<Dependencies*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own slot, so no lock is needed; i is copied because the loop
    // changes it.
    threads.emplace_back([&seen, i] { seen[i] = Dependencies::Get(); });
  }
  for (auto& t : threads) t.join();
  Dependencies* const deps = Dependencies::Get();
  ASSERT_NE(nullptr, deps);
  ASSERT_TRUE(deps->fs);
  for (Dependencies* d : seen) EXPECT_EQ(deps, d);
  const auto copy = deps->fs;
  EXPECT_EQ(copy.get(), Dependencies::Get()->fs.get());
  struct stat st;
  EXPECT_EQ(0, copy->Stat("/", &st));
}

}  // namespace
}  // namespace vxa
