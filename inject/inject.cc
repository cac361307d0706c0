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
// A redirected open returns a placeholder: a memfd sealed against writes
// and size changes, which keeps the number reserved. The library maps it to
// the server's handle and to the file position, which read, write and lseek
// use and advance. Copies made through F_DUPFD, F_DUPFD_CLOEXEC, dup, dup2
// and dup3 share both; a dup2 or dup3 onto a placeholder closes that one
// first, and the server's close is sent when the last copy closes. fsync
// answers 0 at once, ioctl fails with ENOTTY. Right after the open, one
// fstat records the server's identity of the file (device and inode), which
// a forked child checks when it re-opens the file (descriptors.cc).
//
// Placeholders are told by their inode, checked (fstat) on every call: a
// number closed behind the library's back (close_range, fclose of an fdopen
// stream) and reused for another file is that file's, and its stale entry is
// dropped (the server's close sent when it was the last copy). Calls the
// library does not replace reach the memfd itself: writes (writev, stdio
// through fdopen) fail with EPERM, reads see end of file. Nothing is lost
// while reported as done.
//
// Thread safety: one mutex covers every exchange and the descriptor map.
// Calls on descriptors the library does not own never take it. All state is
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

#include <string>

#include "inject/inject_internal.h"

#define INJECT_EXPORT extern "C" __attribute__((visibility("default")))

using namespace inject;

