// The write side of file data on the host: prepare-write, extent writes with
// decompression, the write helper over the job's descriptor cache, whole-file
// restores and the merge of mount directories into a scan blacklist.
//
// Files are always opened with O_NOFOLLOW, so a symbolic link planted at a
// restore path is refused rather than written through, and only as regular
// files (ScopedFD::OpenRegular), so a FIFO or a device at a restore path is
// refused before any open; lengths are set on the open descriptor. No mode
// is widened before the open: root needs no write bit, and another user whose
// open is refused for lack of one gets owner-write on the file it owns
// (through a read-only descriptor of the same file), never a world-writable
// mode. What a call makes where someone besides root could change the
// directory is root's 0600 until its record lands (see
// vxa/backup_agent_utils_found.h for how later calls find it again).
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gflags/gflags.h>

#include "metrics/metric_types.h"
#include "utils/compression.h"
#include "utils/file_rewrite.h"
#include "utils/filesystem.h"
#include "utils/log.h"
#include "utils/root_path.h"
#include "utils/scoped_fd.h"
#include "utils/stringutils.h"
#include "utils/zore_util.h"
#include "vxa/backup_agent_fd_cache.h"
#include "vxa/backup_agent_utils.h"
#include "vxa/backup_agent_utils_found.h"
#include "vxa/operation_latency_utils.h"

// The extent cap of the read path, shared by writes.
DECLARE_int64(max_read_extent_length);

