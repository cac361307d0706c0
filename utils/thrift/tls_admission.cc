#include "utils/thrift/tls_admission.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "utils/log.h"
#include "utils/thrift/ssl.h"
#include "utils/thrift/transport.h"

namespace utils {
namespace thrift {

namespace {

constexpr size_t kRecordHeader = 5;
constexpr size_t kHandshakeHeader = 4;
// The record header and the first handshake message's header.
constexpr size_t kFirstHeaders = kRecordHeader + kHandshakeHeader;
constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHello = 1;
// Largest plaintext record body (TLSPlaintext: 2^14).
constexpr uint32_t kMaxFirstRecordBody = 16384;
constexpr uint64_t kWakeId = 0;
constexpr auto kFailureLogEvery = std::chrono::seconds(1);
constexpr auto kClosedReportEvery = std::chrono::minutes(1);
// How often entries waiting for a flight slot look for an overdue one.
constexpr auto kWaitersCheckEvery = std::chrono::milliseconds(250);
// The heaviest groups, networks of each and addresses of each a newcomer
// that is not known looks through for an entry to close.
constexpr FairGroups::Most kTried = {8, 8, 8};
constexpr FairGroups::Most kEvery = {SIZE_MAX, SIZE_MAX, SIZE_MAX};
// The kinds of entries in the groups: no flight sent yet, flight sent.
constexpr int kFresh = 0;
constexpr int kFlighted = 1;

void SetLowWater(int fd, int bytes) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof(bytes));
}

void Signal(int fd) {
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof(one));
}

void Drain(int fd) {
  uint64_t value;
  (void)!::read(fd, &value, sizeof(value));
}

std::string SslFailure(int ssl_error, int err) {
  std::string text = TakeSslErrorText();
  if (!text.empty()) return text;
  if (ssl_error == SSL_ERROR_SYSCALL && err != 0) return std::strerror(err);
  if (ssl_error == SSL_ERROR_ZERO_RETURN || ssl_error == SSL_ERROR_SYSCALL) {
    return "the peer closed the connection";
  }
  return "SSL error " + std::to_string(ssl_error);
}

}  // namespace

TlsAdmission::TlsAdmission(const Options& options)
    : options_([&options] {
        Options o = options;
        o.max_pending = std::max(1, o.max_pending);
        o.max_flights = std::max(1, o.max_flights);
        o.threads = std::max(1, o.threads);
        return o;
      }()),
      known_list_([this] {
        KnownAddresses::Options k;
        k.max = options_.max_known;
        k.known_for = options_.known_for;
        k.file = options_.known_file;
        k.description = options_.description;
        return k;
      }()) {
  ready_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) {
    CLOG(ERROR) << "Thrift server on " << options_.description
                << ": cannot make the TLS handshake threads' descriptors: " << std::strerror(errno);
    return;  // Add() closes every connection
  }
  struct epoll_event event {};
  event.events = EPOLLIN;
  event.data.u64 = kWakeId;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  poller_ = std::thread([this] { Poll(); });
  for (int i = 0; i < options_.threads; ++i) {
    workers_.emplace_back([this] { Work(/*known_only=*/false); });
  }
  workers_.emplace_back([this] { Work(/*known_only=*/true); });
}

TlsAdmission::~TlsAdmission() {
  Stop();
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
  if (ready_fd_ >= 0) ::close(ready_fd_);
}

void TlsAdmission::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (auto it = pending_.begin(); it != pending_.end();) {
      auto next = std::next(it);
      if (!it->second.busy) CloseLocked(it);
      it = next;
    }
    for (Admitted& a : finished_) {
      SSL_free(a.ssl);
      ::close(a.fd);
    }
    finished_.clear();
    if (wake_ >= 0) Signal(wake_);
  }
  work_cv_.notify_all();
  if (poller_.joinable()) poller_.join();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  std::lock_guard<std::mutex> lock(mu_);
  while (!pending_.empty()) CloseLocked(pending_.begin());
}

