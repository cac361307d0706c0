/* More calls of the probe program (see inject_probe.c), each printing one
 * line:
 *   unreplaced FD WHAT          (a call the library does not replace on FD:
 *                               readv, preadv, preadv2, writev, sendfile,
 *                               splice, fread (through fdopen of a copy),
 *                               mmap, fchmod, flock, lockf, setlk, setlkw,
 *                               ofd_setlk, getlk, fdatasync, fstatat or
 *                               statx; "unreplaced WHAT RESULT ERRNO", then
 *                               the size for fstatat and statx (and
 *                               "socket" when they show one), the stream's
 *                               error flag for fread)
 *   foreign HOW FD PATH         (a child made by HOW, _Fork, vfork or clone,
 *                               none of which runs fork handlers, reads FD,
 *                               opens PATH and closes FD; the three results
 *                               and errnos, then the child's status)
 *   send_fork FD SIZE WRITES PATH
 *                               (WRITES writes of SIZE bytes of the check
 *                               pattern to FD while a timer's signal handler
 *                               forks; the child's handler opens PATH, reads
 *                               4 bytes and closes it, then returns into the
 *                               write the signal interrupted and exits, 0
 *                               when it read "new!"; whether some forks
 *                               happened, children not ending 0, failed
 *                               writes)
 *   signal_write FDW FDR SIZE READS
 *                               (READS 4 KiB preads of FDR, which holds the
 *                               check pattern, while a timer's signal
 *                               handler writes one byte to FDW every 2 ms;
 *                               the handler's writes done, refused with
 *                               EDEADLK and failed otherwise, then the wrong
 *                               and failed reads)
 *   reopen FD PREFIX FLAGS      (opens PREFIX followed by FD's number, e.g.
 *                               /proc/self/fd/ or /dev/fd/, with FLAGS;
 *                               "reopen R ERRNO", then when it opened, what
 *                               a read of 256 bytes, or for a write-only
 *                               open a write of 4 bytes, gave)
 *   reopen_race PATH COUNT      (4 threads pread64 1 byte at offset 0 of
 *                               the number PATH is open at, while the main
 *                               thread closes it and opens PATH again COUNT
 *                               times; reads that gave 0 bytes, reads that
 *                               gave the byte, failed re-opens)
 *   cancel_open PATH WHEN       (a thread opens PATH O_WRONLY|O_CREAT and
 *                               then waits in pause(); the main thread
 *                               cancels it and joins it. WHEN "during": 150
 *                               ms after the open started; "before": the
 *                               cancel is pending when the open starts.
 *                               Whether the thread ended cancelled, whether
 *                               its open had returned a descriptor, which
 *                               is appended to the list)
 *   cancel_call NAME TARGET     (a thread with a cancel pending calls NAME
 *                               on TARGET, a descriptor ("$N") or a path,
 *                               then reaches pthread_testcancel; the main
 *                               thread joins it. NAME: lseek, lseek64,
 *                               fstat64, __fxstat64, stat64, lstat64,
 *                               __xstat64, __lxstat64, statfs, statfs64,
 *                               fstatfs, fstatfs64, ftruncate64, unlink,
 *                               dup, dup2 (onto 200), dup3 (onto 201,
 *                               O_CLOEXEC), ioctl, fcntl_dupfd,
 *                               fcntl_dupfd_cloexec, fcntl64_dupfd,
 *                               fcntl64_dupfd_cloexec, read, pread64, write,
 *                               fsync or close. "cancel_call NAME RESULT
 *                               ERRNO CANCELLED", RESULT and ERRNO "-" when
 *                               the call never returned; a descriptor it
 *                               made is appended to the list)
 *   async_cancel NAME FD        (a thread with the asynchronous cancel
 *                               type calls NAME on FD, read of 16 bytes or
 *                               lseek to the end, then waits in pause();
 *                               the main thread cancels it 150 ms after the
 *                               call started and joins it. "async_cancel
 *                               NAME RETURNED CANCELLED")
 *   write_pattern FD SIZE       (one write of SIZE bytes of the check
 *                               pattern; its result and errno) */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include "inject/tests/probe.h"

