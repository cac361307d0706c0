// Every one of the 31 result types: the host constructs the empty object,
// a stand-in for ora_helper fills it through its own mapping of the result
// segment, and GetValue gives back the helper's values; results that point
// outside the mapping are refused.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vxa/oracle/channel/shared_memory_allocator.h"
#include "vxa/oracle/channel/tests/segment_test_util.h"

namespace oracle {
namespace {

namespace bip = boost::interprocess;
using testing_util::CurrentUserName;
using testing_util::TestBaseName;

// Long enough to leave the strings' inline buffer, so each has a block of
// its own in the segment.
std::string Long(const std::string& what, int row) {
  // Long("cmd", 1) is "cmd-", forty x and "-1", 46 characters in all. The row number at the end
  // makes the texts of rows 0 and 1 differ, so a mix-up between rows shows.
  return what + "-" + std::string(40, 'x') + "-" + std::to_string(row);
}

// A record sample: Fill writes row i of the helper's result, Expect checks
// the host record made from it. Rows 1 and 2 are written equal.
template <typename Host>
struct Row;

// The primary template has no body, so a record type without a ROW block fails to compile as soon
// as Sample uses it. The macro takes one argument, which rules out host types with a comma in
// their name.
#define ROW(HOST) template <> struct Row<HOST>

ROW(vxa::OracleSequenceNumRange) {
  static void Fill(int i, SharedSequenceNumRangeDetail* s) {
    s->min_sequence_num = 10 + i;
    // Values at the top of the 64-bit range reveal a field that is narrowed or passed through a
    // floating-point type on the way.
    s->max_sequence_num = INT64_MAX - i;
  }
  static void Expect(int i, const vxa::OracleSequenceNumRange& h) {
    EXPECT_EQ(h.min_sequence_num, 10 + i);
    EXPECT_EQ(h.max_sequence_num, INT64_MAX - i);
  }
};
ROW(vxa::OracleArchivedLogRange) {
  static void Fill(int i, SharedArchivedLogRange* s) {
    s->resetlogs_id = 1000 + i;
    s->thread_num = i;
    s->min_sequence_num = -5;
    // 1 << 40 is 1099511627776, which a 32-bit field could not hold; together with the -5 above it
    // checks width and sign.
    s->max_sequence_num = 1LL << 40;
    // The helper keeps the low 32 bits of 2147483648 and of 2147483647.
    s->archived_log_size_mb = static_cast<int32_t>(i == 0 ? 2147483648LL : 2147483647LL);
  }
  static void Expect(int i, const vxa::OracleArchivedLogRange& h) {
    EXPECT_EQ(h.resetlogs_id, 1000 + i);
    EXPECT_EQ(h.thread_num, i);
    EXPECT_EQ(h.min_sequence_num, -5);
    EXPECT_EQ(h.max_sequence_num, 1LL << 40);
    // In row 0 the cast turns 2147483648 into -2147483648, and the host widens that with its sign.
    // In row 1 2147483647 fits and arrives unchanged.
    EXPECT_EQ(h.archived_log_size_mb, i == 0 ? -2147483648LL : 2147483647LL);
    // The value is copied without raising its presence flag, so code that looks at the flag will
    // treat the field as absent.
    EXPECT_FALSE(h.__isset.archived_log_size_mb);
  }
};
ROW(BackupArchivelogDetail) {
  static void Fill(int i, SharedBackupArchivelogDetail* s) {
    s->btype_key = 7 + i;
    // Gives 0 for row 0 and -1 for the other two, so a sign lost in transfer would show.
    s->sequence_num = -i;
  }
  static void Expect(int i, const BackupArchivelogDetail& h) {
    EXPECT_EQ(h.btype_key, 7 + i);
    EXPECT_EQ(h.sequence_num, -i);
  }
};
ROW(BackupPieceDetail) {
  static void Fill(int i, SharedBackupPieceDetail* s) {
    s->bs_key = i;
    // Twice the first key, so that rows with i = 1 carry 1 and 2 and exchanged keys are noticed;
    // in row 0 both are 0.
    s->bp_key = 2 * i;
    s->fname = Long("/backup/piece", i).c_str();
  }
  static void Expect(int i, const BackupPieceDetail& h) {
    EXPECT_EQ(h.bs_key, i);
    EXPECT_EQ(h.bp_key, 2 * i);
    EXPECT_EQ(h.fname, Long("/backup/piece", i));
  }
};
ROW(DnfsMountDetail) {
  static void Fill(int i, SharedDnfsMountDetail* s) {
    s->svrname = Long("server", i).c_str();
    // A short text kept inside the string object sits next to a long one with its own block, so
    // one record exercises both forms.
    s->dirname = "/x";
  }
  static void Expect(int i, const DnfsMountDetail& h) {
    EXPECT_EQ(h.svrname, Long("server", i));
    EXPECT_EQ(h.dirname, "/x");
  }
};
ROW(vxa::OracleTablespace) {
  static void Fill(int i, SharedOracleTablespace* s) {
    s->name = Long("SYSAUX", i).c_str();
    // The two flags are opposites in each row, false and true for row 0 and true and false for the
    // others. Exchanging them fails in any row.
    s->included_in_database_backup = i != 0;
    s->is_bigfile = i == 0;
  }
  static void Expect(int i, const vxa::OracleTablespace& h) {
    EXPECT_EQ(h.name, Long("SYSAUX", i));
    EXPECT_EQ(h.included_in_database_backup, i != 0);
    EXPECT_EQ(h.is_bigfile, i == 0);
  }
};
ROW(vxa::OracleOnlineRedoLogDetail) {
  static void Fill(int i, SharedOnlineRedoLogDetail* s) { s->filepath = Long("/redo", i).c_str(); }
  static void Expect(int i, const vxa::OracleOnlineRedoLogDetail& h) {
    // A record with a single text still goes through the row path, and its long path requires a
    // block in the segment.
    EXPECT_EQ(h.filepath, Long("/redo", i));
  }
};
ROW(vxa::OracleControlfileDetail) {
  static void Fill(int i, SharedControlfileDetail* s) { s->name = Long("/ctl", i).c_str(); }
  static void Expect(int i, const vxa::OracleControlfileDetail& h) {
    EXPECT_EQ(h.name, Long("/ctl", i));
  }
};
ROW(vxa::OracleRmanOperationStatus) {
  static void Fill(int i, SharedRmanOperationStatus* s) {
    // Status text becomes an enum value by exact spelling: the upper-case text with spaces is
    // recognised, while lower-case "completed" falls back to UNKNOWN instead of failing the read.
    s->status = i == 0 ? "COMPLETED WITH WARNINGS" : "completed";
    // Row 0 gets 1073741824 and the others 2147483648, one more than a signed 32-bit number can
    // hold.
    s->output_bytes = 1LL << (30 + i);
  }
  static void Expect(int i, const vxa::OracleRmanOperationStatus& h) {
    EXPECT_EQ(h.status, i == 0 ? vxa::OracleRmanJobStatus::COMPLETED_WITH_WARNINGS
                               : vxa::OracleRmanJobStatus::UNKNOWN);
    EXPECT_EQ(h.output_bytes, 1LL << (30 + i));
  }
};
ROW(vxa::OracleDatabaseIncarnationDetail) {
  static void Fill(int i, SharedDatabaseIncarnationDetail* s) {
    s->incarnation_id = i + 1;
    s->resetlogs_id = 99;
    // Row 0 is incarnation 1 with prior 0, and the later rows are incarnation 2 with prior 1. The
    // two ids differ in each row, so an exchange is caught.
    s->prior_incarnation_id = i;
    s->incarnation_status = i == 0 ? "PARENT" : "CURRENT";
  }
  static void Expect(int i, const vxa::OracleDatabaseIncarnationDetail& h) {
    EXPECT_EQ(h.incarnation_id, i + 1);
    EXPECT_EQ(h.resetlogs_id, 99);
    EXPECT_EQ(h.prior_incarnation_id, i);
    EXPECT_EQ(h.incarnation_status, i == 0 ? vxa::OracleDatabaseIncarnationStatus::PARENT
                                           : vxa::OracleDatabaseIncarnationStatus::CURRENT);
  }
};
ROW(vxa::OracleDatafileDetail) {
  static void Fill(int i, SharedDatafileDetail* s) {
    s->name = Long("/u01/system01.dbf", i).c_str();
    // 1 << 33 is 8589934592; cut to 32 bits it would become 0.
    s->bytes = 1LL << 33;
    s->file_num = i + 1;
  }
  static void Expect(int i, const vxa::OracleDatafileDetail& h) {
    EXPECT_EQ(h.name, Long("/u01/system01.dbf", i));
    EXPECT_EQ(h.bytes, 1LL << 33);
    EXPECT_EQ(h.file_num, i + 1);
  }
};
ROW(vxa::OracleDatafileCopyDetail) {
  static void Fill(int i, SharedDatafileCopyDetail* s) {
    s->name = Long("/copy", i).c_str();
    s->file_num = i;
    // Needs more than 32 bits, so a narrowed change number would not compare equal.
    s->checkpoint_scn = 123456789012LL;
  }
  static void Expect(int i, const vxa::OracleDatafileCopyDetail& h) {
    EXPECT_EQ(h.name, Long("/copy", i));
    EXPECT_EQ(h.file_num, i);
    EXPECT_EQ(h.checkpoint_scn, 123456789012LL);
  }
};
ROW(vxa::OracleRecoveryAreaUsage) {
  static void Fill(int i, SharedOracleRecoveryAreaUsage* s) {
    s->file_type = Long("ARCHIVED LOG", i).c_str();
    // Gives 0 and 3, values that differ between the rows; the text beside it carries the row
    // number as well.
    s->number_of_files = 3 * i;
  }
  static void Expect(int i, const vxa::OracleRecoveryAreaUsage& h) {
    EXPECT_EQ(h.file_type, Long("ARCHIVED LOG", i));
    EXPECT_EQ(h.number_of_files, 3 * i);
  }
};
ROW(vxa::OracleDbaDataFileDetail) {
  static void Fill(int i, SharedDbaDataFileDetail* s) {
    s->file_name = Long("/dba", i).c_str();
    s->file_id = i;
    s->tablespace_name = "USERS";
  }
  static void Expect(int i, const vxa::OracleDbaDataFileDetail& h) {
    EXPECT_EQ(h.file_name, Long("/dba", i));
    EXPECT_EQ(h.file_id, i);
    EXPECT_EQ(h.tablespace_name, "USERS");
  }
};
ROW(vxa::OracleDbaTblSpaceDetail) {
  static void Fill(int i, SharedDbaTblSpaceDetail* s) {
    s->tablespace_name = Long("TEMP", i).c_str();
    // Both texts are known to the conversion here, so each row must arrive as its own enum value
    // and not as a common fallback.
    s->contents = i == 0 ? "TEMPORARY" : "UNDO";
  }
  static void Expect(int i, const vxa::OracleDbaTblSpaceDetail& h) {
    EXPECT_EQ(h.tablespace_name, Long("TEMP", i));
    EXPECT_EQ(h.contents, i == 0 ? vxa::OracleDbaTblSpaceContents::TEMPORARY
                                 : vxa::OracleDbaTblSpaceContents::UNDO);
  }
};
ROW(vxa::OracleAsmDiskGroupDetail) {
  static void Fill(int i, SharedOracleAsmDiskGroupDetail* s) {
    s->group_number = i;
    s->name = Long("DATA", i).c_str();
    // BROKEN is a state of its own in the host's enum, not the fallback for unknown text.
    s->state = i == 0 ? "MOUNTED" : "BROKEN";
    // Free and total space differ, so that exchanging the two neighbouring numbers fails the
    // check.
    s->free_mb = 10;
    s->total_mb = 20;
  }
  static void Expect(int i, const vxa::OracleAsmDiskGroupDetail& h) {
    EXPECT_EQ(h.group_number, i);
    EXPECT_EQ(h.name, Long("DATA", i));
    EXPECT_EQ(h.state, i == 0 ? vxa::OracleAsmDiskGroupState::MOUNTED
                              : vxa::OracleAsmDiskGroupState::BROKEN);
    EXPECT_EQ(h.free_mb, 10);
    EXPECT_EQ(h.total_mb, 20);
  }
};
ROW(vxa::OracleBackupFileDetail) {
  static void Fill(int i, SharedBackupFileDetail* s) {
    s->name = Long("/bf", i).c_str();
    s->bytes = 5;
    s->status = "AVAILABLE";  // plain text, no enum
    s->df_num = i;
    s->checkpoint_scn = 6;
    // The time travels as plain text and is compared character by character; no parsing or time
    // zone comes into it.
    s->checkpoint_time = "2026-12-19 10:00:00";
    s->df_tablespace = Long("SYSTEM", i).c_str();
  }
  static void Expect(int i, const vxa::OracleBackupFileDetail& h) {
    EXPECT_EQ(h.name, Long("/bf", i));
    EXPECT_EQ(h.bytes, 5);
    EXPECT_EQ(h.status, "AVAILABLE");
    EXPECT_EQ(h.df_num, i);
    EXPECT_EQ(h.checkpoint_scn, 6);
    EXPECT_EQ(h.checkpoint_time, "2026-12-19 10:00:00");
    EXPECT_EQ(h.df_tablespace, Long("SYSTEM", i));
  }
};
ROW(vxa::OracleRmanBackupJobDetail) {
  static void Fill(int i, SharedRmanBackupJobDetail* s) {
    s->session_key = 40 + i;
    // Both words are recognised here, in contrast to the lower-case spellings used in other rows
    // of this test.
    s->status = i == 0 ? "FAILED" : "RUNNING";
    s->start_time = Long("start", i).c_str();
    s->end_time = "end";
    s->output_bytes_display = "1.5G";
  }
  static void Expect(int i, const vxa::OracleRmanBackupJobDetail& h) {
    EXPECT_EQ(h.session_key, 40 + i);
    EXPECT_EQ(h.status,
              i == 0 ? vxa::OracleRmanJobStatus::FAILED : vxa::OracleRmanJobStatus::RUNNING);
    EXPECT_EQ(h.start_time, Long("start", i));
    EXPECT_EQ(h.end_time, "end");
    EXPECT_EQ(h.output_bytes_display, "1.5G");
  }
};
ROW(vxa::OracleArchivedLogDetail) {
  static void Fill(int i, SharedArchivedLogDetail* s) {
    s->recid = i;
    s->name = Long("/arch", i).c_str();
    s->thread_num = 1;
    s->sequence_num = 100 + i;
    s->first_change_num = 1;
    s->first_time = "t1";
    s->next_change_num = 2;
    s->next_time = Long("t2", i).c_str();
    s->deleted = i != 0;
    // The status is a one-letter code: "X" becomes EXPIRED, and "N", which has no value of its
    // own, becomes UNKNOWN without an error.
    s->status = i == 0 ? "X" : "N";
    s->backup_count = 3;
    // 12.5 has an exact binary form, so the check can compare for equality without a tolerance.
    s->archived_log_mb = 12.5;
    s->resetlogs_id = 77;
  }
  static void Expect(int i, const vxa::OracleArchivedLogDetail& h) {
    EXPECT_EQ(h.recid, i);
    EXPECT_EQ(h.name, Long("/arch", i));
    EXPECT_EQ(h.thread_num, 1);
    EXPECT_EQ(h.sequence_num, 100 + i);
    EXPECT_EQ(h.first_change_num, 1);
    EXPECT_EQ(h.first_time, "t1");
    EXPECT_EQ(h.next_change_num, 2);
    EXPECT_EQ(h.next_time, Long("t2", i));
    EXPECT_EQ(h.deleted, i != 0);
    EXPECT_EQ(h.status, i == 0 ? vxa::OracleArchivedLogStatus::EXPIRED
                               : vxa::OracleArchivedLogStatus::UNKNOWN);
    EXPECT_EQ(h.backup_count, 3);
    EXPECT_EQ(h.archived_log_mb, 12.5);
    EXPECT_EQ(h.resetlogs_id, 77);
  }
};

// Fills the part that the synchronous and asynchronous records share. The numbers run from 1 to 8
// so that no two constant fields are equal and a pair copied crosswise is noticed.
void FillIoBase(int i, SharedBackupIoBase* s) {
  s->sid = i;
  s->type = "OUTPUT";
  s->status = "FINISHED";
  s->filename = Long("/io", i).c_str();
  s->buffer_size = 1;
  s->buffer_count = 2;
  s->total_bytes = 3;
  s->open_time = "o";
  s->close_time = "c";
  s->elapsed_time = 4;
  s->max_open_files = 5;
  s->bytes = 6;
  s->effective_bytes_per_second = 7;
  s->io_count = 8;
}
// Takes the base record by itself, because the host types hold it as a member named base_fields,
// whereas the shared types convert to their base by pointer. A new common field has to be added
// here and in FillIoBase together.
void ExpectIoBase(int i, const vxa::OracleBackupIoBase& h) {
  EXPECT_EQ(h.sid, i);
  EXPECT_EQ(h.type, "OUTPUT");
  EXPECT_EQ(h.status, "FINISHED");
  EXPECT_EQ(h.filename, Long("/io", i));
  EXPECT_EQ(h.buffer_size, 1);
  EXPECT_EQ(h.buffer_count, 2);
  EXPECT_EQ(h.total_bytes, 3);
  EXPECT_EQ(h.open_time, "o");
  EXPECT_EQ(h.close_time, "c");
  EXPECT_EQ(h.elapsed_time, 4);
  EXPECT_EQ(h.max_open_files, 5);
  EXPECT_EQ(h.bytes, 6);
  EXPECT_EQ(h.effective_bytes_per_second, 7);
  EXPECT_EQ(h.io_count, 8);
}
ROW(vxa::OracleBackupSyncIoDetail) {
  static void Fill(int i, SharedBackupSyncIoDetail* s) {
    FillIoBase(i, s);
    // Continues the numbering where the base fields stopped, so a value from the base part that
    // slipped into this part would also stand out.
    s->io_time_total = 9;
    s->io_time_max = 10;
    s->discrete_bytes_per_second = 11 + i;
  }
  static void Expect(int i, const vxa::OracleBackupSyncIoDetail& h) {
    ExpectIoBase(i, h.base_fields);
    EXPECT_EQ(h.io_time_total, 9);
    EXPECT_EQ(h.io_time_max, 10);
    EXPECT_EQ(h.discrete_bytes_per_second, 11 + i);
  }
};
ROW(vxa::OracleBackupAsyncIoDetail) {
  static void Fill(int i, SharedBackupAsyncIoDetail* s) {
    FillIoBase(i, s);
    s->short_waits = 12;
    s->short_wait_time_total = 13;
    s->short_wait_time_max = 14;
    s->long_waits = 15;
    s->long_wait_time_total = 16;
    // The six wait fields get 12 to 17, with the row number added to the last. Count, total and
    // maximum of short and long waits therefore cannot be confused unnoticed.
    s->long_wait_time_max = 17 + i;
  }
  static void Expect(int i, const vxa::OracleBackupAsyncIoDetail& h) {
    ExpectIoBase(i, h.base_fields);
    EXPECT_EQ(h.short_waits, 12);
    EXPECT_EQ(h.short_wait_time_total, 13);
    EXPECT_EQ(h.short_wait_time_max, 14);
    EXPECT_EQ(h.long_waits, 15);
    EXPECT_EQ(h.long_wait_time_total, 16);
    EXPECT_EQ(h.long_wait_time_max, 17 + i);
  }
};
ROW(vxa::OracleInstance) {
  static void Fill(int i, SharedOracleInstance* s) {
    s->instance_name = Long("orcl", i).c_str();
    s->host_name = "host1";
    s->version = "19.0.0.0.0";
    s->status = "OPEN";
    s->instance_role = "PRIMARY_INSTANCE";
    s->database_status = "ACTIVE";
  }
  static void Expect(int i, const vxa::OracleInstance& h) {
    EXPECT_EQ(h.instance_name, Long("orcl", i));
    EXPECT_EQ(h.host_name, "host1");
    EXPECT_EQ(h.version, "19.0.0.0.0");
    EXPECT_EQ(h.status, "OPEN");
    EXPECT_EQ(h.instance_role, "PRIMARY_INSTANCE");
    EXPECT_EQ(h.database_status, "ACTIVE");
    EXPECT_FALSE(h.is_current_instance);  // never travels
    // The shared record is not given a thread number, so the host keeps its default of 0. Callers
    // must get this field from somewhere other than the result.
    EXPECT_EQ(h.thread_num, 0);
  }
};
ROW(vxa::OracleSessionLongopsDetail) {
  static void Fill(int i, SharedSessionLongopsDetail* s) {
    s->opname = Long("RMAN: full datafile backup", i).c_str();
    s->sofar = 1;
    s->total_work = 2;
    s->units = "Blocks";
    s->start_time = "s";
    s->last_update_time = "l";
    s->timestamp = "t";
    // A negative remaining time has to survive as -1 and must not turn into a large positive
    // number.
    s->time_remaining = -1;
    s->elapsed_seconds = 3 + i;
    s->message = Long("message", i).c_str();
  }
  static void Expect(int i, const vxa::OracleSessionLongopsDetail& h) {
    EXPECT_EQ(h.opname, Long("RMAN: full datafile backup", i));
    EXPECT_EQ(h.sofar, 1);
    EXPECT_EQ(h.total_work, 2);
    EXPECT_EQ(h.units, "Blocks");
    EXPECT_EQ(h.start_time, "s");
    EXPECT_EQ(h.last_update_time, "l");
    EXPECT_EQ(h.timestamp, "t");
    EXPECT_EQ(h.time_remaining, -1);
    EXPECT_EQ(h.elapsed_seconds, 3 + i);
    EXPECT_EQ(h.message, Long("message", i));
  }
};
ROW(vxa::OracleDatabase) {
  static void Fill(int i, SharedOracleDatabase* s) {
    // The id is beyond the 32-bit range, and adding the row number gives the rows different ids.
    s->dbid = 1234567890123LL + i;
    s->name = "ORCL";
    s->db_unique_name = Long("orcl_site1", i).c_str();
    s->log_mode = "ARCHIVELOG";
    s->open_mode = "READ WRITE";
    s->database_role = "PRIMARY";
    s->platform_name = "Linux x86 64-bit";
    s->inst_id = i == 0 ? -1 : 2;
    s->is_cdb = true;
    s->controlfile_type = "CURRENT";
  }
  static void Expect(int i, const vxa::OracleDatabase& h) {
    EXPECT_EQ(h.dbid, 1234567890123LL + i);
    EXPECT_EQ(h.name, "ORCL");
    EXPECT_EQ(h.db_unique_name, Long("orcl_site1", i));
    EXPECT_EQ(h.log_mode, "ARCHIVELOG");
    EXPECT_EQ(h.open_mode, "READ WRITE");
    EXPECT_EQ(h.database_role, "PRIMARY");
    EXPECT_EQ(h.platform_name, "Linux x86 64-bit");
    EXPECT_EQ(h.inst_id, i == 0 ? -1 : 2);  // widened with its sign
    EXPECT_TRUE(h.is_cdb);
    EXPECT_EQ(h.controlfile_type, "CURRENT");
    EXPECT_TRUE(h.sid.empty());
    EXPECT_TRUE(h.oracle_instances.empty());
    EXPECT_FALSE(h.__isset.log_archive_config);
  }
};
ROW(vxa::OracleRmanStatusDetail) {
  static void Fill(int i, SharedRmanStatusDetail* s) {
    s->session_id = i;
    s->row_type = i == 0 ? "RECURSIVE OPERATION" : "SESSION";
    s->command_id = Long("cmd", i).c_str();
    s->operation = "BACKUP";
    // "running" in lower case is UNKNOWN, although "RUNNING" is a known state; the longer text
    // with spaces maps to RUNNING_WITH_ERRORS.
    s->status = i == 0 ? "RUNNING WITH ERRORS" : "running";
    s->mbytes_processed = 4;
    s->start_time = "a";
    s->end_time = "b";
    s->input_bytes = 5;
    s->output_bytes = 6;
    // True in row 0 and false in the others, so a constant or skipped flag fails in at least one
    // row.
    s->optimized = i == 0;
    s->object_type = "DB FULL";
    s->output_device_type = "SBT_TAPE";
    s->recid = 7;
    s->stamp = 8 + i;
  }
  static void Expect(int i, const vxa::OracleRmanStatusDetail& h) {
    EXPECT_EQ(h.session_id, i);
    EXPECT_EQ(h.row_type, i == 0 ? vxa::OracleRmanStatusRowType::RECURSIVE_OPERATION
                                 : vxa::OracleRmanStatusRowType::SESSION);
    EXPECT_EQ(h.command_id, Long("cmd", i));
    EXPECT_EQ(h.operation, "BACKUP");
    EXPECT_EQ(h.status, i == 0 ? vxa::OracleRmanJobStatus::RUNNING_WITH_ERRORS
                               : vxa::OracleRmanJobStatus::UNKNOWN);
    EXPECT_EQ(h.mbytes_processed, 4);
    EXPECT_EQ(h.start_time, "a");
    EXPECT_EQ(h.end_time, "b");
    EXPECT_EQ(h.input_bytes, 5);
    EXPECT_EQ(h.output_bytes, 6);
    EXPECT_EQ(h.optimized, i == 0);
    EXPECT_EQ(h.object_type, "DB FULL");
    EXPECT_EQ(h.output_device_type, "SBT_TAPE");
    EXPECT_EQ(h.recid, 7);
    EXPECT_EQ(h.stamp, 8 + i);
  }
};
#undef ROW

// One result type end to end: host constructs, the stand-in helper fills
// through its own mapping, GetValue reads, the allocator goes and the value
// stays. Filled false leaves the object as the host made it.
template <typename T>
struct Sample;

// Serves all record vectors at once: SharedRow names the segment-side type for a host record, and
// Row supplies its values. A new record type needs a SharedRow mapping, a ROW block and an entry
// in ResultTypes.
template <typename Host>
struct Sample<std::vector<Host>> {
  using Shared = typename SharedRow<Host>::Shared;
  static void Fill(bip::managed_shared_memory& segment, IpcVector<Shared>* rows) {
    // The row's strings must take their memory from this segment's manager, because the host reads
    // text blocks inside the segment and nowhere else.
    const IpcVoidAllocator alloc(segment.get_segment_manager());
    // Index 1 is written twice so that two neighbouring rows are equal. A reader that merged
    // duplicates would return two rows and fail the size check.
    for (int i : {0, 1, 1}) {
      Shared row(alloc);
      Row<Host>::Fill(i, &row);
      rows->push_back(row);
    }
  }
  static void Expect(const std::vector<Host>& rows) {
    ASSERT_EQ(rows.size(), 3u);
    // Maps positions back to the written indexes: position 0 holds row 0, positions 1 and 2 both
    // hold row 1. The size assertion above returns first, so a short vector is never indexed past
    // its end.
    for (int at = 0; at < 3; ++at) Row<Host>::Expect(at == 0 ? 0 : 1, rows[at]);
  }
  static void ExpectEmpty(const std::vector<Host>& rows) { EXPECT_TRUE(rows.empty()); }
};
template <>
struct Sample<bool> {
  static void Fill(bip::managed_shared_memory&, bool* b) { *b = true; }
  static void Expect(bool b) { EXPECT_TRUE(b); }
  static void ExpectEmpty(bool b) { EXPECT_FALSE(b); }
};
template <>
struct Sample<int> {
  // A negative number checks the sign, and it differs from the 0 that an unwritten result gives.
  static void Fill(bip::managed_shared_memory&, int32_t* v) { *v = -42; }
  static void Expect(int v) { EXPECT_EQ(v, -42); }
  static void ExpectEmpty(int v) { EXPECT_EQ(v, 0); }
};
// Nine bytes with a NUL in fifth place plus fifty z make 59 bytes. The result must come back by
// its stored length, unlike a statement or an environment pair, which ends at the first NUL.
const std::string kEmbedded = std::string("with\0zero", 9) + std::string(50, 'z');
template <>
struct Sample<std::string> {
  static void Fill(bip::managed_shared_memory&, IpcString* s) {
    // Assigning with a length keeps the NUL; assigning from c_str() would store just "with".
    s->assign(kEmbedded.data(), kEmbedded.size());
  }
  static void Expect(const std::string& s) { EXPECT_EQ(s, kEmbedded); }
  static void ExpectEmpty(const std::string& s) { EXPECT_TRUE(s.empty()); }
};
template <>
struct Sample<std::vector<std::string>> {
  static void Fill(bip::managed_shared_memory& segment, IpcVector<IpcString>* v) {
    const IpcVoidAllocator alloc(segment.get_segment_manager());
    // A long text, an empty one and a single character put strings with and without a block of
    // their own into one vector. The empty entry has to keep its place and must not be dropped.
    for (const std::string& s : {Long("+DATA/temp01", 0), std::string(""), std::string("b")}) {
      v->push_back(IpcString(s.c_str(), alloc));
    }
  }
  static void Expect(const std::vector<std::string>& v) {
    EXPECT_EQ(v, (std::vector<std::string>{Long("+DATA/temp01", 0), "", "b"}));
  }
  static void ExpectEmpty(const std::vector<std::string>& v) { EXPECT_TRUE(v.empty()); }
};
template <>
struct Sample<std::vector<long>> {
  // The segment holds int64_t while the host's vector holds long, so the comparison with LONG_MIN
  // below relies on a platform where long has 64 bits.
  static void Fill(bip::managed_shared_memory&, IpcVector<int64_t>* v) {
    for (int64_t x : {int64_t{1}, int64_t{-1}, INT64_MIN}) v->push_back(x);
  }
  static void Expect(const std::vector<long>& v) {
    EXPECT_EQ(v, (std::vector<long>{1, -1, LONG_MIN}));
  }
  static void ExpectEmpty(const std::vector<long>& v) { EXPECT_TRUE(v.empty()); }
};
template <>
struct Sample<ParameterDetail> {
  // The whole record is built at once, so the argument order matters: neighbouring texts differ to
  // expose an exchange. The size 1 << 36 is 68719476736, beyond 32 bits, and -200 checks the sign.
  static void Fill(bip::managed_shared_memory& segment, SharedParameterDetail* p) {
    *p = SharedParameterDetail(Long("/audit", 0).c_str(), "+RECO", 1LL << 36, "spfile.ora", "ORCL",
                               "orcl_a", "19.0.0", 8192, -200,
                               IpcVoidAllocator(segment.get_segment_manager()));
  }
  static void Expect(const ParameterDetail& p) {
    EXPECT_EQ(p.audit_file_dest, Long("/audit", 0));
    EXPECT_EQ(p.db_recovery_file_dest, "+RECO");
    EXPECT_EQ(p.db_recovery_file_dest_size, 1LL << 36);
    EXPECT_EQ(p.spfile, "spfile.ora");
    EXPECT_EQ(p.db_name, "ORCL");
    EXPECT_EQ(p.db_unique_name, "orcl_a");
    EXPECT_EQ(p.compatible, "19.0.0");
    EXPECT_EQ(p.db_block_size, 8192);
    EXPECT_EQ(p.db_files, -200);
  }
  static void ExpectEmpty(const ParameterDetail& p) {
    // The condition joins three texts, so a failure does not tell which of them was not empty.
    EXPECT_TRUE(p.audit_file_dest.empty() && p.spfile.empty() && p.compatible.empty());
    EXPECT_EQ(p.db_recovery_file_dest_size, 0);
    EXPECT_EQ(p.db_block_size, 0);
    EXPECT_EQ(p.db_files, 0);
  }
};

template <typename T>
class SharedResultTest : public ::testing::Test {
 protected:
  // A statement run up to the helper's end; fill says whether the helper
  // wrote a result.
  std::unique_ptr<SharedMemoryAllocator<T>> Run(bool fill) {
    // Ownership goes back to the test, which decides when the segments disappear; the first typed
    // test depends on that.
    auto allocator = std::make_unique<SharedMemoryAllocator<T>>(
        TestBaseName("Result"), kSharedMemorySize4M, CurrentUserName());
    EXPECT_TRUE(allocator->CreateSharedMemoryObject().ok());
    if (fill) {
      // Opens the result segment by name and so gets a second mapping, as a separate process
      // would. It closes at the end of this block, before the host reads anything.
      bip::managed_shared_memory helper(bip::open_only, allocator->name().c_str());
      // Looks the object up by the type's own suffix and shared form. A type or name that does not
      // match what the host constructed gives a null pointer here.
      auto* object = helper.find<typename SharedResult<T>::Object>(
                               (allocator->name() + SharedResult<T>::kSuffix).c_str())
                         .first;
      // ASSERT_NE cannot be used because it returns without a value and this function returns the
      // allocator. The separate null test therefore guards the fill.
      EXPECT_NE(object, nullptr);
      if (object != nullptr) Sample<T>::Fill(helper, object);
    }
    // Follows the order of a real statement, error text first and result second. No error was
    // written, so success is expected whether or not there is a result.
    EXPECT_TRUE(allocator->CheckError().ok());
    return allocator;
  }
};

using ResultTypes = ::testing::Types<
    bool, int, std::string, std::vector<std::string>, std::vector<long>, ParameterDetail,
    std::vector<BackupArchivelogDetail>, std::vector<BackupPieceDetail>,
    std::vector<DnfsMountDetail>, std::vector<vxa::OracleArchivedLogDetail>,
    std::vector<vxa::OracleArchivedLogRange>, std::vector<vxa::OracleAsmDiskGroupDetail>,
    std::vector<vxa::OracleBackupAsyncIoDetail>, std::vector<vxa::OracleBackupFileDetail>,
    std::vector<vxa::OracleBackupSyncIoDetail>, std::vector<vxa::OracleControlfileDetail>,
    std::vector<vxa::OracleDatabase>, std::vector<vxa::OracleDatabaseIncarnationDetail>,
    std::vector<vxa::OracleDatafileCopyDetail>, std::vector<vxa::OracleDatafileDetail>,
    std::vector<vxa::OracleDbaDataFileDetail>, std::vector<vxa::OracleDbaTblSpaceDetail>,
    std::vector<vxa::OracleInstance>, std::vector<vxa::OracleOnlineRedoLogDetail>,
    std::vector<vxa::OracleRecoveryAreaUsage>, std::vector<vxa::OracleRmanBackupJobDetail>,
    std::vector<vxa::OracleRmanOperationStatus>, std::vector<vxa::OracleRmanStatusDetail>,
    std::vector<vxa::OracleSequenceNumRange>, std::vector<vxa::OracleSessionLongopsDetail>,
    std::vector<vxa::OracleTablespace>>;
// Each typed test below is compiled and run once per listed type, so a type missing from the list
// is silently untested even if its Row or Sample exists.
TYPED_TEST_SUITE(SharedResultTest, ResultTypes);

TYPED_TEST(SharedResultTest, HelpersValuesComeBackAndOutliveTheSegments) {
  auto allocator = this->Run(true);
  TypeParam value{};
  ASSERT_TRUE(allocator->GetValue(&value).ok());
  // Destroys the allocator before the values are compared. Anything in value that still pointed
  // into the mapping would now be dangling, so the check fails or crashes unless GetValue made
  // full copies.
  allocator.reset();
  Sample<TypeParam>::Expect(value);
}

// Covers a helper that ended without an error and without a result: the host gets the object as it
// constructed it, and this counts as success.
TYPED_TEST(SharedResultTest, NothingWrittenGivesTheEmptyValue) {
  auto allocator = this->Run(false);
  TypeParam value{};
  // The other types start out empty, but a bool that starts as false could not show whether
  // GetValue wrote it.
  if constexpr (std::is_same<TypeParam, bool>::value) value = true;
  ASSERT_TRUE(allocator->GetValue(&value).ok());
  Sample<TypeParam>::ExpectEmpty(value);
}

// ---- Results a hostile helper bent -----------------------------------------

constexpr intptr_t kFarAway = intptr_t{256} << 20;  // well past any result segment

TEST(SharedResultRefusalTest, VectorBlockOutsideTheMappingIsRefused) {
  SharedMemoryAllocator<std::vector<vxa::OracleDatafileDetail>> allocator(
      TestBaseName("BadVector"), kSharedMemorySize128K, CurrentUserName());
  ASSERT_TRUE(allocator.CreateSharedMemoryObject().ok());
  {
    bip::managed_shared_memory helper(bip::open_only, allocator.name().c_str());
    auto* rows = helper.find<IpcVector<SharedDatafileDetail>>(
                           (allocator.name() + "Vector").c_str()).first;
    ASSERT_NE(rows, nullptr);
    // The vector must hold rows before its pointer is bent; an empty one has no block whose
    // address could be checked.
    Sample<std::vector<vxa::OracleDatafileDetail>>::Fill(helper, rows);
    // Moves the vector's block pointer 256 MiB up, while the result segment has 128K. The element
    // count stays at three, so the address alone is what makes the read invalid.
    ASSERT_TRUE(testing_util::MoveOffsetPointer(rows, sizeof(*rows), rows->data(), kFarAway));
  }
  std::vector<vxa::OracleDatafileDetail> value;
  const utils::Status status = allocator.GetValue(&value);
  ASSERT_FALSE(status.ok());
  // The word in the message ties the refusal to the range check, so a failure for some other
  // reason does not pass the test.
  EXPECT_NE(status.Message().find("outside"), std::string::npos) << status.Message();
}

TEST(SharedResultRefusalTest, VectorBlockBelowTheMappingIsRefused) {
  SharedMemoryAllocator<std::vector<long>> allocator(TestBaseName("BadLongs"),
                                                     kSharedMemorySize128K, CurrentUserName());
  ASSERT_TRUE(allocator.CreateSharedMemoryObject().ok());
  {
    bip::managed_shared_memory helper(bip::open_only, allocator.name().c_str());
    auto* v = helper.find<IpcVector<int64_t>>((allocator.name() + "Vector").c_str()).first;
    ASSERT_NE(v, nullptr);
    Sample<std::vector<long>>::Fill(helper, v);
    // The same distance downwards. A check that compared just the end of the block with the end of
    // the mapping would accept this address.
    ASSERT_TRUE(testing_util::MoveOffsetPointer(v, sizeof(*v), v->data(), -kFarAway));
  }
  std::vector<long> value;
  EXPECT_FALSE(allocator.GetValue(&value).ok());
}

TEST(SharedResultRefusalTest, LongStringBlockOutsideTheMappingIsRefused) {
  // A string inside a row, a string in a vector of strings, and the single
  // string result.
  {
    SharedMemoryAllocator<std::vector<vxa::OracleInstance>> allocator(
        TestBaseName("BadRowText"), kSharedMemorySize128K, CurrentUserName());
    ASSERT_TRUE(allocator.CreateSharedMemoryObject().ok());
    {
      bip::managed_shared_memory helper(bip::open_only, allocator.name().c_str());
      auto* rows = helper.find<IpcVector<SharedOracleInstance>>(
                             (allocator.name() + "Vector").c_str()).first;
      Sample<std::vector<vxa::OracleInstance>>::Fill(helper, rows);
      // The last of three rows is damaged, so the first two convert properly before the fault is
      // met. GetValue still has to refuse the result as a whole.
      IpcString& text = (*rows)[2].instance_name;
      ASSERT_TRUE(testing_util::MoveOffsetPointer(&text, sizeof(text), text.data(), kFarAway));
    }
    std::vector<vxa::OracleInstance> value;
    EXPECT_FALSE(allocator.GetValue(&value).ok());
  }
  {
    SharedMemoryAllocator<std::vector<std::string>> allocator(
        TestBaseName("BadTexts"), kSharedMemorySize128K, CurrentUserName());
    ASSERT_TRUE(allocator.CreateSharedMemoryObject().ok());
    {
      bip::managed_shared_memory helper(bip::open_only, allocator.name().c_str());
      auto* v = helper.find<IpcVector<IpcString>>((allocator.name() + "Vector").c_str()).first;
      Sample<std::vector<std::string>>::Fill(helper, v);
      // Element 0 is the long text with a block of its own; the other two are short enough to sit
      // inside their objects and offer no outside block to move.
      IpcString& text = (*v)[0];
      ASSERT_TRUE(testing_util::MoveOffsetPointer(&text, sizeof(text), text.data(), kFarAway));
    }
    std::vector<std::string> value;
    EXPECT_FALSE(allocator.GetValue(&value).ok());
  }
  {
    SharedMemoryAllocator<std::string> allocator(TestBaseName("BadText"), kSharedMemorySize128K,
                                                 CurrentUserName());
    ASSERT_TRUE(allocator.CreateSharedMemoryObject().ok());
    {
      bip::managed_shared_memory helper(bip::open_only, allocator.name().c_str());
      auto* s = helper.find<IpcString>((allocator.name() + "String").c_str()).first;
      // The sample text has 59 bytes, enough to leave the string's inline buffer, so there is a
      // pointer for the next step to find.
      Sample<std::string>::Fill(helper, s);
      ASSERT_TRUE(testing_util::MoveOffsetPointer(s, sizeof(*s), s->data(), kFarAway));
    }
    std::string value;
    EXPECT_FALSE(allocator.GetValue(&value).ok());
  }
}

// Strings that all name one large block would make the host copy far more
// than the segment holds; the read is refused once the texts exceed the
// segment's size.
TEST(SharedResultRefusalTest, TextsBeyondWhatTheSegmentHoldsAreRefused) {
  SharedMemoryAllocator<std::vector<std::string>> allocator(
      TestBaseName("Amplified"), kSharedMemorySize128K, CurrentUserName());
  ASSERT_TRUE(allocator.CreateSharedMemoryObject().ok());
  {
    bip::managed_shared_memory helper(bip::open_only, allocator.name().c_str());
    auto* v = helper.find<IpcVector<IpcString>>((allocator.name() + "Vector").c_str()).first;
    ASSERT_NE(v, nullptr);
    const IpcVoidAllocator alloc(helper.get_segment_manager());
    // One text of 60000 bytes fits the 131072-byte segment. Two make 120000 and a third reaches
    // 180000, so the running total passes the limit long before all ten are copied.
    v->push_back(IpcString(std::string(60000, 'x').c_str(), alloc));
    for (int i = 1; i < 10; ++i) v->push_back(IpcString(Long("copy", i).c_str(), alloc));
    // Each copy's block pointer now names the big block (a few bytes on).
    for (int i = 1; i < 10; ++i) {
      // Copies the raw object, length included. Because the pointer is stored as a distance from
      // its own place, the copy in slot i points i * sizeof(IpcString) bytes further on. Each text
      // looks plausible by itself, and it is the sum that gives the result away.
      std::memcpy(static_cast<void*>(&(*v)[i]), &(*v)[0], sizeof(IpcString));
    }
  }
  std::vector<std::string> value;
  const utils::Status status = allocator.GetValue(&value);
  ASSERT_FALSE(status.ok());
  // Going over the total is reported with the same wording as a bad address, so callers cannot
  // tell the two refusals apart by this word.
  EXPECT_NE(status.Message().find("outside"), std::string::npos) << status.Message();
}

// A bool byte other than 0 or 1 from the helper reads as true, without
// undefined behaviour.
TEST(SharedResultRefusalTest, OddBoolByteReadsAsTrue) {
  SharedMemoryAllocator<bool> allocator(TestBaseName("OddBool"), kSharedMemorySize128K,
                                        CurrentUserName());
  ASSERT_TRUE(allocator.CreateSharedMemoryObject().ok());
  {
    bip::managed_shared_memory helper(bip::open_only, allocator.name().c_str());
    bool* b = helper.find<bool>((allocator.name() + "Bool").c_str()).first;
    const unsigned char odd = 0x42;
    // Written as a raw byte because an assignment through the bool pointer could store nothing but
    // 0 or 1. The host must likewise look at the byte as a number before making a bool of it.
    std::memcpy(b, &odd, 1);
  }
  // Starts as false so that the true below must come from the segment.
  bool value = false;
  ASSERT_TRUE(allocator.GetValue(&value).ok());
  EXPECT_TRUE(value);
}

}  // namespace
}  // namespace oracle
