// boot_agent as its caller sees it at start-up: the exit status and messages
// of missing or unreadable TLS files and of a bad port, --help and
// --version, who may connect once it serves (TLS 1.2 with a certificate of
// the trusted authority only), and its stop by SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"
#include "utils/stop_signal.h"
#include "vxa/backup_agent_handler.h"
#include "vxa/tests/agent_process.h"
#include "vxa/tests/boot_agent_test_util.h"
#include "vxa/tests/daemon_start_check.h"

namespace {

using boot_test::BootAgent;
using boot_test::ConnectBoot;

constexpr char kMissing[] =
    "Private key, public key and trusted certificate must be provided if SSL/TLS is enabled.";
constexpr char kUnreadable[] =
    "Private key, public key and trusted certificate must be existing & readable if SSL/TLS is "
    "enabled.";

TEST(BootAgentStartup, BadTlsFlagsEndWithStatus255AndTheirMessage) {
  const auto& tls = testing_kit::TlsFixture();
  ASSERT_TRUE(tls.ok) << tls.error;
  testing_kit::TempDir dir;
  const std::string key = "--ssl_priv_key=" + tls.server_key;
  const std::string pub = "--ssl_pub_key=" + tls.server_cert;
  const std::string trusted = "--ssl_trusted_cert=" + tls.ca_cert;
  const std::string conf = "--conf_dir=" + dir.path();
  struct Case {
    std::vector<std::string> args;
    std::string named;  // the line naming the flag and its file, before message
    const char* message;
  };
  const std::string absent_key = dir.File("absent.key");
  const std::string no_such = ": No such file or directory";
  const std::vector<Case> cases = {
      {{conf}, "", kMissing},
      {{key, trusted, conf}, "", kMissing},
      {{key, pub, "--ssl_trusted_cert=", conf}, "", kMissing},
      {{key, pub, "--ssl_trusted_cert=" + dir.File("absent.crt"), conf},
       "--ssl_trusted_cert=" + dir.File("absent.crt") + no_such, kUnreadable},
      {{"--ssl_priv_key=" + absent_key, pub, trusted, conf},
       "--ssl_priv_key=" + absent_key + no_such, kUnreadable},
      // Detached: the caller prints both lines of the daemon's report.
      {{"--ssl_priv_key=" + absent_key, pub, trusted, conf, "--daemonize"},
       "--ssl_priv_key=" + absent_key + no_such, kUnreadable},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    const std::string log = dir.File("log" + std::to_string(i++));
    vxa_test::AgentProcess p(boot_test::BootAgentBinary(), c.args, log, {});
    EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 255);
    const size_t message = p.Log().find(c.message);
    EXPECT_NE(message, std::string::npos) << p.Log();
    if (!c.named.empty()) {
      EXPECT_LT(p.Log().find(c.named), message) << p.Log();
    }
  }
}

// Refused before detaching and before the TLS checks.
TEST(BootAgentStartup, APortOutsideTheTcpRangeIsRefused) {
  testing_kit::TempDir dir;
  for (const char* port : {"99999", "0"}) {
    SCOPED_TRACE(port);
    vxa_test::AgentProcess p(boot_test::BootAgentBinary(),
                             {std::string("--port=") + port, "--daemonize",
                              "--conf_dir=" + dir.path()},
                             dir.File("log"), {});
    EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 255);
    EXPECT_NE(p.Log().find(std::string("Flag port: ") + port + " is not a TCP port (1 to 65535)"),
              std::string::npos)
        << p.Log();
  }
}

// A keepalive flag past the kernel's limit is refused as a bad port is,
// before detaching (host_agent's flags test has a row for each flag).
TEST(BootAgentStartup, AKeepaliveFlagPastTheKernelsLimitIsRefused) {
  testing_kit::TempDir dir;
  vxa_test::AgentProcess p(boot_test::BootAgentBinary(),
                           {"--thrift_server_tcp_keepalive_count=128", "--daemonize",
                            "--conf_dir=" + dir.path()},
                           dir.File("log"), {});
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 255);
  EXPECT_NE(p.Log().find("Flag thrift_server_tcp_keepalive_count: 128 is above the kernel's "
                         "limit of 127 probes"),
            std::string::npos)
      << p.Log();
}

