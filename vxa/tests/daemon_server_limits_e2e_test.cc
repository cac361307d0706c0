// What a peer can make the built daemons' servers do: both listen on IPv6
// and IPv4 for the empty address and say so once; neither sizes a message
// name from its declared length (2^28 declared and nothing sent costs no
// memory, a name of 4 KiB + 1 ends the connection, 4 KiB is still read);
// and host_agent's replies wait for room in the socket alone, so a reply
// its peer never reads ends the connection after the send time-out without
// spinning, while a slow reader still gets all of it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/protocol/TMultiplexedProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TVirtualTransport.h>

#include "BackupAgentFileset.h"
#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"
#include "testing/wire_kit.h"
#include "utils/thrift/client.h"
#include "utils/thrift/transport.h"
#include "vxa/tests/agent_process.h"
#include "vxa/tests/boot_agent_test_util.h"
#include "vxa/tests/server_load.h"

namespace {

using Clock = std::chrono::steady_clock;
using load_test::RawTlsClient;

using vxa_test::Concat;

// host_agent on a free port with its directories in dir.
struct HostAgent {
  HostAgent(const std::string& dir, const std::vector<std::string>& extra)
      : port(vxa_test::UnusedPort()),
        process(Concat(Concat(Concat(vxa_test::SandboxFlags(dir), vxa_test::TlsFlags()),
                              {"--port=" + std::to_string(port)}),
                       extra),
                dir + "/agent.log", vxa_test::AgentProcess::Namespace::kOwn) {
    listening = vxa_test::WaitForPort(port, std::chrono::seconds(60));
  }
  int port;
  vxa_test::AgentProcess process;
  bool listening = false;
};

// boot_agent on a free port with its directories in dir, logging INFO.
std::unique_ptr<boot_test::BootAgent> StartBootAgent(const std::string& dir) {
  const auto& tls = testing_kit::TlsFixture();
  return std::make_unique<boot_test::BootAgent>(
      dir + "/boot.log",
      std::vector<std::string>{"--ssl_trusted_cert=" + tls.ca_cert, "--conf_dir=" + dir,
                               "--bin_dir=" + dir, "--ssl_trusted_certs_dir=" + dir + "/certs",
                               "--logtostderr"},
      vxa_test::AgentProcess::Namespace::kOwn);
}

// "" when the host serves IPv6 on ::1, else why not.
std::string NoIpv6() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "this host cannot make IPv6 sockets";
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return bound ? "" : "this host has no ::1";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Both daemons, started on every address: a mutual-TLS client on ::1 and one
// on 127.0.0.1 are served, an IPv4 peer shows in log lines as
// [::ffff:127.0.0.1], and the listening line comes once.
TEST(DaemonServers, EveryAddressIsIpv6AndIpv4) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok);
  ::signal(SIGPIPE, SIG_IGN);
  const std::string no_ipv6 = NoIpv6();
  testing_kit::TempDir dir;
  HostAgent host(dir.path(), {});
  ASSERT_TRUE(host.listening) << host.process.Log();
  auto boot = StartBootAgent(dir.path());
  ASSERT_TRUE(boot->listening()) << boot->Log();

  const std::chrono::seconds io(10);
  EXPECT_TRUE(load_test::PingHostAgent("127.0.0.1", host.port, io)) << host.process.Log();
  EXPECT_TRUE(load_test::PingBootAgent("127.0.0.1", boot->port(), io)) << boot->Log();
  if (no_ipv6.empty()) {
    EXPECT_TRUE(load_test::PingHostAgent("::1", host.port, io)) << host.process.Log();
    EXPECT_TRUE(load_test::PingBootAgent("::1", boot->port(), io)) << boot->Log();
  } else {
    std::cout << "IPv6 clients not tried: " << no_ipv6 << "\n";
  }
  // A client without a certificate is refused; the line names its address.
  {
    auto c = vxa_test::Connect(host.port, "BackupAgent", "", "");
    vxa::BackupAgentClient client(c.protocol);
    vxa::PingResponse response;
    EXPECT_ANY_THROW(client.ping(response, vxa::PingRequest()));
  }
  const std::string refused = no_ipv6.empty() ? "TLS handshake from [::ffff:127.0.0.1]:"
                                              : "TLS handshake from 127.0.0.1:";
  EXPECT_TRUE(host.process.WaitForLog(refused, std::chrono::seconds(5))) << host.process.Log();

  const std::string every = no_ipv6.empty()
                                ? ", every IPv6 and IPv4 address ([::]; IPv4 peers show as "
                                  "::ffff:a.b.c.d)"
                                : ", every IPv4 address (0.0.0.0";
  const std::string host_line =
      "Thrift server listening on port " + std::to_string(host.port) + every;
  const std::string boot_line =
      "Thrift server listening on port " + std::to_string(boot->port()) + every;
  EXPECT_EQ(Count(host.process.Log(), "Thrift server listening on"), 1u) << host.process.Log();
  EXPECT_EQ(Count(host.process.Log(), host_line), 1u) << host.process.Log();
  EXPECT_EQ(Count(boot->Log(), "Thrift server listening on"), 1u) << boot->Log();
  EXPECT_EQ(Count(boot->Log(), boot_line), 1u) << boot->Log();
}

