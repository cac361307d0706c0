// boot_agent under a flood of TLS handshakes that never go on: at default
// limits, 600 connections that each send the first byte of a handshake
// record, every one reopened as soon as boot_agent closes it, leave every
// call of a client on a new connection once a second answered within 5 s
// for 20 s (connections in their handshake do not count against the
// connection limit of 512). A flood of whole ClientHellos from loopback
// (as root and as an ordinary user) keeps out neither a client whose address
// called before nor, once it stopped, a first-time one, and costs boot_agent
// less than 64 MiB; neither do thousands of held first records that declare
// far more than they hold, nor certificate lists of 100 KiB.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "testing/tls_fixture.h"
#include "vxa/tests/boot_agent_test_util.h"
#include "vxa/tests/flood_rows.h"
#include "vxa/tests/server_load.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kMaxGrowth = 64LL << 20;

// A network namespace of the test's own, the descriptors the flood needs,
// no SIGPIPE, and a small sanitizer quarantine for the daemons started later
// (so that their resident memory shows what they hold); "" or why not.
std::string PrepareFloodProcess(int descriptors) {
  // boot_agent, started later, and the loopback clients in a network
  // namespace of the test's own; the clients of other addresses each in one
  // of theirs (a VethNamespace says why it cannot be made).
  (void)testing_kit::EnterPrivateNetworkNamespace();
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "getrlimit failed";
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
  if (limit.rlim_cur < static_cast<rlim_t>(descriptors)) return "too few descriptors";
  ::signal(SIGPIPE, SIG_IGN);
  static const bool quarantine = [] {
    const char* options = ::getenv("ASAN_OPTIONS");
    const std::string text = std::string(options != nullptr ? options : "") +
                             (options != nullptr && *options != 0 ? ":" : "") +
                             "quarantine_size_mb=8";
    return ::setenv("ASAN_OPTIONS", text.c_str(), 1) == 0;
  }();
  return quarantine ? "" : "setenv failed";
}

std::unique_ptr<boot_test::BootAgent> StartBootAgent(const testing_kit::TempDir& dir,
                                                     const std::string& log) {
  const auto& tls = testing_kit::TlsFixture();
  auto agent = std::make_unique<boot_test::BootAgent>(
      dir.File(log), std::vector<std::string>{"--ssl_trusted_cert=" + tls.ca_cert,
                                              "--conf_dir=" + dir.path(),
                                              "--bin_dir=" + dir.path(),
                                              "--ssl_trusted_certs_dir=" + dir.File("certs")},
      vxa_test::AgentProcess::Namespace::kOwn);
  if (!agent->listening() ||
      !load_test::PingBootAgent("127.0.0.1", agent->port(), std::chrono::seconds(10))) {
    ADD_FAILURE() << agent->Log();
    return nullptr;
  }
  return agent;
}

// boot_agent as the daemon of a signing-flood row, started as
// StartBootAgent starts it but on a port of the row's own, and restarted in
// place on it (same port, same configuration directory). Without a
// configuration directory it keeps its known clients in its state
// directory's default file, the flag pointing it at a directory of the
// test's own.
class RowBootAgent {
 public:
  explicit RowBootAgent(const std::string& log, bool conf_dir = true)
      : log_(log), conf_dir_(conf_dir) {
    daemon_.port = vxa_test::UnusedPort();
    Start(log_);
    daemon_.pid = [this] { return process_ != nullptr ? process_->pid() : -1; };
    daemon_.restart = [this]() -> std::string {
      process_.reset();
      return Start("restarted-" + log_) ? "" : "the restarted boot_agent does not serve";
    };
    daemon_.ping = load_test::PingBootAgentFrom;
    daemon_.known_file = conf_dir_ ? dir_.File("boot_agent.known_clients")
                                   : dir_.File("state/boot_agent.known_clients");
    daemon_.stop = [this](int sig) {
      if (process_ == nullptr) return -1;
      ::kill(process_->pid(), sig);
      return process_->Wait(std::chrono::seconds(30));
    };
  }
  bool serving() const { return serving_; }
  const load_test::DaemonUnderTest& daemon() const { return daemon_; }
  std::string Log() const { return process_ != nullptr ? process_->Log() : ""; }
  const std::string& known_file() const { return daemon_.known_file; }