void TlsAdmission::Add(int fd, const sockaddr_storage& address, socklen_t length) {
  std::string report;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || workers_.empty()) {
      ::close(fd);
      return;
    }
    const Clock::time_point now = Clock::now();
    const PeerKeys keys = PeerKeysOf(address);
    const bool known = IsKnownLocked(keys, now);
    bool room = true;
    if (pending_.size() >= static_cast<size_t>(options_.max_pending)) {
      room = EvictLocked(known, now);
      CountClosedLocked(Closed::kBudget, now, &report);
    }
    if (room) {
      AddLocked(fd, address, length, keys, known, now);
    } else {
      ::close(fd);  // nothing may make room: the newcomer goes
    }
    GrantSlotsLocked();
  }
  if (!report.empty()) CLOG(WARNING) << report;
}

bool TlsAdmission::IsKnownLocked(const PeerKeys& keys, Clock::time_point now) {
  if (keys.loopback || keys.whole.empty()) return false;
  // Past its share a known address's handshakes are treated as unknown.
  if (known_.Size(KnownPath(keys.whole), 1) >= kKnownShare) return false;
  return known_list_.Contains(keys.whole, now);
}

void TlsAdmission::AddLocked(int fd, const sockaddr_storage& address, socklen_t length,
                             const PeerKeys& keys, bool known, Clock::time_point now) {
  const uint64_t id = ++last_id_;
  Pending& p = pending_[id];
  p.fd = fd;
  p.deadline = options_.limit.count() > 0 ? now + options_.limit : Clock::time_point::max();
  p.address = address;
  p.length = length;
  p.keys = keys;
  p.known = known;
  (known ? known_ : unknown_).Insert(PathOf(p), id, kFresh);
  // Nothing wakes a thread before the record header is there.
  SetLowWater(fd, static_cast<int>(kRecordHeader));
  struct epoll_event event {};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    CLOG(ERROR) << "Thrift server on " << options_.description
                << ": cannot wait for a TLS handshake: " << std::strerror(errno);
    CloseLocked(pending_.find(id));
  } else {
    WakeTimerLocked(p.deadline);
  }
}

bool TlsAdmission::Next(Admitted* out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (finished_.empty()) return false;
  *out = finished_.front();
  finished_.pop_front();
  if (finished_.empty()) Drain(ready_fd_);
  return true;
}

void TlsAdmission::QueueLocked(uint64_t id, Pending* p) {
  p->queued = true;
  (p->known ? ready_known_ : ready_unknown_).Push(PathOf(*p), id);
}

void TlsAdmission::Poll() {
  struct epoll_event events[256];
  for (;;) {
    int timeout = -1;
    std::string report;
    Clock::time_point wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      wake = ExpireLocked(Clock::now(), &report);
      timer_wakes_at_ = wake;
    }
    if (!report.empty()) CLOG(WARNING) << report;
    if (wake != Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left + 1, 0, 3600 * 1000));
    }
    const int n = ::epoll_wait(epoll_, events, 256, timeout);
    if (n < 0 && errno != EINTR) {
      CLOG(ERROR) << "Thrift server on " << options_.description
                  << ": epoll_wait failed: " << std::strerror(errno);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bool queued = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == kWakeId) {
          Drain(wake_);
          continue;
        }
        auto it = pending_.find(id);
        if (it == pending_.end() || it->second.busy || it->second.queued) continue;
        Pending& p = it->second;
        const bool hung_up = (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        if (p.waiting) {
          // It waits for a flight slot with only a hang-up asked for.
          if (hung_up) CloseLocked(it);
          continue;
        }
        p.hung_up = hung_up;
        QueueLocked(id, &p);
        queued = true;
      }
      GrantSlotsLocked();
    }
    if (queued) work_cv_.notify_all();
  }
}

