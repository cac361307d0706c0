// Every one of the 25 record-vector writers: the host creates the empty
// vector, QueryResult writes 0, 1 and 3 source records into it, and the
// host's GetValue reads back what the host is meant to see: texts cut at a
// NUL, enums through their texts, the 32-bit fields narrowed, fields that
// do not travel at their defaults. Then the enum texts and the narrowing
// one value at a time.
#include <gtest/gtest.h>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "sql/oracle/results/query_result.h"
#include "sql/oracle/results/tests/result_test_kit.h"

namespace oracle {

// The plain host records have no comparison of their own.
bool operator==(const BackupPieceDetail& a, const BackupPieceDetail& b) {
  return a.bs_key == b.bs_key && a.bp_key == b.bp_key && a.fname == b.fname;
}
bool operator==(const BackupArchivelogDetail& a, const BackupArchivelogDetail& b) {
  return a.btype_key == b.btype_key && a.sequence_num == b.sequence_num;
}
bool operator==(const DnfsMountDetail& a, const DnfsMountDetail& b) {
  return a.svrname == b.svrname && a.dirname == b.dirname;
}

namespace {

using results_test::HostRun;

// Row 0 has short texts with a NUL inside (the host sees them cut) and zero
// or negative numbers; row 1 long texts (a block of their own in the
// segment) and large numbers.
std::string Text(int row, const std::string& tag, bool as_read) {
  if (row == 0) return as_read ? tag : tag + std::string("\0after-nul", 10);
  return "/u01/app/oracle/" + tag + "/" + std::string(48, 'x');
}
int64_t Num(int row, int k) { return row == 0 ? -k : (int64_t{1} << 40) + k; }
double Real(int row) { return row == 0 ? 0.0 : 12.34; }
bool Flag(int row, int k) { return (row + k) % 2 == 1; }
// Row 0 carries an enum value without a text; the host reads it as UNKNOWN.
template <typename E>
E Enum(int row, int valid, bool as_read) {
  if (row == 0) return static_cast<E>(as_read ? 0 : 9);
  return static_cast<E>(valid);
}

// Sample<R>::Make(row, as_read): the record the row converter hands over
// (as_read false), or what the host reads back from it (as_read true).
template <typename R>
struct Sample;

#define SAMPLE(R) \
  template <>     \
  struct Sample<R>

SAMPLE(vxa::OracleDatabase) {
  static vxa::OracleDatabase Make(int i, bool as_read) {
    vxa::OracleDatabase r;
    r.dbid = Num(i, 1);
    r.name = Text(i, "name", as_read);
    r.log_mode = Text(i, "log_mode", as_read);
    r.open_mode = Text(i, "open_mode", as_read);
    r.platform_name = Text(i, "platform", as_read);
    r.database_role = Text(i, "role", as_read);
    r.db_unique_name = Text(i, "unique", as_read);
    r.is_cdb = Flag(i, 0);
    r.controlfile_type = Text(i, "cftype", as_read);
    // 4294967301 keeps its low bits, 5; 2147483648 reads back negative.
    r.inst_id = as_read ? (i == 0 ? 5 : INT32_MIN) : (i == 0 ? 4294967301LL : 2147483648LL);
    if (!as_read) {  // none of these travel
      r.sid = "ORCL1";
      r.oracle_home = "/u01/home";
      r.is_cluster_database = r.is_rac_one_node = r.is_exadata = true;
      r.grid_home = "/u01/grid";
      r.grid_instance_sid = "+ASM1";
      r.oracle_instances.resize(2);
      r.oracle_tablespaces.resize(1);
      r.dg_db_unique_names = {"dg"};
      r.__set_log_archive_config("cfg");
      r.__set_datafiles_size_mb(1);
      r.__set_dba_segments_size_mb(2);
      r.__set_archived_log_size_mb(3);
    }
    return r;
  }
};
SAMPLE(vxa::OracleInstance) {
  static vxa::OracleInstance Make(int i, bool as_read) {
    vxa::OracleInstance r;
    r.instance_name = Text(i, "inst", as_read);
    r.host_name = Text(i, "host", as_read);
    r.version = Text(i, "version", as_read);
    r.status = Text(i, "status", as_read);
    r.instance_role = Text(i, "role", as_read);
    r.database_status = Text(i, "dbstatus", as_read);
    if (!as_read) {  // every instance arrives with thread_num 0, not current
      r.is_current_instance = true;
      r.thread_num = 7;
    }
    return r;
  }
};
SAMPLE(vxa::OracleTablespace) {
  static vxa::OracleTablespace Make(int i, bool as_read) {
    vxa::OracleTablespace r;
    r.name = Text(i, "ts", as_read);
    r.included_in_database_backup = Flag(i, 0);
    r.is_bigfile = Flag(i, 1);
    return r;
  }
};
SAMPLE(vxa::OracleDatabaseIncarnationDetail) {
  static vxa::OracleDatabaseIncarnationDetail Make(int i, bool as_read) {
    vxa::OracleDatabaseIncarnationDetail r;
    r.incarnation_id = Num(i, 1);
    r.resetlogs_id = Num(i, 2);
    r.prior_incarnation_id = Num(i, 0);
    r.incarnation_status =
        Enum<vxa::OracleDatabaseIncarnationStatus::type>(i, 3, as_read);
    return r;
  }
};
SAMPLE(vxa::OracleDbaTblSpaceDetail) {
  static vxa::OracleDbaTblSpaceDetail Make(int i, bool as_read) {
    vxa::OracleDbaTblSpaceDetail r;
    r.tablespace_name = Text(i, "ts", as_read);
    r.contents = Enum<vxa::OracleDbaTblSpaceContents::type>(i, 2, as_read);
    return r;
  }
};
SAMPLE(vxa::OracleDbaDataFileDetail) {
  static vxa::OracleDbaDataFileDetail Make(int i, bool as_read) {
    vxa::OracleDbaDataFileDetail r;
    r.file_name = Text(i, "file", as_read);
    r.file_id = Num(i, 3);
    r.tablespace_name = Text(i, "ts", as_read);
    return r;
  }
};
SAMPLE(vxa::OracleRmanBackupJobDetail) {
  static vxa::OracleRmanBackupJobDetail Make(int i, bool as_read) {
    vxa::OracleRmanBackupJobDetail r;
    r.session_key = Num(i, 1);
    r.status = Enum<vxa::OracleRmanJobStatus::type>(i, 5, as_read);
    r.start_time = Text(i, "start", as_read);
    r.end_time = Text(i, "end", as_read);
    r.output_bytes_display = Text(i, "10G", as_read);
    return r;
  }
};
SAMPLE(vxa::OracleRmanStatusDetail) {
  static vxa::OracleRmanStatusDetail Make(int i, bool as_read) {
    vxa::OracleRmanStatusDetail r;
    r.session_id = Num(i, 1);
    r.row_type = Enum<vxa::OracleRmanStatusRowType::type>(i, 3, as_read);
    r.command_id = Text(i, "cmd", as_read);
    r.operation = Text(i, "op", as_read);
    r.status = Enum<vxa::OracleRmanJobStatus::type>(i, 7, as_read);
    r.mbytes_processed = Num(i, 2);
    r.start_time = Text(i, "start", as_read);
    r.end_time = Text(i, "end", as_read);
    r.input_bytes = Num(i, 3);
    r.output_bytes = Num(i, 4);
    r.optimized = Flag(i, 0);
    r.object_type = Text(i, "obj", as_read);
    r.output_device_type = Text(i, "SBT_TAPE", as_read);
    r.recid = Num(i, 5);
    r.stamp = Num(i, 6);
    return r;
  }
};
SAMPLE(vxa::OracleRmanOperationStatus) {
  static vxa::OracleRmanOperationStatus Make(int i, bool as_read) {
    vxa::OracleRmanOperationStatus r;
    r.status = Enum<vxa::OracleRmanJobStatus::type>(i, 1, as_read);
    r.output_bytes = Num(i, 1);
    return r;
  }
};
SAMPLE(BackupPieceDetail) {
  static BackupPieceDetail Make(int i, bool as_read) {
    BackupPieceDetail r;
    r.bs_key = Num(i, 1);
    r.bp_key = Num(i, 2);
    r.fname = Text(i, "piece", as_read);
    return r;
  }
};
SAMPLE(BackupArchivelogDetail) {
  static BackupArchivelogDetail Make(int i, bool) {
    BackupArchivelogDetail r;
    r.btype_key = Num(i, 1);
    r.sequence_num = Num(i, 0);
    return r;
  }
};
SAMPLE(vxa::OracleBackupFileDetail) {
  static vxa::OracleBackupFileDetail Make(int i, bool as_read) {
    vxa::OracleBackupFileDetail r;
    r.name = Text(i, "bf", as_read);
    r.bytes = Num(i, 1);
    r.status = Text(i, "AVAILABLE", as_read);
    r.df_num = Num(i, 2);
    r.checkpoint_scn = Num(i, 0);
    r.checkpoint_time = Text(i, "ckp", as_read);
    r.df_tablespace = Text(i, "USERS", as_read);
    return r;
  }
};
SAMPLE(vxa::OracleSessionLongopsDetail) {
  static vxa::OracleSessionLongopsDetail Make(int i, bool as_read) {
    vxa::OracleSessionLongopsDetail r;
    r.opname = Text(i, "RMAN", as_read);
    r.sofar = Num(i, 1);
    r.total_work = Num(i, 2);
    r.units = Text(i, "Blocks", as_read);
    r.start_time = Text(i, "start", as_read);
    r.last_update_time = Text(i, "update", as_read);
    r.timestamp = Text(i, "stamp", as_read);
    r.time_remaining = Num(i, 0);
    r.elapsed_seconds = Num(i, 3);
    r.message = Text(i, "message", as_read);
    return r;
  }
};
SAMPLE(vxa::OracleArchivedLogDetail) {
  static vxa::OracleArchivedLogDetail Make(int i, bool as_read) {
    vxa::OracleArchivedLogDetail r;
    r.recid = Num(i, 1);
    r.name = Text(i, "arch", as_read);
    r.thread_num = Num(i, 0);
    r.sequence_num = Num(i, 2);
    r.first_change_num = Num(i, 3);
    r.first_time = Text(i, "first", as_read);
    r.next_change_num = Num(i, 4);
    r.next_time = Text(i, "next", as_read);
    r.deleted = Flag(i, 0);
    r.status = Enum<vxa::OracleArchivedLogStatus::type>(i, 4, as_read);
    r.backup_count = Num(i, 5);
    r.archived_log_mb = Real(i);
    r.resetlogs_id = Num(i, 6);
    return r;
  }
};
SAMPLE(vxa::OracleArchivedLogRange) {
  static vxa::OracleArchivedLogRange Make(int i, bool as_read) {
    vxa::OracleArchivedLogRange r;
    r.resetlogs_id = Num(i, 1);
    r.thread_num = Num(i, 0);
    r.min_sequence_num = Num(i, 2);
    r.max_sequence_num = Num(i, 3);
    // Written whatever its set flag; read back with the flag clear.
    const int64_t size = i == 0 ? 4294967301LL : 2147483648LL;
    if (as_read) {
      r.archived_log_size_mb = i == 0 ? 5 : INT32_MIN;
    } else if (i == 0) {
      r.archived_log_size_mb = size;
    } else {
      r.__set_archived_log_size_mb(size);
    }
    return r;
  }
};
SAMPLE(vxa::OracleSequenceNumRange) {
  static vxa::OracleSequenceNumRange Make(int i, bool) {
    vxa::OracleSequenceNumRange r;
    r.min_sequence_num = Num(i, 0);
    r.max_sequence_num = Num(i, 1);
    return r;
  }
};
SAMPLE(vxa::OracleOnlineRedoLogDetail) {
  static vxa::OracleOnlineRedoLogDetail Make(int i, bool as_read) {
    vxa::OracleOnlineRedoLogDetail r;
    r.filepath = Text(i, "redo", as_read);
    return r;
  }
};
vxa::OracleBackupIoBase IoBase(int i, bool as_read) {
  vxa::OracleBackupIoBase b;
  b.sid = Num(i, 1);
  b.type = Text(i, "INPUT", as_read);
  b.status = Text(i, "FINISHED", as_read);
  b.filename = Text(i, "io", as_read);
  b.buffer_size = Num(i, 2);
  b.buffer_count = Num(i, 3);
  b.total_bytes = Num(i, 4);
  b.open_time = Text(i, "open", as_read);
  b.close_time = Text(i, "close", as_read);
  b.elapsed_time = Num(i, 5);
  b.max_open_files = Num(i, 6);
  b.bytes = Num(i, 7);
  b.effective_bytes_per_second = Num(i, 8);
  b.io_count = Num(i, 0);
  return b;
}
SAMPLE(vxa::OracleBackupAsyncIoDetail) {
  static vxa::OracleBackupAsyncIoDetail Make(int i, bool as_read) {
    vxa::OracleBackupAsyncIoDetail r;
    r.base_fields = IoBase(i, as_read);
    r.short_waits = Num(i, 11);
    r.short_wait_time_total = Num(i, 12);
    r.short_wait_time_max = Num(i, 13);
    r.long_waits = Num(i, 14);
    r.long_wait_time_total = Num(i, 15);
    r.long_wait_time_max = Num(i, 16);
    return r;
  }
};
SAMPLE(vxa::OracleBackupSyncIoDetail) {
  static vxa::OracleBackupSyncIoDetail Make(int i, bool as_read) {
    vxa::OracleBackupSyncIoDetail r;
    r.base_fields = IoBase(i, as_read);
    r.io_time_total = Num(i, 21);
    r.io_time_max = Num(i, 22);
    r.discrete_bytes_per_second = Num(i, 23);
    return r;
  }
};
SAMPLE(vxa::OracleDatafileDetail) {
  static vxa::OracleDatafileDetail Make(int i, bool as_read) {
    vxa::OracleDatafileDetail r;
    r.name = Text(i, "df", as_read);
    r.bytes = Num(i, 1);
    r.file_num = Num(i, 2);
    return r;
  }
};
SAMPLE(vxa::OracleDatafileCopyDetail) {
  static vxa::OracleDatafileCopyDetail Make(int i, bool as_read) {
    vxa::OracleDatafileCopyDetail r;
    r.name = Text(i, "copy", as_read);
    r.file_num = Num(i, 1);
    r.checkpoint_scn = Num(i, 0);
    return r;
  }
};
SAMPLE(vxa::OracleControlfileDetail) {
  static vxa::OracleControlfileDetail Make(int i, bool as_read) {
    vxa::OracleControlfileDetail r;
    r.name = Text(i, "control", as_read);
    return r;
  }
};
SAMPLE(vxa::OracleAsmDiskGroupDetail) {
  static vxa::OracleAsmDiskGroupDetail Make(int i, bool as_read) {
    vxa::OracleAsmDiskGroupDetail r;
    r.group_number = Num(i, 1);
    r.name = Text(i, "DATA", as_read);
    r.state = Enum<vxa::OracleAsmDiskGroupState::type>(i, 4, as_read);
    r.free_mb = Num(i, 2);
    r.total_mb = Num(i, 3);
    return r;
  }
};
SAMPLE(vxa::OracleRecoveryAreaUsage) {
  static vxa::OracleRecoveryAreaUsage Make(int i, bool as_read) {
    vxa::OracleRecoveryAreaUsage r;
    r.file_type = Text(i, "ARCHIVED LOG", as_read);
    r.number_of_files = Num(i, 1);
    return r;
  }
};
SAMPLE(DnfsMountDetail) {
  static DnfsMountDetail Make(int i, bool as_read) {
    DnfsMountDetail r;
    r.svrname = Text(i, "filer", as_read);
    r.dirname = Text(i, "export", as_read);
    return r;
  }
};

#undef SAMPLE

// Equal as the host reads them; an optional field's value counts even
// with its set flag clear.
template <typename R>
bool SameAsRead(const R& a, const R& b) {
  return a == b;
}
template <>
bool SameAsRead(const vxa::OracleArchivedLogRange& a, const vxa::OracleArchivedLogRange& b) {
  return a == b && a.archived_log_size_mb == b.archived_log_size_mb;
}

// Writes records through a QueryResult of the run and reads them back as
// the host does.
template <typename R>
std::vector<R> WriteAndRead(const std::vector<R>& records) {
  auto host = HostRun<std::vector<R>>("Records");
  if (host == nullptr) return {};
  {
    QueryResult<std::vector<R>> result(host->name());
    result.WriteResultToSharedMemory(records);
  }
  std::vector<R> read(1);
  EXPECT_TRUE(host->GetValue(&read).ok());
  return read;
}

template <typename R>
class RecordWriterTest : public ::testing::Test {};

using RecordTypes = ::testing::Types<
    vxa::OracleDatabase, vxa::OracleInstance, vxa::OracleTablespace,
    vxa::OracleDatabaseIncarnationDetail, vxa::OracleDbaTblSpaceDetail,
    vxa::OracleDbaDataFileDetail, vxa::OracleRmanBackupJobDetail, vxa::OracleRmanStatusDetail,
    vxa::OracleRmanOperationStatus, BackupPieceDetail, BackupArchivelogDetail,
    vxa::OracleBackupFileDetail, vxa::OracleSessionLongopsDetail, vxa::OracleArchivedLogDetail,
    vxa::OracleArchivedLogRange, vxa::OracleSequenceNumRange, vxa::OracleOnlineRedoLogDetail,
    vxa::OracleBackupAsyncIoDetail, vxa::OracleBackupSyncIoDetail, vxa::OracleDatafileDetail,
    vxa::OracleDatafileCopyDetail, vxa::OracleControlfileDetail, vxa::OracleAsmDiskGroupDetail,
    vxa::OracleRecoveryAreaUsage, DnfsMountDetail>;
TYPED_TEST_SUITE(RecordWriterTest, RecordTypes);

TYPED_TEST(RecordWriterTest, ZeroOneAndThreeRecordsComeBackInOrder) {
  using R = TypeParam;
  // Three records: row 0, row 1 and a duplicate of row 1, which stays a
  // record of its own.
  for (const std::vector<int>& rows : {std::vector<int>{}, {1}, {0, 1, 1}}) {
    std::vector<R> source, expected;
    for (int i : rows) {
      source.push_back(Sample<R>::Make(i, false));
      expected.push_back(Sample<R>::Make(i, true));
    }
    const std::vector<R> read = WriteAndRead(source);
    ASSERT_EQ(read.size(), expected.size());
    for (size_t k = 0; k < read.size(); ++k) {
      EXPECT_TRUE(SameAsRead(read[k], expected[k])) << "record " << k << " of " << rows.size();
    }
  }
}

TYPED_TEST(RecordWriterTest, DefaultRecordArrivesAsTheDefault) {
  using R = TypeParam;
  const std::vector<R> read = WriteAndRead(std::vector<R>(1));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_TRUE(SameAsRead(read[0], R()));
}

TYPED_TEST(RecordWriterTest, SecondWriteAppendsASecondCopy) {
  using R = TypeParam;
  auto host = HostRun<std::vector<R>>("Twice");
  ASSERT_NE(host, nullptr);
  const std::vector<R> source = {Sample<R>::Make(1, false)};
  {
    QueryResult<std::vector<R>> result(host->name());
    result.WriteResultToSharedMemory(source);
    result.WriteResultToSharedMemory(source);
  }
  std::vector<R> read;
  ASSERT_TRUE(host->GetValue(&read).ok());
  ASSERT_EQ(read.size(), 2u);
  EXPECT_TRUE(SameAsRead(read[1], Sample<R>::Make(1, true)));
}

// ---- Enum texts and narrowing, value by value -------------------------------

// Writes one record per value of -1..9 into the field that set fills and
// checks what the host reads back (values outside 1..max read as 0) and,
// for the values given in texts, the text the segment holds.
template <typename R, typename Shared, typename Set, typename Get, typename StoredText>
void CheckEnumField(int max, Set set, Get get, StoredText stored,
                    const std::vector<std::pair<int, std::string>>& texts) {
  std::vector<R> source;
  for (int v = -1; v <= 9; ++v) {
    R r;
    set(&r, v);
    source.push_back(r);
  }
  auto host = HostRun<std::vector<R>>("Enum");
  ASSERT_NE(host, nullptr);
  {
    QueryResult<std::vector<R>> result(host->name());
    result.WriteResultToSharedMemory(source);
  }
  {
    boost::interprocess::managed_shared_memory helper(boost::interprocess::open_only,
                                                      host->name().c_str());
    const auto* rows = results_test::HelperView<std::vector<R>>(helper, host->name());
    ASSERT_NE(rows, nullptr);
    for (const auto& [value, text] : texts) {
      EXPECT_EQ(std::string(stored((*rows)[value + 1]).c_str()), text) << "value " << value;
    }
  }
  std::vector<R> read;
  ASSERT_TRUE(host->GetValue(&read).ok());
  ASSERT_EQ(read.size(), source.size());
  for (int v = -1; v <= 9; ++v) {
    EXPECT_EQ(static_cast<int>(get(read[v + 1])), (v >= 1 && v <= max) ? v : 0) << "value " << v;
  }
}

TEST(RecordEnumTest, EveryEnumTravelsAsItsTextAndComesBack) {
  CheckEnumField<vxa::OracleDatabaseIncarnationDetail, SharedDatabaseIncarnationDetail>(
      3,
      [](auto* r, int v) {
        r->incarnation_status = static_cast<vxa::OracleDatabaseIncarnationStatus::type>(v);
      },
      [](const auto& r) { return r.incarnation_status; },
      [](const auto& s) -> const IpcString& { return s.incarnation_status; },
      {{0, "UNKNOWN"}, {1, "CURRENT"}, {2, "PARENT"}, {3, "ORPHAN"}, {4, "UNKNOWN"}});
  CheckEnumField<vxa::OracleDbaTblSpaceDetail, SharedDbaTblSpaceDetail>(
      3, [](auto* r, int v) { r->contents = static_cast<vxa::OracleDbaTblSpaceContents::type>(v); },
      [](const auto& r) { return r.contents; },
      [](const auto& s) -> const IpcString& { return s.contents; },
      {{1, "UNDO"}, {2, "PERMANENT"}, {3, "TEMPORARY"}, {-1, "UNKNOWN"}});
  CheckEnumField<vxa::OracleRmanBackupJobDetail, SharedRmanBackupJobDetail>(
      7, [](auto* r, int v) { r->status = static_cast<vxa::OracleRmanJobStatus::type>(v); },
      [](const auto& r) { return r.status; },
      [](const auto& s) -> const IpcString& { return s.status; },
      {{2, "RUNNING WITH WARNINGS"}, {6, "COMPLETED WITH ERRORS"}, {7, "FAILED"}, {8, "UNKNOWN"}});
  CheckEnumField<vxa::OracleRmanStatusDetail, SharedRmanStatusDetail>(
      3, [](auto* r, int v) { r->row_type = static_cast<vxa::OracleRmanStatusRowType::type>(v); },
      [](const auto& r) { return r.row_type; },
      [](const auto& s) -> const IpcString& { return s.row_type; },
      {{3, "RECURSIVE OPERATION"}, {1, "SESSION"}, {0, "UNKNOWN"}});
  CheckEnumField<vxa::OracleRmanStatusDetail, SharedRmanStatusDetail>(
      7, [](auto* r, int v) { r->status = static_cast<vxa::OracleRmanJobStatus::type>(v); },
      [](const auto& r) { return r.status; },
      [](const auto& s) -> const IpcString& { return s.status; },
      {{5, "COMPLETED WITH WARNINGS"}, {3, "RUNNING WITH ERRORS"}});
  CheckEnumField<vxa::OracleRmanOperationStatus, SharedRmanOperationStatus>(
      7, [](auto* r, int v) { r->status = static_cast<vxa::OracleRmanJobStatus::type>(v); },
      [](const auto& r) { return r.status; },
      [](const auto& s) -> const IpcString& { return s.status; }, {{4, "COMPLETED"}});
  CheckEnumField<vxa::OracleArchivedLogDetail, SharedArchivedLogDetail>(
      4, [](auto* r, int v) { r->status = static_cast<vxa::OracleArchivedLogStatus::type>(v); },
      [](const auto& r) { return r.status; },
      [](const auto& s) -> const IpcString& { return s.status; },
      {{0, "N"}, {1, "A"}, {2, "D"}, {3, "U"}, {4, "X"}, {5, "N"}});
  CheckEnumField<vxa::OracleAsmDiskGroupDetail, SharedOracleAsmDiskGroupDetail>(
      4, [](auto* r, int v) { r->state = static_cast<vxa::OracleAsmDiskGroupState::type>(v); },
      [](const auto& r) { return r.state; },
      [](const auto& s) -> const IpcString& { return s.state; },
      {{1, "CONNECTED"}, {2, "BROKEN"}, {3, "DISMOUNTED"}, {4, "MOUNTED"}, {9, "UNKNOWN"}});
}

TEST(RecordNarrowingTest, InstIdAndRangeSizeKeepTheirLow32Bits) {
  const struct {
    int64_t written;
    int64_t read;
  } cases[] = {{1, 1},
               {-1, -1},
               {0, 0},
               {2147483647LL, 2147483647LL},
               {2147483648LL, -2147483648LL},
               {4294967301LL, 5},
               {INT64_MIN, 0}};
  std::vector<vxa::OracleDatabase> databases;
  std::vector<vxa::OracleArchivedLogRange> ranges;
  for (const auto& c : cases) {
    databases.emplace_back();
    databases.back().inst_id = c.written;
    ranges.emplace_back();
    ranges.back().__set_archived_log_size_mb(c.written);
  }
  const auto databases_read = WriteAndRead(databases);
  const auto ranges_read = WriteAndRead(ranges);
  ASSERT_EQ(databases_read.size(), std::size(cases));
  ASSERT_EQ(ranges_read.size(), std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k) {
    EXPECT_EQ(databases_read[k].inst_id, cases[k].read) << cases[k].written;
    EXPECT_EQ(ranges_read[k].archived_log_size_mb, cases[k].read) << cases[k].written;
  }
}

}  // namespace
}  // namespace oracle