// A call's message header and empty arguments, strict (versioned) or not,
// with a name of length bytes; with whole false the header stops after the
// name's length.
std::string Message(bool strict, const std::string& service, uint32_t length, bool whole) {
  testing_kit::WireBuilder b;
  if (strict) b.I32(static_cast<int32_t>(0x80010001));
  b.I32(static_cast<int32_t>(length));
  if (!whole) return b.bytes();
  std::string name = service.empty() ? "" : service + ":";
  name += std::string(length - name.size(), 'p');
  b.Raw(name);
  if (!strict) b.Byte(1);  // a call
  return b.I32(1).Stop().bytes();  // sequence id, empty arguments
}

// Message names of both daemons and both forms of the header: 2^28 declared
// and nothing of the name sent (but what boot_agent's framed reader takes in
// one chunk) costs less than 16 MiB and ends the connection; a name of
// 4097 bytes ends it without a reply; one of 4096 bytes is read (and
// answered as an unknown method). Each row is followed by a call with a
// real service and method name, which is answered.
TEST(DaemonServers, MessageNamesAreBoundedBeforeTheyAreRead) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok);
  ::signal(SIGPIPE, SIG_IGN);
  testing_kit::TempDir dir;
  HostAgent host(dir.path(), {});
  ASSERT_TRUE(host.listening) << host.process.Log();
  auto boot = StartBootAgent(dir.path());
  ASSERT_TRUE(boot->listening()) << boot->Log();

  constexpr uint32_t kHuge = 1u << 28;
  constexpr int64_t kMaxGrowth = 16 << 20;
  for (const bool boot_agent : {false, true}) {
    const int port = boot_agent ? boot->port() : host.port;
    const pid_t pid = boot_agent ? boot->pid() : host.process.pid();
    // host_agent: buffered, multiplexed; boot_agent: framed, bare names.
    const std::string service = boot_agent ? "" : "BackupAgent";
    const auto framed = [boot_agent](const std::string& message, uint32_t frame) {
      return boot_agent
                 ? testing_kit::WireBuilder().I32(static_cast<int32_t>(frame)).Raw(message).bytes()
                 : message;
    };
    for (const bool strict : {true, false}) {
      SCOPED_TRACE(std::string(boot_agent ? "boot_agent" : "host_agent") +
                   (strict ? " strict" : " unversioned"));
      struct Row {
        std::string bytes;
        RawTlsClient::Outcome expected;
        bool huge;
      };
      // In a frame of the largest size the name fills the frame; the frame's
      // bytes are read in chunks of 64 KiB, so the first chunk comes whole.
      const uint32_t huge_name = boot_agent ? kHuge - 16 : kHuge;
      const std::string huge = Message(strict, service, huge_name, false);
      const std::string chunk = boot_agent ? std::string((64 << 10) - huge.size(), 'p') : "";
      const std::string over = Message(strict, service, 4097, true);
      const std::string at = Message(strict, service, 4096, true);
      const Row rows[] = {
          {framed(huge + chunk, kHuge),
           RawTlsClient::Outcome::kClosed, true},
          {framed(over, static_cast<uint32_t>(over.size())), RawTlsClient::Outcome::kClosed,
           false},
          {framed(at, static_cast<uint32_t>(at.size())), RawTlsClient::Outcome::kReply, false},
      };
      for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes.size());
        RawTlsClient client(port);
        ASSERT_TRUE(client.ok());
        const int64_t before = load_test::ResidentBytes(pid);
        ASSERT_TRUE(client.Send(row.bytes));
        EXPECT_EQ(client.Await(std::chrono::seconds(5)), row.expected);
        if (row.huge) {
          const int64_t after = load_test::ResidentBytes(pid);
          EXPECT_LT(after - before, kMaxGrowth) << before << " -> " << after;
        }
        const bool answered =
            boot_agent ? load_test::PingBootAgent("127.0.0.1", port, std::chrono::seconds(10))
                       : load_test::PingHostAgent("127.0.0.1", port, std::chrono::seconds(10));
        EXPECT_TRUE(answered);
      }
    }
  }
  EXPECT_EQ(host.process.Wait(std::chrono::milliseconds(0)), -1) << host.process.Log();
}

