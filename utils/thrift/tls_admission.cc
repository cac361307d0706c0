#include "utils/thrift/tls_admission.h"

#include <errno.h>
#include <openssl/err.h>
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
constexpr uint8_t kHandshakeRecord = 22;
// Largest TLS record body (TLSCiphertext: 2^14 + 2048).
constexpr uint32_t kMaxRecordBody = 16384 + 2048;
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

}  // namespace

TlsAdmission::TlsAdmission(const Options& options) : options_([&options] {
  Options o = options;
  o.max_pending = std::max(1, o.max_pending);
  o.threads = std::max(1, o.threads);
  return o;
}()) {
  ready_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  for (int i = 0; i < options_.threads; ++i) {
    auto worker = std::make_unique<Worker>();
    worker->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    worker->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (worker->epoll < 0 || worker->wake < 0) {
      CLOG(ERROR) << "Thrift server on " << options_.description
                  << ": cannot make a TLS handshake thread's descriptors: " << std::strerror(errno);
      if (worker->epoll >= 0) ::close(worker->epoll);
      if (worker->wake >= 0) ::close(worker->wake);
      continue;
    }
    struct epoll_event event {};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    ::epoll_ctl(worker->epoll, EPOLL_CTL_ADD, worker->wake, &event);
    workers_.push_back(std::move(worker));
  }
  for (size_t i = 0; i < workers_.size(); ++i) {
    workers_[i]->thread = std::thread([this, i] { Run(i); });
  }
}

TlsAdmission::~TlsAdmission() {
  Stop();
  for (auto& worker : workers_) {
    ::close(worker->epoll);
    ::close(worker->wake);
  }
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
    for (auto& worker : workers_) Signal(worker->wake);
  }
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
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
    if (pending_.size() >= static_cast<size_t>(options_.max_pending)) {
      // The oldest one no thread is stepping right now.
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->second.busy) continue;
        CloseLocked(it);
        CountClosedLocked(/*for_budget=*/true, now, &report);
        break;
      }
    }
    const uint64_t id = ++last_id_;
    Pending& p = pending_[id];
    p.fd = fd;
    p.deadline = options_.limit.count() > 0 ? now + options_.limit : Clock::time_point::max();
    p.address = address;
    p.length = length;
    p.worker = next_worker_++ % workers_.size();
    // Nothing wakes a thread before the record header is there.
    SetLowWater(fd, static_cast<int>(kRecordHeader));
    struct epoll_event event {};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = id;
    if (::epoll_ctl(workers_[p.worker]->epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
      CLOG(ERROR) << "Thrift server on " << options_.description
                  << ": cannot wait for a TLS handshake: " << std::strerror(errno);
      CloseLocked(pending_.find(id));
    } else {
      WakeTimerLocked(p.deadline);
    }
  }
  if (!report.empty()) CLOG(WARNING) << report;
}

bool TlsAdmission::Next(Admitted* out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (finished_.empty()) return false;
  *out = finished_.front();
  finished_.pop_front();
  if (finished_.empty()) Drain(ready_fd_);
  return true;
}

void TlsAdmission::Run(size_t index) {
  Worker& self = *workers_[index];
  const bool timer = index == 0;  // the first thread also closes expired ones
  struct epoll_event events[64];
  for (;;) {
    int timeout = -1;
    if (timer) {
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
    }
    const int n = ::epoll_wait(self.epoll, events, 64, timeout);
    if (n < 0 && errno != EINTR) {
      CLOG(ERROR) << "Thrift server on " << options_.description
                  << ": epoll_wait failed: " << std::strerror(errno);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeId) {
        Drain(self.wake);
        continue;
      }
      Handle(events[i].data.u64, events[i].events);
    }
  }
}

void TlsAdmission::Handle(uint64_t id, uint32_t events) {
  Pending* p = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second.busy) return;  // closed meanwhile
    it->second.busy = true;
    p = &it->second;
  }
  std::string why;
  const bool hung_up = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  const Step step = Advance(p, hung_up, &why);
  if (step == Step::kFailed) LogFailure(*p, why);
  std::string report;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(id);  // busy entries are never closed by others
    p->busy = false;
    const Clock::time_point now = Clock::now();
    if (stopping_ || step == Step::kFailed || step == Step::kPeerGone) {
      CloseLocked(it);
    } else if (step == Step::kDone) {
      ::epoll_ctl(workers_[p->worker]->epoll, EPOLL_CTL_DEL, p->fd, nullptr);
      finished_.push_back(Admitted{p->fd, p->ssl, p->address, p->length});
      pending_.erase(it);
      Signal(ready_fd_);
    } else if (p->deadline <= now) {
      CloseLocked(it);
      CountClosedLocked(/*for_budget=*/false, now, &report);
    } else {
      struct epoll_event event {};
      event.events = (step == Step::kWantWrite ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
      event.data.u64 = id;
      if (::epoll_ctl(workers_[p->worker]->epoll, EPOLL_CTL_MOD, p->fd, &event) != 0) {
        CloseLocked(it);
      }
    }
  }
  if (!report.empty()) CLOG(WARNING) << report;
}

TlsAdmission::Step TlsAdmission::Advance(Pending* p, bool hung_up, std::string* why) {
  if (p->ssl == nullptr) {
    // The first record must be a whole handshake record before OpenSSL sees
    // any of it.
    uint8_t head[kRecordHeader];
    const ssize_t got = ::recv(p->fd, head, sizeof(head), MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) return Step::kPeerGone;
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Step::kWantRead;
      *why = std::strerror(errno);
      return Step::kFailed;
    }
    if (head[0] != kHandshakeRecord || (got > 1 && head[1] != 3)) {
      *why = "not a TLS handshake";
      return Step::kFailed;
    }
    // A peer that stopped sending before its first record was whole never
    // sends the rest.
    if (static_cast<size_t>(got) < kRecordHeader) return hung_up ? Step::kPeerGone : Step::kWantRead;
    const uint32_t body = (static_cast<uint32_t>(head[3]) << 8) | head[4];
    if (body == 0 || body > kMaxRecordBody) {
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
      if (hung_up) return Step::kPeerGone;
      SetLowWater(p->fd, whole);
      return Step::kWantRead;
    }
    SetLowWater(p->fd, 1);
    p->ssl = SSL_new(options_.ctx);
    if (p->ssl == nullptr) {
      *why = SslFailure(SSL_ERROR_SSL, 0);
      return Step::kFailed;
    }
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
  if (it->second.ssl != nullptr) SSL_free(it->second.ssl);
  ::close(it->second.fd);  // also leaves its thread's epoll set
  pending_.erase(it);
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
  if (when >= timer_wakes_at_ || workers_.empty()) return;
  timer_wakes_at_ = when;
  Signal(workers_[0]->wake);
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