uint64_t TlsAdmission::TakeReadyLocked(bool known_only) {
  auto take_from = [this](TurnQueue* queue) -> uint64_t {
    for (uint64_t id; (id = queue->Pop()) != 0;) {
      auto it = pending_.find(id);
      if (it == pending_.end() || !it->second.queued) continue;  // closed meanwhile
      it->second.queued = false;
      it->second.busy = true;
      return id;
    }
    return 0;
  };
  if (known_only) return take_from(&ready_known_);
  // The shared threads alternate between the known addresses and the others.
  known_turn_ = !known_turn_;
  TurnQueue* first = known_turn_ ? &ready_known_ : &ready_unknown_;
  TurnQueue* second = known_turn_ ? &ready_unknown_ : &ready_known_;
  const uint64_t id = take_from(first);
  return id != 0 ? id : take_from(second);
}

void TlsAdmission::Work(bool known_only) {
  for (;;) {
    uint64_t id = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_cv_.wait(lock, [&] { return stopping_ || (id = TakeReadyLocked(known_only)) != 0; });
      if (stopping_) {
        if (id != 0) {
          auto it = pending_.find(id);
          if (it != pending_.end()) it->second.busy = false;
        }
        return;
      }
    }
    Handle(id);
  }
}

void TlsAdmission::Handle(uint64_t id) {
  Pending* p = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    p = &it->second;  // busy: no one else closes it
  }
  std::string why;
  const Step step = Advance(p, p->hung_up, &why);
  if (step == Step::kFailed) LogFailure(*p, why);
  std::string report;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(id);
    p->busy = false;
    const Clock::time_point now = Clock::now();
    if (stopping_ || step == Step::kFailed || step == Step::kPeerGone) {
      CloseLocked(it);
    } else if (step == Step::kDone) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, p->fd, nullptr);
      SSL_clear_mode(p->ssl, SSL_MODE_RELEASE_BUFFERS);
      // The context demands a verified client certificate: a finished
      // handshake is a mutual one.
      if (SSL_get0_peer_certificate(p->ssl) != nullptr &&
          SSL_get_verify_result(p->ssl) == X509_V_OK) {
        known_list_.Remember(p->keys.whole, now);
      }
      const Admitted done{p->fd, p->ssl, p->address, p->length};
      DetachLocked(id, p);
      finished_.push_back(done);
      pending_.erase(it);
      Signal(ready_fd_);
    } else if (p->deadline <= now) {
      CloseLocked(it);
      CountClosedLocked(Closed::kDeadline, now, &report);
    } else if (step == Step::kHelloWhole) {
      RequestSlotLocked(id, p, now, &report);
      if (p->waiting) {
        // No thread steps it until a slot is free; a hang-up still ends it.
        struct epoll_event event {};
        event.events = EPOLLRDHUP | EPOLLONESHOT;
        event.data.u64 = id;
        if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, p->fd, &event) != 0) CloseLocked(it);
      }
    } else {
      if (step == Step::kWantRead && p->ssl != nullptr && !p->flight_sent) {
        // The ClientHello was whole: wanting more now means the server's
        // flight went out and the client's answer is awaited.
        p->flight_sent = true;
        p->flight_at = now;
        const SourcePath path = PathOf(*p);
        (p->known ? known_ : unknown_).Rekind(path, id, kFresh, kFlighted);
        (p->known ? known_slots_ : unknown_slots_).Rekind(path, id, kFresh, kFlighted);
        (p->known ? known_flights_ : unknown_flights_).emplace(now, id);
      }
      struct epoll_event event {};
      event.events = (step == Step::kWantWrite ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
      event.data.u64 = id;
      if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, p->fd, &event) != 0) CloseLocked(it);
    }
    GrantSlotsLocked();
  }
  if (!report.empty()) CLOG(WARNING) << report;
}