static void Unreplaced(int fd, const char* what) {
  unsigned char buf[256];
  struct iovec iov = {buf, sizeof(buf)};
  long long r = -2;
  long long extra = -1;
  int socket = 0;
  int pipe_fds[2] = {-1, -1};
  struct flock lock;
  memset(&lock, 0, sizeof(lock));
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  errno = 0;
  if (strcmp(what, "readv") == 0) {
    r = readv(fd, &iov, 1);
  } else if (strcmp(what, "preadv") == 0) {
    r = preadv(fd, &iov, 1, 0);
  } else if (strcmp(what, "preadv2") == 0) {
    r = preadv2(fd, &iov, 1, 0, 0);
  } else if (strcmp(what, "writev") == 0) {
    iov.iov_base = (void*)"lost";
    iov.iov_len = 4;
    r = writev(fd, &iov, 1);
  } else if (strcmp(what, "sendfile") == 0 || strcmp(what, "splice") == 0) {
    if (pipe(pipe_fds) != 0) return;
    off_t offset = 0;
    loff_t loffset = 0;
    r = what[1] == 'e' ? sendfile(pipe_fds[1], fd, &offset, sizeof(buf))
                       : splice(fd, &loffset, pipe_fds[1], NULL, sizeof(buf), 0);
  } else if (strcmp(what, "fread") == 0) {
    /* fclose closes the copy behind the library's back. */
    FILE* f = fdopen(dup(fd), "r");
    if (f != NULL) {
      r = (long long)fread(buf, 1, sizeof(buf), f);
      extra = ferror(f);
      const int e = errno;
      fclose(f);
      errno = e;
    }
  } else if (strcmp(what, "mmap") == 0) {
    /* Never touched: a mapping of an empty file would end the program. */
    void* m = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
    r = m == MAP_FAILED ? -1 : 0;
    if (m != MAP_FAILED) munmap(m, 4096);
  } else if (strcmp(what, "fchmod") == 0) {
    r = fchmod(fd, 0600);
  } else if (strcmp(what, "flock") == 0) {
    r = flock(fd, LOCK_EX | LOCK_NB);
  } else if (strcmp(what, "lockf") == 0) {
    r = lockf(fd, F_TLOCK, 0);
  } else if (strcmp(what, "setlk") == 0) {
    r = fcntl(fd, F_SETLK, &lock);
  } else if (strcmp(what, "setlkw") == 0) {
    r = fcntl(fd, F_SETLKW, &lock);
  } else if (strcmp(what, "ofd_setlk") == 0) {
    r = fcntl(fd, F_OFD_SETLK, &lock);
  } else if (strcmp(what, "getlk") == 0) {
    r = fcntl(fd, F_GETLK, &lock);
  } else if (strcmp(what, "fdatasync") == 0) {
    r = fdatasync(fd);
  } else if (strcmp(what, "fstatat") == 0) {
    struct stat st;
    r = fstatat(fd, "", &st, AT_EMPTY_PATH);
    extra = r == 0 ? (long long)st.st_size : -1;
    socket = r == 0 && S_ISSOCK(st.st_mode);
  } else if (strcmp(what, "statx") == 0) {
    struct statx sx;
    r = statx(fd, "", AT_EMPTY_PATH, STATX_SIZE | STATX_TYPE, &sx);
    extra = r == 0 ? (long long)sx.stx_size : -1;
    socket = r == 0 && S_ISSOCK(sx.stx_mode);
  }
  const int e = errno;
  if (pipe_fds[0] >= 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
  }
  printf("unreplaced %s %lld %d", what, r, e);
  if (extra >= 0) printf(" %lld", extra);
  if (socket) printf(" socket");
  putchar('\n');
}

struct Foreign {
  int fd;
  const char* path;
  int out;
};

