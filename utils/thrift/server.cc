#include "utils/thrift/server.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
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
#include <thrift/transport/TSSLServerSocket.h>
#include <thrift/transport/TTransportException.h>

#include "utils/log.h"
#include "utils/stringutils.h"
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
using apache::thrift::transport::TSSLServerSocket;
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

// Shortest and longest pause after a failed accept.
constexpr int kAcceptBackoffMinMs = 10;
constexpr int kAcceptBackoffMaxMs = 1000;

// A listening socket that retries a failed bind retry_limit times,
// delay_seconds apart, and whose interrupt() also ends a wait between
// attempts or a bind that is still to come (the library's interrupt is lost
// before its socket listens, and its retry sleep cannot be interrupted).
//
// Its accept loop never gives up: a failed accept (EMFILE, ENFILE, ENOMEM,
// ...) is logged and retried after a short back-off, accepted sockets are
// close-on-exec from the start (accept4), and a connection that the admission
// check refuses (too many open) is closed at once.
template <class Base>
class RetryingServerSocket : public Base, public AcceptControl {
 public:
  template <class... Args>
  RetryingServerSocket(int retry_limit, int delay_seconds, std::string description,
                       Args&&... args)
      : Base(std::forward<Args>(args)...),
        retry_limit_(retry_limit < 0 ? 0 : retry_limit),
        delay_(std::chrono::seconds(delay_seconds < 0 ? 0 : delay_seconds)),
        description_(std::move(description)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~RetryingServerSocket() override {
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
        Base::listen();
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
        Base::close();
        throw TTransportException(TTransportException::INTERRUPTED, "Interrupted before serving");
      }
      listened_ = true;
      return;
    }
  }

  void interrupt() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      interrupted_ = true;
      cv_.notify_all();
      if (wake_[1] >= 0) {
        const char byte = 1;
        (void)!::write(wake_[1], &byte, 1);
      }
      if (!listened_) return;
    }
    Base::interrupt();
  }

 protected:
  std::shared_ptr<apache::thrift::transport::TTransport> acceptImpl() override {
    int backoff_ms = kAcceptBackoffMinMs;
    for (;;) {
      ThrowIfInterrupted();
      const int listener = this->getSocketFD();
      struct pollfd fds[2] = {{listener, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      const int ready = ::poll(fds, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : 1000);
      if (ready < 0 && errno != EINTR) {
        LogAcceptFailure("poll", errno);
        Pause(&backoff_ms);
        continue;
      }
      ThrowIfInterrupted();
      if (ready <= 0) continue;
      if ((fds[0].revents & POLLNVAL) != 0) {
        throw TTransportException(TTransportException::END_OF_FILE, "Listening socket closed");
      }
      if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      struct sockaddr_storage address;
      socklen_t length = sizeof(address);
      const int client =
          ::accept4(listener, reinterpret_cast<struct sockaddr*>(&address), &length, SOCK_CLOEXEC);
      if (client < 0) {
        const int err = errno;
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
        LogAcceptFailure("accept", err);
        Pause(&backoff_ms);
        continue;
      }
      backoff_ms = kAcceptBackoffMinMs;
      if (admit_ && !admit_()) {
        LogRefused();
        ::close(client);
        continue;
      }
      if (address.ss_family == AF_INET || address.ss_family == AF_INET6) {
        // A reply's last TLS record goes out at once instead of waiting for
        // the acknowledgement of the one before it.
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      }
      std::shared_ptr<apache::thrift::transport::TSocket> socket = this->createSocket(client);
      if (send_timeout_ms_ > 0) socket->setSendTimeout(send_timeout_ms_);
      if (recv_timeout_ms_ > 0) socket->setRecvTimeout(recv_timeout_ms_);
      if (address.ss_family == AF_INET || address.ss_family == AF_INET6) {
        socket->setCachedAddress(reinterpret_cast<struct sockaddr*>(&address), length);
      }
      return socket;
    }
  }

 private:
  void ThrowIfInterrupted() {
    std::lock_guard<std::mutex> lock(mu_);
    if (interrupted_) {
      throw TTransportException(TTransportException::INTERRUPTED, "Interrupted before serving");
    }
  }

  // Waits *backoff_ms (or until interrupted) and doubles it up to the maximum.
  void Pause(int* backoff_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(*backoff_ms), [this] { return interrupted_; });
    *backoff_ms = std::min(*backoff_ms * 2, kAcceptBackoffMaxMs);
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
  std::mutex mu_;
  std::condition_variable cv_;
  bool interrupted_ = false;
  bool listened_ = false;
  int wake_[2] = {-1, -1};
  int send_timeout_ms_ = 0;
  int recv_timeout_ms_ = 0;
  std::function<bool()> admit_;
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
  auto socket = std::make_shared<RetryingServerSocket<ConfiguredServerSocket>>(
      0, 0, description_, path);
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
  const int retries = FLAGS_thrift_bind_retry_limit;
  const int delay = FLAGS_thrift_bind_delay_seconds;
  if (params.enabled) {
    ssl_socket_factory_ = getSSLServerFactory(params);
    std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> factory = ssl_socket_factory_;
    if (address.empty()) {
      return std::make_shared<RetryingServerSocket<TSSLServerSocket>>(retries, delay, description_,
                                                                      port, factory);
    }
    return std::make_shared<RetryingServerSocket<TSSLServerSocket>>(retries, delay, description_,
                                                                    address, port, factory);
  }
  if (address.empty()) {
    return std::make_shared<RetryingServerSocket<ConfiguredServerSocket>>(retries, delay,
                                                                          description_, port);
  }
  return std::make_shared<RetryingServerSocket<ConfiguredServerSocket>>(retries, delay,
                                                                        description_, address, port);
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
