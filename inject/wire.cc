// The inject library's side of the ingest protocol: which paths are
// redirected and where to, the cluster node's address, the one connection,
// and each operation's exchange on it.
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
// next redirected call by path connects again and names the same address.
// Handles are the server's per connection: a file opened on a connection
// that has ended fails every call with EBADF, and nothing is sent for it
// (its close is local). Each exchange stays on the socket and generation it
// started on; one that finds them changed fails with EBADF. One that ends
// without its reply read whole (unwound by an exception) drops the
// connection, since the stream is no longer in step.
//
// A write is at most kMaxWriteRequest bytes, and a path or the address at
// most kMaxDestinationPath: the server closes the connection on more.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

#include "inject/inject_internal.h"

namespace inject {
namespace {

constexpr const char* ip_address_key = "VLM_INJECT_IP_ADDR";
constexpr const char* channel_ip_map_key = "VLM_INJECT_CHANNEL_IP_MAP";
constexpr const char* vxa_port_key = "VLM_INJECT_VXA_PORT";
constexpr const char* src_path_key = "VLM_INJECT_SRC_PATH";
constexpr const char* dest_path_key = "VLM_INJECT_DEST_PATH";
constexpr char map_delim = ',';
constexpr char element_delim = ':';
constexpr char path_delim = '/';

constexpr size_t kStatReplySize = 88;
constexpr size_t kStatfsReplySize = 64;

}  // namespace

// ---- Paths, channel and address ----

bool Matches(const char* path, size_t* prefix) {
  const char* src = getenv(src_path_key);
  if (src == nullptr || path == nullptr) return false;
  const size_t n = strlen(src);
  if (strncmp(path, src, n) != 0) return false;
  *prefix = n;
  return true;
}

std::string Destination(const char* path, size_t prefix) {
  const char* d = getenv(dest_path_key);
  std::string dest(d != nullptr ? d : "");
  dest.append(path + prefix);
  return dest;
}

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

namespace {

// Ends the connection: its files' handles go with it.
void Drop() {
  if (clientSocket >= 0) CloseKeepingErrno(clientSocket);
  clientSocket = -1;
  opened = false;
  ++g_generation;
}

struct Conversation;
bool Current(const Conversation& c);

// What one exchange started on: a send or receive that finds the
// connection changed under it (a fork in a signal handler, in the child)
// fails with EBADF and sends nothing more. An exchange that ends (returns
// or unwinds) after Begin without Done, its reply not wholly read, leaves
// the stream out of step: the connection is dropped, as a broken one is.
struct Conversation {
  Conversation() = default;
  Conversation(int s, unsigned g) : socket(s), generation(g) {}
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;
  ~Conversation() {
    if (begun && !done && Current(*this)) Drop();
  }
  // The reply has been read whole (or the exchange sent nothing).
  void Done() { done = true; }

