#include "sql/oracle/helper/record_converters.h"

#include <cstdint>
#include <memory>

#include "vxa/oracle/channel/oracle_enums.h"

namespace oracle {
namespace QueryResultCallback {

namespace {

using converter_detail::DoubleFromText;
using converter_detail::FlagFromText;
using converter_detail::Trimmed;

// Reads the columns of the current row through one value holder. The first
// failing read is kept and every later read of the row does nothing, so a
// row's reads can be written one after another and checked once.
class Row {
 public:
  explicit Row(sql::Rows* rows) : rows_(rows) {}

  void Text(unsigned index, std::string* out) {
    if (Read(index)) *out = Trimmed(*value_);
  }
  void RawText(unsigned index, std::string* out) {
    if (Read(index)) *out = value_->AsString();
  }
  void Int(unsigned index, int64_t* out) {
    if (Read(index)) *out = value_->AsInt64();
  }
  // The low 32 bits of the 64-bit value, sign-extended.
  void Int32Cut(unsigned index, int64_t* out) {
    if (Read(index)) *out = static_cast<int32_t>(static_cast<uint32_t>(value_->AsInt64()));
  }
  void Flag(unsigned index, bool trim, const char* literal, bool* out) {
    if (Read(index)) *out = FlagFromText(trim ? Trimmed(*value_) : value_->AsString(), literal);
  }
  void Double(unsigned index, double* out) {
    if (Read(index)) *out = DoubleFromText(Trimmed(*value_));
  }
  template <typename E>
  void Enum(unsigned index, E (*convert)(std::string), E* out) {
    if (Read(index)) *out = convert(Trimmed(*value_));
  }

  const utils::Status& status() const { return status_; }

 private:
  bool Read(unsigned index) {
    if (!status_.ok()) return false;
    status_ = rows_->ColumnValueAt(index, &value_);
    return status_.ok();
  }

