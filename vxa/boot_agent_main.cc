// boot_agent: the bootstrap daemon of the host. It serves BootstrapService
// alone (not multiplexed, bare method names) on its own port, over TLS 1.2
// with client certificates required, framed transport and the binary
// protocol. TLS cannot be turned off: without readable key, certificate and
// trusted certificate the program ends with status 255, as it does for a
// --port outside 1 to 65535, a keepalive flag past the kernel's limit or a
// negative flight cap (utils/thrift/server.h). With --daemonize the starting
// process exits once the daemon listens (0), or with the daemon's failure
// and its reason (utils/process_daemon.h). It then runs until a signal ends
// it: SIGTERM and SIGINT log one line, save the known clients and end it
// with status 0 (utils/stop_signal.h).
// --help, --helpfull and --version (the build's commit) print and exit 0.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <memory>
#include <string>

#include <gflags/gflags.h>

#include "BootstrapService.h"
#include "base/common.h"
#include "base/logging.h"
#include "platform/os.h"
#include "utils/filesystem.h"
#include "utils/log.h"
#include "utils/ndc.h"
#include "utils/process_daemon.h"
#include "utils/program_usage.h"
#include "utils/stop_signal.h"
#include "utils/thrift/server.h"
#include "utils/thrift/ssl.h"
#include "utils/thrift/transport.h"
#include "vxa/backup_agent_handler.h"
#include "vxa/bootstrap_agent.h"

DEFINE_int32(port, 12800, "Bootstrap server Port");
DEFINE_string(ssl_priv_key, "", "Private SSL/TLS key");
DEFINE_string(ssl_pub_key, "", "Public self-signed SSL/TLS certificate");
DEFINE_string(ssl_trusted_cert, "", "Trusted certificates");
DEFINE_string(ssl_trusted_certs_dir, "/etc/velmor/keys/certs",
              "Trusted certificates directory, in addition to ssl_trusted_cert");
DEFINE_string(conf_dir, "", "Configuration directory");
DEFINE_string(known_clients_file, "",
              "File that keeps the addresses of clients that finished a mutual TLS handshake in "
              "the last day, so that they go first after a restart too (empty: "
              "boot_agent.known_clients in the configuration directory, or in --state_dir "
              "without one)");
DEFINE_string(state_dir, "/var/lib/velmor",
              "Root-only directory (made 0700 when missing) that keeps boot_agent's known "
              "clients when it has no configuration directory");
DEFINE_string(bin_dir, "", "Directory containing agent server binary");
DEFINE_bool(daemonize, false, "Daemonize the process");
DEFINE_string(daemon_stdout, "/dev/null", "Where to redirect stdout when running as a daemon.");
DEFINE_string(daemon_stderr, "/dev/null", "Where to redirect stderr when running as a daemon.");
DEFINE_string(agent_log_file, "/var/log/velmor/bootstrap.log", "Log file for storing agent logs.");

