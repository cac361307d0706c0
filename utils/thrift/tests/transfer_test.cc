// Large payloads over TLS: single big fields, long-lived connections, and
// the socket's gathered writes (sent before any read, several parts in
// order; bounded by the send time-out when the peer stops reading).
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "testing/tls_fixture.h"
#include "utils/thrift/tests/thrift_test_util.h"
#include "utils/thrift/transport.h"

namespace utils {
namespace thrift {
namespace {

using test_util::ClientParams;
using test_util::Connect;
using test_util::Pattern;
using test_util::ServerParams;
using test_util::TransferProcessor;

// Sends payloads through the client transports over TLS and checks what comes out at the far end.
// The round-trip tests start a real server with TlsServer, which returns after waiting for it to
// listen, connect a stub with the same buffered flag and compare the echo. The gathered-write and
// time-out tests put a hand-written OpenSSL peer on a thread instead, so that they can see the
// plain byte stream or stall it. That peer shares locals with its test, so it has to be joined
// before they go out of scope.
std::unique_ptr<Server> TlsServer(bool buffered) {
  auto server =
      std::make_unique<Server>(TransferProcessor(), "127.0.0.1", 0, buffered, ServerParams());
  server->StartServing();
  EXPECT_TRUE(server->WaitUntilListening(std::chrono::seconds(10)));
  return server;
}

// Accepts one connection on listener as a plain OpenSSL server with the
// fixture's server certificate and, once the handshake is done, hands the
// session to serve; frees everything after.
template <typename Serve>
void ServeOnePlainTls(const testing_kit::TlsFiles& files, int listener, Serve serve) {
  // Blocks until the client connects, so callers run this function on a thread of its own.
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_file(ctx, files.server_cert.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, files.server_key.c_str(), SSL_FILETYPE_PEM);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // A failed handshake skips serve but still reaches the frees and the close, so the client sees
  // the connection end.
  if (SSL_accept(ssl) == 1) serve(ssl);
  // SSL_set_fd does not pass ownership of the descriptor: SSL_free leaves it open, and it needs
  // its own close at the end.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
}

TEST(TransferTest, LargeFieldsRoundTrip) {
  struct Case {
    bool buffered;
    size_t size;
  };
  // 150u << 20 is 157,286,400 bytes, sent once in each mode; unbuffered means framed, where the
  // whole message has to fit in one frame.
  const Case cases[] = {{true, 150u << 20}, {false, 20u << 20}, {false, 150u << 20}};
  const ThriftSSLParams client = ClientParams();
  for (const auto& c : cases) {
    auto server = TlsServer(c.buffered);
    auto conn = Connect(server->port(), c.buffered, &client);
    vlmtest::TransferServiceClient stub(conn.protocol);
    const std::string data = Pattern(c.size);
    std::string reply;
    stub.echo(reply, data);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, up to 150 MiB each,
    // on a mismatch.
    EXPECT_TRUE(reply == data) << "buffered " << c.buffered << " size " << c.size;
    // A second call on the same connection: bytes of the echo left unread would be parsed as the
    // start of this reply.
    EXPECT_EQ(stub.fail(5), 5) << "the connection stays usable";
  }
}

TEST(TransferTest, ManySmallFieldsAcrossReadChunks) {
  // About 1.5 MB of small strings: they straddle every internal read
  // boundary of both transports.
  std::vector<vlmtest::TransferItem> items(50000);
  // Lengths cycle through 0 to 36 and letters through 26, so neighbours differ and empty names
  // occur too. Item 40, for example, gets 40 % 37 = 3 copies of 'a' + 14, which is "ooo".
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].id = static_cast<int64_t>(i);
    items[i].name = std::string(i % 37, static_cast<char>('a' + i % 26));
  }
  const ThriftSSLParams client = ClientParams();
  for (bool buffered : {true, false}) {
    auto server = TlsServer(buffered);
    auto conn = Connect(server->port(), buffered, &client);
    vlmtest::TransferServiceClient stub(conn.protocol);
    // The count shows only that the list was parsed to its end. The short echo after it shows that
    // the stream still stands at a message boundary, and further rounds repeat this on a
    // connection already used.
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(stub.count(items), 50000) << "buffered " << buffered;
      std::string reply;
      stub.echo(reply, "after");
      EXPECT_EQ(reply, "after");
    }
  }
}

TEST(TransferTest, LongLivedConnectionIsNotDropped) {
  const ThriftSSLParams client = ClientParams();
  const std::string data = Pattern(1u << 20);
  for (bool buffered : {true, false}) {
    auto server = TlsServer(buffered);
    auto conn = Connect(server->port(), buffered, &client);
    vlmtest::TransferServiceClient stub(conn.protocol);
    std::string reply;
    // 300 echoes of 1 MiB carry about 300 MiB each way, so a size limit that added up over the
    // connection's life instead of starting anew with each message would show here.
    for (int i = 0; i < 300; ++i) {
      ASSERT_NO_THROW(stub.echo(reply, data)) << "call " << i << " buffered " << buffered;
      ASSERT_EQ(reply.size(), data.size());
    }
    // The loop checks just the sizes to stay cheap; the content is compared once, for the last
    // reply.
    EXPECT_TRUE(reply == data);
  }
}