TlsAdmission::Step TlsAdmission::Advance(Pending* p, bool hung_up, std::string* why) {
  if (p->ssl == nullptr && p->hello) {
    // Its flight slot came while it waited: the peer may have gone since.
    if (hung_up) return Step::kPeerGone;
  } else if (p->ssl == nullptr) {
    // The first record must be a whole handshake record holding a whole
    // ClientHello before OpenSSL sees any of it; nothing is read until then.
    uint8_t head[kFirstHeaders];
    ssize_t got = ::recv(p->fd, head, sizeof(head), MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) return Step::kPeerGone;
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return hung_up ? Step::kPeerGone : Step::kWantRead;
      }
      *why = std::strerror(errno);
      return Step::kFailed;
    }
    if (head[0] != kHandshakeRecord || (got > 1 && head[1] != 3)) {
      *why = "not a TLS handshake";
      return Step::kFailed;
    }
    // A peer that shut its side before its first record was whole never
    // sends the rest, and one that shut it after cannot finish.
    if (hung_up) return Step::kPeerGone;
    if (static_cast<size_t>(got) < kRecordHeader) return Step::kWantRead;
    const uint32_t body = (static_cast<uint32_t>(head[3]) << 8) | head[4];
    if (body < kHandshakeHeader || body > kMaxFirstRecordBody) {
      *why = "not a TLS handshake";
      return Step::kFailed;
    }
    int queued = 0;
    if (::ioctl(p->fd, FIONREAD, &queued) != 0) {
      *why = std::strerror(errno);
      return Step::kFailed;
    }
    const int whole = static_cast<int>(kRecordHeader + body);
    if (queued < whole) {
      SetLowWater(p->fd, whole);
      return Step::kWantRead;
    }
    if (static_cast<size_t>(got) < kFirstHeaders) {
      got = ::recv(p->fd, head, sizeof(head), MSG_PEEK | MSG_DONTWAIT);
      if (got < static_cast<ssize_t>(kFirstHeaders)) {
        *why = got < 0 ? std::strerror(errno) : "the first record was cut short";
        return Step::kFailed;
      }
    }
    if (head[kRecordHeader] != kClientHello) {
      *why = "the first handshake message is not a ClientHello";
      return Step::kFailed;
    }
    const uint32_t declared = (static_cast<uint32_t>(head[6]) << 16) |
                              (static_cast<uint32_t>(head[7]) << 8) | head[8];
    if (kHandshakeHeader + declared > body) {
      *why = "the ClientHello (" + std::to_string(declared) +
             " bytes) does not fit in its first record (" + std::to_string(body) + " bytes)";
      return Step::kFailed;
    }
    SetLowWater(p->fd, 1);
    p->hello = true;
  }
  if (p->ssl == nullptr) {
    // The server signs in its first flight: only with a flight slot.
    if (!p->slot) return Step::kHelloWhole;
    p->ssl = SSL_new(options_.ctx);
    if (p->ssl == nullptr) {
      *why = SslFailure(SSL_ERROR_SSL, 0);
      return Step::kFailed;
    }
    // Idle pending handshakes keep no record buffers.
    SSL_set_mode(p->ssl, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_fd(p->ssl, p->fd);
    SSL_set_accept_state(p->ssl);
  }
  ERR_clear_error();
  errno = 0;
  const int rc = SSL_do_handshake(p->ssl);
  if (rc == 1) return Step::kDone;
  const int err = errno;
  const int error = SSL_get_error(p->ssl, rc);
  if (error == SSL_ERROR_WANT_READ) return Step::kWantRead;
  if (error == SSL_ERROR_WANT_WRITE) return Step::kWantWrite;
  if (error == SSL_ERROR_SYSCALL && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) {
    return Step::kWantRead;
  }
  *why = SslFailure(error, err);
  return Step::kFailed;
}

void TlsAdmission::CloseLocked(std::map<uint64_t, Pending>::iterator it) {
  if (it == pending_.end()) return;
  DetachLocked(it->first, &it->second);
  if (it->second.ssl != nullptr) SSL_free(it->second.ssl);
  ::close(it->second.fd);  // also leaves the epoll set
  pending_.erase(it);
}

void TlsAdmission::DetachLocked(uint64_t id, Pending* p) {
  // A stale id in a ready queue is passed over.
  const int kind = p->flight_sent ? kFlighted : kFresh;
  (p->known ? known_ : unknown_).Erase(PathOf(*p), id, kind);
  if (p->waiting) {
    (p->known ? known_waiters_ : unknown_waiters_).Erase(PathOf(*p), id);
    p->waiting = false;
  }
  if (p->slot) ReleaseSlotLocked(id, p);
}

