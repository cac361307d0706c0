// The row converters over a scripted cursor: each converter's column table
// (index to field, trimmed or as is, "yes"/"true" flags, enum texts, strtod,
// the 32-bit cut of inst_id), the scalar converters' first-row rule, the
// parameter names and numbers, and cursor errors ending the walk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql/oracle/helper/converters.h"
#include "sql/oracle/helper/record_converters.h"

namespace oracle {
namespace {

namespace cb = QueryResultCallback;
using V = sql::ColumnValue;

V S(const std::string& text) { return V(text); }
V I(int64_t value) { return V(value); }

// Rows scripted in memory; fails Next before row fail_next_row (1-based) or
// ColumnValueAt of column fail_column on row fail_row.
class FakeRows : public sql::Rows {
 public:
  explicit FakeRows(std::vector<std::vector<V>> rows) : rows_(std::move(rows)) {}
  int fail_row = 0;
  unsigned fail_column = 0;
  int fail_next_row = 0;
  int reads = 0;

  utils::Status GetColumnProperties(std::vector<sql::ColumnProperties>*) override {
    return utils::Status::OK();
  }
  utils::Status Next(bool* done) override {
    ++at_;
    if (at_ == fail_next_row) return utils::Status::FromGenericExcepshun("fetch failed");
    *done = at_ > static_cast<int>(rows_.size());
    return utils::Status::OK();
  }
  utils::Status ColumnValueAt(unsigned index, std::unique_ptr<V>* value) override {
    ++reads;
    if (at_ == fail_row && index == fail_column) {
      return utils::Status::FromGenericExcepshun("column failed");
    }
    *value = std::make_unique<V>(rows_.at(at_ - 1).at(index));
    return utils::Status::OK();
  }