TEST(BootAgentStartup, HelpAndVersionPrintItsOwnText) {
  testing_kit::TempDir dir;
  vxa_test::AgentProcess help(boot_test::BootAgentBinary(), {"--help"}, dir.File("help"), {});
  EXPECT_EQ(help.Wait(std::chrono::seconds(30)), 0);
  const std::string text = help.Log();
  EXPECT_EQ(text.rfind("Usage: boot_agent ", 0), 0u) << text;
  EXPECT_NE(text.find("-bin_dir ("), std::string::npos) << text;
  EXPECT_NE(text.find("-package_upload_idle_secs ("), std::string::npos) << text;
  EXPECT_NE(text.find("-known_clients_file (File that keeps the addresses"), std::string::npos)
      << text;
  EXPECT_NE(text.find("(empty: boot_agent.known_clients in the configuration"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("SetUsageMessage"), std::string::npos) << text;
  vxa_test::AgentProcess version(boot_test::BootAgentBinary(), {"--version"},
                                 dir.File("version"), {});
  EXPECT_EQ(version.Wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(version.Log(), std::string("boot_agent version ") + vxa::kAgentBuildId + "\n");
}

// The caller of a daemonized start prints the daemon's own start-up failure
// and exits with its status.
TEST(BootAgentStartup, ADaemonizedFailureReachesItsCaller) {
  testing_kit::TempDir dir;
  const std::string err = dir.File("daemon.err");
  vxa_test::AgentProcess p(boot_test::BootAgentBinary(),
                           {"--daemonize", "--daemon_stderr=" + err, "--conf_dir=" + dir.path()},
                           dir.File("log"), {});
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 255);
  EXPECT_NE(p.Log().find(kMissing), std::string::npos) << p.Log();
  EXPECT_NE(boot_test::ReadFile(err).find(kMissing), std::string::npos);
}

// Flags of a boot_agent serving with the test kit's TLS files in dir.
std::vector<std::string> ServingFlags(const std::string& dir) {
  const auto& tls = testing_kit::TlsFixture();
  return {"--ssl_priv_key=" + tls.server_key, "--ssl_pub_key=" + tls.server_cert,
          "--ssl_trusted_cert=" + tls.ca_cert, "--ssl_trusted_certs_dir=" + dir + "/certs",
          "--conf_dir=" + dir, "--bin_dir=" + dir};
}

// A second of `pgrep -f` finding no boot_agent with arg on its command line;
// kills one that it finds. arg must be this test's own (its directory): a
// port this test did not bind may meanwhile be another test's boot_agent's.
void ExpectNoBootAgentLeft(const std::string& arg) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string found = vxa_test::OutputOf("pgrep -f -- 'boot_agent .*" + arg + "( |$)'");
    if (!found.empty()) {
      ::kill(std::atoi(found.c_str()), SIGKILL);
      ADD_FAILURE() << "a boot_agent with " << arg << " still runs";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Detached starts that cannot serve: a log file that cannot be opened (found
// before detaching) and a port another listener holds (the daemon's bind
// fails after detaching). Neither returns 0, and nothing stays.
TEST(BootAgentStartup, ADaemonizedStartThatCannotServeFailsAndLeavesNothing) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok);
  testing_kit::TempDir dir;
  const std::string missing = dir.File("missing/err.log");
  {
    const std::string port_flag = "--port=" + std::to_string(vxa_test::UnusedPort());
    std::vector<std::string> args = ServingFlags(dir.path());
    args.insert(args.end(), {"--daemonize", port_flag, "--daemon_stderr=" + missing});
    vxa_test::AgentProcess p(boot_test::BootAgentBinary(), args, dir.File("log1"), {});
    EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 255);
    EXPECT_NE(p.Log().find(missing + ": No such file or directory"), std::string::npos)
        << p.Log();
    ExpectNoBootAgentLeft("--conf_dir=" + dir.path());
  }
  int port = 0;
  const int holder = vxa_test::HoldPort(&port);
  ASSERT_GE(holder, 0);
  const std::string port_flag = "--port=" + std::to_string(port);
  std::vector<std::string> args = ServingFlags(dir.path());
  args.insert(args.end(), {"--daemonize", port_flag, "--thrift_bind_retry_limit=0",
                           "--daemon_stderr=" + dir.File("daemon.err")});
  vxa_test::AgentProcess p(boot_test::BootAgentBinary(), args, dir.File("log2"), {});
  EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 1);
  ::close(holder);
  EXPECT_NE(p.Log().find("boot_agent ended before it was ready; see its log"), std::string::npos)
      << p.Log();
  ExpectNoBootAgentLeft("--conf_dir=" + dir.path());
}