  sql::Rows* rows_;
  std::unique_ptr<sql::ColumnValue> value_;
  utils::Status status_;
};

// The row walk: one default record per row, filled by fill, appended.
template <typename R, typename Fill>
utils::Status Walk(sql::Rows* rows, std::vector<R>* result, Fill fill) {
  if (rows == nullptr) return converter_detail::NoRowsToRead();
  bool done = false;
  utils::Status status = rows->Next(&done);
  if (!status.ok()) return status;
  while (!done) {
    R record{};
    Row row(rows);
    fill(row, &record);
    if (!row.status().ok()) return row.status();
    result->push_back(record);
    status = rows->Next(&done);
    if (!status.ok()) return status;
  }
  return utils::Status::OK();
}

void DatabaseHead(Row& row, vxa::OracleDatabase* r) {
  row.Int(0, &r->dbid);
  row.Text(1, &r->name);
  row.Text(2, &r->log_mode);
  row.Text(3, &r->open_mode);
  row.Text(4, &r->database_role);
  row.Text(5, &r->platform_name);
  row.Int32Cut(6, &r->inst_id);
}

void IoBase(Row& row, vxa::OracleBackupIoBase* r) {
  row.Int(0, &r->sid);
  row.RawText(1, &r->type);
  row.RawText(2, &r->status);
  row.RawText(3, &r->filename);
  row.Int(4, &r->buffer_size);
  row.Int(5, &r->buffer_count);
  row.Int(6, &r->total_bytes);
  row.RawText(7, &r->open_time);
  row.RawText(8, &r->close_time);
  row.Int(9, &r->elapsed_time);
  row.Int(10, &r->max_open_files);
  row.Int(11, &r->bytes);
  row.Int(12, &r->effective_bytes_per_second);
  row.Int(13, &r->io_count);
}

}  // namespace

utils::Status GetAllDatabaseDetailQueryResult(RowsPtr rows,
                                              std::vector<vxa::OracleDatabase>* result) {
  return Walk(rows.get(), result, [](Row& row, vxa::OracleDatabase* r) {
    DatabaseHead(row, r);
    r->is_cdb = false;
    row.Text(7, &r->controlfile_type);
  });
}

utils::Status GetAllDatabaseDetailCdbSupportedQueryResult(
    RowsPtr rows, std::vector<vxa::OracleDatabase>* result) {
  return Walk(rows.get(), result, [](Row& row, vxa::OracleDatabase* r) {
    DatabaseHead(row, r);
    row.Flag(7, false, "yes", &r->is_cdb);
    row.Text(8, &r->controlfile_type);
  });
}

utils::Status GetAllInstanceDetailQueryResult(RowsPtr rows,
                                              std::vector<vxa::OracleInstance>* result) {
  return Walk(rows.get(), result, [](Row& row, vxa::OracleInstance* r) {
    row.Text(0, &r->instance_name);
    row.Text(1, &r->host_name);
    row.Text(2, &r->version);
    row.Text(3, &r->status);
    row.Text(4, &r->instance_role);
    row.Text(5, &r->database_status);
    row.Int(6, &r->thread_num);
  });
}

utils::Status GetAllTablespacesQueryResult(RowsPtr rows,
                                           std::vector<vxa::OracleTablespace>* result) {
  return Walk(rows.get(), result, [](Row& row, vxa::OracleTablespace* r) {
    row.Text(0, &r->name);
    row.Flag(1, true, "yes", &r->included_in_database_backup);
    row.Flag(2, true, "yes", &r->is_bigfile);
  });
}

utils::Status GetDatabaseIncarnationQueryResult(
    RowsPtr rows, std::vector<vxa::OracleDatabaseIncarnationDetail>* result) {
  return Walk(rows.get(), result, [](Row& row, vxa::OracleDatabaseIncarnationDetail* r) {
    row.Int(0, &r->incarnation_id);
    row.Int(1, &r->resetlogs_id);
    row.Int(2, &r->prior_incarnation_id);
    row.Enum(3, StringToOracleDatabaseIncarnationStatus, &r->incarnation_status);
  });
}

utils::Status GetRmanBackupJobQueryResult(RowsPtr rows,
                                          std::vector<vxa::OracleRmanBackupJobDetail>* result) {
  return Walk(rows.get(), result, [](Row& row, vxa::OracleRmanBackupJobDetail* r) {
    row.Int(0, &r->session_key);
    row.Enum(1, StringToOracleRmanJobStatus, &r->status);
    row.Text(2, &r->start_time);
    row.Text(3, &r->end_time);
    row.Text(4, &r->output_bytes_display);
  });
}

utils::Status GetRmanStatusQueryResult(RowsPtr rows,
                                       std::vector<vxa::OracleRmanStatusDetail>* result) {
  return Walk(rows.get(), result, [](Row& row, vxa::OracleRmanStatusDetail* r) {
    row.Int(0, &r->session_id);
    row.Enum(1, StringToOracleRmanStatusRowType, &r->row_type);
    row.Text(2, &r->command_id);
    row.Text(3, &r->operation);
    row.Enum(4, StringToOracleRmanJobStatus, &r->status);
    row.Int(5, &r->mbytes_processed);
    row.Text(6, &r->start_time);
    row.Text(7, &r->end_time);
    row.Int(8, &r->input_bytes);
    row.Int(9, &r->output_bytes);
    row.Flag(10, true, "yes", &r->optimized);
    row.Text(11, &r->object_type);
    row.Text(12, &r->output_device_type);
    row.Int(13, &r->recid);
    row.Int(14, &r->stamp);
  });
}

utils::Status GetRmanOperationStatusQueryResult(
    RowsPtr rows, std::vector<vxa::OracleRmanOperationStatus>* result) {
  return Walk(rows.get(), result, [](Row& row, vxa::OracleRmanOperationStatus* r) {
    row.Enum(0, StringToOracleRmanJobStatus, &r->status);
    row.Int(1, &r->output_bytes);
  });
}

utils::Status GetSessionLongopsQueryResult(
    RowsPtr rows, std::vector<vxa::OracleSessionLongopsDetail>* result) {
  return Walk(rows.get(), result, [](Row& row, vxa::OracleSessionLongopsDetail* r) {
    row.RawText(0, &r->opname);
    row.Int(1, &r->sofar);
    row.Int(2, &r->total_work);
    row.RawText(3, &r->units);
    row.RawText(4, &r->start_time);
    row.RawText(5, &r->last_update_time);
    row.RawText(6, &r->timestamp);
    row.Int(7, &r->time_remaining);
    row.Int(8, &r->elapsed_seconds);
    row.RawText(9, &r->message);
  });
}

utils::Status GetArchivedLogQueryResult(RowsPtr rows,
                                        std::vector<vxa::OracleArchivedLogDetail>* result) {
  return Walk(rows.get(), result, [](Row& row, vxa::OracleArchivedLogDetail* r) {
    row.Int(0, &r->recid);
    row.Text(1, &r->name);
    row.Int(2, &r->thread_num);
    row.Int(3, &r->sequence_num);
    row.Int(4, &r->first_change_num);
    row.Text(5, &r->first_time);
    row.Int(6, &r->next_change_num);
    row.Text(7, &r->next_time);
    row.Flag(8, true, "yes", &r->deleted);
    row.Enum(9, StringToOracleArchivedLogStatus, &r->status);
    row.Int(10, &r->backup_count);
    row.Double(11, &r->archived_log_mb);
    row.Int(12, &r->resetlogs_id);
  });
}

utils::Status GetArchivedLogRangesQueryResult(RowsPtr rows,
                                              std::vector<vxa::OracleArchivedLogRange>* result) {
  return Walk(rows.get(), result, [](Row& row, vxa::OracleArchivedLogRange* r) {
    row.Int(0, &r->resetlogs_id);
    row.Int(1, &r->thread_num);
    row.Int(2, &r->min_sequence_num);
    row.Int(3, &r->max_sequence_num);
    row.Int(4, &r->archived_log_size_mb);
  });
}

utils::Status GetSeqNumRangeForThreadQueryResult(
    RowsPtr rows, std::vector<vxa::OracleSequenceNumRange>* result) {
  return Walk(rows.get(), result, [](Row& row, vxa::OracleSequenceNumRange* r) {
    row.Int(0, &r->min_sequence_num);
    row.Int(1, &r->max_sequence_num);
  });
}

utils::Status GetVectorIntegerQueryResult(RowsPtr rows, std::vector<long>* result) {
  return Walk(rows.get(), result, [](Row& row, long* r) {
    int64_t value = 0;
    row.Int(0, &value);
    *r = static_cast<long>(value);
  });
}

utils::Status GetBackupPieceQueryResult(RowsPtr rows, std::vector<BackupPieceDetail>* result) {
  return Walk(rows.get(), result, [](Row& row, BackupPieceDetail* r) {
    row.Int(0, &r->bs_key);
    row.Int(1, &r->bp_key);
    row.Text(2, &r->fname);
  });
}

utils::Status GetBackupArchivelogQueryResult(RowsPtr rows,
                                             std::vector<BackupArchivelogDetail>* result) {
  return Walk(rows.get(), result, [](Row& row, BackupArchivelogDetail* r) {
    row.Int(0, &r->btype_key);
    row.Int(1, &r->sequence_num);
  });
}

utils::Status GetBackupAsyncIoQueryResult(RowsPtr rows,
                                          std::vector<vxa::OracleBackupAsyncIoDetail>* result) {
  return Walk(rows.get(), result, [](Row& row, vxa::OracleBackupAsyncIoDetail* r) {
    IoBase(row, &r->base_fields);
    row.Int(14, &r->short_waits);
    row.Int(15, &r->short_wait_time_total);
    row.Int(16, &r->short_wait_time_max);
    row.Int(17, &r->long_waits);
    row.Int(18, &r->long_wait_time_total);
    row.Int(19, &r->long_wait_time_max);
  });
}

utils::Status GetBackupSyncIoQueryResult(RowsPtr rows,
                                         std::vector<vxa::OracleBackupSyncIoDetail>* result) {
  return Walk(rows.get(), result, [](Row& row, vxa::OracleBackupSyncIoDetail* r) {
    IoBase(row, &r->base_fields);
    row.Int(14, &r->io_time_total);
    row.Int(15, &r->io_time_max);
    row.Int(16, &r->discrete_bytes_per_second);
  });
}

utils::Status GetDatafileQueryResult(RowsPtr rows,
                                     std::vector<vxa::OracleDatafileDetail>* result) {
  return Walk(rows.get(), result, [](Row& row, vxa::OracleDatafileDetail* r) {
    row.Text(0, &r->name);
    row.Int(1, &r->bytes);
    row.Int(2, &r->file_num);
  });
}

utils::Status GetDatafileCopyQueryResult(RowsPtr rows,
                                         std::vector<vxa::OracleDatafileCopyDetail>* result) {
  return Walk(rows.get(), result, [](Row& row, vxa::OracleDatafileCopyDetail* r) {
    row.Text(0, &r->name);
    row.Int(1, &r->file_num);
    row.Int(2, &r->checkpoint_scn);
  });
}

utils::Status GetControlfileQueryResult(RowsPtr rows,
                                        std::vector<vxa::OracleControlfileDetail>* result) {
  return Walk(rows.get(), result,
              [](Row& row, vxa::OracleControlfileDetail* r) { row.Text(0, &r->name); });
}

utils::Status GetBackupFileQueryResult(RowsPtr rows,
                                       std::vector<vxa::OracleBackupFileDetail>* result) {
  return Walk(rows.get(), result, [](Row& row, vxa::OracleBackupFileDetail* r) {
    row.Text(0, &r->name);
    row.Int(1, &r->bytes);
    row.RawText(2, &r->status);
    row.Int(3, &r->df_num);
    row.Int(4, &r->checkpoint_scn);
    row.RawText(5, &r->checkpoint_time);
    row.RawText(6, &r->df_tablespace);
  });
}

utils::Status GetOnlineRedoLogDetailsQueryResult(
    RowsPtr rows, std::vector<vxa::OracleOnlineRedoLogDetail>* result) {
  return Walk(rows.get(), result,
              [](Row& row, vxa::OracleOnlineRedoLogDetail* r) { row.RawText(0, &r->filepath); });
}

utils::Status GetAsmDskGrpQueryResult(RowsPtr rows,
                                      std::vector<vxa::OracleAsmDiskGroupDetail>* result) {
  return Walk(rows.get(), result, [](Row& row, vxa::OracleAsmDiskGroupDetail* r) {
    row.Int(0, &r->group_number);
    row.Text(1, &r->name);
    row.Enum(2, StringToOracleAsmDiskGroupState, &r->state);
    row.Int(3, &r->free_mb);
    row.Int(4, &r->total_mb);
  });
}

utils::Status GetRecoveryAreaUsageQueryResult(RowsPtr rows,
                                              std::vector<vxa::OracleRecoveryAreaUsage>* result) {
  return Walk(rows.get(), result, [](Row& row, vxa::OracleRecoveryAreaUsage* r) {
    row.Text(0, &r->file_type);
    row.Int(1, &r->number_of_files);
  });
}

utils::Status GetDbaDataFileQueryResult(RowsPtr rows,
                                        std::vector<vxa::OracleDbaDataFileDetail>* result) {
  return Walk(rows.get(), result, [](Row& row, vxa::OracleDbaDataFileDetail* r) {
    row.Text(0, &r->file_name);
    row.Int(1, &r->file_id);
    row.Text(2, &r->tablespace_name);
  });
}

utils::Status GetDbaTblspacesQueryResult(RowsPtr rows,
                                         std::vector<vxa::OracleDbaTblSpaceDetail>* result) {
  return Walk(rows.get(), result, [](Row& row, vxa::OracleDbaTblSpaceDetail* r) {
    row.Text(0, &r->tablespace_name);
    row.Enum(1, StringToOracleDbaTblSpaceContents, &r->contents);
  });
}

utils::Status GetDnfsQueryResult(RowsPtr rows, std::vector<DnfsMountDetail>* result) {
  return Walk(rows.get(), result, [](Row& row, DnfsMountDetail* r) {
    row.Text(0, &r->svrname);
    row.Text(1, &r->dirname);
  });
}

}  // namespace QueryResultCallback
}  // namespace oracle
