/*
 * Compares and copies files for the virtual chain from CopyFileIdempotently down to CopyFile,
 * which gets its bytes moved by ReplaceWithCopy. The source is read with PRead at explicit
 * offsets, so a comparison followed by a copy can share one descriptor without rewinding it. The
 * destination is opened here just for the comparison, while its replacement is left to
 * RewriteFileFromSource. State kept between calls is the set of finished pairs, guarded by the
 * mutex that CopyFileIdempotently holds.
 */
#include "vxa/saphana/file_copy_util_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "utils/file_rewrite.h"
#include "utils/log.h"

namespace saphana {

namespace {

constexpr size_t kCompareChunk = 64 * 1024;

}  // namespace

// Feeds RewriteFileFromSource through a callback that reads the source on demand, then turns the
// step that failed into a status text. *bytes_copied stays -1 unless the whole rewrite succeeded.
utils::Status FileCopyUtilImpl::ReplaceWithCopy(const CopySource& source_file,
                                                const std::string& destination,
                                                int64_t* bytes_copied) {
  *bytes_copied = -1;
  const std::string& source = source_file.path();
  const int fd = source_file.fd();
  struct stat st;
  int rc = fs_->FStat(fd, &st);
  if (rc < 0) return utils::Status::FromErrnoExcepshun(rc, "fstat failed: " + source);

  int64_t offset = 0;
  bool read_failed = false;
  bool size_mismatch = false;
  const utils::filesystem::ChunkSource read_source = [&](char* buffer, size_t capacity) -> int64_t {
    const int64_t n = fs_->PRead(fd, buffer, capacity, offset);
    if (n < 0) {
      read_failed = true;
      return n;
    }
    // End of file is accepted only at the size fstat gave. With a size of 100, an end at 80
    // (shrunk) or at 120 (grown) both return an error, which makes the rewrite fail before it
    // replaces the destination.
    if (n == 0 && offset != static_cast<int64_t>(st.st_size)) {
      // The source changed while it was copied: keep the old destination.
      size_mismatch = true;
      return -EIO;
    }
    offset += n;
    return n;
  };
  utils::filesystem::RewriteOptions options;
  // Never world-writable, and no set-id bit passes from the source's owner to
  // a copy made by this process.
  options.mode = st.st_mode & 0775;
  const char* failed_step = nullptr;
  options.failed_step = &failed_step;
  rc = utils::filesystem::RewriteFileFromSource(destination, read_source, options, fs_.get());
  if (rc == 0) {
    *bytes_copied = offset;
    return utils::Status::OK();
  }
  // Tested before the step name, because the callback's own -EIO would otherwise be reported as a
  // plain read failure.
  if (size_mismatch) {
    CLOG(WARNING) << "Copied " << offset << " out of " << st.st_size << " bytes, src: " << source
                  << " to dest: " << destination;
    return utils::Status::FromErrnoExcepshun(-EIO, "Failed file size check");
  }
  const std::string step = failed_step != nullptr ? failed_step : "";
  // Read and write failures are reported as -EIO whatever rc holds; the later steps pass rc on.
  if (read_failed || step == "source" || step == "write") {
    return utils::Status::FromErrnoExcepshun(-EIO, "CopyFd failed: " + source + ", " + destination);
  }
  if (step == "fsync") return utils::Status::FromErrnoExcepshun(rc, "fsync failed: " + destination);
  if (step == "rename") {
    return utils::Status::FromErrnoExcepshun(rc, "rename failed: " + destination);
  }
  return utils::Status::FromErrnoExcepshun(rc, "Open failed: " + destination);
}

// Any doubt gives false, which costs a copy but never skips one that is needed.
bool FileCopyUtilImpl::SameContents(const CopySource& source, const std::string& destination) {
  struct stat src_st;
  if (fs_->FStat(source.fd(), &src_st) != 0 || !S_ISREG(src_st.st_mode)) return false;
  int dst_fd = -1;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. What was opened is judged afterwards by S_ISREG.
  const int rc = fs_->Open(destination, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, &dst_fd);
  if (rc != 0) {
    CLOG(INFO) << "Cannot open " << destination << " to compare it: " << std::strerror(-rc);
    return false;
  }
  bool same = false;
  struct stat dst_st;
  if (fs_->FStat(dst_fd, &dst_st) == 0 && S_ISREG(dst_st.st_mode) &&
      dst_st.st_size == src_st.st_size) {
    std::vector<char> a(kCompareChunk), b(kCompareChunk);
    int64_t offset = 0;
    same = true;
    // A 100000-byte file takes two rounds, 65536 and 34464 bytes. The destination is asked for
    // just the n bytes the source gave, so a short read there counts as a difference. When the
    // source gives nothing, same turns false, so the loop ends although offset stands still.
    while (same && offset < src_st.st_size) {
      const int64_t n = fs_->PRead(source.fd(), a.data(), a.size(), offset);
      const int64_t m = n > 0 ? fs_->PRead(dst_fd, b.data(), static_cast<uint64_t>(n), offset) : -1;
      same = n > 0 && m == n && std::memcmp(a.data(), b.data(), static_cast<size_t>(n)) == 0;
      offset += n > 0 ? n : 0;
    }
  }
  fs_->Close(dst_fd);
  return same;
}

utils::Status FileCopyUtilImpl::CopyFile(const CopySource& source_file,
                                         const std::string& destination) {
  const std::string& source = source_file.path();
  int64_t bytes_copied = 0;
  const utils::Status status = ReplaceWithCopy(source_file, destination, &bytes_copied);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to copy " << source << " to " << destination
                << " Error: " << status.ToString();
    return status;
  }
  CLOG(INFO) << "Copied " << bytes_copied << " bytes from " << source << " to " << destination;
  return utils::Status::OK();
}

utils::Status FileCopyUtilImpl::CopyFileIfDifferent(const CopySource& source,
                                                    const std::string& destination) {
  if (SameContents(source, destination)) {
    CLOG(INFO) << "Skip copying. Contents of " << source.path() << " and " << destination
               << " are same.";
    return utils::Status::OK();
  }
  return CopyFile(source, destination);
}

utils::Status FileCopyUtilImpl::CopyFileIdempotently(const CopySource& source,
                                                     const std::string& destination) {
  // Held through the comparison and copy, so a second caller for the same pair waits and then
  // finds it recorded. The mutex is not recursive: an override of CopyFileIfDifferent or CopyFile
  // must not call back into this method.
  std::lock_guard<std::mutex> lock(mutex_);
  if (copied_.count({source.path(), destination}) != 0) {
    CLOG(INFO) << "Skip copying. File was copied earlier.";
    return utils::Status::OK();
  }
  const utils::Status status = CopyFileIfDifferent(source, destination);
  // A failed pair is not recorded, so the next call tries again. The key is the path text, not the
  // open file.
  if (status.ok()) copied_.insert({source.path(), destination});
  return status;
}

}  // namespace saphana
