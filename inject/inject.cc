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
// Replaced functions: open64, __xstat64, __lxstat64, stat64, lstat64,
// statfs, statfs64, unlink (by path); __fxstat64, fstat64, fstatfs,
// fstatfs64, ftruncate64, read, pread64, write, pwrite64, close, fsync,
// fcntl and fcntl64 (F_DUPFD, F_DUPFD_CLOEXEC), ioctl, lseek, lseek64, dup,
// dup2 and dup3 (by descriptor). The 64-bit names are the ones a program
// built with _FILE_OFFSET_BITS=64 calls, and each is handled as its older
// name. No other name is replaced: everything else, and every call that is
// not redirected, goes on to the next definition of the same name
// (dlsym(RTLD_NEXT), looked up per call).
//
// A redirected open returns a placeholder: an O_PATH descriptor of an
// unconnected AF_UNIX stream socket of the library's own, at the lowest
// free number, as an open would give. The library maps it to the server's
// handle and to the file position, which read, write and lseek use and
// advance. Copies made through F_DUPFD, F_DUPFD_CLOEXEC, dup, dup2 and dup3
// share both; a dup2 or dup3 onto a placeholder closes that one first, and
// the server's close is sent when the last copy closes. fsync answers 0 at
// once, ioctl fails with ENOTTY. A file opened with O_APPEND is written at
// its remote end, asked for (one fstat) under the library's lock before
// each write and pwrite64, as the kernel does for such a file. The remote
// protocol has no append of its own: each process writes at the end it last
// saw, so appends by several processes to one file lose data.
//
// A write or pwrite64 of more than 64 MiB is sent as several requests of at
// most 64 MiB each, one after the other (an append-mode write's pieces
// follow the end asked for once); it returns the bytes written, all of them
// when every request succeeds, fewer when one falls short. A call whose
// destination path is longer than 4095 bytes fails with ENAMETOOLONG
// without being sent (the server would close the connection).
//
// What is not replaced fails on a placeholder, never passing for an empty
// file or a granted lock: readv, writev, preadv, preadv2, sendfile, splice,
// mmap, fdatasync, fchmod, fchown and every lock (fcntl's F_SETLK,
// F_SETLKW, F_GETLK and F_OFD_*, flock, lockf) fail with EBADF, as do
// fcntl's F_SETFL, the C library's own reads of a stream made by fdopen
// (which sets the stream's error; fdopen refuses a stream for writing), and
// every use of the placeholder by a program it is handed to across exec (a
// shell run with the library hands its redirected files to the programs it
// starts, which fail on them unless they call the names above). An open of
// a placeholder by name (/proc/self/fd/N, /dev/fd/N, /dev/stdin,
// /dev/stdout) fails with ENXIO, as for any socket. What still answers is
// the placeholder's own: its fcntl F_GETFD, F_SETFD and F_GETFL (O_PATH),
// and fstatat with AT_EMPTY_PATH and statx, which show a socket of size 0,
// not the remote file. At no moment, a redirected open in progress
// included, does the number hold anything a read or write succeeds on.
//
// Placeholders are told by their inode, checked (fstat) on every call: a
// number closed behind the library's back (close_range, fclose of an fdopen
// stream) and reused for another file is that file's, and its stale entry is
// dropped (the server's close sent when it was the last copy).
//
// Connections and processes: the server's handles belong to the connection
// that opened them. After a dropped connection the next call by path
// connects again, and every file opened before fails with EBADF (nothing is
// sent for it; its close is local). A child made by fork loses its inherited
// redirected files the same way: every call on them fails with EBADF, their
// close is the C library's, and its own opens go on a connection of its
// own. A process made by _Fork, clone or vfork, which runs no fork handler,
// touches neither the connection nor the table: its close of a placeholder
// is the C library's, every other redirected call fails with EBADF.
//
// Cancellation: as in the C library, only open64, read, pread64, write,
// pwrite64, close and fsync are cancellation points: redirected, they act
// on a pending cancel before they send anything. Every other replaced name
// never acts on one. A redirected call runs with cancellation disabled
// until it is over and its lock let go; a cancel pending or arriving
// meanwhile then acts at once under the asynchronous type (the thread ends
// as it would in the C library's call), and otherwise at the thread's next
// cancellation point after it. The C library's forced unwind passes
// through the library, and starts only in code that is not noexcept (the
// names the C library declares noexcept are aliases of definitions that
// are not). An exchange left
// half done all the same drops the connection (every redirected file of the
// process then fails with EBADF, as after a reconnect).
//
// Thread safety: one mutex covers every exchange and the descriptor map.
// Calls on descriptors the library does not own never take it. A redirected
// call made while the same thread is already inside one (from a signal
// handler) fails at once with EDEADLK, which retry loops do not retry,
// instead of waiting for the lock its own thread holds. All state is
// constant-initialised or made on first use, so the functions work before
// the library's own initialisers run, and none is destroyed at exit.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cxxabi.h>