// Reads of the transport below, at most per_pause bytes between pauses of
// pause.
class PacedReads : public apache::thrift::transport::TVirtualTransport<PacedReads> {
 public:
  PacedReads(std::shared_ptr<apache::thrift::transport::TTransport> inner, uint32_t per_pause,
             std::chrono::milliseconds pause)
      : inner_(std::move(inner)), per_pause_(per_pause), pause_(pause) {}
  bool isOpen() const override { return inner_->isOpen(); }
  void open() override { inner_->open(); }
  void close() override { inner_->close(); }
  uint32_t read(uint8_t* buf, uint32_t len) {
    if (since_pause_ >= per_pause_) {
      std::this_thread::sleep_for(pause_);
      since_pause_ = 0;
    }
    const uint32_t n = inner_->read(buf, std::min(len, per_pause_ - since_pause_));
    since_pause_ += n;
    return n;
  }
  void write(const uint8_t* buf, uint32_t len) { inner_->write(buf, len); }
  void flush() override { inner_->flush(); }

 private:
  std::shared_ptr<apache::thrift::transport::TTransport> inner_;
  const uint32_t per_pause_;
  const std::chrono::milliseconds pause_;
  uint32_t since_pause_ = 0;
};

std::string RandomBytes(size_t size) {
  std::mt19937_64 random(size);
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = random();
    std::memcpy(&bytes[i], &v, 8);
  }
  return bytes;
}

vxa::ReadRequest WholeFile(const std::string& path, int64_t length) {
  vxa::ReadRequest request;
  request.file_path = path;
  utils::FileExtentMetadata extent;
  extent.offset = 0;
  extent.length = length;
  request.extents_metadata.push_back(extent);
  request.skip_fingerprint = true;
  return request;
}

