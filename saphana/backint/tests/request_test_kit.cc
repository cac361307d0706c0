// Shared pieces of the request tests.
#include "saphana/backint/tests/request_test_kit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "testing/tls_fixture.h"

namespace backint_test {

// Supplies the request tests with server options, a TLS client factory, recognisable bytes and a
// pipe reader. FifoReader's thread fills data_ alone, and Join() hands it out after the thread has
// ended, so no lock is needed.
kvsnapshot_test::TestKVSnapshotServer::Options ClusterServer() {
  kvsnapshot_test::TestKVSnapshotServer::Options o;
  o.cluster_certificate = true;
  return o;
}

std::shared_ptr<kvsnapshot::client::KVSnapshotClientFactoryInterface> TestFactory(
    std::vector<std::string> nodes, int port) {
  const auto& tls = testing_kit::TlsFixture();
  utils::thrift::ThriftClientTimeoutParams t;
  t.conn_timeout = 5;
  t.send_timeout = 60;
  t.recv_timeout = 60;
  t.max_recv_timeout = 60;
  return std::make_shared<kvsnapshot::client::KVSnapshotThriftClientFactory>(
      nullptr, t, kvsnapshot::client::RandomNodeSelector::Unshuffled(std::move(nodes), nullptr), 3,
      port,
      utils::thrift::ThriftSSLParams(tls.cluster_key, tls.cluster_cert, tls.cluster_cert, "",
                                     apache::thrift::transport::TLSv1_2));
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // 131 is odd, so i * 131 alone repeats every 256 bytes; the shifted term makes neighbouring 64
  // KiB chunks differ by 128 in each byte. With seed 0 the bytes start 0, 131, 6.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return s;
}

FifoReader::FifoReader(const std::string& path) : path_(path) {
  ::mkfifo(path.c_str(), 0600);
  thread_ = std::thread([this]() {
    // Blocks until a writer opens the pipe.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data_.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  });
}

// Destroying a thread that was not joined would terminate the program.
FifoReader::~FifoReader() { Join(); }

std::string FifoReader::Join() {
  if (!joined_) {
    // Makes the destructor's second call a no-op.
    joined_ = true;
    // Let a reader that is still waiting for a writer go.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    thread_.join();
  }
  return data_;
}

}  // namespace backint_test
