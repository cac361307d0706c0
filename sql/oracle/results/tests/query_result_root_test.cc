// The result side as it runs for real: the host, as root, creates a run's
// segments for the Oracle user; a child switched to that user reads the
// environment pairs and writes the result; the host reads it back. A user
// the segments were not made for cannot open them.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/interprocess/exceptions.hpp>
#include <functional>
#include <string>
#include <vector>

#include "sql/oracle/results/env_vars.h"
#include "sql/oracle/results/query_result.h"
#include "testing/test_users.h"

namespace oracle {
namespace {

namespace bip = boost::interprocess;
using Records = std::vector<vxa::OracleDatafileDetail>;

constexpr int kOpenFailed = 3;
constexpr int kOtherFailure = 4;

std::string BaseName(const std::string& tag) {
  return "VlmResRoot" + tag + "OraMem" + std::to_string(getpid());
}

// Runs body in a child switched to user; returns the child's exit status,
// or -1 when it did not exit normally.
int RunAsUser(const std::string& user, const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    struct passwd* pw = getpwnam(user.c_str());
    if (pw == nullptr || initgroups(user.c_str(), pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 ||
        setuid(pw->pw_uid) != 0 || setuid(0) == 0) {
      _exit(kOtherFailure);
    }
    try {
      body();
    } catch (const bip::interprocess_exception&) {
      _exit(kOpenFailed);
    } catch (...) {
      _exit(kOtherFailure);
    }
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class QueryResultAsUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testing_kit::EnsureTestUsers();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(QueryResultAsUserTest, OracleUserReadsPairsAndWritesTheResult) {
  SharedMemoryAllocator<Records> host(BaseName("Oracle"), kSharedMemorySize128K,
                                      testing_kit::kOracleUser);
  ASSERT_TRUE(host.CreateSharedMemoryObject().ok());
  host.SetEnvVars({{"ORA_SDTZ", "UTC"}});
  host.HandOver();
  const std::string name = host.name();
  const int status = RunAsUser(testing_kit::kOracleUser, [&] {
    EnvVarPairs pairs;
    SharedMemoryAllocator<Records>::GetEnvVars(name, &pairs);
    Records records(1);
    records[0].name = "/u01/oradata/system01.dbf";
    // The pair reaches the result, so the host sees both steps worked.
    records[0].bytes = pairs.size() == 1 && pairs[0].second == "UTC" ? 1 : -1;
    QueryResult<Records> result(name);
    result.WriteResultToSharedMemory(records);
  });
  ASSERT_EQ(status, 0);
  Records read;
  ASSERT_TRUE(host.GetValue(&read).ok());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].name, "/u01/oradata/system01.dbf");
  EXPECT_EQ(read[0].bytes, 1);
}

TEST_F(QueryResultAsUserTest, AnotherUserCannotOpenTheSegments) {
  SharedMemoryAllocator<int> host(BaseName("Other"), kSharedMemorySize128K,
                                  testing_kit::kOracleUser);
  ASSERT_TRUE(host.CreateSharedMemoryObject().ok());
  host.HandOver();
  const std::string name = host.name();
  EXPECT_EQ(RunAsUser(testing_kit::kPlainUser, [&] { QueryResult<int> result(name); }),
            kOpenFailed);
  EXPECT_EQ(RunAsUser(testing_kit::kPlainUser,
                      [&] {
                        EnvVarPairs pairs;
                        SharedMemoryAllocator<int>::GetEnvVars(name, &pairs);
                      }),
            kOpenFailed);
  int value = 7;
  ASSERT_TRUE(host.GetValue(&value).ok());
  EXPECT_EQ(value, 0);
}

}  // namespace
}  // namespace oracle
