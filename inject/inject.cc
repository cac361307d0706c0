// inject: a library loaded with LD_PRELOAD that carries out a process's file
// calls under a source prefix on the ingest server of host_agent, over one
// loopback TCP connection.
//
// Configuration, read from the environment:
//   VLM_INJECT_SRC_PATH       paths that begin with it (byte by byte, no
//                             normalisation) are redirected; unset: nothing
//                             is redirected, empty: every path is.
//   VLM_INJECT_DEST_PATH      replaces the source prefix (unset: empty).
//   VLM_INJECT_VXA_PORT       the ingest server's port on 127.0.0.1.
//   VLM_INJECT_CHANNEL_IP_MAP "channel:address" elements joined by ",".
//   VLM_INJECT_IP_ADDR        the address when no element names the channel.
//
// Replaced functions: open64, __xstat64, __lxstat64, statfs, unlink (by
// path); __fxstat64, fstatfs, ftruncate64, read, pread64, write, pwrite64,
// close, fsync, fcntl (F_DUPFD, F_DUPFD_CLOEXEC), ioctl, lseek, lseek64,
// dup, dup2 and dup3 (by descriptor). No other name is replaced: everything
// else, and every call that is not redirected, goes on to the next
// definition of the same name (dlsym(RTLD_NEXT), looked up per call).
//
// A redirected open returns a placeholder: a memfd sealed against writes
// and size changes, which keeps the number reserved. The library maps it to
// the server's handle and to the file position, which read, write and lseek
// use and advance. Copies made through F_DUPFD, F_DUPFD_CLOEXEC, dup, dup2
// and dup3 share both; a dup2 or dup3 onto a placeholder closes that one
// first, and the server's close is sent when the last copy closes. fsync
// answers 0 at once, ioctl fails with ENOTTY.
//
// Placeholders are told by their inode, checked (fstat) on every call: a
// number closed behind the library's back (close_range, fclose of an fdopen
// stream) and reused for another file is that file's, and its stale entry is
// dropped (the server's close sent when it was the last copy). Calls the
// library does not replace reach the memfd itself: writes (writev, stdio
// through fdopen) fail with EPERM, reads see end of file. Nothing is lost
// while reported as done.
//
// Wire format (host byte order, natural alignment, zero padding): the
// connection starts with a u32 length and the cluster node's address; each
// call is one operation-code byte, a fixed header, a path or data, and one
// fixed-size reply (for a read followed by its data). Reply errors are errno
// values handed to the caller.
//
// The connection is made at the first redirected call; its address comes
// from the channel (the directory name of the destination path of the most
// recent redirected open) at that moment. A reply that breaks the protocol
// (cut short, or a read or write count above the request or below 0 other
// than the server's -1 with an error) fails the call with EIO and drops the
// connection; a failed send or receive drops it too, with its errno. The
// next redirected call connects again and names the same address.
//
// Fork: a fork waits for an exchange in progress. The child lets go of the
// parent's connection without sending anything on it and connects anew at
// its first redirected call. Its placeholders stay, marked inherited: the
// first call that needs the server re-opens the file on the child's own
// connection by the destination path and the open's flags (less O_CREAT,
// O_EXCL and O_TRUNC), at the position the file had at the fork; from then
// on parent and child move their positions apart. Closing an inherited
// placeholder that was never re-opened sends nothing. The parent's state is
// untouched.
//
// Thread safety: one mutex covers every exchange and the descriptor map.
// Calls on descriptors the library does not own never take it. All state is
// constant-initialised or made on first use, so the functions work before
// the library's own initialisers run, and none is destroyed at exit.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <new>
#include <string>

#define INJECT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* ip_address_key = "VLM_INJECT_IP_ADDR";
constexpr const char* channel_ip_map_key = "VLM_INJECT_CHANNEL_IP_MAP";
constexpr const char* vxa_port_key = "VLM_INJECT_VXA_PORT";
constexpr const char* src_path_key = "VLM_INJECT_SRC_PATH";
constexpr const char* dest_path_key = "VLM_INJECT_DEST_PATH";
constexpr char map_delim = ',';
constexpr char element_delim = ':';
constexpr char path_delim = '/';

enum Op : uint8_t {
  kOpen = 0,
  kClose = 1,
  kFstat = 2,
  kFstatfs = 3,
  kFtruncate = 4,
  kRead = 5,
  kWrite = 6,
  kUnlink = 7,
  kStat = 8,
  kStatfs = 9,
};

