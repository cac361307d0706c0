// Every flag of host_agent's command line defined so far, checked in the
// program itself (its --helpxml output): name, type, default and help text.
// Each file that comes to define one of the command line's flags adds its
// rows here.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "vxa/tests/agent_process.h"

namespace {

struct FlagRow {
  const char* name;
  const char* type;
  const char* default_value;
  const char* help;
};

const FlagRow kFlags[] = {
    // vxa/host_agent
    {"port", "int32", "12801", "Server Port"},
    {"ssl", "bool", "true", "Enable to turn on ssl"},
    {"ssl_priv_key", "string", "", "Private SSL/TLS key"},
    {"ssl_pub_key", "string", "", "Public self-signed SSL/TLS certificate"},
    {"ssl_trusted_cert", "string", "", "Trusted certificates"},
    {"ssl_trusted_certs_dir", "string", "/etc/velmor/keys/certs", "Trusted certificates directory used by boot_agent"},
    {"conf_dir", "string", "/etc/velmor/conf/", "Configuration directory"},
    {"known_clients_file", "string", "", "File that keeps the addresses of clients that finished a mutual TLS handshake in the last day, so that they go first after a restart too (empty: host_agent.known_clients in the configuration directory)"},
    {"working_dir", "string", "/tmp/velmor", "Working directory. [Deprecated]"},
    {"daemonize", "bool", "false", "Daemonize the program"},
    {"daemon_stdout", "string", "/dev/null", "Where to redirect stdout when running as a daemon."},
    {"daemon_stderr", "string", "/dev/null", "Where to redirect stderr when running as a daemon."},
    {"script_log_dir", "string", "/var/log/velmor/", "Log directory for user scripts log files."},
    {"script_log_file", "string", "pre_post_scripts.log", "Log file for storing all user scripts logs."},
    {"script_job_dir", "string", "/etc/velmor/jobs/", "Directory for storing token to pid mapping for user scripts."},
    {"stats_seconds", "int32", "300", "Number of seconds between stats samples."},
    {"logrotate_file", "string", "/etc/logrotate.d/velmor", "Logrotate velmor configuration file."},
    {"compression_type_for_backup_agent", "int32", "2", "Compression type to use for backup agent"},
    {"dir_cache_item_lifetime", "int32", "120", "Lifetime of item in DIR cache of backup agent parser in seconds"},
    {"agent_log_file", "string", "/var/log/velmor/agent.log", "Log file for storing agent logs."},
    {"view_velmor_json_logs", "bool", "false", "View Velmor JSON logs in Velmor text format"},
    // vxa/backup_agent_stats
    {"dump_open_files_threshold", "int32", "800", "Threhold to dump the opened files information"},
    {"enable_stats_collector", "bool", "true", "Whether stats collector should be enabled for the backup agent"},
    // vxa/backup_agent_dir_manager
    {"dir_manager_size_log_frequency", "uint64", "10000", "We log the size of batched dir manager cache for every dir_manager_size_log_frequency calls to TakeScopedDir"},
    // vxa/backup_agent
    {"max_log_fs_errors", "int32", "10", "Maximum number of errors to return in thrift response"},
    {"dump_thrift_dir", "string", "", "If set, we will dump thrift requests and responses to this directory"},
    {"enable_device_gathering", "bool", "false", "Gather device ids when doing metadata scan"},
    {"stat_path_backoff_time", "int32", "0", "Sleep time in seconds before retrying stat path."},
    {"stat_retryable_error_backoff_time", "int32", "1", "Sleep time in seconds before retrying on transient error."},
    {"stat_retryable_error_max_attempts", "int32", "5", "Maximum number of retries for stat(), on transient error."},
    {"enable_oracle_discovery", "bool", "true", "Enable Oracle databases discovery"},
    {"enable_fuser_logging", "bool", "false", "Enable logging of fuser during unmount failure"},
    {"check_nas_mount_path", "bool", "true", "Check if a path is NAS share before stating"},
    {"update_nas_mount_path_interval", "int32", "300", "Interval in seconds to update the NAS mount paths"},
    {"parser_cache_item_lifetime", "int32", "300", "Lifetime of item in DIR cache of backup agent parser in seconds"},
    {"global_dir_cache_size", "int32", "240", "Size of the DIR cache in backup agent parser"},
    {"fd_manager_cache_item_lifetime", "int32", "300", "Lifetime of item in fd manager cache of backup agent in seconds"},
    {"fd_cache_item_lifetime", "int32", "5", "Lifetime of item in fd cache agent parser in seconds"},
    {"fd_manager_cache_size", "int32", "16", "Size of the cache for fd manager"},
    {"fd_cache_size", "int32", "8", "Size of the cache for fd caching"},
    {"enable_cpu_throttling", "bool", "false", "Enable throttling of CPU usage by VXA"},
    {"cpu_limit", "int32", "50", "Maximum allowed CPU usage by VXA"},
    {"timeout_sec", "int32", "300", "Timeout in seconds for upgrader"},
    {"child_stats_in_resp", "bool", "true", "Children stats returned in BulkReadAttr resp"},
    // vxa/operation_latency_utils
    {"data_operation_timing_block_size", "int32", "1024", "The block size used to normalize data operation execution latencies"},
    // vxa/backup_agent_utils_read
    {"max_read_extent_length", "int64", "268435456", "Longest extent, in bytes, that one read or write request may ask for; a longer extent fails with EINVAL"},
    // vxa/watcher/watcher_thread
    {"watcher_poll_intervals_msec", "int32", "30000", "Internal in seconds in which the watcher polls for events"},
    {"enable_recovery_watcher", "bool", "true", "Run the recovery watcher, which carries out recovery commands posted in the VMware guest-information channel as root"},
    // vxa/saphana/sap_hana_agent
    {"hdbnsutil_cmd_timeout_sec", "int32", "600", "Timeout for the hdbnsutil -sr_state command."},
    {"hdbnsutil_cmd", "string", "", "Command to fetch system replication details"},
    {"backup_id_comparision_buffer_millis", "int32", "1", "Milliseconds to go back in time for backupid query comparision."},
    {"min_backupid_query_sleep_sec", "int32", "10", "Minimum time to wait before attempting backupid query."},
    {"max_backupid_query_sleep_sec", "int32", "60", "Maximum time to wait before attempting backupid query."},
    {"max_backupid_query_attempts", "int32", "3", "Maximum attempts for backupid query"},
    {"host_lib_path", "string", "/lib64/", "Lib path on the host. This path should be included for liking."},
    // vxa/saphana/backint_handler
    {"saphana_backint_input_file_dir", "string", "/usr/bin/velmor/sap_hana/backint_input", "Location of directory to create SAP HANA backint input files"},
    {"saphana_backint_output_file_dir", "string", "/usr/bin/velmor/sap_hana/backint_output", "Location of directory to create SAP HANA backint output files"},
    // vxa/saphana/sap_hana_agent_config
    {"saphana_host_reset_timeout_sec", "int32", "1800", "Seconds the reset of the backup settings on every host of a SAP HANA system may take over all its statements; each statement keeps its own deadline within it."},
    // vxa/saphana/sap_hana_utils
    {"secudir_cmd_timeout_sec", "int32", "30", "Timeout for printenv SECUDIR."},
    {"sec_dir_cmd", "string", "", "Override command for secure dir path. Use this instead of print env SECUDIR."},
    // sql/saphana/connection_process
    {"saphana_connect_timeout_sec", "int32", "60", "Seconds host_agent waits for a SAP HANA connection process to connect before it kills the process."},
    {"saphana_statement_timeout_sec", "int32", "600", "Seconds host_agent waits for one SAP HANA statement when query_timeout_secs of the connection is 0, before it kills the connection process."},
    {"saphana_statement_row_memory_mib", "int32", "1024", "MiB of host_agent's memory the rows of one SAP HANA statement, or all those of one database discovery, may take, each value counted as 64 bytes plus its own, before host_agent kills the connection process."},
    // vxa/oracle/oracle_agent
    {"oracle_query_exec_timeout", "int32", "60", "Timeout in seconds for querying the database."},
    {"oracle_call_work_seconds", "int32", "10", "Seconds of processor time host_agent's thread may spend on one Oracle call (process probes, home checks, reading children's output and results, writing logs); waiting on its statements and tools is not counted. At least 1."},
    {"oracle_call_statement_seconds", "int32", "3600", "Seconds one Oracle call may wait on its statements and tools in all; each keeps its own timeout within it, and a timeout the request asks for is kept. At least 1."},
    // vxa/db2/db2_agent
    {"db2ilist_cmd_timeout_sec", "int32", "10", "Timeout for \"db2ilist\" command"},
    {"listdbdirectory_cmd_timeout_sec", "int32", "10", "Timeout for \"list db directory\" command"},
    {"db2ls_cmd_timeout_sec", "int32", "10", "Timeout for \"db2ls\" command"},
    {"inst_home_dir_cmd_timeout_sec", "int32", "10", "Timeout for \"echo ~<username>\" command"},
    {"db2_discovery_timeout_sec", "int32", "120", "Seconds one Db2 discovery may take over all the Db2 tools it runs; each run keeps its own timeout within it."},
    // fingerprint/fingerprint
    {"use_fingerprints", "bool", "true", "use fingerprints for creation/validation"},
    {"fingerprint_io_buffer_size", "int64", "128000", "Size of buffer to use for reads/writes to fingerprint files"},
    // search/fsmetadata/inodeparser/inode_parser
    {"max_symlink_chain_length", "int32", "8", "Maximum symlink chain to process"},
    {"inode_enable_symlink_resolution", "bool", "true", "Whether to process symlinks"},
    {"readlink_default_buf_size", "int32", "32767", "Default buffer size for readlink"},
    {"enable_acl_fetch_errors", "bool", "true", "Whether to error when we can't fetch ACL"},
    {"blacklist_paths", "string", "/dev,/run,/proc,/sys,/var/lib/ntp/proc", "Comma-separated list of blacklist paths that we skip. This will be ignored if a blacklist is passed from upper layer"},
    {"max_get_cifs_acl_retries", "int32", "10", "Number of retries to fetch CIFS acl for EAGAIN error"},
    {"get_cifs_acl_retry_sleep_ms", "int32", "1000", "Time (ms) to sleep between CIFS acl fetch retries"},
    {"fail_on_acl_not_supported", "bool", "false", "Whether to fail or skip acl fetch on operation not supported."},
    // search/fsmetadata/inodeparser/smb_utils
    {"smb_hidden_folder_attributes", "int32", "0", "Bit mask of attributes that are treated as hidden folders"},
    {"smb_hidden_folder_names", "string", ".snapshot:~snapshot", "Colon seperated list of folder names treated as hidden folders"},
    // utils/thrift_util
    {"thrift_conn_timeout", "int32", "30", "Connection timeout in seconds"},
    {"thrift_socket_send_timeout", "int32", "120", "Thrift client socket send timeout in seconds"},
    {"thrift_socket_recv_timeout", "int32", "120", "Thrift client socket recv timeout in seconds"},
    {"thrift_server_socket_send_timeout", "int32", "120", "Thrift server socket send timeout in seconds"},
    {"thrift_server_socket_recv_timeout", "int32", "3600", "Thrift server socket recv timeout in seconds"},
    {"thrift_socket_max_recv_timeout", "int32", "86400", "Max Thrift socket recv timeout in seconds"},
    {"thrift_client_ssl_cipher_list", "string", "ECDHE-RSA-AES256-GCM-SHA384", "Thrift SSL cipher suites (colon-separated)"},
    {"thrift_server_ssl_cipher_list", "string", "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES256-SHA", "Thrift SSL cipher suites for server socket (colon-seperated)"},
    {"thrift_ssl_dhparam", "string", "", "Path to SSL DHParam file"},
    {"max_frame_size", "int32", "0", "Maximum thrift frame size in bytes"},
    {"thrift_framed_transport_buffer_reclaim_threshold", "int32", "131072", "Thrift framed transport buffer reclaim threshold in bytes"},
    {"thrift_bind_retry_limit", "int32", "10", "Maximum number of retries while trying to bind to a port"},
    {"thrift_bind_delay_seconds", "int32", "30", "Delay between retries while trying to bind to a port"},
    {"thrift_server_max_connections", "int32", "512", "Maximum number of open connections of one Thrift server; connections past it are closed at once (0 or less: no limit)"},
    {"thrift_server_max_pending_handshakes", "int32", "4096", "Maximum number of TLS handshakes one Thrift server keeps in progress; when it is reached the oldest of the source holding the most is closed to admit a new connection (at most the descriptor limit less the connection limit and 1024)"},
    {"thrift_server_tcp_keepalive_idle", "int32", "60", "Seconds an accepted Thrift connection may be idle before TCP keepalive probes start (0 or less: no keepalive); a peer that answers none of them, or leaves data unacknowledged as long, is dropped"},
    {"thrift_server_tcp_keepalive_interval", "int32", "10", "Seconds between TCP keepalive probes of an accepted Thrift connection"},
    {"thrift_server_tcp_keepalive_count", "int32", "3", "Unanswered TCP keepalive probes after which an accepted Thrift connection is dropped"},
    {"thrift_server_max_cert_list", "int32", "32768", "Largest certificate list in bytes a Thrift server accepts from a TLS client"},
    {"thrift_server_max_flighted_handshakes", "int32", "0", "Maximum number of TLS handshakes past the server's first flight one Thrift server keeps at once; a quarter of them only for addresses known by an earlier mutual handshake (0: as many as fit in 64 MiB with the certificate list cap, 512 at its default; a negative value is refused at start-up)"},
    {"thrift_server_tls_handshake_timeout", "int32", "30", "Seconds an accepted Thrift connection has to complete its TLS handshake (0 or less: only the receive time-out applies)"},
    {"thrift_protocol_string_size_limit_in_bytes", "int32", "2147483647", "Thrift string size limit in bytes"},
    // utils/misc
    {"dev_mode_file", "string", "/var/lib/velmor/developer_mode", "Path to file indicating developer mode. A content of '1' indicates developer mode."},
    {"redirect_with_dash", "bool", "false", "Boolean indicating if '-' should be used when changing to a different user in ExecWithRedirect."},
    // utils/sha
    {"sha1_read_bytes", "uint64", "10485760", "Batch size for reading/hashing files"},
    {"patch_builder_checksum_bits", "int32", "16", "Every block of data of size 1 << this will be checksummed"},
    // utils/filesystem
    {"copy_fd_buffer_size_in_bytes", "int64", "2097152", "Size of buffer used for reads/writes in CopyFd"},
    // utils/scoped_profile_context
    {"scoped_profile_context_override_stack_trace", "bool", "false", "Print stacktrace (to CVLOG) if scoped profile context is getting overridden"},
    // utils/log
    {"cploge_disable_check", "bool", "false", "Disable check for negative err in CPLOGE macro"},
    // utils/scoped_file_lock
    {"scoped_lock_wait_secs", "int32", "3600", "Time to wait trying to acquire the file lock"},
    // utils/zore_extended
    {"zore_port", "int32", "10001", "ZoreService Port"},
    // utils/scoped_cpu_usage
    {"enable_job_type_cpu_profiling", "bool", "false", "Enable job type cpu profiling"},
    // utils/cluster_service
    {"cluster_ssl_priv_key_file", "string", "/var/lib/velmor/certs/cluster.pem", "Path to Cluster SSL Private Key"},
    {"cluster_ssl_trusted_cert_file", "string", "/var/lib/velmor/certs/cluster.crt", "Path to Cluster SSL Trusted Certificate"},
    // metrics/bucketed_timer
    {"bucketed_timer_sliding_window_buckets", "int32", "10", "Create SlidingTimeWindow reservoir with this many buckets for each BucketedTimer window"},
    // metrics/sparseness_checker
    {"sparseness_algorithm", "uint64", "0", "Sparseness Algorithm type to use"},
    // metrics/histogram
    {"default_histogram_reservoir_size", "int64", "1024", "Default reservoir size"},
    // metrics/global_metric_registry
    {"metrics_prefix", "string", "", "Prefix to prepend (after hostname) to metrics reported by this process"},
    {"stats_interval_secs", "int32", "60", "Interval used for reporting stats"},
    // metrics/graphite_reporter
    {"graphite_report_interval", "uint64", "60", "How often to report to graphite"},
    // metrics/graphite
    {"graphite_log_report_prefix", "string", "", "If non-empty, CLOG(INFO) any metric report whose name has the specified prefix"},
    {"graphite_ip", "string", "127.0.0.1", "Default ip of the graphite server"},
    {"graphite_port", "int32", "2003", "Default graphite port"},
    // execd/client_lib
    {"socket_path_prefix", "string", "/run/velmor", "Path to directory where Execd's 'exec_control_sock' file is located."},
    // base/logging
    {"enable_velmor_json_logs", "bool", "true", "Choose Velmor JSON format if true, otherwise Google log format."},
    {"enable_velmor_log_thread_locals", "bool", "true", "If enabled, use thread locals to store JSON attributes before logging. Otherwise, JSON attributes are not logged."},
    // platform/system_info
    {"blacklisted_linux_fs", "string", "proc,sysfs,tmpfs,swap", "Comma seperated list of file systems types to be blacklisted"},
    {"mount_info_source", "string", "/proc/mounts", "Source for mount info"},
    {"pkg_info_exec_timeout", "int32", "180", "Timeout seconds for executing package info"},
};

std::string XmlText(std::string s) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& e : entities) {
    for (size_t pos = 0; (pos = s.find(e.first, pos)) != std::string::npos; pos += 1) {
      s.replace(pos, strlen(e.first), e.second);
    }
  }
  return s;
}

