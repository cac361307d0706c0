// The descriptor table of the inject library, its lock, the process and
// connection a call belongs to, and fork.
//
// Placeholders: a redirected open's descriptor is an O_PATH re-open
// (through /proc/self/fd; without /proc a redirected open fails) of an
// unconnected AF_UNIX stream socket of the library's own, one per open, put
// over the socket's own number (dup3), so that the number never holds
// anything a read or write succeeds on: the socket answers read with EINVAL
// and write with ENOTCONN (no SIGPIPE), the O_PATH copy answers every data
// call with EBADF. No path opens it again as a file: an open of
// /proc/self/fd/N, /dev/fd/N or /dev/stdin fails with ENXIO, as for any
// socket. Its inode tells it apart: from the table, which records it, or
// from the descriptor alone (O_PATH, a socket, and the inode recorded for
// the number in a lock-free array). On an O_PATH descriptor the data calls
// the library does not replace (readv, writev, preadv, sendfile, splice,
// mmap, fdatasync, fchmod, ...) and every lock (fcntl's record and
// open-file-description locks, flock, lockf) fail with EBADF, so nothing
// passes for an empty file or a granted lock.
//
// Cancellation: a call that takes the lock runs with cancellation
// disabled, restored (EndCall) once it has let go of the lock, in a frame
// that is not noexcept: a cancel that is pending or arrives during the call
// acts there under the asynchronous type, and otherwise at the first
// cancellation point after it, never inside an exchange. Only the calls that are cancellation points of
// the C library (open64, read, pread64, write, pwrite64, close, fsync) act
// on a pending cancel first (pthread_testcancel), before they do anything;
// the others never start an unwind (most are declared noexcept, where an
// unwind would end the program).
//
// Fork: the handlers are registered when the library is loaded, and none
// runs before the fork, so a fork never waits for a lock of the library:
// not for one another thread holds inside a call (which would deadlock a
// program whose own prepare handler waits for a lock that thread holds),
// nor for one the forking thread itself holds when a signal handler forks.
// The child's handler runs no exchange and allocates nothing. It
// re-initialises the mutex (its holder, if any, is not in the child),
// makes the child the owner of the library's state, and ends the parent's
// connection for the child without sending anything on it: the socket's
// number is taken over by an inert descriptor made as a placeholder is (an
// O_PATH copy of an unconnected socket; so that a system call
// the fork interrupted, restarted by the kernel in the child, never meets a
// connection the child made since), and the connection's generation moves
// on, so that every file the child inherited fails with EBADF and its close
// is the C library's. A device and inode do not prove that a file re-opened
// at the same path is the parent's, so the child re-opens nothing. A call
// the fork interrupted in the forking thread, resumed in the child, fails
// without sending anything. The number is let go of once the child has a
// connection of its own and that call has ended.
//
// If the table was being changed at the fork, the child does not read it:
// it starts a new one, and every descriptor still marked in the lock-free
// placeholder bitmap fails with EBADF while it is a placeholder; its close
// is the C library's.
//
// Other processes: one made by _Fork, clone or vfork runs no fork handler
// and shares (vfork, clone with CLONE_VM) or copies the state without
// knowing it. The pid recorded as the owner tells it apart: such a process
// never takes the lock, reads the table or uses the connection.
#include <dlfcn.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "inject/inject_internal.h"

