// The TLS handshakes of a server's accepted connections, run before a
// connection reaches the threaded server, so that only connections whose
// handshake finished take a connection thread and count against the server's
// connection limit.
//
// Add() takes an accepted TCP socket (non-blocking, close-on-exec). Until
// the peer's first TLS record has arrived whole the connection holds no SSL
// object and wakes no thread (the socket's receive low-water mark is the
// record's size), so a silent or trickling peer costs one socket and a small
// entry. The record must be a handshake record of TLS (type 22, version
// 3.x, at most 18,432 bytes); anything else closes the connection. The
// handshake then runs non-blocking on one of a few threads, each waiting on
// its connections with epoll. A finished handshake is queued for Next();
// ready_fd() is readable while one waits there.
//
// Pending connections (added, not finished) have a budget of their own
// (Options::max_pending): an Add() that finds it full closes the oldest
// pending connection (one a thread is stepping right now is passed over) to
// admit the newcomer. A pending connection still unfinished `limit` after
// its Add() is closed. A handshake that fails (a certificate the context
// refuses, a protocol the context does not speak, the peer gone) closes its
// connection.
//
// Log lines: failed handshakes at WARNING, at most one a second (naming the
// last peer and its reason, with the count of the others); pending
// handshakes closed for the budget or the deadline at WARNING, at most one
// line a minute with their counts (the first at once, later ones when the
// minute is up).
//
// Stop() closes every pending and finished connection and joins the
// threads; an Add() after it closes its socket at once. All members are
// safe to call from any thread.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace utils {
namespace thrift {

class TlsAdmission {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    SSL_CTX* ctx = nullptr;  // server context; must outlive the admission
    int max_pending = 1;     // at least 1
    // From Add() to the end of the handshake; zero or less: no deadline.
    std::chrono::milliseconds limit{0};
    int threads = 1;          // handshake threads, at least 1
    std::string description;  // the server, for log lines ("port 12801")
    // Flag names quoted in the closed-handshakes line.
    std::string budget_flag = "thrift_server_max_pending_handshakes";
    std::string limit_flag = "thrift_server_tls_handshake_timeout";
  };

  // A finished handshake: the caller owns fd and ssl (SSL_free, close).
  struct Admitted {
    int fd = -1;
    SSL* ssl = nullptr;
    sockaddr_storage address{};
    socklen_t length = 0;
  };

  explicit TlsAdmission(const Options& options);
  ~TlsAdmission();
  TlsAdmission(const TlsAdmission&) = delete;
  TlsAdmission& operator=(const TlsAdmission&) = delete;

  // Takes fd over; address is its peer.
  void Add(int fd, const sockaddr_storage& address, socklen_t length);
  // The oldest finished handshake, false when none waits.
  bool Next(Admitted* out);
  // Readable while a finished handshake waits (an eventfd; do not read it).
  int ready_fd() const { return ready_fd_; }
  void Stop();

 private:
  struct Pending {
    int fd = -1;
    SSL* ssl = nullptr;
    Clock::time_point deadline;
    sockaddr_storage address{};
    socklen_t length = 0;
    size_t worker = 0;
    bool busy = false;  // a thread is stepping it, outside the lock
  };
  enum class Step { kWantRead, kWantWrite, kDone, kFailed, kPeerGone };
  struct Worker {
    int epoll = -1;
    int wake = -1;  // eventfd in epoll under id 0
    std::thread thread;
  };

  void Run(size_t index);
  void Handle(uint64_t id, uint32_t events);
  // Advances one handshake (hung_up: the peer shut its side or the socket
  // failed); on kFailed *why says why.
  Step Advance(Pending* p, bool hung_up, std::string* why);
  // The caller holds mu_. Close p's socket and SSL and forget it.
  void CloseLocked(std::map<uint64_t, Pending>::iterator it);
  // Closes expired idle entries; returns when the first thread should wake
  // next (deadline or report), and the report text to log (may be empty).
  Clock::time_point ExpireLocked(Clock::time_point now, std::string* report);
  // Counts a closed pending handshake; the report to log now (may be empty).
  void CountClosedLocked(bool for_budget, Clock::time_point now, std::string* report);
  std::string ReportLocked(Clock::time_point now);
  void WakeTimerLocked(Clock::time_point when);
  void LogFailure(const Pending& p, const std::string& why);

  const Options options_;
  int ready_fd_ = -1;

  std::mutex mu_;
  bool stopping_ = false;
  uint64_t last_id_ = 0;
  size_t next_worker_ = 0;
  std::map<uint64_t, Pending> pending_;  // by id: the order of arrival
  std::deque<Admitted> finished_;
  Clock::time_point timer_wakes_at_ = Clock::time_point::max();
  // Closed pending handshakes not reported yet, and the last report.
  uint64_t closed_for_budget_ = 0;
  uint64_t closed_for_deadline_ = 0;
  bool reported_ = false;
  Clock::time_point last_report_{};
  // Failed handshakes not reported yet, and the last report.
  uint64_t failures_ = 0;
  Clock::time_point last_failure_log_{};

  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace thrift
}  // namespace utils
