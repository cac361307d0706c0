// One Oracle call's bounds: root's own work without the time spent waiting,
// the statements' share of time, the memory charged, the failure that
// sticks; and what a kept value takes in memory.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent_oracle_types.h"
#include "vxa/oracle/call_bounds.h"
#include "vxa/oracle/result_memory.h"

namespace oracle {
namespace {

struct Flags {
  Flags(int work, int statements) {
    FLAGS_oracle_call_work_seconds = work;
    FLAGS_oracle_call_statement_seconds = statements;
  }
  ~Flags() {
    FLAGS_oracle_call_work_seconds = 10;
    FLAGS_oracle_call_statement_seconds = 3600;
  }
};

TEST(OracleCallTest, AScopeOpensACallOrJoinsTheOneOpen) {
  EXPECT_EQ(OracleCall::Current(), nullptr);
  {
    const ScopedOracleCall outer;
    EXPECT_TRUE(outer.opened());
    const ScopedOracleCall inner;
    EXPECT_FALSE(inner.opened());
    EXPECT_EQ(inner.get(), outer.get());
    EXPECT_EQ(OracleCall::Current(), outer.get());
  }
  EXPECT_EQ(OracleCall::Current(), nullptr);
  // Each thread its own.
  const ScopedOracleCall mine;
  std::thread([] { EXPECT_EQ(OracleCall::Current(), nullptr); }).join();
}

TEST(OracleCallTest, WaitingIsNotWorkAndAPassedBoundSticks) {
  const Flags flags(1, 2);
  OracleCall call;
  {
    const OracleCall::Wait waiting(&call, /*statement=*/true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  }
  EXPECT_TRUE(call.CheckWork().ok());
  EXPECT_LT(call.Work(), std::chrono::milliseconds(500));
  // The statements' bound: 2 s, 1.2 s of it waited, the rest rounded up.
  bool by_call = false;
  EXPECT_EQ(call.StatementTimeout(60, &by_call), 1u);
  EXPECT_TRUE(by_call);
  EXPECT_EQ(call.StatementTimeout(0, &by_call), 1u);
  EXPECT_TRUE(by_call);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const utils::Status failed = call.CheckWork();
  EXPECT_EQ(failed.Message(),
            "The Oracle call took more than 1 s of host_agent's own work (process probes, home "
            "checks, reading results), not counting its statements");
  EXPECT_FALSE(call.ok());
  // Every later check, of any bound, gives the first failure.
  EXPECT_EQ(call.Charge(1, "a row").Message(), failed.Message());
  EXPECT_EQ(call.StatementsTookTooLong().Message(), failed.Message());
}

TEST(OracleCallTest, MemoryIsChargedUpToTheCallsBudget) {
  OracleCall call;
  bool by_call = true;
  EXPECT_EQ(call.StatementTimeout(60, &by_call), 60u);
  EXPECT_FALSE(by_call);
  EXPECT_TRUE(call.Charge(kCallMemoryBytes - 10, "rows").ok());
  EXPECT_TRUE(call.Charge(10, "rows").ok());
  EXPECT_EQ(call.charged(), kCallMemoryBytes);
  EXPECT_EQ(call.Charge(1, "copies").Message(),
            "The Oracle call's results take more than 256 MiB of host_agent's memory (copies: 1 "
            "bytes more, after 268435456)");
  EXPECT_EQ(call.charged(), kCallMemoryBytes);
}

TEST(ResultMemoryTest, AValueCountsItselfAndEveryBlockItOwns) {
  const std::string in_place = "SYSTEM";
  const std::string long_text(100, 'x');
  EXPECT_EQ(MemoryOf(in_place), sizeof(std::string));
  EXPECT_EQ(MemoryOf(long_text), sizeof(std::string) + long_text.capacity() + 1);
  EXPECT_EQ(MemoryOf(int64_t{7}), sizeof(int64_t));

  std::vector<vxa::OracleTablespace> tablespaces(3);
  tablespaces[1].name = long_text;
  tablespaces.reserve(8);
  EXPECT_EQ(MemoryOf(tablespaces), sizeof(tablespaces) + 8 * sizeof(vxa::OracleTablespace) +
                                       tablespaces[1].name.capacity() + 1);

  vxa::OracleDatabase db;
  db.name = long_text;
  db.oracle_instances.resize(2);
  db.oracle_instances[0].host_name = long_text;
  db.oracle_tablespaces = tablespaces;
  const size_t texts = db.name.capacity() + 1 + db.oracle_instances[0].host_name.capacity() + 1 +
                       db.oracle_tablespaces[1].name.capacity() + 1;
  EXPECT_EQ(MemoryOf(db), sizeof(db) + texts +
                              db.oracle_instances.capacity() * sizeof(vxa::OracleInstance) +
                              db.oracle_tablespaces.capacity() * sizeof(vxa::OracleTablespace));
}

}  // namespace
}  // namespace oracle
