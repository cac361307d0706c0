// utils::thrift::Server: the threaded Thrift server every agent daemon uses.
//
// One listening socket (TCP, plain or TLS; or a Unix-domain socket), the
// binary protocol with the suite's size limits (utils/thrift/transport.h),
// buffered or framed transport, one thread per connection, and an accept
// loop on a thread of its own. Construction prepares the socket without
// binding; StartServing returns at once while binding (retried
// thrift_bind_retry_limit times, thrift_bind_delay_seconds apart) and
// accepting go on in the background; StopServing and destruction stop
// accepting, end open connections and pending handshakes and join the accept
// thread, also while a bind is being retried. The empty address is every
// local address: IPv6 "::" with IPV6_V6ONLY off, so IPv4 clients are served
// too (their addresses appear as ::ffff:a.b.c.d), or IPv4 "0.0.0.0" alone on
// a host where an IPv6 socket cannot be made. Once listening the server logs
// one INFO line with its port and addresses.
//
// Every connection's failures end that connection only: an exception that
// escapes the processor (a handler throwing something that is not a
// std::exception, std::bad_alloc while reading arguments, ...) is logged and
// closes the connection. No peer can stop the accept loop: a failed accept
// (out of descriptors, out of memory, ...) is logged at most once a second
// and accepting pauses for a back-off of 10 ms doubling up to 1 s; accepted
// sockets are close-on-exec (TCP ones with TCP_NODELAY and TCP keepalive:
// thrift_server_tcp_keepalive_idle seconds idle, then
// thrift_server_tcp_keepalive_count probes thrift_server_tcp_keepalive_interval
// seconds apart, and TCP_USER_TIMEOUT of the same reach, so a vanished peer's
// connection goes within minutes); a connection handed
// to the threaded server while thrift_server_max_connections connections are
// open is closed at once. When binding finally fails the failure is logged
// and the process exits with status 1 so that its service manager restarts
// it.
//
// With TLS on, every client must present a certificate that verifies
// against the trusted certificates (utils/thrift/ssl.h). Handshakes run
// before a connection reaches the threaded server (utils/thrift/
// tls_admission.h), on a few threads (one per core, at most 4, and one more
// for addresses that finished a handshake in the last day): only a
// connection whose handshake finished takes a thread and counts against
// thrift_server_max_connections, so connections that never finish theirs
// cannot keep clients out. A handshake must finish within
// thrift_server_tls_handshake_timeout seconds of the accept, and within the
// receive time-out (thrift_server_socket_recv_timeout) when that is shorter;
// at most thrift_server_max_pending_handshakes run at
// once (no more than the soft descriptor limit less the connection limit and
// 1024, and at least 16), and a new connection past that closes the oldest
// pending one of the source holding the most; at most
// thrift_server_max_flighted_handshakes of them are past the server's first
// flight (by default as many as 64 MiB holds at 96 KiB each beside the
// certificate list cap). See tls_admission.h for the precedence of known
// addresses, kept in the parameters' known_addresses_file across restarts,
// and for the fair shares. A client's certificate list may be at most
// thrift_server_max_cert_list bytes.
//
// Before each request the connection's thread learns its peer's address and
// certificate digest (utils/thrift/peer.h: CurrentPeer), so a handler can
// tell which node sent what it answers.
//
// RaiseDescriptorLimit raises the soft descriptor limit to the hard one;
// both daemons call it at start-up, before they make their server.
// KeepaliveFlagsError says which keepalive flag is past the kernel's limit
// (where the kernel would refuse the setting and leave its own default), and
// ServerFlagsError that or a negative flight cap; both daemons refuse to
// start with it, as with a bad port.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gflags/gflags.h>
#include <thrift/TProcessor.h>
#include <thrift/processor/TMultiplexedProcessor.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TServerSocket.h>

#include "common_types.h"
#include "utils/status.h"
#include "utils/thrift/ssl.h"

DECLARE_int32(thrift_server_socket_send_timeout);
DECLARE_int32(thrift_server_socket_recv_timeout);
DECLARE_int32(thrift_bind_retry_limit);
DECLARE_int32(thrift_bind_delay_seconds);
DECLARE_int32(thrift_server_max_connections);
DECLARE_int32(thrift_server_max_pending_handshakes);
DECLARE_int32(thrift_server_tcp_keepalive_idle);
DECLARE_int32(thrift_server_tcp_keepalive_interval);
DECLARE_int32(thrift_server_tcp_keepalive_count);
DECLARE_int32(thrift_server_max_cert_list);
DECLARE_int32(thrift_server_max_flighted_handshakes);