TEST(TransferTest, UnflushedWriteGoesOutBeforeTheReadThatWaitsForItsAnswer) {
  const ThriftSSLParams client = ClientParams();
  const std::string data = Pattern(100u << 10);  // several records, less than one gathered write
  for (bool buffered : {true, false}) {
    auto server = TlsServer(buffered);
    auto conn = Connect(server->port(), buffered, &client);
    // If the request stayed in the socket's buffer, the server would never answer; the time-out
    // turns that endless wait into a failed assertion.
    conn.socket->setRecvTimeout(10000);
    // The request's bytes as the connection's transport frames them,
    // written to the TLS socket without a flush.
    auto wire = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    std::shared_ptr<apache::thrift::transport::TTransport> framing = wire;
    if (!buffered) framing = std::make_shared<FramedTransport>(wire);
    vlmtest::TransferServiceClient writer(NewBinaryProtocol(framing));
    // Flushes only into the memory buffer. In framed mode that flush is what puts the length
    // prefix before the message, so wire then holds a complete frame and the connection has seen
    // nothing.
    writer.send_echo(data);
    const std::string bytes = wire->getBufferAsString();
    conn.socket->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                       static_cast<uint32_t>(bytes.size()));
    // This stub receives the answer to a call it never sent. Its first read is therefore the one
    // thing that can push the pending request out.
    vlmtest::TransferServiceClient reader(conn.protocol);
    std::string reply;
    ASSERT_NO_THROW(reader.recv_echo(reply)) << "buffered " << buffered;
    EXPECT_TRUE(reply == data) << "buffered " << buffered;
  }
}

TEST(TransferTest, GatheredPartsArriveWholeAndInOrder) {
  const testing_kit::TlsFiles& files = testing_kit::TlsFixture();
  ASSERT_TRUE(files.ok) << files.error;
  // Small parts alone (no gathering) and small parts around large ones,
  // as a framed message's header, kept writes and trailer.
  const std::vector<std::vector<size_t>> cases = {
      {5, 200, 3}, {30, 3u << 20, 7, 100000, 1}, {16384, 16385, 1 << 18}};
  // The last case sits on the TLS record limit: 16384 bytes just fill one record's plaintext and
  // 16385 run one byte over.
  for (const auto& sizes : cases) {
    std::vector<std::string> data;
    std::string expected;
    for (size_t i = 0; i < sizes.size(); ++i) {
      // Part i skips the first i characters of its pattern and is sizes[i] long, so parts start at
      // different places and swapped ones do not compare equal.
      data.push_back(Pattern(sizes[i] + i).substr(i));
      expected += data.back();
    }
    test_util::PortHolder port(/*any_address=*/false);
    ASSERT_GE(port.fd(), 0);
    const int listener = port.fd();
    std::string received;
    std::thread peer([&files, listener, &expected, &received] {
      ServeOnePlainTls(files, listener, [&expected, &received](SSL* ssl) {
        std::vector<char> buffer(1 << 16);
        // Stops on the byte count, since the client keeps its connection open while it waits in
        // join. A read error ends the loop early and leaves received short.
        while (received.size() < expected.size()) {
          const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
          if (n <= 0) break;
          received.append(buffer.data(), static_cast<size_t>(n));
        }
      });
    });
    const ThriftSSLParams client = ClientParams();
    auto conn = Connect(port.port(), /*buffered=*/true, &client);
    auto* writer = dynamic_cast<GatheredWriter*>(conn.socket.get());
    ASSERT_NE(writer, nullptr);
    std::vector<GatheredWriter::Part> parts;
    // By reference, because the parts keep pointers into data's strings, which must stay unchanged
    // until WriteParts returns.
    for (const std::string& d : data) {
      parts.push_back({reinterpret_cast<const uint8_t*>(d.data()), static_cast<uint32_t>(d.size())});
    }
    // No flush follows, so WriteParts has to get the bytes out by itself for the peer to finish.
    writer->WriteParts(parts.data(), parts.size());
    // Also makes received readable here without a lock: the peer thread has ended.
    peer.join();
    EXPECT_TRUE(received == expected) << "parts " << sizes.size() << ", received "
                                      << received.size() << " of " << expected.size();
  }
}

TEST(TransferTest, PeerThatStopsReadingEndsAWriteAtTheSendTimeOut) {
  const testing_kit::TlsFiles& files = testing_kit::TlsFixture();
  ASSERT_TRUE(files.ok) << files.error;
  test_util::PortHolder port(/*any_address=*/false);
  ASSERT_GE(port.fd(), 0);
  const int listener = port.fd();

  // A TLS peer that completes the handshake and then reads nothing.
  std::promise<void> done;
  std::shared_future<void> finished = done.get_future().share();
  std::thread peer([&files, listener, finished] {
    // Waiting inside serve keeps the session open, so the client's write can end by its time-out
    // and not by a closed connection.
    ServeOnePlainTls(files, listener, [&finished](SSL*) { finished.wait(); });
  });

  const ThriftSSLParams client = ClientParams();
  auto conn = Connect(port.port(), /*buffered=*/true, &client);
  // Set after Connect, so the 500 ms do not apply to the handshake.
  conn.socket->setSendTimeout(500);
  // 64 MiB is far more than the two sockets' buffers normally take, so the write has to block.
  const std::string data = Pattern(64u << 20);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(
      {
        conn.socket->write(reinterpret_cast<const uint8_t*>(data.data()),
                           static_cast<uint32_t>(data.size()));
        conn.socket->flush();
      },
      apache::thrift::transport::TTransportException);
  // Far above 500 ms to allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Must come before the join: the peer waits for this value and would otherwise never end.
  done.set_value();
  peer.join();
}

}  // namespace
}  // namespace thrift
}  // namespace utils
