// The admission of a TLS server's handshakes, on a server of the test
// process listening on every address of a network namespace of its own,
// with clients in namespaces of theirs: the capped flight slots shared by
// network, the share of a known address, and the known list that outlives
// the server in its file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"
#include "utils/thrift/server.h"
#include "utils/thrift/tls_admission.h"
#include "utils/thrift/tests/thrift_test_util.h"

namespace utils {
namespace thrift {
namespace {

using test_util::EndedWithin;
using test_util::LogCapture;
using test_util::Sent;
using test_util::ScopedFlag;
using test_util::ServerParams;
using test_util::TestProcessor;
using Clock = std::chrono::steady_clock;

// Whether fd received the server's first flight whole (a record that ends
// with a ServerHelloDone) within timeout.
bool FlightWithin(int fd, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  std::string got;
  for (;;) {
    // Records: a 5-byte header and its body; the flight's last ends with
    // the ServerHelloDone (type 14, empty).
    size_t at = 0;
    while (at + 5 <= got.size()) {
      const size_t body = (static_cast<uint8_t>(got[at + 3]) << 8) | static_cast<uint8_t>(got[at + 4]);
      if (at + 5 + body > got.size()) break;
      if (body >= 4 && got.compare(at + 5 + body - 4, 4, std::string("\x0e\x00\x00\x00", 4)) == 0) {
        return true;
      }
      at += 5 + body;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    struct pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n <= 0) return false;
    got.append(buffer, static_cast<size_t>(n));
  }
}

// A mutual TLS 1.2 handshake of the test kit's trusted client with
// host:port; true when it finished.
bool Handshake(int port, const std::string& host) {
  const auto& f = testing_kit::TlsFixture();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_use_certificate_file(ctx, f.client_cert.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, f.client_key.c_str(), SSL_FILETYPE_PEM);
  const int fd = Sent(port, host, "");
  bool ok = false;
  if (fd >= 0) {
    struct timeval tv = {10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
    SSL_free(ssl);
    ::close(fd);
  }
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

class TlsAdmissionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { *entered() = testing_kit::EnterPrivateNetworkNamespace(); }
  static std::string* entered() {
    static std::string why;
    return &why;
  }

  void SetUp() override {
    if (!entered()->empty()) GTEST_SKIP() << *entered();
    ASSERT_TRUE(testing_kit::TlsFixture().ok);
  }

  void TearDown() override {
    for (int fd : open_) ::close(fd);
  }

  void Start(const ThriftSSLParams& params) {
    server_ = std::make_unique<Server>(TestProcessor(), "", 0, /*buffered=*/true, params);
    server_->StartServing();
    ASSERT_TRUE(server_->WaitUntilListening(std::chrono::seconds(10)));
    port_ = server_->port();
  }

  // A connection from ns (null: loopback; source: one of ns's local
  // ranges' addresses) that sent bytes; kept until the test ends.
  int From(const testing_kit::VethNamespace* ns, const std::string& bytes,
           const std::string& source = "") {
    int fd = -1;
    if (ns == nullptr) {
      fd = Sent(port_, "127.0.0.1", bytes);
    } else {
      EXPECT_EQ(ns->RunInside([&] { fd = Sent(port_, ns->host_address(), bytes, source); }), "");
    }
    EXPECT_GE(fd, 0);
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }

  bool HandshakeFrom(const testing_kit::VethNamespace& ns) {
    bool ok = false;
    EXPECT_EQ(ns.RunInside([&] { ok = Handshake(port_, ns.host_address()); }), "");
    return ok;
  }

  // A handshake from ns, then the wait until the server saved ns's address
  // in its known clients' file (a joining address is saved at once): the
  // client's handshake ends before the server's, so only from then on do
  // ns's next connections count as known, however slow a busy machine.
  bool MadeKnown(const testing_kit::VethNamespace& ns, const std::string& file) {
    if (!HandshakeFrom(ns)) return false;
    std::string text;
    const auto until = Clock::now() + std::chrono::seconds(10);  // a margin against a hang
    while (!testing_kit::ReadWholeFile(file, &text) ||
           text.find(ns.inside_address() + " ") == std::string::npos) {
      if (Clock::now() >= until) {
        ADD_FAILURE() << "the server never saved " << ns.inside_address() << ": " << text;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::vector<int> open_;
};

constexpr auto kNow = std::chrono::milliseconds(0);
constexpr auto kSoon = std::chrono::seconds(3);

// With 4 flight slots (3 for addresses that are not known): a known address
// still gets its flight while loopback holds the 3 others; a fourth
// loopback ClientHello takes loopback's own oldest flight; a first one from
// another network takes the oldest of loopback, which holds more than its
// share, though its client may still be answering; a second one from that
// network, at its share, takes its own network's oldest.
TEST_F(TlsAdmissionTest, FlightSlotsAreCappedAndSharedByNetwork) {
  testing_kit::VethNamespace known;
  testing_kit::VethNamespace other;
  if (!known.error().empty() || !other.error().empty()) {
    GTEST_SKIP() << known.error() << other.error();
  }
  ScopedFlag flights("thrift_server_max_flighted_handshakes", "4");
  testing_kit::TempDir dir;
  ThriftSSLParams params = ServerParams();
  params.known_addresses_file = dir.File("known_clients");
  Start(params);
  ASSERT_TRUE(MadeKnown(known, params.known_addresses_file));
  const std::string hello = testing_kit::ClientHelloRecord();
  std::vector<int> lo;
  for (int i = 0; i < 3; ++i) {
    lo.push_back(From(nullptr, hello));
    EXPECT_TRUE(FlightWithin(lo.back(), kSoon)) << i;
  }
  EXPECT_TRUE(HandshakeFrom(known)) << "the known address's reserved slot";
  for (int fd : lo) EXPECT_FALSE(EndedWithin(fd, kNow));

  lo.push_back(From(nullptr, hello));
  EXPECT_TRUE(FlightWithin(lo.back(), kSoon));
  EXPECT_TRUE(EndedWithin(lo[0], kSoon)) << "loopback's own oldest flight stayed";
  EXPECT_FALSE(EndedWithin(lo[1], kNow));

  const int first = From(&other, hello);
  EXPECT_TRUE(FlightWithin(first, kSoon));
  EXPECT_TRUE(EndedWithin(lo[1], kSoon)) << "the network over its share kept its oldest";
  const int second = From(&other, hello);
  EXPECT_TRUE(FlightWithin(second, kSoon));
  EXPECT_TRUE(EndedWithin(first, kSoon)) << "the network at its share kept its own oldest";
  EXPECT_FALSE(EndedWithin(lo[2], kNow));
  EXPECT_FALSE(EndedWithin(lo[3], kNow));
}

// Within a network the slots are shared by address: with 3 slots for
// addresses that are not known, a flooding address of B's /24 takes its own
// oldest flights, never B's while B's client may answer; a third address of
// the /24 waits rather than close the flooder's flights within their answer
// time, and takes the next slot freed.
TEST_F(TlsAdmissionTest, OneAddressNeverClosesAnotherAddressOfItsNetworksFlight) {
  testing_kit::VethNamespace::Options range;
  range.local_ranges = {"10.93.100.0/24"};
  testing_kit::VethNamespace net(range);
  if (!net.error().empty()) GTEST_SKIP() << net.error();
  ScopedFlag flights("thrift_server_max_flighted_handshakes", "4");
  Start(ServerParams());
  const std::string hello = testing_kit::ClientHelloRecord();
  const int b = From(&net, hello, "10.93.100.2");
  ASSERT_TRUE(FlightWithin(b, kSoon));
  std::vector<int> flood;
  for (int i = 0; i < 3; ++i) {
    flood.push_back(From(&net, hello, "10.93.100.1"));
    EXPECT_TRUE(FlightWithin(flood.back(), kSoon)) << i;
  }
  EXPECT_TRUE(EndedWithin(flood[0], kSoon)) << "the flooder's own oldest flight stayed";
  EXPECT_FALSE(EndedWithin(b, kNow)) << "B's flight was closed for the flooder";
  const int c = From(&net, hello, "10.93.100.3");
  EXPECT_FALSE(FlightWithin(c, std::chrono::seconds(1))) << "a flight within its answer time went";
  EXPECT_FALSE(EndedWithin(b, kNow));
  EXPECT_FALSE(EndedWithin(flood[1], kNow));
  EXPECT_FALSE(EndedWithin(flood[2], kNow));
  ::shutdown(flood[1], SHUT_RDWR);
  EXPECT_TRUE(FlightWithin(c, kSoon)) << "the freed slot did not go to the address holding none";
  EXPECT_FALSE(EndedWithin(b, kNow));
}

// A wide group of many networks weighs as one: with 3 slots held by three
// /24s of one /16, a first-time client of another group takes one of them
// (the group holds more than its share), where by network alone each holds
// no more than its share and the client would wait.
TEST_F(TlsAdmissionTest, ManyNetworksOfOneGroupShareOneGroupsSlots) {
  testing_kit::VethNamespace::Options range;
  range.local_ranges = {"10.93.0.0/16"};
  testing_kit::VethNamespace wide(range);
  testing_kit::VethNamespace other;
  if (!wide.error().empty() || !other.error().empty()) {
    GTEST_SKIP() << wide.error() << other.error();
  }
  ScopedFlag flights("thrift_server_max_flighted_handshakes", "4");
  Start(ServerParams());
  const std::string hello = testing_kit::ClientHelloRecord();
  std::vector<int> flood;
  for (int i = 1; i <= 3; ++i) {
    flood.push_back(From(&wide, hello, "10.93." + std::to_string(i) + ".1"));
    EXPECT_TRUE(FlightWithin(flood.back(), kSoon)) << i;
  }
  const int first = From(&other, hello);
  EXPECT_TRUE(FlightWithin(first, kSoon)) << "the group's many networks kept the client out";
  EXPECT_TRUE(EndedWithin(flood[0], kSoon)) << "the group's heaviest oldest flight stayed";
}

// Only the first 16 pending handshakes of a known address count as known:
// with a budget of 24 held by 20 of a known address and 4 of loopback, a
// loopback newcomer closes one of the known address's 4 past its share (as
// old as the others, that network's oldest entry goes first), none of its
// first 16.
TEST_F(TlsAdmissionTest, AKnownAddressPastItsShareCountsAsUnknown) {
  testing_kit::VethNamespace known;
  if (!known.error().empty()) GTEST_SKIP() << known.error();
  ScopedFlag budget("thrift_server_max_pending_handshakes", "24");
  testing_kit::TempDir dir;
  ThriftSSLParams params = ServerParams();
  params.known_addresses_file = dir.File("known_clients");
  Start(params);
  ASSERT_TRUE(MadeKnown(known, params.known_addresses_file));
  std::vector<int> mine;
  for (int i = 0; i < 20; ++i) {
    mine.push_back(From(&known, "\x16"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // accepted in order
  }
  std::vector<int> lo;
  for (int i = 0; i < 5; ++i) {
    lo.push_back(From(nullptr, "\x16"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(TlsAdmission::kKnownShare, 16u);
  EXPECT_TRUE(EndedWithin(mine[16], kSoon)) << "the first past the share was kept";
  for (size_t i = 0; i < mine.size(); ++i) {
    if (i != 16) {
      EXPECT_FALSE(EndedWithin(mine[i], kNow)) << i;
    }
  }
  for (size_t i = 0; i < lo.size(); ++i) EXPECT_FALSE(EndedWithin(lo[i], kNow)) << i;
}

// The known list outlives the server in its file (0600): a server made
// after it on the same file keeps a known address's 8 pending handshakes
// against loopback newcomers in a budget of 8 (each newcomer is closed
// itself), while one made on a file that does not load (readable by
// others) logs that, ignores it, and closes the address's oldest for them.
TEST_F(TlsAdmissionTest, KnownAddressesOutliveTheServerInTheirFile) {
  testing_kit::VethNamespace known;
  if (!known.error().empty()) GTEST_SKIP() << known.error();
  testing_kit::TempDir dir;
  ThriftSSLParams params = ServerParams();
  params.known_addresses_file = dir.File("known_clients");
  Start(params);
  ASSERT_TRUE(MadeKnown(known, params.known_addresses_file));
  struct stat st;
  ASSERT_EQ(::stat(params.known_addresses_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  server_.reset();

  ScopedFlag budget("thrift_server_max_pending_handshakes", "8");
  for (const bool loads : {true, false}) {
    SCOPED_TRACE(loads ? "the file loads" : "the file is readable by others");
    ASSERT_EQ(::chmod(params.known_addresses_file.c_str(), loads ? 0600 : 0644), 0);
    LogCapture log;
    Start(params);
    std::vector<int> mine;
    for (int i = 0; i < 8; ++i) {
      mine.push_back(From(&known, "\x16"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // accepted in order
    }
    const int newcomer = From(nullptr, "\x16");
    if (loads) {
      EXPECT_TRUE(EndedWithin(newcomer, kSoon)) << "the newcomer was kept";
      for (int fd : mine) EXPECT_FALSE(EndedWithin(fd, kNow));
      EXPECT_TRUE(log.Contains("1 known TLS client address(es) loaded from " +
                               params.known_addresses_file));
    } else {
      EXPECT_TRUE(EndedWithin(mine[0], kSoon)) << "the unknown address's oldest was kept";
      EXPECT_FALSE(EndedWithin(newcomer, kNow));
      EXPECT_TRUE(log.Contains("the known TLS clients' file " + params.known_addresses_file +
                               " does not load (not a file of uid 0 that only its owner may use)"
                               "; it is ignored"));
    }
    server_.reset();
  }
}

}  // namespace
}  // namespace thrift
}  // namespace utils
