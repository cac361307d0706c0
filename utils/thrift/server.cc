#include "utils/thrift/server.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <set>

#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/server/TServer.h>
#include <thrift/transport/TTransportException.h>

#include "utils/log.h"
#include "utils/stringutils.h"
#include "utils/thrift/peer.h"
#include "utils/thrift/tls_admission.h"
#include "utils/thrift/transport.h"

DEFINE_int32(thrift_server_socket_send_timeout, 120,
             "Thrift server socket send timeout in seconds");
DEFINE_int32(thrift_server_socket_recv_timeout, 3600,
             "Thrift server socket recv timeout in seconds");
DEFINE_int32(thrift_bind_retry_limit, 10,
             "Maximum number of retries while trying to bind to a port");
DEFINE_int32(thrift_bind_delay_seconds, 30,
             "Delay between retries while trying to bind to a port");
DEFINE_int32(thrift_server_max_connections, 512,
             "Maximum number of open connections of one Thrift server; connections past it are "
             "closed at once (0 or less: no limit)");
DEFINE_int32(thrift_server_max_pending_handshakes, 4096,
             "Maximum number of TLS handshakes one Thrift server keeps in progress; when it is "
             "reached the oldest of the source holding the most is closed to admit a new "
             "connection (at most the descriptor limit less the connection limit and 1024)");
DEFINE_int32(thrift_server_tcp_keepalive_idle, 60,
             "Seconds an accepted Thrift connection may be idle before TCP keepalive probes "
             "start (0 or less: no keepalive); a peer that answers none of them, or leaves data "
             "unacknowledged as long, is dropped");
DEFINE_int32(thrift_server_tcp_keepalive_interval, 10,
             "Seconds between TCP keepalive probes of an accepted Thrift connection");
DEFINE_int32(thrift_server_tcp_keepalive_count, 3,
             "Unanswered TCP keepalive probes after which an accepted Thrift connection is "
             "dropped");
DEFINE_int32(thrift_server_max_cert_list, 32768,
             "Largest certificate list in bytes a Thrift server accepts from a TLS client");
DEFINE_int32(thrift_server_max_flighted_handshakes, 0,
             "Maximum number of TLS handshakes past the server's first flight one Thrift server "
             "keeps at once; a quarter of them only for addresses known by an earlier mutual "
             "handshake (0: as many as fit in 64 MiB with the certificate list cap, 512 at its "
             "default; a negative value is refused at start-up)");