 private:
  bool Start(const std::string& log) {
    const auto& tls = testing_kit::TlsFixture();
    std::vector<std::string> args = {"--port=" + std::to_string(daemon_.port),
                                     "--ssl_priv_key=" + tls.server_key,
                                     "--ssl_pub_key=" + tls.server_cert,
                                     "--ssl_trusted_cert=" + tls.ca_cert,
                                     "--ssl_trusted_certs_dir=" + dir_.File("certs"),
                                     conf_dir_ ? "--conf_dir=" + dir_.path()
                                               : "--state_dir=" + dir_.File("state"),
                                     "--bin_dir=" + dir_.path()};
    // Without a configuration directory its log, which says what it loaded,
    // goes to the test's file.
    if (!conf_dir_) args.push_back("--logtostderr");
    process_ = std::make_unique<vxa_test::AgentProcess>(
        boot_test::BootAgentBinary(), args, dir_.File(log), std::vector<std::string>{},
        vxa_test::AgentProcess::Namespace::kOwn);
    serving_ = vxa_test::WaitForPort(daemon_.port, std::chrono::seconds(30)) &&
               load_test::PingBootAgent("127.0.0.1", daemon_.port, std::chrono::seconds(10));
    return serving_;
  }

  const std::string log_;
  const bool conf_dir_;
  testing_kit::TempDir dir_;
  load_test::DaemonUnderTest daemon_;
  std::unique_ptr<vxa_test::AgentProcess> process_;
  bool serving_ = false;
};

TEST(BootAgentFlood, ReopenedHandshakeFloodAtDefaultLimitsKeepsNoClientOut) {
  constexpr int kHeld = 600;
  const auto& tls = testing_kit::TlsFixture();
  ASSERT_TRUE(tls.ok) << tls.error;
  (void)testing_kit::EnterPrivateNetworkNamespace();
  struct rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(kHeld + 100));
  ::signal(SIGPIPE, SIG_IGN);

  testing_kit::TempDir dir;
  boot_test::BootAgent agent(dir.File("boot.log"),
                             {"--ssl_trusted_cert=" + tls.ca_cert, "--conf_dir=" + dir.path(),
                              "--bin_dir=" + dir.path(),
                              "--ssl_trusted_certs_dir=" + dir.File("certs")},
                             vxa_test::AgentProcess::Namespace::kOwn);
  ASSERT_TRUE(agent.listening()) << agent.Log();
  const int port = agent.port();
  ASSERT_TRUE(load_test::PingBootAgent("127.0.0.1", port, std::chrono::seconds(10)))
      << agent.Log();
  const pid_t pid = agent.pid();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int baseline = load_test::DescriptorCount(pid);

  load_test::ReopeningFlood flood(port, kHeld);
  ASSERT_GE(flood.held(), kHeld);
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (load_test::DescriptorCount(pid) < baseline + kHeld && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(load_test::DescriptorCount(pid), baseline + kHeld);

  const load_test::CallRecord record =
      load_test::CallEverySecond(std::chrono::seconds(20), [port] {
        return load_test::PingBootAgent("127.0.0.1", port, std::chrono::seconds(5));
      });
  EXPECT_EQ(record.answered, record.calls) << "unanswered at seconds" << record.missed;
  EXPECT_LE(record.slowest, std::chrono::seconds(5));
  EXPECT_TRUE(load_test::PingBootAgent("127.0.0.1", port, std::chrono::seconds(10)))
      << agent.Log();
}

TEST(BootAgentFlood, ClientHelloFloodKeepsOutNeitherAKnownClientNorLaterAFirstTimeOne) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok);
  ASSERT_EQ(PrepareFloodProcess(1024), "");
  const std::string users = testing_kit::EnsureTestUsers();
  for (const load_test::FloodUser& c : load_test::FloodUsers()) {
    SCOPED_TRACE(c.as);
    if (c.uid != 0 && !users.empty()) {
      ADD_FAILURE() << "no test user: " << users;
      continue;
    }
    testing_kit::VethNamespace known;
    testing_kit::VethNamespace first_time;
    if (!known.error().empty() || !first_time.error().empty()) {
      GTEST_SKIP() << known.error() << first_time.error();
    }
    testing_kit::TempDir dir;
    auto agent = StartBootAgent(dir, std::string("boot-hello-flood-") + c.as + ".log");
    ASSERT_NE(agent, nullptr);
    const load_test::FloodRow row = load_test::ClientHelloFloodRow(
        agent->pid(), agent->port(), known, first_time, load_test::PingBootAgent,
        std::chrono::seconds(12), c.uid, c.gid);
    ASSERT_EQ(row.error, "") << agent->Log();
    load_test::ExpectFloodRowHeld(row, kMaxGrowth);
  }
}

