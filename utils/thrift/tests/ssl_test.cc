// TLS between the suite's Thrift servers and clients: who is served, who is
// refused, and what the factories log and throw.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/transport/TSSLServerSocket.h>
#include <thrift/transport/TTransportException.h>

#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"
#include "utils/thrift/tls_admission.h"
#include "utils/thrift/tests/thrift_test_util.h"

namespace utils {
namespace thrift {
namespace {

using apache::thrift::transport::TLSv1_2;
using test_util::ClientParams;
using test_util::Connect;
using test_util::EndedWithin;
using test_util::LogCapture;
using test_util::ScopedFlag;
using test_util::Sent;
using test_util::ServerParams;
using test_util::TestProcessor;

const testing_kit::TlsFiles& Files() {
  const auto& f = testing_kit::TlsFixture();
  EXPECT_TRUE(f.ok) << f.error;
  return f;
}

class TlsServerTest : public ::testing::Test {
 protected:
  void StartServer(const ThriftSSLParams& params) {
    server_ = std::make_unique<Server>(TestProcessor(), "127.0.0.1", 0, /*buffered=*/true, params);
    server_->StartServing();
    ASSERT_TRUE(server_->WaitUntilListening(std::chrono::seconds(10)));
  }

  // True when a client with these parameters gets an answer.
  bool Served(const ThriftSSLParams* client) {
    try {
      auto c = Connect(server_->port(), true, client);
      vlmtest::TestServiceClient stub(c.protocol);
      return stub.add(2, 3) == 5;
    } catch (const std::exception& e) {
      last_error_ = e.what();
      return false;
    }
  }

