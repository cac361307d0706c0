// Linux form of the os_ wrappers.
#include "platform/os.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include <glog/logging.h>

namespace {

// File-system magic numbers of the network file systems (linux/magic.h and
// the CIFS client's own).
constexpr uint32_t kNfsSuperMagic = 0x6969;
constexpr uint32_t kSmb2MagicNumber = 0xFE534D42;
constexpr uint32_t kCifsMagicNumber = 0xFF534D42;
constexpr uint32_t kSmbSuperMagic = 0x517B;

// The longest thread name the kernel keeps, without its terminator.
constexpr size_t kMaxThreadNameLength = 15;

}  // namespace

ssize_t os_listxattr(const char* path, char* list, size_t size) {
  return ::listxattr(path, list, size);
}

ssize_t os_llistxattr(const char* path, char* list, size_t size) {
  return ::llistxattr(path, list, size);
}

ssize_t os_getxattr(const char* path, const char* name, void* value, size_t size) {
  return ::getxattr(path, name, value, size);
}

ssize_t os_lgetxattr(const char* path, const char* name, void* value, size_t size) {
  return ::lgetxattr(path, name, value, size);
}

int os_setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  return ::setxattr(path, name, value, size, flags);
}

int os_lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  return ::lsetxattr(path, name, value, size, flags);
}

int os_open(const char* path, int flags, unsigned mode) {
  return ::open(path, flags | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode));
}

int os_statvfs(const char* path, struct statvfs* buf) { return ::statvfs(path, buf); }

int os_statfs(const char* path, struct statfs* buf) { return ::statfs(path, buf); }

int os_flock(int fd, int operation) { return ::flock(fd, operation); }

int os_ffsll(int64_t value) { return ::ffsll(static_cast<long long>(value)); }

void* os_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return ::mmap(addr, length, prot, flags | MAP_POPULATE, fd, offset);
}

int os_fallocate(int /*fd*/, int /*mode*/, int64_t /*offset*/, int64_t /*length*/) {
  errno = ENOSYS;
  return -1;
}

int os_dirfd(DIR* dir) {
  const int fd = ::dirfd(dir);
  if (fd < 0) return errno != 0 ? -errno : -EINVAL;
  return fd;
}

bool os_dirent_is_dir(const struct dirent* entry) { return entry->d_type == DT_DIR; }

pid_t os_gettid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

int os_thread_setname(const std::string& name) {
  const std::string cut = name.substr(0, kMaxThreadNameLength);
  if (::prctl(PR_SET_NAME, cut.c_str(), 0, 0, 0) != 0) return -errno;
  return 0;
}

int os_get_fs_type(const std::string& path, platform::FsType* fs_type,
                   const OsStatfsFn& statfs_fn, const OsStatvfsFn& /*statvfs_fn*/) {
  // Plain CHECK: this layer sits below the utilities and their log context.
  CHECK(fs_type != nullptr) << "'fs_type' Must be non NULL";
  struct statfs record;
  memset(&record, 0, sizeof(record));
  if (statfs_fn(path.c_str(), &record) != 0) return -errno;
  // f_type is signed on some architectures; compare its low 32 bits.
  switch (static_cast<uint32_t>(record.f_type)) {
    case kNfsSuperMagic:
      *fs_type = platform::FS_TYPE_NFS;
      break;
    case kSmb2MagicNumber:
    case kCifsMagicNumber:
      *fs_type = platform::FS_TYPE_CIFS;
      break;
    case kSmbSuperMagic:
      *fs_type = platform::FS_TYPE_SMB;
      break;
    default:
      *fs_type = platform::FS_TYPE_UNKNOWN;
      break;
  }
  return 0;
}

bool os_init_logging(const std::string& /*log_file*/) { return false; }

bool os_enable_velmor_json_logs() { return true; }

void os_init_signal_handler() {}
