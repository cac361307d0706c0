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
// Known addresses. An address that finished a handshake here (with the
// client certificate the context demands) within Options::known_for is
// known (utils/thrift/known_addresses.h: the last Options::max_known such
// addresses, loopback ones never since every local user shares them, kept
// in Options::known_file across restarts). A known address's handshakes are
// stepped, in turn by address, on a thread of their own that no other
// handshake occupies and on the shared threads' every other turn, and are
// never closed for a newcomer that is not known. A known
// address may share its address with an attacker (a NAT, another user of a
// known host), so only kKnownShare of its pending handshakes at a time count
// as known: the rest are handled as unknown ones.
//
// Sources. The other handshakes are weighed at three levels
// (utils/thrift/admission_shares.h): by wide group (IPv4 /16, IPv6 /32),
// within a group by network (IPv4 /24, IPv6 /48), within a network by
// address (IPv4 the address, IPv6 its /64); every loopback address is one
// source of its own. Thousands of networks of one group weigh as one group
// and thousands of addresses of one network as one network, at each level
// the source holding the most gives way first, and ties are broken by age
// (the oldest entry of the largest), never by address bytes.
// Options::threads shared threads step them, ready handshakes taken in turn
// by group, within one by network and within that by address.
//
// Pending budget. Pending connections (added, not finished) have a budget
// of their own (Options::max_pending). An Add() that finds it full closes
// one entry of the heaviest group's heaviest network's heaviest address:
// its oldest that has not sent its first flight yet (entries a thread is
// stepping are passed over). An entry whose flight went out is not closed
// for a newcomer while its client computes the answer, for kAnswerTime
// after the flight (the deadline still applies); past that it may be
// closed as the others. Only a known newcomer that finds nothing else
// closes a known entry, of the known address holding the most, under the
// same rule. A newcomer that finds nothing it may close is closed itself.
//
// Flights. A handshake past its first flight holds OpenSSL's handshake
// state (the buffers, the transcript for the certificate check, the key
// exchange) until it ends, so at most Options::max_flights hold a flight
// slot at once; the unknown ones at most all but a reserved part
// (1/kKnownFlightReserveDivisor of them) that only known addresses may use.
// The slot is taken before the server signs, once the ClientHello is whole,
// and shared as the budget is: a source's share is its parent's (the
// class's slots at the top) over the sources beside it holding or waiting
// for one (known addresses each a source alone). An entry whose source
// holds less than its share at some level (the group, else within the group
// the network, else within the network the address) takes a slot of the
// heaviest source beside it that holds more than that share, of its
// heaviest address: one not flighted yet, else its oldest flight, which
// within a network must be overdue (kAnswerTime after its flight): one
// address never closes another address's flight while its client may
// answer. Failing that it takes an overdue flight, and otherwise waits. An
// address at its share at every level closes its own oldest flight or
// waits. A waiting entry holds no SSL object and no thread steps it (a
// hang-up still closes it); freed slots go to the waiting entries of the
// group holding the fewest slots, within it of the network holding the
// fewest, within it of the address holding the fewest (ties: the longest
// waiting), known ones first, and the waiting entries look for overdue or
// over-share flights to take a few times a second.
//
// Deadlines and failures. A pending connection still unfinished `limit`
// after its Add() is closed. A handshake that fails (a first record that is
// not a ClientHello, a certificate the context refuses, the peer gone)
// closes its connection.
//
// Log lines: failed handshakes at WARNING, at most one a second (naming the
// last peer and its reason, with the count of the others); pending
// handshakes closed for the budget, for a flight slot or the deadline at
// WARNING, at most one line a minute with their counts (the first at once,
// later ones when the minute is up).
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
#include <tuple>
#include <vector>

#include "utils/thrift/admission_shares.h"
#include "utils/thrift/known_addresses.h"

namespace utils {
namespace thrift {

class TlsAdmission {
 public:
  using Clock = std::chrono::steady_clock;

  // How long after its server flight an entry awaits its client's answer
  // before a newcomer may close it: a client computes its answer in
  // milliseconds, and a slow link adds a few round trips.
  static constexpr std::chrono::seconds kAnswerTime{5};
  // Pending handshakes of one known address that count as known at once.
  static constexpr size_t kKnownShare = 16;
  // The part of the flight slots that only known addresses may use.
  static constexpr int kKnownFlightReserveDivisor = 4;