#include <string>

#include "inject/inject_internal.h"

#define INJECT_EXPORT extern "C" __attribute__((visibility("default")))

// A replaced name that the C library declares noexcept (__THROW) is
// exported as an alias of an internal definition that is not, so that the
// code of the call is not noexcept: a cancel the call acts on under the
// asynchronous type when it restores the thread's cancel state (EndCall)
// unwinds through it into the caller, as it would through the C library's
// own function, instead of ending the program. Used as
// INJECT_NOEXCEPT_NAME(type, name, (parameters)) { body }.
#define INJECT_NOEXCEPT_NAME(ret, name, params)                                    \
  extern "C" ret inject_##name params;                                             \
  INJECT_EXPORT ret name params __THROW __attribute__((alias("inject_" #name))); \
  extern "C" ret inject_##name params

using namespace inject;

namespace {

// Runs fn, turning an allocation failure into -1 with ENOMEM. The C
// library's forced unwind (a thread's cancellation or exit) passes.
template <typename Fn>
auto NoThrow(Fn fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

int Fail(int error) {
  errno = error;
  return -1;
}

// Why this call may not look at the table or the connection: EBADF in a
// process that does not own them, EDEADLK when this thread is already
// inside a call; 0 when it may.
int Barred() {
  if (!OwnProcess()) return EBADF;
  if (InCall()) return EDEADLK;
  return 0;
}

// A call by path: on(dest) under the lock when path is redirected, else
// pass(); point says whether the call is a cancellation point.
template <typename On, typename Pass>
int ByPath(CancelPoint point, const char* path, On on, Pass pass) {
  size_t prefix;
  if (!Matches(path, &prefix)) return pass();
  if (const int error = Barred()) return Fail(error);
  int result;
  {
    Lock lock(point);
    result = !lock.held() ? Fail(EDEADLK) : NoThrow([&] {
      const std::string dest = Destination(path, prefix);
      // The server closes the connection on a longer one.
      if (dest.size() > kMaxDestinationPath) return Fail(ENAMETOOLONG);
      return on(dest);
    });
  }
  EndCall();
  return result;
}

int PathStat(const char* path, struct stat64* buf, int (*pass)(const char*, struct stat64*)) {
  return ByPath(
      CancelPoint::kNo, path, [&](const std::string& dest) { return StatExchange(dest, buf); },
      [&] { return pass(path, buf); });
}

// Looks fd up under the lock; when it is a placeholder runs on(file) under
// the lock (a file of an ended connection fails with EBADF), when it is an
// orphan fails with EBADF, else returns pass() after releasing the lock. A
// call that may not look at the table fails when fd is a placeholder.
// point says whether the call is a cancellation point.
template <typename On, typename Pass>
auto ByDescriptor(CancelPoint point, int fd, On on, Pass pass) -> decltype(pass()) {
  if (MaybePlaceholder(fd)) {
    if (const int error = Barred()) return IsPlaceholderObject(fd) ? Fail(error) : pass();
    decltype(pass()) result = 0;
    bool answered = true;
    {
      Lock lock(point);
      RemoteFile* file = lock.held() ? Find(fd) : nullptr;
      if (!lock.held()) {
        result = Fail(EDEADLK);
      } else if (file != nullptr) {
        result = Live(file) ? NoThrow([&] { return on(file); }) : Fail(EBADF);
      } else if (Orphaned(fd)) {
        result = Fail(EBADF);
      } else {
        answered = false;
      }
    }
    EndCall();
    if (answered) return result;
  }
  return pass();
}

int FstatOf(int fd, struct stat64* buf, int (*pass)(int, struct stat64*)) {
  return ByDescriptor(
      CancelPoint::kNo, fd, [&](RemoteFile* file) { return StatExchange(*file, buf); },
      [&] { return pass(fd, buf); });
}

template <typename Statfs>
int StatfsOf(const char* name, const char* path, Statfs* buf) {
  return ByPath(
      CancelPoint::kNo, path, [&](const std::string& dest) { return StatfsExchange(dest, buf); },
      [&] {
        auto f = Next<int (*)(const char*, Statfs*)>(name);
        return f != nullptr ? f(path, buf) : -1;
      });
}

template <typename Statfs>
int FstatfsOf(const char* name, int fd, Statfs* buf) {
  return ByDescriptor(
      CancelPoint::kNo, fd, [&](RemoteFile* file) { return StatfsExchange(*file, buf); },
      [&] {
        auto f = Next<int (*)(int, Statfs*)>(name);
        return f != nullptr ? f(fd, buf) : -1;
      });
}

// fcntl or fcntl64 (name): F_DUPFD and F_DUPFD_CLOEXEC of a placeholder
// make a copy of it; every other command passes through (on a placeholder,
// the locks and F_SETFL fail with EBADF).
int Fcntl(const char* name, int fd, int cmd, long arg) {
  using FcntlFn = int (*)(int, int, ...);
  auto pass = [&] {
    FcntlFn f = Next<FcntlFn>(name);
    return f != nullptr ? f(fd, cmd, arg) : -1;
  };
  if (cmd != F_DUPFD && cmd != F_DUPFD_CLOEXEC) return pass();
  return ByDescriptor(
      CancelPoint::kNo, fd, [&](RemoteFile* file) { return EnterCopy(pass(), file); }, pass);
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
  const bool from_maybe = MaybePlaceholder(from);
  const bool to_maybe = MaybePlaceholder(to);
  if (!from_maybe && !to_maybe) return pass();
  if (const int error = Barred()) {
    if (from_maybe && IsPlaceholderObject(from)) return Fail(error);
    // In another process the target's close is the C library's, as close
    // is; inside a call it is a redirected close.
    if (error == EDEADLK && to_maybe && IsPlaceholderObject(to)) return Fail(error);
    return pass();
  }
  int result;
  {
    Lock lock(CancelPoint::kNo);
    result = !lock.held() ? Fail(EDEADLK) : NoThrow([&] {
      RemoteFile* source = Find(from);
      if ((source != nullptr && !Live(source)) || (source == nullptr && Orphaned(from))) {
        return Fail(EBADF);
      }
      // Calls that fail leave to as it is.
      if (from == to || (three && (flags & ~O_CLOEXEC) != 0)) return pass();
      if (source == nullptr && syscall(SYS_fcntl, from, F_GETFD) < 0) return -1;
      RemoteFile* target = Find(to);
      if (target != nullptr && !Release(to, target, /*drop_unsent=*/false)) return -1;
      if (target == nullptr && Orphaned(to)) ForgetOrphan(to);
      const int copy = pass();
      return source != nullptr ? EnterCopy(copy, source) : copy;
    });
  }
  EndCall();
  return result;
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
  return ByPath(
      CancelPoint::kYes, path,
      [&](const std::string& dest) { return OpenRedirected(dest, flags, mode); },
      [&] {
        using OpenFn = int (*)(const char*, int, ...);
        OpenFn f = Next<OpenFn>("open64");
        return f != nullptr ? f(path, flags, mode) : -1;
      });
}

INJECT_EXPORT int __xstat64(int ver, const char* path, struct stat64* buf) {
  return ByPath(
      CancelPoint::kNo, path, [&](const std::string& dest) { return StatExchange(dest, buf); },
      [&] {
        auto f = Next<int (*)(int, const char*, struct stat64*)>("__xstat64");
        return f != nullptr ? f(ver, path, buf) : -1;
      });
}

INJECT_EXPORT int __lxstat64(int ver, const char* path, struct stat64* buf) {
  return ByPath(
      CancelPoint::kNo, path, [&](const std::string& dest) { return StatExchange(dest, buf); },
      [&] {
        auto f = Next<int (*)(int, const char*, struct stat64*)>("__lxstat64");
        return f != nullptr ? f(ver, path, buf) : -1;
      });
}

INJECT_NOEXCEPT_NAME(int, stat64, (const char* path, struct stat64* buf)) {
  return PathStat(path, buf, [](const char* p, struct stat64* b) {
    auto f = Next<int (*)(const char*, struct stat64*)>("stat64");
    return f != nullptr ? f(p, b) : -1;
  });
}

INJECT_NOEXCEPT_NAME(int, lstat64, (const char* path, struct stat64* buf)) {
  return PathStat(path, buf, [](const char* p, struct stat64* b) {
    auto f = Next<int (*)(const char*, struct stat64*)>("lstat64");
    return f != nullptr ? f(p, b) : -1;
  });
}

INJECT_NOEXCEPT_NAME(int, statfs, (const char* path, struct statfs* buf)) {
  return StatfsOf("statfs", path, buf);
}

INJECT_NOEXCEPT_NAME(int, statfs64, (const char* path, struct statfs64* buf)) {
  return StatfsOf("statfs64", path, buf);
}

INJECT_NOEXCEPT_NAME(int, unlink, (const char* path)) {
  return ByPath(
      CancelPoint::kNo, path, [&](const std::string& dest) { return UnlinkExchange(dest); },
      [&] {
        auto f = Next<int (*)(const char*)>("unlink");
        return f != nullptr ? f(path) : -1;
      });
}

INJECT_EXPORT int __fxstat64(int ver, int fd, struct stat64* buf) {
  return ByDescriptor(
      CancelPoint::kNo, fd, [&](RemoteFile* file) { return StatExchange(*file, buf); },
      [&] {
        auto f = Next<int (*)(int, int, struct stat64*)>("__fxstat64");
        return f != nullptr ? f(ver, fd, buf) : -1;
      });
}

INJECT_NOEXCEPT_NAME(int, fstat64, (int fd, struct stat64* buf)) {
  return FstatOf(fd, buf, [](int d, struct stat64* b) {
    auto f = Next<int (*)(int, struct stat64*)>("fstat64");
    return f != nullptr ? f(d, b) : -1;
  });
}

INJECT_NOEXCEPT_NAME(int, fstatfs, (int fd, struct statfs* buf)) {
  return FstatfsOf("fstatfs", fd, buf);
}

INJECT_NOEXCEPT_NAME(int, fstatfs64, (int fd, struct statfs64* buf)) {
  return FstatfsOf("fstatfs64", fd, buf);
}

INJECT_NOEXCEPT_NAME(int, ftruncate64, (int fd, off64_t length)) {
  return ByDescriptor(
      CancelPoint::kNo, fd, [&](RemoteFile* file) { return FtruncateExchange(*file, length); },
      [&] {
        auto f = Next<int (*)(int, off64_t)>("ftruncate64");
        return f != nullptr ? f(fd, length) : -1;
      });
}

INJECT_EXPORT ssize_t read(int fd, void* buf, size_t count) {
  return ByDescriptor(
      CancelPoint::kYes, fd,
      [&](RemoteFile* file) -> ssize_t {
        const ssize_t n = Transfer(kRead, *file, file->position, buf, count);
        if (n > 0) file->position += n;
        return n;
      },
      [&]() -> ssize_t {
        auto f = Next<ssize_t (*)(int, void*, size_t)>("read");
        return f != nullptr ? f(fd, buf, count) : -1;
      });
}

INJECT_EXPORT ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
  return ByDescriptor(
      CancelPoint::kYes, fd,
      [&](RemoteFile* file) -> ssize_t {
        return Transfer(kRead, *file, offset, buf, count);
      },
      [&]() -> ssize_t {
        auto f = Next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
        return f != nullptr ? f(fd, buf, count, offset) : -1;
      });
}

INJECT_EXPORT ssize_t write(int fd, const void* buf, size_t count) {
  return ByDescriptor(
      CancelPoint::kYes, fd,
      [&](RemoteFile* file) { return WriteRedirected(file, buf, count, nullptr); },
      [&]() -> ssize_t {
        auto f = Next<ssize_t (*)(int, const void*, size_t)>("write");
        return f != nullptr ? f(fd, buf, count) : -1;
      });
}

INJECT_EXPORT ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  return ByDescriptor(
      CancelPoint::kYes, fd,
      [&](RemoteFile* file) {
        const int64_t at = offset;
        return WriteRedirected(file, buf, count, &at);
      },
      [&]() -> ssize_t {
        auto f = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
        return f != nullptr ? f(fd, buf, count, offset) : -1;
      });
}

INJECT_EXPORT int close(int fd) {
  // In a process that does not own the table, the C library's close.
  if (MaybePlaceholder(fd) && OwnProcess()) {
    if (InCall()) return IsPlaceholderObject(fd) ? Fail(EDEADLK) : RealClose(fd);
    int result = 0;
    bool answered = true;
    {
      Lock lock(CancelPoint::kYes);
      RemoteFile* file = lock.held() ? Find(fd) : nullptr;
      if (!lock.held()) {
        result = Fail(EDEADLK);
      } else if (file != nullptr) {
        result = NoThrow([&] { return CloseRedirected(fd, file); });
      } else {
        if (Orphaned(fd)) ForgetOrphan(fd);
        answered = false;
      }
    }
    EndCall();
    if (answered) return result;
  }
  return RealClose(fd);
}

INJECT_EXPORT int fsync(int fd) {
  return ByDescriptor(
      CancelPoint::kYes, fd, [](RemoteFile*) { return 0; },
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
  return Fcntl("fcntl", fd, cmd, arg);
}

INJECT_EXPORT int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  const long arg = va_arg(ap, long);
  va_end(ap);
  return Fcntl("fcntl64", fd, cmd, arg);
}

INJECT_NOEXCEPT_NAME(int, dup, (int fd)) {
  auto pass = [&] {
    DupFn f = Next<DupFn>("dup");
    return f != nullptr ? f(fd) : -1;
  };
  return ByDescriptor(
      CancelPoint::kNo, fd, [&](RemoteFile* file) { return EnterCopy(pass(), file); }, pass);
}

INJECT_NOEXCEPT_NAME(int, dup2, (int from, int to)) { return DupOnto(from, to, false, 0); }

INJECT_NOEXCEPT_NAME(int, dup3, (int from, int to, int flags)) {
  return DupOnto(from, to, true, flags);
}

INJECT_NOEXCEPT_NAME(int, ioctl, (int fd, unsigned long request, ...)) {
  va_list ap;
  va_start(ap, request);
  const long arg = va_arg(ap, long);
  va_end(ap);
  return ByDescriptor(
      CancelPoint::kNo, fd, [](RemoteFile*) { return Fail(ENOTTY); },
      [&] {
        auto f = Next<int (*)(int, unsigned long, ...)>("ioctl");
        return f != nullptr ? f(fd, request, arg) : -1;
      });
}

INJECT_NOEXCEPT_NAME(off_t, lseek, (int fd, off_t offset, int whence)) {
  return ByDescriptor(
      CancelPoint::kNo, fd,
      [&](RemoteFile* file) -> off_t { return SeekRedirected(file, offset, whence); },
      [&]() -> off_t {
        auto f = Next<off_t (*)(int, off_t, int)>("lseek");
        return f != nullptr ? f(fd, offset, whence) : -1;
      });
}

INJECT_NOEXCEPT_NAME(off64_t, lseek64, (int fd, off64_t offset, int whence)) {
  return ByDescriptor(
      CancelPoint::kNo, fd,
      [&](RemoteFile* file) -> off64_t { return SeekRedirected(file, offset, whence); },
      [&]() -> off64_t {
        auto f = Next<off64_t (*)(int, off64_t, int)>("lseek64");
        return f != nullptr ? f(fd, offset, whence) : -1;
      });
}
