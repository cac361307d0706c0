// Load on a daemon's TLS port as a hostile peer makes it, and what it costs
// the daemon, for the tests of the daemons' servers:
// - ReopeningFlood: connections to 127.0.0.1 that each send the first byte
//   of a TLS record and nothing more, every one the daemon closes opened
//   again at once;
// - CallTimes and CallEverySecond: a call made every so often, count times
//   or for a while, with how many were answered and the slowest;
// - RawTlsClient: a mutual-TLS connection (the test kit's trusted client
//   certificate, TLS 1.2) that sends chosen bytes after its handshake and
//   sees whether a reply or the end of the connection comes back;
// - ReportingChild: a forked child that reports one value when it ends;
// - CpuSeconds, ResidentBytes and DescriptorCount of a process, from /proc;
// - PingHostAgent and PingBootAgent: one call of each daemon on a new
//   mutual-TLS connection, true when it is answered;
// - ClientHelloFlood: a child process that opens connections from
//   127.0.0.2-254 as fast as it can, sends a whole ClientHello on each and
//   keeps the last few hundred open, for a while (as root or another user);
// - ClientHelloFloodRow: a known client (it called once before from a
//   network namespace) calling once a second through such a flood, and a
//   first-time client from another namespace once it stopped;
// - HeldConnectionsGrowth: how much a daemon's resident memory grows while
//   thousands of connections that each sent the same bytes are held.
// Header-only: only the tests of the daemons' servers include it.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "BackupAgent.h"
#include "BootstrapService.h"
#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "testing/tls_fixture.h"
#include "utils/thrift/client.h"
#include "utils/thrift/ssl.h"
#include "vxa/tests/agent_process.h"

namespace load_test {

using Clock = std::chrono::steady_clock;

// A connected TCP socket to host:port (an IPv4 or IPv6 address), or -1.
inline int ConnectTcp(int port, const std::string& host = "127.0.0.1") {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&address);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(*in);
  } else if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(*in6);
  } else {
    return -1;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class ReopeningFlood {
 public:
  // Opens count connections before it returns (held() says how many were
  // made); a thread then reopens each one the daemon closes until the flood
  // is destroyed.
  ReopeningFlood(int port, int count) : port_(port) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; ++i) {
      if (Open()) ++held_;
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~ReopeningFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : open_) ::close(fd);
    ::close(epoll_);
  }
  ReopeningFlood(const ReopeningFlood&) = delete;
  ReopeningFlood& operator=(const ReopeningFlood&) = delete;

  int held() const { return held_; }
  uint64_t reopened() const { return reopened_; }

 private:
  bool Open() {
    const int fd = ConnectTcp(port_);
    if (fd < 0) return false;
    if (::send(fd, "\x16", 1, MSG_NOSIGNAL) != 1) {
      ::close(fd);
      return false;
    }
    struct epoll_event event {};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    open_.insert(fd);
    return true;
  }

  void Run() {
    struct epoll_event events[64];
    int missing = 0;  // closed ones that could not be opened again yet
    while (!stop_) {
      const int n = ::epoll_wait(epoll_, events, 64, 50);
      for (int i = 0; i < n; ++i) {
        // The daemon sends nothing before a handshake: any event is its close.
        const int fd = events[i].data.fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        open_.erase(fd);
        ++missing;
      }
      while (missing > 0 && !stop_ && Open()) {
        --missing;
        ++reopened_;
      }
    }
  }

  const int port_;
  int epoll_ = -1;
  int held_ = 0;
  std::set<int> open_;  // the thread's once it runs
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> reopened_{0};
  std::thread thread_;
};

struct CallRecord {
  int calls = 0;
  int answered = 0;
  std::chrono::milliseconds slowest{0};
  std::string missed;  // when each unanswered call was made, in seconds
};

