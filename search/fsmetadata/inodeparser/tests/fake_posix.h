// Test doubles for the inode parser: a POSIX layer that passes calls to the
// C library but serves from tables what this machine cannot show (statfs
// types of NFS/SMB/CIFS mounts, system.cifs_acl and system.ntfs_* extended
// attributes, directory listings in a chosen order with duplicates or a read
// error, injected errnos) and counts calls; and a directory manager that keeps
// handed-back streams in a map. A stat relative to a directory descriptor is
// answered, counted and failed as an "lstat" of the joined full path, and
// counted once more as "fstatat" when the descriptor is one of a listed
// directory (opened on a real directory stream, or openat'ed below one)
// rather than one the path routine walked to; a stream made with fdopendir
// counts as an "opendir" of the directory's path and is scripted the same
// way; a scripted stream has no descriptor (dirfd fails with ENOTSUP). An
// extended attribute read through "/proc/self/fd/<n>/<name>" is served and
// counted under the path that names.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "filesystem/posix_impl.h"
#include "search/fsmetadata/inodeparser/batched_dir_manager.h"
#include "utils/scoped_fd.h"
#include "utils/tests/recording_posix.h"

namespace search {
namespace testing_fakes {

struct FakeEntry {
  std::string name;
  unsigned char type;  // DT_REG, DT_DIR, DT_UNKNOWN, ...
};

// A scripted extended-attribute read: an errno (0 for success) and a value.
struct XAttrResult {
  int error = 0;
  std::string value;
};

class FakePosix : public ::filesystem::PosixImpl {
 public:
  // statfs magic by path prefix (longest prefix wins).
  std::map<std::string, long> statfs_magic;
  // (op, path) -> errno for "lstat", "readlink", "realpath", "statfs".
  std::map<std::pair<std::string, std::string>, int> failures;
  // (path, name) -> results served in turn; the last one repeats.
  std::map<std::pair<std::string, std::string>, std::deque<XAttrResult>> xattrs;
  // Directory listings by full path; read_error_after: readdir fails with EIO
  // after that many entries (-1: never).
  std::map<std::string, std::vector<FakeEntry>> dirs;
  std::map<std::string, int> read_error_after;
  // Call counts by op, and by (op, path).
  std::map<std::string, int> calls;
  std::map<std::pair<std::string, std::string>, int> path_calls;

