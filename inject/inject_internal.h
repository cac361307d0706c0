// Internal interface of the inject library, shared by its three sources:
//   wire.cc        paths and the node's address, the one connection to the
//                  ingest server and each operation's exchange on it;
//   descriptors.cc the descriptor table (placeholders and the remote files
//                  they stand for), the lock, which process and connection
//                  a call belongs to, and what a fork leaves the child;
//   inject.cc      the replaced functions, which decide per call whether it
//                  is redirected and dispatch to the two above.
// Nothing here is exported (the library is built with hidden visibility and
// a version script naming only the replaced functions).
//
// Locking: every function below that touches the connection or the table
// runs with g_mu held (a held Lock in scope), in the process that owns them
// (OwnProcess); MaybePlaceholder, IsPlaceholderObject, OwnProcess and
// InCall alone are lock-free. Changes of the table are bracketed by a
// MapChange, so that a fork that lands in one leaves the child a mark that
// the table may be torn.
//
// Connections: every connection the library makes has a generation, which
// moves on whenever a connection ends (dropped, or left behind in a forked
// child). A remote file belongs to the generation it was opened on; once
// that has passed, its handle means nothing and no call on it is sent.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <map>
#include <string>

namespace inject {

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

// One redirected open, shared by the placeholders copied from it.
struct RemoteFile {
  int32_t remote = -1;
  int64_t position = 0;
  int refs = 0;
  // The placeholder's inode: what a reused number cannot fake.
  dev_t dev = 0;
  ino_t ino = 0;
  // The open's flags (O_APPEND decides where writes go).
  int flags = 0;
  // The connection generation the handle belongs to.
  unsigned generation = 0;
};

// State made on first use, under g_mu.
struct State {
  std::map<int, RemoteFile*> global_fd_map;
  std::string current_channel;
  std::string address;  // sent in the first preamble, reused on reconnects
  bool have_address = false;
};

extern int clientSocket;
extern bool opened;
// The generation of the connection in clientSocket (or of the next one).
extern unsigned g_generation;

// ---- descriptors.cc ----

// Whether a replaced function is a cancellation point of the C library:
// open64, read, pread64, write, pwrite64, close and fsync are; the others
// (the stats, statfs, unlink, ftruncate64, lseek, dup, fcntl, ioctl) are
// not, and most are declared noexcept, so no unwind may start in them.
enum class CancelPoint : bool { kNo, kYes };

// Holds g_mu for its scope (errno kept across the release). Not taken when
// this thread is already inside a call (a signal handler's call): held() is
// then false and the caller fails at once. For a call that is a
// cancellation point, taking it first acts on a pending cancel (before
// anything is held or sent); cancellation is then disabled, and the state
// and type found are kept for the thread until the call's EndCall, which
// the call makes once the lock is gone. The destructor, being noexcept,
// never restores them: an asynchronous cancel that arrived meanwhile would
// act there and end the program.
class Lock {
 public:
  explicit Lock(CancelPoint point);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
  unsigned saved_ = 0;
};

// The end of a call whose Lock is gone: restores the cancel state the Lock
// found (nothing when it changed none, or inside another call, as a signal
// handler's call is). Under the asynchronous type a cancel that came during
// the call acts there (pthread_testcancel), whatever the name, as it would
// have inside the C library's call; under the deferred type it waits for
// the thread's next cancellation point, as after a C library call that has
// done its work. It may unwind: called only from a frame that is not
// noexcept and holds nothing. errno is kept. The state is kept per thread,
// not on the stack, so that a frame a cancellation unwinds holds no object
// of the call's.
void EndCall();

// Marks the table as being changed for its scope (nests).
class MapChange {
 public:
  MapChange();
  ~MapChange();
  MapChange(const MapChange&) = delete;
  MapChange& operator=(const MapChange&) = delete;
  // The same mark without a scope (the library's test build).
  static void Hold();
  static void Unhold();
};

State& St();
// False when the call holding the lock started before this process was
// forked from it (a call a signal handler's fork interrupted, resumed in
// the child): such a call must not talk to the server.
bool CallOfThisProcess();
// True in the process that owns the connection and the table: the one the
// library was loaded into, or a child made by fork (which runs the
// library's fork handler). A process made by _Fork, clone or vfork shares
// or copies them without knowing; it must touch neither.
bool OwnProcess();
// True while this thread is inside a redirected call.
bool InCall();
// True when fd is a placeholder of the library (lock-free, from the
// descriptor alone; async-signal-safe).
bool IsPlaceholderObject(int fd);

// Lock-free: fd may be a placeholder (or a descriptor of a torn table).
bool MaybePlaceholder(int fd);
// In a child forked while the table was being changed: fd is one of the
// parent's placeholders, which the child no longer knows. A number that
// no longer holds a placeholder loses its mark and is not one.
bool Orphaned(int fd);
// Drops an orphan's mark; its close is then the C library's.
void ForgetOrphan(int fd);

// True when file's handle belongs to the connection now open.
bool Live(const RemoteFile* file);
// The entry of fd, or null; a stale one (fd no longer its placeholder) is
// dropped on the way.
RemoteFile* Find(int fd);
// copy, a new descriptor of file's placeholder (or -1 with errno), entered
// as one more copy of file; copy, or -1 with errno.
int EnterCopy(int copy, RemoteFile* file);
// Lets go of fd's entry, sending the server's close first when it is the
// last copy of a live file. False with errno when that close could not be
// sent; then the entry stays unless drop_unsent.
bool Release(int fd, RemoteFile* file, bool drop_unsent);

int OpenRedirected(const std::string& dest, int flags, mode_t mode);
int CloseRedirected(int fd, RemoteFile* file);
off64_t SeekRedirected(RemoteFile* file, off64_t offset, int whence);
// write (offset null: at the position, which moves) or pwrite64; an
// append-mode file is written at its remote end, asked for once. A write of
// more than kMaxWriteRequest bytes is sent as several requests, each
// following the last; the bytes written (short when a request is), or -1
// with errno when the first fails.
ssize_t WriteRedirected(RemoteFile* file, const void* buf, size_t count, const int64_t* offset);

// In a forked child: the parent's socket number, held by a non-socket
// descriptor; let go of once the child has a connection of its own and no
// call begun before the fork is still running.
void ReleaseOccupiedSocket();

int RealClose(int fd);
void CloseKeepingErrno(int fd);

// The next definition of name after this library, or null with ENOSYS.
void* NextSymbol(const char* name);
template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(NextSymbol(name));
}

