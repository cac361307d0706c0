// A connection process taken over by a library of the administrator's (at
// the forced-load path, loaded by the child as hxeadm) that answers root
// with replies of its own making: root stops endless cursors at the
// statement's deadline and at its row and byte caps, refuses records that
// would make it hold memory out of proportion to their bytes, and forwards
// no more than its cap of the child's log lines. Needs root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sql/saphana/connection_channel.h"
#include "sql/saphana/connection_process.h"
#include "sql/saphana/tests/connection_child_test.h"
#include "sql/saphana/tests/log_lines.h"
#include "sql/saphana/tests/resident_growth.h"
#include "sql/saphana/tests/sqlite_odbc.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "utils/identity.h"

namespace saphana {
namespace {

using saphana_testing::LogLines;
using saphana_testing::ResidentGrowth;
using Clock = std::chrono::steady_clock;

constexpr char kQuery[] = "SELECT X FROM T";
constexpr char kChildPrefix[] = "[saphana connection ";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class HostileConnectionTest : public saphana_testing::ConnectionChildTest {
 protected:
  void SetUp() override {
    ConnectionChildTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The library and its mode file are the administrator's, as its
    // installation's libstdc++ would be.
    library_ = dir_.File("libstdc++.so.6");
    const std::string copy = std::string("cp ") + VLM_SAPHANA_HOSTILE_CHILD + " " + library_;
    ASSERT_EQ(0, system(copy.c_str()));
    ASSERT_EQ(0, chown(library_.c_str(), admin_.uid, admin_.gid));
    FLAGS_saphana_connect_timeout_sec = 30;
  }

  void TearDown() override { FLAGS_saphana_statement_row_memory_mib = 1024; }

  void Mode(const std::string& mode) {
    ASSERT_TRUE(testing_kit::WriteWholeFile(dir_.File("hostile.mode"), mode));
  }

  ConnectionProperties Properties(bool hostile, int32_t query_timeout_secs = 1) const {
    ConnectionProperties p = BaseProperties("secret", query_timeout_secs);
    if (hostile) p.process.preload_library = library_;
    return p;
  }

  // Reads kQuery's rows until the cursor fails or ends; the final status.
  static utils::Status ReadAll(sql::Database* db, uint64_t* rows) {
    std::unique_ptr<sql::Rows> cursor;
    utils::Status status = db->ExecuteStatement(kQuery, &cursor);
    if (!status.ok()) return status;
    for (;;) {
      bool done = true;
      status = cursor->Next(&done);
      if (!status.ok() || done) return status;
      std::unique_ptr<sql::ColumnValue> value;
      status = cursor->ColumnValueAt(0, &value);
      if (!status.ok()) return status;
      ++*rows;
    }
  }

  // Another system's connection, with no library planted, still answers.
  void ExpectAnotherConnectionAnswers() {
    std::unique_ptr<sql::Database> db;
    ASSERT_TRUE(factory_.New(Properties(false), &db).ok());
    std::unique_ptr<sql::Rows> rows;
    ASSERT_TRUE(db->ExecuteStatement("SELECT 41 + 1", &rows).ok());
    bool done = true;
    ASSERT_TRUE(rows->Next(&done).ok());
    ASSERT_FALSE(done);
    std::unique_ptr<sql::ColumnValue> v;
    ASSERT_TRUE(rows->ColumnValueAt(0, &v).ok());
    EXPECT_EQ(42, v->AsInt32());
  }

  std::string library_;
};

TEST_F(HostileConnectionTest, EndlessCursorsEndAtTheStatementsDeadlineOrItsCaps) {
  const struct {
    const char* mode;
    int32_t query_timeout_secs;
    const char* reason;
    double at_least_seconds;
    double within_seconds;
    long within_mib;  // 0: not measured (the sanitizers' quarantine of many
                      // small blocks shows as resident memory)
    int32_t row_memory_mib = 1024;
  } cases[] = {
      // One small row per reply: the deadline of 1 + 5 seconds over all of
      // them, not one per row (which would let the endless cursor run until
      // its row cap, for minutes); the upper limit is a margin against that.
      {"rows 1 8", 1, "did not answer within 6 seconds", 5.9, 3 * 6, 0},
      // Replies of 65535 rows of one NULL: one byte each on the wire, but 64
      // bytes each of what they cost root, so the memory budget (1 GiB)
      // ends them, long before the deadline.
      {"rows 65535 -1", 120,
       "sent rows that take more than 1073741824 bytes of memory for one statement", 0, 60, 0},
      // With a larger budget the row cap comes first.
      {"rows 65535 -1", 120, "sent more than 16777216 rows for one statement", 0, 60, 0, 2048},
      // Rows of 1 MiB values: the byte cap, with the rows read one by one.
      {"rows 8 1048576", 120, "sent more than 268435456 bytes for one statement", 0, 60, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + ", " + c.reason);
    Mode(c.mode);
    FLAGS_saphana_statement_row_memory_mib = c.row_memory_mib;
    std::unique_ptr<sql::Database> db;
    ASSERT_TRUE(factory_.New(Properties(true, c.query_timeout_secs), &db).ok());
    LogLines errors(google::GLOG_ERROR);
    uint64_t rows = 0;
    ResidentGrowth growth;
    const Clock::time_point start = Clock::now();
    const utils::Status status = ReadAll(db.get(), &rows);
    const double took = SecondsSince(start);
    const long grown = growth.Mib();
    std::printf("%s: %llu rows in %.1f s, resident memory +%ld MiB\n", c.mode,
                static_cast<unsigned long long>(rows), took, grown);
    if (c.within_mib > 0) {
      EXPECT_LT(grown, c.within_mib);
    }
    EXPECT_EQ(std::string("Error while executing statement ") + kQuery, status.Message());
    EXPECT_GE(took, c.at_least_seconds);
    EXPECT_LT(took, c.within_seconds);
    EXPECT_TRUE(errors.Has(c.reason));
    EXPECT_GT(rows, 0u);
    EXPECT_LE(rows, 16777216u);
    // The child's group is gone and the connection stays closed.
    EXPECT_EQ(-1, dynamic_cast<ConnectionProcessDatabase*>(db.get())->pid());
    EXPECT_FALSE(db->ExecuteStatement("SELECT 1", nullptr).ok());
    ExpectAnotherConnectionAnswers();
  }
}

TEST_F(HostileConnectionTest, RecordsOutOfProportionAreRefusedWhileDecoded) {
  const struct {
    const char* mode;
    const char* reason;
  } cases[] = {
      {"elements", "more elements than one record may hold"},
      {"connect-rows", "rows where none belong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Mode(c.mode);
    LogLines errors(google::GLOG_ERROR);
    ResidentGrowth growth;
    std::unique_ptr<sql::Database> db;
    const utils::Status status = factory_.New(Properties(true), &db);
    const long grown = growth.Mib();
    std::printf("%s: resident memory +%ld MiB\n", c.mode, grown);
    EXPECT_LT(grown, 128);
    EXPECT_EQ("Failed to connect to database", status.Message());
    EXPECT_FALSE(db);
    EXPECT_TRUE(errors.Has(c.reason));
    ExpectAnotherConnectionAnswers();
  }
}

TEST_F(HostileConnectionTest, FloodsOfLogLinesLeaveAtMostTheCap) {
  Mode("logs");
  const auto child_lines = [](LogLines* log, size_t* bytes) {
    std::vector<std::string> lines;
    *bytes = 0;
    for (google::LogSeverity s : {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR}) {
      for (const std::string& line : log->Of(s)) {
        const size_t at = line.find(kChildPrefix);
        if (at == std::string::npos) continue;
        const size_t text = line.find("] ", at) + 2;
        EXPECT_LE(line.size() - text, connection::kMaxLogLineBytes);
        *bytes += line.size() - text;
        lines.push_back(line);
      }
    }
    return lines.size();
  };
  std::unique_ptr<sql::Database> db;
  size_t bytes = 0;
  {
    LogLines log;
    ASSERT_TRUE(factory_.New(Properties(true, 60), &db).ok());
    // 1024 lines of 100 bytes: the line cap.
    EXPECT_EQ(1000u, child_lines(&log, &bytes));
    EXPECT_TRUE(log.Has("sent 24 log lines more than are logged for the connect"));
  }
  LogLines log;
  uint64_t rows = 0;
  ASSERT_TRUE(ReadAll(db.get(), &rows).ok());
  EXPECT_EQ(3u, rows);
  // 4096 lines of 5000 bytes, each cut at 4 KiB: the byte cap, 1 MiB.
  EXPECT_EQ(256u, child_lines(&log, &bytes));
  EXPECT_EQ(1024u * 1024u, bytes);
  const std::vector<std::string> warnings = log.Of(google::GLOG_WARNING);
  EXPECT_EQ(1, std::count_if(warnings.begin(), warnings.end(), [](const std::string& line) {
              return line.find("sent 3840 log lines more than are logged for statement " +
                               std::string(kQuery)) != std::string::npos;
            }));
}

}  // namespace
}  // namespace saphana