  DIR* opendir(const char* path) override {
    Count("opendir", path);
    auto it = dirs.find(path);
    if (it == dirs.end()) {
      DIR* real = PosixImpl::opendir(path);
      if (real != nullptr) {
        fd_paths_[PosixImpl::dirfd(real)] = {path, true};
      }
      return real;
    }
    return Scripted(path, -1);
  }
  DIR* fdopendir(int fd) override {
    auto known = fd_paths_.find(fd);
    const std::string path =
        known != fd_paths_.end() ? known->second.path : testing_kit::DescriptorPath(fd);
    Count("opendir", path);
    if (dirs.count(path) > 0) return Scripted(path, fd);
    DIR* real = PosixImpl::fdopendir(fd);
    if (real != nullptr) fd_paths_[fd] = {path, true};
    return real;
  }
  int closedir(DIR* dir) override {
    Count("closedir", "");
    auto it = streams_.find(dir);
    if (it != streams_.end()) {
      if (it->second->fd >= 0) close(it->second->fd);
      streams_.erase(it);
      return 0;
    }
    fd_paths_.erase(PosixImpl::dirfd(dir));
    return PosixImpl::closedir(dir);
  }
  int dirfd(DIR* dir) override {
    if (streams_.count(dir) > 0) {
      errno = ENOTSUP;
      return -1;
    }
    return PosixImpl::dirfd(dir);
  }
  int openat(int dirfd, const char* path, int flags, unsigned mode) override {
    const int fd = PosixImpl::openat(dirfd, path, flags, mode);
    auto it = fd_paths_.find(dirfd);
    if (fd >= 0 && it != fd_paths_.end()) {
      fd_paths_[fd] = {std::string(path) == "." ? it->second.path : Join(it->second.path, path),
                       it->second.listed};
    }
    return fd;
  }
  int openat2(int dirfd, const char* path, int flags, uint64_t resolve) override {
    const int fd = PosixImpl::openat2(dirfd, path, flags, resolve);
    if (fd >= 0) fd_paths_[fd] = {testing_kit::JoinedPath(dirfd, path), false};
    return fd;
  }
  int close(int fd) override {
    fd_paths_.erase(fd);
    return PosixImpl::close(fd);
  }
  int fstatat(int dirfd, const char* path, struct stat* buf, int flags) override {
    auto it = fd_paths_.find(dirfd);
    const bool listed = it != fd_paths_.end() && it->second.listed;
    const std::string joined = it != fd_paths_.end() ? Join(it->second.path, path)
                                                     : testing_kit::JoinedPath(dirfd, path);
    if (listed) Count("fstatat", joined);
    Count("lstat", joined);
    if (Fail("lstat", joined.c_str())) return -1;
    return PosixImpl::fstatat(dirfd, path, buf, flags);
  }
  struct dirent* readdir(DIR* dir) override {
    Count("readdir", "");
    auto it = streams_.find(dir);
    if (it == streams_.end()) return PosixImpl::readdir(dir);
    Stream& s = *it->second;
    const auto& entries = dirs[s.path];
    auto err = read_error_after.find(s.path);
    if (err != read_error_after.end() && s.next >= static_cast<size_t>(err->second)) {
      errno = EIO;
      return nullptr;
    }
    if (s.next >= entries.size()) return nullptr;
    const FakeEntry& e = entries[s.next++];
    memset(&s.entry, 0, sizeof(s.entry));
    strncpy(s.entry.d_name, e.name.c_str(), sizeof(s.entry.d_name) - 1);
    s.entry.d_type = e.type;
    return &s.entry;
  }
  int lstat(const char* path, struct stat* buf) override {
    Count("lstat", path);
    if (Fail("lstat", path)) return -1;
    return PosixImpl::lstat(path, buf);
  }
  int64_t readlink(const char* path, char* buf, uint64_t size) override {
    Count("readlink", path);
    if (Fail("readlink", path)) return -1;
    return PosixImpl::readlink(path, buf, size);
  }
  // Counted and failed as "readlink" of the joined path.
  int64_t readlinkat(int dirfd, const char* path, char* buf, uint64_t size) override {
    auto it = fd_paths_.find(dirfd);
    const std::string joined = it != fd_paths_.end() ? Join(it->second.path, path)
                                                     : testing_kit::JoinedPath(dirfd, path);
    Count("readlink", joined);
    if (Fail("readlink", joined.c_str())) return -1;
    return PosixImpl::readlinkat(dirfd, path, buf, size);
  }
  char* realpath(const char* path, char* resolved) override {
    Count("realpath", path);
    if (Fail("realpath", path)) return nullptr;
    return PosixImpl::realpath(path, resolved);
  }
  int statfs(const char* path, struct statfs* buf) override {
    Count("statfs", path);
    if (Fail("statfs", path)) return -1;
    const int r = PosixImpl::statfs(path, buf);
    std::string best;
    for (const auto& [prefix, magic] : statfs_magic) {
      if (std::string(path).compare(0, prefix.size(), prefix) == 0 && prefix.size() >= best.size()) {
        best = prefix;
        if (r == 0) buf->f_type = magic;
      }
    }
    return r;
  }
  int64_t lgetxattr(const char* given, const char* name, void* value, uint64_t size) override {
    const std::string path = testing_kit::JoinedPath(AT_FDCWD, given);
    Count("lgetxattr", path + "#" + name);
    auto it = xattrs.find({path, name});
    if (it == xattrs.end()) {
      if (strncmp(name, "system.", 7) == 0) {
        errno = ENODATA;
        return -1;
      }
      return PosixImpl::lgetxattr(given, name, value, size);
    }
    auto& queue = it->second;
    const XAttrResult r = queue.front();
    if (queue.size() > 1) queue.pop_front();
    if (r.error != 0) {
      errno = r.error;
      return -1;
    }
    if (size == 0) return static_cast<int64_t>(r.value.size());
    if (size < r.value.size()) {
      errno = ERANGE;
      return -1;
    }
    memcpy(value, r.value.data(), r.value.size());
    return static_cast<int64_t>(r.value.size());
  }