std::string Element(const std::string& flag, const std::string& tag) {
  const std::string open = "<" + tag + ">";
  const std::string close = "</" + tag + ">";
  const size_t b = flag.find(open);
  if (b == std::string::npos) return "<missing>";
  const size_t e = flag.find(close, b);
  return XmlText(flag.substr(b + open.size(), e - b - open.size()));
}

struct Registered {
  std::string type, default_value, help;
};

std::map<std::string, Registered> ProgramFlags() {
  vxa_test::ProcessResult r = vxa_test::RunAgent({"--helpxml"});
  std::map<std::string, Registered> flags;
  for (size_t pos = 0; (pos = r.out.find("<flag>", pos)) != std::string::npos;) {
    const size_t end = r.out.find("</flag>", pos);
    const std::string flag = r.out.substr(pos, end - pos);
    flags[Element(flag, "name")] =
        Registered{Element(flag, "type"), Element(flag, "default"), Element(flag, "meaning")};
    pos = end;
  }
  return flags;
}

TEST(HostAgentFlagsTest, EveryFlagHasItsTypeDefaultAndHelp) {
  const std::map<std::string, Registered> flags = ProgramFlags();
  ASSERT_FALSE(flags.empty()) << "host_agent --helpxml listed no flags";
  for (const FlagRow& row : kFlags) {
    SCOPED_TRACE(row.name);
    auto it = flags.find(row.name);
    ASSERT_NE(it, flags.end()) << "host_agent does not register " << row.name;
    EXPECT_EQ(it->second.type, row.type);
    EXPECT_EQ(it->second.default_value, row.default_value);
    EXPECT_EQ(it->second.help, row.help);
  }
}

