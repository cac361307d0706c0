#include "inject/tests/inject_test_kit.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "utils/child_setup.h"

namespace inject_test {
namespace {

constexpr size_t kMaxTransfer = 64 << 20;

// Handles the fake server gave out (from 9 up), to its own descriptors;
// shared by all connections, as a node's handles are.
std::mutex g_handles_mu;
std::map<int, int> g_handles;
int g_next_handle = 9;

// The descriptor of handle, or -1 with EBADF.
int Owned(int handle) {
  std::lock_guard<std::mutex> l(g_handles_mu);
  auto it = g_handles.find(handle);
  if (it == g_handles.end()) {
    errno = EBADF;
    return -1;
  }
  return it->second;
}

template <typename T>
T At(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

template <typename T>
void PutAt(char* p, T v) {
  std::memcpy(p, &v, sizeof(v));
}

bool SendAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void StatReply(int rc, const struct stat& st, char* out) {
  std::memset(out, 0, 88);
  PutAt<int32_t>(out + 0, static_cast<int32_t>(st.st_dev));
  PutAt<int32_t>(out + 4, static_cast<int32_t>(st.st_ino));
  PutAt<uint32_t>(out + 8, st.st_mode);
  PutAt<int32_t>(out + 12, static_cast<int32_t>(st.st_nlink));
  PutAt<uint32_t>(out + 16, st.st_uid);
  PutAt<uint32_t>(out + 20, st.st_gid);
  PutAt<int32_t>(out + 24, static_cast<int32_t>(st.st_rdev));
  PutAt<int64_t>(out + 32, st.st_size);
  PutAt<int32_t>(out + 40, static_cast<int32_t>(st.st_blksize));
  PutAt<int64_t>(out + 48, st.st_blocks);
  PutAt<int64_t>(out + 56, st.st_atim.tv_sec);
  PutAt<int64_t>(out + 64, st.st_mtim.tv_sec);
  PutAt<int64_t>(out + 72, st.st_ctim.tv_sec);
  PutAt<int32_t>(out + 80, rc == 0 ? 0 : errno);
}

void StatfsReply(int rc, const struct statfs& sf, char* out) {
  std::memset(out, 0, 64);
  PutAt<int32_t>(out + 0, static_cast<int32_t>(sf.f_type));
  PutAt<int32_t>(out + 4, static_cast<int32_t>(sf.f_bsize));
  PutAt<int64_t>(out + 8, static_cast<int64_t>(sf.f_blocks));
  PutAt<int64_t>(out + 16, static_cast<int64_t>(sf.f_bfree));
  PutAt<int64_t>(out + 24, static_cast<int64_t>(sf.f_bavail));
  PutAt<int32_t>(out + 32, static_cast<int32_t>(sf.f_files));
  PutAt<int32_t>(out + 36, static_cast<int32_t>(sf.f_ffree));
  PutAt<int32_t>(out + 48, static_cast<int32_t>(sf.f_namelen));
  PutAt<int32_t>(out + 52, static_cast<int32_t>(sf.f_frsize));
  PutAt<int32_t>(out + 60, rc == 0 ? 0 : errno);
}

}  // namespace

FakeIngestServer::FakeIngestServer(std::string root) : root_(std::move(root)) {
  ::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("fake ingest server cannot listen");
  }
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

FakeIngestServer::~FakeIngestServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  std::vector<Conn*> conns;
  {
    std::lock_guard<std::mutex> l(mu_);
    conns.swap(conns_);
  }
  for (Conn* c : conns) {
    ::shutdown(c->fd, SHUT_RDWR);
    c->thread.join();
    ::close(c->fd);
    delete c;
  }
  std::lock_guard<std::mutex> l(g_handles_mu);
  for (const auto& h : g_handles) ::close(h.second);
  g_handles.clear();
  g_next_handle = 9;
}

void FakeIngestServer::AcceptLoop() {
  while (true) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto* c = new Conn;
    c->fd = fd;
    std::lock_guard<std::mutex> l(mu_);
    conns_.push_back(c);
    c->thread = std::thread([this, c] { Serve(c); });
  }
}

