#include "hana_backint_legacy/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace utils {
namespace filesystem {
namespace {

int Failure() { return errno != 0 ? -errno : -EIO; }

// Opens path with flags and reads its status into *st: the descriptor, or
// the failure with nothing left open.
int OpenWithStatus(const std::string& path, int flags, struct stat* st) {
  const int fd = open(path.c_str(), flags);
  if (fd < 0) return Failure();
  if (fstat(fd, st) != 0) {
    const int rc = Failure();
    close(fd);
    return rc;
  }
  return fd;
}

}  // namespace

int WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    errno = 0;
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return Failure();
    }
  }
  return 0;
}

namespace {

// Writes data, syncs and closes fd; the first failure wins.
int WriteSyncClose(int fd, const std::string& data) {
  int rc = WriteAll(fd, data);
  if (rc == 0 && fsync(fd) != 0) rc = Failure();
  if (close(fd) != 0 && rc == 0) rc = Failure();
  return rc;
}

}  // namespace

int StatVFs(const std::string& path, struct statvfs* buf) {
  if (statvfs(path.c_str(), buf) != 0) return Failure();
  return 0;
}

int64_t GetFileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int AppendStringToFile(const std::string& path, const std::string& data) {
  const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Failure();
  return WriteSyncClose(fd, data);
}

int AppendStringToFileOrRestore(const std::string& path, const std::string& data,
                                bool* restored) {
  if (restored != nullptr) *restored = false;
  struct stat st;
  const int fd = OpenWithStatus(path, O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW, &st);
  if (fd < 0) return fd;
  int rc = WriteAll(fd, data);
  if (rc == 0 && fsync(fd) != 0) rc = Failure();
  if (rc != 0) {
    bool cut = false;
    do {
      cut = ftruncate(fd, st.st_size) == 0;
    } while (!cut && errno == EINTR);
    if (cut) fsync(fd);  // best effort: the cut is what counts
    if (restored != nullptr) *restored = cut;
  }
  if (close(fd) != 0 && rc == 0) rc = Failure();
  return rc;
}

int WriteStringToFile(const std::string& path, const std::string& data) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kWrittenFileMode);
  if (fd < 0) return Failure();
  return WriteSyncClose(fd, data);
}

int CreateDirectory(const std::string& path) {
  return internal::CreateDirectoryWith(
      path, [](const char* p, mode_t mode) { return mkdir(p, mode); }, [] { sleep(1); });
}

namespace {

int CreateDirectoryWithMode(const std::string& path, mode_t dir_mode) {
  return internal::CreateDirectoryWith(
      path, [dir_mode](const char* p, mode_t) { return mkdir(p, dir_mode); }, [] { sleep(1); });
}

// A rewrite's temporary file is TempPrefix(base) and kTempSuffixDigits
// random hex digits.
constexpr size_t kTempSuffixDigits = 16;

std::string TempPrefix(const std::string& base) { return "." + base + ".tmp."; }

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// kTempSuffixDigits random hex digits from the kernel's generator.
int RandomSuffix(std::string* out) {
  unsigned char bytes[kTempSuffixDigits / 2];
  size_t done = 0;
  while (done < sizeof(bytes)) {
    const ssize_t n = getrandom(bytes + done, sizeof(bytes) - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure();
    }
    done += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  out->clear();
  for (unsigned char b : bytes) {
    out->push_back(kHex[b >> 4]);
    out->push_back(kHex[b & 15]);
  }
  return 0;
}

}  // namespace

namespace internal {

int CreateDirectoryWith(const std::string& path,
                        const std::function<int(const char*, mode_t)>& make_directory,
                        const std::function<void()>& sleep_one_second) {
  for (int retries = 0;; ++retries) {
    errno = 0;
    if (make_directory(path.c_str(), kCreatedDirectoryMode) == 0) return 0;
    const int rc = Failure();
    if (rc != -ENOLCK || retries >= kCreateDirectoryNoLockRetries) return rc;
    sleep_one_second();
  }
}

}  // namespace internal

int CreateFile(const std::string& path, uint32_t mode) {
  const mode_t safe_mode = static_cast<mode_t>(mode) & 07775;
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, safe_mode);
  if (fd < 0) return Failure();
  return WriteSyncClose(fd, "");
}

int CreateFileIfMissing(const std::string& path, uint32_t mode) {
  const mode_t safe_mode = static_cast<mode_t>(mode) & 07775;
  const int fd =
      open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, safe_mode);
  if (fd < 0) return errno == EEXIST ? 0 : Failure();
  return WriteSyncClose(fd, "");
}

int Stat(const std::string& path, struct stat* buf) {
  struct stat scratch;
  if (stat(path.c_str(), buf != nullptr ? buf : &scratch) != 0) return Failure();
  return 0;
}

int DeleteDirectory(const std::string& path) {
  if (rmdir(path.c_str()) != 0) return Failure();
  return 0;
}

int DeleteFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return Failure();
  return 0;
}

int DeleteFileIfExists(const std::string& path) {
  const int rc = Stat(path, nullptr);
  if (rc == 0) return DeleteFile(path);
  if (rc == -ENOENT) return 0;
  return rc;
}