  int Calls(const std::string& op, const std::string& path) const {
    auto it = path_calls.find({op, path});
    return it == path_calls.end() ? 0 : it->second;
  }
  int Calls(const std::string& op) const {
    auto it = calls.find(op);
    return it == calls.end() ? 0 : it->second;
  }

 private:
  struct Stream {
    std::string path;
    int fd = -1;  // the descriptor fdopendir was given, closed with the stream
    size_t next = 0;
    struct dirent entry;
  };
  struct FdPath {
    std::string path;
    bool listed = false;  // a listed directory's, not one the path routine walked to
  };
  DIR* Scripted(const std::string& path, int fd) {
    auto stream = std::make_unique<Stream>();
    stream->path = path;
    stream->fd = fd;
    DIR* handle = reinterpret_cast<DIR*>(stream.get());
    streams_[handle] = std::move(stream);
    return handle;
  }
  void Count(const std::string& op, const std::string& path) {
    ++calls[op];
    ++path_calls[{op, path}];
  }
  bool Fail(const std::string& op, const char* path) {
    auto it = failures.find({op, path});
    if (it == failures.end()) return false;
    errno = it->second;
    return true;
  }
  static std::string Join(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
  }
  std::map<DIR*, std::unique_ptr<Stream>> streams_;
  // Directory descriptors of real streams, of walked directories and those
  // opened below them.
  std::map<int, FdPath> fd_paths_;
};

// Keeps handed-back streams under (dir, last child); a miss opens the
// directory and reads forward past last_child.
class MapDirManager : public search::BatchedDirManagerInterface {
 public:
  explicit MapDirManager(std::shared_ptr<::filesystem::PosixInterface> posix)
      : posix_(std::move(posix)) {}

  utils::Status TakeScopedDir(const common::JobContext& /*job*/, const std::string& dir,
                              const std::string& last_child,
                              std::unique_ptr<utils::filesystem::ScopedDir>* out) override {
    ++takes;
    auto it = cached_.find({dir, last_child});
    if (it != cached_.end()) {
      *out = std::move(it->second);
      cached_.erase(it);
      ++hits;
      return utils::Status::OK();
    }
    *out = std::make_unique<utils::filesystem::ScopedDir>(dir, posix_);
    DIR* stream = (*out)->OpenDir();
    if (stream == nullptr) return utils::Status::FromGenericExcepshun("Failed to open dir: " + dir);
    if (!last_child.empty()) {
      while (struct dirent* e = posix_->readdir(stream)) {
        if (last_child == e->d_name) break;
      }
    }
    return utils::Status::OK();
  }
  void PutScopedDir(std::unique_ptr<utils::filesystem::ScopedDir> handle,
                    const common::JobContext& /*job*/, const std::string& dir,
                    const std::string& last_child) override {
    cached_[{dir, last_child}] = std::move(handle);
  }
  void ClearScopedDirsForJob(const common::JobContext& /*job*/) override { cached_.clear(); }

  size_t cached() const { return cached_.size(); }
  bool Has(const std::string& dir, const std::string& last_child) const {
    return cached_.count({dir, last_child}) > 0;
  }
  int takes = 0;
  int hits = 0;

 private:
  std::shared_ptr<::filesystem::PosixInterface> posix_;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<utils::filesystem::ScopedDir>>
      cached_;
};

}  // namespace testing_fakes
}  // namespace search