namespace utils {
namespace thrift {

using apache::thrift::TException;
using apache::thrift::TMultiplexedProcessor;
using apache::thrift::TProcessor;
using apache::thrift::concurrency::ThreadFactory;
using apache::thrift::protocol::TProtocol;
using apache::thrift::server::TServerEventHandler;
using apache::thrift::server::TThreadedServer;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace {

int Millis(int32_t seconds) {
  const int64_t ms = static_cast<int64_t>(seconds) * 1000;
  if (ms > INT32_MAX) return INT32_MAX;
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// The descriptors open in this process.
std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);  // the listing's own descriptor is not kept
  while (struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

// TCP keepalive on an accepted socket, and a user time-out of the same
// reach, so that a peer that vanished, idle or with data unacknowledged,
// goes within idle + interval * count seconds.
void SetKeepalive(int fd) {
  const int idle = FLAGS_thrift_server_tcp_keepalive_idle;
  if (idle <= 0) return;
  const int interval = std::max(1, FLAGS_thrift_server_tcp_keepalive_interval);
  const int count = std::max(1, FLAGS_thrift_server_tcp_keepalive_count);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
  const int64_t reach_ms =
      (static_cast<int64_t>(idle) + static_cast<int64_t>(interval) * count) * 1000;
  const unsigned int user_timeout =
      static_cast<unsigned int>(std::min<int64_t>(reach_ms, INT32_MAX));
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof(user_timeout));
}

// Shortest and longest pause after a failed accept.
constexpr int kAcceptBackoffMinMs = 10;
constexpr int kAcceptBackoffMaxMs = 1000;
// Connections taken from the kernel in one go before finished handshakes
// are looked at again.
constexpr int kAcceptBatch = 64;

// A listening socket that retries a failed bind retry_limit times,
// delay_seconds apart, and whose interrupt() also ends a wait between
// attempts or a bind that is still to come (the library's interrupt is lost
// before its socket listens, and its retry sleep cannot be interrupted).
//
// Its accept loop never gives up: a failed accept (EMFILE, ENFILE, ENOMEM,
// ...) is logged and accepting pauses for a short back-off, accepted sockets
// are close-on-exec from the start (accept4), and a connection that the
// admission check refuses (too many open) is closed at once. With tls, every
// accepted connection first goes through a TlsAdmission (its handshake runs
// there, on the admission's threads) and only a connection whose handshake
// finished is checked against the admission check and returned, as the
// factory's AcceptedSocket; finished handshakes keep being handed over while
// accepting pauses.
class ListeningSocket : public ConfiguredServerSocket, public AcceptControl {
 public:
  template <class... Args>
  ListeningSocket(int retry_limit, int delay_seconds, std::string description,
                  std::shared_ptr<TSSLSocketFactoryWithECDHE> tls,
                  TlsAdmission::Options admission, Args&&... args)
      : ConfiguredServerSocket(std::forward<Args>(args)...),
        retry_limit_(retry_limit < 0 ? 0 : retry_limit),
        delay_(std::chrono::seconds(delay_seconds < 0 ? 0 : delay_seconds)),
        description_(std::move(description)),
        tls_(std::move(tls)),
        admission_options_(std::move(admission)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~ListeningSocket() override {
    admission_.reset();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Configure(int send_timeout_ms, int recv_timeout_ms, std::function<bool()> admit) override {
    send_timeout_ms_ = send_timeout_ms;
    recv_timeout_ms_ = recv_timeout_ms;
    admit_ = std::move(admit);
  }

  void listen() override {
    for (int attempt = 0;; ++attempt) {
      ThrowIfInterrupted();
      // The library opens its listening socket and its interrupt socket pairs
      // without close-on-exec: whatever it opened while listening is marked.
      const std::set<int> before = OpenDescriptors();
      try {
        ConfiguredServerSocket::listen();
      } catch (const TTransportException& e) {
        if (attempt >= retry_limit_) throw;
        CLOG(WARNING) << "Failed to bind " << description_ << " (" << e.what() << "), retry "
                      << attempt + 1 << " of " << retry_limit_ << " in " << delay_.count()
                      << " seconds";
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, delay_, [this] { return interrupted_; });
        continue;
      }
      for (int fd : OpenDescriptors()) {
        if (before.count(fd) == 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
      }
      const int fd = this->getSocketFD();
      if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
      std::lock_guard<std::mutex> lock(mu_);
      if (interrupted_) {
        ConfiguredServerSocket::close();
        throw TTransportException(TTransportException::INTERRUPTED, "Interrupted before serving");
      }
      if (tls_ != nullptr) {
        admission_options_.ctx = tls_->ssl_ctx();
        admission_ = std::make_unique<TlsAdmission>(admission_options_);
      }
      listened_ = true;
      return;
    }
  }

  void interrupt() override {
    TlsAdmission* admission = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      interrupted_ = true;
      cv_.notify_all();
      if (wake_[1] >= 0) {
        const char byte = 1;
        (void)!::write(wake_[1], &byte, 1);
      }
      if (!listened_) return;
      admission = admission_.get();
    }
    // Pending handshakes end with the server.
    if (admission != nullptr) admission->Stop();
    ConfiguredServerSocket::interrupt();
  }

 protected:
  std::shared_ptr<apache::thrift::transport::TTransport> acceptImpl() override {
    for (;;) {
      ThrowIfInterrupted();
      if (admission_ != nullptr) {
        TlsAdmission::Admitted done;
        while (admission_->Next(&done)) {
          if (admit_ && !admit_()) {
            LogRefused();
            SSL_free(done.ssl);
            ::close(done.fd);
            continue;
          }
          std::shared_ptr<THRIFT_SOCKET> interrupt_listener;
          if (interruptableChildren_) interrupt_listener = pChildInterruptSockReader_;
          return Configured(tls_->AcceptedSocket(done.fd, done.ssl, interrupt_listener),
                            done.address, done.length);
        }
      }
      const int listener = this->getSocketFD();
      const auto now = std::chrono::steady_clock::now();
      const bool paused = now < resume_accepting_;
      struct pollfd fds[3];
      nfds_t count = 0;
      int listen_at = -1;
      if (!paused) {
        listen_at = static_cast<int>(count);
        fds[count++] = {listener, POLLIN, 0};
      }
      if (wake_[0] >= 0) fds[count++] = {wake_[0], POLLIN, 0};
      if (admission_ != nullptr) fds[count++] = {admission_->ready_fd(), POLLIN, 0};
      int timeout = wake_[0] >= 0 ? -1 : 1000;
      if (paused) {
        timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(resume_accepting_ - now).count() +
            1);
      }
      const int ready = ::poll(fds, count, timeout);
      if (ready < 0 && errno != EINTR) {
        LogAcceptFailure("poll", errno);
        PauseAccepting();
        continue;
      }
      ThrowIfInterrupted();
      if (ready <= 0 || listen_at < 0) continue;
      const short revents = fds[listen_at].revents;
      if ((revents & POLLNVAL) != 0) {
        throw TTransportException(TTransportException::END_OF_FILE, "Listening socket closed");
      }
      if ((revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      for (int taken = 0; taken < kAcceptBatch; ++taken) {
        struct sockaddr_storage address;
        socklen_t length = sizeof(address);
        // Sockets whose handshake runs in the admission are non-blocking,
        // as the TLS socket needs them anyway.
        const int flags = SOCK_CLOEXEC | (admission_ != nullptr ? SOCK_NONBLOCK : 0);
        const int client =
            ::accept4(listener, reinterpret_cast<struct sockaddr*>(&address), &length, flags);
        if (client < 0) {
          const int err = errno;
          if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
          if (err == EAGAIN || err == EWOULDBLOCK) break;
          LogAcceptFailure("accept", err);
          PauseAccepting();
          break;
        }
        backoff_ms_ = kAcceptBackoffMinMs;
        if (address.ss_family == AF_INET || address.ss_family == AF_INET6) {
          // A reply's last TLS record goes out at once instead of waiting for
          // the acknowledgement of the one before it.
          const int one = 1;
          ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
          SetKeepalive(client);
        }
        if (admission_ != nullptr) {
          admission_->Add(client, address, length);
          continue;
        }
        if (admit_ && !admit_()) {
          LogRefused();
          ::close(client);
          continue;
        }
        return Configured(this->createSocket(client), address, length);
      }
    }
  }

 private:
  std::shared_ptr<apache::thrift::transport::TSocket> Configured(
      std::shared_ptr<apache::thrift::transport::TSocket> socket,
      const struct sockaddr_storage& address, socklen_t length) {
    if (send_timeout_ms_ > 0) socket->setSendTimeout(send_timeout_ms_);
    if (recv_timeout_ms_ > 0) socket->setRecvTimeout(recv_timeout_ms_);
    if (address.ss_family == AF_INET || address.ss_family == AF_INET6) {
      socket->setCachedAddress(reinterpret_cast<const struct sockaddr*>(&address), length);
    }
    return socket;
  }

  void ThrowIfInterrupted() {
    std::lock_guard<std::mutex> lock(mu_);
    if (interrupted_) {
      throw TTransportException(TTransportException::INTERRUPTED, "Interrupted before serving");
    }
  }

  // Stops accepting for the current back-off and doubles it up to the
  // maximum.
  void PauseAccepting() {
    resume_accepting_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(backoff_ms_);
    backoff_ms_ = std::min(backoff_ms_ * 2, kAcceptBackoffMaxMs);
  }

  // At most one line a second while failures go on, with the count since the
  // last line.
  void LogAcceptFailure(const char* call, int err) {
    ++failures_;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_failure_log_ < std::chrono::seconds(1)) return;
    last_failure_log_ = now;
    CLOG(ERROR) << "Thrift server on " << description_ << ": " << call
                << " failed: " << std::strerror(err) << " (" << failures_
                << " failures since the last report); retrying";
    failures_ = 0;
  }

  void LogRefused() {
    ++refused_;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_refused_log_ < std::chrono::seconds(1)) return;
    last_refused_log_ = now;
    CLOG(WARNING) << "Thrift server on " << description_ << ": closed " << refused_
                  << " connection(s) past the limit of open connections";
    refused_ = 0;
  }

  const int retry_limit_;
  const std::chrono::seconds delay_;
  const std::string description_;
  const std::shared_ptr<TSSLSocketFactoryWithECDHE> tls_;
  TlsAdmission::Options admission_options_;
  std::unique_ptr<TlsAdmission> admission_;  // made by listen() when tls_
  std::mutex mu_;
  std::condition_variable cv_;
  bool interrupted_ = false;
  bool listened_ = false;
  int wake_[2] = {-1, -1};
  int send_timeout_ms_ = 0;
  int recv_timeout_ms_ = 0;
  std::function<bool()> admit_;
  int backoff_ms_ = kAcceptBackoffMinMs;
  std::chrono::steady_clock::time_point resume_accepting_{};
  uint64_t failures_ = 0;
  uint64_t refused_ = 0;
  std::chrono::steady_clock::time_point last_failure_log_{};
  std::chrono::steady_clock::time_point last_refused_log_{};
};

// Ends only the connection when anything but a Thrift exception escapes the
// processor: the library's connection loop catches Thrift exceptions alone,
// and anything else would end the process.
class GuardedProcessor : public TProcessor {
 public:
  explicit GuardedProcessor(std::shared_ptr<TProcessor> inner) : inner_(std::move(inner)) {}

  bool process(std::shared_ptr<TProtocol> in, std::shared_ptr<TProtocol> out,
               void* context) override {
    try {
      return inner_->process(in, out, context);
    } catch (const TException&) {
      throw;  // the connection loop logs it and closes the connection
    } catch (const std::exception& e) {
      CLOG(ERROR) << "Closing Thrift connection from " << Origin(in)
                  << " after exception: " << e.what();
    } catch (...) {
      CLOG(ERROR) << "Closing Thrift connection from " << Origin(in)
                  << " after an unknown exception";
    }
    return false;
  }

 private:
  static std::string Origin(const std::shared_ptr<TProtocol>& in) {
    try {
      return in->getTransport()->getOrigin();
    } catch (...) {
      return "unknown peer";
    }
  }

  std::shared_ptr<TProcessor> inner_;
};

// The room left for pending handshakes below the soft descriptor limit: the
// connection limit and this many more for everything else the process opens
// (descriptor and directory caches, files, children's pipes).
constexpr int64_t kReservedDescriptors = 1024;
constexpr int kMinPendingHandshakes = 16;
// Handshake threads of addresses that are not known: one per core, at most
// this many (known addresses have one more of their own).
constexpr unsigned kMaxHandshakeThreads = 4;

int PendingHandshakeBudget(const std::string& description) {
  const int64_t wanted = std::max(1, FLAGS_thrift_server_max_pending_handshakes);
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return static_cast<int>(wanted);
  }
  const int64_t connections = std::max(0, FLAGS_thrift_server_max_connections);
  const int64_t room = std::max<int64_t>(
      kMinPendingHandshakes,
      static_cast<int64_t>(limit.rlim_cur) - connections - kReservedDescriptors);
  if (room >= wanted) return static_cast<int>(wanted);
  CLOG(INFO) << "Thrift server on " << description << ": at most " << room
             << " pending TLS handshakes (descriptor limit " << limit.rlim_cur << ")";
  return static_cast<int>(room);
}

// What a handshake past its first flight may hold besides the client's
// certificate list: OpenSSL's record buffers, the transcript kept for the
// certificate check, the key exchange and the allocator's share (about
// 40 KiB measured with a partial second record; the rest is margin).
constexpr int64_t kFlightCostBesidesCertificates = 96 << 10;
// The memory all handshakes past their first flight may take together.
constexpr int64_t kFlightsMemory = 64LL << 20;

int FlightedHandshakes() {
  if (FLAGS_thrift_server_max_flighted_handshakes > 0) {
    return FLAGS_thrift_server_max_flighted_handshakes;
  }
  const int64_t each =
      std::max(1, FLAGS_thrift_server_max_cert_list) + kFlightCostBesidesCertificates;
  return static_cast<int>(std::max<int64_t>(kMinPendingHandshakes, kFlightsMemory / each));
}

// The pending handshakes of a TLS server on description.
TlsAdmission::Options AdmissionOptions(const std::string& description,
                                       const ThriftSSLParams& params) {
  TlsAdmission::Options options;
  options.description = description;
  options.max_pending = PendingHandshakeBudget(description);
  options.max_flights = FlightedHandshakes();
  options.known_file = params.known_addresses_file;
  // From the accept: the handshake's own limit, and never more than the
  // receive time-out, which a silent peer would meet first on a connection
  // thread.
  int32_t seconds = FLAGS_thrift_server_socket_recv_timeout;
  const int32_t handshake = FLAGS_thrift_server_tls_handshake_timeout;
  if (handshake > 0 && (seconds <= 0 || handshake < seconds)) seconds = handshake;
  options.limit = std::chrono::milliseconds(Millis(seconds));
  const unsigned cores = std::thread::hardware_concurrency();
  options.threads = static_cast<int>(std::clamp(cores, 1u, kMaxHandshakeThreads));
  return options;
}

// What the listening socket fd serves, for the line logged once it listens.
std::string ListeningText(int fd, bool no_ipv6) {
  struct sockaddr_storage address;
  socklen_t length = sizeof(address);
  std::memset(&address, 0, sizeof(address));
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return "an unknown address";
  }
  if (address.ss_family == AF_UNIX) {
    return reinterpret_cast<const sockaddr_un*>(&address)->sun_path;
  }
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    const int port = ntohs(in6->sin6_port);
    int v6only = 1;
    socklen_t size = sizeof(v6only);
    ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &size);
    if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) {
      return "port " + std::to_string(port) +
             (v6only == 0 ? ", every IPv6 and IPv4 address ([::]; IPv4 peers show as "
                            "::ffff:a.b.c.d)"
                          : ", every IPv6 address ([::], IPv6 only)");
    }
  } else if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    if (in->sin_addr.s_addr == htonl(INADDR_ANY)) {
      return "port " + std::to_string(ntohs(in->sin_port)) + ", every IPv4 address (0.0.0.0" +
             (no_ipv6 ? "; this host has no IPv6)" : ")");
    }
  }
  return PeerText(reinterpret_cast<const sockaddr*>(&address), length);
}

