// host_agent under a flood of idle connections from loopback: started with a
// soft descriptor limit of 512, it keeps serving a trusted client while 700
// connections sit silent, closes a connection that never completes its TLS
// handshake once the handshake's time limit has passed, and gives back every
// descriptor once the flood is gone. Two cases: a hard limit above the soft
// one (raised at start-up; connections past the connection limit are closed
// at once) and a hard limit of 512 with no connection limit (accept runs out
// of descriptors and retries). At default limits, a flood of 600 handshakes
// that never go on, each reopened as the agent closes it, keeps no client
// out for 20 s. A flood of whole ClientHellos from loopback (as root and as
// an ordinary user) keeps out neither a client whose address called before
// nor, once it stopped, a first-time one, and costs the agent little memory;
// neither do thousands of held first records that declare far more than
// they hold, nor certificate lists of 100 KiB. A client whose packets are
// dropped loses its connection slot within the TCP keepalive's reach.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "testing/tls_fixture.h"
#include "vxa/tests/agent_process.h"
#include "vxa/tests/flood_rows.h"
#include "vxa/tests/server_load.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFloodConnections = 700;
constexpr int kHandshakeLimitSeconds = 2;
// The descriptor limit of the case without a connection limit ("512:512").
constexpr int kHardLimitedDescriptors = 512;
// Resident memory a flood may cost the agent.
constexpr int64_t kMaxGrowth = 64LL << 20;

using vxa_test::Concat;

// A connected TCP socket to 127.0.0.1:port that sends nothing (or, with
// first_byte, only the first byte of a TLS handshake record, so that the
// kernel hands it to the agent at once), or -1.
int IdleConnection(int port, bool first_byte = false) {
  const int fd = load_test::ConnectTcp(port);
  if (fd >= 0 && first_byte && ::send(fd, "\x16", 1, MSG_NOSIGNAL) != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool TryPing(int port, std::chrono::seconds io_timeout = std::chrono::seconds(30)) {
  return load_test::PingHostAgent("127.0.0.1", port, io_timeout);
}

// Pings until one is answered; the time it took, or -1 s past deadline.
std::chrono::milliseconds PingWithin(int port, std::chrono::milliseconds deadline) {
  const auto start = Clock::now();
  while (Clock::now() - start < deadline) {
    if (TryPing(port)) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::chrono::milliseconds(-1);
}

class HostAgentFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_kit::TlsFixture().ok);
    // The agent, started later, and the loopback clients in a network
    // namespace of the test's own; the clients of other addresses each in
    // one of theirs (a VethNamespace says why it cannot be made).
    (void)testing_kit::EnterPrivateNetworkNamespace();
    // The flood's own sockets must fit in this process.
    struct rlimit limit;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(kFloodConnections + 100));
    ::signal(SIGPIPE, SIG_IGN);
    // The agents' sanitizer keeps few freed blocks, so that their resident
    // memory shows what they hold.
    static const bool quarantine = [] {
      const char* options = ::getenv("ASAN_OPTIONS");
      const std::string text = std::string(options != nullptr ? options : "") +
                               (options != nullptr && *options != 0 ? ":" : "") +
                               "quarantine_size_mb=8";
      return ::setenv("ASAN_OPTIONS", text.c_str(), 1) == 0;
    }();
    (void)quarantine;
  }

  // host_agent at default limits but flags, listening on every address.
  std::unique_ptr<vxa_test::AgentProcess> StartAgent(int port, const std::string& log,
                                                     const std::vector<std::string>& flags = {}) {
    auto agent = std::make_unique<vxa_test::AgentProcess>(
        Concat(Concat(Concat(vxa_test::SandboxFlags(dir_.path()), vxa_test::TlsFlags()),
                      {"--port=" + std::to_string(port)}),
               flags),
        dir_.File(log), vxa_test::AgentProcess::Namespace::kOwn);
    if (!vxa_test::WaitForPort(port, std::chrono::seconds(60)) || !TryPing(port)) {
      ADD_FAILURE() << agent->Log();
      return nullptr;
    }
    return agent;
  }

  // host_agent at default limits as the daemon of a signing-flood row, in
  // row_agent_; restarted in place on the same port and directories.
  load_test::DaemonUnderTest RowDaemon(const std::string& log) {
    load_test::DaemonUnderTest d;
    d.port = vxa_test::UnusedPort();
    row_agent_.reset();  // one agent per configuration directory
    row_agent_ = StartAgent(d.port, log);
    d.pid = [this] { return row_agent_ != nullptr ? row_agent_->pid() : -1; };
    d.restart = [this, port = d.port, log]() -> std::string {
      row_agent_.reset();
      row_agent_ = StartAgent(port, "restarted-" + log);
      return row_agent_ != nullptr ? "" : "the restarted agent does not serve";
    };
    d.ping = load_test::PingHostAgentFrom;
    d.known_file = dir_.path() + "/conf/host_agent.known_clients";
    d.stop = [this](int sig) {
      if (row_agent_ == nullptr) return -1;
      ::kill(row_agent_->pid(), sig);
      return row_agent_->Wait(std::chrono::seconds(30));
    };
    return d;
  }

  testing_kit::TempDir dir_;
  std::unique_ptr<vxa_test::AgentProcess> row_agent_;
};