  struct Options {
    SSL_CTX* ctx = nullptr;  // server context; must outlive the admission
    int max_pending = 1;     // at least 1
    // Handshakes past their first flight at once, at least 1.
    int max_flights = 1;
    // From Add() to the end of the handshake; zero or less: no deadline.
    std::chrono::milliseconds limit{0};
    // Threads of the handshakes of addresses that are not known, at least
    // 1; known ones have one more of their own.
    int threads = 1;
    std::string description;  // the server, for log lines ("port 12801")
    // Flag names quoted in the closed-handshakes line.
    std::string budget_flag = "thrift_server_max_pending_handshakes";
    std::string flights_flag = "thrift_server_max_flighted_handshakes";
    std::string limit_flag = "thrift_server_tls_handshake_timeout";
    // Known addresses: how many are kept, for how long after their last
    // finished handshake, and where across restarts (empty: nowhere).
    size_t max_known = 4096;
    std::chrono::seconds known_for{24 * 3600};
    std::string known_file;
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
    PeerKeys keys;
    bool known = false;
    bool busy = false;    // a thread is stepping it, outside the lock
    bool queued = false;  // waits for a thread in a ready queue
    bool hung_up = false;
    bool hello = false;    // its first record was checked: a whole ClientHello
    bool slot = false;     // holds a flight slot
    bool waiting = false;  // waits for a flight slot
    bool flight_sent = false;
    Clock::time_point flight_at;  // when flight_sent became true
  };
  enum class Step { kWantRead, kWantWrite, kHelloWhole, kDone, kFailed, kPeerGone };
  enum class Closed { kBudget, kDeadline, kFlights };

  // Makes the entry of a newcomer; the caller holds mu_.
  void AddLocked(int fd, const sockaddr_storage& address, socklen_t length,
                 const PeerKeys& keys, bool known, Clock::time_point now);
  void Poll();
  void Work(bool known_only);
  // The next entry to step, or 0; the caller holds mu_.
  uint64_t TakeReadyLocked(bool known_only);
  void QueueLocked(uint64_t id, Pending* p);
  void Handle(uint64_t id);
  // Advances one handshake (hung_up: the peer shut its side or the socket
  // failed); on kFailed *why says why. kHelloWhole: the ClientHello is
  // whole and the entry holds no flight slot yet.
  Step Advance(Pending* p, bool hung_up, std::string* why);
  // The caller holds mu_. Close p's socket and SSL and forget it.
  void CloseLocked(std::map<uint64_t, Pending>::iterator it);
  // Forgets the entry's place in the groups, queues and slots (before it is
  // erased or handed over).
  void DetachLocked(uint64_t id, Pending* p);
  // Closes one entry to admit a newcomer; false when none may be closed.
  bool EvictLocked(bool for_known, Clock::time_point now);
  // The entries of groups a newcomer may close: not busy, not awaiting an
  // answer within its time (or, with flighted, only those overdue).
  uint64_t EvictableLocked(const FairGroups& groups, const FairGroups::Most& most,
                           bool flighted, Clock::time_point now);
  // Flight slots: whether p's class has none free, the entry waits for one
  // (and may free one), and free slots go to waiting entries.
  bool SlotsFullLocked(bool known) const;
  void RequestSlotLocked(uint64_t id, Pending* p, Clock::time_point now, std::string* report);
  // Frees one slot for p, which waits for one while its class has none
  // free: see the flights paragraph above. True when one was freed.
  bool FreeSlotForLocked(const Pending& p, Clock::time_point now, std::string* report);
  void FreeSlotsForWaitersLocked(Clock::time_point now, std::string* report);
  void GrantSlotsLocked();
  void ReleaseSlotLocked(uint64_t id, Pending* p);
  // Where p is weighed, and what the sources of path hold in slots.
  static SourcePath PathOf(const Pending& p);
  static WaitTree::Held HeldOf(const FairGroups& slots, const SourcePath& path);
  bool IsKnownLocked(const PeerKeys& keys, Clock::time_point now);
  // Closes expired idle entries; returns when the poller should wake next
  // (deadline, report or waiting entries), and the report text to log (may
  // be empty).
  Clock::time_point ExpireLocked(Clock::time_point now, std::string* report);
  // Counts a closed pending handshake; the report to log now (may be empty).
  void CountClosedLocked(Closed why, Clock::time_point now, std::string* report);
  std::string ReportLocked(Clock::time_point now);
  void WakeTimerLocked(Clock::time_point when);
  void LogFailure(const Pending& p, const std::string& why);

  const Options options_;
  KnownAddresses known_list_;
  int ready_fd_ = -1;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd in epoll_ under id 0

  std::mutex mu_;
  std::condition_variable work_cv_;
  bool stopping_ = false;
  uint64_t last_id_ = 0;
  std::map<uint64_t, Pending> pending_;  // by id: the order of arrival
  std::deque<Admitted> finished_;
  // Pending entries: the unknown ones by group, network and address, the
  // known ones by address.
  FairGroups unknown_;
  FairGroups known_;
  // Ready entries, and whose turn it is on the shared threads.
  TurnQueue ready_unknown_;
  TurnQueue ready_known_;
  bool known_turn_ = false;
  // Flight slots held, grouped as the entries are, and the entries waiting.
  FairGroups unknown_slots_;
  FairGroups known_slots_;
  WaitTree unknown_waiters_;
  WaitTree known_waiters_;
  // The flighted slot holders of each class by the time of their flight.
  std::set<std::pair<Clock::time_point, uint64_t>> unknown_flights_;
  std::set<std::pair<Clock::time_point, uint64_t>> known_flights_;
  Clock::time_point timer_wakes_at_ = Clock::time_point::max();
  // Closed pending handshakes not reported yet, and the last report.
  uint64_t closed_for_budget_ = 0;
  uint64_t closed_for_deadline_ = 0;
  uint64_t closed_for_flights_ = 0;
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
