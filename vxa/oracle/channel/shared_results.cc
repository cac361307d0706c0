#include "vxa/oracle/channel/shared_results.h"

namespace oracle {

void ConvertRow(FieldReader&, const SharedSequenceNumRangeDetail& s,
                vxa::OracleSequenceNumRange* h) {
  h->min_sequence_num = s.min_sequence_num;
  h->max_sequence_num = s.max_sequence_num;
}

void ConvertRow(FieldReader&, const SharedArchivedLogRange& s, vxa::OracleArchivedLogRange* h) {
  h->resetlogs_id = s.resetlogs_id;
  h->thread_num = s.thread_num;
  h->min_sequence_num = s.min_sequence_num;
  h->max_sequence_num = s.max_sequence_num;
  h->archived_log_size_mb = static_cast<int64_t>(s.archived_log_size_mb);
}

void ConvertRow(FieldReader&, const SharedBackupArchivelogDetail& s, BackupArchivelogDetail* h) {
  h->btype_key = s.btype_key;
  h->sequence_num = s.sequence_num;
}

void ConvertRow(FieldReader& r, const SharedBackupPieceDetail& s, BackupPieceDetail* h) {
  h->bs_key = s.bs_key;
  h->bp_key = s.bp_key;
  h->fname = r.Text(s.fname);
}

void ConvertRow(FieldReader& r, const SharedDnfsMountDetail& s, DnfsMountDetail* h) {
  h->svrname = r.Text(s.svrname);
  h->dirname = r.Text(s.dirname);
}

void ConvertRow(FieldReader& r, const SharedOracleTablespace& s, vxa::OracleTablespace* h) {
  h->name = r.Text(s.name);
  h->included_in_database_backup = FieldReader::Flag(s.included_in_database_backup);
  h->is_bigfile = FieldReader::Flag(s.is_bigfile);
}

void ConvertRow(FieldReader& r, const SharedOnlineRedoLogDetail& s,
                vxa::OracleOnlineRedoLogDetail* h) {
  h->filepath = r.Text(s.filepath);
}

void ConvertRow(FieldReader& r, const SharedControlfileDetail& s, vxa::OracleControlfileDetail* h) {
  h->name = r.Text(s.name);
}

void ConvertRow(FieldReader& r, const SharedRmanOperationStatus& s,
                vxa::OracleRmanOperationStatus* h) {
  h->status = StringToOracleRmanJobStatus(r.Text(s.status));
  h->output_bytes = s.output_bytes;
}

void ConvertRow(FieldReader& r, const SharedDatabaseIncarnationDetail& s,
                vxa::OracleDatabaseIncarnationDetail* h) {
  h->incarnation_id = s.incarnation_id;
  h->resetlogs_id = s.resetlogs_id;
  h->prior_incarnation_id = s.prior_incarnation_id;
  h->incarnation_status = StringToOracleDatabaseIncarnationStatus(r.Text(s.incarnation_status));
}

void ConvertRow(FieldReader& r, const SharedDatafileDetail& s, vxa::OracleDatafileDetail* h) {
  h->name = r.Text(s.name);
  h->bytes = s.bytes;
  h->file_num = s.file_num;
}

void ConvertRow(FieldReader& r, const SharedDatafileCopyDetail& s,
                vxa::OracleDatafileCopyDetail* h) {
  h->name = r.Text(s.name);
  h->file_num = s.file_num;
  h->checkpoint_scn = s.checkpoint_scn;
}

void ConvertRow(FieldReader& r, const SharedOracleRecoveryAreaUsage& s,
                vxa::OracleRecoveryAreaUsage* h) {
  h->file_type = r.Text(s.file_type);
  h->number_of_files = s.number_of_files;
}

void ConvertRow(FieldReader& r, const SharedDbaDataFileDetail& s, vxa::OracleDbaDataFileDetail* h) {
  h->file_name = r.Text(s.file_name);
  h->file_id = s.file_id;
  h->tablespace_name = r.Text(s.tablespace_name);
}

void ConvertRow(FieldReader& r, const SharedDbaTblSpaceDetail& s, vxa::OracleDbaTblSpaceDetail* h) {
  h->tablespace_name = r.Text(s.tablespace_name);
  h->contents = StringToOracleDbaTblSpaceContents(r.Text(s.contents));
}

void ConvertRow(FieldReader& r, const SharedOracleAsmDiskGroupDetail& s,
                vxa::OracleAsmDiskGroupDetail* h) {
  h->group_number = s.group_number;
  h->name = r.Text(s.name);
  h->state = StringToOracleAsmDiskGroupState(r.Text(s.state));
  h->free_mb = s.free_mb;
  h->total_mb = s.total_mb;
}

void ConvertRow(FieldReader& r, const SharedBackupFileDetail& s, vxa::OracleBackupFileDetail* h) {
  h->name = r.Text(s.name);
  h->bytes = s.bytes;
  h->status = r.Text(s.status);
  h->df_num = s.df_num;
  h->checkpoint_scn = s.checkpoint_scn;
  h->checkpoint_time = r.Text(s.checkpoint_time);
  h->df_tablespace = r.Text(s.df_tablespace);
}

void ConvertRow(FieldReader& r, const SharedRmanBackupJobDetail& s,
                vxa::OracleRmanBackupJobDetail* h) {
  h->session_key = s.session_key;
  h->status = StringToOracleRmanJobStatus(r.Text(s.status));
  h->start_time = r.Text(s.start_time);
  h->end_time = r.Text(s.end_time);
  h->output_bytes_display = r.Text(s.output_bytes_display);
}

void ConvertRow(FieldReader& r, const SharedArchivedLogDetail& s, vxa::OracleArchivedLogDetail* h) {
  h->recid = s.recid;
  h->name = r.Text(s.name);
  h->thread_num = s.thread_num;
  h->sequence_num = s.sequence_num;
  h->first_change_num = s.first_change_num;
  h->first_time = r.Text(s.first_time);
  h->next_change_num = s.next_change_num;
  h->next_time = r.Text(s.next_time);
  h->deleted = FieldReader::Flag(s.deleted);
  h->status = StringToOracleArchivedLogStatus(r.Text(s.status));
  h->backup_count = s.backup_count;
  h->archived_log_mb = s.archived_log_mb;
  h->resetlogs_id = s.resetlogs_id;
}

namespace {

vxa::OracleBackupIoBase ConvertIoBase(FieldReader& r, const SharedBackupIoBase& s) {
  vxa::OracleBackupIoBase h;
  h.sid = s.sid;
  h.type = r.Text(s.type);
  h.status = r.Text(s.status);
  h.filename = r.Text(s.filename);
  h.buffer_size = s.buffer_size;
  h.buffer_count = s.buffer_count;
  h.total_bytes = s.total_bytes;
  h.open_time = r.Text(s.open_time);
  h.close_time = r.Text(s.close_time);
  h.elapsed_time = s.elapsed_time;
  h.max_open_files = s.max_open_files;
  h.bytes = s.bytes;
  h.effective_bytes_per_second = s.effective_bytes_per_second;
  h.io_count = s.io_count;
  return h;
}

}  // namespace

void ConvertRow(FieldReader& r, const SharedBackupSyncIoDetail& s,
                vxa::OracleBackupSyncIoDetail* h) {
  h->base_fields = ConvertIoBase(r, s);
  h->io_time_total = s.io_time_total;
  h->io_time_max = s.io_time_max;
  h->discrete_bytes_per_second = s.discrete_bytes_per_second;
}

void ConvertRow(FieldReader& r, const SharedBackupAsyncIoDetail& s,
                vxa::OracleBackupAsyncIoDetail* h) {
  h->base_fields = ConvertIoBase(r, s);
  h->short_waits = s.short_waits;
  h->short_wait_time_total = s.short_wait_time_total;
  h->short_wait_time_max = s.short_wait_time_max;
  h->long_waits = s.long_waits;
  h->long_wait_time_total = s.long_wait_time_total;
  h->long_wait_time_max = s.long_wait_time_max;
}

void ConvertRow(FieldReader& r, const SharedOracleInstance& s, vxa::OracleInstance* h) {
  h->instance_name = r.Text(s.instance_name);
  h->host_name = r.Text(s.host_name);
  h->version = r.Text(s.version);
  h->status = r.Text(s.status);
  h->instance_role = r.Text(s.instance_role);
  h->database_status = r.Text(s.database_status);
}

void ConvertRow(FieldReader& r, const SharedSessionLongopsDetail& s,
                vxa::OracleSessionLongopsDetail* h) {
  h->opname = r.Text(s.opname);
  h->sofar = s.sofar;
  h->total_work = s.total_work;
  h->units = r.Text(s.units);
  h->start_time = r.Text(s.start_time);
  h->last_update_time = r.Text(s.last_update_time);
  h->timestamp = r.Text(s.timestamp);
  h->time_remaining = s.time_remaining;
  h->elapsed_seconds = s.elapsed_seconds;
  h->message = r.Text(s.message);
}

void ConvertRow(FieldReader& r, const SharedOracleDatabase& s, vxa::OracleDatabase* h) {
  h->dbid = s.dbid;
  h->name = r.Text(s.name);
  h->db_unique_name = r.Text(s.db_unique_name);
  h->log_mode = r.Text(s.log_mode);
  h->open_mode = r.Text(s.open_mode);
  h->database_role = r.Text(s.database_role);
  h->platform_name = r.Text(s.platform_name);
  h->inst_id = static_cast<int64_t>(s.inst_id);
  h->is_cdb = FieldReader::Flag(s.is_cdb);
  h->controlfile_type = r.Text(s.controlfile_type);
}

void ConvertRow(FieldReader& r, const SharedRmanStatusDetail& s, vxa::OracleRmanStatusDetail* h) {
  h->session_id = s.session_id;
  h->row_type = StringToOracleRmanStatusRowType(r.Text(s.row_type));
  h->command_id = r.Text(s.command_id);
  h->operation = r.Text(s.operation);
  h->status = StringToOracleRmanJobStatus(r.Text(s.status));
  h->mbytes_processed = s.mbytes_processed;
  h->start_time = r.Text(s.start_time);
  h->end_time = r.Text(s.end_time);
  h->input_bytes = s.input_bytes;
  h->output_bytes = s.output_bytes;
  h->optimized = FieldReader::Flag(s.optimized);
  h->object_type = r.Text(s.object_type);
  h->output_device_type = r.Text(s.output_device_type);
  h->recid = s.recid;
  h->stamp = s.stamp;
}

void ConvertRow(FieldReader& r, const SharedParameterDetail& s, ParameterDetail* h) {
  h->audit_file_dest = r.Text(s.audit_file_dest);
  h->db_recovery_file_dest = r.Text(s.db_recovery_file_dest);
  h->db_recovery_file_dest_size = s.db_recovery_file_dest_size;
  h->spfile = r.Text(s.spfile);
  h->db_name = r.Text(s.db_name);
  h->db_unique_name = r.Text(s.db_unique_name);
  h->compatible = r.Text(s.compatible);
  h->db_block_size = s.db_block_size;
  h->db_files = s.db_files;
}

}  // namespace oracle