TEST_F(HostAgentFloodTest, IdleConnectionsNeitherStopTheAgentNorKeepItsDescriptors) {
  struct Case {
    const char* nofile;
    std::vector<std::string> flags;
  } cases[] = {
      {"512:4096", {}},
      {"512:512", {"--thrift_server_max_connections=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nofile);
    const int port = vxa_test::UnusedPort();
    const std::string log = dir_.File(std::string("agent-") + c.nofile + ".log");
    const std::vector<std::string> agent_args = Concat(
        Concat(Concat(vxa_test::SandboxFlags(dir_.path()), vxa_test::TlsFlags()),
               {"--port=" + std::to_string(port),
                "--thrift_server_tls_handshake_timeout=" + std::to_string(kHandshakeLimitSeconds)}),
        c.flags);
    vxa_test::AgentProcess agent(
        "/usr/bin/prlimit",
        Concat({std::string("--nofile=") + c.nofile, "--", vxa_test::AgentBinary()}, agent_args),
        log, {}, vxa_test::AgentProcess::Namespace::kOwn);
    ASSERT_TRUE(vxa_test::WaitForPort(port, std::chrono::seconds(60))) << agent.Log();
    ASSERT_TRUE(TryPing(port)) << agent.Log();
    std::string limits;
    ASSERT_TRUE(testing_kit::ReadWholeFile("/proc/" + std::to_string(agent.pid()) + "/limits",
                                           &limits));
    const std::string soft = std::string(c.nofile).substr(std::string(c.nofile).find(':') + 1);
    EXPECT_NE(limits.find("Max open files            " + soft + " "), std::string::npos)
        << limits;
    // Let the probe and ping connections go before counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int baseline = load_test::DescriptorCount(agent.pid());
    ASSERT_GT(baseline, 0);

    // A connection that never starts its handshake is closed after the limit
    // (the kernel may hold a silent connection back for a moment before the
    // agent can accept it).
    {
      const int silent = IdleConnection(port);
      ASSERT_GE(silent, 0);
      const auto start = Clock::now();
      struct timeval tv = {10, 0};
      ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      char byte;
      EXPECT_EQ(::recv(silent, &byte, 1, 0), 0) << "the silent connection was not closed";
      const auto waited = Clock::now() - start;
      EXPECT_GE(waited, std::chrono::milliseconds(kHandshakeLimitSeconds * 1000 - 200));
      EXPECT_LT(waited, std::chrono::seconds(9));
      ::close(silent);
    }

    // The most descriptors the agent held while the flood was open.
    std::atomic<bool> flood_open{true};
    std::atomic<int> peak{baseline};
    std::thread sampler([&] {
      while (flood_open) {
        const int n = load_test::DescriptorCount(agent.pid());
        if (n > peak) peak = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto flood_start = Clock::now();
    std::vector<int> flood;
    for (int i = 0; i < kFloodConnections; ++i) {
      const int fd = IdleConnection(port, /*first_byte=*/true);
      if (fd >= 0) flood.push_back(fd);
    }
    EXPECT_GE(flood.size(), 600u);
    // Opened inside the handshake limit, the flood's connections were all
    // held at once (later the agent closes the earliest ones itself).
    const bool held_at_once =
        Clock::now() - flood_start < std::chrono::seconds(kHandshakeLimitSeconds);

    const auto took = PingWithin(port, std::chrono::seconds(5));
    EXPECT_GE(took.count(), 0) << "no ping answered within 5 s during the flood";
    // Hold the flood past the handshake limit, then see the agent still there.
    std::this_thread::sleep_until(flood_start + std::chrono::seconds(kHandshakeLimitSeconds + 1));
    EXPECT_EQ(agent.Wait(std::chrono::milliseconds(0)), -1) << agent.Log();

    flood_open = false;
    sampler.join();
    for (int fd : flood) ::close(fd);
    int now = -1;
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
      now = load_test::DescriptorCount(agent.pid());
      if (now <= baseline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_LE(now, baseline) << "descriptors not given back";
    EXPECT_TRUE(TryPing(port)) << agent.Log();
    EXPECT_EQ(agent.Wait(std::chrono::milliseconds(0)), -1) << agent.Log();
    // Without a connection limit the descriptors ran out: accept failed, was
    // logged and retried. On a loaded machine the agent may accept so slowly
    // that the earliest connections reach the handshake limit and are closed
    // before the last descriptor is taken; only a flood that filled the
    // descriptor table can show the failed accept.
    if (c.flags.empty() || !held_at_once || peak < kHardLimitedDescriptors) continue;
    const std::string text = agent.Log();
    EXPECT_NE(text.find("accept failed: Too many open files"), std::string::npos)
        << "at most " << peak << " descriptors held; the log's end:\n"
        << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
  }
}

// Connections that start a TLS handshake and never go on wait outside the
// connection limit (512): 600 of them, each reopened as soon as the agent
// closes one, leave every call of a client on a new connection once a second
// answered within 5 s.
TEST_F(HostAgentFloodTest, ReopenedHandshakeFloodAtDefaultLimitsKeepsNoClientOut) {
  constexpr int kHeld = 600;
  const int port = vxa_test::UnusedPort();
  vxa_test::AgentProcess agent(
      Concat(Concat(vxa_test::SandboxFlags(dir_.path()), vxa_test::TlsFlags()),
             {"--port=" + std::to_string(port)}),
      dir_.File("agent-defaults.log"), vxa_test::AgentProcess::Namespace::kOwn);
  ASSERT_TRUE(vxa_test::WaitForPort(port, std::chrono::seconds(60))) << agent.Log();
  ASSERT_TRUE(TryPing(port)) << agent.Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int baseline = load_test::DescriptorCount(agent.pid());

  load_test::ReopeningFlood flood(port, kHeld);
  ASSERT_GE(flood.held(), kHeld);
  // The agent holds them all before the first call.
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (load_test::DescriptorCount(agent.pid()) < baseline + kHeld && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(load_test::DescriptorCount(agent.pid()), baseline + kHeld);

  const load_test::CallRecord record = load_test::CallEverySecond(
      std::chrono::seconds(20), [port] { return TryPing(port, std::chrono::seconds(5)); });
  EXPECT_EQ(record.answered, record.calls) << "unanswered at seconds" << record.missed;
  EXPECT_LE(record.slowest, std::chrono::seconds(5));
  EXPECT_EQ(agent.Wait(std::chrono::milliseconds(0)), -1) << agent.Log();
}

// One process floods whole ClientHellos from 127.0.0.2-254 as fast as it
// can (once as root, once as an ordinary user) for 12 s: a client whose
// non-loopback address called once before has every call answered within
// 5 s meanwhile, a client calling for the first time is answered within 5 s
// once the flood stopped, and the agent's resident memory grows by less
// than 64 MiB.
TEST_F(HostAgentFloodTest, ClientHelloFloodKeepsOutNeitherAKnownClientNorLaterAFirstTimeOne) {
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
    const int port = vxa_test::UnusedPort();
    auto agent = StartAgent(port, std::string("agent-hello-flood-") + c.as + ".log");
    ASSERT_NE(agent, nullptr);
    const load_test::FloodRow row = load_test::ClientHelloFloodRow(
        agent->pid(), port, known, first_time, load_test::PingHostAgent, std::chrono::seconds(12),
        c.uid, c.gid);
    ASSERT_EQ(row.error, "") << agent->Log();
    load_test::ExpectFloodRowHeld(row, kMaxGrowth);
    EXPECT_EQ(agent->Wait(std::chrono::milliseconds(0)), -1) << agent->Log();
  }
}

// 4,096 held connections whose first record is a ClientHello header that
// declares 128 KiB, then 4,096 that send a whole ClientHello and a
// Certificate header declaring 100 KiB: each costs the agent a few KiB at
// most, and a trusted client is answered after them.
TEST_F(HostAgentFloodTest, HeldFirstRecordsAndCertificateHeadersCostLittleMemory) {
  constexpr int kHeld = 4096;
  struct rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(kHeld + 200));
  const int port = vxa_test::UnusedPort();
  auto agent = StartAgent(port, "agent-held-records.log");
  ASSERT_NE(agent, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string hello = testing_kit::ClientHelloRecord();
  ASSERT_FALSE(hello.empty());
  struct Row {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"ClientHello header of 128 KiB", std::string("\x16\x03\x01\x00\x04\x01\x02\x01\x3c", 9)},
      {"Certificate header of 100 KiB",
       hello + std::string("\x16\x03\x03\x00\x04\x0b\x01\x90\x00", 9)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int64_t growth =
        load_test::HeldConnectionsGrowth(agent->pid(), port, row.bytes, kHeld, std::chrono::seconds(3));
    EXPECT_LT(growth, kMaxGrowth) << growth / 1024 << " KiB";
    EXPECT_TRUE(TryPing(port, std::chrono::seconds(10))) << agent->Log();
  }
  EXPECT_EQ(agent->Wait(std::chrono::milliseconds(0)), -1) << agent->Log();
}

// With one connection slot and a keepalive reach of 1 + 1 * 2 s, a client in
// a network namespace holds the slot (a second client is closed at once)
// until its packets are dropped; then the slot is free again within the
// reach and a little more.
TEST_F(HostAgentFloodTest, ClientWhosePacketsAreDroppedLosesItsSlotWithinTheKeepalivesReach) {
  testing_kit::VethNamespace ns;
  if (!ns.error().empty()) GTEST_SKIP() << ns.error();
  const int port = vxa_test::UnusedPort();
  auto agent = StartAgent(port, "agent-keepalive.log",
                          {"--thrift_server_max_connections=1",
                           "--thrift_server_tcp_keepalive_idle=1",
                           "--thrift_server_tcp_keepalive_interval=1",
                           "--thrift_server_tcp_keepalive_count=2"});
  ASSERT_NE(agent, nullptr);
  std::unique_ptr<load_test::RawTlsClient> held;
  ASSERT_EQ(ns.RunInside([&] {
              held = std::make_unique<load_test::RawTlsClient>(port, ns.host_address());
            }),
            "");
  ASSERT_TRUE(held->ok());
  // Its connection thread holds the slot: an idle client's probes are
  // answered, so the slot stays taken past the reach.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_FALSE(TryPing(port, std::chrono::seconds(5))) << "the slot was not held";
  ASSERT_EQ(ns.SetInsideLinkUp(false), "");
  const auto dropped = Clock::now();
  const auto took = PingWithin(port, std::chrono::seconds(15));
  EXPECT_GE(took.count(), 0) << "the slot was never given back";
  EXPECT_LE(Clock::now() - dropped, std::chrono::seconds(3 + 4));
  EXPECT_EQ(agent->Wait(std::chrono::milliseconds(0)), -1) << agent->Log();
}

// A signing flood (4,400 at once, 1,500 flights a second) from a known
// client's own address: a second known client has every call answered
// within 5 s, first-time and loopback clients at least 15 of 17.
TEST_F(HostAgentFloodTest, SigningFloodFromAKnownAddressKeepsOutNoOtherClient) {
  const load_test::DaemonUnderTest d = RowDaemon("agent-known-flood.log");
  ASSERT_NE(row_agent_, nullptr);
  const load_test::SigningRow row = load_test::KnownAddressFloodRow(d);
  if (!row.skip.empty()) GTEST_SKIP() << row.skip;
  ASSERT_EQ(row.error, "") << row_agent_->Log();
  load_test::ExpectKnownAddressFloodHeld(row);
  EXPECT_EQ(row_agent_->Wait(std::chrono::milliseconds(0)), -1) << row_agent_->Log();
}

// The signing flood from 16,384 addresses of one /18, the agent restarted
// as it begins: the node known before the restart (its address above the
// range) answers at least 35 of 39 calls, first-time clients below and
// above the range at least 15 of 17 each.
TEST_F(HostAgentFloodTest, SigningFloodFromOneNetworkKeepsOutNeitherTheKnownNodeAfterARestartNorOthers) {
  const load_test::DaemonUnderTest d = RowDaemon("agent-network-flood.log");
  ASSERT_NE(row_agent_, nullptr);
  const load_test::SigningRow row = load_test::NetworkFloodRow(d);
  if (!row.skip.empty()) GTEST_SKIP() << row.skip;
  ASSERT_EQ(row.error, "") << (row_agent_ != nullptr ? row_agent_->Log() : "");
  load_test::ExpectNetworkFloodHeld(row);
}

// 4,096 loopback handshakes held silent past the agent's first flight, then
// the same with a 32 KiB Certificate header and part of the next record
// after it: the agent grows by less than 64 MiB, and a known client is
// served meanwhile.
TEST_F(HostAgentFloodTest, HandshakesHeldPastTheirFlightCostABoundedTotal) {
  for (const auto& after : {std::string(), load_test::CertificateHeaderAfterFlight()}) {
    SCOPED_TRACE(after.empty() ? "silent after the flight" : "a Certificate header after it");
    const load_test::DaemonUnderTest d =
        RowDaemon(after.empty() ? "agent-held.log" : "agent-held-certificate.log");
    ASSERT_NE(row_agent_, nullptr);
    const load_test::SigningRow row = load_test::HeldFlightsRow(d, after);
    if (!row.skip.empty()) GTEST_SKIP() << row.skip;
    ASSERT_EQ(row.error, "") << row_agent_->Log();
    load_test::ExpectHeldFlightsHeld(row, kMaxGrowth);
  }
}

// Flights from one network held for 3 s each and renewed, inside the answer
// time: the agent grows by less than 64 MiB, the known client has every call
// answered, first-time clients of other networks nearly every one.
TEST_F(HostAgentFloodTest, FlightsRenewedFromOneNetworkKeepOutNoOtherNetwork) {
  const load_test::DaemonUnderTest d = RowDaemon("agent-renewed.log");
  ASSERT_NE(row_agent_, nullptr);
  const load_test::SigningRow row = load_test::RenewedFlightsRow(d);
  if (!row.skip.empty()) GTEST_SKIP() << row.skip;
  ASSERT_EQ(row.error, "") << row_agent_->Log();
  load_test::ExpectRenewedFlightsHeld(row, kMaxGrowth);
}

// Signing floods from one address of a first-time client's /24 and from
// one /64 of another's /48: first-time clients of that /24 and of another
// /64 of that /48 at least 15 of 17 each.
TEST_F(HostAgentFloodTest, SigningFloodFromOneAddressKeepsOutNoOtherAddressOfItsNetwork) {
  const load_test::DaemonUnderTest d = RowDaemon("agent-same-network.log");
  ASSERT_NE(row_agent_, nullptr);
  const load_test::SigningRow row = load_test::SameNetworkFloodRow(d);
  if (!row.skip.empty()) GTEST_SKIP() << row.skip;
  ASSERT_EQ(row.error, "") << row_agent_->Log();
  load_test::ExpectSameNetworkFloodHeld(row);
}

// Signing floods from 8,192 /24s and 8,192 /48s, more networks than the
// pending budget: first-time IPv4 and IPv6 clients and loopback clients at
// least 15 of 17 each.
TEST_F(HostAgentFloodTest, SigningFloodFromMoreNetworksThanTheBudgetKeepsOutNoOtherSource) {
  const load_test::DaemonUnderTest d = RowDaemon("agent-many-networks.log");
  ASSERT_NE(row_agent_, nullptr);
  const load_test::SigningRow row = load_test::ManyNetworksFloodRow(d);
  if (!row.skip.empty()) GTEST_SKIP() << row.skip;
  ASSERT_EQ(row.error, "") << row_agent_->Log();
  load_test::ExpectManyNetworksFloodHeld(row);
}

// A SIGTERM right after a known node's second call: the agent ends with
// status 0 and its file holds the node's refreshed time.
TEST_F(HostAgentFloodTest, AStopRightAfterARefreshKeepsTheRefreshedTime) {
  const load_test::DaemonUnderTest d = RowDaemon("agent-stop.log");
  ASSERT_NE(row_agent_, nullptr);
  const load_test::StopRow row = load_test::StopAfterRefreshRow(d);
  if (!row.skip.empty()) GTEST_SKIP() << row.skip;
  ASSERT_EQ(row.error, "") << row_agent_->Log();
  load_test::ExpectRefreshKeptAtStop(row);
}

}  // namespace