  std::unique_ptr<Server> server_;
  std::string last_error_;
};

TEST_F(TlsServerTest, ClientCertificateMatrix) {
  StartServer(ServerParams());
  const auto& f = Files();

  ThriftSSLParams trusted = ClientParams();
  EXPECT_TRUE(Served(&trusted)) << last_error_;

  ThriftSSLParams no_cert("", "", f.ca_cert, TLSv1_2);
  EXPECT_FALSE(Served(&no_cert));

  ThriftSSLParams rogue(f.rogue_client_key, f.rogue_client_cert, f.ca_cert, TLSv1_2);
  EXPECT_FALSE(Served(&rogue));

  EXPECT_FALSE(Served(nullptr)) << "plain TCP client on a TLS port";

  // The server keeps serving after the refusals.
  EXPECT_TRUE(Served(&trusted)) << last_error_;
}

TEST_F(TlsServerTest, DisabledCheckStillRequiresClientCertificate) {
  ThriftSSLParams params = ServerParams();
  params.DisableTrustedCertificateCheck();
  EXPECT_FALSE(params.EnforceTrustedCertificateCheck());
  StartServer(params);
  ThriftSSLParams no_cert("", "", Files().ca_cert, TLSv1_2);
  EXPECT_FALSE(Served(&no_cert));
  ThriftSSLParams trusted = ClientParams();
  EXPECT_TRUE(Served(&trusted)) << last_error_;
}

TEST_F(TlsServerTest, ServerCertificateForAnotherHostIsAcceptedRogueOneRefused) {
  // The trusted server certificate names vlm-test-server.invalid, not
  // 127.0.0.1: accepted.
  StartServer(ServerParams());
  ThriftSSLParams trusted = ClientParams();
  EXPECT_TRUE(Served(&trusted)) << last_error_;
  server_.reset();

  const auto& f = Files();
  StartServer(ThriftSSLParams(f.rogue_server_key, f.rogue_server_cert, f.ca_cert, TLSv1_2));
  EXPECT_FALSE(Served(&trusted));
}

TEST_F(TlsServerTest, ClusterParametersTalkToEachOther) {
  const auto& f = Files();
  ScopedFlag key("cluster_ssl_priv_key_file", f.cluster_key);
  ScopedFlag cert("cluster_ssl_trusted_cert_file", f.cluster_cert);
  const ThriftSSLParams params = GetThriftSSLParams();
  EXPECT_TRUE(params.enabled);
  EXPECT_EQ(params.private_key_path, f.cluster_key);
  EXPECT_EQ(params.certificate_path, f.cluster_cert);
  EXPECT_EQ(params.trusted_certificates_path, f.cluster_cert);
  EXPECT_EQ(params.trusted_certificates_dir, "");
  EXPECT_EQ(params.protocol, TLSv1_2);
  StartServer(params);
  EXPECT_TRUE(Served(&params)) << last_error_;
  ThriftSSLParams other = ClientParams();
  EXPECT_FALSE(Served(&other));
}

TEST_F(TlsServerTest, ClientWithoutCertificateStillVerifiesServer) {
  // A server that does not ask for a client certificate, built directly.
  const auto& f = Files();
  auto factory = std::make_shared<TSSLSocketFactoryWithECDHE>(TLSv1_2, true);
  factory->loadPrivateKey(f.server_key.c_str());
  factory->loadCertificate(f.server_cert.c_str());
  factory->ciphers(FLAGS_thrift_server_ssl_cipher_list);
  auto socket = std::make_shared<apache::thrift::transport::TSSLServerSocket>("127.0.0.1", 0, factory);
  server_ = std::make_unique<Server>(TestProcessor(), "127.0.0.1", 0, true,
                                     ThriftSSLParams::Disabled());
  server_->Initialize(TestProcessor(), socket, true);
  server_->StartServing();
  ASSERT_TRUE(server_->WaitUntilListening(std::chrono::seconds(10)));

  ThriftSSLParams trusting_ca("", "", f.ca_cert, TLSv1_2);
  EXPECT_TRUE(Served(&trusting_ca)) << last_error_;
  ThriftSSLParams trusting_rogue("", "", f.rogue_ca_cert, TLSv1_2);
  EXPECT_FALSE(Served(&trusting_rogue));
}

// A raw OpenSSL client of host:port limited to [min, max]; true when the
// handshake works.
bool RawHandshake(int port, int min_version, int max_version, const char* ciphers,
                  const std::string& host = "127.0.0.1") {
  const auto& f = testing_kit::TlsFixture();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, min_version);
  SSL_CTX_set_max_proto_version(ctx, max_version);
  if (ciphers != nullptr) SSL_CTX_set_cipher_list(ctx, ciphers);
  SSL_CTX_use_certificate_file(ctx, f.client_cert.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, f.client_key.c_str(), SSL_FILETYPE_PEM);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
    SSL_free(ssl);
  }
  close(fd);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

// The handshake has its own time limit: a peer that never completes it is
// closed once the limit has passed, while a client that completed it may
// wait well past the limit before its first call.
TEST_F(TlsServerTest, HandshakeLimitEndsSilentPeersOnly) {
  ScopedFlag limit("thrift_server_tls_handshake_timeout", "1");
  StartServer(ServerParams());
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const auto start = std::chrono::steady_clock::now();

  const ThriftSSLParams client = ClientParams();
  auto c = Connect(server_->port(), true, &client);
  vlmtest::TestServiceClient stub(c.protocol);
  EXPECT_EQ(stub.add(1, 1), 2);  // handshake done

  struct timeval tv = {10, 0};
  ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char byte;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(8));
  ::close(silent);

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(stub.add(2, 3), 5);
}

// A connection of host:port that sends the first byte of a TLS record and
// nothing more, or -1.
int StartedHandshake(int port, const std::string& host = "127.0.0.1") {
  return Sent(port, host, "\x16");
}

// True once the server closed fd (within timeout).
bool ClosedWithin(int fd, std::chrono::milliseconds timeout) {
  struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Connections that never finish their handshake wait in a budget of their
// own, outside the connection limit: past it the oldest one is closed, and a
// client that completes its handshake is served.
TEST_F(TlsServerTest, PendingBudgetClosesTheOldestHandshakeToAdmitAClient) {
  ScopedFlag budget("thrift_server_max_pending_handshakes", "8");
  ScopedFlag connections("thrift_server_max_connections", "1");
  LogCapture log;
  StartServer(ServerParams());
  std::vector<int> silent;
  for (int i = 0; i < 9; ++i) {
    silent.push_back(StartedHandshake(server_->port()));
    ASSERT_GE(silent.back(), 0);
  }
  EXPECT_TRUE(ClosedWithin(silent[0], std::chrono::seconds(5))) << "the oldest was kept";
  for (size_t i = 1; i < silent.size(); ++i) {
    EXPECT_FALSE(ClosedWithin(silent[i], std::chrono::milliseconds(0))) << i;
  }
  ThriftSSLParams trusted = ClientParams();
  EXPECT_TRUE(Served(&trusted)) << last_error_;
  EXPECT_TRUE(log.Contains("closed 1 pending TLS handshake(s): 1 to admit newer connections "
                           "(--thrift_server_max_pending_handshakes=8)"));
  for (int fd : silent) ::close(fd);
}

// A full budget closes an entry of the unknown source holding the most, and
// never one of an address that finished a handshake before: with a budget
// of 8 held by a known address (from one network namespace), another
// address (from a second one) and 6 loopback connections, 8 more loopback
// connections close the 8 oldest loopback ones and neither of the others,
// though those are older.
TEST_F(TlsServerTest, FullBudgetSparesKnownAddressesAndTakesFromTheSourceHoldingTheMost) {
  // The server and its clients each in a network namespace of their own.
  const std::string entered = testing_kit::EnterPrivateNetworkNamespace();
  if (!entered.empty()) GTEST_SKIP() << entered;
  testing_kit::VethNamespace known;
  testing_kit::VethNamespace other;
  if (!known.error().empty() || !other.error().empty()) {
    GTEST_SKIP() << known.error() << other.error();
  }
  ScopedFlag budget("thrift_server_max_pending_handshakes", "8");
  server_ = std::make_unique<Server>(TestProcessor(), "", 0, /*buffered=*/true, ServerParams());
  server_->StartServing();
  ASSERT_TRUE(server_->WaitUntilListening(std::chrono::seconds(10)));
  const int port = server_->port();
  bool finished = false;
  ASSERT_EQ(known.RunInside([&] {
              finished = RawHandshake(port, TLS1_2_VERSION, TLS1_2_VERSION, nullptr,
                                      known.host_address());
            }),
            "");
  ASSERT_TRUE(finished);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int known_fd = -1;
  int other_fd = -1;
  ASSERT_EQ(known.RunInside([&] { known_fd = StartedHandshake(port, known.host_address()); }), "");
  ASSERT_EQ(other.RunInside([&] { other_fd = StartedHandshake(port, other.host_address()); }), "");
  ASSERT_GE(known_fd, 0);
  ASSERT_GE(other_fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<int> loopback;
  for (int i = 0; i < 6 + 8; ++i) {
    loopback.push_back(StartedHandshake(port));
    ASSERT_GE(loopback.back(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // accepted in order
  }
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(ClosedWithin(loopback[i], std::chrono::seconds(5))) << i;
  for (size_t i = 8; i < loopback.size(); ++i) {
    EXPECT_FALSE(ClosedWithin(loopback[i], std::chrono::milliseconds(0))) << i;
  }
  EXPECT_FALSE(ClosedWithin(known_fd, std::chrono::milliseconds(0))) << "the known address's";
  EXPECT_FALSE(ClosedWithin(other_fd, std::chrono::milliseconds(0))) << "the other address's";
  for (int fd : loopback) ::close(fd);
  ::close(known_fd);
  ::close(other_fd);
}


// The first record must hold a whole ClientHello before OpenSSL sees it,
// and the client's certificate list is capped before OpenSSL reserves room
// for it: each row is closed at once as a failed handshake (the time-out is
// 30 s), and the server still serves a trusted client.
TEST_F(TlsServerTest, FirstRecordAndCertificateListAreBoundedBeforeOpenSslReservesMemory) {
  LogCapture log;
  StartServer(ServerParams());
  const std::string hello = testing_kit::ClientHelloRecord();
  ASSERT_GT(hello.size(), 9u);
  ASSERT_EQ(hello[0], '\x16');
  // A handshake record with a Certificate header that declares 100 KiB.
  const std::string certificate("\x16\x03\x03\x00\x04\x0b\x01\x90\x00", 9);
  struct Row {
    const char* what;
    std::string bytes;
    const char* logged;
  } rows[] = {
      {"a ClientHello header declaring 128 KiB in a 4-byte record",
       std::string("\x16\x03\x01\x00\x04\x01\x02\x01\x3c", 9), "does not fit in its first record"},
      {"a ServerHello first", std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9),
       "not a ClientHello"},
      {"a record longer than 16 KiB", std::string("\x16\x03\x01\x40\x01", 5) + std::string(16385, 'x'),
       "not a TLS handshake"},
      {"a record too short for a handshake header", std::string("\x16\x03\x01\x00\x03\x01\x00\x00", 8),
       "not a TLS handshake"},
      {"a Certificate list of 100 KiB after a whole ClientHello", hello + certificate,
       "excessive message size"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int fd = Sent(server_->port(), "127.0.0.1", row.bytes);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(EndedWithin(fd, std::chrono::seconds(5)));
    ::close(fd);
    // One WARNING a second at most.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (!log.Contains(row.logged) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(log.Contains(row.logged));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  // A whole ClientHello alone is kept while its client computes the answer.
  const int waiting = Sent(server_->port(), "127.0.0.1", hello);
  ASSERT_GE(waiting, 0);
  EXPECT_FALSE(EndedWithin(waiting, std::chrono::milliseconds(500)));
  ::close(waiting);
  ThriftSSLParams trusted = ClientParams();
  EXPECT_TRUE(Served(&trusted)) << last_error_;
}

// An entry whose flight went out is spared for a newcomer only while its
// client may still be answering: 8 whole ClientHellos that then go silent
// hold a budget of 8, so a newcomer at once is closed itself; a newcomer
// once their answers are overdue closes the oldest of them, and a trusted
// client is served.
TEST_F(TlsServerTest, SilentClientHellosHoldTheBudgetOnlyForTheirAnswersTime) {
  ScopedFlag budget("thrift_server_max_pending_handshakes", "8");
  StartServer(ServerParams());
  const std::string hello = testing_kit::ClientHelloRecord();
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(Sent(server_->port(), "127.0.0.1", hello));
    ASSERT_GE(silent.back(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // stepped in order
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every flight out
  const int early = StartedHandshake(server_->port());
  ASSERT_GE(early, 0);
  EXPECT_TRUE(EndedWithin(early, std::chrono::seconds(2))) << "the newcomer was kept";
  for (size_t i = 0; i < silent.size(); ++i) {
    EXPECT_FALSE(EndedWithin(silent[i], std::chrono::milliseconds(0))) << i;
  }
  ::close(early);
  std::this_thread::sleep_for(utils::thrift::TlsAdmission::kAnswerTime);
  const int late = StartedHandshake(server_->port());
  ASSERT_GE(late, 0);
  EXPECT_TRUE(EndedWithin(silent[0], std::chrono::seconds(2))) << "the oldest overdue was kept";
  EXPECT_FALSE(EndedWithin(late, std::chrono::milliseconds(200))) << "the late newcomer";
  ThriftSSLParams trusted = ClientParams();
  EXPECT_TRUE(Served(&trusted)) << last_error_;
  for (int fd : silent) ::close(fd);
  ::close(late);
}

// The server hands a handshake it finished itself to AcceptedSocket: the
// installed library's first read finds the handshake done, sends nothing and
// reads the peer's data; the first write goes out as application data.
TEST(TlsAcceptedSocketTest, FinishedHandshakeIsTakenOverWithoutHandshakeIo) {
  const auto& f = Files();
  auto factory = getSSLServerFactory(ServerParams());
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(client_ctx, TLS1_2_VERSION);
  ASSERT_EQ(SSL_CTX_set_cipher_list(client_ctx, "ECDHE-RSA-AES256-GCM-SHA384"), 1);
  ASSERT_EQ(SSL_CTX_use_certificate_file(client_ctx, f.client_cert.c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(client_ctx, f.client_key.c_str(), SSL_FILETYPE_PEM), 1);
  SSL* client = SSL_new(client_ctx);
  SSL_set_fd(client, pair[1]);
  std::thread connect([client] { EXPECT_EQ(SSL_connect(client), 1); });

  SSL* server = SSL_new(factory->ssl_ctx());
  SSL_set_fd(server, pair[0]);
  ASSERT_EQ(SSL_accept(server), 1);
  connect.join();
  ASSERT_EQ(fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK), 0);
  const unsigned long written = BIO_number_written(SSL_get_wbio(server));
  const unsigned long read = BIO_number_read(SSL_get_rbio(server));

  auto socket = factory->AcceptedSocket(pair[0], server, nullptr);
  socket->setRecvTimeout(5000);
  socket->setSendTimeout(5000);
  ASSERT_EQ(SSL_write(client, "ping", 4), 4);
  uint8_t buf[4] = {};
  ASSERT_EQ(socket->read(buf, sizeof(buf)), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "ping");
  EXPECT_EQ(BIO_number_written(SSL_get_wbio(server)), written) << "the handshake was made again";
  // One application record came in: header, explicit nonce, data and tag.
  EXPECT_EQ(BIO_number_read(SSL_get_rbio(server)) - read, 5u + 8u + 4u + 16u);

  socket->write(reinterpret_cast<const uint8_t*>("pong"), 4);
  socket->flush();
  char reply[4] = {};
  ASSERT_EQ(SSL_read(client, reply, sizeof(reply)), 4);
  EXPECT_EQ(std::string(reply, 4), "pong");
  socket->close();
  SSL_free(client);
  SSL_CTX_free(client_ctx);
  ::close(pair[1]);
}

TEST_F(TlsServerTest, OnlyTls12WithTheConfiguredCiphers) {
  StartServer(ServerParams());
  const int port = server_->port();
  EXPECT_TRUE(RawHandshake(port, TLS1_2_VERSION, TLS1_2_VERSION, nullptr));
  EXPECT_FALSE(RawHandshake(port, TLS1_3_VERSION, TLS1_3_VERSION, nullptr));
  EXPECT_FALSE(RawHandshake(port, TLS1_VERSION, TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0"));
  EXPECT_FALSE(RawHandshake(port, TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256"));
  EXPECT_TRUE(RawHandshake(port, TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA"));
}

TEST(TlsFactoryTest, ClientFactoryNeedsBothKeyAndCertificate) {
  const auto& f = Files();
  LogCapture log;
  EXPECT_EQ(GetSSLClientFactory(ThriftSSLParams("", f.client_cert, f.ca_cert, TLSv1_2)), nullptr);
  EXPECT_EQ(GetSSLClientFactory(ThriftSSLParams(f.client_key, "", f.ca_cert, TLSv1_2)), nullptr);
  EXPECT_TRUE(log.Contains("Both SSL private key and certificate must be provided"));
  EXPECT_NE(GetSSLClientFactory(ThriftSSLParams("", "", f.ca_cert, TLSv1_2)), nullptr);
}

TEST(TlsFactoryTest, LoadFailuresThrowNamingTheFile) {
  const auto& f = Files();
  using apache::thrift::transport::TSSLException;
  // A file that can be read but does not hold what it should is named, with
  // the flag a server's files come from, before OpenSSL's reason.
  const struct {
    const char* name;
    bool server;
    ThriftSSLParams params;
    std::string message;  // what the exception's text starts with
  } cases[] = {
      {"certificate given as the key", true,
       ThriftSSLParams(f.server_cert, f.server_cert, f.ca_cert, TLSv1_2),
       "--ssl_priv_key=" + f.server_cert + ": does not load as a private key: "},
      {"missing key", true, ThriftSSLParams("/nonexistent.key", f.server_cert, f.ca_cert, TLSv1_2),
       "--ssl_priv_key=/nonexistent.key: does not load as a private key: "},
      {"key given as the certificate", true,
       ThriftSSLParams(f.server_key, f.server_key, f.ca_cert, TLSv1_2),
       "--ssl_pub_key=" + f.server_key + ": does not load as a certificate: "},
      {"missing trusted certificate", true,
       ThriftSSLParams(f.server_key, f.server_cert, "/nonexistent.crt", TLSv1_2),
       "--ssl_trusted_cert=/nonexistent.crt: does not load as trusted certificates: "
       "SSL_CTX_load_verify_locations failed"},
      {"key of one pair, certificate of another", true,
       ThriftSSLParams(f.client_key, f.server_cert, f.ca_cert, TLSv1_2),
       "Private key " + f.client_key + " does not match certificate " + f.server_cert},
      {"client: certificate given as the key", false,
       ThriftSSLParams(f.client_cert, f.client_cert, f.ca_cert, TLSv1_2),
       "Private key " + f.client_cert + ": does not load as a private key: "},
      {"client: key given as the trusted certificates", false,
       ThriftSSLParams(f.client_key, f.client_cert, f.client_key, TLSv1_2),
       "Trusted certificates " + f.client_key + ": does not load as trusted certificates: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      if (c.server) {
        getSSLServerFactory(c.params);
      } else {
        GetSSLClientFactory(c.params);
      }
      ADD_FAILURE() << "no exception";
    } catch (const TSSLException& e) {
      EXPECT_EQ(0u, std::string(e.what()).rfind(c.message, 0)) << e.what();
    }
  }
  ScopedFlag ciphers("thrift_server_ssl_cipher_list", "NO-SUCH-CIPHER");
  EXPECT_THROW(getSSLServerFactory(ServerParams()), TSSLException);
}

TEST(TlsFactoryTest, NullTrustedFileIsBadArguments) {
  TSSLSocketFactoryWithECDHE factory(TLSv1_2, false);
  try {
    factory.loadTrustedCertificates(nullptr, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const apache::thrift::transport::TTransportException& e) {
    EXPECT_EQ(e.getType(), apache::thrift::transport::TTransportException::BAD_ARGS);
    EXPECT_STREQ(e.what(), "loadTrustedCertificates: <path> is NULL");
  }
}

TEST(TlsFactoryTest, WarnsAboutKeyReadableByOthers) {
  const auto& f = Files();
  testing_kit::TempDir dir;
  std::string key;
  ASSERT_TRUE(testing_kit::ReadWholeFile(f.server_key, &key));
  const std::string loose = dir.File("loose.key");
  ASSERT_TRUE(testing_kit::WriteWholeFile(loose, key));
  ASSERT_EQ(chmod(loose.c_str(), 0644), 0);
  {
    LogCapture log;
    getSSLServerFactory(ThriftSSLParams(loose, f.server_cert, f.ca_cert, TLSv1_2));
    EXPECT_TRUE(log.Contains("is readable by group or others"));
  }
  LogCapture log;
  getSSLServerFactory(ServerParams());
  EXPECT_FALSE(log.Contains("is readable by group or others"));
}

TEST_F(TlsServerTest, DhParamFile) {
  {
    ScopedFlag dh("thrift_ssl_dhparam", "/nonexistent/dhparam.pem");
    LogCapture log;
    StartServer(ServerParams());
    EXPECT_TRUE(log.Contains("Cannot open the file /nonexistent/dhparam.pem cipher suites with "
                             "Diffie-Hellman will be disabled."));
    ThriftSSLParams trusted = ClientParams();
    EXPECT_TRUE(Served(&trusted)) << "ECDHE still works: " << last_error_;
    server_.reset();
  }
  {
    testing_kit::TempDir dir;
    ASSERT_TRUE(testing_kit::WriteWholeFile(dir.File("bad.pem"), "not parameters\n"));
    ScopedFlag dh("thrift_ssl_dhparam", dir.File("bad.pem"));
    LogCapture log;
    TSSLSocketFactoryWithECDHE factory(TLSv1_2, false);
    EXPECT_TRUE(log.Contains("Error reading DHParam path " + dir.File("bad.pem")));
  }
  ScopedFlag dh("thrift_ssl_dhparam", Files().dh_params);
  LogCapture log;
  StartServer(ServerParams());
  EXPECT_FALSE(log.Contains("DHParam"));
  EXPECT_FALSE(log.Contains("Diffie-Hellman"));
  ThriftSSLParams trusted = ClientParams();
  EXPECT_TRUE(Served(&trusted)) << last_error_;
}

TEST(TlsInitTest, InitIsOnceAndLogs) {
  LogCapture log;
  InitThriftSSL(false);
  InitThriftSSL(false);
  const auto lines = log.Lines();
  int skipping = 0, initialized = 0;
  for (const auto& l : lines) {
    skipping += l.find("Skipping FIPS initialization") != std::string::npos;
    initialized += l.find("Initialized Thrift SSL") != std::string::npos;
  }
  EXPECT_EQ(skipping, 1);
  EXPECT_EQ(initialized, 1);
}

TEST(TlsParamsTest, Constructors) {
  ThriftSSLParams four("k", "c", "t", TLSv1_2);
  EXPECT_TRUE(four.enabled);
  EXPECT_TRUE(four.EnforceTrustedCertificateCheck());
  EXPECT_EQ(four.trusted_certificates_dir, "");
  ThriftSSLParams five("k", "c", "t", "d", TLSv1_2);
  EXPECT_EQ(five.trusted_certificates_dir, "d");
  const ThriftSSLParams off = ThriftSSLParams::Disabled();
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.private_key_path + off.certificate_path + off.trusted_certificates_path +
                off.trusted_certificates_dir,
            "");
  EXPECT_EQ(off.protocol, TLSv1_2);
}

}  // namespace
}  // namespace thrift
}  // namespace utils