 private:
  std::vector<std::vector<V>> rows_;
  int at_ = 0;
};

std::unique_ptr<sql::Rows> Rows(std::vector<std::vector<V>> rows) {
  return std::make_unique<FakeRows>(std::move(rows));
}

TEST(ScalarConverters, FirstRowOnlyAndNoRowLeavesInitialValue) {
  int integer = 0;
  ASSERT_TRUE(cb::GetSingleIntegerQueryResult(Rows({{I(4294967297)}, {I(7)}}), &integer).ok());
  EXPECT_EQ(integer, 1);
  integer = 0;
  ASSERT_TRUE(cb::GetSingleIntegerQueryResult(Rows({}), &integer).ok());
  EXPECT_EQ(integer, 0);

  std::string text;
  ASSERT_TRUE(cb::GetSingleStringQueryResult(Rows({{S("  ORCL \n")}, {S("X")}}), &text).ok());
  EXPECT_EQ(text, "ORCL");

  for (const auto& c : std::vector<std::pair<std::string, bool>>{
           {"TRUE", true}, {"True", true}, {"FALSE", false}, {"", false}, {" TRUE", false}}) {
    bool rac = false;
    ASSERT_TRUE(cb::CheckIfRacHostQueryResult(Rows({{S(c.first)}}), &rac).ok());
    EXPECT_EQ(rac, c.second) << c.first;
  }
  bool noop = false;
  ASSERT_TRUE(cb::NoopQueryResult(Rows({{S("row")}}), &noop).ok());
  EXPECT_TRUE(noop);
}

TEST(ScalarConverters, ParameterNamesAndNumbers) {
  ParameterDetail detail;
  ASSERT_TRUE(cb::GetParameterQueryResult(Rows({{S("db_block_size"), S(" 8192 ")},
                                                {S("db_name"), S("ORCL")},
                                                {S("other"), S("x")},
                                                {S("db_files"), S("200abc")},
                                                {S("db_recovery_file_dest_size"),
                                                 S("10737418240")}}),
                                          &detail)
                  .ok());
  EXPECT_EQ(detail.db_block_size, 8192);
  EXPECT_EQ(detail.db_name, "ORCL");
  EXPECT_EQ(detail.db_files, 200);
  EXPECT_EQ(detail.db_recovery_file_dest_size, 10737418240);
  EXPECT_EQ(detail.spfile, "");

  ParameterDetail untouched;
  untouched.db_name = "KEEP";
  for (const std::string bad : {"many", "99999999999"}) {
    utils::Status status = cb::GetParameterQueryResult(
        Rows({{S("db_name"), S("ORCL")}, {S("db_files"), S(bad)}}), &untouched);
    EXPECT_FALSE(status.ok()) << bad;
    EXPECT_THAT(status.ToString(), ::testing::HasSubstr("db_files")) << bad;
    EXPECT_EQ(untouched.db_name, "KEEP");
  }
}

TEST(TextListConverters, EmptyTextsKeptOnlyForTempfiles) {
  const auto rows = [] { return Rows({{S(" /a b ")}, {S(" \t ")}, {S("/a b")}}); };
  std::vector<std::string> temp, dest, dg;
  ASSERT_TRUE(cb::GetTempfileQueryResult(rows(), &temp).ok());
  ASSERT_TRUE(cb::GetArchiveDestQueryResult(rows(), &dest).ok());
  ASSERT_TRUE(cb::GetDataGuardConfigQueryResult(rows(), &dg).ok());
  EXPECT_EQ(temp, (std::vector<std::string>{"/a b", "", "/a b"}));
  EXPECT_EQ(dest, (std::vector<std::string>{"/a b", "/a b"}));
  EXPECT_EQ(dg, dest);
}

TEST(RecordConverters, CursorErrorsEndTheWalk) {
  auto fake = std::make_unique<FakeRows>(
      std::vector<std::vector<V>>{{S("a"), I(1), I(2)}, {S("b"), I(1), I(2)}, {S("c"), I(1), I(2)}});
  fake->fail_row = 3;
  fake->fail_column = 1;
  std::vector<vxa::OracleDatafileDetail> files;
  utils::Status status = cb::GetDatafileQueryResult(std::move(fake), &files);
  EXPECT_THAT(status.ToString(), ::testing::HasSubstr("column failed"));
  EXPECT_EQ(files.size(), 2u);

  auto first = std::make_unique<FakeRows>(std::vector<std::vector<V>>{{I(1)}});
  first->fail_next_row = 1;
  std::vector<long> ints;
  EXPECT_FALSE(cb::GetVectorIntegerQueryResult(std::move(first), &ints).ok());
  EXPECT_TRUE(ints.empty());
}

TEST(RecordConverters, DatabaseInstanceTablespaceIncarnation) {
  std::vector<vxa::OracleDatabase> dbs;
  ASSERT_TRUE(cb::GetAllDatabaseDetailQueryResult(
                  Rows({{I(42), S(" ORCL "), S(" ARCHIVELOG"), S("READ WRITE "), S(" PRIMARY "),
                         S(" Linux x86 64-bit "), I(4294967298), S(" CURRENT ")}}),
                  &dbs)
                  .ok());
  ASSERT_EQ(dbs.size(), 1u);
  EXPECT_EQ(dbs[0].dbid, 42);
  EXPECT_EQ(dbs[0].name, "ORCL");
  EXPECT_EQ(dbs[0].log_mode, "ARCHIVELOG");
  EXPECT_EQ(dbs[0].open_mode, "READ WRITE");
  EXPECT_EQ(dbs[0].database_role, "PRIMARY");
  EXPECT_EQ(dbs[0].platform_name, "Linux x86 64-bit");
  EXPECT_EQ(dbs[0].inst_id, 2);
  EXPECT_FALSE(dbs[0].is_cdb);
  EXPECT_EQ(dbs[0].controlfile_type, "CURRENT");

  std::vector<vxa::OracleDatabase> cdbs;
  ASSERT_TRUE(cb::GetAllDatabaseDetailCdbSupportedQueryResult(
                  Rows({{I(1), S("A"), S(""), S(""), S(""), S(""), I(-1), S("YES"), S("STANDBY")},
                        {I(2), S("B"), S(""), S(""), S(""), S(""), I(1), S(" YES"), S("")}}),
                  &cdbs)
                  .ok());
  ASSERT_EQ(cdbs.size(), 2u);
  EXPECT_EQ(cdbs[0].inst_id, -1);
  EXPECT_TRUE(cdbs[0].is_cdb);
  EXPECT_FALSE(cdbs[1].is_cdb);
  EXPECT_EQ(cdbs[0].controlfile_type, "STANDBY");

  std::vector<vxa::OracleInstance> instances;
  ASSERT_TRUE(cb::GetAllInstanceDetailQueryResult(
                  Rows({{S(" orcl1 "), S("db1 "), S("19.0.0.0.0"), S("OPEN"), S("PRIMARY_INSTANCE"),
                         S("ACTIVE"), I(1)}}),
                  &instances)
                  .ok());
  EXPECT_EQ(instances.at(0).instance_name, "orcl1");
  EXPECT_EQ(instances.at(0).host_name, "db1");
  EXPECT_EQ(instances.at(0).instance_role, "PRIMARY_INSTANCE");
  EXPECT_EQ(instances.at(0).database_status, "ACTIVE");
  EXPECT_EQ(instances.at(0).thread_num, 1);

  std::vector<vxa::OracleTablespace> spaces;
  ASSERT_TRUE(cb::GetAllTablespacesQueryResult(
                  Rows({{S(" USERS "), S(" Yes "), S("NO")}, {S("BIG"), S("no"), S("YES")}}),
                  &spaces)
                  .ok());
  EXPECT_EQ(spaces.at(0).name, "USERS");
  EXPECT_TRUE(spaces.at(0).included_in_database_backup);
  EXPECT_FALSE(spaces.at(0).is_bigfile);
  EXPECT_TRUE(spaces.at(1).is_bigfile);

  std::vector<vxa::OracleDatabaseIncarnationDetail> incarnations;
  ASSERT_TRUE(cb::GetDatabaseIncarnationQueryResult(
                  Rows({{I(2), I(99), I(1), S(" CURRENT ")}, {I(1), I(98), I(0), S("ZZZ")}}),
                  &incarnations)
                  .ok());
  EXPECT_EQ(incarnations.at(0).incarnation_id, 2);
  EXPECT_EQ(incarnations.at(0).resetlogs_id, 99);
  EXPECT_EQ(incarnations.at(0).prior_incarnation_id, 1);
  EXPECT_EQ(incarnations.at(0).incarnation_status, vxa::OracleDatabaseIncarnationStatus::CURRENT);
  EXPECT_EQ(incarnations.at(1).incarnation_status, vxa::OracleDatabaseIncarnationStatus::UNKNOWN);
}

TEST(RecordConverters, ArchivedLogs) {
  std::vector<vxa::OracleArchivedLogDetail> logs;
  ASSERT_TRUE(cb::GetArchivedLogQueryResult(
                  Rows({{I(7), S(" /arch/1_7.arc "), I(1), I(7), I(100), S(" 2024-01-01 "),
                         I(200), S("2024-01-02"), S(" YES "), S(" A "), I(3), S(" 12.5MB "),
                         I(555)},
                        {I(8), S(""), I(1), I(8), I(0), S(""), I(0), S(""), S("NO"), S("Q"),
                         I(0), S(""), I(0)}}),
                  &logs)
                  .ok());
  ASSERT_EQ(logs.size(), 2u);
  const auto& a = logs[0];
  EXPECT_EQ(a.recid, 7);
  EXPECT_EQ(a.name, "/arch/1_7.arc");
  EXPECT_EQ(a.thread_num, 1);
  EXPECT_EQ(a.sequence_num, 7);
  EXPECT_EQ(a.first_change_num, 100);
  EXPECT_EQ(a.first_time, "2024-01-01");
  EXPECT_EQ(a.next_change_num, 200);
  EXPECT_EQ(a.next_time, "2024-01-02");
  EXPECT_TRUE(a.deleted);
  EXPECT_EQ(a.status, vxa::OracleArchivedLogStatus::AVAILABLE);
  EXPECT_EQ(a.backup_count, 3);
  EXPECT_DOUBLE_EQ(a.archived_log_mb, 12.5);
  EXPECT_EQ(a.resetlogs_id, 555);
  EXPECT_FALSE(logs[1].deleted);
  EXPECT_EQ(logs[1].status, vxa::OracleArchivedLogStatus::UNKNOWN);
  EXPECT_DOUBLE_EQ(logs[1].archived_log_mb, 0.0);

  std::vector<vxa::OracleArchivedLogRange> ranges;
  ASSERT_TRUE(
      cb::GetArchivedLogRangesQueryResult(Rows({{I(5), I(2), I(10), I(20), I(300)}}), &ranges).ok());
  EXPECT_EQ(ranges.at(0).resetlogs_id, 5);
  EXPECT_EQ(ranges.at(0).thread_num, 2);
  EXPECT_EQ(ranges.at(0).min_sequence_num, 10);
  EXPECT_EQ(ranges.at(0).max_sequence_num, 20);
  EXPECT_EQ(ranges.at(0).archived_log_size_mb, 300);
  EXPECT_FALSE(ranges.at(0).__isset.archived_log_size_mb);

  std::vector<vxa::OracleSequenceNumRange> seq;
  ASSERT_TRUE(cb::GetSeqNumRangeForThreadQueryResult(Rows({{I(3), I(9)}}), &seq).ok());
  EXPECT_EQ(seq.at(0).min_sequence_num, 3);
  EXPECT_EQ(seq.at(0).max_sequence_num, 9);

  std::vector<long> ints;
  ASSERT_TRUE(cb::GetVectorIntegerQueryResult(Rows({{I(3)}, {I(1)}, {I(3)}}), &ints).ok());
  EXPECT_EQ(ints, (std::vector<long>{3, 1, 3}));
}

TEST(RecordConverters, RmanAndLongops) {
  std::vector<vxa::OracleRmanBackupJobDetail> jobs;
  ASSERT_TRUE(cb::GetRmanBackupJobQueryResult(
                  Rows({{I(11), S(" COMPLETED WITH WARNINGS "), S(" s "), S(" e "), S(" 1.5G ")}}),
                  &jobs)
                  .ok());
  EXPECT_EQ(jobs.at(0).session_key, 11);
  EXPECT_EQ(jobs.at(0).status, vxa::OracleRmanJobStatus::COMPLETED_WITH_WARNINGS);
  EXPECT_EQ(jobs.at(0).start_time, "s");
  EXPECT_EQ(jobs.at(0).end_time, "e");
  EXPECT_EQ(jobs.at(0).output_bytes_display, "1.5G");

  std::vector<vxa::OracleRmanStatusDetail> status;
  ASSERT_TRUE(cb::GetRmanStatusQueryResult(
                  Rows({{I(1), S(" RECURSIVE OPERATION "), S(" cmd "), S(" BACKUP "), S("FAILED"),
                         I(2), S(" t0 "), S(" t1 "), I(3), I(4), S(" yes "), S(" DB FULL "),
                         S(" SBT_TAPE "), I(5), I(6)}}),
                  &status)
                  .ok());
  const auto& r = status.at(0);
  EXPECT_EQ(r.session_id, 1);
  EXPECT_EQ(r.row_type, vxa::OracleRmanStatusRowType::RECURSIVE_OPERATION);
  EXPECT_EQ(r.command_id, "cmd");
  EXPECT_EQ(r.operation, "BACKUP");
  EXPECT_EQ(r.status, vxa::OracleRmanJobStatus::FAILED);
  EXPECT_EQ(r.mbytes_processed, 2);
  EXPECT_EQ(r.start_time, "t0");
  EXPECT_EQ(r.end_time, "t1");
  EXPECT_EQ(r.input_bytes, 3);
  EXPECT_EQ(r.output_bytes, 4);
  EXPECT_TRUE(r.optimized);
  EXPECT_EQ(r.object_type, "DB FULL");
  EXPECT_EQ(r.output_device_type, "SBT_TAPE");
  EXPECT_EQ(r.recid, 5);
  EXPECT_EQ(r.stamp, 6);

  std::vector<vxa::OracleRmanOperationStatus> ops;
  ASSERT_TRUE(cb::GetRmanOperationStatusQueryResult(Rows({{S(" RUNNING "), I(9)}}), &ops).ok());
  EXPECT_EQ(ops.at(0).status, vxa::OracleRmanJobStatus::RUNNING);
  EXPECT_EQ(ops.at(0).output_bytes, 9);

  std::vector<vxa::OracleSessionLongopsDetail> longops;
  ASSERT_TRUE(cb::GetSessionLongopsQueryResult(
                  Rows({{S(" RMAN "), I(1), I(2), S(" Blocks "), S(" a "), S(" b "), S(" c "),
                         I(3), I(4), S(" msg ")}}),
                  &longops)
                  .ok());
  const auto& l = longops.at(0);
  EXPECT_EQ(l.opname, " RMAN ");
  EXPECT_EQ(l.sofar, 1);
  EXPECT_EQ(l.total_work, 2);
  EXPECT_EQ(l.units, " Blocks ");
  EXPECT_EQ(l.start_time, " a ");
  EXPECT_EQ(l.last_update_time, " b ");
  EXPECT_EQ(l.timestamp, " c ");
  EXPECT_EQ(l.time_remaining, 3);
  EXPECT_EQ(l.elapsed_seconds, 4);
  EXPECT_EQ(l.message, " msg ");
}

TEST(RecordConverters, BackupPiecesArchivelogsAndIo) {
  std::vector<BackupPieceDetail> pieces;
  ASSERT_TRUE(cb::GetBackupPieceQueryResult(Rows({{I(10), I(20), S(" /bk/p1 ")}}), &pieces).ok());
  EXPECT_EQ(pieces.at(0).bs_key, 10);
  EXPECT_EQ(pieces.at(0).bp_key, 20);
  EXPECT_EQ(pieces.at(0).fname, "/bk/p1");

  std::vector<BackupArchivelogDetail> archivelogs;
  ASSERT_TRUE(cb::GetBackupArchivelogQueryResult(Rows({{I(30), I(40)}}), &archivelogs).ok());
  EXPECT_EQ(archivelogs.at(0).btype_key, 30);
  EXPECT_EQ(archivelogs.at(0).sequence_num, 40);

  std::vector<V> base = {I(1), S(" INPUT "), S(" FINISHED "), S(" /f "), I(2), I(3), I(4),
                         S(" 2024-01-01 00:00:00 "), S(" 2024-01-01 00:01:00 "), I(5), I(6),
                         I(7), I(8), I(9)};
  std::vector<V> async_row = base;
  for (int64_t v = 14; v < 20; ++v) async_row.push_back(I(v));
  std::vector<vxa::OracleBackupAsyncIoDetail> async;
  ASSERT_TRUE(cb::GetBackupAsyncIoQueryResult(Rows({async_row}), &async).ok());
  const auto& b = async.at(0).base_fields;
  EXPECT_EQ(b.sid, 1);
  EXPECT_EQ(b.type, " INPUT ");
  EXPECT_EQ(b.status, " FINISHED ");
  EXPECT_EQ(b.filename, " /f ");
  EXPECT_EQ(b.buffer_size, 2);
  EXPECT_EQ(b.buffer_count, 3);
  EXPECT_EQ(b.total_bytes, 4);
  EXPECT_EQ(b.open_time, " 2024-01-01 00:00:00 ");
  EXPECT_EQ(b.close_time, " 2024-01-01 00:01:00 ");
  EXPECT_EQ(b.elapsed_time, 5);
  EXPECT_EQ(b.max_open_files, 6);
  EXPECT_EQ(b.bytes, 7);
  EXPECT_EQ(b.effective_bytes_per_second, 8);
  EXPECT_EQ(b.io_count, 9);
  EXPECT_EQ(async.at(0).short_waits, 14);
  EXPECT_EQ(async.at(0).short_wait_time_total, 15);
  EXPECT_EQ(async.at(0).short_wait_time_max, 16);
  EXPECT_EQ(async.at(0).long_waits, 17);
  EXPECT_EQ(async.at(0).long_wait_time_total, 18);
  EXPECT_EQ(async.at(0).long_wait_time_max, 19);

  std::vector<V> sync_row = base;
  for (int64_t v = 14; v < 17; ++v) sync_row.push_back(I(v));
  std::vector<vxa::OracleBackupSyncIoDetail> sync;
  ASSERT_TRUE(cb::GetBackupSyncIoQueryResult(Rows({sync_row}), &sync).ok());
  EXPECT_EQ(sync.at(0).base_fields.io_count, 9);
  EXPECT_EQ(sync.at(0).io_time_total, 14);
  EXPECT_EQ(sync.at(0).io_time_max, 15);
  EXPECT_EQ(sync.at(0).discrete_bytes_per_second, 16);
}

TEST(RecordConverters, FilesAndRedoLogs) {
  std::vector<vxa::OracleDatafileDetail> files;
  ASSERT_TRUE(cb::GetDatafileQueryResult(Rows({{S(" /d/1.dbf "), I(100), I(1)}}), &files).ok());
  EXPECT_EQ(files.at(0).name, "/d/1.dbf");
  EXPECT_EQ(files.at(0).bytes, 100);
  EXPECT_EQ(files.at(0).file_num, 1);

  std::vector<vxa::OracleDatafileCopyDetail> copies;
  ASSERT_TRUE(cb::GetDatafileCopyQueryResult(Rows({{S(" /c "), I(2), I(300)}}), &copies).ok());
  EXPECT_EQ(copies.at(0).name, "/c");
  EXPECT_EQ(copies.at(0).file_num, 2);
  EXPECT_EQ(copies.at(0).checkpoint_scn, 300);

  std::vector<vxa::OracleControlfileDetail> controls;
  ASSERT_TRUE(cb::GetControlfileQueryResult(Rows({{S(" /ctl ")}}), &controls).ok());
  EXPECT_EQ(controls.at(0).name, "/ctl");

  std::vector<vxa::OracleBackupFileDetail> backups;
  ASSERT_TRUE(cb::GetBackupFileQueryResult(
                  Rows({{S(" /b "), I(1), S(" AVAILABLE "), I(2), I(3), S(" t "), S(" USERS ")}}),
                  &backups)
                  .ok());
  const auto& f = backups.at(0);
  EXPECT_EQ(f.name, "/b");
  EXPECT_EQ(f.bytes, 1);
  EXPECT_EQ(f.status, " AVAILABLE ");
  EXPECT_EQ(f.df_num, 2);
  EXPECT_EQ(f.checkpoint_scn, 3);
  EXPECT_EQ(f.checkpoint_time, " t ");
  EXPECT_EQ(f.df_tablespace, " USERS ");

  std::vector<vxa::OracleOnlineRedoLogDetail> redo;
  ASSERT_TRUE(cb::GetOnlineRedoLogDetailsQueryResult(Rows({{S(" /r/redo01.log ")}}), &redo).ok());
  EXPECT_EQ(redo.at(0).filepath, " /r/redo01.log ");
}

TEST(RecordConverters, AsmRecoveryAreaDbaFilesAndDnfs) {
  std::vector<vxa::OracleAsmDiskGroupDetail> groups;
  ASSERT_TRUE(cb::GetAsmDskGrpQueryResult(
                  Rows({{I(1), S(" DATA "), S(" MOUNTED "), I(10), I(20)}}), &groups)
                  .ok());
  EXPECT_EQ(groups.at(0).group_number, 1);
  EXPECT_EQ(groups.at(0).name, "DATA");
  EXPECT_EQ(groups.at(0).state, vxa::OracleAsmDiskGroupState::MOUNTED);
  EXPECT_EQ(groups.at(0).free_mb, 10);
  EXPECT_EQ(groups.at(0).total_mb, 20);

  std::vector<vxa::OracleRecoveryAreaUsage> usage;
  ASSERT_TRUE(cb::GetRecoveryAreaUsageQueryResult(Rows({{S(" ARCHIVED LOG "), I(4)}}), &usage).ok());
  EXPECT_EQ(usage.at(0).file_type, "ARCHIVED LOG");
  EXPECT_EQ(usage.at(0).number_of_files, 4);

  std::vector<vxa::OracleDbaDataFileDetail> dba_files;
  ASSERT_TRUE(
      cb::GetDbaDataFileQueryResult(Rows({{S(" /f1 "), I(5), S(" SYSTEM ")}}), &dba_files).ok());
  EXPECT_EQ(dba_files.at(0).file_name, "/f1");
  EXPECT_EQ(dba_files.at(0).file_id, 5);
  EXPECT_EQ(dba_files.at(0).tablespace_name, "SYSTEM");

  std::vector<vxa::OracleDbaTblSpaceDetail> dba_spaces;
  ASSERT_TRUE(cb::GetDbaTblspacesQueryResult(Rows({{S(" UNDOTBS1 "), S(" UNDO ")}}), &dba_spaces)
                  .ok());
  EXPECT_EQ(dba_spaces.at(0).tablespace_name, "UNDOTBS1");
  EXPECT_EQ(dba_spaces.at(0).contents, vxa::OracleDbaTblSpaceContents::UNDO);

  std::vector<DnfsMountDetail> mounts;
  ASSERT_TRUE(cb::GetDnfsQueryResult(Rows({{S(" nfs1 "), S(" /export ")}}), &mounts).ok());
  EXPECT_EQ(mounts.at(0).svrname, "nfs1");
  EXPECT_EQ(mounts.at(0).dirname, "/export");
}

}  // namespace
}  // namespace oracle