TEST(BootAgentFlood, HeldFirstRecordsAndCertificateHeadersCostLittleMemory) {
  constexpr int kHeld = 4096;
  ASSERT_TRUE(testing_kit::TlsFixture().ok);
  ASSERT_EQ(PrepareFloodProcess(kHeld + 200), "");
  testing_kit::TempDir dir;
  auto agent = StartBootAgent(dir, "boot-held-records.log");
  ASSERT_NE(agent, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string hello = testing_kit::ClientHelloRecord();
  ASSERT_FALSE(hello.empty());
  const std::string rows[] = {
      std::string("\x16\x03\x01\x00\x04\x01\x02\x01\x3c", 9),
      hello + std::string("\x16\x03\x03\x00\x04\x0b\x01\x90\x00", 9),
  };
  for (const std::string& bytes : rows) {
    SCOPED_TRACE(bytes.size());
    const int64_t growth = load_test::HeldConnectionsGrowth(agent->pid(), agent->port(), bytes,
                                                            kHeld, std::chrono::seconds(3));
    EXPECT_LT(growth, kMaxGrowth) << growth / 1024 << " KiB";
    EXPECT_TRUE(load_test::PingBootAgent("127.0.0.1", agent->port(), std::chrono::seconds(10)))
        << agent->Log();
  }
}

// A signing flood (4,400 at once, 1,500 flights a second) from a known
// client's own address: a second known client has every call answered
// within 5 s, first-time and loopback clients at least 15 of 17.
TEST(BootAgentFlood, SigningFloodFromAKnownAddressKeepsOutNoOtherClient) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok);
  ASSERT_EQ(PrepareFloodProcess(8192), "");
  RowBootAgent agent("boot-known-flood.log");
  ASSERT_TRUE(agent.serving()) << agent.Log();
  const load_test::SigningRow row = load_test::KnownAddressFloodRow(agent.daemon());
  if (!row.skip.empty()) GTEST_SKIP() << row.skip;
  ASSERT_EQ(row.error, "") << agent.Log();
  load_test::ExpectKnownAddressFloodHeld(row);
}

// The signing flood from 16,384 addresses of one /18, boot_agent restarted
// as it begins: the node known before the restart (its address above the
// range) answers at least 35 of 39 calls, first-time clients below and
// above the range at least 15 of 17 each.
TEST(BootAgentFlood, SigningFloodFromOneNetworkKeepsOutNeitherTheKnownNodeAfterARestartNorOthers) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok);
  ASSERT_EQ(PrepareFloodProcess(8192), "");
  RowBootAgent agent("boot-network-flood.log");
  ASSERT_TRUE(agent.serving()) << agent.Log();
  const load_test::SigningRow row = load_test::NetworkFloodRow(agent.daemon());
  if (!row.skip.empty()) GTEST_SKIP() << row.skip;
  ASSERT_EQ(row.error, "") << agent.Log();
  load_test::ExpectNetworkFloodHeld(row);
}

// The same flood with boot_agent started without a configuration
// directory: the restarted daemon loads the node from the state
// directory's known-clients file (0600) and serves it.
TEST(BootAgentFlood, WithoutAConfigurationDirectoryTheKnownNodeOutlivesARestartDuringAFlood) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok);
  ASSERT_EQ(PrepareFloodProcess(8192), "");
  RowBootAgent agent("boot-network-flood-no-conf.log", /*conf_dir=*/false);
  ASSERT_TRUE(agent.serving()) << agent.Log();
  const load_test::SigningRow row = load_test::NetworkFloodRow(agent.daemon());
  if (!row.skip.empty()) GTEST_SKIP() << row.skip;
  ASSERT_EQ(row.error, "") << agent.Log();
  EXPECT_NE(agent.Log().find("1 known TLS client address(es) loaded from " + agent.known_file()),
            std::string::npos)
      << agent.Log();
  struct stat st;
  ASSERT_EQ(::stat(agent.known_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  load_test::ExpectNetworkFloodHeld(row);
}

// Signing floods from one address of a first-time client's /24 and from
// one /64 of another's /48: first-time clients of that /24 and of another
// /64 of that /48 at least 15 of 17 each.
TEST(BootAgentFlood, SigningFloodFromOneAddressKeepsOutNoOtherAddressOfItsNetwork) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok);
  ASSERT_EQ(PrepareFloodProcess(8192), "");
  RowBootAgent agent("boot-same-network.log");
  ASSERT_TRUE(agent.serving()) << agent.Log();
  const load_test::SigningRow row = load_test::SameNetworkFloodRow(agent.daemon());
  if (!row.skip.empty()) GTEST_SKIP() << row.skip;
  ASSERT_EQ(row.error, "") << agent.Log();
  load_test::ExpectSameNetworkFloodHeld(row);
}