bool FakeIngestServer::Recv(Conn* conn, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  size_t left = n;
  while (left > 0) {
    const ssize_t r = ::recv(conn->fd, p, left, MSG_WAITALL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    left -= static_cast<size_t>(r);
  }
  if (recording_) {
    std::lock_guard<std::mutex> l(mu_);
    conn->bytes.append(static_cast<char*>(buf), n);
  }
  return true;
}

void FakeIngestServer::Serve(Conn* c) {
  uint32_t len = 0;
  if (!Recv(c, &len, 4) || len > 4096) return;
  std::string address(len, '\0');
  if (len > 0 && !Recv(c, &address[0], len)) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    c->preamble = address;
    c->preamble_size = 4 + len;
  }
  // Handles of this connection alone, when it numbers its own.
  const bool per_connection = per_connection_;
  std::map<int, int> own_handles;
  int next_own = 9;
  struct CloseOwn {
    std::map<int, int>* handles;
    ~CloseOwn() {
      for (const auto& h : *handles) ::close(h.second);
    }
  } close_own{&own_handles};
  auto owned = [&](int handle) {
    if (!per_connection) return Owned(handle);
    auto it = own_handles.find(handle);
    if (it == own_handles.end()) {
      errno = EBADF;
      return -1;
    }
    return it->second;
  };
  auto add_handle = [&](int fd) {
    if (per_connection) {
      own_handles[next_own] = fd;
      return next_own++;
    }
    std::lock_guard<std::mutex> l(g_handles_mu);
    g_handles[g_next_handle] = fd;
    return g_next_handle++;
  };
  // The error of closing handle.
  auto close_handle = [&](int handle) {
    std::unique_lock<std::mutex> l(g_handles_mu, std::defer_lock);
    if (!per_connection) l.lock();
    std::map<int, int>& handles = per_connection ? own_handles : g_handles;
    auto it = handles.find(handle);
    if (it == handles.end()) return EBADF;
    const int err = ::close(it->second) == 0 ? 0 : errno;
    handles.erase(it);
    return err;
  };
  std::string data;
  auto recv_path = [&](std::string* path) {
    uint32_t n = 0;
    if (!Recv(c, &n, 4) || n > 4096) return false;
    path->assign(n, '\0');
    return n == 0 || Recv(c, &(*path)[0], n);
  };
  while (true) {
    uint8_t op;
    if (!Recv(c, &op, 1)) return;
    if (const int delay = request_delay_ms_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    char reply[88];
    size_t reply_size = 0;
    switch (op) {
      case 0: {
        char h[12];
        if (!Recv(c, h, 12)) return;
        std::string path(At<uint32_t>(h), '\0');
        if (path.size() > 4096 || (!path.empty() && !Recv(c, &path[0], path.size()))) return;
        const int fd = ::open((root_ + path).c_str(), At<int32_t>(h + 4) | O_CLOEXEC,
                              static_cast<mode_t>(At<int32_t>(h + 8)));
        const int error = fd >= 0 ? 0 : errno;
        if (const int delay = open_delay_ms_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
        PutAt<int32_t>(reply, -1);
        PutAt<int32_t>(reply + 4, error);
        if (fd >= 0) PutAt<int32_t>(reply, add_handle(fd));
        reply_size = 8;
        break;
      }
      case 1: {
        int32_t h;
        if (!Recv(c, &h, 4)) return;
        PutAt<int32_t>(reply, close_handle(h));
        reply_size = 4;
        break;
      }
      case 2:
      case 3: {
        int32_t h;
        if (!Recv(c, &h, 4)) return;
        if (op == 2) {
          struct stat st {};
          const int fd = owned(h);
          const int rc = fd >= 0 ? ::fstat(fd, &st) : -1;
          StatReply(rc, st, reply);
          reply_size = 88;
        } else {
          struct statfs sf {};
          const int fd = owned(h);
          const int rc = fd >= 0 ? ::fstatfs(fd, &sf) : -1;
          StatfsReply(rc, sf, reply);
          reply_size = 64;
        }
        break;
      }
      case 4: {
        char h[16];
        if (!Recv(c, h, 16)) return;
        const int fd = owned(At<int32_t>(h));
        const int rc = fd >= 0 ? ::ftruncate(fd, At<int64_t>(h + 8)) : -1;
        PutAt<int32_t>(reply, rc == 0 ? 0 : errno);
        reply_size = 4;
        break;
      }
      case 5:
      case 6: {
        char h[24];
        if (!Recv(c, h, 24)) return;
        const int fd = owned(At<int32_t>(h));
        const int64_t offset = At<int64_t>(h + 8);
        const uint64_t count = At<uint64_t>(h + 16);
        if (count > kMaxTransfer) return;
        data.resize(count);
        if (op == 6 && count > 0 && !Recv(c, &data[0], count)) return;
        errno = EBADF;
        ssize_t n = -1;
        if (fd >= 0) {
          n = op == 5 ? ::pread(fd, &data[0], count, offset)
                      : ::pwrite(fd, data.data(), count, offset);
        }
        const int err = n >= 0 ? 0 : errno;
        std::memset(reply, 0, 16);
        PutAt<int32_t>(reply, err);
        if (op == 5) {
          const ReadFault fault = fault_.exchange(ReadFault::kNone);
          if (fault == ReadFault::kCutShort) {
            SendAll(c->fd, reply, 8);
            ::shutdown(c->fd, SHUT_RDWR);
            return;
          }
          if (fault == ReadFault::kNegative) n = -5;
          if (fault == ReadFault::kFailed) {
            n = -1;
            PutAt<int32_t>(reply, EIO);
          }
          if (fault == ReadFault::kTooMany) {
            n = static_cast<ssize_t>(count) + 16;
            data.assign(static_cast<size_t>(n), 'X');
          }
        }
        PutAt<int64_t>(reply + 8, n);
        if (!SendAll(c->fd, reply, 16)) return;
        if (op == 5 && n > 0 && !SendAll(c->fd, data.data(), static_cast<size_t>(n))) return;
        continue;
      }
      case 7:
      case 8:
      case 9: {
        std::string path;
        if (!recv_path(&path)) return;
        const std::string local = root_ + path;
        if (op == 7) {
          PutAt<int32_t>(reply, ::unlink(local.c_str()) == 0 ? 0 : errno);
          reply_size = 4;
        } else if (op == 8) {
          struct stat st {};
          StatReply(::stat(local.c_str(), &st), st, reply);
          reply_size = 88;
        } else {
          struct statfs sf {};
          StatfsReply(::statfs(local.c_str(), &sf), sf, reply);
          reply_size = 64;
        }
        break;
      }
      default:
        continue;  // like the ingest server: the next byte is a new code
    }
    if (!SendAll(c->fd, reply, reply_size)) return;
  }
}

std::vector<std::string> FakeIngestServer::Received() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (Conn* c : conns_) out.push_back(c->bytes);
  return out;
}

std::string FakeIngestServer::Requests() {
  std::lock_guard<std::mutex> l(mu_);
  std::string out;
  for (Conn* c : conns_) out += c->bytes.substr(std::min(c->preamble_size, c->bytes.size()));
  return out;
}

std::vector<std::string> FakeIngestServer::Preambles() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (Conn* c : conns_) out.push_back(c->preamble);
  return out;
}