static int ForeignChild(void* arg) {
  const struct Foreign* f = arg;
  int results[6];
  unsigned char buf[4];
  errno = 0;
  results[0] = (int)read(f->fd, buf, sizeof(buf));
  results[1] = errno;
  errno = 0;
  results[2] = open64(f->path, O_RDONLY);
  results[3] = errno;
  errno = 0;
  results[4] = close(f->fd);
  results[5] = errno;
  return write(f->out, results, sizeof(results)) == (ssize_t)sizeof(results) ? 0 : 1;
}

static void ForeignProcess(const char* how, int fd, const char* path) {
  static char stack[256 << 10];
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return;
  struct Foreign f = {fd, path, pipe_fds[1]};
  pid_t pid = -1;
  if (strcmp(how, "_Fork") == 0) {
    pid = _Fork();
    if (pid == 0) _exit(ForeignChild(&f));
  } else if (strcmp(how, "vfork") == 0) {
    pid = vfork();
    if (pid == 0) _exit(ForeignChild(&f));
  } else if (strcmp(how, "clone") == 0) {
    pid = clone(ForeignChild, stack + sizeof(stack), SIGCHLD, &f);
  }
  close(pipe_fds[1]);
  const int status = pid > 0 ? WaitBounded(pid) : -2;
  int results[6] = {-9, -9, -9, -9, -9, -9};
  if (read(pipe_fds[0], results, sizeof(results)) != (ssize_t)sizeof(results)) results[0] = -8;
  close(pipe_fds[0]);
  printf("foreign %s %d %d %d %d %d %d child %d\n", how, results[0], results[1], results[2],
         results[3], results[4], results[5], status);
}

/* send_fork and signal_write: what the handlers use and count. */
static const char* g_child_path;
static int g_write_fd = -1;
static volatile sig_atomic_t g_in_child, g_child_read_ok, g_forks_done, g_forks_bad;
static volatile sig_atomic_t g_writes_done, g_writes_deadlocked, g_writes_failed;

static void SendForkChild(void) {
  /* The inherited files are the parent's; a new open is the child's. */
  unsigned char buf[4];
  const int fd = open64(g_child_path, O_RDONLY);
  const ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf)) : -1;
  g_child_read_ok = n == 4 && memcmp(buf, "new!", 4) == 0;
  if (fd >= 0) close(fd);
  g_in_child = 1;
}

static void SendForkHandler(int sig) {
  (void)sig;
  ForkFromHandler(SendForkChild, &g_forks_done, &g_forks_bad);
}

static void WritingHandler(int sig) {
  (void)sig;
  const int saved = errno;
  if (write(g_write_fd, "x", 1) == 1) {
    ++g_writes_done;
  } else if (errno == EDEADLK) {
    ++g_writes_deadlocked;
  } else {
    ++g_writes_failed;
  }
  errno = saved;
}

/* SIGALRM every usec microseconds runs handler (0: stops the timer). */
static void Every(long usec, void (*handler)(int)) {
  if (usec == 0) {
    const struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, NULL);
    signal(SIGALRM, SIG_IGN);
    return;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = handler;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &sa, NULL);
  const struct itimerval every = {{0, usec}, {0, usec}};
  setitimer(ITIMER_REAL, &every, NULL);
}

static void SendFork(int fd, long long size, int writes, const char* path) {
  unsigned char* buf = malloc((size_t)size);
  for (long long k = 0; k < size; ++k) buf[k] = PatternByte((uint64_t)k);
  g_child_path = path;
  Every(5000, SendForkHandler);
  int failed = 0;
  for (int k = 0; k < writes; ++k) {
    const ssize_t n = write(fd, buf, (size_t)size);
    /* The child's write is the parent's: whatever it gave, it must not
     * go on as the parent. */
    if (g_in_child) _exit(g_child_read_ok ? 0 : 1);
    if (n != (ssize_t)size) ++failed;
  }
  Every(0, NULL);
  if (g_in_child) _exit(g_child_read_ok ? 0 : 1);
  free(buf);
  printf("send_fork %d %d %d\n", g_forks_done > 0, (int)g_forks_bad, failed);
}

