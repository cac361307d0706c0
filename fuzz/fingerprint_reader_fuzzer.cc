// Fingerprint files as the reader finds them on disk: any bytes, opened as a
// complete and as an incomplete file, then asked for fingerprints across and
// beyond the logical size.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fingerprint/fingerprint_file.h"

namespace {

void ReadSome(fingerprint::FingerprintReader* reader) {
  const int64_t block = reader->GetBlockSize();
  // Callers ask for the logical size only of files that record it.
  const int64_t size = reader->GetFormat() >= fingerprint::FIXED_SIZED_WITH_FOOTER
                           ? reader->LogicalFileSize()
                           : reader->NumFingerprints() * block;
  if (block <= 0) return;
  for (int64_t i = 0; i < 64; ++i) {
    const int64_t offset = i * block;
    if (reader->HasFingerprint(offset)) {
      utils::StrongStringPiece fp;
      reader->ReadFingerprint(offset, &fp);
    }
  }
  if (size > block) {
    utils::StrongStringPiece fp;
    reader->ReadFingerprint((size / block - 1) * block, &fp);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("fingerprints", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  {
    fingerprint::FingerprintReader complete(path);
    if (complete.Open().ok()) ReadSome(&complete);
  }
  {
    fingerprint::FingerprintReader incomplete(path);
    if (incomplete.OpenIncomplete().ok()) ReadSome(&incomplete);
  }
  ::close(fd);
  return 0;
}
