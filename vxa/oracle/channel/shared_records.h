// The records that travel through the query segments, compiled identically
// into host_agent and ora_helper so that both read one layout.
//
// Every segment is a Boost.Interprocess managed_shared_memory; texts are
// interprocess strings and lists interprocess vectors allocating from the
// segment that holds them. A shared record has no header, tag or length of
// its own; a result vector's size is the only count. Records are copyable
// (the helper builds one and copies it into the vector); each takes the
// segment's allocator for its strings. Field kinds: int64_t, int32_t (the
// few 64-bit values carried in 32 bits), one-byte bool, double, string; enum
// fields of the host records travel as Oracle's text (oracle_enums.h).
#pragma once

#include <boost/container/string.hpp>
#include <boost/container/vector.hpp>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <cstdint>

namespace oracle {

using SegmentManager = boost::interprocess::managed_shared_memory::segment_manager;
template <typename E>
using IpcAllocator = boost::interprocess::allocator<E, SegmentManager>;
using IpcVoidAllocator = IpcAllocator<void>;
using IpcString = boost::container::basic_string<char, std::char_traits<char>, IpcAllocator<char>>;
template <typename E>
using IpcVector = boost::container::vector<E, IpcAllocator<E>>;

// One environment pair for the helper: the variable's name, then its value.
struct SharedEnvVarsDetail {
  SharedEnvVarsDetail(const char* key_text, const char* value_text, const IpcVoidAllocator& a)
      : key(key_text, a), value(value_text, a) {}
  IpcString key;
  IpcString value;
};

struct SharedSequenceNumRangeDetail {
  explicit SharedSequenceNumRangeDetail(const IpcVoidAllocator&) {}
  int64_t min_sequence_num = 0;
  int64_t max_sequence_num = 0;
};

struct SharedArchivedLogRange {
  explicit SharedArchivedLogRange(const IpcVoidAllocator&) {}
  int64_t resetlogs_id = 0;
  int64_t thread_num = 0;
  int64_t min_sequence_num = 0;
  int64_t max_sequence_num = 0;
  int32_t archived_log_size_mb = 0;
};

struct SharedBackupArchivelogDetail {
  explicit SharedBackupArchivelogDetail(const IpcVoidAllocator&) {}
  int64_t btype_key = 0;
  int64_t sequence_num = 0;
};

struct SharedBackupPieceDetail {
  explicit SharedBackupPieceDetail(const IpcVoidAllocator& a) : fname(a) {}
  int64_t bs_key = 0;
  int64_t bp_key = 0;
  IpcString fname;
};

struct SharedDnfsMountDetail {
  explicit SharedDnfsMountDetail(const IpcVoidAllocator& a) : svrname(a), dirname(a) {}
  IpcString svrname;
  IpcString dirname;
};

struct SharedOracleTablespace {
  explicit SharedOracleTablespace(const IpcVoidAllocator& a) : name(a) {}
  IpcString name;
  bool included_in_database_backup = false;
  bool is_bigfile = false;
};

struct SharedOnlineRedoLogDetail {
  explicit SharedOnlineRedoLogDetail(const IpcVoidAllocator& a) : filepath(a) {}
  IpcString filepath;
};

struct SharedControlfileDetail {
  explicit SharedControlfileDetail(const IpcVoidAllocator& a) : name(a) {}
  IpcString name;
};

struct SharedRmanOperationStatus {
  explicit SharedRmanOperationStatus(const IpcVoidAllocator& a) : status(a) {}
  IpcString status;  // RMAN job status text
  int64_t output_bytes = 0;
};

struct SharedDatabaseIncarnationDetail {
  explicit SharedDatabaseIncarnationDetail(const IpcVoidAllocator& a) : incarnation_status(a) {}
  int64_t incarnation_id = 0;
  int64_t resetlogs_id = 0;
  int64_t prior_incarnation_id = 0;
  IpcString incarnation_status;  // incarnation status text
};

struct SharedDatafileDetail {
  explicit SharedDatafileDetail(const IpcVoidAllocator& a) : name(a) {}
  IpcString name;
  int64_t bytes = 0;
  int64_t file_num = 0;
};

struct SharedDatafileCopyDetail {
  explicit SharedDatafileCopyDetail(const IpcVoidAllocator& a) : name(a) {}
  IpcString name;
  int64_t file_num = 0;
  int64_t checkpoint_scn = 0;
};

struct SharedOracleRecoveryAreaUsage {
  explicit SharedOracleRecoveryAreaUsage(const IpcVoidAllocator& a) : file_type(a) {}
  IpcString file_type;
  int64_t number_of_files = 0;
};

struct SharedDbaDataFileDetail {
  explicit SharedDbaDataFileDetail(const IpcVoidAllocator& a) : file_name(a), tablespace_name(a) {}
  IpcString file_name;
  int64_t file_id = 0;
  IpcString tablespace_name;
};

struct SharedDbaTblSpaceDetail {
  explicit SharedDbaTblSpaceDetail(const IpcVoidAllocator& a) : tablespace_name(a), contents(a) {}
  IpcString tablespace_name;
  IpcString contents;  // contents text
};

struct SharedOracleAsmDiskGroupDetail {
  explicit SharedOracleAsmDiskGroupDetail(const IpcVoidAllocator& a) : name(a), state(a) {}
  int64_t group_number = 0;
  IpcString name;
  IpcString state;  // disk group state text
  int64_t free_mb = 0;
  int64_t total_mb = 0;
};

struct SharedBackupFileDetail {
  explicit SharedBackupFileDetail(const IpcVoidAllocator& a)
      : name(a), status(a), checkpoint_time(a), df_tablespace(a) {}
  IpcString name;
  int64_t bytes = 0;
  IpcString status;  // plain text, no enum
  int64_t df_num = 0;
  int64_t checkpoint_scn = 0;
  IpcString checkpoint_time;
  IpcString df_tablespace;
};

struct SharedRmanBackupJobDetail {
  explicit SharedRmanBackupJobDetail(const IpcVoidAllocator& a)
      : status(a), start_time(a), end_time(a), output_bytes_display(a) {}
  int64_t session_key = 0;
  IpcString status;  // RMAN job status text
  IpcString start_time;
  IpcString end_time;
  IpcString output_bytes_display;
};

struct SharedArchivedLogDetail {
  explicit SharedArchivedLogDetail(const IpcVoidAllocator& a)
      : name(a), first_time(a), next_time(a), status(a) {}
  int64_t recid = 0;
  IpcString name;
  int64_t thread_num = 0;
  int64_t sequence_num = 0;
  int64_t first_change_num = 0;
  IpcString first_time;
  int64_t next_change_num = 0;
  IpcString next_time;
  bool deleted = false;
  IpcString status;  // one status letter
  int64_t backup_count = 0;
  double archived_log_mb = 0;
  int64_t resetlogs_id = 0;
};

struct SharedBackupIoBase {
  explicit SharedBackupIoBase(const IpcVoidAllocator& a)
      : type(a), status(a), filename(a), open_time(a), close_time(a) {}
  int64_t sid = 0;
  IpcString type;
  IpcString status;  // plain text, no enum
  IpcString filename;
  int64_t buffer_size = 0;
  int64_t buffer_count = 0;
  int64_t total_bytes = 0;
  IpcString open_time;
  IpcString close_time;
  int64_t elapsed_time = 0;
  int64_t max_open_files = 0;
  int64_t bytes = 0;
  int64_t effective_bytes_per_second = 0;
  int64_t io_count = 0;
};

struct SharedBackupSyncIoDetail : SharedBackupIoBase {
  explicit SharedBackupSyncIoDetail(const IpcVoidAllocator& a) : SharedBackupIoBase(a) {}
  int64_t io_time_total = 0;
  int64_t io_time_max = 0;
  int64_t discrete_bytes_per_second = 0;
};

struct SharedBackupAsyncIoDetail : SharedBackupIoBase {
  explicit SharedBackupAsyncIoDetail(const IpcVoidAllocator& a) : SharedBackupIoBase(a) {}
  int64_t short_waits = 0;
  int64_t short_wait_time_total = 0;
  int64_t short_wait_time_max = 0;
  int64_t long_waits = 0;
  int64_t long_wait_time_total = 0;
  int64_t long_wait_time_max = 0;
};

struct SharedOracleInstance {
  explicit SharedOracleInstance(const IpcVoidAllocator& a)
      : instance_name(a),
        host_name(a),
        version(a),
        status(a),
        instance_role(a),
        database_status(a) {}
  IpcString instance_name;
  IpcString host_name;
  IpcString version;
  IpcString status;
  IpcString instance_role;
  IpcString database_status;
};

struct SharedSessionLongopsDetail {
  explicit SharedSessionLongopsDetail(const IpcVoidAllocator& a)
      : opname(a), units(a), start_time(a), last_update_time(a), timestamp(a), message(a) {}
  IpcString opname;
  int64_t sofar = 0;
  int64_t total_work = 0;
  IpcString units;
  IpcString start_time;
  IpcString last_update_time;
  IpcString timestamp;
  int64_t time_remaining = 0;
  int64_t elapsed_seconds = 0;
  IpcString message;
};

// The ten fields of vxa::OracleDatabase that travel; note the order
// (db_unique_name after name, database_role before platform_name).
struct SharedOracleDatabase {
  explicit SharedOracleDatabase(const IpcVoidAllocator& a)
      : name(a),
        db_unique_name(a),
        log_mode(a),
        open_mode(a),
        database_role(a),
        platform_name(a),
        controlfile_type(a) {}
  int64_t dbid = 0;
  IpcString name;
  IpcString db_unique_name;
  IpcString log_mode;
  IpcString open_mode;
  IpcString database_role;
  IpcString platform_name;
  int32_t inst_id = 0;
  bool is_cdb = false;
  IpcString controlfile_type;
};

struct SharedRmanStatusDetail {
  explicit SharedRmanStatusDetail(const IpcVoidAllocator& a)
      : row_type(a),
        command_id(a),
        operation(a),
        status(a),
        start_time(a),
        end_time(a),
        object_type(a),
        output_device_type(a) {}
  int64_t session_id = 0;
  IpcString row_type;  // row type text
  IpcString command_id;
  IpcString operation;
  IpcString status;  // RMAN job status text
  int64_t mbytes_processed = 0;
  IpcString start_time;
  IpcString end_time;
  int64_t input_bytes = 0;
  int64_t output_bytes = 0;
  bool optimized = false;
  IpcString object_type;
  IpcString output_device_type;
  int64_t recid = 0;
  int64_t stamp = 0;
};

// The single parameter record of a GetParameter statement (not a vector).
struct SharedParameterDetail {
  SharedParameterDetail(const char* audit_file_dest_text, const char* db_recovery_file_dest_text,
                        int64_t db_recovery_file_dest_size_value, const char* spfile_text,
                        const char* db_name_text, const char* db_unique_name_text,
                        const char* compatible_text, int32_t db_block_size_value,
                        int32_t db_files_value, const IpcVoidAllocator& a)
      : audit_file_dest(audit_file_dest_text, a),
        db_recovery_file_dest(db_recovery_file_dest_text, a),
        db_recovery_file_dest_size(db_recovery_file_dest_size_value),
        spfile(spfile_text, a),
        db_name(db_name_text, a),
        db_unique_name(db_unique_name_text, a),
        compatible(compatible_text, a),
        db_block_size(db_block_size_value),
        db_files(db_files_value) {}
  IpcString audit_file_dest;
  IpcString db_recovery_file_dest;
  int64_t db_recovery_file_dest_size;
  IpcString spfile;
  IpcString db_name;
  IpcString db_unique_name;
  IpcString compatible;
  int32_t db_block_size;
  int32_t db_files;
};

}  // namespace oracle
