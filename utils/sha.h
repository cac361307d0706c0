// utils::crypto::Sha1Hasher: SHA-1 digests as hex text or raw bytes, of
// buffers, runs of zero bytes and files.
//
// A hasher is a CommonSha1Hasher (one digest each; reuse after finalizing
// is a fatal check). File forms:
// - HashFile: one whole file in the calling thread, read in chunks of flag
//   sha1_read_bytes; failures come back as a status naming the path.
// - HashFiles: many whole files on a thread pool made for the call; every
//   turn moves each unfinished file on by one chunk, which a step reads and
//   hashes a piece of at most 256 KiB at a time (so that the bytes are still
//   in the core's cache when they are hashed). The hash of path i lands
//   in slot i. A failed step (-5 for a file that cannot be opened or read)
//   ends the call after its turn with that value; slots of files not done
//   by then stay empty.
// - HashFileContentFromOffset / HashSampledContentForFiles: a window of each
//   file, wrapping from its end to its start; the sampled form draws each
//   window's start from mt19937_64 seeded with the file's seed and sizes it
//   as fraction of the file, both in units of 1 << patch_builder_checksum_bits.
//   A file whose size cannot be read gives -5; a window longer than the file
//   (also any window of a 0-byte file), a negative offset or length, a bad
//   fraction, seeds not matching the paths, 0 threads, or a window step that
//   is not a multiple of patch_builder_checksum_bits give -22 (EINVAL); a
//   read that comes back short (the file shrank) gives -5. A 0-byte window
//   gives the SHA-1 of no bytes.
// Counters, when given, receive every byte count hashed. The calls block
// until done; memory in use is at most one chunk per pool thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags.h>

#include "metrics/metric_types.h"
#include "utils/sha_common.h"
#include "utils/status.h"
#include "utils/stringpiece.h"

DECLARE_uint64(sha1_read_bytes);
DECLARE_int32(patch_builder_checksum_bits);

namespace utils {
namespace crypto {

class Sha1Hasher : public CommonSha1Hasher {
 public:
  using CounterPtr = std::shared_ptr<metrics::Counter>;

  Sha1Hasher() = default;

  // 0 with *hex = 40 lowercase hex digits, or -1.
  int FinalizeAsHex(std::string* hex);
  // 0 with *out = the 20 digest bytes (an owned copy), or a negative value.
  int FinalizeAsBinary(StrongStringPiece* out);
  using CommonSha1Hasher::FinalizeAsBinary;

  // 0 with *out = the 20-byte digest of the buffer; negative on failure
  // (-22 for a negative length).
  static int HashBuffer(const void* data, int64_t length, StrongStringPiece* out);
  // HashBuffer over size zero bytes.
  static int ZeroBufferHash(uint64_t size, StrongStringPiece* out);

  static Status HashFile(const std::string& path, std::string* hex, const CounterPtr& counter);
  // 0, or the negative result of the failed step.
  static int HashFiles(const std::vector<std::string>& paths, uint32_t num_threads,
                       std::vector<std::string>* hashes, const CounterPtr& counter);
  static int HashFileContentFromOffset(const std::string& path, int64_t offset, int64_t length,
                                       std::string* hash, const CounterPtr& counter);
  static int HashSampledContentForFiles(const std::vector<std::string>& paths,
                                        const std::vector<uint32_t>& seeds, uint32_t num_threads,
                                        std::vector<std::string>* hashes,
                                        const CounterPtr& counter, double fraction);
};

}  // namespace crypto
}  // namespace utils
