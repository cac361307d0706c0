// Throughput of Thrift replies over loopback TLS against a raw OpenSSL socket
// copy of the same cipher, measured in the same run: 1 GiB (VLM_BENCH_BYTES
// overrides) moved as 4 MiB binary replies, with the buffered and the framed
// transport; each is a row of the benchmark table (bench/row.h). The target
// 0.6 is enforced only when VLM_BENCH_ENFORCE is set,
// since sanitizer builds and a shared machine are noisy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bench/gtest_row.h"
#include "testing/tls_fixture.h"
#include "utils/thrift/tests/thrift_test_util.h"

namespace utils {
namespace thrift {
namespace {

constexpr double kTarget = 0.6;
constexpr size_t kReply = 4u << 20;
constexpr int kRounds = 3;

size_t TotalBytes() {
  const size_t bytes = vlm_bench::Bytes(1ull << 30);
  return std::max(kReply, bytes / kReply * kReply);
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class BenchHandler : public test_util::TransferHandler {
 public:
  BenchHandler() : reply_(test_util::Pattern(kReply)) {}
  void fetch(std::string& _return, int32_t) override { _return = reply_; }

 private:
  const std::string reply_;
};

// Seconds for a Thrift client to fetch total bytes as 4 MiB replies.
double ThriftSeconds(Server* server, bool buffered, size_t total) {
  const ThriftSSLParams client = test_util::ClientParams();
  auto c = test_util::Connect(server->port(), buffered, &client);
  vlmtest::TransferServiceClient stub(c.protocol);
  std::string reply;
  stub.fetch(reply, kReply);  // handshake and first buffers out of the timing
  const auto start = std::chrono::steady_clock::now();
  for (size_t done = 0; done < total; done += kReply) {
    stub.fetch(reply, kReply);
    if (reply.size() != kReply) ADD_FAILURE() << "short reply";
  }
  return Seconds(start);
}

SSL_CTX* RawContext(bool server) {
  const auto& f = testing_kit::TlsFixture();
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, "ECDHE-RSA-AES256-GCM-SHA384");
  SSL_CTX_set1_groups_list(ctx, "prime256v1");
  SSL_CTX_use_certificate_file(ctx, (server ? f.server_cert : f.client_cert).c_str(),
                               SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, (server ? f.server_key : f.client_key).c_str(),
                              SSL_FILETYPE_PEM);
  return ctx;
}

// Seconds for a raw OpenSSL client to read total bytes that a raw OpenSSL
// server writes in 4 MiB pieces.
double RawSeconds(size_t total) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(listen(listener, 1), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  std::thread server([listener, total] {
    SSL_CTX* ctx = RawContext(true);
    int fd = accept(listener, nullptr, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    const std::string piece = test_util::Pattern(kReply);
    if (SSL_accept(ssl) == 1) {
      for (size_t done = 0; done < total + kReply; done += kReply) {
        if (SSL_write(ssl, piece.data(), static_cast<int>(piece.size())) <= 0) break;
      }
    }
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
  });

  SSL_CTX* ctx = RawContext(false);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  EXPECT_EQ(SSL_connect(ssl), 1);
  std::string buffer(kReply, '\0');
  auto read_piece = [&] {
    size_t got = 0;
    while (got < kReply) {
      const int n = SSL_read(ssl, &buffer[got], static_cast<int>(kReply - got));
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  };
  EXPECT_TRUE(read_piece());  // as the Thrift client's first call
  const auto start = std::chrono::steady_clock::now();
  for (size_t done = 0; done < total; done += kReply) {
    if (!read_piece()) {
      ADD_FAILURE() << "raw copy ended early";
      break;
    }
  }
  const double seconds = Seconds(start);
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  server.join();
  close(listener);
  ERR_clear_error();
  return seconds;
}

TEST(TlsBenchTest, RepliesAgainstRawOpenSsl) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok) << testing_kit::TlsFixture().error;
  const size_t total = TotalBytes();
  for (bool buffered : {true, false}) {
    Server server(std::make_shared<vlmtest::TransferServiceProcessor>(
                      std::make_shared<BenchHandler>()),
                  "127.0.0.1", 0, buffered, test_util::ServerParams());
    server.StartServing();
    ASSERT_TRUE(server.WaitUntilListening(std::chrono::seconds(10)));
    double best_raw = 1e30;
    double best_thrift = 1e30;
    for (int round = 0; round < kRounds; ++round) {
      best_raw = std::min(best_raw, RawSeconds(total));
      best_thrift = std::min(best_thrift, ThriftSeconds(&server, buffered, total));
    }
    vlm_bench::CheckRow(std::string("Thrift TLS, 4 MiB replies, ") +
                            (buffered ? "buffered" : "framed") + " transport, vs raw OpenSSL (" +
                            std::to_string(total >> 20) + " MiB)",
                        vlm_bench::MiBPerSecond(static_cast<double>(total), best_thrift),
                        vlm_bench::MiBPerSecond(static_cast<double>(total), best_raw), "MiB/s",
                        vlm_bench::AtLeast(kTarget));
  }
}

}  // namespace
}  // namespace thrift
}  // namespace utils
