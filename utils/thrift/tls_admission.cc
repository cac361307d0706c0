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

// The bytes of address (whole) or of its source (the /64 of IPv6), tagged by
// family; IPv4-mapped IPv6 counts as IPv4 and every loopback address as "lo".
std::string AddressKey(const sockaddr_storage& address, bool whole, bool* loopback) {
  *loopback = false;
  const uint8_t* v4 = nullptr;
  if (address.ss_family == AF_INET) {
    v4 = reinterpret_cast<const uint8_t*>(
        &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr.s_addr);
  } else if (address.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      v4 = a.s6_addr + 12;
    } else if (IN6_IS_ADDR_LOOPBACK(&a)) {
      *loopback = true;
      return "lo";
    } else {
      return "6" + std::string(reinterpret_cast<const char*>(a.s6_addr), whole ? 16 : 8);
    }
  } else {
    return "";
  }
  if (v4[0] == 127) {
    *loopback = true;
    return "lo";
  }
  return "4" + std::string(reinterpret_cast<const char*>(v4), 4);
}

}  // namespace

TlsAdmission::TlsAdmission(const Options& options) : options_([&options] {
  Options o = options;
  o.max_pending = std::max(1, o.max_pending);
  o.threads = std::max(1, o.threads);
  return o;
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
    const bool known = IsKnownLocked(address, now);
    bool room = true;
    if (pending_.size() >= static_cast<size_t>(options_.max_pending)) {
      room = EvictLocked(known, now);
      CountClosedLocked(/*for_budget=*/true, now, &report);
    }
    if (room) {
      AddLocked(fd, address, length, known, now);
    } else {
      ::close(fd);  // nothing may make room: the newcomer goes
    }
  }
  if (!report.empty()) CLOG(WARNING) << report;
}

void TlsAdmission::AddLocked(int fd, const sockaddr_storage& address, socklen_t length,
                             bool known, Clock::time_point now) {
  const uint64_t id = ++last_id_;
  Pending& p = pending_[id];
  p.fd = fd;
  p.deadline = options_.limit.count() > 0 ? now + options_.limit : Clock::time_point::max();
  p.address = address;
  p.length = length;
  p.known = known;
  if (!known) {
    bool loopback = false;
    p.source = AddressKey(address, /*whole=*/false, &loopback);
    Source& source = sources_[p.source];
    const size_t before = source.size();
    source.fresh.insert(id);
    ResizedLocked(p.source, before);
  }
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

bool TlsAdmission::IsKnownLocked(const sockaddr_storage& address, Clock::time_point now) {
  if (known_.empty()) return false;
  bool loopback = false;
  const std::string key = AddressKey(address, /*whole=*/true, &loopback);
  if (loopback) return false;
  auto it = known_.find(key);
  if (it == known_.end()) return false;
  if (now - it->second < options_.known_for) return true;
  known_.erase(it);
  return false;
}

void TlsAdmission::RememberLocked(const sockaddr_storage& address, Clock::time_point now) {
  bool loopback = false;
  const std::string key = AddressKey(address, /*whole=*/true, &loopback);
  if (loopback || key.empty() || options_.max_known == 0) return;
  auto it = known_.find(key);
  if (it != known_.end()) {
    it->second = now;
    return;
  }
  if (known_.size() >= options_.max_known) {
    // The one whose last handshake is the oldest makes room.
    auto oldest = known_.begin();
    for (auto k = known_.begin(); k != known_.end(); ++k) {
      if (k->second < oldest->second) oldest = k;
    }
    known_.erase(oldest);
  }
  known_.emplace(key, now);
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
        p.hung_up = (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        p.queued = true;
        queued = true;
        if (p.known) {
          ready_known_.push_back(id);
          continue;
        }
        Source& source = sources_[p.source];
        source.ready.push_back(id);
        if (!source.in_turn) {
          source.in_turn = true;
          ready_turn_.push_back(p.source);
        }
      }
    }
    if (queued) work_cv_.notify_all();
  }
}

uint64_t TlsAdmission::TakeReadyLocked(bool known_only) {
  auto take = [this](uint64_t id) {
    auto it = pending_.find(id);
    if (it == pending_.end() || !it->second.queued) return false;  // closed meanwhile
    it->second.queued = false;
    it->second.busy = true;
    return true;
  };
  while (!ready_known_.empty()) {
    const uint64_t id = ready_known_.front();
    ready_known_.pop_front();
    if (take(id)) return id;
  }
  if (known_only) return 0;
  while (!ready_turn_.empty()) {
    const std::string key = std::move(ready_turn_.front());
    ready_turn_.pop_front();
    auto s = sources_.find(key);
    if (s == sources_.end()) continue;
    Source& source = s->second;
    source.in_turn = false;
    uint64_t found = 0;
    while (found == 0 && !source.ready.empty()) {
      const uint64_t id = source.ready.front();
      source.ready.pop_front();
      if (take(id)) found = id;
    }
    if (!source.ready.empty()) {
      source.in_turn = true;
      ready_turn_.push_back(key);
    } else if (source.size() == 0) {
      sources_.erase(s);
    }
    if (found != 0) return found;
  }
  return 0;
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
        RememberLocked(p->address, now);
      }
      DetachLocked(id, *p);
      finished_.push_back(Admitted{p->fd, p->ssl, p->address, p->length});
      pending_.erase(it);
      Signal(ready_fd_);
    } else if (p->deadline <= now) {
      CloseLocked(it);
      CountClosedLocked(/*for_budget=*/false, now, &report);
    } else {
      if (step == Step::kWantRead && p->ssl != nullptr && !p->flight_sent) {
        // The ClientHello was whole: wanting more now means the server's
        // flight went out and the client's answer is awaited.
        p->flight_sent = true;
        p->flight_at = now;
        if (!p->known) {
          Source& source = sources_[p->source];
          source.fresh.erase(id);
          source.flighted.insert(id);
        }
      }
      struct epoll_event event {};
      event.events = (step == Step::kWantWrite ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
      event.data.u64 = id;
      if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, p->fd, &event) != 0) CloseLocked(it);
    }
  }
  if (!report.empty()) CLOG(WARNING) << report;
}