std::string Trim(const std::string& s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(s[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
  return s.substr(begin, end - begin);
}

}  // namespace

class Server::Events : public TServerEventHandler {
 public:
  explicit Events(Server* owner) : owner_(owner) {}
  void preServe() override { owner_->OnListening(); }
  // Before each request, on the connection's thread: who sent it.
  void processContext(void*, std::shared_ptr<TTransport> transport) override {
    PeerIdentity peer;
    if (auto* socket = dynamic_cast<TSocket*>(transport.get())) {
      try {
        peer.address = socket->getPeerAddress();
      } catch (...) {
        peer.address.clear();
      }
    }
    if (auto* source = dynamic_cast<PeerCertificateSource*>(transport.get())) {
      peer.certificate = source->PeerCertificateDigest();
    }
    SetCurrentPeer(std::move(peer));
  }

 private:
  Server* owner_;
};

Server::Server(ProcessorPtr processor, int port, bool buffered, const ThriftSSLParams& ssl_params)
    : Server(std::move(processor), std::string(), port, buffered, ssl_params) {}

Server::Server(ProcessorPtr processor, const std::string& address, int port, bool buffered,
               const ThriftSSLParams& ssl_params) {
  auto socket = CreateTServerSocket(address, port, ssl_params);
  Initialize(std::move(processor), std::move(socket), buffered);
}

Server::Server(ProcessorPtr processor, const std::string& path, bool buffered) {
  description_ = path;
  auto socket = std::make_shared<ListeningSocket>(0, 0, description_, nullptr,
                                                  TlsAdmission::Options(), path);
  Initialize(std::move(processor), std::move(socket), buffered);
}

Server::~Server() {
  StopServing();
  server_.reset();
  socket_.reset();
  ssl_socket_factory_.reset();
}

std::shared_ptr<TServerSocket> Server::CreateTServerSocket(const std::string& address, int port,
                                                           const ThriftSSLParams& params) {
  description_ = (address.empty() ? std::string("port ") : address + ":") + std::to_string(port);
  std::string bind = address;
  no_ipv6_ = false;
  if (address.empty()) {
    // Every address: IPv6 with IPv4 clients mapped into it (the library
    // turns IPV6_V6ONLY off), or IPv4 alone on a host without IPv6.
    const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      ::close(probe);
      bind = "::";
    } else {
      bind = "0.0.0.0";
      no_ipv6_ = true;
    }
  }
  TlsAdmission::Options admission;
  if (params.enabled) {
    ssl_socket_factory_ = getSSLServerFactory(params);
    // A cluster's chain is a few KiB; OpenSSL reserves what the peer declares.
    SSL_CTX_set_max_cert_list(ssl_socket_factory_->ssl_ctx(),
                              static_cast<long>(std::max(1, FLAGS_thrift_server_max_cert_list)));
    admission = AdmissionOptions(description_, params);
  }
  return std::make_shared<ListeningSocket>(FLAGS_thrift_bind_retry_limit,
                                           FLAGS_thrift_bind_delay_seconds, description_,
                                           ssl_socket_factory_, admission, bind, port);
}