// A negative time-out would become a huge one; the program refuses it before
// it starts anything.
TEST(HostAgentFlagsTest, NegativeOracleQueryTimeoutIsRefusedAtStartUp) {
  testing_kit::TempDir dir;
  std::vector<std::string> args = vxa_test::SandboxFlags(dir.path());
  args.push_back("--oracle_query_exec_timeout=-1");
  const vxa_test::ProcessResult r = vxa_test::RunAgent(args);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Flag oracle_query_exec_timeout must be 0 (no time limit) or a positive "
                       "number of seconds, not -1"),
            std::string::npos)
      << r.err;
}

// The Oracle call's bounds have no value for "no bound": 0 or a negative
// value is refused at start-up instead of meaning 1 s.
TEST(HostAgentFlagsTest, OracleCallBoundsOfZeroOrBelowAreRefusedAtStartUp) {
  const struct {
    const char* flag;
    const char* message;
  } rows[] = {
      {"--oracle_call_work_seconds=0",
       "Flag oracle_call_work_seconds must be a positive number of seconds"},
      {"--oracle_call_work_seconds=-3",
       "Flag oracle_call_work_seconds must be a positive number of seconds"},
      {"--oracle_call_statement_seconds=0",
       "Flag oracle_call_statement_seconds must be a positive number of seconds"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.flag);
    testing_kit::TempDir dir;
    std::vector<std::string> args = vxa_test::SandboxFlags(dir.path());
    args.push_back(row.flag);
    const vxa_test::ProcessResult r = vxa_test::RunAgent(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    const std::string value = std::string(row.flag).substr(std::string(row.flag).find('=') + 1);
    EXPECT_NE(r.err.find("not " + value), std::string::npos) << r.err;
  }
}

// A keepalive setting past the kernel's limit would be refused by the
// kernel and silently replaced by its default; the program refuses it
// first, naming the flag and the limit. A negative flight cap is refused
// as well (0 is the cap that fits 64 MiB).
TEST(HostAgentFlagsTest, ServerFlagsPastTheirLimitsAreRefusedAtStartUp) {
  const struct {
    const char* flag;
    const char* message;  // empty: accepted
  } rows[] = {
      {"--thrift_server_tcp_keepalive_idle=32768",
       "Flag thrift_server_tcp_keepalive_idle: 32768 is above the kernel's limit of 32767 "
       "seconds"},
      {"--thrift_server_tcp_keepalive_idle=40000",
       "Flag thrift_server_tcp_keepalive_idle: 40000 is above the kernel's limit of 32767 "
       "seconds"},
      {"--thrift_server_tcp_keepalive_count=128",
       "Flag thrift_server_tcp_keepalive_count: 128 is above the kernel's limit of 127 probes"},
      {"--thrift_server_tcp_keepalive_interval=32768",
       "Flag thrift_server_tcp_keepalive_interval: 32768 is above the kernel's limit of 32767 "
       "seconds"},
      {"--thrift_server_max_flighted_handshakes=-1",
       "Flag thrift_server_max_flighted_handshakes: -1 is negative (0: as many as fit in 64 MiB "
       "with the certificate list cap, 512 now)"},
  };
  testing_kit::TempDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.flag);
    std::vector<std::string> args = vxa_test::SandboxFlags(dir.path());
    args.push_back(row.flag);
    const vxa_test::ProcessResult r = vxa_test::RunAgent(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
  }
}

}  // namespace