namespace inject {

int clientSocket = -1;
bool opened = false;
unsigned g_generation = 0;

namespace {

pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
State* g_state = nullptr;

// Forks this process has gone through as a child; the value when the call
// holding the lock started.
volatile unsigned g_forks = 0;
unsigned g_call_forks = 0;

// The process that owns the connection and the table (0: not yet known).
std::atomic<pid_t> g_owner{0};

// This thread is inside a redirected call (set before the lock is asked
// for and cleared after it is let go, so a signal handler never waits for a
// lock its own thread holds or is about to take).
__thread bool g_in_call __attribute__((tls_model("initial-exec"))) = false;
// The cancel state and type a call of this thread found, kept from its
// Lock to its EndCall.
__thread bool g_cancel_kept __attribute__((tls_model("initial-exec"))) = false;
__thread int g_cancel_state __attribute__((tls_model("initial-exec"))) = PTHREAD_CANCEL_ENABLE;
__thread int g_cancel_type __attribute__((tls_model("initial-exec"))) = PTHREAD_CANCEL_DEFERRED;
__thread int g_cancel_found __attribute__((tls_model("initial-exec"))) = PTHREAD_CANCEL_ENABLE;

// In a forked child: the parent's socket number, held by a stand-in
// descriptor (its inode in g_occupied_dev, g_occupied_ino); and whether a
// call the fork interrupted may still resume, restarted system calls and all.
int g_occupied = -1;
dev_t g_occupied_dev = 0;
ino_t g_occupied_ino = 0;
bool g_resumed_call = false;

// Depth of the table changes in progress (under g_mu).
std::atomic<int> g_changing{0};
// This process is a child forked while the table was being changed.
std::atomic<bool> g_orphans{false};

// Lock-free test of "maybe a placeholder": one bit per descriptor below
// kBitmapFds, a count for the ones above. Written under g_mu.
constexpr int kBitmapFds = 1 << 16;
std::atomic<uint64_t> g_bits[kBitmapFds / 64];
std::atomic<int> g_high_fds{0};
// The placeholder inode entered last at each number below kBitmapFds (all
// placeholders are sockets, of one device), for telling a placeholder from
// the descriptor alone.
std::atomic<uint64_t> g_inodes[kBitmapFds];

void MarkPlaceholder(int fd, bool on, ino_t ino = 0) {
  if (fd >= kBitmapFds) {
    g_high_fds.fetch_add(on ? 1 : -1, std::memory_order_acq_rel);
    return;
  }
  const uint64_t bit = uint64_t{1} << (fd % 64);
  if (on) {
    g_inodes[fd].store(static_cast<uint64_t>(ino), std::memory_order_release);
    g_bits[fd / 64].fetch_or(bit, std::memory_order_acq_rel);
  } else {
    g_bits[fd / 64].fetch_and(~bit, std::memory_order_acq_rel);
  }
}

pid_t CurrentPid() { return static_cast<pid_t>(syscall(SYS_getpid)); }

// "/proc/self/fd/<fd>" into out (at least 32 bytes), without the C
// library's formatting (async-signal-safe).
void ProcFdPath(int fd, char* out) {
  static const char prefix[] = "/proc/self/fd/";
  memcpy(out, prefix, sizeof(prefix) - 1);
  char digits[12];
  int n = 0;
  unsigned v = static_cast<unsigned>(fd);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  char* at = out + sizeof(prefix) - 1;
  while (n > 0) *at++ = digits[--n];
  *at = '\0';
}

void RawClose(int fd) {
  const int saved = errno;
  syscall(SYS_close, fd);
  errno = saved;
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

// An inert descriptor at the lowest free number (close-on-exec when
// cloexec): an unconnected AF_UNIX stream socket, then its O_PATH re-open
// put over the socket's own number, so that the number holds nothing a read
// or write succeeds on at any moment. -1 with errno. Raw system calls only
// (async-signal-safe).
int MakeInert(bool cloexec) {
  const int object =
      static_cast<int>(syscall(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (object < 0) return -1;
  char path[32];
  ProcFdPath(object, path);
  const int copy = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_PATH | O_CLOEXEC));
  if (copy < 0 ||
      syscall(SYS_dup3, copy, object, cloexec ? O_CLOEXEC : 0) != object) {
    const int error = errno;
    if (copy >= 0) RawClose(copy);
    RawClose(object);
    errno = error;
    return -1;
  }
  RawClose(copy);
  return object;
}

// In the child: number, the parent's socket, becomes a stand-in (an inert
// descriptor of its own, whose inode tells it from anything the program may
// later put at that number) in one step (dup3 replaces it), so it is never
// free for a socket the child makes. Raw system calls only.
void OccupySocket(int number) {
  const int stand_in = MakeInert(true);
  if (stand_in < 0) {
    syscall(SYS_close, number);
    return;
  }
  if (stand_in != number) {
    syscall(SYS_dup3, stand_in, number, O_CLOEXEC);
    syscall(SYS_close, stand_in);
  }
  // A stand-in of an earlier fork not yet let go of stays until exec.
  g_occupied = InodeOf(number, &g_occupied_dev, &g_occupied_ino) ? number : -1;
}

void ChildAfterFork() {
  static const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  memcpy(&g_mu, &fresh, sizeof(g_mu));
  g_forks = g_forks + 1;
  g_owner.store(CurrentPid(), std::memory_order_relaxed);
  // The forking thread may be inside a call (a signal handler forked): the
  // child's own calls may run, and that call may resume later.
  g_resumed_call = g_in_call;
  g_in_call = false;
  if (clientSocket >= 0) OccupySocket(clientSocket);
  clientSocket = -1;
  opened = false;
  ++g_generation;
  if (g_changing.load(std::memory_order_acquire) != 0) {
    // The table may be torn: it is left alone (never freed), and the
    // child starts with an empty one.
    g_state = nullptr;
    g_changing.store(0, std::memory_order_relaxed);
    g_orphans.store(true, std::memory_order_release);
  }
}

__attribute__((constructor)) void RegisterForkHandlers() {
  pid_t unknown = 0;
  g_owner.compare_exchange_strong(unknown, CurrentPid());
  pthread_atfork(nullptr, nullptr, ChildAfterFork);
}

// The entry recorded for fd, whether or not fd still is its placeholder.
RemoteFile* Recorded(int fd) {
  if (g_state == nullptr) return nullptr;
  auto it = g_state->global_fd_map.find(fd);
  return it == g_state->global_fd_map.end() ? nullptr : it->second;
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
  MarkPlaceholder(fd, true, file->ino);
  return true;
}

// A new placeholder at the lowest free number, as an open's own descriptor
// would be (close-on-exec when the open asks for it), whose inode *dev,
// *ino name it; -1 with errno.
int MakePlaceholder(int flags, dev_t* dev, ino_t* ino) {
  const int fd = MakeInert((flags & O_CLOEXEC) != 0);
  if (fd < 0) return -1;
  if (!InodeOf(fd, dev, ino)) {
    RawClose(fd);
    return -1;
  }
  return fd;
}

// The size of the remote file, or -1 with errno.
int64_t RemoteSize(const RemoteFile& file) {
  struct stat64 st;
  if (StatExchange(file, &st) != 0) return -1;
  return st.st_size;
}

}  // namespace

Lock::Lock(CancelPoint point) {
  if (g_in_call) return;
  // Nothing is held or changed yet: a pending cancel unwinds from here.
  if (point == CancelPoint::kYes) pthread_testcancel();
  // No local of this frame has its address taken: a cancel that unwinds
  // from the test above leaves none of its guards behind.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &g_cancel_found);
  // A state still kept is that of a call of this thread whose EndCall has
  // not run yet (a signal handler's call came in between): it stays.
  if (!g_cancel_kept) {
    g_cancel_state = g_cancel_found;
    // Read while disabled, so that putting it back cannot act.
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &g_cancel_type);
    pthread_setcanceltype(g_cancel_type, nullptr);
    g_cancel_kept = true;
  }
  g_in_call = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  pthread_mutex_lock(&g_mu);
  saved_ = g_call_forks;
  g_call_forks = g_forks;
  held_ = true;
}

Lock::~Lock() {
  if (!held_) return;
  const int saved = errno;
  // A call begun before this process was forked took the parent's lock;
  // the child's is a new one, not held by it.
  const bool resumed = !CallOfThisProcess();
  g_call_forks = saved_;
  if (!resumed) pthread_mutex_unlock(&g_mu);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_in_call = false;
  if (resumed) {
    g_resumed_call = false;
    ReleaseOccupiedSocket();
  }
  errno = saved;
}

void EndCall() {
  if (g_in_call || !g_cancel_kept) return;
  g_cancel_kept = false;
  const int saved = errno;
  if (g_cancel_state == PTHREAD_CANCEL_ENABLE && g_cancel_type == PTHREAD_CANCEL_ASYNCHRONOUS) {
#if defined(__SANITIZE_ADDRESS__)
    // The unwind that may start here passes frames without running their
    // epilogues: the address sanitizer is told, as before a throw, so that
    // their guards do not outlive them.
    __asan_handle_no_return();
#endif
    // A cancel that came during the call acts here, as it would have
    // inside the C library's call. It is acted on by pthread_testcancel
    // under the deferred type (the thread then ends with PTHREAD_CANCELED,
    // which not every C library sets when the restore itself acts), and
    // the asynchronous type comes back after it.
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_testcancel();
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
  } else {
    // Deferred, or still disabled: nothing acts here.
    pthread_setcancelstate(g_cancel_state, nullptr);
  }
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

bool OwnProcess() {
  const pid_t me = CurrentPid();
  pid_t owner = g_owner.load(std::memory_order_relaxed);
  // Called before the library's own initialiser: this process is the one
  // the library was loaded into.
  if (owner == 0 && g_owner.compare_exchange_strong(owner, me)) return true;
  return owner == me;
}

bool InCall() { return g_in_call; }

bool IsPlaceholderObject(int fd) {
  const int saved = errno;
  bool placeholder = false;
  const long flags = syscall(SYS_fcntl, fd, F_GETFL);
  struct stat st;
  if (flags >= 0 && (flags & O_PATH) != 0 && syscall(SYS_fstat, fd, &st) == 0 &&
      S_ISSOCK(st.st_mode)) {
    placeholder = fd >= kBitmapFds ||
                  g_inodes[fd].load(std::memory_order_acquire) == static_cast<uint64_t>(st.st_ino);
  }
  errno = saved;
  return placeholder;
}

bool MaybePlaceholder(int fd) {
  if (fd < 0) return false;
  if (fd >= kBitmapFds) return g_high_fds.load(std::memory_order_acquire) > 0;
  return (g_bits[fd / 64].load(std::memory_order_acquire) >> (fd % 64)) & 1;
}

bool Orphaned(int fd) {
  if (!g_orphans.load(std::memory_order_acquire) || Recorded(fd) != nullptr) return false;
  // A number closed behind the library's back and reused is someone else's.
  const bool placeholder = IsPlaceholderObject(fd);
  if (!placeholder) ForgetOrphan(fd);
  return placeholder;
}

void ForgetOrphan(int fd) {
  if (fd >= 0 && fd < kBitmapFds) MarkPlaceholder(fd, false);
}

bool Live(const RemoteFile* file) { return opened && file->generation == g_generation; }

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
  // A handle of an ended connection (a forked child's inherited ones among
  // them) is not the server's any more: nothing is sent.
  const bool sent = file->refs != 1 || !Live(file) || CloseExchange(*file);
  if (sent || drop_unsent) Forget(fd, file);
  return sent;
}

int OpenRedirected(const std::string& dest, int flags, mode_t mode) {
  State& st = St();
  std::string channel = ChannelOf(dest);
  {
    MapChange change;
    st.current_channel.swap(channel);
  }
  std::unique_ptr<RemoteFile> file(new RemoteFile);
  file->flags = flags;
  const int placeholder = MakePlaceholder(flags, &file->dev, &file->ino);
  if (placeholder < 0) return -1;
  if (!OpenExchange(dest, flags, mode, &file->remote, &file->generation)) {
    RawClose(placeholder);
    return -1;
  }
  if (!Enter(placeholder, file.get())) {
    const int error = errno;
    CloseExchange(*file);
    RawClose(placeholder);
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
      base = RemoteSize(*file);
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

ssize_t WriteRedirected(RemoteFile* file, const void* buf, size_t count, const int64_t* offset) {
  const bool append = (file->flags & O_APPEND) != 0;
  int64_t at = offset != nullptr ? *offset : file->position;
  // As the kernel does for an append-mode descriptor, pwrite64 included:
  // at the end, asked for under the lock. Another process's writes to the
  // same file may still come in between.
  if (append) {
    at = RemoteSize(*file);
    if (at < 0) return -1;
  }
  if (count > kMaxTransfer) count = kMaxTransfer;
  const char* data = static_cast<const char*>(buf);
  size_t done = 0;
  ssize_t n = 0;
  // One request at the least (a write of 0 bytes too), then one per piece
  // of at most kMaxWriteRequest bytes until a piece is short or fails.
  do {
    const size_t piece = count - done < kMaxWriteRequest ? count - done : kMaxWriteRequest;
    int64_t piece_at;
    if (__builtin_add_overflow(at, static_cast<int64_t>(done), &piece_at)) {
      errno = EFBIG;
      n = -1;
      break;
    }
    n = Transfer(kWrite, *file, piece_at, const_cast<char*>(data + done), piece);
    if (n < 0) break;
    done += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < piece) break;
  } while (done < count);
  if (n < 0 && done == 0) return -1;
  if (offset == nullptr && (done > 0 || append)) file->position = at + static_cast<int64_t>(done);
  return static_cast<ssize_t>(done);
}

void ReleaseOccupiedSocket() {
  if (g_occupied < 0 || g_resumed_call || !opened) return;
  dev_t dev;
  ino_t ino;
  // Closed by the program meanwhile (and the number reused): not ours.
  if (InodeOf(g_occupied, &dev, &ino) && dev == g_occupied_dev && ino == g_occupied_ino) {
    RawClose(g_occupied);
  }
  g_occupied = -1;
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
  {
    inject::Lock lock(inject::CancelPoint::kNo);
    if (on != 0) {
      inject::MapChange::Hold();
    } else {
      inject::MapChange::Unhold();
    }
  }
  inject::EndCall();
}
#endif