void Server::Initialize(ProcessorPtr processor, std::shared_ptr<TServerSocket> socket,
                        bool buffered) {
  const int send_ms = Millis(FLAGS_thrift_server_socket_send_timeout);
  const int recv_ms = Millis(FLAGS_thrift_server_socket_recv_timeout);
  socket->setSendTimeout(send_ms);
  socket->setRecvTimeout(recv_ms);
  if (auto* control = dynamic_cast<AcceptControl*>(socket.get())) {
    const int64_t limit = FLAGS_thrift_server_max_connections;
    control->Configure(send_ms, recv_ms, [this, limit] {
      return limit <= 0 || server_ == nullptr || server_->getConcurrentClientCount() < limit;
    });
  }
  auto transport_factory = std::make_shared<TransportFactory>(buffered);
  auto protocol_factory = NewBinaryProtocolFactory();
  CLOG(INFO) << "Initialized thrift protocol string size limit as " << StringSizeLimit();
  // Joinable threads: the server joins each finished connection's thread, so
  // none of them still runs when the server is destroyed.
  auto thread_factory = std::make_shared<ThreadFactory>(/*detached=*/false);
  server_ = std::make_unique<TThreadedServer>(std::make_shared<GuardedProcessor>(std::move(processor)),
                                              socket, transport_factory, protocol_factory,
                                              thread_factory);
  server_->setServerEventHandler(std::make_shared<Events>(this));
  socket_ = std::move(socket);
}