// With --thrift_server_socket_send_timeout=3: a 64 MiB reply its peer never
// reads, with one byte more sent after the request (input that a wait for
// input or output would wake for at once), ends the connection within 10 s
// while host_agent uses less than a second of CPU; a 16 MiB reply read
// 1 MiB at a time with a second between arrives whole.
TEST(HostAgentServer, RepliesWaitForOutputAloneUnderTheSendTimeout) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok);
  ::signal(SIGPIPE, SIG_IGN);
  testing_kit::TempDir dir;
  // The stalled reply's file is one hole (read as zeros, sent as data).
  constexpr off_t kStalled = 64 << 20;
  ASSERT_TRUE(testing_kit::WriteWholeFile(dir.File("stalled"), ""));
  ASSERT_EQ(::truncate(dir.File("stalled").c_str(), kStalled), 0);
  const std::string slow = RandomBytes(16 << 20);
  ASSERT_TRUE(testing_kit::WriteWholeFile(dir.File("slow"), slow));
  HostAgent host(dir.path(), {"--thrift_server_socket_send_timeout=3",
                              "--compression_type_for_backup_agent=0"});
  ASSERT_TRUE(host.listening) << host.process.Log();
  const pid_t pid = host.process.pid();

  {
    auto c = vxa_test::Connect(host.port, "BackupAgentFileset");
    vxa::BackupAgentFilesetClient client(c.protocol);
    auto* buffered = dynamic_cast<apache::thrift::transport::TBufferedTransport*>(c.transport.get());
    ASSERT_NE(buffered, nullptr);
    auto socket = std::dynamic_pointer_cast<apache::thrift::transport::TSocket>(
        buffered->getUnderlyingTransport());
    ASSERT_NE(socket, nullptr);
    const double cpu_before = load_test::CpuSeconds(pid);
    const auto start = Clock::now();
    client.send_handleRead(WholeFile(dir.File("stalled"), kStalled));
    // Once the reply comes, one byte more: the agent, busy writing, leaves it
    // unread, so its close resets the connection (the client reads nothing).
    struct pollfd reply = {socket->getSocketFD(), POLLIN, 0};
    ASSERT_EQ(::poll(&reply, 1, 10000), 1) << "no reply began";
    c.transport->write(reinterpret_cast<const uint8_t*>("x"), 1);
    c.transport->flush();
    bool closed = false;
    while (!closed && Clock::now() - start < std::chrono::seconds(10)) {
      struct pollfd p = {socket->getSocketFD(), 0, 0};
      closed = ::poll(&p, 1, 100) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = load_test::CpuSeconds(pid) - cpu_before;
    std::cout << "stalled reply: ended after " << seconds << " s, " << cpu << " s of CPU\n";
    const std::string log = host.process.Log();
    EXPECT_TRUE(closed) << "still open after " << seconds << " s; the log's end:\n"
                        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_GE(seconds, 2.5) << "ended before the send time-out";
    EXPECT_LT(cpu, 1.0) << "CPU seconds while the reply stalled";
  }

  {
    const auto& tls = testing_kit::TlsFixture();
    auto factory = utils::thrift::GetSSLClientFactory(utils::thrift::ThriftSSLParams(
        tls.client_key, tls.client_cert, tls.ca_cert, apache::thrift::transport::TLSv1_2));
    ASSERT_NE(factory, nullptr);
    auto socket = factory->createSocket("127.0.0.1", host.port);
    socket->setConnTimeout(5000);
    socket->setSendTimeout(30000);
    socket->setRecvTimeout(30000);
    socket->open();
    auto paced = std::make_shared<PacedReads>(socket, 1 << 20, std::chrono::seconds(1));
    auto buffered = std::make_shared<utils::thrift::BufferedTransport>(paced);
    vxa::BackupAgentFilesetClient client(std::make_shared<apache::thrift::protocol::TMultiplexedProtocol>(
        utils::thrift::NewBinaryProtocol(buffered), "BackupAgentFileset"));
    vxa::ReadResponse response;
    client.handleRead(response, WholeFile(dir.File("slow"), static_cast<int64_t>(slow.size())));
    EXPECT_EQ(response.status.code, 0) << response.status.message;
    std::string data;
    for (const auto& extent : response.extents_data) data += extent.data;
    EXPECT_EQ(data.size(), slow.size());
    EXPECT_TRUE(data == slow) << "the reply differs from the file";
  }
  EXPECT_TRUE(load_test::PingHostAgent("127.0.0.1", host.port, std::chrono::seconds(10)))
      << host.process.Log();
}

}  // namespace