  int socket = -1;
  unsigned generation = 0;
  bool begun = false;
  bool done = false;
};

bool Current(const Conversation& c) {
  return opened && clientSocket == c.socket && g_generation == c.generation &&
         CallOfThisProcess();
}

// A failed send or receive (errno set), or a reply that breaks the protocol
// (error): the connection is dropped when it is still the one the exchange
// started on; otherwise the call fails with EBADF and touches nothing.
void Broken(const Conversation& c, int error) {
  if (!Current(c)) {
    errno = EBADF;
    return;
  }
  if (error != 0) errno = error;
  Drop();
}

// Sends every byte of iov; false (errno set) on failure.
bool SendAll(const Conversation& c, iovec* iov, int count) {
  while (count > 0) {
    if (!Current(c)) {
      errno = EBADF;
      return false;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(c.socket, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      Broken(c, 0);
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

// Receives exactly len bytes; a reply cut short fails with EIO.
bool RecvAll(const Conversation& c, void* buf, size_t len) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    if (!Current(c)) {
      errno = EBADF;
      return false;
    }
    const ssize_t n = recv(c.socket, p, len, MSG_WAITALL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Broken(c, n == 0 ? EIO : 0);
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

#ifdef INJECT_TEST_HOOKS
// The test build only: run once where the next call looks at whether it is
// connected, so that a test can fork from a signal handler at that point.
void (*g_connection_check_hook)() = nullptr;

void ConnectionCheckPoint() {
  void (*hook)() = g_connection_check_hook;
  g_connection_check_hook = nullptr;
  if (hook != nullptr) hook();
}
#else
void ConnectionCheckPoint() {}
#endif

int FailWith(int error) {
  errno = error;
  return -1;
}

// Makes the connection and sends its address.
int Connect() {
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
  // The server closes a connection whose address is longer.
  if (address.size() > kMaxDestinationPath) {
    Drop();
    return FailWith(ENAMETOOLONG);
  }
  uint32_t length = static_cast<uint32_t>(address.size());
  iovec iov[2] = {{&length, sizeof(length)},
                  {const_cast<char*>(address.data()), address.size()}};
  opened = true;
  Conversation preamble(clientSocket, g_generation);
  preamble.begun = true;
  if (!SendAll(preamble, iov, 2)) return -1;
  preamble.Done();
  if (!st.have_address) {
    MapChange change;
    st.address = address;
    st.have_address = true;
  }
  ReleaseOccupiedSocket();
  return 0;
}

// Starts an exchange: for a call on a file, on the connection the file's
// handle belongs to (never a new one: EBADF when it has gone); for a call
// by path, on the connection, made first if need be. A call begun in the
// parent and resumed in a child its fork interrupted (its handles and
// position are the parent's) fails with EBADF and sends nothing: the
// child's handler resets the connection, so the call is checked both
// before it connects and after the last point at which the fork could have
// landed. 0 with *c, or -1 with errno.
int Begin(const RemoteFile* file, Conversation* c) {
  ConnectionCheckPoint();
  if (file != nullptr) {
    if (!Live(file)) return FailWith(EBADF);
  } else if (!opened) {
    if (!CallOfThisProcess()) return FailWith(EBADF);
    if (Connect() != 0) return -1;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (!CallOfThisProcess() || (file != nullptr && !Live(file))) return FailWith(EBADF);
  c->socket = clientSocket;
  c->generation = g_generation;
  c->begun = true;
  return 0;
}

// One request: the code byte, header and payload in one send.
bool SendRequest(const Conversation& c, Op op, const void* header, size_t header_len,
                 const void* payload, size_t payload_len) {
  unsigned char head[1 + 24];
  head[0] = op;
  memcpy(head + 1, header, header_len);
  iovec iov[2] = {{head, 1 + header_len}, {const_cast<void*>(payload), payload_len}};
  return SendAll(c, iov, payload_len > 0 ? 2 : 1);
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

// A request naming a path (u32 length, then the bytes) or a file's handle.
bool SendTarget(const Conversation& c, Op op, const std::string* path, const RemoteFile* file) {
  unsigned char header[4];
  if (path != nullptr) {
    Put<uint32_t>(header, static_cast<uint32_t>(path->size()));
    return SendRequest(c, op, header, sizeof(header), path->data(), path->size());
  }
  Put<int32_t>(header, file->remote);
  return SendRequest(c, op, header, sizeof(header), nullptr, 0);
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

// For struct statfs and struct statfs64 alike.
template <typename Statfs>
void populate_statfs(const unsigned char* r, Statfs* buf) {
  using Blocks = decltype(buf->f_blocks);
  using Files = decltype(buf->f_files);
  buf->f_type = 0;
  buf->f_bsize = Get<int32_t>(r + 4);
  buf->f_blocks = static_cast<Blocks>(Get<int64_t>(r + 8));
  buf->f_bfree = static_cast<Blocks>(Get<int64_t>(r + 16));
  buf->f_bavail = static_cast<Blocks>(Get<int64_t>(r + 24));
  buf->f_files = static_cast<Files>(static_cast<int64_t>(Get<int32_t>(r + 32)));
  buf->f_ffree = static_cast<Files>(static_cast<int64_t>(Get<int32_t>(r + 36)));
  buf->f_namelen = Get<int32_t>(r + 48);
  buf->f_frsize = 4096;
}

// Stat by path (op 8) or of a file (op 2).
int StatInto(const std::string* path, const RemoteFile* file, struct stat64* buf) {
  Conversation c;
  if (Begin(file, &c) != 0) return -1;
  unsigned char reply[kStatReplySize];
  if (!SendTarget(c, path != nullptr ? kStat : kFstat, path, file) ||
      !RecvAll(c, reply, sizeof(reply))) {
    return -1;
  }
  c.Done();
  populate_stat(reply, buf);
  const int32_t error = Get<int32_t>(reply + 80);
  return error != 0 ? FailWith(error) : 0;
}

// Statfs by path (op 9) or of a file (op 3).
template <typename Statfs>
int StatfsInto(const std::string* path, const RemoteFile* file, Statfs* buf) {
  Conversation c;
  if (Begin(file, &c) != 0) return -1;
  unsigned char reply[kStatfsReplySize];
  if (!SendTarget(c, path != nullptr ? kStatfs : kFstatfs, path, file) ||
      !RecvAll(c, reply, sizeof(reply))) {
    return -1;
  }
  c.Done();
  populate_statfs(reply, buf);
  const int32_t error = Get<int32_t>(reply + 60);
  return error != 0 ? FailWith(error) : 0;
}

// An exchange whose reply is one error number (close, ftruncate, unlink):
// true with *error, or false with errno when the exchange failed.
bool ErrorExchange(const RemoteFile* file, Op op, const void* header, size_t header_len,
                   const std::string* path, int32_t* error) {
  Conversation c;
  if (Begin(file, &c) != 0) return false;
  unsigned char reply[4];
  if (!SendRequest(c, op, header, header_len, path != nullptr ? path->data() : nullptr,
                   path != nullptr ? path->size() : 0) ||
      !RecvAll(c, reply, sizeof(reply))) {
    return false;
  }
  c.Done();
  *error = Get<int32_t>(reply);
  return true;
}

int ErrorExchangeResult(const RemoteFile* file, Op op, const void* header, size_t header_len,
                        const std::string* path) {
  int32_t error = 0;
  if (!ErrorExchange(file, op, header, header_len, path, &error)) return -1;
  return error != 0 ? FailWith(error) : 0;
}

}  // namespace

// Read (op 5) or write (op 6) of count bytes at offset. Returns the reply's
// count with errno set to its error number, or -1 with errno on failure.
ssize_t Transfer(Op op, const RemoteFile& file, int64_t offset, void* buf, size_t count) {
  Conversation c;
  if (Begin(&file, &c) != 0) return -1;
  if (count > kMaxTransfer) count = kMaxTransfer;
  unsigned char header[24] = {};
  Put<int32_t>(header, file.remote);
  Put<int64_t>(header + 8, offset);
  Put<uint64_t>(header + 16, count);
  if (!SendRequest(c, op, header, sizeof(header), buf, op == kWrite ? count : 0)) return -1;
  unsigned char reply[16];
  if (!RecvAll(c, reply, sizeof(reply))) return -1;
  const int32_t error = Get<int32_t>(reply);
  const int64_t n = Get<int64_t>(reply + 8);
  // The server's answer for a failed call: nothing follows.
  if (n == -1 && error != 0) {
    c.Done();
    return FailWith(error);
  }
  if (n < 0 || static_cast<uint64_t>(n) > count) {
    Broken(c, EIO);
    return -1;
  }
  if (op == kRead && n > 0 && !RecvAll(c, buf, static_cast<size_t>(n))) return -1;
  c.Done();
  errno = error;
  return static_cast<ssize_t>(n);
}

int StatExchange(const std::string& path, struct stat64* buf) {
  return StatInto(&path, nullptr, buf);
}

int StatExchange(const RemoteFile& file, struct stat64* buf) {
  return StatInto(nullptr, &file, buf);
}

int StatfsExchange(const std::string& path, struct statfs* buf) {
  return StatfsInto(&path, nullptr, buf);
}

int StatfsExchange(const std::string& path, struct statfs64* buf) {
  return StatfsInto(&path, nullptr, buf);
}

int StatfsExchange(const RemoteFile& file, struct statfs* buf) {
  return StatfsInto(nullptr, &file, buf);
}

int StatfsExchange(const RemoteFile& file, struct statfs64* buf) {
  return StatfsInto(nullptr, &file, buf);
}

int UnlinkExchange(const std::string& dest) {
  unsigned char header[4];
  Put<uint32_t>(header, static_cast<uint32_t>(dest.size()));
  return ErrorExchangeResult(nullptr, kUnlink, header, sizeof(header), &dest);
}

bool OpenExchange(const std::string& dest, int flags, mode_t mode, int32_t* remote,
                  unsigned* generation) {
  Conversation c;
  if (Begin(nullptr, &c) != 0) return false;
  unsigned char header[12];
  Put<uint32_t>(header, static_cast<uint32_t>(dest.size()));
  Put<int32_t>(header + 4, flags);
  Put<int32_t>(header + 8, (flags & O_CREAT) != 0 ? static_cast<int32_t>(mode) : 0);
  unsigned char reply[8];
  if (!SendRequest(c, kOpen, header, sizeof(header), dest.data(), dest.size()) ||
      !RecvAll(c, reply, sizeof(reply))) {
    return false;
  }
  c.Done();
  const int32_t error = Get<int32_t>(reply + 4);
  if (error != 0) {
    errno = error;
    return false;
  }
  *remote = Get<int32_t>(reply);
  *generation = c.generation;
  return true;
}

bool CloseExchange(const RemoteFile& file) {
  unsigned char header[4];
  Put<int32_t>(header, file.remote);
  int32_t ignored;
  return ErrorExchange(&file, kClose, header, sizeof(header), nullptr, &ignored);
}

int FtruncateExchange(const RemoteFile& file, int64_t length) {
  unsigned char header[16] = {};
  Put<int32_t>(header, file.remote);
  Put<int64_t>(header + 8, length);
  return ErrorExchangeResult(&file, kFtruncate, header, sizeof(header), nullptr);
}

}  // namespace inject

#ifdef INJECT_TEST_HOOKS
// The test build only: hook runs once, where the next call that talks to
// the server looks at whether it is connected.
extern "C" __attribute__((visibility("default"))) void inject_test_on_connection_check(
    void (*hook)()) {
  inject::g_connection_check_hook = hook;
}
#endif