void Server::OnListening() {
  port_ = socket_->getPort();
  CLOG(INFO) << "Thrift server listening on " << ListeningText(socket_->getSocketFD(), no_ipv6_);
  std::lock_guard<std::mutex> lock(mu_);
  listening_ = true;
  listening_cv_.notify_all();
}

bool Server::WaitUntilListening(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return listening_cv_.wait_for(lock, timeout, [this] { return listening_; });
}

void Server::Serve() {
  std::string failure;
  try {
    server_->serve();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (stopping_) return;
  bool listened;
  {
    std::lock_guard<std::mutex> lock(mu_);
    listened = listening_;
  }
  if (!listened) {
    CLOG(ERROR) << "Thrift server failed to listen on " << description_ << ": " << failure
                << "; exiting";
  } else {
    CLOG(ERROR) << "Thrift server on " << description_ << " stopped accepting"
                << (failure.empty() ? std::string() : ": " + failure) << "; exiting";
  }
  google::FlushLogFiles(google::GLOG_INFO);
  _exit(1);
}

void Server::StartServing() {
  if (serve_thread_) return;
  serve_thread_ = std::make_unique<std::thread>([this] { Serve(); });
}

void Server::StopServing() {
  if (!serve_thread_) return;
  stopping_ = true;
  server_->stop();
  serve_thread_->join();
  serve_thread_.reset();
}

void Server::SetConcurrentClientLimit(int n) { server_->setConcurrentClientLimit(n); }

std::shared_ptr<TMultiplexedProcessor> Server::GetMultiplexedProcessor(
    const std::vector<std::pair<std::string, ProcessorPtr>>& services) {
  auto processor = std::make_shared<TMultiplexedProcessor>();
  for (const auto& service : services) processor->registerProcessor(service.first, service.second);
  return processor;
}

std::string KeepaliveFlagsError() {
  const struct {
    const char* flag;
    int value;
    int limit;
    const char* unit;
  } flags[] = {
      {"thrift_server_tcp_keepalive_idle", FLAGS_thrift_server_tcp_keepalive_idle,
       kMaxTcpKeepaliveIdle, "seconds"},
      {"thrift_server_tcp_keepalive_interval", FLAGS_thrift_server_tcp_keepalive_interval,
       kMaxTcpKeepaliveInterval, "seconds"},
      {"thrift_server_tcp_keepalive_count", FLAGS_thrift_server_tcp_keepalive_count,
       kMaxTcpKeepaliveCount, "probes"},
  };
  for (const auto& f : flags) {
    if (f.value > f.limit) {
      return std::string("Flag ") + f.flag + ": " + std::to_string(f.value) +
             " is above the kernel's limit of " + std::to_string(f.limit) + " " + f.unit;
    }
  }
  return std::string();
}

std::string ServerFlagsError() {
  const std::string keepalive = KeepaliveFlagsError();
  if (!keepalive.empty()) return keepalive;
  if (FLAGS_thrift_server_max_flighted_handshakes < 0) {
    return "Flag thrift_server_max_flighted_handshakes: " +
           std::to_string(FLAGS_thrift_server_max_flighted_handshakes) +
           " is negative (0: as many as fit in 64 MiB with the certificate list cap, " +
           std::to_string(FlightedHandshakes()) + " now)";
  }
  return std::string();
}

void RaiseDescriptorLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    CLOG(WARNING) << "Cannot read the descriptor limit: " << std::strerror(errno);
    return;
  }
  if (limit.rlim_cur == limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    CLOG(WARNING) << "Cannot raise the descriptor limit from " << before << " to "
                  << limit.rlim_max << ": " << std::strerror(errno);
    return;
  }
  CLOG(INFO) << "Raised the descriptor limit from " << before << " to " << limit.rlim_max;
}

common::Status StatusOK() {
  common::Status status;
  status.__set_code(common::StatusCode::OK);
  status.__set_message("OK");
  return status;
}

common::Status StatusUnimplemented() {
  common::Status status;
  status.__set_code(common::StatusCode::ERROR);
  status.__set_message("UNIMPLEMENTED");
  return status;
}

bool IsInvalidThriftMethodName(const utils::Status& status) {
  try {
    const auto& excepshun = status.excepshun();
    if (!excepshun || excepshun->excepshun_type() != common::ExcepshunType::USER_VISIBLE) {
      return false;
    }
    const common::UserVisibleMessage message = excepshun->user_visible_message();
    const auto it = message.context.find("reason");
    if (it == message.context.end() || it->second.empty()) return false;
    const std::vector<std::string> pieces = utils::Split(it->second, ":");
    return !pieces.empty() && Trim(pieces[0]) == "Invalid method name";
  } catch (const std::exception& e) {
    CLOG(ERROR) << "Failed to determine invalid vxa method name "
                   "error with message: "
                << e.what() << " from status message " << status.ToFullString();
    return false;
  }
}

}  // namespace thrift
}  // namespace utils