// Calls call(i) count times, the i-th at start + i * every, while the time
// for it is before until; call returns whether it was answered.
inline CallRecord CallTimes(int count, std::chrono::milliseconds every,
                            const std::function<bool(int i)>& call,
                            Clock::time_point until = Clock::time_point::max()) {
  CallRecord record;
  const auto start = Clock::now();
  for (int i = 0; i < count && Clock::now() < until; ++i) {
    std::this_thread::sleep_until(start + i * every);
    const auto t0 = Clock::now();
    const bool ok = call(i);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    ++record.calls;
    if (ok) {
      ++record.answered;
      record.slowest = std::max(record.slowest, took);
    } else {
      record.missed += " " + std::to_string(i);
    }
  }
  return record;
}

// Calls call() at the start of every second for duration.
inline CallRecord CallEverySecond(std::chrono::seconds duration,
                                  const std::function<bool()>& call) {
  return CallTimes(std::numeric_limits<int>::max(), std::chrono::seconds(1),
                   [&](int) { return call(); }, Clock::now() + duration);
}

// utime + stime of pid in seconds; -1 when it cannot be read.
inline double CpuSeconds(pid_t pid) {
  std::string stat;
  if (!testing_kit::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", &stat)) return -1;
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state (3) ... utime (14) and stime (15).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// VmRSS of pid in bytes; -1 when it cannot be read.
inline int64_t ResidentBytes(pid_t pid) {
  const long long kib = testing_kit::ProcStatusKib(pid, "VmRSS");
  return kib < 0 ? -1 : kib * 1024;
}

// The descriptors pid holds; -1 when its /proc/<pid>/fd cannot be listed.
inline int DescriptorCount(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

class RawTlsClient {
 public:
  enum class Outcome { kReply, kClosed, kNothing };

  // Connects to host:port and completes the handshake; ok() says whether it
  // did.
  explicit RawTlsClient(int port, const std::string& host = "127.0.0.1") {
    const auto& tls = testing_kit::TlsFixture();
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_use_certificate_file(ctx_, tls.client_cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, tls.client_key.c_str(), SSL_FILETYPE_PEM);
    fd_ = ConnectTcp(port, host);
    if (fd_ < 0) return;
    struct timeval tv = {10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
    ERR_clear_error();
  }
  ~RawTlsClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  bool ok() const { return ok_; }

  bool Send(const std::string& bytes) {
    return ok_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                      static_cast<int>(bytes.size());
  }

  // Whether a reply (any byte) or the end of the connection comes within
  // timeout.
  Outcome Await(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (SSL_pending(ssl_) == 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        struct pollfd p = {fd_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return Outcome::kNothing;
      }
      char byte;
      const int n = SSL_read(ssl_, &byte, 1);
      if (n > 0) return Outcome::kReply;
      const int error = SSL_get_error(ssl_, n);
      ERR_clear_error();
      if (error != SSL_ERROR_WANT_READ) return Outcome::kClosed;
    }
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

// BackupAgent's ping on host_agent at host:port, each send and receive
// waiting at most io_timeout.
inline bool PingHostAgent(const std::string& host, int port, std::chrono::seconds io_timeout) {
  try {
    auto c = vxa_test::ConnectTo(host, port, "BackupAgent", io_timeout);
    vxa::BackupAgentClient client(c.protocol);
    vxa::PingResponse response;
    client.ping(response, vxa::PingRequest());
    return response.status.code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// BootstrapService's getApiVersion on boot_agent (framed, not multiplexed).
inline bool PingBootAgent(const std::string& host, int port, std::chrono::seconds io_timeout) {
  const auto& tls = testing_kit::TlsFixture();
  try {
    auto factory = utils::thrift::GetSSLClientFactory(utils::thrift::ThriftSSLParams(
        tls.client_key, tls.client_cert, tls.ca_cert, apache::thrift::transport::TLSv1_2));
    if (!factory) return false;
    utils::thrift::ThriftClientTimeoutParams t;
    t.conn_timeout = static_cast<int>(io_timeout.count());
    t.send_timeout = t.conn_timeout;
    t.recv_timeout = t.conn_timeout;
    t.max_recv_timeout = t.conn_timeout;
    auto transport = utils::thrift::NewTransport(factory->createSocket(host, port),
                                                 /*buffered=*/false, false, t, "boot_agent",
                                                 /*rethrow=*/true);
    vxa::BootstrapServiceClient client(utils::thrift::NewProtocol(transport));
    vxa::GetApiVersionResponse response;
    client.getApiVersion(response, vxa::GetApiVersionRequest());
    return response.api_version == 1;
  } catch (const std::exception&) {
    return false;
  }
}

// A forked child that hands its parent one value of T (plain bytes) when
// it ends. Start runs body in the child (system calls and memory made
// before the fork only) with every descriptor but its end of the pipe
// closed, so that none of the test's connections outlives the test's close
// of it, and exits 0 once it wrote what body returned. Wait reads that and
// reaps the child; destruction kills a child not reaped yet.
template <typename T>
class ReportingChild {
  static_assert(std::is_trivially_copyable<T>::value, "sent as its bytes");

 public:
  ReportingChild() = default;
  ~ReportingChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (read_end_ >= 0) ::close(read_end_);
  }
  ReportingChild(const ReportingChild&) = delete;
  ReportingChild& operator=(const ReportingChild&) = delete;

  // Forks once; body may end the child itself (_exit with another status).
  void Start(const std::function<T()>& body) {
    int out[2];
    if (pid_ > 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ != 0) {
      ::close(out[1]);
      read_end_ = out[0];
      if (pid_ < 0) {
        ::close(read_end_);
        read_end_ = -1;
      }
      return;
    }
    ::close(out[0]);
    if (out[1] > 3) ::close_range(3, static_cast<unsigned>(out[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(out[1]) + 1, ~0u, 0);
    const T value = body();
    (void)!::write(out[1], &value, sizeof(value));
    ::_exit(0);
  }
  bool started() const { return pid_ > 0; }
  // Waits for its end: true, with what it reported, when it exited 0.
  bool Wait(T* value) {
    if (pid_ <= 0 || reaped_) return false;
    const bool read = ::read(read_end_, value, sizeof(T)) == static_cast<ssize_t>(sizeof(T));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return read && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int read_end_ = -1;
  bool reaped_ = false;
};

class ClientHelloFlood {
 public:
  // Starts the child at once; it ends by itself after duration. uid and gid
  // other than 0: it runs as them.
  ClientHelloFlood(int port, std::chrono::seconds duration, uid_t uid = 0, gid_t gid = 0,
                   int kept_open = 512) {
    const std::string hello = testing_kit::ClientHelloRecord();
    std::vector<int> ring(static_cast<size_t>(std::max(1, kept_open)), -1);
    if (hello.empty()) return;
    child_.Start([&]() -> long {
      if (gid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0)) ::_exit(2);
      if (uid != 0 && ::setuid(uid) != 0) ::_exit(2);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const auto end = Clock::now() + duration;
      long made = 0;
      size_t slot = 0;
      for (uint32_t i = 0; Clock::now() < end; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        struct timeval tv = {0, 200 * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        const int one = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000002u + i % 253);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
            ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                static_cast<ssize_t>(hello.size())) {
          ++made;
        }
        if (ring[slot] >= 0) ::close(ring[slot]);
        ring[slot] = fd;
        slot = (slot + 1) % ring.size();
      }
      return made;
    });
  }

  bool started() const { return child_.started(); }
  // Waits for its end: the connections that sent their ClientHello, or -1.
  long Wait() {
    long made = -1;
    return child_.Wait(&made) ? made : -1;
  }

 private:
  ReportingChild<long> child_;
};

// The largest resident memory of pid from now until stop, sampled.
class PeakResident {
 public:
  explicit PeakResident(pid_t pid) : pid_(pid), baseline_(ResidentBytes(pid)), peak_(baseline_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const int64_t now = ResidentBytes(pid_);
        if (now > peak_) peak_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~PeakResident() { Stop(); }
  // The growth over the baseline at construction.
  int64_t Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
      const int64_t now = ResidentBytes(pid_);
      if (now > peak_) peak_ = now;
    }
    return peak_ - baseline_;
  }

 private:
  const pid_t pid_;
  const int64_t baseline_;
  std::atomic<int64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using PingFunction = std::function<bool(const std::string& host, int port, std::chrono::seconds)>;

struct FloodRow {
  std::string error;  // set when the row could not be run
  long flooded = 0;   // connections the flood made
  CallRecord known;   // the known client's calls during the flood
  bool first_time_answered = false;
  std::chrono::milliseconds first_time_took{0};
  int64_t growth = 0;  // resident bytes, the most over the start
};

// The daemon pid listens on every address at port. A client from known's
// namespace calls once (so its address is known), then once a second while
// a ClientHelloFlood (as uid:gid) runs for flood_for; once the flood ended
// a client from first_time's namespace calls for the first time.
inline FloodRow ClientHelloFloodRow(pid_t pid, int port, const testing_kit::VethNamespace& known,
                                    const testing_kit::VethNamespace& first_time,
                                    const PingFunction& ping, std::chrono::seconds flood_for,
                                    uid_t uid = 0, gid_t gid = 0) {
  FloodRow row;
  bool first = false;
  row.error = known.RunInside([&] { first = ping(known.host_address(), port, std::chrono::seconds(10)); });
  if (row.error.empty() && !first) row.error = "the known client's first call was not answered";
  if (!row.error.empty()) return row;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  PeakResident resident(pid);
  ClientHelloFlood flood(port, flood_for, uid, gid);
  if (!flood.started()) {
    row.error = "the flood did not start";
    return row;
  }
  // Give the flood a moment to fill the budget before the first call.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  row.error = known.RunInside([&] {
    row.known = CallEverySecond(flood_for - std::chrono::seconds(2), [&] {
      return ping(known.host_address(), port, std::chrono::seconds(5));
    });
  });
  row.flooded = flood.Wait();
  if (!row.error.empty()) return row;
  row.error = first_time.RunInside([&] {
    const auto start = Clock::now();
    row.first_time_answered = ping(first_time.host_address(), port, std::chrono::seconds(5));
    row.first_time_took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  });
  row.growth = resident.Stop();
  return row;
}

// Who a flood row's flood runs as: root, and an ordinary local user (the
// test users' kPlainUser).
struct FloodUser {
  const char* as;
  uid_t uid;
  gid_t gid;
};

inline std::vector<FloodUser> FloodUsers() {
  return {{"root", 0, 0},
          {testing_kit::kPlainUser, testing_kit::UidOf(testing_kit::kPlainUser),
           testing_kit::GidOf(testing_kit::kPlainUser)}};
}

// What a ClientHello flood row shows of a daemon whatever its service: the
// flood made enough connections to mean something, every call of the known
// client was answered within 5 s, the first-time client within 5 s once the
// flood ended, and resident memory grew by less than max_growth.
inline void ExpectFloodRowHeld(const FloodRow& row, int64_t max_growth) {
  EXPECT_GT(row.flooded, 1000) << "the flood made too few connections to show anything";
  EXPECT_GE(row.known.calls, 8);
  EXPECT_EQ(row.known.answered, row.known.calls) << "unanswered at seconds" << row.known.missed;
  EXPECT_LE(row.known.slowest, std::chrono::seconds(5));
  EXPECT_TRUE(row.first_time_answered);
  EXPECT_LE(row.first_time_took, std::chrono::seconds(5));
  EXPECT_LT(row.growth, max_growth) << row.growth / 1024 << " KiB";
}

// Opens count connections to 127.0.0.1:port that each send bytes and holds
// them all until the last was made and the daemon has had settle to take
// them in; the most pid's resident memory grew meanwhile.
inline int64_t HeldConnectionsGrowth(pid_t pid, int port, const std::string& bytes, int count,
                                     std::chrono::milliseconds settle = std::chrono::seconds(2)) {
  PeakResident resident(pid);
  std::vector<int> held;
  held.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int fd = ConnectTcp(port);
    if (fd < 0) continue;
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    held.push_back(fd);
  }
  std::this_thread::sleep_for(settle);
  const int64_t growth = resident.Stop();
  for (int fd : held) ::close(fd);
  return growth;
}

}  // namespace load_test
