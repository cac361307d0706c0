// The TLS handshakes of a server's accepted connections, run before a
// connection reaches the threaded server, so that only connections whose
// handshake finished take a connection thread and count against the server's
// connection limit.
//
// Add() takes an accepted TCP socket (non-blocking, close-on-exec). Until
// the peer's first TLS record has arrived whole the connection holds no SSL
// object and wakes no thread (the socket's receive low-water mark is the
// record's size; nothing is read), so a silent or trickling peer costs one
// socket and a small entry. The record must be a handshake record of TLS
// (type 22, version 3.x, at most 16,384 bytes) that holds a ClientHello
// (handshake type 1) whose declared length fits in the record; anything
// else closes the connection as a failed handshake. The handshake then runs
// non-blocking with OpenSSL's buffers released while idle.
//
// Precedence and fairness. An address that finished a handshake here (with
// the client certificate the context demands) within Options::known_for is
// known; the last Options::max_known such addresses are kept, loopback ones
// never (every local user shares them). A known address's handshakes are
// stepped before any other, on every thread and on one thread of their own
// that no other handshake occupies; the other handshakes share
// Options::threads threads, taken in turn by source (every loopback address
// is one source, an IPv6 address counts by its /64, an IPv4 one by itself).
// A finished handshake is queued for Next(); ready_fd() is readable while
// one waits there.
//
// Pending connections (added, not finished) have a budget of their own
// (Options::max_pending). An Add() that finds it full closes one entry of
// the unknown source holding the most: its oldest that has not sent its
// first flight yet (entries a thread is stepping are passed over). An entry
// whose flight went out is not closed for a newcomer while its client
// computes the answer, for kAnswerTime after the flight (the deadline still
// applies); past that it may be closed as the others. A known address's
// entry is never closed for a newcomer from an address that is not known;
// only a known newcomer that finds nothing else closes an entry awaiting
// its answer (of the source holding the most), and then the oldest known
// one. A newcomer that
// finds nothing it may close is closed itself. A pending connection still
// unfinished `limit` after its Add() is closed. A handshake that fails (a
// first record that is not a ClientHello, a certificate the context refuses,
// the peer gone) closes its connection.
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
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace utils {
namespace thrift {

class TlsAdmission {
 public:
  using Clock = std::chrono::steady_clock;

  // How long after its server flight an entry awaits its client's answer
  // before a newcomer may close it: a client computes its answer in
  // milliseconds, and a slow link adds a few round trips.
  static constexpr std::chrono::seconds kAnswerTime{5};

  struct Options {
    SSL_CTX* ctx = nullptr;  // server context; must outlive the admission
    int max_pending = 1;     // at least 1
    // From Add() to the end of the handshake; zero or less: no deadline.
    std::chrono::milliseconds limit{0};
    // Threads of the handshakes of addresses that are not known, at least
    // 1; known ones have one more of their own.
    int threads = 1;
    std::string description;  // the server, for log lines ("port 12801")
    // Flag names quoted in the closed-handshakes line.
    std::string budget_flag = "thrift_server_max_pending_handshakes";
    std::string limit_flag = "thrift_server_tls_handshake_timeout";
    // Known addresses: how many are kept, and for how long after their last
    // finished handshake.
    size_t max_known = 4096;
    std::chrono::seconds known_for{24 * 3600};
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
    bool known = false;
    std::string source;  // unknown ones only
    bool busy = false;    // a thread is stepping it, outside the lock
    bool queued = false;  // waits for a thread in a ready queue
    bool hung_up = false;
    bool flight_sent = false;
    Clock::time_point flight_at;  // when flight_sent became true
  };
  // The unknown entries of one source.
  struct Source {
    std::set<uint64_t> fresh;                             // no flight sent yet
    std::set<uint64_t> flighted;                          // awaiting the answer
    std::deque<uint64_t> ready;
    bool in_turn = false;  // in ready_turn_
    size_t size() const { return fresh.size() + flighted.size(); }
  };
  enum class Step { kWantRead, kWantWrite, kDone, kFailed, kPeerGone };

  // Makes the entry of a newcomer; the caller holds mu_.
  void AddLocked(int fd, const sockaddr_storage& address, socklen_t length, bool known,
                 Clock::time_point now);
  void Poll();
  void Work(bool known_only);
  // The next entry to step, or 0; the caller holds mu_.
  uint64_t TakeReadyLocked(bool known_only);
  void Handle(uint64_t id);
  // Advances one handshake (hung_up: the peer shut its side or the socket
  // failed); on kFailed *why says why.
  Step Advance(Pending* p, bool hung_up, std::string* why);
  // The caller holds mu_. Close p's socket and SSL and forget it.
  void CloseLocked(std::map<uint64_t, Pending>::iterator it);
  // Forgets the entry's place among its source's (before it is erased or
  // handed over).
  void DetachLocked(uint64_t id, const Pending& p);
  void ResizedLocked(const std::string& source, size_t before);
  // Closes one entry to admit a newcomer; false when none may be closed.
  bool EvictLocked(bool for_known, Clock::time_point now);
  // From the source's entries that sent no flight, or (flighted) from those
  // awaiting an answer, only those awaiting it past answered_by when given.
  bool EvictFromLocked(const std::string& source, bool flighted,
                       Clock::time_point answered_by = Clock::time_point::max());
  void RememberLocked(const sockaddr_storage& address, Clock::time_point now);
  bool IsKnownLocked(const sockaddr_storage& address, Clock::time_point now);
  // Closes expired idle entries; returns when the poller should wake next
  // (deadline or report), and the report text to log (may be empty).
  Clock::time_point ExpireLocked(Clock::time_point now, std::string* report);
  // Counts a closed pending handshake; the report to log now (may be empty).
  void CountClosedLocked(bool for_budget, Clock::time_point now, std::string* report);
  std::string ReportLocked(Clock::time_point now);
  void WakeTimerLocked(Clock::time_point when);
  void LogFailure(const Pending& p, const std::string& why);

  const Options options_;
  int ready_fd_ = -1;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd in epoll_ under id 0

  std::mutex mu_;
  std::condition_variable work_cv_;
  bool stopping_ = false;
  uint64_t last_id_ = 0;
  std::map<uint64_t, Pending> pending_;  // by id: the order of arrival
  std::deque<Admitted> finished_;
  // Unknown entries by source, and the sources by their size.
  std::map<std::string, Source> sources_;
  std::set<std::pair<size_t, std::string>> by_size_;
  // Ready entries: known ones, and the sources with ready entries in turn.
  std::deque<uint64_t> ready_known_;
  std::deque<std::string> ready_turn_;
  // Known addresses (by their address bytes) and when each last finished.
  std::unordered_map<std::string, Clock::time_point> known_;
  Clock::time_point timer_wakes_at_ = Clock::time_point::max();
  // Closed pending handshakes not reported yet, and the last report.
  uint64_t closed_for_budget_ = 0;
  uint64_t closed_for_deadline_ = 0;
  bool reported_ = false;
  Clock::time_point last_report_{};
  // Failed handshakes not reported yet, and the last report.
  uint64_t failures_ = 0;
  Clock::time_point last_failure_log_{};

  std::thread poller_;
  std::vector<std::thread> workers_;
};

}  // namespace thrift
}  // namespace utils