std::string GetDirName(const std::string& path) {
  std::string copy = path;  // dirname may write into its argument
  return dirname(&copy[0]);
}

int CreateDirectories(const std::string& path) {
  if (Stat(path, nullptr) == 0) return 0;
  const std::string parent = GetDirName(path);
  if (parent != path) {
    const int rc = CreateDirectories(parent);
    if (rc != 0) return rc;
  }
  const int rc = CreateDirectory(path);
  return rc == -EEXIST ? 0 : rc;
}

int CreateDirectories(const std::string& path, mode_t dir_mode) {
  if (Stat(path, nullptr) == 0) return 0;
  const std::string parent = GetDirName(path);
  if (parent != path) {
    const int rc = CreateDirectories(parent, dir_mode);
    if (rc != 0) return rc;
  }
  const int rc = CreateDirectoryWithMode(path, dir_mode);
  return rc == -EEXIST ? 0 : rc;
}

int RewriteFileAtomically(const std::string& path, const std::string& data, mode_t new_mode) {
  const std::string dir = GetDirName(path);
  const std::string base = BaseName(path);
  if (base.empty()) return -EISDIR;
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Failure();
  struct stat old;
  const bool have_old = fstatat(dir_fd, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(old.st_mode);
  std::string temp;
  int fd = -1;
  int rc = 0;
  for (int tries = 0; tries < 16; ++tries) {
    std::string suffix;
    rc = RandomSuffix(&suffix);
    if (rc != 0) break;
    temp = TempPrefix(base) + suffix;
    fd = openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                new_mode & 0777 & ~static_cast<mode_t>(S_IWOTH));
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    if (rc == 0) rc = Failure();
    close(dir_fd);
    return rc;
  }
  // A new file keeps new_mode as the umask narrowed it; a replaced one keeps
  // its owner (where this process may give it) and its mode.
  if (have_old) {
    if (fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) rc = Failure();
    const mode_t mode = old.st_mode & 0777 & ~static_cast<mode_t>(S_IWOTH);
    if (rc == 0 && fchmod(fd, mode) != 0) rc = Failure();
  }
  if (rc == 0) {
    rc = WriteSyncClose(fd, data);
  } else {
    close(fd);
  }
  if (rc == 0 && renameat(dir_fd, temp.c_str(), dir_fd, base.c_str()) != 0) rc = Failure();
  if (rc != 0) {
    unlinkat(dir_fd, temp.c_str(), 0);
  } else if (fsync(dir_fd) != 0) {
    rc = Failure();
  }
  close(dir_fd);
  return rc;
}

int CreateFileAndAncestors(const std::string& path, uint32_t mode) {
  const int rc = CreateDirectories(GetDirName(path));
  if (rc < 0) return rc;
  return CreateFile(path, mode);
}

namespace {

bool IsLeftoverOf(const std::string& name, const std::string& base) {
  const std::string prefix = TempPrefix(base);
  if (name.size() != prefix.size() + kTempSuffixDigits ||
      name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

int RemoveRewriteLeftovers(const std::string& path) {
  const std::string base = BaseName(path);
  if (base.empty()) return -EISDIR;
  const std::string dir = GetDirName(path);
  std::vector<std::string> names;
  const int rc = ListDir(dir, &names);
  if (rc != 0) return rc;
  int removed = 0;
  for (const std::string& name : names) {
    if (!IsLeftoverOf(name, base)) continue;
    if (unlink((dir + "/" + name).c_str()) == 0) ++removed;
  }
  return removed;
}

std::string GetNearestExistingAncestor(const std::string& path) {
  std::string current = path;
  while (Stat(current, nullptr) != 0) {
    const std::string parent = GetDirName(current);
    if (parent == current) break;
    current = parent;
    if (current == "/") break;
  }
  return current;
}

int ReadFileIntoCharArray(const std::string& path, std::unique_ptr<char[]>* buffer,
                          uint64_t* size) {
  struct stat st;
  const int fd = OpenWithStatus(path, O_RDONLY | O_CLOEXEC, &st);
  if (fd < 0) return fd;
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  buffer->reset(new char[length > 0 ? length : 1]);
  *size = length;
  uint64_t done = 0;
  int rc = 0;
  while (done < length) {
    errno = 0;
    const ssize_t n = read(fd, buffer->get() + done, length - done);
    if (n > 0) {
      done += static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      rc = Failure();  // end of file before the whole size: -EIO
      break;
    }
  }
  close(fd);
  return rc;
}

int ReadFileIntoString(const std::string& path, std::string* data) {
  std::unique_ptr<char[]> buffer;
  uint64_t size = 0;
  const int rc = ReadFileIntoCharArray(path, &buffer, &size);
  if (rc == 0) data->assign(buffer.get(), size);
  return rc;
}

int ListDir(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return Failure();
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names->emplace_back(entry->d_name);
    }
    errno = 0;
  }
  const int err = errno;
  closedir(dir);
  return -err;
}

}  // namespace filesystem
}  // namespace utils