// Signing floods from 8,192 /24s and 8,192 /48s, more networks than the
// pending budget: first-time IPv4 and IPv6 clients and loopback clients at
// least 15 of 17 each.
TEST(BootAgentFlood, SigningFloodFromMoreNetworksThanTheBudgetKeepsOutNoOtherSource) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok);
  ASSERT_EQ(PrepareFloodProcess(8192), "");
  RowBootAgent agent("boot-many-networks.log");
  ASSERT_TRUE(agent.serving()) << agent.Log();
  const load_test::SigningRow row = load_test::ManyNetworksFloodRow(agent.daemon());
  if (!row.skip.empty()) GTEST_SKIP() << row.skip;
  ASSERT_EQ(row.error, "") << agent.Log();
  load_test::ExpectManyNetworksFloodHeld(row);
}

// A SIGTERM right after a known node's second call, boot_agent without a
// configuration directory: it ends with status 0 and its state
// directory's file holds the node's refreshed time.
TEST(BootAgentFlood, AStopRightAfterARefreshKeepsTheRefreshedTime) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok);
  ASSERT_EQ(PrepareFloodProcess(1024), "");
  RowBootAgent agent("boot-stop.log", /*conf_dir=*/false);
  ASSERT_TRUE(agent.serving()) << agent.Log();
  const load_test::StopRow row = load_test::StopAfterRefreshRow(agent.daemon());
  if (!row.skip.empty()) GTEST_SKIP() << row.skip;
  ASSERT_EQ(row.error, "") << agent.Log();
  load_test::ExpectRefreshKeptAtStop(row);
}

// 4,096 loopback handshakes held silent past boot_agent's first flight,
// then the same with a 32 KiB Certificate header and part of the next
// record after it: boot_agent grows by less than 64 MiB, and a known client
// is served meanwhile.
TEST(BootAgentFlood, HandshakesHeldPastTheirFlightCostABoundedTotal) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok);
  ASSERT_EQ(PrepareFloodProcess(8192), "");
  for (const auto& after : {std::string(), load_test::CertificateHeaderAfterFlight()}) {
    SCOPED_TRACE(after.empty() ? "silent after the flight" : "a Certificate header after it");
    RowBootAgent agent(after.empty() ? "boot-held.log" : "boot-held-certificate.log");
    ASSERT_TRUE(agent.serving()) << agent.Log();
    const load_test::SigningRow row = load_test::HeldFlightsRow(agent.daemon(), after);
    if (!row.skip.empty()) GTEST_SKIP() << row.skip;
    ASSERT_EQ(row.error, "") << agent.Log();
    load_test::ExpectHeldFlightsHeld(row, kMaxGrowth);
  }
}

// Flights from one network held for 3 s each and renewed, inside the answer
// time: boot_agent grows by less than 64 MiB, the known client has every
// call answered, first-time clients of other networks nearly every one.
TEST(BootAgentFlood, FlightsRenewedFromOneNetworkKeepOutNoOtherNetwork) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok);
  ASSERT_EQ(PrepareFloodProcess(8192), "");
  RowBootAgent agent("boot-renewed.log");
  ASSERT_TRUE(agent.serving()) << agent.Log();
  const load_test::SigningRow row = load_test::RenewedFlightsRow(agent.daemon());
  if (!row.skip.empty()) GTEST_SKIP() << row.skip;
  ASSERT_EQ(row.error, "") << agent.Log();
  load_test::ExpectRenewedFlightsHeld(row, kMaxGrowth);
}

}  // namespace
