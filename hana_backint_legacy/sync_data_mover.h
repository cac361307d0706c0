// sap::SyncDataMover: copies one backup object between a source and a
// destination path in chunks of a fixed size, on the calling thread.
//
// Move copies once: 0 with *bytes the number of bytes copied; -1 with *bytes
// 0 after a failure, and the destination removed when it was opened (a read
// error of the source, a failed write, flush or close). A source that cannot
// be opened or a chunk size of 0 is -1 before the destination is touched; a
// buffer that cannot be allocated (a negative chunk size) is -1 with *bytes
// untouched and the destination left as opened. Either side
// may be a named pipe: the mover never seeks and reads until end of file,
// and a pipe source's buffer is widened towards the chunk size. Both ends are
// opened close-on-exec; a destination it creates gets mode 0640. Every
// failure is one ERROR line.
#pragma once

#include <cstdint>
#include <string>

namespace sap {

class SyncDataMover {
 public:
  SyncDataMover(const std::string& source, const std::string& destination, int32_t chunk_size)
      : source_(source), destination_(destination), chunk_size_(chunk_size) {}

  const std::string& source() const { return source_; }
  const std::string& destination() const { return destination_; }
  int32_t chunk_size() const { return chunk_size_; }

  int32_t Move(uint64_t* bytes);

 private:
  std::string source_;
  std::string destination_;
  int32_t chunk_size_;
};

}  // namespace sap
