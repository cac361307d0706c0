// One Oracle call's bounds: root's own work on the thread's processor
// clock, the children's share of time, the memory charged, root's logs, the
// failure that sticks; and what a kept value takes in memory.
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

// Busy until the calling thread has spent cpu of processor time.
void Spin(std::chrono::nanoseconds cpu) {
  const auto until = OracleCall::ThreadCpuTime() + cpu;
  volatile uint64_t n = 0;
  while (OracleCall::ThreadCpuTime() < until) n = n + 1;
}

TEST(OracleCallTest, WorkIsTheThreadsProcessorTimeAndAPassedBoundSticks) {
  const Flags flags(1, 2);
  OracleCall call;
  {
    // Waiting on a child takes no processor time, however long.
    const OracleCall::Wait waiting(&call);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  }
  EXPECT_TRUE(call.CheckWork().ok());
  EXPECT_LT(call.Work(), std::chrono::milliseconds(500));
  // Another thread's processor time is not the call's.
  std::thread([] { Spin(std::chrono::milliseconds(1200)); }).join();
  EXPECT_TRUE(call.CheckWork().ok());
  // The children's bound: 2 s, 1.2 s of it waited, the rest rounded up.
  bool by_call = false;
  EXPECT_EQ(call.ChildTimeout(60, &by_call), 1u);
  EXPECT_TRUE(by_call);
  EXPECT_EQ(call.ChildTimeout(0, &by_call), 1u);
  EXPECT_TRUE(by_call);
  {
    // A time-out the request asked for is kept.
    const OracleCall::AskedTimeout asked(&call, 60);
    EXPECT_EQ(call.ChildTimeout(60, &by_call), 60u);
    EXPECT_FALSE(by_call);
  }
  EXPECT_EQ(call.ChildTimeout(60, &by_call), 1u);
  Spin(std::chrono::milliseconds(1100));
  const utils::Status failed = call.CheckWork();
  EXPECT_EQ(failed.Message(),
            "The Oracle call took more than 1 s of host_agent's processor time (process probes, "
            "home checks, reading results and output), not counting its statements and tools");
  EXPECT_FALSE(call.ok());
  // Every later check, of any bound, gives the first failure.
  EXPECT_EQ(call.Charge(1, "a row").Message(), failed.Message());
  EXPECT_EQ(call.ChildrenTookTooLong().Message(), failed.Message());
}

TEST(OracleCallTest, NothingLeftOfTheChildrensBoundStartsNoChild) {
  const Flags flags(10, 1);
  OracleCall call;
  {
    const OracleCall::Wait waiting(&call);
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  }
  bool by_call = false;
  EXPECT_EQ(call.ChildTimeout(120, &by_call), 0u);
  EXPECT_TRUE(by_call);
  EXPECT_EQ(call.ChildrenTookTooLong().Message(),
            "The Oracle call's statements and tools took more than 1 s in all");
}

TEST(OracleCallTest, RootsLogsTakeAtMostTheCallsShare) {
  OracleCall call;
  // The SQL log: what a run takes and does not write comes back.
  EXPECT_EQ(call.TakeSqlLog(kCallLogBytes - 100), kCallLogBytes - 100);
  EXPECT_EQ(call.TakeSqlLog(16384), 100u);
  EXPECT_EQ(call.TakeSqlLog(1), 0u);
  call.ReturnSqlLog(50);
  EXPECT_EQ(call.TakeSqlLog(16384), 50u);
  // Lines of a kind: the first 16, then counted; a failure's always.
  for (size_t i = 0; i < kCallLoggedLines; ++i) EXPECT_TRUE(call.LogLine("statement", 100));
  EXPECT_FALSE(call.LogLine("statement", 100));
  EXPECT_TRUE(call.LogLine("statement", 100, /*failure=*/true));
  EXPECT_TRUE(call.LogLine("database", 100));
  // Nothing past the call's bytes, but failures.
  EXPECT_FALSE(call.LogLine("tool", kCallLogBytes));
  EXPECT_TRUE(call.LogLine("tool", kCallLogBytes, /*failure=*/true));
  EXPECT_FALSE(call.LogLine("tool", 10));
}

TEST(OracleCallTest, MemoryIsChargedUpToTheCallsBudget) {
  OracleCall call;
  bool by_call = true;
  EXPECT_EQ(call.ChildTimeout(60, &by_call), 60u);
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
