// Fingerprint file builders.
//
// FingerprinterInterface and FixedFingerprinterInterface are the abstract
// face of a builder that makes the fingerprint file of one version of a
// file's content; Fingerprinter is the fixed-block-size implementation.
//
// Use: GetFingerprinter (constructs and opens), then AddBuffer (data) and
// AddFingerprint (fingerprints computed elsewhere) in increasing offset order,
// then Finalize with the logical size of the content; afterwards Compare the
// output with a reference file or Cleanup the output. Blocks given nothing
// get the base file's fingerprint where the base has one, else the
// fingerprint of a zero block. Output is written to "<output>.tmp.<8 random
// characters>" and renamed into place by Finalize, which never overwrites an
// existing output; the temporary file is removed when the builder is
// destroyed. So the output path holds either nothing or a complete file.
//
// Per-item operations return 0 or a negative errno, opening and finalizing a
// utils::Status. Offsets out of order, unaligned where a block boundary is
// required, a partial block other than the last, or a logical size below
// what was added are caller errors and fatal checks. A builder is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "filesystem/file_interface.h"
#include "fingerprint/fingerprint.h"
#include "fingerprint/fingerprint_file.h"
#include "utils/append_buffer.h"
#include "utils/status.h"
#include "utils/stringpiece.h"

namespace fingerprint {

// Block offset -> fingerprint of the blocks computed from supplied data or
// added ready-made (not those copied from a base or made for zero blocks).
using NewFingerprintsMap = std::map<int64_t, utils::StrongStringPiece>;

class FingerprinterInterface {
 public:
  virtual ~FingerprinterInterface() = default;

  virtual int GetType() const = 0;
  virtual int AddBuffer(int64_t offset, const utils::StringPiece& data,
                        NewFingerprintsMap* new_fingerprints) = 0;
  virtual int AddFingerprint(int64_t offset, uint64_t length,
                             const utils::StrongStringPiece& fingerprint,
                             FingerprintingAlgorithm algorithm,
                             NewFingerprintsMap* new_fingerprints) = 0;
  virtual bool HasBase() const = 0;
  virtual int AddReference(int64_t offset, int64_t reference_offset, uint64_t length,
                           bool is_zero, NewFingerprintsMap* new_fingerprints) = 0;
  virtual int FlushFingerprintBuffer(NewFingerprintsMap* new_fingerprints) = 0;
  virtual int IsSameAsBase(int64_t offset, const utils::StrongStringPiece& fingerprint,
                           bool* same_as_base, int64_t* base_offset) = 0;
  virtual utils::Status SetMinTruncateLength(int64_t length) = 0;
  virtual utils::Status Finalize(uint64_t logical_size) = 0;
  virtual bool Compare(const std::string& reference_path) const = 0;
  virtual int Cleanup() = 0;
  virtual std::string DebugString() const = 0;
  virtual FingerprintingAlgorithm GetFingerprintingAlgorithm() const = 0;
};

class FixedFingerprinterInterface : public FingerprinterInterface {
 public:
  virtual uint64_t GetBlockSize() const = 0;
};

class Fingerprinter : public FixedFingerprinterInterface {
 public:
  // Constructs and opens a builder; on failure nothing is stored and Open's
  // status is returned. An empty base path means no base.
  static utils::Status GetFingerprinter(const std::string& base_path,
                                        const std::string& output_path, uint64_t block_size,
                                        FingerprintingAlgorithm algorithm,
                                        std::shared_ptr<filesystem::FileSystemInterface> fs,
                                        std::shared_ptr<Fingerprinter>* out);
  // On a new simple POSIX file system.
  static utils::Status GetFingerprinter(const std::string& base_path,
                                        const std::string& output_path, uint64_t block_size,
                                        FingerprintingAlgorithm algorithm,
                                        std::shared_ptr<Fingerprinter>* out);

  Fingerprinter(const std::string& base_path, const std::string& output_path,
                uint64_t block_size, FingerprintingAlgorithm algorithm,
                std::shared_ptr<filesystem::FileSystemInterface> fs);
  ~Fingerprinter() override;
  Fingerprinter(const Fingerprinter&) = delete;
  Fingerprinter& operator=(const Fingerprinter&) = delete;

  // Opens the base (complete form) and prepares the writer of the temporary
  // output. Block sizes of 0 or of 2^32 and above cannot be recorded in a
  // header and are refused.
  utils::Status Open();

  int GetType() const override { return 0; }
  // Collects data into whole blocks and fingerprints each full one. -1 for an
  // offset before the end of what was given, a jump away from a partial
  // block, a gap to an unaligned offset, or a failure to fingerprint.
  int AddBuffer(int64_t offset, const utils::StringPiece& data,
                NewFingerprintsMap* new_fingerprints) override;
  // -22 on any failure (length above the block size, another algorithm).
  int AddFingerprint(int64_t offset, uint64_t length, const utils::StrongStringPiece& fingerprint,
                     FingerprintingAlgorithm algorithm,
                     NewFingerprintsMap* new_fingerprints) override;
  bool HasBase() const override { return !base_path_.empty(); }
  // Not supported: -95.
  int AddReference(int64_t offset, int64_t reference_offset, uint64_t length, bool is_zero,
                   NewFingerprintsMap* new_fingerprints) override;
  // Fingerprints what is buffered, a partial block included (which closes the
  // builder). 0 or -1.
  int FlushFingerprintBuffer(NewFingerprintsMap* new_fingerprints) override;
  int IsSameAsBase(int64_t offset, const utils::StrongStringPiece& fingerprint,
                   bool* same_as_base, int64_t* base_offset) override;
  utils::Status SetMinTruncateLength(int64_t length) override;
  utils::Status Finalize(uint64_t logical_size) override;
  bool Compare(const std::string& reference_path) const override;
  int Cleanup() override;
  std::string DebugString() const override;
  FingerprintingAlgorithm GetFingerprintingAlgorithm() const override { return algorithm_; }
  uint64_t GetBlockSize() const override { return fingerprint_block_size_; }

  // The temporary output path (empty before Open).
  const std::string& tmp_output_path() const { return tmp_output_path_; }

 private:
  bool AddBlocks(uint64_t data_offset, const utils::StringPiece& data,
                 NewFingerprintsMap* new_fingerprints);
  bool AddBlocksImpl(uint64_t data_offset, const utils::StringPiece& data,
                     NewFingerprintsMap* new_fingerprints);
  bool AddFingerprint(int64_t offset, const utils::StrongStringPiece& fingerprint);
  bool AddZeroBlock(uint64_t end, utils::StrongStringPiece* fingerprint);
  bool FingerprintBlock(const utils::StringPiece& block, utils::StrongStringPiece* fingerprint);
  bool ReadFingerprintFromBase(uint64_t offset, uint64_t length,
                               utils::StrongStringPiece* fingerprint);

  std::string base_path_;
  std::string output_path_;
  uint64_t fingerprint_block_size_;
  std::shared_ptr<filesystem::FileSystemInterface> fs_;
  utils::AppendBuffer fingerprint_buffer_;
  std::string tmp_output_path_;
  ZeroFingerprintCached zero_fingerprint_;
  uint64_t offset_ = 0;
  bool closed_ = false;
  std::string base_mjf_path_;
  std::unique_ptr<FingerprintReader> base_fingerprint_reader_;
  std::unique_ptr<FingerprintWriter> writer_;
  FingerprintingAlgorithm algorithm_;
};

}  // namespace fingerprint
