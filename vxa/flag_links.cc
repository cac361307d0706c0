#include "vxa/flag_links.h"

#include <gflags/gflags.h>

// One flag of each defining file, in the order of the command-line tables.
DECLARE_int32(port);                                        // vxa/host_agent
DECLARE_bool(enable_stats_collector);                       // vxa/backup_agent_stats
DECLARE_uint64(dir_manager_size_log_frequency);             // vxa/backup_agent_dir_manager
DECLARE_int32(max_log_fs_errors);                           // vxa/backup_agent
DECLARE_int32(data_operation_timing_block_size);            // vxa/operation_latency_utils
DECLARE_int64(max_read_extent_length);                      // vxa/backup_agent_utils_read
DECLARE_int32(watcher_poll_intervals_msec);                 // vxa/watcher/watcher_thread
DECLARE_int32(hdbnsutil_cmd_timeout_sec);                   // vxa/saphana/sap_hana_agent
DECLARE_string(saphana_backint_input_file_dir);             // vxa/saphana/backint_handler
DECLARE_int32(saphana_host_reset_timeout_sec);              // vxa/saphana/sap_hana_agent_config
DECLARE_int32(secudir_cmd_timeout_sec);                     // vxa/saphana/sap_hana_utils
DECLARE_int32(saphana_connect_timeout_sec);                 // sql/saphana/connection_process
DECLARE_int32(oracle_query_exec_timeout);                   // vxa/oracle/oracle_agent
DECLARE_int32(db2ilist_cmd_timeout_sec);                    // vxa/db2/db2_agent
DECLARE_bool(use_fingerprints);                             // fingerprint/fingerprint
DECLARE_int32(max_symlink_chain_length);                    // search/fsmetadata/inodeparser/inode_parser
DECLARE_string(smb_hidden_folder_names);                    // search/fsmetadata/inodeparser/smb_utils
DECLARE_int32(thrift_conn_timeout);                         // utils/thrift/client
DECLARE_int32(thrift_server_socket_send_timeout);           // utils/thrift/server
DECLARE_string(thrift_client_ssl_cipher_list);              // utils/thrift/ssl
DECLARE_int32(thrift_protocol_string_size_limit_in_bytes);  // utils/thrift/transport
DECLARE_string(dev_mode_file);                              // utils/exec_command
DECLARE_uint64(sha1_read_bytes);                            // utils/sha
DECLARE_int64(copy_fd_buffer_size_in_bytes);                // utils/filesystem
DECLARE_bool(scoped_profile_context_override_stack_trace);  // utils/scoped_profile_context
DECLARE_bool(cploge_disable_check);                         // utils/log
DECLARE_int32(scoped_lock_wait_secs);                       // utils/scoped_file_lock
DECLARE_int32(zore_port);                                   // utils/zore_extended
DECLARE_bool(enable_job_type_cpu_profiling);                // utils/scoped_cpu_usage
DECLARE_int32(bucketed_timer_sliding_window_buckets);       // metrics/bucketed_timer
DECLARE_uint64(sparseness_algorithm);                       // metrics/sparseness
DECLARE_int64(default_histogram_reservoir_size);            // metrics/metric_types
DECLARE_string(metrics_prefix);                             // metrics/reporter
DECLARE_string(graphite_ip);                                // metrics/graphite
DECLARE_string(socket_path_prefix);                         // execd/client_lib
DECLARE_bool(enable_velmor_json_logs);                      // base/logging
DECLARE_string(mount_info_source);                          // platform/system_info_stats
DECLARE_int32(pkg_info_exec_timeout);                       // platform/system_info_pkg

namespace vxa {

void KeepFlagsLinked() {
  static const void* volatile sink = nullptr;
  for (const void* p : {static_cast<const void*>(&FLAGS_port),
                        static_cast<const void*>(&FLAGS_enable_stats_collector),
                        static_cast<const void*>(&FLAGS_dir_manager_size_log_frequency),
                        static_cast<const void*>(&FLAGS_max_log_fs_errors),
                        static_cast<const void*>(&FLAGS_data_operation_timing_block_size),
                        static_cast<const void*>(&FLAGS_max_read_extent_length),
                        static_cast<const void*>(&FLAGS_watcher_poll_intervals_msec),
                        static_cast<const void*>(&FLAGS_hdbnsutil_cmd_timeout_sec),
                        static_cast<const void*>(&FLAGS_saphana_backint_input_file_dir),
                        static_cast<const void*>(&FLAGS_saphana_host_reset_timeout_sec),
                        static_cast<const void*>(&FLAGS_secudir_cmd_timeout_sec),
                        static_cast<const void*>(&FLAGS_saphana_connect_timeout_sec),
                        static_cast<const void*>(&FLAGS_oracle_query_exec_timeout),
                        static_cast<const void*>(&FLAGS_db2ilist_cmd_timeout_sec),
                        static_cast<const void*>(&FLAGS_use_fingerprints),
                        static_cast<const void*>(&FLAGS_max_symlink_chain_length),
                        static_cast<const void*>(&FLAGS_smb_hidden_folder_names),
                        static_cast<const void*>(&FLAGS_thrift_conn_timeout),
                        static_cast<const void*>(&FLAGS_thrift_server_socket_send_timeout),
                        static_cast<const void*>(&FLAGS_thrift_client_ssl_cipher_list),
                        static_cast<const void*>(&FLAGS_thrift_protocol_string_size_limit_in_bytes),
                        static_cast<const void*>(&FLAGS_dev_mode_file),
                        static_cast<const void*>(&FLAGS_sha1_read_bytes),
                        static_cast<const void*>(&FLAGS_copy_fd_buffer_size_in_bytes),
                        static_cast<const void*>(&FLAGS_scoped_profile_context_override_stack_trace),
                        static_cast<const void*>(&FLAGS_cploge_disable_check),
                        static_cast<const void*>(&FLAGS_scoped_lock_wait_secs),
                        static_cast<const void*>(&FLAGS_zore_port),
                        static_cast<const void*>(&FLAGS_enable_job_type_cpu_profiling),
                        static_cast<const void*>(&FLAGS_bucketed_timer_sliding_window_buckets),
                        static_cast<const void*>(&FLAGS_sparseness_algorithm),
                        static_cast<const void*>(&FLAGS_default_histogram_reservoir_size),
                        static_cast<const void*>(&FLAGS_metrics_prefix),
                        static_cast<const void*>(&FLAGS_graphite_ip),
                        static_cast<const void*>(&FLAGS_socket_path_prefix),
                        static_cast<const void*>(&FLAGS_enable_velmor_json_logs),
                        static_cast<const void*>(&FLAGS_mount_info_source),
                        static_cast<const void*>(&FLAGS_pkg_info_exec_timeout)}) {
    sink = p;
  }
  (void)sink;
}

}  // namespace vxa
