// Block fingerprints: the 20-byte digest of one block of file data.
//
// FingerprintHasher::Hash computes the fingerprint of a block with one of the
// two algorithms (SHA-1 of the whole block, or SHA-1 of the block without its
// trailing zero bytes followed by their count as 4 little-endian bytes). It
// keeps no shared mutable state and may run on any number of threads at once;
// each thread reuses one digest context. On success the output holds exactly
// kFingerprintHashLenInBytes bytes; on failure it keeps its old content and an
// errno status is returned (blocks of 4 GiB or more are refused with -7).
//
// ZeroFingerprintCached answers the fingerprint of an all-zero block and
// remembers it for one (size, algorithm) key; it is not synchronised.
//
// kFingerprintBlockSizeDeprecated is the block size of the fileset read path:
// 1 << the compiled-in default of patch_builder_checksum_bits (65536), fixed
// during static initialisation, before command-line flags are parsed.
#pragma once

#include <cstdint>

#include <gflags/gflags.h>

#include "utils/status.h"
#include "utils/stringpiece.h"

DECLARE_bool(use_fingerprints);
DECLARE_int64(fingerprint_io_buffer_size);

namespace fingerprint {

// Stored as one byte in fingerprint file headers.
enum FingerprintingAlgorithm : uint8_t {
  SHA1_FULL_BLOCK = 0,
  SHA1_ZERO_TRIMMED = 1,
  FINGERPRINTING_ALGORITHM_MAX = 255,  // bound only, not an algorithm
};

constexpr uint32_t kFingerprintHashLenInBytes = 20;

extern const int64_t kFingerprintBlockSizeDeprecated;

class FingerprintHasher {
 public:
  // The fingerprint of block with algorithm into *fingerprint. An algorithm
  // other than the two above is a programming error (fatal check).
  static utils::Status Hash(const utils::StringPiece& block, FingerprintingAlgorithm algorithm,
                            utils::StrongStringPiece* fingerprint);
  // The fingerprint of size zero bytes.
  static utils::Status ZeroedBlockHash(uint64_t size, FingerprintingAlgorithm algorithm,
                                       utils::StrongStringPiece* fingerprint);
};

class ZeroFingerprintCached {
 public:
  // Sets the cached key; nothing is computed yet.
  ZeroFingerprintCached(uint64_t block_size, FingerprintingAlgorithm algorithm);

  // The fingerprint of size zero bytes. For the cached key the first call
  // computes and keeps it and every call shares the kept bytes; any other
  // key is computed each time and not kept.
  utils::Status Get(uint64_t size, FingerprintingAlgorithm algorithm,
                    utils::StrongStringPiece* fingerprint);

 private:
  uint64_t block_size_;
  FingerprintingAlgorithm algorithm_;
  utils::StrongStringPiece fingerprint_;
};

}  // namespace fingerprint