// ---- wire.cc ----

// The longest destination path (and node address) the server takes; it
// closes the connection on a longer one, so such a call is refused here.
constexpr size_t kMaxDestinationPath = 4095;
// The most one write request carries: a longer write is sent as several.
// (The server's own limit is a setting the library cannot see; this is
// below its default.)
constexpr size_t kMaxWriteRequest = size_t{64} << 20;
// The most one read or write call moves, as for the kernel's own calls.
constexpr size_t kMaxTransfer = 0x7ffff000;

// True with the source prefix's length when path begins with it (no
// allocation).
bool Matches(const char* path, size_t* prefix);
// The destination path of a path that Matches.
std::string Destination(const char* path, size_t prefix);
// The directory name that holds the destination path's last component.
std::string ChannelOf(const std::string& path);

// Read (op 5) or write (op 6) of count bytes at offset: the reply's count
// with errno set to its error number, or -1 with errno.
ssize_t Transfer(Op op, const RemoteFile& file, int64_t offset, void* buf, size_t count);
// Stat by path (op 8) or of a file (op 2); the buffer is filled from every
// reply received. 0, or -1 with errno.
int StatExchange(const std::string& path, struct stat64* buf);
int StatExchange(const RemoteFile& file, struct stat64* buf);
// Statfs by path (op 9) or of a file (op 3), into either structure.
int StatfsExchange(const std::string& path, struct statfs* buf);
int StatfsExchange(const std::string& path, struct statfs64* buf);
int StatfsExchange(const RemoteFile& file, struct statfs* buf);
int StatfsExchange(const RemoteFile& file, struct statfs64* buf);
int UnlinkExchange(const std::string& dest);
int FtruncateExchange(const RemoteFile& file, int64_t length);
// Operation 0 (connecting first if need be): true with the server's handle
// and the generation of the connection that gave it, or false with errno.
bool OpenExchange(const std::string& dest, int flags, mode_t mode, int32_t* remote,
                  unsigned* generation);
// Operation 1; the reply's error number is received and not looked at.
// False with errno when the exchange failed.
bool CloseExchange(const RemoteFile& file);

}  // namespace inject