constexpr size_t kStatReplySize = 88;
constexpr size_t kStatfsReplySize = 64;
// The most one read or write moves, as for the kernel's own calls.
constexpr size_t kMaxTransfer = 0x7ffff000;

// One redirected open, shared by the placeholders copied from it.
struct RemoteFile {
  int32_t remote;
  int64_t position;
  int refs;
  // The placeholder's inode: what a reused number cannot fake.
  dev_t dev;
  ino_t ino;
  // What a forked child re-opens the file by.
  std::string path;
  int flags;
  // In a forked child until re-opened: remote is the parent's handle.
  bool inherited;
};

// State made on first use, under g_mu.
struct State {
  std::map<int, RemoteFile*> global_fd_map;
  std::string current_channel;
  std::string address;  // sent in the first preamble, reused on reconnects
  bool have_address = false;
};

pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
State* g_state = nullptr;
int clientSocket = -1;
bool opened = false;

// Lock-free test of "maybe a placeholder": one bit per descriptor below
// kBitmapFds, a count for the ones above. Written under g_mu.
constexpr int kBitmapFds = 1 << 16;
std::atomic<uint64_t> g_bits[kBitmapFds / 64];
std::atomic<int> g_high_fds{0};

bool MaybePlaceholder(int fd) {
  if (fd < 0) return false;
  if (fd >= kBitmapFds) return g_high_fds.load(std::memory_order_acquire) > 0;
  return (g_bits[fd / 64].load(std::memory_order_acquire) >> (fd % 64)) & 1;
}

void MarkPlaceholder(int fd, bool on) {
  if (fd >= kBitmapFds) {
    g_high_fds.fetch_add(on ? 1 : -1, std::memory_order_acq_rel);
    return;
  }
  const uint64_t bit = uint64_t{1} << (fd % 64);
  if (on) {
    g_bits[fd / 64].fetch_or(bit, std::memory_order_acq_rel);
  } else {
    g_bits[fd / 64].fetch_and(~bit, std::memory_order_acq_rel);
  }
}

// Fork: the prepare handler holds the mutex across the fork, so no exchange
// is cut in half and the child never inherits it locked by a thread it does
// not have. The child drops its reference to the parent's connection (a
// plain close of its copy sends nothing to the server) and marks every open
// as inherited. No allocation and no lookups run in the child's handler.
void PrepareFork() { pthread_mutex_lock(&g_mu); }

void ParentAfterFork() { pthread_mutex_unlock(&g_mu); }

void ChildAfterFork() {
  if (clientSocket >= 0) syscall(SYS_close, clientSocket);
  clientSocket = -1;
  opened = false;
  if (g_state != nullptr) {
    for (auto& entry : g_state->global_fd_map) entry.second->inherited = true;
  }
  pthread_mutex_unlock(&g_mu);
}

pthread_once_t g_fork_handlers_once = PTHREAD_ONCE_INIT;

void RegisterForkHandlers() { pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork); }

