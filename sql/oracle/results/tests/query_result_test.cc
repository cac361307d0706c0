// The scalar, list and parameter results, the environment pairs, what a
// missing object or segment does, and a result larger than its segment.
#include <gtest/gtest.h>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <string>
#include <utility>
#include <vector>

#include "sql/oracle/results/env_vars.h"
#include "sql/oracle/results/query_result.h"
#include "sql/oracle/results/tests/result_test_kit.h"

namespace oracle {
namespace {

namespace bip = boost::interprocess;
using results_test::HostRun;

const std::string kWithNul("before\0after", 12);

template <typename T>
void Write(const SharedMemoryAllocator<T>& host, const std::vector<T>& writes) {
  QueryResult<T> result(host.name());
  for (const T& value : writes) result.WriteResultToSharedMemory(value);
}

template <typename T>
T WriteAndRead(const std::vector<T>& writes, T read = T()) {
  auto host = HostRun<T>("Scalar");
  EXPECT_NE(host, nullptr);
  if (host == nullptr) return read;
  Write(*host, writes);
  EXPECT_TRUE(host->GetValue(&read).ok());
  return read;
}

TEST(ScalarResultTest, LastWriteWinsAndTextsStopAtNul) {
  EXPECT_TRUE(WriteAndRead<bool>({true}));
  EXPECT_FALSE(WriteAndRead<bool>({true, false}, true));
  EXPECT_EQ(WriteAndRead<int>({-7}), -7);
  EXPECT_EQ(WriteAndRead<int>({1, INT32_MAX}), INT32_MAX);
  EXPECT_EQ(WriteAndRead<std::string>({kWithNul}), "before");
  EXPECT_EQ(WriteAndRead<std::string>({std::string(300, 'a'), "short"}), "short");
  EXPECT_EQ(WriteAndRead<std::string>({""}, "old"), "");
}

TEST(ListResultTest, ElementsAppendInOrderAndSecondWriteAppendsAgain) {
  EXPECT_EQ(WriteAndRead<std::vector<long>>({{3, -1, 0, INT64_MIN}, {9}}),
            (std::vector<long>{3, -1, 0, INT64_MIN, 9}));
  EXPECT_EQ(WriteAndRead<std::vector<long>>({{}}, {4}), std::vector<long>{});
  const std::string long_text(200, 'z');
  EXPECT_EQ(WriteAndRead<std::vector<std::string>>({{kWithNul, "", long_text}, {"x"}}),
            (std::vector<std::string>{"before", "", long_text, "x"}));
}

// Free bytes of the run's result segment, as the helper sees them.
size_t FreeBytes(const std::string& name) {
  bip::managed_shared_memory helper(bip::open_only, name.c_str());
  return helper.get_free_memory();
}

TEST(ListResultTest, EmptyListsAllocateNothing) {
  auto records = HostRun<std::vector<vxa::OracleSessionLongopsDetail>>("EmptyRecords");
  auto longs = HostRun<std::vector<long>>("EmptyLongs");
  ASSERT_NE(records, nullptr);
  ASSERT_NE(longs, nullptr);
  const size_t records_free = FreeBytes(records->name());
  const size_t longs_free = FreeBytes(longs->name());
  Write<std::vector<vxa::OracleSessionLongopsDetail>>(*records, {{}});
  Write<std::vector<long>>(*longs, {{}});
  EXPECT_EQ(FreeBytes(records->name()), records_free);
  EXPECT_EQ(FreeBytes(longs->name()), longs_free);
}

TEST(ParameterResultTest, EveryFieldIsOverwrittenByTheLastWrite) {
  ParameterDetail first;
  first.audit_file_dest = std::string(100, 'a');
  first.db_recovery_file_dest = "+FRA";
  first.db_recovery_file_dest_size = 1LL << 40;
  first.spfile = "spfile";
  first.db_name = "ORCL";
  first.db_unique_name = "ORCL_A";
  first.compatible = "19.0.0";
  first.db_block_size = 8192;
  first.db_files = 200;
  ParameterDetail second;
  second.audit_file_dest = kWithNul;
  second.db_recovery_file_dest_size = -1;
  second.db_block_size = -2;
  const ParameterDetail read = WriteAndRead<ParameterDetail>({first, second});
  EXPECT_EQ(read.audit_file_dest, "before");
  EXPECT_EQ(read.db_recovery_file_dest, "");
  EXPECT_EQ(read.db_recovery_file_dest_size, -1);
  EXPECT_EQ(read.spfile, "");
  EXPECT_EQ(read.db_name, "");
  EXPECT_EQ(read.db_unique_name, "");
  EXPECT_EQ(read.compatible, "");
  EXPECT_EQ(read.db_block_size, -2);
  EXPECT_EQ(read.db_files, 0);
  const ParameterDetail once = WriteAndRead<ParameterDetail>({first});
  EXPECT_EQ(once.audit_file_dest, first.audit_file_dest);
  EXPECT_EQ(once.db_recovery_file_dest_size, first.db_recovery_file_dest_size);
  EXPECT_EQ(once.compatible, "19.0.0");
  EXPECT_EQ(once.db_files, 200);
}

// ---- Environment pairs --------------------------------------------------------

TEST(EnvVarsTest, PairsReplaceTheCallersListInOrderWithDuplicates) {
  auto host = HostRun<int>("Env");
  ASSERT_NE(host, nullptr);
  const EnvVarPairs pairs = {{"ORA_SDTZ", "Europe/Berlin"},
                             {"A", ""},
                             {"ORA_SDTZ", "UTC"},
                             {"LONG", std::string(500, 'v')}};
  host->SetEnvVars(pairs);
  EnvVarPairs read = {{"old", "pair"}};
  ASSERT_TRUE(SharedMemoryAllocator<int>::GetEnvVars(host->name(), &read).ok());
  EXPECT_EQ(read, pairs);
  // The same for every result type.
  EnvVarPairs again;
  ASSERT_TRUE(SharedMemoryAllocator<std::vector<std::string>>::GetEnvVars(host->name(), &again)
                  .ok());
  EXPECT_EQ(again, pairs);
}

TEST(EnvVarsTest, EmptyVectorEmptiesTheCallersList) {
  auto host = HostRun<bool>("EnvEmpty");
  ASSERT_NE(host, nullptr);
  EnvVarPairs read = {{"old", "pair"}};
  ASSERT_TRUE(SharedMemoryAllocator<bool>::GetEnvVars(host->name(), &read).ok());
  EXPECT_TRUE(read.empty());
}

// ---- Missing objects and segments ------------------------------------------

template <typename T>
void ExpectMissingObjectReported(const T& value) {
  auto host = HostRun<T>("Missing");
  ASSERT_NE(host, nullptr);
  const std::string object = host->name() + SharedResult<T>::kSuffix;
  {
    bip::managed_shared_memory helper(bip::open_only, host->name().c_str());
    ASSERT_TRUE(helper.destroy<typename SharedResult<T>::Object>(object.c_str()));
  }
  QueryResult<T> result(host->name());
  try {
    result.WriteResultToSharedMemory(value);
    ADD_FAILURE() << "no error for the missing " << object;
  } catch (const SharedObjectMissingError& e) {
    EXPECT_EQ(e.object(), object);
    EXPECT_EQ(e.segment(), host->name());
    EXPECT_NE(std::string(e.what()).find(object), std::string::npos) << e.what();
  }
}

TEST(MissingObjectTest, WritersReportTheMissingResultObject) {
  ExpectMissingObjectReported<bool>(true);
  ExpectMissingObjectReported<int>(1);
  ExpectMissingObjectReported<std::string>("text");
  ExpectMissingObjectReported<std::vector<long>>({1});
  ExpectMissingObjectReported<std::vector<std::string>>({"a"});
  ExpectMissingObjectReported<ParameterDetail>(ParameterDetail());
  ExpectMissingObjectReported<std::vector<vxa::OracleBackupFileDetail>>({});
  ExpectMissingObjectReported<std::vector<BackupArchivelogDetail>>({BackupArchivelogDetail()});
}

TEST(MissingObjectTest, GetEnvVarsReportsTheMissingVectorAndKeepsTheList) {
  auto host = HostRun<int>("EnvMissing");
  ASSERT_NE(host, nullptr);
  const std::string segment = host->name() + "ENVVARS";
  const std::string object = host->name() + "EnvVarsVector";
  {
    bip::managed_shared_memory env(bip::open_only, segment.c_str());
    ASSERT_TRUE(env.destroy<IpcVector<SharedEnvVarsDetail>>(object.c_str()));
  }
  EnvVarPairs read = {{"kept", "pair"}};
  try {
    SharedMemoryAllocator<int>::GetEnvVars(host->name(), &read);
    ADD_FAILURE() << "no error for the missing " << object;
  } catch (const SharedObjectMissingError& e) {
    EXPECT_EQ(e.object(), object);
    EXPECT_EQ(e.segment(), segment);
  }
  EXPECT_EQ(read, (EnvVarPairs{{"kept", "pair"}}));
}

TEST(MissingSegmentTest, AbsentSegmentsThrowTheSegmentLayersError) {
  const std::string name = results_test::BaseName("Gone");
  EXPECT_THROW(QueryResult<int> result(name), bip::interprocess_exception);
  EnvVarPairs read;
  EXPECT_THROW(SharedMemoryAllocator<int>::GetEnvVars(name, &read), bip::interprocess_exception);
}

// ---- A result larger than its segment ----------------------------------------

// Backup-file rows as a row converter would read them from the cursor.
std::vector<vxa::OracleBackupFileDetail> BackupFilesFromRows(sql::Rows* rows) {
  std::vector<vxa::OracleBackupFileDetail> out;
  bool done = false;
  while (rows->Next(&done).ok() && !done) {
    std::unique_ptr<sql::ColumnValue> v[7];
    for (unsigned c = 0; c < 7; ++c) EXPECT_TRUE(rows->ColumnValueAt(c, &v[c]).ok());
    vxa::OracleBackupFileDetail r;
    r.name = v[0]->AsString();
    r.bytes = v[1]->AsInt64();
    r.status = v[2]->AsString();
    r.df_num = v[3]->AsInt64();
    r.checkpoint_scn = v[4]->AsInt64();
    r.checkpoint_time = v[5]->AsString();
    r.df_tablespace = v[6]->AsString();
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::vector<sql::ColumnValue>> BackupFileRows(int count) {
  std::vector<std::vector<sql::ColumnValue>> rows;
  for (int i = 0; i < count; ++i) {
    rows.push_back({sql::ColumnValue("/backup/ORCL/" + std::string(60, 'p') + std::to_string(i)),
                    sql::ColumnValue(int64_t{8192} * i), sql::ColumnValue(std::string("A")),
                    sql::ColumnValue(int64_t{i % 7}), sql::ColumnValue(int64_t{1000000} + i),
                    sql::ColumnValue(std::string("2026-12-19 10:00:00 +00:00")),
                    sql::ColumnValue(std::string("USERS"))});
  }
  return rows;
}

TEST(OverflowTest, RecordsThatFitStayAndTheRestIsReported) {
  results_test::FakeRows rows(BackupFileRows(2000));
  const auto source = BackupFilesFromRows(&rows);
  ASSERT_EQ(source.size(), 2000u);
  auto host = HostRun<std::vector<vxa::OracleBackupFileDetail>>("Overflow");
  ASSERT_NE(host, nullptr);
  {
    QueryResult<std::vector<vxa::OracleBackupFileDetail>> result(host->name());
    EXPECT_THROW(result.WriteResultToSharedMemory(source), bip::bad_alloc);
  }
  std::vector<vxa::OracleBackupFileDetail> read;
  ASSERT_TRUE(host->GetValue(&read).ok());
  ASSERT_GT(read.size(), 0u);
  ASSERT_LT(read.size(), source.size());
  for (size_t k = 0; k < read.size(); ++k) ASSERT_EQ(read[k], source[k]) << k;
}

TEST(OverflowTest, TextListThatDoesNotFitKeepsWhatFitted) {
  const std::vector<std::string> source(400, std::string(1000, 't'));
  auto host = HostRun<std::vector<std::string>>("OverflowTexts");
  ASSERT_NE(host, nullptr);
  {
    QueryResult<std::vector<std::string>> result(host->name());
    EXPECT_THROW(result.WriteResultToSharedMemory(source), bip::bad_alloc);
  }
  std::vector<std::string> read;
  ASSERT_TRUE(host->GetValue(&read).ok());
  EXPECT_GT(read.size(), 0u);
  EXPECT_LT(read.size(), source.size());
  for (const std::string& text : read) ASSERT_EQ(text, source[0]);
}

}  // namespace
}  // namespace oracle
