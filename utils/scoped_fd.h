// Scope-bound owners of an open file, an open directory stream and a path to
// delete, in utils::filesystem.
//
// ScopedFD owns one descriptor opened lazily on a fixed path through a POSIX
// layer. Reads and writes are positional (pread/pwrite), loop over short
// transfers and repeat calls interrupted by a signal; they never log and
// return a count or the negated errno. The descriptor is closed when the
// object is destroyed. After any close(2), failed or not, the descriptor
// counts as released: the number is never closed a second time. A successful
// open of a path tells the distributed file system the thread's job context
// (utils::SetJobContextOnOpenPath); that step never changes the result.
//
// ScopedDir owns one directory stream (opened below a descriptor of its
// directory ... closedir) on a fixed path.
// ScopedAutoDeletedPath removes its path, with everything below it, when it
// goes out of scope (missing paths are fine; other failures are logged).
//
// None of these lock: one object is used by one thread at a time.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "filesystem/posix_interface.h"
#include "utils/status.h"
#include "utils/stringpiece.h"

namespace utils {
namespace filesystem {

class FileSystemInterface;

class ScopedFD {
 public:
  // Over filesystem::default_posix.
  explicit ScopedFD(const std::string& path);
  ScopedFD(const std::string& path, std::shared_ptr<::filesystem::PosixInterface> posix);
  // Over the layer that fs->GetPosix() returns.
  ScopedFD(const std::string& path, std::shared_ptr<FileSystemInterface> fs);
  ~ScopedFD();
  ScopedFD(const ScopedFD&) = delete;
  ScopedFD& operator=(const ScopedFD&) = delete;

  // Opens the path unless already open; returns the descriptor (also when it
  // was open already, whatever the flags) or the negated errno.
  int Open(int flags, unsigned mode);
  int Open(int flags);
  // Open(O_WRONLY | O_CREAT | O_TRUNC, mode).
  int Creat(unsigned mode);
  // Opens the path only when it names a regular file, for a path another
  // user may name or replace (a member of a backed-up tree); a descriptor
  // already open returns its number. Of flags only the access mode, O_TRUNC,
  // O_CREAT and O_NOFOLLOW count. The path's directory part is walked by
  // the path routine of root's file operations (utils/root_path.h: a link
  // on the way is followed only under its rule, else -ELOOP) and every open
  // below is relative to the directory reached. The object is first pinned
  // without opening it (O_PATH; a link at the last name is not followed
  // with O_NOFOLLOW, else only under the same rule), and anything but a
  // regular file is refused before any open
  // (utils::CheckRegularFile: -ELOOP for a link, -EINVAL otherwise), so a
  // FIFO cannot hold the caller and a device is never opened. The pinned
  // object is then opened through /proc/self/fd with the access mode and
  // O_TRUNC, plus O_NONBLOCK|O_NOCTTY|O_CLOEXEC, and the new descriptor must
  // be that same regular file. With O_CREAT the path is first created with
  // O_CREAT|O_EXCL|O_NOFOLLOW and mode (a new file needs no pin); when
  // something exists there it is pinned as above, and when it is gone again
  // by then the create is tried once more (a few times). Every call goes
  // through the POSIX layer. Returns the descriptor or the negated errno;
  // *reason says why when the file itself was refused or the reopen failed
  // (empty for a plain lookup failure, where the errno says it all).
  int OpenRegular(int flags, unsigned mode, std::string* reason);
  // Takes fd, a descriptor of the path opened through this object's layer,
  // as its own when none is open (closed with the object); false, fd left
  // to the caller, when one is open already.
  bool Adopt(int fd);
  // 0 when not open; else the close result. The descriptor is released
  // whatever close(2) reported.
  int Close();

  // fstat size of the descriptor, or the negated errno.
  int64_t Size();
  int Truncate(int64_t length);

  // Up to piece->size() bytes at offset into the piece's memory; the count
  // (short only at end of file) or the negated errno.
  int64_t Read(int64_t offset, MutableStringPiece* piece);
  // *out becomes the bytes read (on failure it keeps the requested length).
  int64_t Read(int64_t offset, int64_t length, std::string* out);
  // *piece becomes a fresh buffer of length bytes, sized to the count read.
  int64_t Read(int64_t offset, int64_t length, StrongStringPiece* piece);
  // The count written (short only when a write returns 0) or the negated errno.
  int64_t Write(const StringPiece& data, int64_t offset);

  // Exactly length bytes, or a GENERIC status for a short transfer and an
  // ERRNO status for an error.
  Status ReadFull(int64_t offset, int64_t length, char* buf);
  Status WriteFull(const char* data, int64_t length, int64_t offset);

  // Positions the descriptor at offset: 0, -9 when not open, the negated
  // errno, or -5 when the layer reports another offset (logged).
  int Seek(int64_t offset);
  // -9 when not open; else fsync (failure logged).
  int Sync();
  // -9 when not open; else the ioctl result.
  int Ioctl(int request, void* arg);
  // Close(), then removes the path and everything below it.
  int Remove();

  int fd() const { return fd_; }
  bool is_open() const { return open_; }
  const std::string& path() const { return path_; }

 private:
  int64_t ReadHelper(int64_t offset, int64_t length, char* buf);

  std::string path_;
  std::shared_ptr<::filesystem::PosixInterface> posix_;
  int fd_ = -1;
  bool open_ = false;
};

class ScopedDir {
 public:
  explicit ScopedDir(const std::string& path);
  ScopedDir(const std::string& path, std::shared_ptr<::filesystem::PosixInterface> posix);
  ~ScopedDir();
  ScopedDir(const ScopedDir&) = delete;
  ScopedDir& operator=(const ScopedDir&) = delete;

  // Opens the stream and returns it; null on failure (errno holds the
  // cause). The path's directory part is walked by the path routine of
  // root's file operations (utils/root_path.h) and the last name opened
  // relative to it, never through a link there.
  DIR* OpenDir();
  // The same for the entry name of the directory held as dir_fd (any
  // descriptor of it): openat(O_DIRECTORY|O_NOFOLLOW), then fdopendir.
  DIR* OpenDirAt(int dir_fd, const std::string& name);
  // 0 when no stream; else closedir's result (non-zero logged). The stream is
  // dropped in every case.
  int CloseDir();
  DIR* GetDir() const { return dir_; }
  const std::string& GetPath() const { return path_; }
  // The stream's descriptor, the negated errno, or -1 when closed (logged).
  int GetDirFd();
  // The stream's position, the negated errno, or -1 when closed (logged).
  int64_t GetDirOffset();
  // The next entry, null at the end, on error, or when closed (logged).
  struct dirent* ReadDir();
  // 0, or -1 when closed (logged).
  int SeekDir(uint64_t offset);

 private:
  std::string path_;
  DIR* dir_ = nullptr;
  std::shared_ptr<::filesystem::PosixInterface> posix_;
};

class ScopedAutoDeletedPath {
 public:
  explicit ScopedAutoDeletedPath(const std::string& path) : path_(path) {}
  ~ScopedAutoDeletedPath();
  ScopedAutoDeletedPath(const ScopedAutoDeletedPath&) = delete;
  ScopedAutoDeletedPath& operator=(const ScopedAutoDeletedPath&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace filesystem
}  // namespace utils
