// The ingest server's side of its two peers: a redirected process's calls on
// the loopback socket, and the FileServer node's replies. The first two
// bytes of an input give how many of the following bytes the process sends
// (little-endian); the rest is what the node answers, read by the
// connection's FileServer client through the framed binary protocol.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "FileServer.h"
#include "vxa/ingest_service_handler.h"

namespace {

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

  using apache::thrift::transport::TMemoryBuffer;
  auto replies = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(data + calls),
                                                 static_cast<uint32_t>(size - calls),
                                                 TMemoryBuffer::OBSERVE);
  auto sent = std::make_shared<TMemoryBuffer>();
  auto in = std::make_shared<apache::thrift::transport::TFramedTransport>(replies);
  auto out = std::make_shared<apache::thrift::transport::TFramedTransport>(sent);
  auto client = std::make_shared<kvsnapshot::FileServerClient>(
      std::make_shared<apache::thrift::protocol::TBinaryProtocol>(in),
      std::make_shared<apache::thrift::protocol::TBinaryProtocol>(out));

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