uint64_t TlsAdmission::EvictableLocked(const FairGroups& groups, const FairGroups::Most& most,
                                       bool flighted, Clock::time_point now) {
  uint64_t victim = 0;
  groups.Visit(flighted ? kFlighted : kFresh, most, [&](const std::set<uint64_t>& ids) {
    for (uint64_t id : ids) {
      auto it = pending_.find(id);
      if (it == pending_.end()) continue;
      const Pending& q = it->second;
      if (q.busy) continue;
      if (flighted && q.flight_at + kAnswerTime > now) continue;  // its answer may come
      victim = id;
      return true;
    }
    return false;
  });
  return victim;
}

bool TlsAdmission::EvictLocked(bool for_known, Clock::time_point now) {
  // The heaviest groups, networks and addresses first: for any newcomer a
  // few of them, for a known one all; their entries that sent no flight,
  // then those whose answer is overdue. Known entries only for a known
  // newcomer.
  const FairGroups::Most& most = for_known ? kEvery : kTried;
  uint64_t victim = EvictableLocked(unknown_, most, false, now);
  if (victim == 0) victim = EvictableLocked(unknown_, most, true, now);
  if (victim == 0 && for_known) victim = EvictableLocked(known_, kEvery, false, now);
  if (victim == 0 && for_known) victim = EvictableLocked(known_, kEvery, true, now);
  if (victim == 0) return false;
  CloseLocked(pending_.find(victim));
  return true;
}

bool TlsAdmission::SlotsFullLocked(bool known) const {
  const size_t max = static_cast<size_t>(options_.max_flights);
  if (unknown_slots_.size() + known_slots_.size() >= max) return true;
  const size_t reserved = max / kKnownFlightReserveDivisor;
  return !known && unknown_slots_.size() >= max - reserved;
}

void TlsAdmission::RequestSlotLocked(uint64_t id, Pending* p, Clock::time_point now,
                                     std::string* report) {
  const SourcePath path = PathOf(*p);
  p->waiting = true;
  (p->known ? known_waiters_ : unknown_waiters_)
      .Add(path, id, HeldOf(p->known ? known_slots_ : unknown_slots_, path));
  if (SlotsFullLocked(p->known)) FreeSlotForLocked(*p, now, report);
  GrantSlotsLocked();
}

bool TlsAdmission::FreeSlotForLocked(const Pending& p, Clock::time_point now,
                                     std::string* report) {
  const size_t max = static_cast<size_t>(options_.max_flights);
  const FairGroups& slots = p.known ? known_slots_ : unknown_slots_;
  const WaitTree& waiters = p.known ? known_waiters_ : unknown_waiters_;
  const SourcePath path = PathOf(p);
  // Entries holding a slot that no thread is stepping: not flighted yet
  // (any), or flighted (any, or only overdue ones).
  uint64_t victim = 0;
  auto holder = [&](int kind, bool any) {
    return [&, kind, any](const std::set<uint64_t>& ids) {
      for (uint64_t id : ids) {
        auto it = pending_.find(id);
        if (it == pending_.end()) continue;
        const Pending& q = it->second;
        if (q.busy || q.flight_sent != (kind == kFlighted)) continue;
        if (kind == kFlighted && !any && q.flight_at + kAnswerTime > now) continue;
        victim = id;
        return true;
      }
      return false;
    };
  };
  auto oldest_overdue = [&](const std::set<std::pair<Clock::time_point, uint64_t>>& flights) {
    for (const auto& f : flights) {
      if (f.first + kAnswerTime > now) break;
      auto it = pending_.find(f.second);
      if (it != pending_.end() && !it->second.busy) {
        victim = f.second;
        return;
      }
    }
  };
  // The share of each source is its parent's over the sources below it
  // holding slots or waiting for one, from the class's pool down; the
  // first level where p's own source holds less than its share decides.
  size_t share = p.known ? max : max - max / kKnownFlightReserveDivisor;
  int level = 0;
  for (; level < kSourceLevels; ++level) {
    const size_t sharing =
        std::max<size_t>(1, slots.Children(path, level) + waiters.HoldingNone(path, level));
    share = std::max<size_t>(1, share / sharing);
    if (slots.Size(path, level + 1) < share) break;
  }
  if (level == kSourceLevels) {
    // An address at its share takes its own oldest flight, or waits; the
    // periodic retry asks again, since a flight a thread was stepping when
    // it first asked may be free to close now.
    slots.Visit(kFlighted, kEvery, holder(kFlighted, true), path, kSourceLevels);
  } else {
    // A source beside it over the share gives up a slot of its heaviest
    // address: one not flighted yet, else its oldest flight, which within
    // a network must be overdue (one address never closes another's flight
    // while its client may still answer).
    SourcePath over = path;
    over[level] = slots.Heaviest(-1, path, level);
    if (!over[level].empty() && over[level] != path[level] &&
        slots.Size(over, level + 1) > share) {
      slots.Visit(kFresh, kEvery, holder(kFresh, true), over, level + 1);
      if (victim == 0) {
        slots.Visit(kFlighted, kEvery, holder(kFlighted, level + 1 < kSourceLevels), over,
                    level + 1);
      }
    }
    // Else an entry whose answer is overdue, of the heaviest sources first.
    if (victim == 0) slots.Visit(kFlighted, kTried, holder(kFlighted, false));
    if (victim == 0) oldest_overdue(p.known ? known_flights_ : unknown_flights_);
    if (victim == 0 && p.known) oldest_overdue(unknown_flights_);
  }
  if (victim == 0) return false;
  CloseLocked(pending_.find(victim));
  CountClosedLocked(Closed::kFlights, now, report);
  return true;
}

