#include "utils/file_rewrite.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "utils/filesystem.h"
#include "utils/random.h"
#include "utils/root_path.h"

namespace utils {
namespace filesystem {

using utils::WalkedParent;

namespace {

constexpr size_t kChunk = 1 << 20;

int NegErrno() { return errno > 0 ? -errno : -EIO; }

// Syncs the directory so that the rename itself is durable.
void SyncDirectory(const std::string& dir, FileSystemInterface* fs) {
  int fd = -1;
  if (fs->Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, &fd) != 0) return;
  fs->Sync(fd, dir);
  fs->Close(fd);
}

}  // namespace

std::string UnpredictableSuffix() {
  unsigned char bytes[12];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    const ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return RandomString(24);
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

int RewriteFileFromSource(const std::string& path, const ChunkSource& source,
                          const RewriteOptions& options, FileSystemInterface* fs) {
  auto fail = [&options](const char* what) {
    if (options.failed_step != nullptr) *options.failed_step = what;
  };
  // The directory is walked once (utils/root_path.h); the temporary file is
  // made, renamed and synced in the directory reached, every name given
  // through that directory's descriptor.
  WalkedParent parent;
  int r = parent.Resolve(StripTrailingSlashes(path), fs->GetPosix());
  if (r != 0) {
    fail("open");
    return r;
  }
  const std::string dir = "/proc/self/fd/" + std::to_string(parent.dir());
  const std::string target = parent.ProcPath();
  const std::string temp = dir + "/." + parent.name() + ".tmp." + UnpredictableSuffix();

  unsigned mode = options.mode & 07777;
  int64_t uid = options.uid;
  int64_t gid = options.gid;
  if (options.keep_existing_attributes) {
    struct stat old {};
    // The attributes of the file itself, never of a link's target.
    if (fs->LStat(target, &old) == 0 && S_ISREG(old.st_mode)) {
      mode = old.st_mode & 07777;
      uid = old.st_uid;
      gid = old.st_gid;
    }
  }

  int fd = -1;
  r = fs->Open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, &fd);
  if (r != 0) {
    fail("open");
    return r;
  }
  // Owner first (it may clear set-id bits), then the mode, both on the
  // descriptor.
  std::shared_ptr<::filesystem::PosixInterface> posix = fs->GetPosix();
  if ((uid >= 0 || gid >= 0) &&
      posix->fchown(fd, static_cast<unsigned>(uid), static_cast<unsigned>(gid)) != 0) {
    r = NegErrno();
  }
  if (r == 0 && posix->fchmod(fd, mode) != 0) r = NegErrno();
  if (r != 0) fail("attributes");
  std::vector<char> buffer;
  while (r == 0) {
    if (buffer.empty()) buffer.resize(kChunk);
    const int64_t got = source(buffer.data(), buffer.size());
    if (got < 0) {
      r = static_cast<int>(got);
      fail("source");
      break;
    }
    if (got == 0) break;
    size_t done = 0;
    while (r == 0 && done < static_cast<size_t>(got)) {
      errno = 0;
      const int64_t n = fs->Write(fd, buffer.data() + done, static_cast<size_t>(got) - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        r = n < 0 ? static_cast<int>(n) : -EIO;
        fail("write");
      }
    }
  }
  if (r == 0 && (r = fs->Sync(fd, temp)) != 0) fail("fsync");
  const int c = fs->Close(fd);
  if (r == 0 && c != 0) {
    r = c;
    fail("close");
  }
  if (r == 0 && (r = fs->Rename(temp, target)) != 0) fail("rename");
  if (r != 0) {
    fs->DeleteFile(temp);
    return r;
  }
  SyncDirectory(dir, fs);
  return 0;
}

int RewriteFile(const std::string& path, const char* data, size_t size,
                const RewriteOptions& options, FileSystemInterface* fs) {
  size_t offset = 0;
  return RewriteFileFromSource(
      path,
      [&](char* buffer, size_t capacity) -> int64_t {
        const size_t n = std::min(capacity, size - offset);
        std::copy(data + offset, data + offset + n, buffer);
        offset += n;
        return static_cast<int64_t>(n);
      },
      options, fs);
}

int RewriteFile(const std::string& path, const std::string& content,
                const RewriteOptions& options, FileSystemInterface* fs) {
  return RewriteFile(path, content.data(), content.size(), options, fs);
}

int RewriteFile(const std::string& path, const std::string& content,
                const RewriteOptions& options) {
  auto fs = FileSystemInterface::GetDefault();
  return RewriteFile(path, content, options, fs.get());
}

int RewriteFileFromDescriptor(const std::string& path, int fd, const RewriteOptions& options,
                              FileSystemInterface* fs) {
  std::shared_ptr<::filesystem::PosixInterface> posix = fs->GetPosix();
  return RewriteFileFromSource(
      path,
      [&](char* buffer, size_t capacity) -> int64_t {
        for (;;) {
          errno = 0;
          const int64_t n = posix->read(fd, buffer, capacity);
          if (n >= 0) return n;
          if (errno == EINTR) continue;
          return NegErrno();
        }
      },
      options, fs);
}

}  // namespace filesystem
}  // namespace utils
