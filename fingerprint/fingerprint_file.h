// Fingerprint files: the fingerprints of the consecutive fixed-size blocks of
// one file's content (the logical file), in block order.
//
// Layout: an 8-byte header (block size as unsigned 32-bit little-endian, the
// format byte, the algorithm byte, two zero bytes), 20 bytes per block, and in
// format FIXED_SIZED_WITH_FOOTER a 12-byte footer: the magic 0xDEADDEAD
// (little-endian) and the logical file's exact size (unsigned 64-bit,
// big-endian). A file still being written has no footer.
//
// FingerprintWriter creates such a file strictly in block order on a new (or
// empty) path, batching writes through a buffer of fingerprint_io_buffer_size
// bytes rounded down to a multiple of 20 (at least 20), and can read back what it has added until it is finalized. Its
// public operations are serialised by one mutex. The first operation opens
// the file and writes the header; a failure there is sticky. Destroying a
// writer neither finalizes nor removes its file.
//
// FingerprintReader opens a complete file (Open: the footer is verified) or
// one still being written (OpenIncomplete) and answers single fingerprints by
// logical offset through a window of fingerprint_io_buffer_size bytes. A
// reader is used by one thread at a time. A header block size of 0 is refused
// at open. Accessors that need an opened reader, or a positive block size,
// are fatal checks when called too early.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common_types.h"
#include "filesystem/file_interface.h"
#include "fingerprint/fingerprint.h"
#include "utils/append_buffer.h"
#include "utils/status.h"
#include "utils/stringpiece.h"

namespace fingerprint {

// Stored as one byte in fingerprint file headers.
enum FingerprinterFormat : uint8_t {
  FIXED_SIZED_LEGACY = 0,       // no footer; the logical size is not recorded
  FIXED_SIZED_WITH_FOOTER = 1,  // fingerprints followed by the footer
  FINGERPRINTER_FORMAT_MAX = 255,
};

// "The header decides" as a reader's expected block size.
constexpr int64_t kInvalidBlockSize = -1;

constexpr int64_t kFingerprintHeaderSize = 8;
constexpr int64_t kFingerprintFooterSize = 12;
constexpr uint32_t kFingerprintFooterMagic = 0xDEADDEAD;

class FingerprintReader {
 public:
  FingerprintReader(std::unique_ptr<filesystem::FileInterface> file, int64_t block_size);
  explicit FingerprintReader(std::unique_ptr<filesystem::FileInterface> file);
  explicit FingerprintReader(const std::string& path);
  ~FingerprintReader();
  FingerprintReader(const FingerprintReader&) = delete;
  FingerprintReader& operator=(const FingerprintReader&) = delete;

  // A complete file; in format FIXED_SIZED_WITH_FOOTER the footer is read and
  // its magic verified.
  utils::Status Open();
  // A file still being written: no footer is expected and the logical size is
  // the whole fingerprints present times the block size.
  utils::Status OpenIncomplete();

  // Fingerprints of a complete file, or -1 (logged) when the size does not
  // fit the layout.
  int64_t NumFingerprints() const;
  int64_t GetBlockSize() const;
  FingerprinterFormat GetFormat() const;
  int64_t LogicalFileSize() const;
  // File position of the fingerprint of the block holding offset;
  // UINT64_MAX when that position does not fit in 64 bits (such an offset
  // has no fingerprint).
  uint64_t FingerprintOffset(uint64_t offset) const;
  bool HasFingerprint(int64_t offset) const;
  // The fingerprint of the block at offset (a multiple of the block size).
  bool ReadFingerprint(int64_t offset, utils::StrongStringPiece* fingerprint);
  utils::Status SetIOPriority(common::Priority::type priority);

 private:
  friend class FingerprintWriter;

  utils::Status OpenImpl(bool complete);
  int64_t CountFingerprints(bool deduct_footer) const;

  std::unique_ptr<filesystem::FileInterface> file_;
  std::unique_ptr<char[]> read_buffer_;
  int64_t read_buffer_capacity_;
  int64_t read_buffer_start_ = 0;
  int64_t read_buffer_len_ = 0;
  int64_t block_size_;
  int64_t file_size_ = -1;
  FingerprinterFormat format_ = FINGERPRINTER_FORMAT_MAX;
  FingerprintingAlgorithm algorithm_ = FINGERPRINTING_ALGORITHM_MAX;
  int64_t logical_size_ = 0;
  bool opened_ = false;
};

class FingerprintWriter {
 public:
  FingerprintWriter(const std::string& path, int64_t block_size, FingerprinterFormat format,
                    FingerprintingAlgorithm algorithm,
                    std::shared_ptr<filesystem::FileSystemInterface> fs);
  // Format FIXED_SIZED_WITH_FOOTER.
  FingerprintWriter(const std::string& path, int64_t block_size,
                    FingerprintingAlgorithm algorithm,
                    std::shared_ptr<filesystem::FileSystemInterface> fs);
  // On a new simple POSIX file system.
  FingerprintWriter(const std::string& path, int64_t block_size, FingerprinterFormat format,
                    FingerprintingAlgorithm algorithm);
  FingerprintWriter(const std::string& path, int64_t block_size,
                    FingerprintingAlgorithm algorithm);
  ~FingerprintWriter();
  FingerprintWriter(const FingerprintWriter&) = delete;
  FingerprintWriter& operator=(const FingerprintWriter&) = delete;

  // Appends the fingerprint (20 bytes) of the block at offset, which must be
  // exactly the end of what was added so far. False (logged) otherwise or
  // when writing fails; the counters are then unchanged.
  bool AddFingerprint(int64_t offset, const utils::StrongStringPiece& fingerprint);
  utils::Status NumFingerprints(int64_t* count);
  // Reads back an added fingerprint (from the buffer or the file) until the
  // writer is finalized.
  bool ReadFingerprint(int64_t offset, utils::StrongStringPiece* fingerprint);
  // Writes what is buffered and, in the current format, the footer with
  // logical_size; syncs, marks the file finalized and closes it.
  bool Finalize(uint64_t logical_size);

 private:
  utils::Status InitLocked();
  int WriteBufferLocked();

  const int64_t block_size_;
  std::shared_ptr<filesystem::FileInterface> file_;
  utils::AppendBuffer buffer_;
  int64_t file_size_ = 0;
  int64_t logical_size_ = 0;
  const FingerprinterFormat format_;
  const FingerprintingAlgorithm algorithm_;
  bool finalized_ = false;
  std::mutex mutex_;
  std::shared_ptr<FingerprintReader> reader_;
  std::shared_ptr<filesystem::FileSystemInterface> fs_;
  bool init_attempted_ = false;
  int32_t init_error_ = 0;
};

}  // namespace fingerprint
