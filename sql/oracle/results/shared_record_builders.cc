#include "sql/oracle/results/shared_record_builders.h"

#include <cstdint>
#include <string>

#include "vxa/oracle/channel/oracle_enums.h"

namespace oracle {
namespace {

// The text up to its first NUL, as the segment's string.
void CopyText(const std::string& from, IpcString* to) { to->assign(from.c_str()); }

// The low 32 bits, read back by the host as a signed value.
int32_t Low32Bits(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

}  // namespace

// ---- Database, instance, tablespace, incarnation and DBA file records ------

SharedOracleDatabase MakeSharedRecord(const vxa::OracleDatabase& r, const IpcVoidAllocator& a) {
  SharedOracleDatabase s(a);
  s.dbid = r.dbid;
  CopyText(r.name, &s.name);
  CopyText(r.db_unique_name, &s.db_unique_name);
  CopyText(r.log_mode, &s.log_mode);
  CopyText(r.open_mode, &s.open_mode);
  CopyText(r.database_role, &s.database_role);
  CopyText(r.platform_name, &s.platform_name);
  s.inst_id = Low32Bits(r.inst_id);
  s.is_cdb = r.is_cdb;
  CopyText(r.controlfile_type, &s.controlfile_type);
  return s;
}

SharedOracleInstance MakeSharedRecord(const vxa::OracleInstance& r, const IpcVoidAllocator& a) {
  SharedOracleInstance s(a);
  CopyText(r.instance_name, &s.instance_name);
  CopyText(r.host_name, &s.host_name);
  CopyText(r.version, &s.version);
  CopyText(r.status, &s.status);
  CopyText(r.instance_role, &s.instance_role);
  CopyText(r.database_status, &s.database_status);
  return s;
}

SharedOracleTablespace MakeSharedRecord(const vxa::OracleTablespace& r,
                                        const IpcVoidAllocator& a) {
  SharedOracleTablespace s(a);
  CopyText(r.name, &s.name);
  s.included_in_database_backup = r.included_in_database_backup;
  s.is_bigfile = r.is_bigfile;
  return s;
}

SharedDatabaseIncarnationDetail MakeSharedRecord(const vxa::OracleDatabaseIncarnationDetail& r,
                                                 const IpcVoidAllocator& a) {
  const std::string status = OracleDatabaseIncarnationStatusToString(r.incarnation_status);
  SharedDatabaseIncarnationDetail s(a);
  s.incarnation_id = r.incarnation_id;
  s.resetlogs_id = r.resetlogs_id;
  s.prior_incarnation_id = r.prior_incarnation_id;
  CopyText(status, &s.incarnation_status);
  return s;
}

SharedDbaTblSpaceDetail MakeSharedRecord(const vxa::OracleDbaTblSpaceDetail& r,
                                         const IpcVoidAllocator& a) {
  const std::string contents = OracleDbaTblSpaceContentsToString(r.contents);
  SharedDbaTblSpaceDetail s(a);
  CopyText(r.tablespace_name, &s.tablespace_name);
  CopyText(contents, &s.contents);
  return s;
}

SharedDbaDataFileDetail MakeSharedRecord(const vxa::OracleDbaDataFileDetail& r,
                                         const IpcVoidAllocator& a) {
  SharedDbaDataFileDetail s(a);
  CopyText(r.file_name, &s.file_name);
  s.file_id = r.file_id;
  CopyText(r.tablespace_name, &s.tablespace_name);
  return s;
}

// ---- RMAN, backup piece, backup file and long-operation records ------------

SharedRmanBackupJobDetail MakeSharedRecord(const vxa::OracleRmanBackupJobDetail& r,
                                           const IpcVoidAllocator& a) {
  const std::string status = OracleRmanJobStatusToString(r.status);
  SharedRmanBackupJobDetail s(a);
  s.session_key = r.session_key;
  CopyText(status, &s.status);
  CopyText(r.start_time, &s.start_time);
  CopyText(r.end_time, &s.end_time);
  CopyText(r.output_bytes_display, &s.output_bytes_display);
  return s;
}

SharedRmanStatusDetail MakeSharedRecord(const vxa::OracleRmanStatusDetail& r,
                                        const IpcVoidAllocator& a) {
  const std::string row_type = OracleRmanStatusRowTypeToString(r.row_type);
  const std::string status = OracleRmanJobStatusToString(r.status);
  SharedRmanStatusDetail s(a);
  s.session_id = r.session_id;
  CopyText(row_type, &s.row_type);
  CopyText(r.command_id, &s.command_id);
  CopyText(r.operation, &s.operation);
  CopyText(status, &s.status);
  s.mbytes_processed = r.mbytes_processed;
  CopyText(r.start_time, &s.start_time);
  CopyText(r.end_time, &s.end_time);
  s.input_bytes = r.input_bytes;
  s.output_bytes = r.output_bytes;
  s.optimized = r.optimized;
  CopyText(r.object_type, &s.object_type);
  CopyText(r.output_device_type, &s.output_device_type);
  s.recid = r.recid;
  s.stamp = r.stamp;
  return s;
}

SharedRmanOperationStatus MakeSharedRecord(const vxa::OracleRmanOperationStatus& r,
                                           const IpcVoidAllocator& a) {
  const std::string status = OracleRmanJobStatusToString(r.status);
  SharedRmanOperationStatus s(a);
  CopyText(status, &s.status);
  s.output_bytes = r.output_bytes;
  return s;
}

SharedBackupPieceDetail MakeSharedRecord(const BackupPieceDetail& r, const IpcVoidAllocator& a) {
  SharedBackupPieceDetail s(a);
  s.bs_key = r.bs_key;
  s.bp_key = r.bp_key;
  CopyText(r.fname, &s.fname);
  return s;
}

SharedBackupArchivelogDetail MakeSharedRecord(const BackupArchivelogDetail& r,
                                              const IpcVoidAllocator& a) {
  SharedBackupArchivelogDetail s(a);
  s.btype_key = r.btype_key;
  s.sequence_num = r.sequence_num;
  return s;
}

SharedBackupFileDetail MakeSharedRecord(const vxa::OracleBackupFileDetail& r,
                                        const IpcVoidAllocator& a) {
  SharedBackupFileDetail s(a);
  CopyText(r.name, &s.name);
  s.bytes = r.bytes;
  CopyText(r.status, &s.status);
  s.df_num = r.df_num;
  s.checkpoint_scn = r.checkpoint_scn;
  CopyText(r.checkpoint_time, &s.checkpoint_time);
  CopyText(r.df_tablespace, &s.df_tablespace);
  return s;
}

SharedSessionLongopsDetail MakeSharedRecord(const vxa::OracleSessionLongopsDetail& r,
                                            const IpcVoidAllocator& a) {
  SharedSessionLongopsDetail s(a);
  CopyText(r.opname, &s.opname);
  s.sofar = r.sofar;
  s.total_work = r.total_work;
  CopyText(r.units, &s.units);
  CopyText(r.start_time, &s.start_time);
  CopyText(r.last_update_time, &s.last_update_time);
  CopyText(r.timestamp, &s.timestamp);
  s.time_remaining = r.time_remaining;
  s.elapsed_seconds = r.elapsed_seconds;
  CopyText(r.message, &s.message);
  return s;
}

// ---- Archived log, log range, sequence range, redo log and backup I/O ------

SharedArchivedLogDetail MakeSharedRecord(const vxa::OracleArchivedLogDetail& r,
                                         const IpcVoidAllocator& a) {
  const std::string status = OracleArchivedLogStatusToString(r.status);
  SharedArchivedLogDetail s(a);
  s.recid = r.recid;
  CopyText(r.name, &s.name);
  s.thread_num = r.thread_num;
  s.sequence_num = r.sequence_num;
  s.first_change_num = r.first_change_num;
  CopyText(r.first_time, &s.first_time);
  s.next_change_num = r.next_change_num;
  CopyText(r.next_time, &s.next_time);
  s.deleted = r.deleted;
  CopyText(status, &s.status);
  s.backup_count = r.backup_count;
  s.archived_log_mb = r.archived_log_mb;
  s.resetlogs_id = r.resetlogs_id;
  return s;
}

SharedArchivedLogRange MakeSharedRecord(const vxa::OracleArchivedLogRange& r,
                                        const IpcVoidAllocator& a) {
  SharedArchivedLogRange s(a);
  s.resetlogs_id = r.resetlogs_id;
  s.thread_num = r.thread_num;
  s.min_sequence_num = r.min_sequence_num;
  s.max_sequence_num = r.max_sequence_num;
  s.archived_log_size_mb = Low32Bits(r.archived_log_size_mb);
  return s;
}

SharedSequenceNumRangeDetail MakeSharedRecord(const vxa::OracleSequenceNumRange& r,
                                              const IpcVoidAllocator& a) {
  SharedSequenceNumRangeDetail s(a);
  s.min_sequence_num = r.min_sequence_num;
  s.max_sequence_num = r.max_sequence_num;
  return s;
}

SharedOnlineRedoLogDetail MakeSharedRecord(const vxa::OracleOnlineRedoLogDetail& r,
                                           const IpcVoidAllocator& a) {
  SharedOnlineRedoLogDetail s(a);
  CopyText(r.filepath, &s.filepath);
  return s;
}

SharedBackupIoBase MakeSharedRecord(const vxa::OracleBackupIoBase& r, const IpcVoidAllocator& a) {
  SharedBackupIoBase s(a);
  s.sid = r.sid;
  CopyText(r.type, &s.type);
  CopyText(r.status, &s.status);
  CopyText(r.filename, &s.filename);
  s.buffer_size = r.buffer_size;
  s.buffer_count = r.buffer_count;
  s.total_bytes = r.total_bytes;
  CopyText(r.open_time, &s.open_time);
  CopyText(r.close_time, &s.close_time);
  s.elapsed_time = r.elapsed_time;
  s.max_open_files = r.max_open_files;
  s.bytes = r.bytes;
  s.effective_bytes_per_second = r.effective_bytes_per_second;
  s.io_count = r.io_count;
  return s;
}

SharedBackupAsyncIoDetail MakeSharedRecord(const vxa::OracleBackupAsyncIoDetail& r,
                                           const IpcVoidAllocator& a) {
  const SharedBackupIoBase base = MakeSharedRecord(r.base_fields, a);
  SharedBackupAsyncIoDetail s(a);
  static_cast<SharedBackupIoBase&>(s) = base;
  s.short_waits = r.short_waits;
  s.short_wait_time_total = r.short_wait_time_total;
  s.short_wait_time_max = r.short_wait_time_max;
  s.long_waits = r.long_waits;
  s.long_wait_time_total = r.long_wait_time_total;
  s.long_wait_time_max = r.long_wait_time_max;
  return s;
}

SharedBackupSyncIoDetail MakeSharedRecord(const vxa::OracleBackupSyncIoDetail& r,
                                          const IpcVoidAllocator& a) {
  const SharedBackupIoBase base = MakeSharedRecord(r.base_fields, a);
  SharedBackupSyncIoDetail s(a);
  static_cast<SharedBackupIoBase&>(s) = base;
  s.io_time_total = r.io_time_total;
  s.io_time_max = r.io_time_max;
  s.discrete_bytes_per_second = r.discrete_bytes_per_second;
  return s;
}

// ---- Datafile, datafile copy, control file, ASM, recovery area and dNFS -----

SharedDatafileDetail MakeSharedRecord(const vxa::OracleDatafileDetail& r,
                                      const IpcVoidAllocator& a) {
  SharedDatafileDetail s(a);
  CopyText(r.name, &s.name);
  s.bytes = r.bytes;
  s.file_num = r.file_num;
  return s;
}

SharedDatafileCopyDetail MakeSharedRecord(const vxa::OracleDatafileCopyDetail& r,
                                          const IpcVoidAllocator& a) {
  SharedDatafileCopyDetail s(a);
  CopyText(r.name, &s.name);
  s.file_num = r.file_num;
  s.checkpoint_scn = r.checkpoint_scn;
  return s;
}

SharedControlfileDetail MakeSharedRecord(const vxa::OracleControlfileDetail& r,
                                         const IpcVoidAllocator& a) {
  SharedControlfileDetail s(a);
  CopyText(r.name, &s.name);
  return s;
}

SharedOracleAsmDiskGroupDetail MakeSharedRecord(const vxa::OracleAsmDiskGroupDetail& r,
                                                const IpcVoidAllocator& a) {
  const std::string state = OracleAsmDiskGroupStateToString(r.state);
  SharedOracleAsmDiskGroupDetail s(a);
  s.group_number = r.group_number;
  CopyText(r.name, &s.name);
  CopyText(state, &s.state);
  s.free_mb = r.free_mb;
  s.total_mb = r.total_mb;
  return s;
}

SharedOracleRecoveryAreaUsage MakeSharedRecord(const vxa::OracleRecoveryAreaUsage& r,
                                               const IpcVoidAllocator& a) {
  SharedOracleRecoveryAreaUsage s(a);
  CopyText(r.file_type, &s.file_type);
  s.number_of_files = r.number_of_files;
  return s;
}

SharedDnfsMountDetail MakeSharedRecord(const DnfsMountDetail& r, const IpcVoidAllocator& a) {
  SharedDnfsMountDetail s(a);
  CopyText(r.svrname, &s.svrname);
  CopyText(r.dirname, &s.dirname);
  return s;
}

}  // namespace oracle