static void SignalWrite(int write_fd, int read_fd, long long size, int reads) {
  g_write_fd = write_fd;
  Every(2000, WritingHandler);
  int wrong = 0, failed = 0;
  unsigned char buf[4096];
  for (int k = 0; k < reads; ++k) {
    const long long at = (k % (size / 4096)) * 4096;
    const ssize_t n = pread64(read_fd, buf, sizeof(buf), at);
    if (n < 0) {
      ++failed;
    } else if (n != (ssize_t)sizeof(buf) || !IsPattern(buf, n, at, 0)) {
      ++wrong;
    }
  }
  Every(0, NULL);
  printf("signal_write %d %d %d %d %d\n", (int)g_writes_done, (int)g_writes_deadlocked,
         (int)g_writes_failed, wrong, failed);
}

static void Reopen(int fd, const char* prefix, int flags) {
  char path[64];
  snprintf(path, sizeof(path), "%s%d", prefix, fd);
  errno = 0;
  const int copy = open(path, flags);
  printf("reopen %d %d", copy < 0 ? -1 : 0, errno);
  if (copy >= 0) {
    unsigned char buf[256];
    errno = 0;
    const ssize_t n = (flags & O_ACCMODE) == O_WRONLY ? write(copy, "lost", 4)
                                                      : read(copy, buf, sizeof(buf));
    printf(" %lld %d", (long long)n, errno);
    close(copy);
  }
  putchar('\n');
}

struct Race {
  volatile int fd;
  volatile int stop;
  int zero;
  int ok;
};

static void* RaceReader(void* arg) {
  struct Race* r = arg;
  int zero = 0, ok = 0;
  while (!r->stop) {
    unsigned char byte;
    const ssize_t n = pread64(r->fd, &byte, 1, 0);
    if (n == 0) ++zero;
    if (n == 1) ++ok;
  }
  __atomic_add_fetch(&r->zero, zero, __ATOMIC_RELAXED);
  __atomic_add_fetch(&r->ok, ok, __ATOMIC_RELAXED);
  return NULL;
}

static void ReopenRace(const char* path, int count) {
  struct Race race = {open64(path, O_RDONLY), 0, 0, 0};
  pthread_t readers[4];
  for (int t = 0; t < 4; ++t) pthread_create(&readers[t], NULL, RaceReader, &race);
  int failed = race.fd < 0;
  for (int k = 0; k < count && !failed; ++k) {
    close(race.fd);
    const int fd = open64(path, O_RDONLY);
    if (fd < 0) failed = 1;
    race.fd = fd;
  }
  race.stop = 1;
  for (int t = 0; t < 4; ++t) pthread_join(readers[t], NULL);
  if (race.fd >= 0) close(race.fd);
  printf("reopen_race %d %d %d\n", race.zero, race.ok > 0, failed);
}

struct Cancelled {
  const char* path;
  int before;
  pthread_barrier_t sent;
  volatile int opening;
  volatile int fd;
};

static void* OpenThenWait(void* arg) {
  struct Cancelled* c = arg;
  if (c->before) {
    /* The cancel arrives while it cannot act, and is pending at the open. */
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);
    pthread_barrier_wait(&c->sent);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
  }
  c->opening = 1;
  c->fd = open64(c->path, O_WRONLY | O_CREAT, 0600);
  for (;;) pause();
  return NULL;
}

static void CancelOpen(const char* path, int before) {
  struct Cancelled c = {path, before, {{0}}, 0, -2};
  pthread_barrier_init(&c.sent, NULL, 2);
  pthread_t t;
  pthread_create(&t, NULL, OpenThenWait, &c);
  if (before) {
    pthread_cancel(t);
    pthread_barrier_wait(&c.sent);
  } else {
    const struct timespec tick = {0, 1000 * 1000};
    while (!c.opening) nanosleep(&tick, NULL);
    const struct timespec wait = {0, 150 * 1000 * 1000};
    nanosleep(&wait, NULL);
    pthread_cancel(t);
  }
  void* result = NULL;
  pthread_join(t, &result);
  Slot(c.fd);
  pthread_barrier_destroy(&c.sent);
  printf("cancel_open %d %d\n", result == PTHREAD_CANCELED, c.fd >= 0);
}