namespace vxa {

int truncate_os(const char* path, int64_t length,
                std::shared_ptr<filesystem::PosixInterface> posix) {
  return posix->truncate(path, length);
}

namespace {

using FsPtr = std::shared_ptr<utils::filesystem::FileSystemInterface>;
using utils::filesystem::ScopedFD;
using Clock = std::chrono::steady_clock;
using OpLatencies = BackupAgentUtils::OpLatencies;

// Every write-side open: never through a link at the last component, never
// of anything but a regular file (the open adds O_NONBLOCK|O_NOCTTY), never
// inherited by a child process.
constexpr int kWriteOpenFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
constexpr unsigned kNewFileMode = 0644;
// A file made where someone besides root could change its directory.
constexpr unsigned kPrivateFileMode = 0600;
// The write loop's counts are 32-bit: an extent must stay below 2^31 bytes.
constexpr int64_t kMaxExtentLength = int64_t{1} << 31;
// Decompression buffers up to this size are kept per thread between extents.
constexpr size_t kKeptBufferBytes = size_t{16} << 20;

int64_t MicrosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1000;
}

std::string ErrorText(int neg_errno) { return utils::StrErrorR(-neg_errno); }

utils::Status ErrnoFailure(int neg_errno, const std::string& message) {
  CLOG(ERROR) << utils::StatusLogText(message);
  return utils::Status::FromErrnoExcepshun(neg_errno, message);
}

utils::Status GenericFailure(const std::string& message) {
  CLOG(ERROR) << utils::StatusLogText(message);
  return utils::Status::FromGenericExcepshun(message);
}

utils::Status OpenFailure(const std::string& path, int neg_errno) {
  return ErrnoFailure(neg_errno,
                      "File open failed for " + path + ". Error: " + ErrorText(neg_errno));
}

int TimedOpen(ScopedFD* fd, const std::string& path, int flags, OpLatencies* latencies) {
  const Clock::time_point start = Clock::now();
  std::string refused;
  const int r = fd->OpenRegular(flags, kNewFileMode, &refused);
  RecordLatency(latencies, FilesystemOperations::KERNEL_OPEN, MicrosSince(start));
  if (r < 0 && !refused.empty()) {
    CLOG(ERROR) << "Not writing " << utils::ShowControlBytes(path) << ": "
                << utils::ShowControlBytes(refused);
  }
  return r;
}

// The write open refused with EACCES for a user other than root: when the
// file exists, is a regular file and lacks owner-write, add owner-write
// through a read-only descriptor of it and open again; the second open must
// reach the same file. Returns the descriptor, or fails with *status set.
int RetryWithOwnerWrite(ScopedFD* fd, const std::string& path, int flags, const FsPtr& fs,
                        OpLatencies* latencies, utils::Status* status) {
  // The probe too opens only a regular file; it is closed when the call ends.
  ScopedFD probe_fd(path, fs);
  std::string refused;
  const int probe = probe_fd.OpenRegular(O_RDONLY | O_NOFOLLOW, 0, &refused);
  if (probe < 0) {
    *status = OpenFailure(path, -EACCES);
    return -EACCES;
  }
  struct stat before;
  int r = fs->FStat(probe, &before);
  if (r < 0 || !S_ISREG(before.st_mode) || (before.st_mode & S_IWUSR) != 0) {
    *status = OpenFailure(path, -EACCES);
    return -EACCES;
  }
  const mode_t old_mode = before.st_mode & 07777;
  // The POSIX layer has no fchmod; the descriptor pins the file, so the mode
  // change cannot land on anything swapped in at the path.
  if (::fchmod(probe, old_mode | S_IWUSR) != 0) {
    r = -errno;
    *status = ErrnoFailure(r, "Chmod failed for " + path + ". Error: " + ErrorText(r));
    return r;
  }
  r = TimedOpen(fd, path, flags, latencies);
  struct stat after;
  if (r >= 0 && (fs->FStat(r, &after) < 0 || after.st_dev != before.st_dev ||
                 after.st_ino != before.st_ino)) {
    fd->Close();
    r = -ESTALE;
  }
  if (r < 0) {
    ::fchmod(probe, old_mode);
    *status = OpenFailure(path, r);
    return r;
  }
  return r;
}

// Opens fd for writing with flags (O_CREAT, O_TRUNC as wanted) on top of the
// write-side flags; a descriptor already open returns its number.
int OpenForWrite(ScopedFD* fd, const std::string& path, int flags, const FsPtr& fs,
                 OpLatencies* latencies, utils::Status* status) {
  const int all_flags = flags | kWriteOpenFlags;
  const int r = TimedOpen(fd, path, all_flags, latencies);
  if (r >= 0) return r;
  if (r == -EACCES && ::geteuid() != 0) {
    return RetryWithOwnerWrite(fd, path, all_flags, fs, latencies, status);
  }
  *status = OpenFailure(path, r);
  return r;
}

// Where someone besides root could have put what is at a write's name, a
// prepare (or a write that creates its file, or a whole-file restore) takes
// only what the rule of vxa/backup_agent_utils_found.h lets it change, and
// replaces anything else by a new file renamed over the name.
constexpr int kExclusiveCreate =
    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// Rounds of create-then-open for a name others create and remove meanwhile.
constexpr int kPrepareAttempts = 4;

// A name for the new file beside name in its directory: unpredictable, and
// within the longest name a directory takes.
std::string ReplacementName(const std::string& name) {
  const std::string suffix = ".vxa-" + utils::filesystem::UnpredictableSuffix();
  const std::string full = "." + name + suffix;
  return full.size() <= NAME_MAX ? full : suffix;
}

// A regular file made afresh at parent's name (named in parent, so that
// nothing at the path but that name can redirect it), held by a new
// ScopedFD of path in *fd: its descriptor, or the negated errno.
int CreateIn(const utils::WalkedParent& parent, const std::string& name, const std::string& path,
             const FsPtr& fs, std::shared_ptr<ScopedFD>* fd) {
  const unsigned mode = OthersMayChange(parent) ? kPrivateFileMode : kNewFileMode;
  const int number = fs->GetPosix()->openat(parent.dir(), name.c_str(), kExclusiveCreate, mode);
  if (number < 0) return errno > 0 ? -errno : -EIO;
  auto held = std::make_shared<ScopedFD>(path, fs);
  held->Adopt(number);
  *fd = std::move(held);
  return number;
}

// A new file renamed over the name parent's walk reached, in place of
// what must not be changed there (why): its descriptor (held by *fd) or the
// negated errno with *status set. The old file keeps every other name.
int ReplaceFile(std::shared_ptr<ScopedFD>* fd, const std::string& path,
                const utils::WalkedParent& parent, const std::string& why, const FsPtr& fs,
                utils::Status* status) {
  const std::shared_ptr<filesystem::PosixInterface> posix = fs->GetPosix();
  const std::string temporary = ReplacementName(parent.name());
  std::shared_ptr<ScopedFD> made;
  int number = CreateIn(parent, temporary, path, fs, &made);
  struct stat st;
  if (number >= 0 && fs->FStat(number, &st) < 0) number = -EIO;
  if (number >= 0 && posix->renameat(parent.dir(), temporary.c_str(), parent.dir(),
                                     parent.name().c_str()) != 0) {
    number = errno > 0 ? -errno : -EIO;
    posix->unlinkat(parent.dir(), temporary.c_str(), 0);
  }
  if (number < 0) {
    *status = ErrnoFailure(number, "Cannot replace " + utils::ShowControlBytes(path) + " (" +
                                       why + ") by a new file. Error: " + ErrorText(number));
    return number;
  }
  const std::string name = utils::filesystem::StripTrailingSlashes(path);
  NoteMade(parent, number, st, name);
  MadeObjects::Process().Hold(name, made, st);
  CLOG(WARNING) << "Replacing " << utils::ShowControlBytes(path) << " by a new file: " << why
                << "; its other names keep the old one";
  *fd = std::move(made);
  return number;
}

// Opens path for a write that makes its file anew (a prepare, a write that
// creates, a whole-file restore; owner: the owner the call's record names):
// a file made here is noted as made for path in this restore; an existing
// regular file is taken when the rule lets root change it (emptied first
// with truncate), else replaced by a new file renamed over the name, unless
// its content is to be kept (!truncate): then the call is refused. Root's
// own file there (a root record's, of any link count) is replaced the same
// way, never written. A file made where someone besides root could change
// the directory is held for the calls after this one. One KERNEL_OPEN
// sample covers the opens. Returns the descriptor (held by *fd)
// or the negated errno with *status set.
int OpenPrepared(std::shared_ptr<ScopedFD>* fd, const std::string& path, bool truncate,
                 const FoundOwner& owner, const FsPtr& fs, OpLatencies* latencies,
                 utils::Status* status) {
  const std::string name = utils::filesystem::StripTrailingSlashes(path);
  const Clock::time_point start = Clock::now();
  for (int attempt = 1;; ++attempt) {
    utils::WalkedParent parent;
    int r = parent.Resolve(path, fs->GetPosix());
    if (r != 0) {
      RecordLatency(latencies, FilesystemOperations::KERNEL_OPEN, MicrosSince(start));
      *status = OpenFailure(path, r);
      return r;
    }
    r = CreateIn(parent, parent.name(), path, fs, fd);
    if (r >= 0 || r != -EEXIST) {
      RecordLatency(latencies, FilesystemOperations::KERNEL_OPEN, MicrosSince(start));
      struct stat st;
      if (r >= 0 && fs->FStat(r, &st) == 0) {
        NoteMade(parent, r, st, name);
        if (OthersMayChange(parent)) MadeObjects::Process().Hold(name, *fd, st);
      }
      if (r < 0) *status = OpenFailure(path, r);
      return r;
    }
    auto existing = std::make_shared<ScopedFD>(path, fs);
    utils::Status open_status;
    r = OpenForWrite(existing.get(), path, 0, fs, nullptr, &open_status);
    // Removed again since the create found it: create once more, a few times.
    if (r == -ENOENT && attempt < kPrepareAttempts) continue;
    RecordLatency(latencies, FilesystemOperations::KERNEL_OPEN, MicrosSince(start));
    if (r < 0) {
      *status = open_status;
      return r;
    }
    struct stat st;
    if (fs->FStat(r, &st) < 0) {
      *status = OpenFailure(path, -EIO);
      return -EIO;
    }
    std::string why;
    const int judged = MayChangeFound(parent, r, st, name, owner, &why);
    if (judged == 0) {
      const int e = truncate ? fs->FTruncate(r, 0) : 0;
      if (e < 0 && e != -ENOSYS) {
        *status = ErrnoFailure(e, "File truncate failed for " + path + ". Error code: " +
                                      std::to_string(-e) + ". Error: " + ErrorText(e));
        return e;
      }
      *fd = std::move(existing);
      return r;
    }
    existing->Close();
    if (judged != -EPERM) {
      *status = ErrnoFailure(judged, "Not writing " + utils::ShowControlBytes(path) + ": " + why);
      return judged;
    }
    if (!truncate) {
      *status = ErrnoFailure(-EPERM, "Not writing " + utils::ShowControlBytes(path) + ": " + why +
                                         "; its content is to be kept, so no new file replaces it");
      return -EPERM;
    }
    return ReplaceFile(fd, path, parent, why, fs, status);
  }
}

// A write into a file it did not create and holds no descriptor of acts
// only on the object this restore made for path (the identity rule of
// vxa/backup_agent_utils_found.h), or, with none recorded, on one the rule
// lets root change: 0, or -EPERM with *status naming the file.
int CheckWritten(int fd, const std::string& path, const FsPtr& fs, utils::Status* status) {
  const std::string name = utils::filesystem::StripTrailingSlashes(path);
  struct stat st;
  if (fs->FStat(fd, &st) < 0) {
    *status = OpenFailure(path, -EIO);
    return -EIO;
  }
  if (MadeObjects::Process().MadeFor(fd, st, name)) return 0;
  utils::WalkedParent parent;
  int r = parent.Resolve(path, fs->GetPosix());
  std::string why;
  if (r == 0) {
    r = MayChangeFound(parent, fd, st, name, FoundOwner::None(), &why);
  } else {
    why = ErrorText(r);
  }
  if (r == 0) return 0;
  *status = ErrnoFailure(r, "Not writing " + utils::ShowControlBytes(path) + ": " + why);
  return r;
}

// The file a prepare made for path and still holds (fd): 0 when it is still
// at that name, else -EPERM with *status naming it (the user removed it and
// put something else there: nothing is written, not even into the file made).
int CheckHeld(int fd, const std::string& path, const FsPtr& fs, utils::Status* status) {
  struct stat held;
  struct stat there;
  utils::WalkedParent parent;
  int r = parent.Resolve(path, fs->GetPosix());
  if (r == 0) r = fs->FStat(fd, &held) < 0 ? -EIO : 0;
  if (r == 0 && ::fstatat(parent.dir(), parent.name().c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    r = errno > 0 ? -errno : -EIO;
  }
  if (r == 0 && held.st_dev == there.st_dev && held.st_ino == there.st_ino) return 0;
  const std::string why = r != 0 && r != -ENOENT
                              ? ErrorText(r)
                              : "the file this restore's prepare made there is no longer at "
                                "that name";
  r = r != 0 && r != -ENOENT ? r : -EPERM;
  *status = ErrnoFailure(r, "Not writing " + utils::ShowControlBytes(path) + ": " + why);
  return r;
}

// The most bytes data can expand to under the codec: what one input byte can
// produce at best, or a codec's own upper bound. 0 for data no codec decodes.
uint64_t DecompressedBound(utils::SDCompType::type type, const std::string& data) {
  const uint64_t n = data.size();
  switch (static_cast<int>(type)) {
    case utils::SDCompType::LZ4:
    case utils::SDCompType::LZ4HC:
      // A sequence of k bytes yields fewer than 255 * k bytes.
      return 255 * n + 16;
    case utils::SDCompType::GZIP:
      // Deflate's densest code gives 258 bytes per 2 bits.
      return 1032 * n + 1024;
    case utils::SDCompType::ZSTD: {
      const unsigned long long b = ZSTD_decompressBound(data.data(), data.size());
      return b == ZSTD_CONTENTSIZE_ERROR ? 0 : static_cast<uint64_t>(b);
    }
    default:
      return 0;
  }
}

// The longest extent accepted: below 2^31 and within the extent cap that
// reads share.
int64_t MaxExtentLength() {
  return std::max<int64_t>(0,
                           std::min<int64_t>(kMaxExtentLength - 1, FLAGS_max_read_extent_length));
}

// One decompression buffer per thread, kept while small enough; a larger one
// lives in *oversized for one extent. Uninitialised: decompression fills it.
// Null when memory runs out.
char* DecompressionBuffer(size_t size, std::unique_ptr<char[]>* oversized) {
  thread_local std::unique_ptr<char[]> kept;
  thread_local size_t kept_size = 0;
  if (size > kKeptBufferBytes) {
    oversized->reset(new (std::nothrow) char[size]);
    return oversized->get();
  }
  if (!kept || kept_size < size) {
    size_t grown = size_t{64} << 10;
    while (grown < size) grown *= 2;
    kept.reset(new (std::nothrow) char[grown]);
    kept_size = kept ? grown : 0;
  }
  return kept.get();
}

}  // namespace

utils::Status BackupAgentUtils::HandlePrepareWrite(const std::string& path, int64_t length,
                                                   const bool& truncate, FsPtr fs,
                                                   OpLatencies* latencies,
                                                   std::shared_ptr<ScopedFD>* fd_out,
                                                   int* fd_number_out) {
  return PrepareWrite(path, length, truncate, FoundOwner::None(), fs, latencies, fd_out,
                      fd_number_out);
}

utils::Status BackupAgentUtils::PrepareWrite(const std::string& path, int64_t length,
                                             bool truncate, const FoundOwner& owner, FsPtr fs,
                                             OpLatencies* latencies,
                                             std::shared_ptr<ScopedFD>* fd_out,
                                             int* fd_number_out) {
  std::shared_ptr<ScopedFD> fd;
  utils::Status status;
  const int number = OpenPrepared(&fd, path, truncate, owner, fs, latencies, &status);
  if (number < 0) return status;
  if (fd_out != nullptr) *fd_out = fd;
  if (fd_number_out != nullptr) *fd_number_out = number;

  // On the descriptor, not the path: a link swapped in after the open cannot
  // redirect it.
  const Clock::time_point start = Clock::now();
  const int r = fs->FTruncate(number, length);
  RecordLatency(latencies, FilesystemOperations::KERNEL_TRUNCATE, MicrosSince(start));
  if (r < 0 && r != -ENOSYS) {
    return ErrnoFailure(r, "File truncate failed for " + path +
                               ". Error code: " + std::to_string(-r) + ". Error: " + ErrorText(r));
  }
  return utils::Status::OK();
}

utils::Status BackupAgentUtils::WriteExtents(const std::shared_ptr<BackupAgentFDCache>& cache,
                                             int fd, const std::string& path, bool opened_by_caller,
                                             const std::vector<utils::FileExtent>& extents,
                                             std::shared_ptr<metrics::Timer> timer, FsPtr fs,
                                             OpLatencies* latencies) {
  if (fd < 1) {
    return GenericFailure("FD :" + std::to_string(fd) + " for filepath: " + path + " is invalid");
  }
  const int64_t max_length = MaxExtentLength();
  for (const utils::FileExtent& extent : extents) {
    if (extent.is_hole) return GenericFailure("Hole punch is not supported on backup agent");
    const int64_t length = extent.uncompressed_length;
    const bool compressed = extent.compression_type != utils::SDCompType::NO_COMPRESSION;
    if (length > max_length || (compressed && length < 0)) {
      return ErrnoFailure(-EINVAL, "Extent of " + path + " at offset " +
                                       std::to_string(extent.offset) + " has uncompressed_length " +
                                       std::to_string(length) + ", outside 0 to " +
                                       std::to_string(max_length) + " bytes");
    }

    const char* source = extent.data.data();
    std::unique_ptr<char[]> oversized;
    if (!compressed) {
      if (static_cast<int64_t>(extent.data.size()) != length) {
        return GenericFailure("data_len " + std::to_string(length) +
                              " is not equal to extent.data.size " +
                              std::to_string(extent.data.size()) +
                              " (data_len is the extent's uncompressed_length)");
      }
    } else if (length > 0 || !extent.data.empty()) {
      int result = -1;
      int produced = 0;
      // Refused before any allocation: a type no codec handles, data too
      // large for the codec's lengths, or a length the data cannot expand to.
      if (utils::IsValidCompressionType(static_cast<int>(extent.compression_type)) &&
          extent.data.size() <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
          static_cast<uint64_t>(length) <=
              DecompressedBound(extent.compression_type, extent.data)) {
        char* buffer = DecompressionBuffer(static_cast<size_t>(length), &oversized);
        if (buffer == nullptr) {
          return ErrnoFailure(-ENOMEM, "No memory to decompress " + std::to_string(length) +
                                           " bytes for " + path);
        }
        produced = static_cast<int>(length);
        result = utils::SDDecompress(extent.compression_type, extent.data.data(),
                                     static_cast<int>(extent.data.size()), buffer, &produced);
        if (result != 0) produced = 0;
        source = buffer;
      }
      if (result != 0 || produced != length) {
        return GenericFailure(
            "Decompression failed for " + path + ". Error: " + std::to_string(result) +
            ". Request data size: " + std::to_string(extent.data.size()) + ". Expected " +
            std::to_string(length) + " bytes but got " + std::to_string(produced) + " bytes.");
      }
    }

    metrics::TimerContext measurement(timer);
    int64_t written = 0;
    int64_t micros = 0;
    while (written < length) {
      const Clock::time_point start = Clock::now();
      const int64_t r = fs->PWrite(fd, source + written, static_cast<uint64_t>(length - written),
                                   extent.offset + written);
      micros += MicrosSince(start);
      if (r <= 0) {
        const int err = r < 0 ? static_cast<int>(r) : -EIO;
        const std::string message =
            "Write failed: " + path + ". Extent offset: " + std::to_string(extent.offset) +
            ". Actual bytes to write: " + std::to_string(length) +
            ". Total bytes written: " + std::to_string(written) +
            ". Return value: " + std::to_string(r) + ". Error: " + ErrorText(err);
        CLOG(ERROR) << message;
        if (cache && !opened_by_caller) cache->Purge(path, O_WRONLY);
        return utils::Status::FromErrnoExcepshun(err, message);
      }
      written += r;
    }
    measurement.stop();
    if (written > 0 && latencies != nullptr) {
      RecordLatency(latencies, FilesystemOperations::KERNEL_WRITE,
                    GetPerBlockLatency(static_cast<uint64_t>(written), static_cast<int>(micros)));
    }
  }
  return utils::Status::OK();
}

utils::Status BackupAgentUtils::HandleWriteHelper(const std::shared_ptr<BackupAgentFDCache>& cache,
                                                  const WriteRequest& request,
                                                  std::shared_ptr<metrics::Timer> timer, FsPtr fs,
                                                  OpLatencies* latencies) {
  const std::string& path = request.file_path;
  std::shared_ptr<ScopedFD> fd;
  if (cache) fd = cache->Get(path, O_WRONLY);
  if (!fd && !request.create_new) {
    // The file a prepare made, through the descriptor it was made with,
    // while it is still at its name.
    fd = MadeObjects::Process().Take(utils::filesystem::StripTrailingSlashes(path));
    if (fd) {
      utils::Status held_status;
      if (CheckHeld(fd->fd(), path, fs, &held_status) != 0) return held_status;
      if (cache && !request.is_last_extent) cache->Put(path, O_WRONLY, fd);
    }
  }
  const bool opened_here = !fd;
  utils::Status status;
  int number = -1;
  if (!opened_here) {
    number = OpenForWrite(fd.get(), path, 0, fs, latencies, &status);
  } else if (request.create_new) {
    number = OpenPrepared(&fd, path, /*truncate=*/true, FoundOwner::None(), fs, latencies,
                          &status);
  } else {
    fd = std::make_shared<ScopedFD>(path, fs);
    number = OpenForWrite(fd.get(), path, 0, fs, latencies, &status);
    if (number >= 0 && CheckWritten(number, path, fs, &status) != 0) number = -EPERM;
  }
  if (number < 0) return status;

  status = WriteExtents(cache, number, path, opened_here, request.extents_data, std::move(timer),
                        fs, latencies);
  if (cache && !request.is_last_extent && opened_here) {
    const int r = cache->Put(path, O_WRONLY, fd);
    if (r != 0) {
      CLOG(ERROR) << path << " addition into cache failed with" << " errno=" << r;
    }
  }
  return status;
}

utils::Status BackupAgentUtils::HandleFullRestoreRequest(const RestoreFullRequest& request,
                                                         std::shared_ptr<metrics::Timer> timer,
                                                         FsPtr fs, uint64_t* bytes_restored,
                                                         OpLatencies* latencies) {
  std::shared_ptr<ScopedFD> fd;
  int number = -1;
  // What is at the path is written in place only when it may be changed
  // for the record's owner; else a new file takes the name.
  utils::Status status = PrepareWrite(request.path, request.stat.size, true,
                                      FoundOwner::OfRecord(request.stat), fs, latencies, &fd,
                                      &number);
  if (!status.ok()) return status;
  status = WriteExtents(nullptr, number, request.path, true, request.extents_data, std::move(timer),
                        fs, latencies);
  if (!status.ok()) return status;
  if (bytes_restored != nullptr) {
    for (const utils::FileExtent& extent : request.extents_data) {
      *bytes_restored += static_cast<uint64_t>(extent.uncompressed_length);
    }
  }
  RestoreStatRequest stat_request;
  stat_request.path = request.path;
  stat_request.stat = request.stat;
  stat_request.__set_xattrs(request.__isset.xattrs ? request.xattrs
                                                   : std::map<std::string, std::string>());
  // On the descriptor the data went to: a link swapped in at the path since
  // cannot redirect the metadata. The descriptor closes after it is in place.
  status = SetStatOnDescriptor(stat_request, number, fs);
  if (status.ok()) {
    MadeObjects::Process().Release(utils::filesystem::StripTrailingSlashes(request.path));
  }
  return status;
}

utils::Status BackupAgentUtils::GetUniqBlacklistPaths(bool verbose,
                                                      const std::vector<std::string>& first,
                                                      const std::vector<std::string>& second,
                                                      std::vector<std::string>* blacklist) {
  std::set<std::string> entries(blacklist->begin(), blacklist->end());
  auto merge = [&](std::string candidate) {
    // An empty path would lie above every entry, like "/".
    if (candidate == "/" || candidate.empty()) {
      if (verbose) CLOG(WARNING) << "Found invalid platform mount dir : " << candidate;
      return;
    }
    if (entries.count(candidate) != 0 || entries.count(candidate + "/") != 0) return;
    for (auto it = entries.begin(); it != entries.end();) {
      if (utils::IsSubpath(candidate, *it)) return;
      if (utils::IsSubpath(*it, candidate)) {
        if (verbose) CLOG(INFO) << "Removing path " << *it << " from backup black list";
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    if (candidate.back() == '/') candidate.pop_back();
    entries.insert(candidate);
    if (verbose) CLOG(INFO) << "Added path " << candidate << " to backup black list";
  };
  for (const std::string& c : first) merge(c);
  for (const std::string& c : second) merge(c);
  blacklist->assign(entries.begin(), entries.end());
  if (verbose) {
    CLOG(INFO) << "Updated blacklist: ";
    for (const std::string& e : *blacklist) CLOG(INFO) << e;
  }
  return utils::Status::OK();
}

}  // namespace vxa
