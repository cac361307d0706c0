// The ingest server's side of its two peers: a redirected process's calls on
// the loopback socket, and the FileServer node's replies. The first two
// bytes of an input give how many of the following bytes the process sends
// (little-endian); the rest is what the node answers, read by the
// connection's FileServer client through the same framed transport and
// multiplexed binary protocol (with the suite's limits) the server uses.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TVirtualTransport.h>

#include "FileServer.h"
#include "file_service_constants.h"
#include "utils/thrift/client.h"
#include "utils/thrift/transport.h"
#include "vxa/ingest_service_handler.h"

namespace {

// A connection to the node: reads come from the node's replies, writes go
// to a buffer of their own.
class NodeConnection : public apache::thrift::transport::TVirtualTransport<NodeConnection> {
 public:
  NodeConnection(const uint8_t* replies, size_t size)
      : replies_(std::make_shared<apache::thrift::transport::TMemoryBuffer>(
            const_cast<uint8_t*>(replies), static_cast<uint32_t>(size),
            apache::thrift::transport::TMemoryBuffer::OBSERVE)),
        sent_(std::make_shared<apache::thrift::transport::TMemoryBuffer>()) {}
  bool isOpen() const override { return true; }
  uint32_t read(uint8_t* buf, uint32_t len) { return replies_->read(buf, len); }
  void write(const uint8_t* buf, uint32_t len) { sent_->write(buf, len); }

 private:
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> replies_;
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> sent_;
};

void WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void Drain(int fd) {
  char buf[65536];
  while (::read(fd, buf, sizeof(buf)) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vxa::IngestSettings settings = vxa::IngestServiceHandler::GetSettings();
  settings.max_write_size = 1 << 20;
  settings.max_read_size = 1 << 20;
  vxa::IngestServiceHandler::SetSettings(settings);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t calls = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8);
  data += 2;
  size -= 2;
  if (calls > size) calls = size;

  auto node = std::make_shared<utils::thrift::FramedTransport>(
      std::make_shared<NodeConnection>(data + calls, size - calls));
  auto client = std::make_shared<kvsnapshot::FileServerClient>(utils::thrift::NewMultiplexedProtocol(
      node, kvsnapshot::g_file_service_constants.SERVICE_NAME));

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::thread writer([&] {
    WriteAll(fds[0], data, calls);
    ::shutdown(fds[0], SHUT_WR);
    Drain(fds[0]);
  });
  for (;;) {
    uint8_t op = 0;
    ssize_t got;
    do {
      got = ::recv(fds[1], &op, 1, 0);
    } while (got < 0 && errno == EINTR);
    if (got != 1) break;
    if (vxa::IngestServiceHandler::Dispatch(op, fds[1], client) ==
        vxa::IngestServiceHandler::kCloseConnection) {
      break;
    }
  }
  ::shutdown(fds[1], SHUT_RDWR);
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