int FakeIngestServer::connections() {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(conns_.size());
}

std::vector<Request> ParseRequests(const std::string& bytes, bool* whole) {
  std::vector<Request> out;
  *whole = false;
  size_t at = 0;
  auto take = [&](void* v, size_t n) {
    if (at + n > bytes.size()) return false;
    std::memcpy(v, bytes.data() + at, n);
    at += n;
    return true;
  };
  auto take_path = [&](uint32_t n, std::string* path) {
    if (at + n > bytes.size()) return false;
    path->assign(bytes, at, n);
    at += n;
    return true;
  };
  uint32_t preamble = 0;
  if (!take(&preamble, 4) || at + preamble > bytes.size()) return out;
  at += preamble;
  while (at < bytes.size()) {
    Request r;
    char h[24];
    uint32_t n = 0;
    if (!take(&r.op, 1)) return out;
    switch (r.op) {
      case 0:
        if (!take(h, 12)) return out;
        r.flags = At<int32_t>(h + 4);
        if (!take_path(At<uint32_t>(h), &r.path)) return out;
        break;
      case 1:
      case 2:
      case 3:
        if (!take(&r.handle, 4)) return out;
        break;
      case 4:
        if (!take(h, 16)) return out;
        r.handle = At<int32_t>(h);
        r.offset = At<int64_t>(h + 8);
        break;
      case 5:
      case 6:
        if (!take(h, 24)) return out;
        r.handle = At<int32_t>(h);
        r.offset = At<int64_t>(h + 8);
        r.count = At<uint64_t>(h + 16);
        if (r.op == 6) {
          if (r.count > bytes.size() - at) return out;
          r.data_fnv = FnvHex(bytes.substr(at, r.count));
          at += r.count;
        }
        break;
      case 7:
      case 8:
      case 9:
        if (!take(&n, 4) || !take_path(n, &r.path)) return out;
        break;
      default:
        return out;
    }
    out.push_back(std::move(r));
  }
  *whole = true;
  return out;
}

ProbeResult RunProbe(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return RunProgram(INJECT_PROBE_PATH, INJECT_LIBRARY_PATH, args, env);
}

ProbeResult RunProgram(const std::string& program, const std::string& library,
                       const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> envs = {"PATH=/usr/bin:/bin", "LD_PRELOAD=" + library};
  // The sanitizer runtime is not first in the library order when the
  // library is preloaded; it still works.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const size_t asan_at = envs.size();
  envs.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                 (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0");
  if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) {
    envs.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
  }
  for (const std::string& e : env) {
    if (e.rfind("ASAN_OPTIONS=", 0) == 0) {
      envs[asan_at] += ":" + e.substr(13);
    } else {
      envs.push_back(e);
    }
  }
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(&e[0]);
  cenv.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    utils::PrepareChildForExec();
    ::execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ProbeResult result;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_pipes = 2;
  while (open_pipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      result.err += "\n[probe killed after the time-out]";
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
        continue;
      }
      (i == 0 ? text : result.err).append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) result.lines.push_back(line);
  return result;
}

std::string PatternBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t k = 0; k < n; ++k) out[k] = static_cast<char>((k * 7 + (k >> 12)) & 0xff);
  return out;
}

std::string FnvHex(const std::string& data) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char ch : data) h = (h ^ ch) * 1099511628211ULL;
  char buf[17];
  std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string Hex(const std::string& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : data) {
    out.push_back(digits[ch >> 4]);
    out.push_back(digits[ch & 15]);
  }
  return out;
}

}  // namespace inject_test
