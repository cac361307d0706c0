#include "hana_backint_legacy/sync_data_mover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ios>
#include <memory>
#include <new>

#include "hana_backint_legacy/backint_log.h"
#include "hana_backint_legacy/file_util.h"

namespace sap {
namespace {

void LogWriteFailure(const std::string& destination, const std::ofstream& out) {
  const std::ios_base::iostate state = out.rdstate();
  const int numeric = ((state & std::ios_base::badbit) ? 1 : 0) |
                      ((state & std::ios_base::eofbit) ? 2 : 0) |
                      ((state & std::ios_base::failbit) ? 4 : 0);
  BACKINT_LOG(ERROR) << "Write to file failed, path " << destination
                     << " ERR: badbit:" << (out.bad() ? 1 : 0) << ", eof:" << (out.eof() ? 1 : 0)
                     << ", rdstate:" << numeric;
}

// Opens a second, non-blocking read end on a named pipe and widens the
// pipe's buffer towards the chunk size, so a writer that hands over large
// blocks is not woken for every page. The returned descriptor (-1 when path
// is not a pipe) keeps the pipe alive until the stream has opened it.
int WidenPipe(const std::string& path, int32_t chunk_size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fcntl(fd, F_SETPIPE_SZ, chunk_size) < 0) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  return fd;
}

}  // namespace

int32_t SyncDataMover::Move(uint64_t* bytes) {
  if (chunk_size_ == 0) {
    BACKINT_LOG(ERROR) << "Chunk size 0 is not valid for copying " << source_ << " to "
                       << destination_;
    return -1;
  }
  const int pipe_fd = chunk_size_ > 0 ? WidenPipe(source_, chunk_size_) : -1;
  std::ifstream in(source_, std::ios_base::in | std::ios_base::binary);
  if (pipe_fd >= 0) close(pipe_fd);
  if (!in.is_open()) {
    BACKINT_LOG(ERROR) << "Not able to open source file, path " << source_;
    return -1;
  }
  std::ofstream out(destination_,
                    std::ios_base::out | std::ios_base::binary | std::ios_base::trunc);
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
      out.close();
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
  in.close();
  out.close();
  if (out.bad() || out.fail()) {
    *bytes = 0;
    utils::filesystem::DeleteFile(destination_);
    LogWriteFailure(destination_, out);
    return -1;
  }
  return 0;
}

}  // namespace sap