class Lock {
 public:
  Lock() {
    // Registered before the mutex is first taken: no fork copies it held.
    pthread_once(&g_fork_handlers_once, RegisterForkHandlers);
    pthread_mutex_lock(&g_mu);
  }
  ~Lock() {
    const int saved = errno;
    pthread_mutex_unlock(&g_mu);
    errno = saved;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

State& St() {
  if (g_state == nullptr) g_state = new State;
  return *g_state;
}

// The next definition of name after this library, or null with ENOSYS.
template <typename F>
F Next(const char* name) {
  F f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  if (f == nullptr) errno = ENOSYS;
  return f;
}

using CloseFn = int (*)(int);
using OpenFn = int (*)(const char*, int, ...);

int RealClose(int fd) {
  CloseFn f = Next<CloseFn>("close");
  return f != nullptr ? f(fd) : -1;
}

void CloseKeepingErrno(int fd) {
  const int saved = errno;
  RealClose(fd);
  errno = saved;
}

// The entry recorded for fd, whether or not fd still is its placeholder.
RemoteFile* Recorded(int fd) {
  if (g_state == nullptr) return nullptr;
  auto it = g_state->global_fd_map.find(fd);
  return it == g_state->global_fd_map.end() ? nullptr : it->second;
}

// The identity of fd's open file, by the kernel's own fstat (the library's
// replaced functions are not called from inside it).
bool InodeOf(int fd, dev_t* dev, ino_t* ino) {
  struct stat st;
  if (syscall(SYS_fstat, fd, &st) != 0) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

// True when fd is still the placeholder file was entered with.
bool StillPlaceholder(int fd, const RemoteFile* file) {
  const int saved = errno;
  dev_t dev;
  ino_t ino;
  const bool same = InodeOf(fd, &dev, &ino) && dev == file->dev && ino == file->ino;
  errno = saved;
  return same;
}

// ---- Paths, channel and address ----

// True when path is redirected; *dest is then the destination path.
bool Redirected(const char* path, std::string* dest) {
  const char* src = getenv(src_path_key);
  if (src == nullptr || path == nullptr) return false;
  const size_t n = strlen(src);
  if (strncmp(path, src, n) != 0) return false;
  const char* d = getenv(dest_path_key);
  dest->assign(d != nullptr ? d : "");
  dest->append(path + n);
  return true;
}

// The directory name that holds the destination path's last component.
std::string ChannelOf(const std::string& path) {
  const size_t last = path.rfind(path_delim);
  if (last == std::string::npos) return path;
  if (last == 0) return path.substr(1);
  const size_t before = path.rfind(path_delim, last - 1);
  if (before == std::string::npos) return path.substr(0, last);
  return path.substr(before + 1, last - before - 1);
}

// The address of the first map element naming channel (text after its
// first ':'), else VLM_INJECT_IP_ADDR.
bool get_ip_address_from_map_el(const std::string& element, const std::string& channel,
                                std::string* address) {
  const size_t colon = element.find(element_delim);
  if (colon == std::string::npos) return false;
  if (element.compare(0, colon, channel) != 0) return false;
  *address = element.substr(colon + 1);
  return true;
}

std::string ChooseAddress(const std::string& channel) {
  const char* map = getenv(channel_ip_map_key);
  if (map != nullptr) {
    const std::string all(map);
    size_t start = 0;
    while (true) {
      const size_t end = all.find(map_delim, start);
      const std::string element =
          all.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::string address;
      if (get_ip_address_from_map_el(element, channel, &address)) return address;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  const char* ip = getenv(ip_address_key);
  return ip != nullptr ? ip : "";
}

// ---- Connection ----

void Drop() {
  if (clientSocket >= 0) CloseKeepingErrno(clientSocket);
  clientSocket = -1;
  opened = false;
}

// Sends every byte of iov; false (connection dropped, errno set) on failure.
bool SendAll(iovec* iov, int count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(clientSocket, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      Drop();
      return false;
    }
    while (count > 0 && static_cast<size_t>(n) >= iov->iov_len) {
      n -= static_cast<ssize_t>(iov->iov_len);
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + n;
      iov->iov_len -= static_cast<size_t>(n);
    }
  }
  return true;
}

// Receives exactly len bytes; a reply cut short fails with EIO. Either
// failure drops the connection.
bool RecvAll(void* buf, size_t len) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    const ssize_t n = recv(clientSocket, p, len, MSG_WAITALL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      Drop();
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Connects and sends the preamble unless connected; 0, or -1 with errno.
int init() {
  if (opened) return 0;
  if (clientSocket >= 0) Drop();
  clientSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (clientSocket < 0) return -1;
  const int one = 1;
  setsockopt(clientSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const char* port = getenv(vxa_port_key);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(atoi(port != nullptr ? port : "")));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(clientSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    Drop();
    return -1;
  }
  State& st = St();
  const std::string address = st.have_address ? st.address : ChooseAddress(st.current_channel);
  uint32_t length = static_cast<uint32_t>(address.size());
  iovec iov[2] = {{&length, sizeof(length)},
                  {const_cast<char*>(address.data()), address.size()}};
  if (!SendAll(iov, 2)) return -1;
  st.address = address;
  st.have_address = true;
  opened = true;
  return 0;
}

// One request: the code byte, header and payload in one send.
bool SendRequest(Op op, const void* header, size_t header_len, const void* payload,
                 size_t payload_len) {
  unsigned char head[1 + 24];
  head[0] = op;
  memcpy(head + 1, header, header_len);
  iovec iov[2] = {{head, 1 + header_len}, {const_cast<void*>(payload), payload_len}};
  return SendAll(iov, payload_len > 0 ? 2 : 1);
}

template <typename T>
void Put(unsigned char* at, T value) {
  memcpy(at, &value, sizeof(value));
}

template <typename T>
T Get(const unsigned char* at) {
  T value;
  memcpy(&value, at, sizeof(value));
  return value;
}

bool SendPath(Op op, const std::string& path) {
  unsigned char header[4];
  Put<uint32_t>(header, static_cast<uint32_t>(path.size()));
  return SendRequest(op, header, sizeof(header), path.data(), path.size());
}

bool SendHandle(Op op, int32_t remote) {
  unsigned char header[4];
  Put<int32_t>(header, remote);
  return SendRequest(op, header, sizeof(header), nullptr, 0);
}

// Read (op 5) or write (op 6) of count bytes at offset. Returns the reply's
// count with errno set to its error number, or -1 with errno on failure.
ssize_t Transfer(Op op, int32_t remote, int64_t offset, void* buf, size_t count) {
  if (init() != 0) return -1;
  if (count > kMaxTransfer) count = kMaxTransfer;
  unsigned char header[24] = {};
  Put<int32_t>(header, remote);
  Put<int64_t>(header + 8, offset);
  Put<uint64_t>(header + 16, count);
  if (!SendRequest(op, header, sizeof(header), buf, op == kWrite ? count : 0)) return -1;
  unsigned char reply[16];
  if (!RecvAll(reply, sizeof(reply))) return -1;
  const int32_t error = Get<int32_t>(reply);
  const int64_t n = Get<int64_t>(reply + 8);
  if (n == -1 && error != 0) {
    // The server's answer for a failed call: nothing follows.
    errno = error;
    return -1;
  }
  if (n < 0 || static_cast<uint64_t>(n) > count) {
    Drop();
    errno = EIO;
    return -1;
  }
  if (op == kRead && n > 0 && !RecvAll(buf, static_cast<size_t>(n))) return -1;
  errno = error;
  return static_cast<ssize_t>(n);
}

void populate_stat(const unsigned char* r, struct stat64* buf) {
  buf->st_dev = static_cast<dev_t>(static_cast<int64_t>(Get<int32_t>(r + 0)));
  buf->st_ino = static_cast<ino64_t>(static_cast<int64_t>(Get<int32_t>(r + 4)));
  buf->st_mode = Get<uint32_t>(r + 8);
  buf->st_nlink = static_cast<nlink_t>(static_cast<int64_t>(Get<int32_t>(r + 12)));
  buf->st_uid = Get<uint32_t>(r + 16);
  buf->st_gid = Get<uint32_t>(r + 20);
  buf->st_rdev = static_cast<dev_t>(static_cast<int64_t>(Get<int32_t>(r + 24)));
  buf->st_size = Get<int64_t>(r + 32);
  buf->st_blksize = Get<int32_t>(r + 40);
  buf->st_blocks = Get<int64_t>(r + 48);
  buf->st_atim.tv_sec = Get<int64_t>(r + 56);
  buf->st_mtim.tv_sec = Get<int64_t>(r + 64);
  buf->st_ctim.tv_sec = Get<int64_t>(r + 72);
}

void populate_statfs(const unsigned char* r, struct statfs* buf) {
  buf->f_type = 0;
  buf->f_bsize = Get<int32_t>(r + 4);
  buf->f_blocks = static_cast<fsblkcnt_t>(Get<int64_t>(r + 8));
  buf->f_bfree = static_cast<fsblkcnt_t>(Get<int64_t>(r + 16));
  buf->f_bavail = static_cast<fsblkcnt_t>(Get<int64_t>(r + 24));
  buf->f_files = static_cast<fsfilcnt_t>(static_cast<int64_t>(Get<int32_t>(r + 32)));
  buf->f_ffree = static_cast<fsfilcnt_t>(static_cast<int64_t>(Get<int32_t>(r + 36)));
  buf->f_namelen = Get<int32_t>(r + 48);
  buf->f_frsize = 4096;
}

// Exchanges a stat (op 8, by path) or fstat (op 2, by handle).
int StatExchange(Op op, const std::string* path, int32_t remote, struct stat64* buf) {
  if (init() != 0) return -1;
  if (!(op == kStat ? SendPath(op, *path) : SendHandle(op, remote))) return -1;
  unsigned char reply[kStatReplySize];
  if (!RecvAll(reply, sizeof(reply))) return -1;
  populate_stat(reply, buf);
  const int32_t error = Get<int32_t>(reply + 80);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

int StatfsExchange(Op op, const std::string* path, int32_t remote, struct statfs* buf) {
  if (init() != 0) return -1;
  if (!(op == kStatfs ? SendPath(op, *path) : SendHandle(op, remote))) return -1;
  unsigned char reply[kStatfsReplySize];
  if (!RecvAll(reply, sizeof(reply))) return -1;
  populate_statfs(reply, buf);
  const int32_t error = Get<int32_t>(reply + 60);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

// An exchange whose reply is one error number (close, ftruncate, unlink):
// true with *error, or false with errno when the exchange failed.
bool ErrorExchange(Op op, const void* header, size_t header_len, const std::string* path,
                   int32_t* error) {
  if (init() != 0) return false;
  if (!SendRequest(op, header, header_len, path != nullptr ? path->data() : nullptr,
                   path != nullptr ? path->size() : 0)) {
    return false;
  }
  unsigned char reply[4];
  if (!RecvAll(reply, sizeof(reply))) return false;
  *error = Get<int32_t>(reply);
  return true;
}

// 0, or -1 with errno: the reply's error, or the failed exchange's.
int ErrorExchangeResult(Op op, const void* header, size_t header_len, const std::string* path) {
  int32_t error = 0;
  if (!ErrorExchange(op, header, header_len, path, &error)) return -1;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

int UnlinkExchange(const std::string& dest) {
  unsigned char header[4];
  Put<uint32_t>(header, static_cast<uint32_t>(dest.size()));
  return ErrorExchangeResult(kUnlink, header, sizeof(header), &dest);
}

// Operation 0: true with the server's handle, or false with errno (the
// reply's error number or the failed exchange's).
bool OpenExchange(const std::string& dest, int flags, mode_t mode, int32_t* remote) {
  if (init() != 0) return false;
  unsigned char header[12];
  Put<uint32_t>(header, static_cast<uint32_t>(dest.size()));
  Put<int32_t>(header + 4, flags);
  Put<int32_t>(header + 8, (flags & O_CREAT) != 0 ? static_cast<int32_t>(mode) : 0);
  unsigned char reply[8];
  if (!SendRequest(kOpen, header, sizeof(header), dest.data(), dest.size()) ||
      !RecvAll(reply, sizeof(reply))) {
    return false;
  }
  const int32_t error = Get<int32_t>(reply + 4);
  if (error != 0) {
    errno = error;
    return false;
  }
  *remote = Get<int32_t>(reply);
  return true;
}

// Operation 1 for file's handle; the reply's error number is received and
// not looked at. False with errno when the exchange failed.
bool CloseExchange(const RemoteFile* file) {
  unsigned char header[4];
  Put<int32_t>(header, file->remote);
  int32_t ignored;
  return ErrorExchange(kClose, header, sizeof(header), nullptr, &ignored);
}

// Whether letting go of one copy of file must tell the server: it is the
// last copy, and the handle is this process's (an inherited one is the
// parent's).
bool LastOwnCopy(const RemoteFile* file) { return file->refs == 1 && !file->inherited; }

// Removes fd's entry and its reference; the file goes with its last copy.
void Forget(int fd, RemoteFile* file) {
  g_state->global_fd_map.erase(fd);
  MarkPlaceholder(fd, false);
  if (--file->refs == 0) delete file;
}

// Lets go of fd's entry, sending the server's close first when it is file's
// last own copy. True when nothing had to be sent or the close went out;
// false with errno when it could not be sent, and then the entry stays
// unless drop_unsent asks for it to go all the same.
bool Release(int fd, RemoteFile* file, bool drop_unsent) {
  const bool sent = !LastOwnCopy(file) || CloseExchange(file);
  if (sent || drop_unsent) Forget(fd, file);
  return sent;
}

// fd's entry no longer names its placeholder (closed or replaced behind the
// library's back): it is dropped, and the remote file closed with its last
// copy. A close that cannot be sent is not reported; errno is kept.
void DropStale(int fd, RemoteFile* file) {
  const int saved = errno;
  Release(fd, file, /*drop_unsent=*/true);
  errno = saved;
}

// The live entry of fd, or null; a stale one is dropped on the way.
RemoteFile* Find(int fd) {
  RemoteFile* file = Recorded(fd);
  if (file == nullptr || StillPlaceholder(fd, file)) return file;
  DropStale(fd, file);
  return nullptr;
}

// Records fd, a number the kernel has just handed out, as a copy of file;
// an entry still held for that number is stale. False with ENOMEM.
bool Enter(int fd, RemoteFile* file) {
  if (RemoteFile* stale = Recorded(fd)) DropStale(fd, stale);
  try {
    St().global_fd_map[fd] = file;
  } catch (...) {
    errno = ENOMEM;
    return false;
  }
  ++file->refs;
  MarkPlaceholder(fd, true);
  return true;
}

// copy, a new descriptor of file's placeholder (or -1 with errno), entered
// as one more copy of file; copy, or -1 with errno.
int EnterCopy(int copy, RemoteFile* file) {
  if (copy >= 0 && !Enter(copy, file)) {
    CloseKeepingErrno(copy);
    return -1;
  }
  return copy;
}

// In a forked child, the first call on an inherited open that needs the
// server re-opens the file on the child's own connection; the position
// stays. 0, or -1 with errno (the file stays inherited).
int Own(RemoteFile* file) {
  if (!file->inherited) return 0;
  int32_t remote;
  if (!OpenExchange(file->path, file->flags & ~(O_CREAT | O_EXCL | O_TRUNC), 0, &remote)) {
    return -1;
  }
  file->remote = remote;
  file->inherited = false;
  return 0;
}

// A new placeholder: an empty memfd sealed against writes and size changes
// (close-on-exec when the open asks for it), whose inode *dev, *ino name
// it; -1 with errno.
int MakePlaceholder(int flags, dev_t* dev, ino_t* ino) {
  const unsigned int mfd_flags = MFD_ALLOW_SEALING | ((flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
  const int fd = memfd_create("inject", mfd_flags);
  if (fd < 0) return -1;
  if (syscall(SYS_fcntl, fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK) != 0 ||
      !InodeOf(fd, dev, ino)) {
    CloseKeepingErrno(fd);
    return -1;
  }
  return fd;
}

int OpenRedirected(const std::string& dest, int flags, mode_t mode) {
  State& st = St();
  st.current_channel = ChannelOf(dest);
  std::unique_ptr<RemoteFile> file(new RemoteFile{-1, 0, 0, 0, 0, dest, flags, false});
  const int placeholder = MakePlaceholder(flags, &file->dev, &file->ino);
  if (placeholder < 0) return -1;
  if (!OpenExchange(dest, flags, mode, &file->remote)) {
    CloseKeepingErrno(placeholder);
    return -1;
  }
  if (!Enter(placeholder, file.get())) {
    CloseExchange(file.get());
    CloseKeepingErrno(placeholder);
    errno = ENOMEM;
    return -1;
  }
  file.release();
  return placeholder;
}

int CloseRedirected(int fd, RemoteFile* file) {
  if (!Release(fd, file, /*drop_unsent=*/false)) return -1;
  return RealClose(fd);
}

// The size of the remote file, or -1 with errno.
int64_t RemoteSize(int32_t remote) {
  struct stat64 st;
  if (StatExchange(kFstat, nullptr, remote, &st) != 0) return -1;
  return st.st_size;
}

off64_t SeekRedirected(RemoteFile* file, off64_t offset, int whence) {
  int64_t base;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = file->position;
      break;
    case SEEK_END:
      if (Own(file) != 0) return -1;
      base = RemoteSize(file->remote);
      if (base < 0) return -1;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  int64_t result;
  if (__builtin_add_overflow(base, static_cast<int64_t>(offset), &result)) {
    errno = EOVERFLOW;
    return -1;
  }
  if (result < 0) {
    errno = EINVAL;
    return -1;
  }
  file->position = result;
  return result;
}

// Runs fn, turning an allocation failure into -1 with ENOMEM.
template <typename Fn>
auto NoThrow(Fn fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

// 1 when path is redirected (*dest set), 0 when not, -1 with ENOMEM.
int Classify(const char* path, std::string* dest) {
  return NoThrow([&] { return Redirected(path, dest) ? 1 : 0; });
}

using XstatFn = int (*)(int, const char*, struct stat64*);

int PathStat(const char* name, int ver, const char* path, struct stat64* buf) {
  std::string dest;
  const int redirected = Classify(path, &dest);
  if (redirected < 0) return -1;
  if (redirected == 0) {
    XstatFn f = Next<XstatFn>(name);
    return f != nullptr ? f(ver, path, buf) : -1;
  }
  Lock lock;
  return NoThrow([&] { return StatExchange(kStat, &dest, 0, buf); });
}

// Looks fd up under the lock; when it is a placeholder runs on(file) under
// the lock, else returns pass() after releasing it.
template <typename On, typename Pass>
auto ByDescriptor(int fd, On on, Pass pass) -> decltype(pass()) {
  if (MaybePlaceholder(fd)) {
    Lock lock;
    RemoteFile* file = Find(fd);
    if (file != nullptr) return NoThrow([&] { return on(file); });
  }
  return pass();
}

// ByDescriptor for calls that need the server's handle (re-opened first in
// a forked child).
template <typename On, typename Pass>
auto ByRemote(int fd, On on, Pass pass) -> decltype(pass()) {
  return ByDescriptor(
      fd, [&](RemoteFile* file) -> decltype(pass()) { return Own(file) != 0 ? -1 : on(file); },
      pass);
}

using DupFn = int (*)(int);
using Dup2Fn = int (*)(int, int);
using Dup3Fn = int (*)(int, int, int);

// dup2, or dup3 with flags, of from onto to. A placeholder at to is closed
// first, as close closes it; when that close cannot be sent, nothing
// changes and the call fails with its errno.
int DupOnto(int from, int to, bool three, int flags) {
  auto pass = [&] {
    if (three) {
      Dup3Fn f = Next<Dup3Fn>("dup3");
      return f != nullptr ? f(from, to, flags) : -1;
    }
    Dup2Fn f = Next<Dup2Fn>("dup2");
    return f != nullptr ? f(from, to) : -1;
  };
  if (!MaybePlaceholder(from) && !MaybePlaceholder(to)) return pass();
  Lock lock;
  return NoThrow([&] {
    RemoteFile* source = Find(from);
    // Calls that fail leave to as it is.
    if (from == to || (three && (flags & ~O_CLOEXEC) != 0)) return pass();
    if (source == nullptr && syscall(SYS_fcntl, from, F_GETFD) < 0) return -1;
    RemoteFile* target = Find(to);
    if (target != nullptr && !Release(to, target, /*drop_unsent=*/false)) return -1;
    const int copy = pass();
    return source != nullptr ? EnterCopy(copy, source) : copy;
  });
}

}  // namespace

// ---- The replaced functions ----

INJECT_EXPORT int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  std::string dest;
  const int redirected = Classify(path, &dest);
  if (redirected < 0) return -1;
  if (redirected == 0) {
    OpenFn f = Next<OpenFn>("open64");
    return f != nullptr ? f(path, flags, mode) : -1;
  }
  Lock lock;
  return NoThrow([&] { return OpenRedirected(dest, flags, mode); });
}

INJECT_EXPORT int __xstat64(int ver, const char* path, struct stat64* buf) {
  return PathStat("__xstat64", ver, path, buf);
}

INJECT_EXPORT int __lxstat64(int ver, const char* path, struct stat64* buf) {
  return PathStat("__lxstat64", ver, path, buf);
}

INJECT_EXPORT int statfs(const char* path, struct statfs* buf) __THROW {
  std::string dest;
  const int redirected = Classify(path, &dest);
  if (redirected < 0) return -1;
  if (redirected == 0) {
    auto f = Next<int (*)(const char*, struct statfs*)>("statfs");
    return f != nullptr ? f(path, buf) : -1;
  }
  Lock lock;
  return NoThrow([&] { return StatfsExchange(kStatfs, &dest, 0, buf); });
}

INJECT_EXPORT int unlink(const char* path) __THROW {
  std::string dest;
  const int redirected = Classify(path, &dest);
  if (redirected < 0) return -1;
  if (redirected == 0) {
    auto f = Next<int (*)(const char*)>("unlink");
    return f != nullptr ? f(path) : -1;
  }
  Lock lock;
  return NoThrow([&] { return UnlinkExchange(dest); });
}

INJECT_EXPORT int __fxstat64(int ver, int fd, struct stat64* buf) {
  return ByRemote(
      fd, [&](RemoteFile* file) { return StatExchange(kFstat, nullptr, file->remote, buf); },
      [&] {
        auto f = Next<int (*)(int, int, struct stat64*)>("__fxstat64");
        return f != nullptr ? f(ver, fd, buf) : -1;
      });
}

INJECT_EXPORT int fstatfs(int fd, struct statfs* buf) __THROW {
  return ByRemote(
      fd, [&](RemoteFile* file) { return StatfsExchange(kFstatfs, nullptr, file->remote, buf); },
      [&] {
        auto f = Next<int (*)(int, struct statfs*)>("fstatfs");
        return f != nullptr ? f(fd, buf) : -1;
      });
}

INJECT_EXPORT int ftruncate64(int fd, off64_t length) __THROW {
  return ByRemote(
      fd,
      [&](RemoteFile* file) {
        unsigned char header[16] = {};
        Put<int32_t>(header, file->remote);
        Put<int64_t>(header + 8, length);
        return ErrorExchangeResult(kFtruncate, header, sizeof(header), nullptr);
      },
      [&] {
        auto f = Next<int (*)(int, off64_t)>("ftruncate64");
        return f != nullptr ? f(fd, length) : -1;
      });
}

INJECT_EXPORT ssize_t read(int fd, void* buf, size_t count) {
  return ByRemote(
      fd,
      [&](RemoteFile* file) -> ssize_t {
        const ssize_t n = Transfer(kRead, file->remote, file->position, buf, count);
        if (n > 0) file->position += n;
        return n;
      },
      [&]() -> ssize_t {
        auto f = Next<ssize_t (*)(int, void*, size_t)>("read");
        return f != nullptr ? f(fd, buf, count) : -1;
      });
}

INJECT_EXPORT ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
  return ByRemote(
      fd,
      [&](RemoteFile* file) -> ssize_t {
        return Transfer(kRead, file->remote, offset, buf, count);
      },
      [&]() -> ssize_t {
        auto f = Next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
        return f != nullptr ? f(fd, buf, count, offset) : -1;
      });
}

INJECT_EXPORT ssize_t write(int fd, const void* buf, size_t count) {
  return ByRemote(
      fd,
      [&](RemoteFile* file) -> ssize_t {
        const ssize_t n =
            Transfer(kWrite, file->remote, file->position, const_cast<void*>(buf), count);
        if (n > 0) file->position += n;
        return n;
      },
      [&]() -> ssize_t {
        auto f = Next<ssize_t (*)(int, const void*, size_t)>("write");
        return f != nullptr ? f(fd, buf, count) : -1;
      });
}

INJECT_EXPORT ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  return ByRemote(
      fd,
      [&](RemoteFile* file) -> ssize_t {
        return Transfer(kWrite, file->remote, offset, const_cast<void*>(buf), count);
      },
      [&]() -> ssize_t {
        auto f = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
        return f != nullptr ? f(fd, buf, count, offset) : -1;
      });
}

INJECT_EXPORT int close(int fd) {
  return ByDescriptor(
      fd, [&](RemoteFile* file) { return CloseRedirected(fd, file); },
      [&] { return RealClose(fd); });
}

INJECT_EXPORT int fsync(int fd) {
  return ByDescriptor(
      fd, [](RemoteFile*) { return 0; },
      [&] {
        auto f = Next<int (*)(int)>("fsync");
        return f != nullptr ? f(fd) : -1;
      });
}

INJECT_EXPORT int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  const long arg = va_arg(ap, long);
  va_end(ap);
  using FcntlFn = int (*)(int, int, ...);
  auto pass = [&] {
    FcntlFn f = Next<FcntlFn>("fcntl");
    return f != nullptr ? f(fd, cmd, arg) : -1;
  };
  if (cmd != F_DUPFD && cmd != F_DUPFD_CLOEXEC) return pass();
  return ByDescriptor(
      fd, [&](RemoteFile* file) { return EnterCopy(pass(), file); }, pass);
}

INJECT_EXPORT int dup(int fd) __THROW {
  auto pass = [&] {
    DupFn f = Next<DupFn>("dup");
    return f != nullptr ? f(fd) : -1;
  };
  return ByDescriptor(
      fd, [&](RemoteFile* file) { return EnterCopy(pass(), file); }, pass);
}

INJECT_EXPORT int dup2(int from, int to) __THROW { return DupOnto(from, to, false, 0); }

INJECT_EXPORT int dup3(int from, int to, int flags) __THROW {
  return DupOnto(from, to, true, flags);
}

INJECT_EXPORT int ioctl(int fd, unsigned long request, ...) __THROW {
  va_list ap;
  va_start(ap, request);
  const long arg = va_arg(ap, long);
  va_end(ap);
  return ByDescriptor(
      fd,
      [](RemoteFile*) {
        errno = ENOTTY;
        return -1;
      },
      [&] {
        auto f = Next<int (*)(int, unsigned long, ...)>("ioctl");
        return f != nullptr ? f(fd, request, arg) : -1;
      });
}

INJECT_EXPORT off_t lseek(int fd, off_t offset, int whence) __THROW {
  return ByDescriptor(
      fd, [&](RemoteFile* file) -> off_t { return SeekRedirected(file, offset, whence); },
      [&]() -> off_t {
        auto f = Next<off_t (*)(int, off_t, int)>("lseek");
        return f != nullptr ? f(fd, offset, whence) : -1;
      });
}

INJECT_EXPORT off64_t lseek64(int fd, off64_t offset, int whence) __THROW {
  return ByDescriptor(
      fd, [&](RemoteFile* file) -> off64_t { return SeekRedirected(file, offset, whence); },
      [&]() -> off64_t {
        auto f = Next<off64_t (*)(int, off64_t, int)>("lseek64");
        return f != nullptr ? f(fd, offset, whence) : -1;
      });
}