// A daemonized start returns 0 only once the daemon listens, and the
// exiting intermediate process is gone by then.
TEST(BootAgentStartup, ADaemonizedStartReturnsOnceTheDaemonListens) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok);
  testing_kit::TempDir dir;
  std::vector<std::string> flags = ServingFlags(dir.path());
  flags.insert(flags.end(), {"--daemonize", "--daemon_stderr=" + dir.File("daemon.err")});
  const std::string fault = vxa_test::CheckDaemonizedStarts(
      boot_test::BootAgentBinary(), "boot_agent",
      [&](int port) {
        std::vector<std::string> args = flags;
        args.push_back("--port=" + std::to_string(port));
        return args;
      },
      "", dir.path(), 50);
  if (fault.rfind("no private PID namespace", 0) == 0) GTEST_SKIP() << fault;
  EXPECT_EQ(fault, "");
}

// A raw TLS handshake from a client that offers only TLS 1.3, with the
// trusted client certificate: true when it completes.
bool Tls13OnlyHandshake(int port) {
  const auto& tls = testing_kit::TlsFixture();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_use_certificate_file(ctx, tls.client_cert.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, tls.client_key.c_str(), SSL_FILETYPE_PEM);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool done = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    done = SSL_connect(ssl) == 1;
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return done;
}

TEST(BootAgentStartup, ServesOnlyTrustedTls12Clients) {
  const auto& tls = testing_kit::TlsFixture();
  ASSERT_TRUE(tls.ok) << tls.error;
  testing_kit::TempDir dir;
  BootAgent agent(dir.File("boot.log"), {"--ssl_trusted_cert=" + tls.ca_cert,
                                          "--conf_dir=" + dir.path(), "--bin_dir=" + dir.path()});
  ASSERT_TRUE(agent.listening()) << agent.Log();

  auto c = ConnectBoot(agent.port());
  vxa::GetApiVersionResponse v;
  c->getApiVersion(v, vxa::GetApiVersionRequest());
  EXPECT_EQ(v.api_version, 1);
  EXPECT_EQ(v.status.code, 0);

  // No certificate at all.
  {
    auto factory = std::make_shared<utils::thrift::TSSLSocketFactoryWithECDHE>(
        apache::thrift::transport::TLSv1_2, false);
    factory->loadTrustedCertificates(tls.ca_cert.c_str(), nullptr);
    factory->authenticate(true);
    factory->access(std::make_shared<utils::thrift::IgnoreCommonNameAccessManager>());
    utils::thrift::ThriftClientTimeoutParams t;
    t.conn_timeout = 5;
    t.send_timeout = 10;
    t.recv_timeout = 10;
    auto transport = utils::thrift::NewTransport(factory->createSocket("127.0.0.1", agent.port()),
                                                 false, false, t, "boot_agent", true);
    vxa::BootstrapServiceClient bare(utils::thrift::NewProtocol(transport));
    vxa::GetApiVersionResponse r;
    EXPECT_ANY_THROW(bare.getApiVersion(r, vxa::GetApiVersionRequest()));
  }
  // A certificate of an authority nobody trusts.
  {
    auto rogue = ConnectBoot(agent.port(), tls.rogue_client_key, tls.rogue_client_cert);
    vxa::GetApiVersionResponse r;
    EXPECT_ANY_THROW(rogue->getApiVersion(r, vxa::GetApiVersionRequest()));
  }
  EXPECT_FALSE(Tls13OnlyHandshake(agent.port()));

  // Refused peers leave the server serving.
  auto again = ConnectBoot(agent.port());
  vxa::GetApiVersionResponse v2;
  again->getApiVersion(v2, vxa::GetApiVersionRequest());
  EXPECT_EQ(v2.api_version, 1);
}

TEST(BootAgentStartup, SigtermEndsItWithStatusZeroAndOneLine) {
  const auto& tls = testing_kit::TlsFixture();
  ASSERT_TRUE(tls.ok) << tls.error;
  testing_kit::TempDir dir;
  const int port = vxa_test::UnusedPort();
  vxa_test::AgentProcess p(
      boot_test::BootAgentBinary(),
      {"--port=" + std::to_string(port), "--ssl_priv_key=" + tls.server_key,
       "--ssl_pub_key=" + tls.server_cert, "--ssl_trusted_cert=" + tls.ca_cert,
       "--ssl_trusted_certs_dir=" + dir.File("certs"), "--conf_dir=" + dir.path(),
       "--bin_dir=" + dir.path()},
      dir.File("boot.log"), {});
  ASSERT_TRUE(vxa_test::WaitForPort(port, std::chrono::seconds(30))) << p.Log();
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 0) << p.Log();
  const std::string log = p.Log();
  EXPECT_NE(log.find(std::string(utils::kStopSignalMessage) + " from pid " +
                     std::to_string(::getpid()) + "; exiting"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("*** "), std::string::npos) << log;
}

}  // namespace