void TlsAdmission::FreeSlotsForWaitersLocked(Clock::time_point now, std::string* report) {
  // Bounded, so that the lock is held a short while.
  constexpr int kMostFreed = 64;
  for (int freed = 0; freed < kMostFreed;) {
    bool any = false;
    for (WaitTree* waiters : {&known_waiters_, &unknown_waiters_}) {
      SourcePath front;
      const uint64_t id = waiters->Front(&front);
      if (id == 0) continue;
      auto it = pending_.find(id);
      if (it == pending_.end() || !SlotsFullLocked(it->second.known)) continue;
      if (FreeSlotForLocked(it->second, now, report)) {
        any = true;
        ++freed;
      }
    }
    GrantSlotsLocked();
    if (!any) break;
  }
}

void TlsAdmission::GrantSlotsLocked() {
  bool granted = false;
  for (;;) {
    WaitTree* waiters = nullptr;
    if (!known_waiters_.empty() && !SlotsFullLocked(true)) {
      waiters = &known_waiters_;
    } else if (!unknown_waiters_.empty() && !SlotsFullLocked(false)) {
      waiters = &unknown_waiters_;
    }
    if (waiters == nullptr) break;
    SourcePath path;
    const uint64_t id = waiters->Front(&path);
    waiters->Erase(path, id);
    auto it = pending_.find(id);
    if (it == pending_.end()) continue;
    Pending& p = it->second;
    p.waiting = false;
    p.slot = true;
    p.hung_up = false;
    FairGroups& slots = p.known ? known_slots_ : unknown_slots_;
    slots.Insert(path, id, kFresh);
    waiters->SetHeld(path, HeldOf(slots, path));
    QueueLocked(id, &p);
    granted = true;
  }
  if (granted) work_cv_.notify_all();
}

void TlsAdmission::ReleaseSlotLocked(uint64_t id, Pending* p) {
  FairGroups& slots = p->known ? known_slots_ : unknown_slots_;
  const SourcePath path = PathOf(*p);
  slots.Erase(path, id, p->flight_sent ? kFlighted : kFresh);
  if (p->flight_sent) (p->known ? known_flights_ : unknown_flights_).erase({p->flight_at, id});
  p->slot = false;
  (p->known ? known_waiters_ : unknown_waiters_).SetHeld(path, HeldOf(slots, path));
}

SourcePath TlsAdmission::PathOf(const Pending& p) {
  return p.known ? KnownPath(p.keys.whole) : p.keys.path();
}