TlsAdmission::Step TlsAdmission::Advance(Pending* p, bool hung_up, std::string* why) {
  if (p->ssl == nullptr) {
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
  DetachLocked(it->first, it->second);
  if (it->second.ssl != nullptr) SSL_free(it->second.ssl);
  ::close(it->second.fd);  // also leaves the epoll set
  pending_.erase(it);
}

void TlsAdmission::DetachLocked(uint64_t id, const Pending& p) {
  if (p.known) return;  // a stale id in the ready queue is passed over
  auto s = sources_.find(p.source);
  if (s == sources_.end()) return;
  Source& source = s->second;
  const size_t before = source.size();
  (p.flight_sent ? source.flighted : source.fresh).erase(id);
  ResizedLocked(p.source, before);
  if (source.size() == 0 && !source.in_turn) sources_.erase(s);
}

void TlsAdmission::ResizedLocked(const std::string& key, size_t before) {
  auto s = sources_.find(key);
  const size_t after = s == sources_.end() ? 0 : s->second.size();
  if (after == before) return;
  if (before > 0) by_size_.erase({before, key});
  if (after > 0) by_size_.emplace(after, key);
}

bool TlsAdmission::EvictFromLocked(const std::string& key, bool flighted,
                                   Clock::time_point answered_by) {
  auto s = sources_.find(key);
  if (s == sources_.end()) return false;
  // At most a thread's worth of them are busy.
  for (uint64_t id : flighted ? s->second.flighted : s->second.fresh) {
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second.busy) continue;
    if (flighted && it->second.flight_at + kAnswerTime > answered_by) continue;
    CloseLocked(it);
    return true;
  }
  return false;
}

bool TlsAdmission::EvictLocked(bool for_known, Clock::time_point now) {
  // The unknown sources holding the most first: for any newcomer a few of
  // them, for a known one all; then their entries awaiting an answer, for
  // a newcomer that is not known only those whose answer is overdue.
  constexpr int kSourcesTried = 8;
  const Clock::time_point answered_by = for_known ? Clock::time_point::max() : now;
  for (int pass = 0; pass < 2; ++pass) {
    int tried = 0;
    for (auto it = by_size_.rbegin(); it != by_size_.rend(); ++it) {
      if (!for_known && ++tried > kSourcesTried) break;
      const std::string key = it->second;
      if (EvictFromLocked(key, /*flighted=*/pass == 1, answered_by)) return true;
    }
  }
  if (!for_known) return false;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (!it->second.busy) {
      CloseLocked(it);
      return true;
    }
  }
  return false;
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
  if (closed_for_budget_ + closed_for_deadline_ > 0) {
    if (!reported_ || now - last_report_ >= kClosedReportEvery) {
      *report = ReportLocked(now);
    } else {
      next = std::min(next, last_report_ + kClosedReportEvery);
    }
  }
  return next;
}

void TlsAdmission::CountClosedLocked(bool for_budget, Clock::time_point now,
                                     std::string* report) {
  ++(for_budget ? closed_for_budget_ : closed_for_deadline_);
  if (!reported_ || now - last_report_ >= kClosedReportEvery) {
    *report = ReportLocked(now);
  } else {
    WakeTimerLocked(last_report_ + kClosedReportEvery);
  }
}

std::string TlsAdmission::ReportLocked(Clock::time_point now) {
  const uint64_t total = closed_for_budget_ + closed_for_deadline_;
  std::string text = "Thrift server on " + options_.description + ": closed " +
                     std::to_string(total) + " pending TLS handshake(s)" +
                     (reported_ ? " in the last minute" : "") + ":";
  if (closed_for_budget_ > 0) {
    text += " " + std::to_string(closed_for_budget_) + " to admit newer connections (--" +
            options_.budget_flag + "=" + std::to_string(options_.max_pending) + ")";
  }
  if (closed_for_deadline_ > 0) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.limit).count();
    text += std::string(closed_for_budget_ > 0 ? "," : "") + " " +
            std::to_string(closed_for_deadline_) + " unfinished after " +
            std::to_string(seconds) + " s (--" + options_.limit_flag + ")";
  }
  closed_for_budget_ = 0;
  closed_for_deadline_ = 0;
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
