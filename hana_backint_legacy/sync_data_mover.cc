#include "hana_backint_legacy/sync_data_mover.h"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <ios>
#include <istream>
#include <memory>
#include <new>
#include <ostream>

#include "hana_backint_legacy/backint_log.h"
#include "hana_backint_legacy/file_util.h"

namespace sap {
namespace {

using FdBuf = __gnu_cxx::stdio_filebuf<char>;

// Mode of a destination file the mover creates.
constexpr mode_t kDestinationMode = 0640;

void LogWriteFailure(const std::string& destination, const std::ostream& out) {
  const std::ios_base::iostate state = out.rdstate();
  const int numeric = ((state & std::ios_base::badbit) ? 1 : 0) |
                      ((state & std::ios_base::eofbit) ? 2 : 0) |
                      ((state & std::ios_base::failbit) ? 4 : 0);
  BACKINT_LOG(ERROR) << "Write to file failed, path " << destination
                     << " ERR: badbit:" << (out.bad() ? 1 : 0) << ", eof:" << (out.eof() ? 1 : 0)
                     << ", rdstate:" << numeric;
}

int OpenRetrying(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens the destination for writing, created when missing and emptied when
// it holds bytes. A file that is empty already (the backup request creates
// each one before it copies) is not truncated again: on ext4 a truncation to
// 0 marks the file for writeback when it is closed, which would turn every
// copy into a disk write as long as the file.
int OpenDestination(const std::string& path) {
  const int fd = OpenRetrying(path, O_WRONLY | O_CREAT, kDestinationMode);
  if (fd < 0) return fd;
  struct stat st;
  if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_size != 0)) {
    int r;
    do {
      r = ftruncate(fd, 0);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      const int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
  }
  return fd;
}

// A named pipe's buffer is widened towards the chunk size, so a writer that
// hands over large blocks is not woken for every page.
void WidenPipe(int fd, int32_t chunk_size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  if (fcntl(fd, F_SETPIPE_SZ, chunk_size) < 0) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

}  // namespace

int32_t SyncDataMover::Move(uint64_t* bytes) {
  if (chunk_size_ == 0) {
    BACKINT_LOG(ERROR) << "Chunk size 0 is not valid for copying " << source_ << " to "
                       << destination_;
    return -1;
  }
  // A pipe opens once the other side has opened it.
  const int in_fd = OpenRetrying(source_, O_RDONLY, 0);
  if (in_fd < 0) {
    BACKINT_LOG(ERROR) << "Not able to open source file, path " << source_ << ", errno "
                       << errno;
    return -1;
  }
  if (chunk_size_ > 0) WidenPipe(in_fd, chunk_size_);
  // The buffers own their descriptors and close them.
  FdBuf in_buf(in_fd, std::ios_base::in | std::ios_base::binary);
  std::istream in(&in_buf);
  const int out_fd = OpenDestination(destination_);
  std::unique_ptr<FdBuf> out_buf;
  if (out_fd >= 0) {
    out_buf = std::make_unique<FdBuf>(out_fd, std::ios_base::out | std::ios_base::binary);
  }
  // As with a file stream that did not open: failed, not bad, and the first
  // write reports it.
  std::filebuf unopened;
  std::ostream out(out_buf ? static_cast<std::streambuf*>(out_buf.get()) : &unopened);
  if (!out_buf) out.setstate(std::ios_base::failbit);
  std::unique_ptr<char[]> buffer;
  if (chunk_size_ > 0) buffer.reset(new (std::nothrow) char[static_cast<size_t>(chunk_size_)]);
  if (!buffer) {
    BACKINT_LOG(ERROR) << "Not able to allocate space to buffer.";
    return -1;
  }
  *bytes = 0;
  while (true) {
    in.read(buffer.get(), chunk_size_);
    const std::streamsize n = in.gcount();
    if (in.bad()) {
      // A read error is not the end of the source: the copy is incomplete.
      *bytes = 0;
      if (out_buf) out_buf->close();
      utils::filesystem::DeleteFile(destination_);
      BACKINT_LOG(ERROR) << "Read from file failed, path " << source_ << ", destination "
                         << destination_ << " removed";
      return -1;
    }
    out.write(buffer.get(), n);
    if (out.bad() || out.fail()) {
      *bytes = 0;
      utils::filesystem::DeleteFile(destination_);
      LogWriteFailure(destination_, out);
      return -1;
    }
    *bytes += static_cast<uint64_t>(n);
    if (in.eof()) break;
  }
  out.flush();
  buffer.reset();
  in_buf.close();
  if (out_buf && out_buf->close() == nullptr) out.setstate(std::ios_base::failbit);
  if (out.bad() || out.fail()) {
    *bytes = 0;
    utils::filesystem::DeleteFile(destination_);
    LogWriteFailure(destination_, out);
    return -1;
  }
  return 0;
}

}  // namespace sap