WaitTree::Held TlsAdmission::HeldOf(const FairGroups& slots, const SourcePath& path) {
  return {slots.Size(path, 1), slots.Size(path, 2), slots.Size(path, 3)};
}

TlsAdmission::Clock::time_point TlsAdmission::ExpireLocked(Clock::time_point now,
                                                           std::string* report) {
  // Every entry has the same limit, so the order of arrival is the order of
  // the deadlines; busy ones are closed by their thread.
  Clock::time_point next = Clock::time_point::max();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadline > now) {
      next = it->second.deadline;
      break;
    }
    auto after = std::next(it);
    if (!it->second.busy) {
      CloseLocked(it);
      ++closed_for_deadline_;
    }
    it = after;
  }
  // Entries waiting for a flight slot take those of networks over their
  // share, and those whose answer is overdue.
  FreeSlotsForWaitersLocked(now, report);
  if (!known_waiters_.empty() || !unknown_waiters_.empty()) {
    next = std::min(next, now + kWaitersCheckEvery);
  }
  if (closed_for_budget_ + closed_for_deadline_ + closed_for_flights_ > 0) {
    if (!reported_ || now - last_report_ >= kClosedReportEvery) {
      *report = ReportLocked(now);
    } else {
      next = std::min(next, last_report_ + kClosedReportEvery);
    }
  }
  return next;
}

void TlsAdmission::CountClosedLocked(Closed why, Clock::time_point now, std::string* report) {
  switch (why) {
    case Closed::kBudget: ++closed_for_budget_; break;
    case Closed::kDeadline: ++closed_for_deadline_; break;
    case Closed::kFlights: ++closed_for_flights_; break;
  }
  if (!reported_ || now - last_report_ >= kClosedReportEvery) {
    *report = ReportLocked(now);
  } else {
    WakeTimerLocked(last_report_ + kClosedReportEvery);
  }
}

std::string TlsAdmission::ReportLocked(Clock::time_point now) {
  const uint64_t total = closed_for_budget_ + closed_for_deadline_ + closed_for_flights_;
  std::string text = "Thrift server on " + options_.description + ": closed " +
                     std::to_string(total) + " pending TLS handshake(s)" +
                     (reported_ ? " in the last minute" : "") + ":";
  std::string sep = " ";
  if (closed_for_budget_ > 0) {
    text += sep + std::to_string(closed_for_budget_) + " to admit newer connections (--" +
            options_.budget_flag + "=" + std::to_string(options_.max_pending) + ")";
    sep = ", ";
  }
  if (closed_for_flights_ > 0) {
    text += sep + std::to_string(closed_for_flights_) +
            " to give their flight slot to others (--" + options_.flights_flag + "=" +
            std::to_string(options_.max_flights) + ")";
    sep = ", ";
  }
  if (closed_for_deadline_ > 0) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.limit).count();
    text += sep + std::to_string(closed_for_deadline_) + " unfinished after " +
            std::to_string(seconds) + " s (--" + options_.limit_flag + ")";
  }
  closed_for_budget_ = 0;
  closed_for_deadline_ = 0;
  closed_for_flights_ = 0;
  reported_ = true;
  last_report_ = now;
  return text;
}

void TlsAdmission::WakeTimerLocked(Clock::time_point when) {
  if (when >= timer_wakes_at_ || wake_ < 0) return;
  timer_wakes_at_ = when;
  Signal(wake_);
}

void TlsAdmission::LogFailure(const Pending& p, const std::string& why) {
  uint64_t others = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = Clock::now();
    if (now - last_failure_log_ < kFailureLogEvery) {
      ++failures_;
      return;
    }
    others = failures_;
    failures_ = 0;
    last_failure_log_ = now;
  }
  CLOG(WARNING) << "TLS handshake from "
                << PeerText(reinterpret_cast<const sockaddr*>(&p.address), p.length) << " on "
                << options_.description << " failed: " << why
                << (others > 0 ? " (" + std::to_string(others) + " other failure(s) since the last report)"
                               : std::string());
}

}  // namespace thrift
}  // namespace utils
