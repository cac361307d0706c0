#include "vxa/host_agent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "base/common.h"
#include "platform/os.h"
#include "search/fsmetadata/inodeparser/smb_utils.h"
#include "utils/compression.h"
#include "utils/crypto.h"
#include "utils/filesystem.h"
#include "utils/json_log_viewer.h"
#include "utils/log.h"
#include "utils/process_daemon.h"
#include "utils/program_usage.h"
#include "utils/stop_signal.h"
#include "utils/thrift/transport.h"
#include "utils/unique_fd.h"
#include "vxa/backup_agent_upgrade.h"
#include "vxa/backup_agent_utils.h"
#include "vxa/flag_links.h"
#include "vxa/host_agent_flags.h"
#include "vxa/ingest_service_handler.h"
#include "vxa/oracle/channel/leftover_segments.h"
#include "vxa/oracle/call_bounds.h"
#include "vxa/oracle/query_exec_timeout.h"

DECLARE_bool(enable_velmor_json_logs);
DECLARE_int32(oracle_query_exec_timeout);

DEFINE_int32(port, 12801, "Server Port");
DEFINE_bool(ssl, true, "Enable to turn on ssl");
DEFINE_string(ssl_priv_key, "", "Private SSL/TLS key");
DEFINE_string(ssl_pub_key, "", "Public self-signed SSL/TLS certificate");
DEFINE_string(ssl_trusted_cert, "", "Trusted certificates");
DEFINE_string(ssl_trusted_certs_dir, "/etc/velmor/keys/certs",
              "Trusted certificates directory used by boot_agent");
DEFINE_string(conf_dir, "/etc/velmor/conf/", "Configuration directory");
DEFINE_string(known_clients_file, "",
              "File that keeps the addresses of clients that finished a mutual TLS handshake in "
              "the last day, so that they go first after a restart too (empty: "
              "host_agent.known_clients in the configuration directory)");
DEFINE_string(working_dir, "/tmp/velmor", "Working directory. [Deprecated]");
DEFINE_bool(daemonize, false, "Daemonize the program");
DEFINE_string(daemon_stdout, "/dev/null", "Where to redirect stdout when running as a daemon.");
DEFINE_string(daemon_stderr, "/dev/null", "Where to redirect stderr when running as a daemon.");
DEFINE_string(script_log_dir, "/var/log/velmor/", "Log directory for user scripts log files.");
DEFINE_string(script_log_file, "pre_post_scripts.log",
              "Log file for storing all user scripts logs.");
DEFINE_string(script_job_dir, "/etc/velmor/jobs/",
              "Directory for storing token to pid mapping for user scripts.");
DEFINE_int32(stats_seconds, 300, "Number of seconds between stats samples.");
DEFINE_string(logrotate_file, "/etc/logrotate.d/velmor", "Logrotate velmor configuration file.");
DEFINE_int32(compression_type_for_backup_agent, 2, "Compression type to use for backup agent");
DEFINE_int32(dir_cache_item_lifetime, 120,
             "Lifetime of item in DIR cache of backup agent parser in seconds");
DEFINE_string(agent_log_file, "/var/log/velmor/agent.log", "Log file for storing agent logs.");
DEFINE_bool(view_velmor_json_logs, false, "View Velmor JSON logs in Velmor text format");

namespace vxa {

// Declared in vxa/backup_agent_handler.h, whose records cannot follow the
// ODBC headers that host_agent.h brings in (sql.h defines BOOL).
extern const char kAgentBuildId[];

const char kTlsFlagsMissingMessage[] =
    "Private key, public key and trusted certificate must be "
    "provided if SSL/TLS is enabled.";
const char kTlsFilesUnreadableMessage[] =
    "Private key, public key and trusted certificate"
    " must be existing & readable if SSL/TLS is enabled.";

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char buf[4096];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return path;
  std::string dir(buf);
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + path;
}

int CheckTlsFlags() {
  if (!FLAGS_ssl) return 0;
  if (FLAGS_ssl_priv_key.empty() || FLAGS_ssl_pub_key.empty() || FLAGS_ssl_trusted_cert.empty()) {
    CLOG(ERROR) << kTlsFlagsMissingMessage;
    return -1;
  }
  return 0;
}

int ServerTlsParamsFromFlags(utils::thrift::ThriftSSLParams* params) {
  *params = utils::thrift::ThriftSSLParams::Disabled();
  if (!FLAGS_ssl) return 0;
  const std::string unreadable =
      utils::UnreadableTlsFileError(FLAGS_ssl_priv_key, FLAGS_ssl_pub_key, FLAGS_ssl_trusted_cert);
  if (!unreadable.empty()) {
    CLOG(ERROR) << unreadable;
    CLOG(ERROR) << kTlsFilesUnreadableMessage;
    return -1;
  }
  *params = utils::thrift::ThriftSSLParams(FLAGS_ssl_priv_key, FLAGS_ssl_pub_key,
                                           FLAGS_ssl_trusted_cert, "",
                                           apache::thrift::transport::TLSv1_2);
  return 0;
}

