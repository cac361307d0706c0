// Floods that make a daemon's TLS server sign, and calls that each come from
// an address of their own, for the tests of the daemons' servers:
// - SigningFlood: a child process that opens at_once connections to an
//   IPv4 or IPv6 address from a range of source addresses (or the kernel's
//   choice),
//   sends a whole ClientHello on each and reads the server's first flight
//   (up to its ServerHelloDone); then either (a signing flood) it resets the
//   oldest connection and opens another in its place, per_second times a
//   second, so that each flight is read and reset while 4,400 are held, or
//   it holds each connection silent after sending chosen bytes, until the
//   end or for a while before it resets it and opens another (flights held,
//   or held and renewed); at most per_second new connections a second, each
//   the server closes opened again;
// - CertificateHeaderAfterFlight: what a client sends after the flight to
//   make the server hold most for a handshake: a whole first record with a
//   Certificate header that declares 32 KiB less a little (under the
//   certificate list cap), and the start of the next record;
// - PingHostAgentFrom and PingBootAgentFrom: one call of each daemon on a
//   new mutual-TLS connection made from a chosen source address (IPv4 or
//   IPv6);
// Header-only: only the tests of the daemons' servers include it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <thrift/transport/TBufferTransports.h>

#include "BackupAgent.h"
#include "BootstrapService.h"
#include "testing/tls_fixture.h"
#include "utils/thrift/client.h"
#include "utils/thrift/ssl.h"
#include "vxa/tests/server_load.h"

namespace load_test {

struct SigningFloodOptions {
  std::string host;  // IPv4 or IPv6
  int port = 0;
  // Source addresses, taken in turn; count 0: the kernel's. IPv4: the i-th
  // is source_first + i * source_stride (host order); IPv6: source6 with i
  // added to its third group of 16 bits (one /48 each).
  uint32_t source_first = 0;
  uint32_t source_count = 0;
  uint32_t source_stride = 1;
  std::string source6;
  int at_once = 4400;
  int per_second = 1500;  // new connections; 0 or less: no limit
  // After the flight: keep the connection until it is the oldest when
  // another may be opened (hold false), or hold it (hold true) for
  // hold_for (zero: until the end) after sending after_flight, then reset it
  // and open another.
  bool hold = false;
  std::chrono::milliseconds hold_for{0};
  std::string after_flight;
  std::chrono::seconds duration{10};
};

struct SigningFloodCounts {
  long opened = 0;
  long flights = 0;           // first flights read whole
  long closed_by_server = 0;  // before the flood reset them
};

class SigningFlood {
 public:
  // Starts the child on the calling thread (so in its network namespace);
  // it ends by itself after duration.
  explicit SigningFlood(const SigningFloodOptions& o) : options_(o) {
    hello_ = testing_kit::ClientHelloRecord();
    conns_.resize(static_cast<size_t>(std::max(1, o.at_once)));
    if (!hello_.empty()) child_.Start([this] { return Run(); });
  }

  bool started() const { return child_.started(); }
  // Waits for its end: what it did (opened -1 when it failed).
  SigningFloodCounts Wait() {
    SigningFloodCounts counts;
    if (!child_.Wait(&counts)) {
      counts = SigningFloodCounts();
      counts.opened = -1;
    }
    return counts;
  }

 private:
  enum class State { kFree, kConnecting, kReading, kHolding };
  struct Conn {
    int fd = -1;
    State state = State::kFree;
    // The record being read: its header so far, then what is left of it,
    // and the last bytes of its body (a ServerHelloDone ends the flight).
    uint8_t header[5] = {};
    int header_have = 0;
    int body_left = 0;
    uint8_t tail[4] = {};
    int tail_have = 0;
    size_t sent = 0;  // of after_flight
    Clock::time_point until{};
  };

  void Reset(Conn* c) {
    if (c->fd >= 0) {
      const struct linger hard = {1, 0};
      ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
      ::close(c->fd);  // also leaves the epoll set
    }
    *c = Conn();
  }