struct CancelCall {
  const char* name;
  const char* target;
  pthread_barrier_t armed;
  volatile int returned;
  long long result;
  int error;
};

/* NAME on target; -3 for a name it does not know. The buffers are not on
 * the stack: a frame the cancellation unwinds must hold no object the
 * sanitizer guards, whose guard would outlive the thread. */
static long long CallByName(const char* name, const char* target) {
  const int fd = Fd(target);
  static struct stat64 st;
  static struct statfs sf;
  static struct statfs64 sf64;
  static char buf[16];
  if (strcmp(name, "lseek") == 0) return lseek(fd, 0, SEEK_CUR);
  if (strcmp(name, "lseek64") == 0) return lseek64(fd, 0, SEEK_CUR);
  if (strcmp(name, "fstat64") == 0) return fstat64(fd, &st);
  if (strcmp(name, "__fxstat64") == 0) return __fxstat64(1, fd, &st);
  if (strcmp(name, "stat64") == 0) return stat64(target, &st);
  if (strcmp(name, "lstat64") == 0) return lstat64(target, &st);
  if (strcmp(name, "__xstat64") == 0) return __xstat64(1, target, &st);
  if (strcmp(name, "__lxstat64") == 0) return __lxstat64(1, target, &st);
  if (strcmp(name, "statfs") == 0) return statfs(target, &sf);
  if (strcmp(name, "statfs64") == 0) return statfs64(target, &sf64);
  if (strcmp(name, "fstatfs") == 0) return fstatfs(fd, &sf);
  if (strcmp(name, "fstatfs64") == 0) return fstatfs64(fd, &sf64);
  if (strcmp(name, "ftruncate64") == 0) return ftruncate64(fd, 2);
  if (strcmp(name, "unlink") == 0) return unlink(target);
  if (strcmp(name, "dup") == 0) return dup(fd);
  if (strcmp(name, "dup2") == 0) return dup2(fd, 200);
  if (strcmp(name, "dup3") == 0) return dup3(fd, 201, O_CLOEXEC);
  if (strcmp(name, "ioctl") == 0) return ioctl(fd, FIONREAD, buf);
  if (strcmp(name, "fcntl_dupfd") == 0) return fcntl(fd, F_DUPFD, 0);
  if (strcmp(name, "fcntl_dupfd_cloexec") == 0) return fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (strcmp(name, "fcntl64_dupfd") == 0) return fcntl64(fd, F_DUPFD, 0);
  if (strcmp(name, "fcntl64_dupfd_cloexec") == 0) return fcntl64(fd, F_DUPFD_CLOEXEC, 0);
  if (strcmp(name, "read") == 0) return read(fd, buf, sizeof(buf));
  if (strcmp(name, "pread64") == 0) return pread64(fd, buf, sizeof(buf), 0);
  if (strcmp(name, "write") == 0) return write(fd, "lost", 4);
  if (strcmp(name, "fsync") == 0) return fsync(fd);
  if (strcmp(name, "close") == 0) return close(fd);
  return -3;
}

static void* CallThenTest(void* arg) {
  struct CancelCall* c = arg;
  /* The cancel arrives while it cannot act, and is pending at the call. */
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);
  pthread_barrier_wait(&c->armed);
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
  errno = 0;
  c->result = CallByName(c->name, c->target);
  c->error = errno;
  c->returned = 1;
  pthread_testcancel();
  return NULL;
}