namespace {

const utils::ProgramUsage kUsage{
    "boot_agent",
    "Usage: boot_agent --ssl_priv_key=<key> --ssl_pub_key=<cert> --ssl_trusted_cert=<ca> "
    "--conf_dir=<dir> --bin_dir=<dir> [flags]\n"
    "The bootstrap daemon of the host: serves BootstrapService over TLS on --port and "
    "deploys, starts and stops host_agent.",
    {"/vxa/boot_agent_main.cc", "/vxa/bootstrap_agent"},
    [] { return std::string(vxa::kAgentBuildId); }};

// Flag known_clients_file, else boot_agent.known_clients in conf_dir, else
// in state_dir (made root's and 0700 when missing; a directory that cannot
// be made leaves the list unsaved, which its saves log).
std::string KnownClientsFile() {
  if (!FLAGS_known_clients_file.empty()) return FLAGS_known_clients_file;
  if (!FLAGS_conf_dir.empty()) {
    return utils::filesystem::JoinPaths(FLAGS_conf_dir, "boot_agent.known_clients");
  }
  if (FLAGS_state_dir.empty()) return "";
  if (::mkdir(FLAGS_state_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    CLOG(WARNING) << "Cannot make the state directory " << FLAGS_state_dir << ": "
                  << std::strerror(errno);
  }
  return utils::filesystem::JoinPaths(FLAGS_state_dir, "boot_agent.known_clients");
}

int Run(int argc, char** argv) {
  if (utils::HandleHelpOrVersion(argc, argv, kUsage)) return 0;
  // Before any thread exists, so that every thread inherits the block.
  if (utils::BlockStopSignal() != 0) return -1;
  // Flags are parsed below, so this sees the compiled-in log file.
  if (os_init_logging(FLAGS_agent_log_file)) FLAGS_enable_velmor_json_logs = false;
  base::InitVelmor(&argc, &argv);
  utils::thrift::RouteThriftOutputToLog();
  os_init_signal_handler();
  utils::thrift::RaiseDescriptorLimit();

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
  const std::string package_error = vxa::PackageUploadFlagsError();
  if (!package_error.empty()) {
    CLOG(ERROR) << package_error;
    return -1;
  }

  if (FLAGS_daemonize) {
    // The caller waits until the daemon listens, or says why not.
    std::string error;
    if (utils::misc::Daemonize(FLAGS_daemon_stdout, FLAGS_daemon_stderr, "boot_agent", &error) !=
        0) {
      base::AddLogKeyValue("ndc", utils::NDCGet());
      CLOG(ERROR) << utils::NDCLogPrefix() << "Could not daemonize: " << error;
      return -1;
    }
  }
  if (utils::StartStopSignalWaiter() != 0) {
    return utils::misc::DaemonStartFailed("Cannot start the stop-signal waiter");
  }

  if (FLAGS_ssl_priv_key.empty() || FLAGS_ssl_pub_key.empty() || FLAGS_ssl_trusted_cert.empty()) {
    return utils::misc::DaemonStartFailed(
        "Private key, public key and trusted certificate must be provided if SSL/TLS is "
        "enabled.");
  }
  const std::string unreadable =
      utils::UnreadableTlsFileError(FLAGS_ssl_priv_key, FLAGS_ssl_pub_key, FLAGS_ssl_trusted_cert);
  if (!unreadable.empty()) {
    const std::string fixed =
        "Private key, public key and trusted certificate must be existing & readable if "
        "SSL/TLS is enabled.";
    CLOG(ERROR) << unreadable;
    CLOG(ERROR) << fixed;
    // The caller of a daemonized start prints both lines.
    utils::misc::ReportDaemonFailed(unreadable + "\n" + fixed, 255);
    return -1;
  }

  utils::thrift::ThriftSSLParams tls(FLAGS_ssl_priv_key, FLAGS_ssl_pub_key,
                                     FLAGS_ssl_trusted_cert, FLAGS_ssl_trusted_certs_dir,
                                     apache::thrift::transport::TLSv1_2);
  tls.known_addresses_file = KnownClientsFile();
  std::shared_ptr<vxa::BootstrapAgentHandler> handler;
  {
    vxa::BootstrapAgentOptions options;
    options.ssl_pub_key = FLAGS_ssl_pub_key;
    options.ssl_trusted_cert = FLAGS_ssl_trusted_cert;
    options.ssl_trusted_certs_dir = FLAGS_ssl_trusted_certs_dir;
    options.conf_dir = FLAGS_conf_dir;
    options.bin_dir = FLAGS_bin_dir;
    handler = std::make_shared<vxa::BootstrapAgentHandler>(options);
  }
  // An upload cut short by the end of an earlier run cannot be finished.
  handler->DiscardUnfinishedUploads();
  auto processor = std::make_shared<vxa::BootstrapServiceProcessor>(handler);
  std::unique_ptr<utils::thrift::Server> server;
  try {
    server = std::make_unique<utils::thrift::Server>(processor, FLAGS_port, /*buffered=*/false, tls);
  } catch (const std::exception& e) {
    return utils::misc::DaemonStartFailed("Failed to set up the server on port " +
                                          std::to_string(FLAGS_port) + ": " + e.what());
  }
  server->StartServing();
  utils::misc::ReportDaemonReadyOnceListening(
      [&server](std::chrono::seconds wait) { return server->WaitUntilListening(wait); });
  const int r = ::pause();
  server.reset();
  processor.reset();
  handler.reset();
  return r;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
