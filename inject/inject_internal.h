// Internal interface of the inject library, shared by its three sources:
//   wire.cc        paths and the node's address, the one connection to the
//                  ingest server and each operation's exchange on it;
//   descriptors.cc the descriptor table (placeholders and the remote files
//                  they stand for), the lock, and what a fork leaves the
//                  child;
//   inject.cc      the replaced functions, which decide per call whether it
//                  is redirected and dispatch to the two above.
// Nothing here is exported (the library is built with hidden visibility and
// a version script naming only the replaced functions).
//
// Locking: every function below that touches the connection or the table
// runs with g_mu held (a Lock in scope); MaybePlaceholder alone is lock-free.
// Changes of the table are bracketed by a MapChange, so that a fork that
// lands in one leaves the child a mark that the table may be torn.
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

// The server's identity of a remote file: the device and inode numbers of
// its fstat reply, as the 32-bit fields they come in. All zero: unknown.
struct Identity {
  int32_t dev = 0;
  int32_t ino = 0;
  bool known() const { return dev != 0 || ino != 0; }
  bool operator==(const Identity& o) const { return dev == o.dev && ino == o.ino; }
};

// One redirected open, shared by the placeholders copied from it.
struct RemoteFile {
  int32_t remote = -1;
  int64_t position = 0;
  int refs = 0;
  // The placeholder's inode: what a reused number cannot fake.
  dev_t dev = 0;
  ino_t ino = 0;
  // What a forked child re-opens the file by, and what it must find there.
  std::string path;
  int flags = 0;
  Identity identity;
  // In a forked child until re-opened: remote is the parent's handle.
  bool inherited = false;
  // In a forked child: the file at the path is not the one opened (or its
  // identity is unknown); every call fails with EBADF.
  bool lost = false;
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

// ---- descriptors.cc ----

// Holds g_mu for its scope (errno kept across the release).
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  unsigned saved_;
};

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

// Lock-free: fd may be a placeholder (or a descriptor of a torn table).
bool MaybePlaceholder(int fd);
// In a child forked while the table was being changed: fd is one of the
// parent's placeholders, which the child no longer knows. A number that
// no longer holds a placeholder loses its mark and is not one.
bool Orphaned(int fd);
// Drops an orphan's mark; its close is then the C library's.
void ForgetOrphan(int fd);

// The live entry of fd, or null; a stale one is dropped on the way.
RemoteFile* Find(int fd);
// copy, a new descriptor of file's placeholder (or -1 with errno), entered
// as one more copy of file; copy, or -1 with errno.
int EnterCopy(int copy, RemoteFile* file);
// Lets go of fd's entry, sending the server's close first when it is
// file's last own copy. False with errno when that close could not be
// sent; then the entry stays unless drop_unsent.
bool Release(int fd, RemoteFile* file, bool drop_unsent);
// Makes an inherited file this process's own (re-opened and checked); 0,
// or -1 with errno.
int Own(RemoteFile* file);

int OpenRedirected(const std::string& dest, int flags, mode_t mode);
int CloseRedirected(int fd, RemoteFile* file);
off64_t SeekRedirected(RemoteFile* file, off64_t offset, int whence);

int RealClose(int fd);
void CloseKeepingErrno(int fd);

// The next definition of name after this library, or null with ENOSYS.
void* NextSymbol(const char* name);
template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(NextSymbol(name));
}

// ---- wire.cc ----

// True when path is redirected; *dest is then the destination path.
bool Redirected(const char* path, std::string* dest);
// The directory name that holds the destination path's last component.
std::string ChannelOf(const std::string& path);

// Connects and sends the preamble unless connected; 0, or -1 with errno.
int init();

// Read (op 5) or write (op 6) of count bytes at offset: the reply's count
// with errno set to its error number, or -1 with errno.
ssize_t Transfer(Op op, int32_t remote, int64_t offset, void* buf, size_t count);
// Stat by path (op 8) or by handle (op 2); the buffer is filled from every
// reply received. 0, or -1 with errno.
int StatExchange(Op op, const std::string* path, int32_t remote, struct stat64* buf);
// Statfs by path (op 9) or by handle (op 3), into either structure.
int StatfsExchange(Op op, const std::string* path, int32_t remote, struct statfs* buf);
int StatfsExchange(Op op, const std::string* path, int32_t remote, struct statfs64* buf);
// An exchange whose reply is one error number: 0, or -1 with errno.
int ErrorExchangeResult(Op op, const void* header, size_t header_len, const std::string* path);
int UnlinkExchange(const std::string& dest);
int FtruncateExchange(int32_t remote, int64_t length);
// Operation 0: true with the server's handle, or false with errno.
bool OpenExchange(const std::string& dest, int flags, mode_t mode, int32_t* remote);
// Operation 1; the reply's error number is received and not looked at.
// False with errno when the exchange failed.
bool CloseExchange(int32_t remote);
// Operation 2 for the handle's identity: true with *id when the server
// answered without error, else false (errno set).
bool IdentityExchange(int32_t remote, Identity* id);

}  // namespace inject