static void CancelCall(const char* name, const char* target) {
  struct CancelCall c = {name, target, {{0}}, 0, -9, 0};
  pthread_barrier_init(&c.armed, NULL, 2);
  pthread_t t;
  pthread_create(&t, NULL, CallThenTest, &c);
  pthread_cancel(t);
  pthread_barrier_wait(&c.armed);
  void* result = NULL;
  pthread_join(t, &result);
  pthread_barrier_destroy(&c.armed);
  const int cancelled = result == PTHREAD_CANCELED;
  if (!c.returned) {
    printf("cancel_call %s - - %d\n", name, cancelled);
    return;
  }
  const int made = strncmp(name, "dup", 3) == 0 || strstr(name, "_dupfd") != NULL;
  if (made && c.result >= 0) Slot((int)c.result);
  printf("cancel_call %s %lld %d %d\n", name, made && c.result >= 0 ? 0 : c.result, c.error,
         cancelled);
}

struct AsyncCancel {
  const char* name;
  int fd;
  volatile int calling;
  volatile int returned;
};

static void* CallAsynchronouslyCancellable(void* arg) {
  struct AsyncCancel* c = arg;
  static char buf[16];
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, NULL);
  c->calling = 1;
  if (strcmp(c->name, "read") == 0) {
    read(c->fd, buf, sizeof(buf));
  } else {
    lseek(c->fd, 0, SEEK_END);
  }
  c->returned = 1;
  for (;;) pause();
  return NULL;
}

static void AsyncCancelDuring(const char* name, int fd) {
  struct AsyncCancel c = {name, fd, 0, 0};
  pthread_t t;
  pthread_create(&t, NULL, CallAsynchronouslyCancellable, &c);
  const struct timespec tick = {0, 1000 * 1000};
  while (!c.calling) nanosleep(&tick, NULL);
  const struct timespec wait = {0, 150 * 1000 * 1000};
  nanosleep(&wait, NULL);
  pthread_cancel(t);
  void* result = NULL;
  pthread_join(t, &result);
  printf("async_cancel %s %d %d\n", name, c.returned, result == PTHREAD_CANCELED);
}

static void WritePattern(int fd, long long size) {
  unsigned char* buf = malloc((size_t)size);
  for (long long k = 0; k < size; ++k) buf[k] = PatternByte((uint64_t)k);
  errno = 0;
  const ssize_t n = write(fd, buf, (size_t)size);
  printf("write_pattern %lld %d\n", (long long)n, errno);
  free(buf);
}

int RunMoreCall(const char* c, int argc, char** argv, int* i) {
#define ARG() (*i < argc ? argv[(*i)++] : "")
  if (strcmp(c, "unreplaced") == 0) {
    const int fd = Fd(ARG());
    Unreplaced(fd, ARG());
  } else if (strcmp(c, "foreign") == 0) {
    const char* how = ARG();
    const int fd = Fd(ARG());
    ForeignProcess(how, fd, ARG());
  } else if (strcmp(c, "send_fork") == 0) {
    const int fd = Fd(ARG());
    const long long size = Num(ARG());
    const int writes = (int)Num(ARG());
    SendFork(fd, size, writes, ARG());
  } else if (strcmp(c, "signal_write") == 0) {
    const int write_fd = Fd(ARG());
    const int read_fd = Fd(ARG());
    const long long size = Num(ARG());
    SignalWrite(write_fd, read_fd, size, (int)Num(ARG()));
  } else if (strcmp(c, "reopen") == 0) {
    const int fd = Fd(ARG());
    const char* prefix = ARG();
    Reopen(fd, prefix, (int)Num(ARG()));
  } else if (strcmp(c, "reopen_race") == 0) {
    const char* path = ARG();
    ReopenRace(path, (int)Num(ARG()));
  } else if (strcmp(c, "cancel_open") == 0) {
    const char* path = ARG();
    CancelOpen(path, strcmp(ARG(), "before") == 0);
  } else if (strcmp(c, "cancel_call") == 0) {
    const char* name = ARG();
    CancelCall(name, ARG());
  } else if (strcmp(c, "async_cancel") == 0) {
    const char* name = ARG();
    AsyncCancelDuring(name, Fd(ARG()));
  } else if (strcmp(c, "write_pattern") == 0) {
    const int fd = Fd(ARG());
    WritePattern(fd, Num(ARG()));
  } else {
    return 0;
  }
#undef ARG
  return 1;
}
