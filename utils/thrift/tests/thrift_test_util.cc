/*
 * Supplies both ends of a Thrift conversation plus the probes used to observe it. A test hands one
 * of the processors and the server parameters to a server, then reaches it through Connect for
 * real calls, or through Sent and EndedWithin when it needs raw bytes and a view of the close. Log
 * capture and flag changes are process-wide and tied to object lifetime, so the scope of those
 * objects decides what a test sees. Setup problems are reported in several ways: as gtest failures
 * that let the test run on, as exceptions, or as -1.
 */
#include "utils/thrift/tests/thrift_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include "testing/tls_fixture.h"
#include "utils/thrift/transport.h"

namespace utils {
namespace thrift {
namespace test_util {

namespace {
// As every program of the suite does at start-up: a peer that goes away
// while a TLS reply is written must not end the process.
const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}  // namespace

void TestHandler::ping(common::Status& _return, const vlmtest::SecretRecord&) {
  _return = StatusOK();
}

void TransferHandler::fetch(std::string& _return, int32_t size) {
  // A negative size is clamped first, because cast straight to size_t it would become an enormous
  // length.
  _return = Pattern(size > 0 ? static_cast<size_t>(size) : 0);
}

int32_t TransferHandler::fail(int32_t how) {
  switch (how) {
    case 1:
      // An int is not derived from std::exception, so a catch of that type does not see it, unlike
      // the next two cases. Values without a case come back unchanged, so fail(7) returns 7.
      throw 1;
    case 2:
      throw std::runtime_error("handler failed");
    case 3:
      throw std::bad_alloc();
    default:
      return how;
  }
}

std::shared_ptr<apache::thrift::TProcessor> TestProcessor(int offset) {
  return std::make_shared<vlmtest::TestServiceProcessor>(std::make_shared<TestHandler>(offset));
}

std::shared_ptr<apache::thrift::TProcessor> TransferProcessor() {
  return std::make_shared<vlmtest::TransferServiceProcessor>(std::make_shared<TransferHandler>());
}

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  // The period of 251 does not divide power-of-two block sizes, so misplaced blocks show up: byte
  // 4096 is 80, not 0.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

ThriftSSLParams ServerParams() {
  const auto& f = testing_kit::TlsFixture();
  EXPECT_TRUE(f.ok) << f.error;
  return ThriftSSLParams(f.server_key, f.server_cert, f.ca_cert, apache::thrift::transport::TLSv1_2);
}

ThriftSSLParams ClientParams() {
  const auto& f = testing_kit::TlsFixture();
  EXPECT_TRUE(f.ok) << f.error;
  return ThriftSSLParams(f.client_key, f.client_cert, f.ca_cert, apache::thrift::transport::TLSv1_2);
}

Connection Connect(int port, bool buffered, const ThriftSSLParams* ssl, const std::string& service) {
  Connection c;
  if (ssl != nullptr) {
    c.factory = GetSSLClientFactory(*ssl);
    if (!c.factory) throw std::runtime_error("no client factory");
    c.socket = c.factory->createSocket("127.0.0.1", port);
  } else {
    c.socket = NewPlainSocket("127.0.0.1", port);
  }
  ThriftClientTimeoutParams t;
  t.conn_timeout = 5;
  t.send_timeout = 60;
  t.recv_timeout = 60;
  t.max_recv_timeout = 60;
  c.transport = NewTransport(c.socket, buffered, false, t, "test peer", /*rethrow=*/true);
  // A non-empty service name selects the multiplexed protocol, which the server's processor must
  // also expect.
  c.protocol = service.empty() ? NewProtocol(c.transport) : NewMultiplexedProtocol(c.transport, service);
  return c;
}

// glog keeps the bare pointer, so registration comes after the members are built and removal
// before they are destroyed.
LogCapture::LogCapture() { google::AddLogSink(this); }
LogCapture::~LogCapture() { google::RemoveLogSink(this); }

void LogCapture::send(google::LogSeverity, const char*, const char*, int, const struct ::tm*,
                      const char* message, size_t message_len) {
  std::lock_guard<std::mutex> lock(mu_);
  // The length is passed on because glog does not promise a terminated message. The lock is needed
  // since any logging thread may arrive here.
  lines_.emplace_back(message, message_len);
}

bool LogCapture::Contains(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& line : lines_) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

ScopedFlag::ScopedFlag(const char* name, const std::string& value) : name_(name) {
  // The old value must be read before the new one is set, as the destructor writes it back. An
  // empty result from the setter means that gflags refused the value.
  EXPECT_TRUE(google::GetCommandLineOption(name, &old_)) << name;
  EXPECT_FALSE(google::SetCommandLineOption(name, value.c_str()).empty()) << name;
}

ScopedFlag::~ScopedFlag() { google::SetCommandLineOption(name_.c_str(), old_.c_str()); }

PortHolder::PortHolder(bool any_address) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(any_address ? INADDR_ANY : INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname below reads the choice back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd_, 4) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot hold a port";
    return;
  }
  port_ = ntohs(addr.sin_port);
}

PortHolder::~PortHolder() { Release(); }

void PortHolder::Release() {
  if (fd_ >= 0) close(fd_);
  // Resetting to -1 makes a second Release, or the destructor after one, do nothing; port() keeps
  // its value.
  fd_ = -1;
}

int UnusedPort() {
  PortHolder holder(false);
  return holder.port();
}

int Sent(int port, const std::string& host, const std::string& bytes, const std::string& source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && !source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  // A partial send counts as failure. Empty bytes pass, since 0 sent equals 0 asked, which leaves
  // a bare connection. The caller must close the returned descriptor.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool EndedWithin(int fd, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so a peer that keeps sending cannot stretch the wait.
  const auto until = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    // Looked at once at least: a time-out of 0 asks whether it has ended.
    const auto left = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               until - std::chrono::steady_clock::now())
                                               .count());
    struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    // Data is drained before the end is seen: with 5000 bytes and then a close, reads give 4096,
    // 904 and 0. Drained bytes are lost to later readers of fd.
    if (::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) <= 0) return true;
  }
}

}  // namespace test_util
}  // namespace thrift
}  // namespace utils