namespace utils {
namespace thrift {

// What the server sets on a listening socket of its own kind: the accepted
// sockets' time-outs (milliseconds, 0 for none) and the admission check run
// for every connection before it is handed to the threaded server (with TLS,
// once its handshake finished; false: close it at once).
class AcceptControl {
 public:
  virtual ~AcceptControl() = default;
  virtual void Configure(int send_timeout_ms, int recv_timeout_ms,
                         std::function<bool()> admit) = 0;
};

class Server {
 public:
  using ProcessorPtr = std::shared_ptr<apache::thrift::TProcessor>;

  // Every local address at port (0: an ephemeral port), IPv6 and IPv4.
  Server(ProcessorPtr processor, int port, bool buffered, const ThriftSSLParams& ssl_params);
  // address empty: every local address (see above).
  Server(ProcessorPtr processor, const std::string& address, int port, bool buffered,
         const ThriftSSLParams& ssl_params);
  // The Unix-domain socket at path; no TLS, no bind retries.
  Server(ProcessorPtr processor, const std::string& path, bool buffered);
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The listening socket for (address, port): TLS when the parameters enable
  // it (the factory is kept in ssl_socket_factory_), with the bind retries.
  std::shared_ptr<apache::thrift::transport::TServerSocket> CreateTServerSocket(
      const std::string& address, int port, const ThriftSSLParams& params);
  // Builds the threaded server on socket, replacing any earlier one.
  void Initialize(ProcessorPtr processor,
                  std::shared_ptr<apache::thrift::transport::TServerSocket> socket, bool buffered);

  // Runs the accept loop in the calling thread until StopServing.
  void Serve();
  void StartServing();
  // No effect when StartServing was never called.
  void StopServing();
  void SetConcurrentClientLimit(int n);

  // Waits until the socket listens; false after timeout. Then port() is the
  // port bound (useful with port 0).
  bool WaitUntilListening(std::chrono::milliseconds timeout);
  int port() const { return port_.load(); }

  // One multiplexed processor serving each (service name, processor) pair; a
  // later pair with the same name replaces the earlier one.
  static std::shared_ptr<apache::thrift::TMultiplexedProcessor> GetMultiplexedProcessor(
      const std::vector<std::pair<std::string, ProcessorPtr>>& services);

 private:
  class Events;
  void OnListening();

  std::unique_ptr<apache::thrift::server::TThreadedServer> server_;
  std::unique_ptr<std::thread> serve_thread_;
  std::shared_ptr<TSSLSocketFactoryWithECDHE> ssl_socket_factory_;
  std::shared_ptr<apache::thrift::transport::TServerSocket> socket_;
  std::string description_;  // "port N", "address:N" or the socket path
  bool no_ipv6_ = false;     // every address meant IPv4 alone

  std::atomic<bool> stopping_{false};
  std::atomic<int> port_{0};
  std::mutex mu_;
  std::condition_variable listening_cv_;
  bool listening_ = false;
};

// Raises the soft RLIMIT_NOFILE to the hard limit (a WARNING when it cannot,
// an INFO line when it did).
void RaiseDescriptorLimit();

// The kernel's largest TCP_KEEPIDLE and TCP_KEEPINTVL (seconds) and
// TCP_KEEPCNT (probes); a larger value is refused by setsockopt.
constexpr int kMaxTcpKeepaliveIdle = 32767;
constexpr int kMaxTcpKeepaliveInterval = 32767;
constexpr int kMaxTcpKeepaliveCount = 127;

// Empty when thrift_server_tcp_keepalive_idle, _interval and _count are
// within the kernel's limits; otherwise the one-line refusal of the first
// that is not, e.g. "Flag thrift_server_tcp_keepalive_idle: 40000 is above
// the kernel's limit of 32767 seconds". Values below the limits are not
// looked at here (0 or less idle: no keepalive; interval and count below 1
// count as 1).
std::string KeepaliveFlagsError();
// KeepaliveFlagsError's refusal, else one of a negative
// thrift_server_max_flighted_handshakes (0 keeps its meaning: as many as fit
// in 64 MiB); "" when the server's flags can be used. Both daemons refuse to
// start with it.
std::string ServerFlagsError();

// A fresh status with code 0 and message "OK".
common::Status StatusOK();
// A fresh status with code 1 and message "UNIMPLEMENTED".
common::Status StatusUnimplemented();

// True when status holds a USER_VISIBLE excepshun whose context entry
// "reason", up to its first ":" and without surrounding white space, is
// "Invalid method name".
bool IsInvalidThriftMethodName(const utils::Status& status);

}  // namespace thrift
}  // namespace utils