HostAgent::HostAgent() = default;

HostAgent::~HostAgent() {
  server_.reset();
  multiplexed_.reset();
  services_.reset();
  helper_.reset();
  options_.reset();
  watcher_.reset();
}

int HostAgent::Start(const utils::thrift::ThriftSSLParams& params, int port) {
  upgrade::CreateJobsDirectory(FLAGS_script_job_dir);
  upgrade::SetLogrotatePermissions(FLAGS_logrotate_file);

  watcher_ = std::make_unique<watcher::Watcher>(FLAGS_script_job_dir, FLAGS_ssl_trusted_cert,
                                                FLAGS_conf_dir, /*windows=*/false);
  CLOG(ERROR) << "Start Recovery_Watcher...";
  watcher_->Start();

  CLOG(INFO) << "Start Inject Server";
  IngestServiceHandler::Start();

  options_ = std::make_unique<BackupAgentOptions>(BackupAgentOptionsFromFlags());
  helper_ = std::make_shared<BackupAgentHelper>(*options_);
  services_ = std::make_unique<HostAgentServices>(helper_);
  multiplexed_ = utils::thrift::Server::GetMultiplexedProcessor(services_->Processors());
  try {
    server_ = std::make_unique<utils::thrift::Server>(multiplexed_, port, /*buffered=*/true,
                                                      params);
  } catch (const std::exception& e) {
    return utils::misc::DaemonStartFailed("Failed to set up the server on port " +
                                          std::to_string(port) + ": " + e.what());
  }
  server_->StartServing();
  return 0;
}

bool HostAgent::WaitUntilListening(std::chrono::milliseconds timeout) {
  return server_ != nullptr && server_->WaitUntilListening(timeout);
}

int HostAgent::port() const { return server_ ? server_->port() : 0; }

namespace {

// The known clients' file: flag known_clients_file, else
// host_agent.known_clients in conf_dir.
std::string KnownClientsFile(const std::string& flag, const std::string& conf_dir) {
  return flag.empty() ? utils::filesystem::JoinPaths(conf_dir, "host_agent.known_clients") : flag;
}

void MakeFlagAbsolute(const char* name, const std::string& value) {
  const std::string absolute = AbsolutePath(value);
  if (absolute != value) gflags::SetCommandLineOption(name, absolute.c_str());
}

// One host_agent per configuration directory: an exclusive flock on
// <conf_dir>/host_agent.lock (the directory made 0755 when missing, its
// parent must exist), held on *lock until the process ends. The file is
// opened without following a link and must be a regular file; the holder
// writes its pid into it, which a refused start names. "" or why not.
std::string TakeInstanceLock(const std::string& conf_dir, utils::UniqueFd* lock) {
  std::string dir = conf_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) dir = ".";
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return "Cannot create the configuration directory " + dir + ": " + std::strerror(errno);
  }
  const std::string path = (dir == "/" ? "" : dir) + "/host_agent.lock";
  utils::UniqueFd fd(::open(path.c_str(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return "Cannot open the lock file " + path + ": " + std::strerror(errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return "The lock file " + path + " is not a regular file";
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return "Cannot lock " + path + ": " + std::strerror(errno);
    }
    char text[32] = {};
    const ssize_t n = ::pread(fd.get(), text, sizeof(text) - 1, 0);
    std::string holder(text, n > 0 ? static_cast<size_t>(n) : 0);
    holder = holder.substr(0, holder.find_first_not_of("0123456789"));
    return "Another host_agent" + (holder.empty() ? std::string() : " (pid " + holder + ")") +
           " is running with the configuration directory " + dir + " and holds " + path +
           "; this one is not starting";
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    CLOG(WARNING) << "Cannot write this process's pid into " << path << ": "
                  << std::strerror(errno);
  }
  *lock = std::move(fd);
  return "";
}

const utils::ProgramUsage& HostAgentUsage() {
  static const utils::ProgramUsage usage{
      "host_agent",
      "Usage: host_agent --ssl_priv_key=<key> --ssl_pub_key=<cert> --ssl_trusted_cert=<ca> "
      "[flags]\n"
      "The backup agent daemon of the host: serves the BackupAgent services over TLS on --port.",
      {"/vxa/"},
      [] { return std::string(kAgentBuildId); }};
  return usage;
}

}  // namespace