  bool Open(Conn* c, uint32_t slot, uint32_t source) {
    sockaddr_in6 to6{};
    const bool v6 = ::inet_pton(AF_INET6, options_.host.c_str(), &to6.sin6_addr) == 1;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const int big = 256 << 10;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    if (options_.source_count > 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
      int bound = -1;
      if (v6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &one, sizeof(one));
        sockaddr_in6 from{};
        from.sin6_family = AF_INET6;
        if (::inet_pton(AF_INET6, options_.source6.c_str(), &from.sin6_addr) == 1) {
          const uint32_t group = ((from.sin6_addr.s6_addr[4] << 8) | from.sin6_addr.s6_addr[5]) +
                                 (source - options_.source_first);
          from.sin6_addr.s6_addr[4] = static_cast<uint8_t>(group >> 8);
          from.sin6_addr.s6_addr[5] = static_cast<uint8_t>(group);
          bound = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from));
        }
      } else {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(source);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from));
      }
      if (bound != 0) {
        ::close(fd);
        return false;
      }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(options_.port));
    ::inet_pton(AF_INET, options_.host.c_str(), &to.sin_addr);
    to6.sin6_family = AF_INET6;
    to6.sin6_port = to.sin_port;
    const int connected =
        v6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&to6), sizeof(to6))
           : ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (connected != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return false;
    }
    struct epoll_event event {};
    event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    event.data.u32 = slot;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    c->fd = fd;
    c->state = State::kConnecting;
    return true;
  }

  // Reads what came; true once the flight ended (a record whose body ends
  // with a ServerHelloDone), false for more; -1 the server closed.
  int ReadFlight(Conn* c) {
    uint8_t buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(c->fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n == 0) return -1;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
      for (ssize_t i = 0; i < n;) {
        if (c->header_have < 5) {
          c->header[c->header_have++] = buffer[i++];
          if (c->header_have == 5) {
            c->body_left = (c->header[3] << 8) | c->header[4];
            c->tail_have = 0;
          }
          continue;
        }
        const ssize_t take = std::min<ssize_t>(c->body_left, n - i);
        for (ssize_t k = std::max<ssize_t>(0, take - 4); k < take; ++k) {
          if (c->tail_have == 4) {
            std::copy(c->tail + 1, c->tail + 4, c->tail);
            c->tail_have = 3;
          }
          c->tail[c->tail_have++] = buffer[i + k];
        }
        i += take;
        c->body_left -= static_cast<int>(take);
        if (c->body_left == 0) {
          c->header_have = 0;
          static const uint8_t kDone[4] = {0x0e, 0, 0, 0};
          if (c->header[0] == 22 && c->tail_have == 4 && std::equal(c->tail, c->tail + 4, kDone)) {
            return 1;
          }
        }
      }
    }
  }

  // Sends what is left of after_flight; false when the server closed.
  bool SendAfterFlight(Conn* c) {
    const std::string& bytes = options_.after_flight;
    while (c->sent < bytes.size()) {
      const ssize_t n = ::send(c->fd, bytes.data() + c->sent, bytes.size() - c->sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c->sent += static_cast<size_t>(n);
    }
    return true;
  }

  SigningFloodCounts Run() {
    SigningFloodCounts counts;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    const auto start = Clock::now();
    const auto end = start + options_.duration;
    uint32_t next_source = 0;
    uint32_t oldest = 0;  // the next to reset for a new one, in the order of opening
    double tokens = 0;
    auto last = start;
    struct epoll_event events[256];
    while (Clock::now() < end) {
      const auto now = Clock::now();
      if (options_.per_second > 0) {
        tokens = std::min<double>(
            options_.per_second / 10.0 + 1,
            tokens + options_.per_second *
                         std::chrono::duration<double>(now - last).count());
      }
      last = now;
      auto open = [&](uint32_t slot) {
        const uint32_t source =
            options_.source_count > 0
                ? options_.source_first +
                      next_source++ % options_.source_count * options_.source_stride
                : 0;
        tokens -= 1;
        if (Open(&conns_[slot], slot, source)) ++counts.opened;
      };
      bool full = true;
      for (uint32_t slot = 0; slot < conns_.size(); ++slot) {
        Conn& c = conns_[slot];
        if (c.state == State::kHolding && c.until != Clock::time_point() && now >= c.until) {
          Reset(&c);
        }
        if (c.state != State::kFree) continue;
        full = false;
        if (options_.per_second > 0 && tokens < 1) continue;
        open(slot);
      }
      // A signing flood at its size makes room in the order of opening.
      while (!options_.hold && full && options_.per_second > 0 && tokens >= 1) {
        const uint32_t slot = oldest++ % static_cast<uint32_t>(conns_.size());
        Reset(&conns_[slot]);
        open(slot);
      }
      const int n = ::epoll_wait(epoll_, events, 256, 5);
      for (int i = 0; i < n; ++i) {
        Conn& c = conns_[events[i].data.u32];
        if (c.fd < 0) continue;
        const bool ended = (events[i].events & (EPOLLHUP | EPOLLERR)) != 0;
        if (c.state == State::kConnecting) {
          if (ended) {
            Reset(&c);
            continue;
          }
          if ((events[i].events & EPOLLOUT) == 0) continue;
          if (::send(c.fd, hello_.data(), hello_.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
              static_cast<ssize_t>(hello_.size())) {
            Reset(&c);
            continue;
          }
          c.state = State::kReading;
          struct epoll_event event {};
          event.events = EPOLLIN | EPOLLRDHUP;
          event.data.u32 = events[i].data.u32;
          ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
          continue;
        }
        if (c.state == State::kReading) {
          const int got = ReadFlight(&c);
          if (got < 0) {
            ++counts.closed_by_server;
            Reset(&c);
          } else if (got > 0) {
            ++counts.flights;
            c.state = State::kHolding;
            if (options_.hold_for.count() > 0) c.until = Clock::now() + options_.hold_for;
            if (!SendAfterFlight(&c)) {
              ++counts.closed_by_server;
              Reset(&c);
              continue;
            }
            struct epoll_event event {};
            event.events = EPOLLRDHUP | (c.sent < options_.after_flight.size() ? uint32_t{EPOLLOUT} : 0u);
            event.data.u32 = events[i].data.u32;
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
          }
          continue;
        }
        // Holding: the rest of after_flight, or the server's close.
        if ((events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 || !SendAfterFlight(&c)) {
          ++counts.closed_by_server;
          Reset(&c);
        } else if (c.sent >= options_.after_flight.size()) {
          struct epoll_event event {};
          event.events = EPOLLRDHUP;
          event.data.u32 = events[i].data.u32;
          ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
        }
      }
    }
    for (Conn& c : conns_) Reset(&c);
    ::close(epoll_);
    return counts;
  }

  const SigningFloodOptions options_;
  std::string hello_;
  std::vector<Conn> conns_;
  int epoll_ = -1;
  ReportingChild<SigningFloodCounts> child_;
};

inline std::string CertificateHeaderAfterFlight() {
  // Record 1: the Certificate header (32,752 bytes declared), its list
  // header and the start of the list, 16,384 bytes of body in all; record
  // 2: its header and 4,000 of its 16,384 bytes.
  std::string first("\x16\x03\x03\x40\x00", 5);
  first += std::string("\x0b\x00\x7f\xf0\x00\x7f\xed", 7);
  first += std::string(16384 - 7, 'c');
  std::string second("\x16\x03\x03\x40\x00", 5);
  second += std::string(4000, 'c');
  return first + second;
}

// A TCP connection to host:port (IPv4 or IPv6) from source ("" the
// kernel's choice; an IPv6 one bound with IPV6_FREEBIND) made within
// timeout, blocking, or -1.
inline int ConnectFrom(const std::string& source, const std::string& host, int port,
                       std::chrono::milliseconds timeout) {
  sockaddr_in6 to6{};
  const bool v6 = ::inet_pton(AF_INET6, host.c_str(), &to6.sin6_addr) == 1;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in6 from6{};
  from6.sin6_family = AF_INET6;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to6.sin6_family = AF_INET6;
  to6.sin6_port = to.sin_port;
  bool ok = v6 || ::inet_pton(AF_INET, host.c_str(), &to.sin_addr) == 1;
  if (ok && !source.empty() && v6) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &one, sizeof(one));
    ok = ::inet_pton(AF_INET6, source.c_str(), &from6.sin6_addr) == 1 &&
         ::bind(fd, reinterpret_cast<sockaddr*>(&from6), sizeof(from6)) == 0;
  } else if (ok && !source.empty()) {
    ok = ::inet_pton(AF_INET, source.c_str(), &from.sin_addr) == 1 &&
         ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0;
  }
  const int connected = !ok ? 0
                        : v6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&to6), sizeof(to6))
                             : ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  if (ok && connected != 0) {
    struct pollfd p = {fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof(error);
    ok = errno == EINPROGRESS && ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The test kit's trusted client over a connection of source to host:port,
// each send and receive waiting at most io_timeout; null when it cannot be
// made.
inline std::shared_ptr<apache::thrift::transport::TSSLSocket> TrustedSocketFrom(
    const std::string& source, const std::string& host, int port, std::chrono::seconds io_timeout,
    std::shared_ptr<utils::thrift::TSSLSocketFactoryCustomVerification>* factory) {
  const auto& tls = testing_kit::TlsFixture();
  *factory = utils::thrift::GetSSLClientFactory(utils::thrift::ThriftSSLParams(
      tls.client_key, tls.client_cert, tls.ca_cert, apache::thrift::transport::TLSv1_2));
  const int fd = ConnectFrom(source, host, port, io_timeout);
  if (!*factory || fd < 0) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  auto socket = (*factory)->createSocket(fd);
  const int ms = static_cast<int>(io_timeout.count() * 1000);
  socket->setSendTimeout(ms);
  socket->setRecvTimeout(ms);
  return socket;
}

inline bool PingHostAgentFrom(const std::string& source, const std::string& host, int port,
                              std::chrono::seconds io_timeout) {
  try {
    std::shared_ptr<utils::thrift::TSSLSocketFactoryCustomVerification> factory;
    auto socket = TrustedSocketFrom(source, host, port, io_timeout, &factory);
    if (!socket) return false;
    auto transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
    vxa::BackupAgentClient client(utils::thrift::NewMultiplexedProtocol(transport, "BackupAgent"));
    vxa::PingResponse response;
    client.ping(response, vxa::PingRequest());
    return response.status.code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

inline bool PingBootAgentFrom(const std::string& source, const std::string& host, int port,
                              std::chrono::seconds io_timeout) {
  try {
    std::shared_ptr<utils::thrift::TSSLSocketFactoryCustomVerification> factory;
    auto socket = TrustedSocketFrom(source, host, port, io_timeout, &factory);
    if (!socket) return false;
    auto transport = std::make_shared<apache::thrift::transport::TFramedTransport>(socket);
    vxa::BootstrapServiceClient client(utils::thrift::NewProtocol(transport));
    vxa::GetApiVersionResponse response;
    client.getApiVersion(response, vxa::GetApiVersionRequest());
    return response.api_version == 1;
  } catch (const std::exception&) {
    return false;
  }
}

using PingFromFunction = std::function<bool(const std::string& source, const std::string& host,
                                            int port, std::chrono::seconds io_timeout)>;

}  // namespace load_test