namespace {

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

int Fail(int error) {
  errno = error;
  return -1;
}

// 1 when path is redirected (*dest set), 0 when not, -1 with ENOMEM.
int Classify(const char* path, std::string* dest) {
  return NoThrow([&] { return Redirected(path, dest) ? 1 : 0; });
}

// A call by path: on(dest) under the lock when path is redirected, else
// pass().
template <typename On, typename Pass>
int ByPath(const char* path, On on, Pass pass) {
  std::string dest;
  const int redirected = Classify(path, &dest);
  if (redirected < 0) return -1;
  if (redirected == 0) return pass();
  Lock lock;
  return NoThrow([&] { return on(dest); });
}

int PathStat(const char* path, struct stat64* buf, int (*pass)(const char*, struct stat64*)) {
  return ByPath(
      path, [&](const std::string& dest) { return StatExchange(kStat, &dest, 0, buf); },
      [&] { return pass(path, buf); });
}

// Looks fd up under the lock; when it is a placeholder runs on(file) under
// the lock (a file lost in a forked child fails with EBADF), when it is an
// orphan fails with EBADF, else returns pass() after releasing the lock.
template <typename On, typename Pass>
auto ByDescriptor(int fd, On on, Pass pass) -> decltype(pass()) {
  if (MaybePlaceholder(fd)) {
    Lock lock;
    RemoteFile* file = Find(fd);
    if (file != nullptr) {
      if (file->lost) return Fail(EBADF);
      return NoThrow([&] { return on(file); });
    }
    if (Orphaned(fd)) return Fail(EBADF);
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

int FstatOf(int fd, struct stat64* buf, int (*pass)(int, struct stat64*)) {
  return ByRemote(
      fd, [&](RemoteFile* file) { return StatExchange(kFstat, nullptr, file->remote, buf); },
      [&] { return pass(fd, buf); });
}

template <typename Statfs>
int StatfsOf(const char* name, const char* path, Statfs* buf) {
  return ByPath(
      path, [&](const std::string& dest) { return StatfsExchange(kStatfs, &dest, 0, buf); },
      [&] {
        auto f = Next<int (*)(const char*, Statfs*)>(name);
        return f != nullptr ? f(path, buf) : -1;
      });
}

template <typename Statfs>
int FstatfsOf(const char* name, int fd, Statfs* buf) {
  return ByRemote(
      fd, [&](RemoteFile* file) { return StatfsExchange(kFstatfs, nullptr, file->remote, buf); },
      [&] {
        auto f = Next<int (*)(int, Statfs*)>(name);
        return f != nullptr ? f(fd, buf) : -1;
      });
}

// fcntl or fcntl64 (name): F_DUPFD and F_DUPFD_CLOEXEC of a placeholder
// make a copy of it; every other command passes through.
int Fcntl(const char* name, int fd, int cmd, long arg) {
  using FcntlFn = int (*)(int, int, ...);
  auto pass = [&] {
    FcntlFn f = Next<FcntlFn>(name);
    return f != nullptr ? f(fd, cmd, arg) : -1;
  };
  if (cmd != F_DUPFD && cmd != F_DUPFD_CLOEXEC) return pass();
  return ByDescriptor(
      fd, [&](RemoteFile* file) { return EnterCopy(pass(), file); }, pass);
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
    if ((source != nullptr && source->lost) || (source == nullptr && Orphaned(from))) {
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
      path, [&](const std::string& dest) { return OpenRedirected(dest, flags, mode); },
      [&] {
        using OpenFn = int (*)(const char*, int, ...);
        OpenFn f = Next<OpenFn>("open64");
        return f != nullptr ? f(path, flags, mode) : -1;
      });
}

INJECT_EXPORT int __xstat64(int ver, const char* path, struct stat64* buf) {
  return ByPath(
      path, [&](const std::string& dest) { return StatExchange(kStat, &dest, 0, buf); },
      [&] {
        auto f = Next<int (*)(int, const char*, struct stat64*)>("__xstat64");
        return f != nullptr ? f(ver, path, buf) : -1;
      });
}

INJECT_EXPORT int __lxstat64(int ver, const char* path, struct stat64* buf) {
  return ByPath(
      path, [&](const std::string& dest) { return StatExchange(kStat, &dest, 0, buf); },
      [&] {
        auto f = Next<int (*)(int, const char*, struct stat64*)>("__lxstat64");
        return f != nullptr ? f(ver, path, buf) : -1;
      });
}

INJECT_EXPORT int stat64(const char* path, struct stat64* buf) __THROW {
  return PathStat(path, buf, [](const char* p, struct stat64* b) {
    auto f = Next<int (*)(const char*, struct stat64*)>("stat64");
    return f != nullptr ? f(p, b) : -1;
  });
}

INJECT_EXPORT int lstat64(const char* path, struct stat64* buf) __THROW {
  return PathStat(path, buf, [](const char* p, struct stat64* b) {
    auto f = Next<int (*)(const char*, struct stat64*)>("lstat64");
    return f != nullptr ? f(p, b) : -1;
  });
}

INJECT_EXPORT int statfs(const char* path, struct statfs* buf) __THROW {
  return StatfsOf("statfs", path, buf);
}

INJECT_EXPORT int statfs64(const char* path, struct statfs64* buf) __THROW {
  return StatfsOf("statfs64", path, buf);
}

INJECT_EXPORT int unlink(const char* path) __THROW {
  return ByPath(
      path, [&](const std::string& dest) { return UnlinkExchange(dest); },
      [&] {
        auto f = Next<int (*)(const char*)>("unlink");
        return f != nullptr ? f(path) : -1;
      });
}

INJECT_EXPORT int __fxstat64(int ver, int fd, struct stat64* buf) {
  return ByRemote(
      fd, [&](RemoteFile* file) { return StatExchange(kFstat, nullptr, file->remote, buf); },
      [&] {
        auto f = Next<int (*)(int, int, struct stat64*)>("__fxstat64");
        return f != nullptr ? f(ver, fd, buf) : -1;
      });
}

INJECT_EXPORT int fstat64(int fd, struct stat64* buf) __THROW {
  return FstatOf(fd, buf, [](int d, struct stat64* b) {
    auto f = Next<int (*)(int, struct stat64*)>("fstat64");
    return f != nullptr ? f(d, b) : -1;
  });
}

INJECT_EXPORT int fstatfs(int fd, struct statfs* buf) __THROW {
  return FstatfsOf("fstatfs", fd, buf);
}

INJECT_EXPORT int fstatfs64(int fd, struct statfs64* buf) __THROW {
  return FstatfsOf("fstatfs64", fd, buf);
}

INJECT_EXPORT int ftruncate64(int fd, off64_t length) __THROW {
  return ByRemote(
      fd, [&](RemoteFile* file) { return FtruncateExchange(file->remote, length); },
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
  if (MaybePlaceholder(fd)) {
    Lock lock;
    RemoteFile* file = Find(fd);
    if (file != nullptr) return NoThrow([&] { return CloseRedirected(fd, file); });
    if (Orphaned(fd)) ForgetOrphan(fd);
  }
  return RealClose(fd);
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
  return Fcntl("fcntl", fd, cmd, arg);
}

INJECT_EXPORT int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  const long arg = va_arg(ap, long);
  va_end(ap);
  return Fcntl("fcntl64", fd, cmd, arg);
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
      fd, [](RemoteFile*) { return Fail(ENOTTY); },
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