int RunHostAgent(int argc, char** argv) {
  KeepFlagsLinked();
  if (utils::HandleHelpOrVersion(argc, argv, HostAgentUsage())) return 0;
  // Before any thread exists, so that every thread inherits the block.
  if (utils::BlockStopSignal() != 0) return -1;
  if (os_init_logging(FLAGS_agent_log_file)) FLAGS_enable_velmor_json_logs = false;
  base::InitVelmor(&argc, &argv);
  utils::thrift::RouteThriftOutputToLog();

  if (FLAGS_view_velmor_json_logs) {
    // SIGTERM is blocked: let it end the viewer too.
    if (utils::StartStopSignalWaiter() != 0) return -1;
    utils::ViewJSONLogs();
    return 0;
  }

  os_init_signal_handler();
  utils::thrift::RaiseDescriptorLimit();
  utils::thrift::InitThriftSSL(false);
  utils::crypto::MarkCryptoInitialized();
  nas::InitializeSmbHiddenFolderNames();
  // Bulk reads allocate one reply buffer per extent; keep freed ones.
  KeepReadBuffersInHeap();

  // Everything that can refuse the configuration runs before detaching, so
  // that the caller of a daemonized start sees the failure.
  const std::string port_error = utils::PortFlagError("port", FLAGS_port);
  if (!port_error.empty()) {
    CLOG(ERROR) << port_error;
    return -1;
  }
  const std::string keepalive_error = utils::thrift::ServerFlagsError();
  if (!keepalive_error.empty()) {
    CLOG(ERROR) << keepalive_error;
    return -1;
  }
  const utils::Status compression =
      utils::ValidateCompressionType(FLAGS_compression_type_for_backup_agent);
  if (!compression.IsOK()) {
    CLOG(ERROR) << "Flag compression_type_for_backup_agent: " << compression.Message();
    return -1;
  }
  const utils::Status oracle_timeout =
      oracle::ValidateQueryExecTimeout(FLAGS_oracle_query_exec_timeout);
  if (!oracle_timeout.ok()) {
    CLOG(ERROR) << oracle_timeout.Message();
    return -1;
  }
  const utils::Status oracle_bounds = oracle::ValidateCallBoundFlags();
  if (!oracle_bounds.ok()) {
    CLOG(ERROR) << oracle_bounds.Message();
    return -1;
  }
  if (CheckTlsFlags() != 0) return -1;
  MakeFlagAbsolute("ssl_priv_key", FLAGS_ssl_priv_key);
  MakeFlagAbsolute("ssl_pub_key", FLAGS_ssl_pub_key);
  MakeFlagAbsolute("ssl_trusted_cert", FLAGS_ssl_trusted_cert);
  utils::thrift::ThriftSSLParams params = utils::thrift::ThriftSSLParams::Disabled();
  if (ServerTlsParamsFromFlags(&params) != 0) return -1;

  // Before the watcher and the sweep below: a second start with the same
  // configuration directory ends here and removes nothing of the first's.
  MakeFlagAbsolute("conf_dir", FLAGS_conf_dir);
  MakeFlagAbsolute("known_clients_file", FLAGS_known_clients_file);
  params.known_addresses_file = KnownClientsFile(FLAGS_known_clients_file, FLAGS_conf_dir);
  utils::UniqueFd instance_lock;
  const std::string refused = TakeInstanceLock(FLAGS_conf_dir, &instance_lock);
  if (!refused.empty()) return utils::misc::DaemonStartFailed(refused);

  if (FLAGS_daemonize) {
    MakeFlagAbsolute("daemon_stdout", FLAGS_daemon_stdout);
    MakeFlagAbsolute("daemon_stderr", FLAGS_daemon_stderr);
    // Detaching closes every descriptor; the detached process takes the
    // lock again (and ends if another start took it meanwhile). The caller
    // waits until the daemon holds the lock and listens, or says why not.
    instance_lock.reset();
    std::string error;
    if (utils::misc::Daemonize(FLAGS_daemon_stdout, FLAGS_daemon_stderr, "host_agent", &error) !=
        0) {
      CLOG(ERROR) << "Could not daemonize: " << error;
      return -1;
    }
    const std::string taken = TakeInstanceLock(FLAGS_conf_dir, &instance_lock);
    if (!taken.empty()) return utils::misc::DaemonStartFailed(taken);
  }
  // SIGTERM or SIGINT saves the known clients and ends the process with
  // status 0 (see utils/stop_signal.h).
  if (utils::StartStopSignalWaiter() != 0) {
    return utils::misc::DaemonStartFailed("Cannot start the stop-signal waiter");
  }

  // Segments of Oracle statements that an earlier host_agent left when it
  // died during a run; the helpers still running keep theirs.
  oracle::RemoveLeftoverSegments();

  HostAgent agent;
  if (agent.Start(params, FLAGS_port) != 0) return -1;
  utils::misc::ReportDaemonReadyOnceListening(
      [&agent](std::chrono::seconds wait) { return agent.WaitUntilListening(wait); });
  return ::pause();
}

}  // namespace vxa
