// The descriptor table of the inject library, its lock, and fork.
//
// Fork: the handlers are registered when the library is loaded, and none
// runs before the fork, so a fork never waits for a lock of the library:
// not for one another thread holds inside a call (which would deadlock a
// program whose own prepare handler waits for a lock that thread holds),
// nor for one the forking thread itself holds when a signal handler forks.
// The child's handler runs no exchange and allocates nothing. It
// re-initialises the mutex (its holder, if any, is not in the child),
// lets go of the parent's connection without sending anything on it, and
// marks every open as inherited: the first call that needs the server
// re-opens the file by its destination path on the child's own
// connection and checks that the server's identity of the file is the one
// recorded at the open, so that a file replaced at that path is never read
// or written. A call the fork interrupted in the forking thread, resumed in
// the child, fails without sending anything.
//
// If the table was being changed at the fork, the child does not read it:
// it starts a new one, and every descriptor still marked in the lock-free
// placeholder bitmap fails with EBADF; its close is the C library's.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "inject/inject_internal.h"

namespace inject {

int clientSocket = -1;
bool opened = false;

namespace {

pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
State* g_state = nullptr;

// Forks this process has gone through as a child; the value when the call
// holding the lock started.
volatile unsigned g_forks = 0;
unsigned g_call_forks = 0;

// Depth of the table changes in progress (under g_mu).
std::atomic<int> g_changing{0};
// This process is a child forked while the table was being changed.
std::atomic<bool> g_orphans{false};

// Lock-free test of "maybe a placeholder": one bit per descriptor below
// kBitmapFds, a count for the ones above. Written under g_mu.
constexpr int kBitmapFds = 1 << 16;
std::atomic<uint64_t> g_bits[kBitmapFds / 64];
std::atomic<int> g_high_fds{0};

constexpr int kPlaceholderSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;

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

void ChildAfterFork() {
  static const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  memcpy(&g_mu, &fresh, sizeof(g_mu));
  g_forks = g_forks + 1;
  // A plain close of the child's copy sends nothing to the server.
  if (clientSocket >= 0) syscall(SYS_close, clientSocket);
  clientSocket = -1;
  opened = false;
  if (g_changing.load(std::memory_order_acquire) != 0) {
    // The table may be torn: it is left alone (never freed), and the
    // child starts with an empty one.
    g_state = nullptr;
    g_changing.store(0, std::memory_order_relaxed);
    g_orphans.store(true, std::memory_order_release);
    return;
  }
  if (g_state != nullptr) {
    for (auto& entry : g_state->global_fd_map) entry.second->inherited = true;
  }
}

__attribute__((constructor)) void RegisterForkHandlers() {
  pthread_atfork(nullptr, nullptr, ChildAfterFork);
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

// Whether letting go of one copy of file must tell the server: it is the
// last copy, and the handle is this process's (an inherited one is the
// parent's).
bool LastOwnCopy(const RemoteFile* file) { return file->refs == 1 && !file->inherited; }

// Removes fd's entry and its reference; the file goes with its last copy.
// (In a child that started a new table, a call resumed from before the fork
// finds no table or another one: the erase is then a no-op.)
void Forget(int fd, RemoteFile* file) {
  MapChange change;
  if (g_state != nullptr) g_state->global_fd_map.erase(fd);
  MarkPlaceholder(fd, false);
  if (--file->refs == 0) delete file;
}

// fd's entry no longer names its placeholder (closed or replaced behind the
// library's back): it is dropped, and the remote file closed with its last
// copy. A close that cannot be sent is not reported; errno is kept.
void DropStale(int fd, RemoteFile* file) {
  const int saved = errno;
  Release(fd, file, /*drop_unsent=*/true);
  errno = saved;
}

// Records fd, a number the kernel has just handed out, as a copy of file;
// an entry still held for that number is stale. False with ENOMEM, or with
// EBADF for a call begun before this process was forked (its file is the
// parent's).
bool Enter(int fd, RemoteFile* file) {
  if (!CallOfThisProcess()) {
    errno = EBADF;
    return false;
  }
  if (RemoteFile* stale = Recorded(fd)) DropStale(fd, stale);
  MapChange change;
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

// A new placeholder: an empty memfd sealed against writes and size changes
// (close-on-exec when the open asks for it), whose inode *dev, *ino name
// it; -1 with errno.
int MakePlaceholder(int flags, dev_t* dev, ino_t* ino) {
  const unsigned int mfd_flags = MFD_ALLOW_SEALING | ((flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
  const int fd = memfd_create("inject", mfd_flags);
  if (fd < 0) return -1;
  if (syscall(SYS_fcntl, fd, F_ADD_SEALS, kPlaceholderSeals) != 0 || !InodeOf(fd, dev, ino)) {
    CloseKeepingErrno(fd);
    return -1;
  }
  return fd;
}

// The size of the remote file, or -1 with errno.
int64_t RemoteSize(int32_t remote) {
  struct stat64 st;
  if (StatExchange(kFstat, nullptr, remote, &st) != 0) return -1;
  return st.st_size;
}

}  // namespace

Lock::Lock() {
  pthread_mutex_lock(&g_mu);
  saved_ = g_call_forks;
  g_call_forks = g_forks;
}

Lock::~Lock() {
  const int saved = errno;
  g_call_forks = saved_;
  pthread_mutex_unlock(&g_mu);
  errno = saved;
}

MapChange::MapChange() { g_changing.fetch_add(1, std::memory_order_seq_cst); }

MapChange::~MapChange() { g_changing.fetch_sub(1, std::memory_order_release); }

void MapChange::Hold() { g_changing.fetch_add(1, std::memory_order_seq_cst); }

void MapChange::Unhold() { g_changing.fetch_sub(1, std::memory_order_release); }

State& St() {
  if (g_state == nullptr) g_state = new State;
  return *g_state;
}

bool CallOfThisProcess() { return g_call_forks == g_forks; }

bool MaybePlaceholder(int fd) {
  if (fd < 0) return false;
  if (fd >= kBitmapFds) return g_high_fds.load(std::memory_order_acquire) > 0;
  return (g_bits[fd / 64].load(std::memory_order_acquire) >> (fd % 64)) & 1;
}

bool Orphaned(int fd) {
  if (!g_orphans.load(std::memory_order_acquire) || Recorded(fd) != nullptr) return false;
  // Only the library makes memfds sealed this way; a number closed behind
  // the library's back and reused is someone else's.
  const int saved = errno;
  const bool placeholder = syscall(SYS_fcntl, fd, F_GET_SEALS) == kPlaceholderSeals;
  errno = saved;
  if (!placeholder) ForgetOrphan(fd);
  return placeholder;
}

void ForgetOrphan(int fd) {
  if (fd >= 0 && fd < kBitmapFds) MarkPlaceholder(fd, false);
}

RemoteFile* Find(int fd) {
  RemoteFile* file = Recorded(fd);
  if (file == nullptr || StillPlaceholder(fd, file)) return file;
  DropStale(fd, file);
  return nullptr;
}

int EnterCopy(int copy, RemoteFile* file) {
  if (copy >= 0 && !Enter(copy, file)) {
    CloseKeepingErrno(copy);
    return -1;
  }
  return copy;
}

bool Release(int fd, RemoteFile* file, bool drop_unsent) {
  const bool sent = !LastOwnCopy(file) || CloseExchange(file->remote);
  if (sent || drop_unsent) Forget(fd, file);
  return sent;
}

// The child re-opens the file on its own connection (without O_CREAT,
// O_EXCL and O_TRUNC; the position stays) and keeps the new handle only
// when the server's fstat of it names the file the parent's open named.
// When it names another file, names none, or the fstat fails, the new
// handle is closed and the file is lost for good; a failed re-open is
// tried again by the next call.
int Own(RemoteFile* file) {
  if (!file->inherited) return 0;
  if (file->lost) {
    errno = EBADF;
    return -1;
  }
  int32_t remote;
  if (!OpenExchange(file->path, file->flags & ~(O_CREAT | O_EXCL | O_TRUNC), 0, &remote)) {
    return -1;
  }
  Identity now;
  if (!IdentityExchange(remote, &now) || !now.known() || !file->identity.known() ||
      !(now == file->identity)) {
    CloseExchange(remote);
    file->lost = true;
    errno = EBADF;
    return -1;
  }
  file->remote = remote;
  file->inherited = false;
  return 0;
}

int OpenRedirected(const std::string& dest, int flags, mode_t mode) {
  State& st = St();
  std::string channel = ChannelOf(dest);
  {
    MapChange change;
    st.current_channel.swap(channel);
  }
  std::unique_ptr<RemoteFile> file(new RemoteFile);
  file->path = dest;
  file->flags = flags;
  const int placeholder = MakePlaceholder(flags, &file->dev, &file->ino);
  if (placeholder < 0) return -1;
  if (!OpenExchange(dest, flags, mode, &file->remote)) {
    CloseKeepingErrno(placeholder);
    return -1;
  }
  // What a forked child checks its re-open against; unknown (the child
  // cannot re-open) when the server gives none.
  if (!IdentityExchange(file->remote, &file->identity)) file->identity = Identity();
  if (!Enter(placeholder, file.get())) {
    const int error = errno;
    CloseExchange(file->remote);
    CloseKeepingErrno(placeholder);
    errno = error;
    return -1;
  }
  file.release();
  return placeholder;
}

int CloseRedirected(int fd, RemoteFile* file) {
  if (!Release(fd, file, /*drop_unsent=*/false)) return -1;
  return RealClose(fd);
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

void* NextSymbol(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (f == nullptr) errno = ENOSYS;
  return f;
}

int RealClose(int fd) {
  using CloseFn = int (*)(int);
  CloseFn f = Next<CloseFn>("close");
  return f != nullptr ? f(fd) : -1;
}

void CloseKeepingErrno(int fd) {
  const int saved = errno;
  RealClose(fd);
  errno = saved;
}

}  // namespace inject

#ifdef INJECT_TEST_HOOKS
// The test build only: marks the table as being changed (on) or no longer,
// as a thread stopped in the middle of a change would leave it.
extern "C" __attribute__((visibility("default"))) void inject_test_hold_map_change(int on) {
  inject::Lock lock;
  if (on != 0) {
    inject::MapChange::Hold();
  } else {
    inject::MapChange::Unhold();
  }
}
#endif
