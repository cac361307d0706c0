// The fixed-block-size fingerprint file builder.
#include "fingerprint/fingerprinter.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>

#include "filesystem/simple_posix_file.h"
#include "utils/base64.h"
#include "utils/log.h"
#include "utils/process_math.h"
#include "utils/random.h"

namespace fingerprint {

namespace {

// Exclusive upper bound, 4294967296: a block size must fit the unsigned 32-bit header field, and
// FingerprintHasher::Hash refuses blocks from this size on.
constexpr uint64_t kMaxBlockSize = uint64_t{1} << 32;

// A generic error status with message, logged at error level.
utils::Status LoggedError(const std::string& message) {
  CLOG(ERROR) << message;
  return utils::Status::FromGenericExcepshun(message);
}

}  // namespace

// The object reaches *out only after Open succeeded; on failure *out is left alone and the new
// object is destroyed here.
utils::Status Fingerprinter::GetFingerprinter(
    const std::string& base_path, const std::string& output_path, uint64_t block_size,
    FingerprintingAlgorithm algorithm, std::shared_ptr<filesystem::FileSystemInterface> fs,
    std::shared_ptr<Fingerprinter>* out) {
  auto fingerprinter = std::make_shared<Fingerprinter>(base_path, output_path, block_size,
                                                       algorithm, std::move(fs));
  const utils::Status status = fingerprinter->Open();
  if (!status.IsOK()) return status;
  *out = std::move(fingerprinter);
  return utils::Status::OK();
}

utils::Status Fingerprinter::GetFingerprinter(const std::string& base_path,
                                              const std::string& output_path,
                                              uint64_t block_size,
                                              FingerprintingAlgorithm algorithm,
                                              std::shared_ptr<Fingerprinter>* out) {
  return GetFingerprinter(base_path, output_path, block_size, algorithm,
                          std::shared_ptr<filesystem::FileSystemInterface>(
                              filesystem::NewSimplePosixFileSystem()),
                          out);
}

Fingerprinter::Fingerprinter(const std::string& base_path, const std::string& output_path,
                             uint64_t block_size, FingerprintingAlgorithm algorithm,
                             std::shared_ptr<filesystem::FileSystemInterface> fs)
    : base_path_(base_path),
      output_path_(output_path),
      fingerprint_block_size_(block_size),
      fs_(std::move(fs)),
      // A block size Open refuses gets no buffer.
      fingerprint_buffer_(block_size < kMaxBlockSize ? static_cast<size_t>(block_size) : 0),
      zero_fingerprint_(block_size, algorithm),
      algorithm_(algorithm) {}

// Removes what an unfinished build left behind. After a successful Finalize the temporary name is
// gone, so Unlink fails and nothing is logged. The name is empty when Open was not called or
// stopped early, and then there is nothing to remove.
Fingerprinter::~Fingerprinter() {
  if (!tmp_output_path_.empty() && fs_->Unlink(tmp_output_path_) == 0) {
    CLOG(ERROR) << "Unlinked temp fingerprint file: " << tmp_output_path_;
  }
}

// Prepares the base reader and the writer without creating the output yet: FingerprintWriter opens
// its file on its first operation.
utils::Status Fingerprinter::Open() {
  if (fingerprint_block_size_ == 0 || fingerprint_block_size_ >= kMaxBlockSize) {
    return LoggedError("Invalid fingerprint block size: " +
                       std::to_string(fingerprint_block_size_) + ", " + DebugString());
  }
  if (!base_path_.empty()) {
    // Passing the block size makes the reader refuse a base with another one. Fingerprints are
    // copied from the base by offset, which is meaningful only when both files cut the data at the
    // same places.
    base_fingerprint_reader_.reset(new FingerprintReader(
        fs_->NewFileImpl(base_path_), static_cast<int64_t>(fingerprint_block_size_)));
    const utils::Status status = base_fingerprint_reader_->Open();
    if (!status.IsOK()) {
      const std::string message = "Bad base fingerprint file: " + DebugString();
      CLOG(ERROR) << message;
      return utils::Status::FromGenericExcepshun(message, status);
    }
  }
  // The temporary file sits beside the output, as a rename or hard link works only within one file
  // system. The random suffix keeps builders of the same output from sharing a file.
  tmp_output_path_ = output_path_ + ".tmp." + utils::RandomString(8);
  writer_.reset(new FingerprintWriter(tmp_output_path_,
                                      static_cast<int64_t>(fingerprint_block_size_),
                                      FIXED_SIZED_WITH_FOOTER, algorithm_, fs_));
  return utils::Status::OK();
}

// Collects data of any length into whole blocks. With blocks of 4096, 6000 bytes at offset 0 flush
// one block and leave 1904 bytes starting at 4096, so the next call must continue at 6000.
int Fingerprinter::AddBuffer(int64_t offset, const utils::StringPiece& data,
                             NewFingerprintsMap* new_fingerprints) {
  const int64_t start = fingerprint_buffer_.logical_start();
  const int64_t len = static_cast<int64_t>(fingerprint_buffer_.len());
  const int64_t end = start + len;
  const int64_t block_size = static_cast<int64_t>(fingerprint_block_size_);
  if (offset < end) {
    CLOG(ERROR) << "Cannot go backwards in fingerprint buffer." << " Last block ended at: " << end
                << ", new block starts at: " << offset;
    return -1;
  }
  // A partly filled block can only be continued without a gap. Its missing bytes are unknown here,
  // and flushing it short would end the input.
  if (len > 0 && len < block_size && offset != end) {
    CLOG(ERROR) << "Cannot fingerprint block less than fingerprint block size"
                << ", fingerprint block start: " << start << ", fingerprint buffer size: " << len
                << ", expected offset: " << end << ", got offset: " << offset;
    return -1;
  }
  // A gap is allowed only between blocks: the buffer must be empty and the new offset a multiple
  // of the block size. Nothing is written for the gap now; AddBlocksImpl fills it when the next
  // block is flushed.
  if (offset > end) {
    CCHECK(fingerprint_buffer_.len() == static_cast<size_t>(0));
    if (offset % block_size != 0) {
      CLOG(ERROR) << "Unaligned input" << ", offset: " << offset
                  << ", alignment: " << offset % block_size
                  << ", last fingerprint block end: " << end;
      return -1;
    }
    fingerprint_buffer_.ResetLogicalStartAndLen(offset);
  }
  const char* next = data.data();
  size_t left = data.size();
  while (left > 0) {
    // The room can be 0 when an earlier flush failed and left the buffer full. Then nothing is
    // appended and the flush below is tried again first.
    const size_t room = fingerprint_buffer_.capacity() - fingerprint_buffer_.len();
    const size_t n = std::min(room, left);
    if (n > 0) {
      fingerprint_buffer_.Append(utils::StringPiece(next, n));
      next += n;
      left -= n;
    }
    if (fingerprint_buffer_.len() == fingerprint_buffer_.capacity()) {
      const int r = FlushFingerprintBuffer(new_fingerprints);
      if (r != 0) {
        CLOG(ERROR) << "Failed to flush fingerprint buffer"
                    << ", offset: " << fingerprint_buffer_.logical_start()
                    << ", len: " << fingerprint_buffer_.len();
        return r;
      }
    }
  }
  return 0;
}

// Hands the buffered bytes on as one block. Flushing a partial block sets closed_, so outside the
// full-buffer case this must come at the end of the data.
int Fingerprinter::FlushFingerprintBuffer(NewFingerprintsMap* new_fingerprints) {
  if (fingerprint_buffer_.len() == 0) return 0;
  const int64_t start = fingerprint_buffer_.logical_start();
  const uint64_t len = fingerprint_buffer_.len();
  if (!AddBlocks(static_cast<uint64_t>(start), utils::StringPiece(fingerprint_buffer_.data(), len),
                 new_fingerprints)) {
    CLOG(ERROR) << "Failed to flush fingerprint buffer" << ", offset: " << start
                << ", len: " << len;
    return -1;
  }
  // Emptied only after success; a failed flush keeps the bytes and their offset. The new start is
  // the end of the flushed data, which AddBuffer compares the next offset with.
  fingerprint_buffer_.ResetLogicalStartAndLen(start + static_cast<int64_t>(len));
  return 0;
}

// Entry for data that starts on a block boundary; it may span several blocks. A misaligned start
// or one before offset_ is a fatal check, not an error return.
bool Fingerprinter::AddBlocks(uint64_t data_offset, const utils::StringPiece& data,
                              NewFingerprintsMap* new_fingerprints) {
  CCHECK((data_offset % fingerprint_block_size_) == static_cast<uint32_t>(0));
  CCHECK(data_offset >= offset_);
  return AddBlocksImpl(data_offset, data, new_fingerprints);
}

// Adds every block from offset_ to the end of data, including those of a gap before it. With
// blocks of 4096, offset_ 0 and 5000 bytes at 8192, the blocks at 0 and 4096 are gap, 8192 is
// hashed whole and 12288 from its 904 bytes; offset_ ends at 16384.
bool Fingerprinter::AddBlocksImpl(uint64_t data_offset, const utils::StringPiece& data,
                                  NewFingerprintsMap* new_fingerprints) {
  CCHECK(data_offset >= offset_);
  CCHECK(!closed_);
  // An unaligned start is accepted only without data: it marks the end of a logical file whose
  // last block is short, as Finalize passes it. No block can follow, hence closed_.
  if (data_offset % fingerprint_block_size_ != 0) {
    CCHECK(data.size() == static_cast<size_t>(0));
    closed_ = true;
  }
  // A short last block ends the input. A further call would be a fatal check, because offset_ has
  // already moved past the whole block.
  if (data.size() % fingerprint_block_size_ != 0) closed_ = true;
  const uint64_t end = data_offset + data.size();
  if (offset_ >= end) return true;
  for (;;) {
    utils::StrongStringPiece fingerprint;
    bool ok;
    // Gap blocks take the base file's fingerprint where the base has one and count as zeros
    // otherwise, for instance beyond the end of a shorter base.
    if (offset_ < data_offset) {
      if (base_fingerprint_reader_ &&
          base_fingerprint_reader_->HasFingerprint(static_cast<int64_t>(offset_))) {
        ok = ReadFingerprintFromBase(
            offset_, std::min(data_offset - offset_, fingerprint_block_size_), &fingerprint);
      } else {
        ok = AddZeroBlock(end, &fingerprint);
      }
    } else {
      const uint64_t at = offset_ - data_offset;
      // Shorter than a block only for the last piece of data, which is hashed at its real length
      // without padding.
      const uint64_t n = std::min(fingerprint_block_size_, end - offset_);
      ok = FingerprintBlock(utils::StringPiece(data.data() + at, n), &fingerprint);
      // The map receives fingerprints computed from the caller's data; those filled in for a gap,
      // from the base or as zeros, are not reported.
      if (ok && new_fingerprints != nullptr) {
        (*new_fingerprints)[static_cast<int64_t>(offset_)] = fingerprint;
      }
    }
    if (!ok) {
      CLOG(ERROR) << "Error getting fingerprint: " << DebugString() << ", " << offset_ << ", "
                  << data_offset;
      return false;
    }
    if (!writer_->AddFingerprint(static_cast<int64_t>(offset_), fingerprint)) {
      CLOG(ERROR) << "Error adding fingerprint: " << DebugString() << ", " << offset_;
      return false;
    }
    // Moves by a whole block even after a short one, so offset_ stays a multiple of the block size
    // and equals the offset the writer expects next.
    offset_ += fingerprint_block_size_;
    if (offset_ >= end) return true;
  }
}

// Covers up to one block of zeros from offset_. If the logical size is 10000 and blocks have 4096
// bytes, the block at 8192 covers 1808 bytes; such a size differs from the cached key and is
// computed afresh.
bool Fingerprinter::AddZeroBlock(uint64_t end, utils::StrongStringPiece* fingerprint) {
  const uint64_t size = std::min(end - offset_, fingerprint_block_size_);
  const utils::Status status = zero_fingerprint_.Get(size, algorithm_, fingerprint);
  if (!status.IsOK()) {
    CLOG(ERROR) << "Failed to fingerprint: " << status.ToString();
    return false;
  }
  return true;
}

bool Fingerprinter::FingerprintBlock(const utils::StringPiece& block,
                                     utils::StrongStringPiece* fingerprint) {
  const utils::Status status = FingerprintHasher::Hash(block, algorithm_, fingerprint);
  if (!status.IsOK()) {
    CLOG(ERROR) << "Failed to fingerprint, error: " << status.Message();
    return false;
  }
  // The writer accepts exactly this length, so a wrong size is stopped here, close to where it was
  // produced.
  CCHECK(fingerprint->size() == kFingerprintHashLenInBytes);
  return true;
}

bool Fingerprinter::ReadFingerprintFromBase(uint64_t offset, uint64_t length,
                                            utils::StrongStringPiece* fingerprint) {
  CCHECK(base_fingerprint_reader_);
  int64_t added = 0;
  if (!writer_->NumFingerprints(&added).IsOK()) return false;
  const int64_t base_count = base_fingerprint_reader_->NumFingerprints();
  // The last fingerprint of the base may stand for a short block, and a digest of fewer bytes is
  // not that of a whole block. With three base fingerprints the warning comes when two are already
  // added. It also comes when the block wanted here is short; the fingerprint is copied in either
  // case.
  if (base_count - 1 == added || length != fingerprint_block_size_) {
    CLOG(WARNING) << "Fingerprint copied from base may be incorrect" << ", offset: " << offset
                  << ", length: " << length << ", fingerprints added: " << added
                  << ", base fingerprints: " << base_count;
  }
  return base_fingerprint_reader_->ReadFingerprint(static_cast<int64_t>(offset), fingerprint);
}

bool Fingerprinter::AddFingerprint(int64_t offset, const utils::StrongStringPiece& fingerprint) {
  CCHECK((offset % fingerprint_block_size_) == static_cast<uint32_t>(0));
  CCHECK(offset >= 0 && static_cast<uint64_t>(offset) >= offset_);
  // Passing no data fills the blocks before offset and stops there: at an aligned offset the loop
  // ends with offset_ equal to it, as checked below, and the writer then accepts the fingerprint
  // as its next one.
  if (!AddBlocksImpl(static_cast<uint64_t>(offset), utils::StringPiece(), nullptr)) {
    CLOG(ERROR) << "Error adding missing fingeprints for " << DebugString()
                << ", offset: " << offset;
    return false;
  }
  CCHECK(offset_ == static_cast<uint64_t>(offset));
  if (!writer_->AddFingerprint(offset, fingerprint)) {
    CLOG(ERROR) << "Error adding fingerprint: " << DebugString() << ", offset: " << offset;
    return false;
  }
  offset_ += fingerprint_block_size_;
  return true;
}

// Takes a ready fingerprint instead of data. The length is checked only against the upper bound
// and is not stored; a short length does not set closed_. Every refusal returns -22, whatever the
// step that failed.
int Fingerprinter::AddFingerprint(int64_t offset, uint64_t length,
                                  const utils::StrongStringPiece& fingerprint,
                                  FingerprintingAlgorithm algorithm,
                                  NewFingerprintsMap* new_fingerprints) {
  if (length > fingerprint_block_size_) {
    CLOG(ERROR) << "Expected fingerprint data size " << length << " to be less than block size "
                << fingerprint_block_size_;
    return -22;
  }
  if (algorithm != algorithm_) {
    CLOG(ERROR) << "Input fingerprint algorithm " << static_cast<int>(algorithm)
                << " mismatches fingerprinter's algorithm " << static_cast<int>(algorithm_);
    return -22;
  }
  // Buffered data lies before this block and has to reach the writer first, which takes
  // fingerprints strictly in order. If the buffer holds a partial block, the flush sets closed_
  // and the add below becomes a fatal check, so callers must complete the block before.
  if (FlushFingerprintBuffer(new_fingerprints) != 0) {
    CLOG(ERROR) << "Failed to flush fingerprint buffer";
    return -22;
  }
  if (!AddFingerprint(offset, fingerprint)) {
    CLOG(ERROR) << "Unable to add fingerprint " << fingerprint.toString() << " at offset "
                << offset << " at " << output_path_;
    return -22;
  }
  if (new_fingerprints != nullptr) (*new_fingerprints)[offset] = fingerprint;
  return 0;
}

// References are not supported by this builder; the call changes nothing, and the caller has to
// supply the data or its fingerprint.
int Fingerprinter::AddReference(int64_t /*offset*/, int64_t /*reference_offset*/,
                                uint64_t /*length*/, bool /*is_zero*/,
                                NewFingerprintsMap* /*new_fingerprints*/) {
  return -95;  // EOPNOTSUPP
}

// Having no base, or no base fingerprint at offset, is a normal "not the same" with result 0; -1
// means that the base could not be read. *base_offset is written only on a match, so callers must
// look at *same_as_base first.
int Fingerprinter::IsSameAsBase(int64_t offset, const utils::StrongStringPiece& fingerprint,
                                bool* same_as_base, int64_t* base_offset) {
  *same_as_base = false;
  if (!base_fingerprint_reader_ || !base_fingerprint_reader_->HasFingerprint(offset)) return 0;
  utils::StrongStringPiece base;
  if (!base_fingerprint_reader_->ReadFingerprint(offset, &base)) {
    CLOG(ERROR) << "Failed to read base fingerprint " << DebugString() << ", offset: " << offset;
    return -1;
  }
  *same_as_base = base.equals(fingerprint);
  if (*same_as_base) *base_offset = offset;
  return 0;
}

// Accepts any length and ignores it; no state changes.
utils::Status Fingerprinter::SetMinTruncateLength(int64_t /*length*/) {
  return utils::Status::OK();
}

// Completes the temporary file and then gives it the output name. The order matters: buffered data
// first, then missing blocks up to logical_size, then the count check, and the rename after the
// writer has synced and closed the file.
utils::Status Fingerprinter::Finalize(uint64_t logical_size) {
  if (FlushFingerprintBuffer(nullptr) != 0) {
    return LoggedError("Failed to flush fingerprint buffer");
  }
  const uint64_t expected_fingerprints =
      utils::misc::Ceil(logical_size, fingerprint_block_size_);
  const uint64_t fingerprints_added = offset_ / fingerprint_block_size_;
  // More blocks than logical_size has room for is a fatal check: with blocks of 4096 a size of
  // 10000 allows three, so four added blocks stop the program.
  CCHECK(expected_fingerprints >= fingerprints_added);
  // The call must be skipped when nothing is missing. After 10000 bytes of data the flush has set
  // closed_ and moved offset_ to 12288, and AddBlocksImpl would fail its fatal checks for an
  // offset of 10000.
  if (expected_fingerprints > fingerprints_added &&
      !AddBlocksImpl(logical_size, utils::StringPiece(), nullptr)) {
    return LoggedError("Error adding final fingerprints: " + DebugString());
  }
  int64_t count = 0;
  // Asking the writer also makes it open its file if nothing was added, so an empty logical file
  // still gets a header here and a footer below.
  const utils::Status status = writer_->NumFingerprints(&count);
  if (!status.IsOK()) return status;
  if (static_cast<uint64_t>(count) != expected_fingerprints) {
    return LoggedError("Bad number of fingerprints, expected: " +
                       std::to_string(expected_fingerprints) + ", got: " + std::to_string(count));
  }
  if (!writer_->Finalize(logical_size)) {
    return LoggedError("Failed to finalize output fingerprint file: " + DebugString());
  }
  // Into place without ever replacing an output that exists: one atomic
  // call, no check and rename for another writer to slip between.
  int renamed = 0;
  if (::renameat2(AT_FDCWD, tmp_output_path_.c_str(), AT_FDCWD, output_path_.c_str(),
                  RENAME_NOREPLACE) != 0) {
    // Negated to match the results of fs_, so the tests below handle a rename and a link alike.
    renamed = -errno;
  }
  if (renamed == -EINVAL || renamed == -ENOSYS) {
    // A file system without the no-replace rename: a hard link fails the
    // same way when the output exists.
    renamed = fs_->Link(tmp_output_path_, output_path_);
    // The link gives the file a second name, so the temporary one has to go. The result is not
    // checked; if the name survives, the destructor tries again.
    if (renamed == 0) fs_->Unlink(tmp_output_path_);
  }
  if (renamed == -EEXIST) return LoggedError("Fingerprint file already exists: " + output_path_);
  if (renamed != 0) {
    return LoggedError("Error renaming " + tmp_output_path_ + " to " + output_path_ +
                       ", error: " + std::to_string(renamed));
  }
  CLOG(INFO) << "Created fingerprint for: " << DebugString();
  return utils::Status::OK();
}

// Compares the file at output_path_, which this object creates in Finalize, with a reference file
// block by block. Both are opened with this object's block size, so a file with another one makes
// the result false.
bool Fingerprinter::Compare(const std::string& reference_path) const {
  const int64_t block_size = static_cast<int64_t>(fingerprint_block_size_);
  FingerprintReader reference(fs_->NewFileImpl(reference_path), block_size);
  FingerprintReader output(fs_->NewFileImpl(output_path_), block_size);
  if (!reference.Open().IsOK()) {
    CLOG(ERROR) << "Cannot open " << reference_path;
    return false;
  }
  if (!output.Open().IsOK()) {
    CLOG(ERROR) << "Cannot open " << output_path_;
    return false;
  }
  const int64_t count = reference.NumFingerprints();
  const int64_t output_count = output.NumFingerprints();
  if (count != output_count) {
    CLOG(ERROR) << "Number of fingerprints don't match. Canonical: " << count
                << ". Output: " << output_count;
    return false;
  }
  if (count < 0) {
    // Both sizes break the layout; such files are not equal, whatever they hold.
    CLOG(ERROR) << "Bad fingerprint files. Canonical: " << reference_path
                << ". Output: " << output_path_;
    return false;
  }
  // Equal counts do not imply equal sizes: with blocks of 4096, both 10000 and 12000 bytes need
  // three fingerprints. A legacy file records no size, so the check applies only when both files
  // have a footer.
  if (reference.GetFormat() >= FIXED_SIZED_WITH_FOOTER &&
      output.GetFormat() >= FIXED_SIZED_WITH_FOOTER &&
      reference.LogicalFileSize() != output.LogicalFileSize()) {
    CLOG(ERROR) << "Logical file sizes don't match. Canonical: " << reference.LogicalFileSize()
                << ". Output: " << output.LogicalFileSize();
    return false;
  }
  for (int64_t i = 0; i < count; ++i) {
    const int64_t offset = i * block_size;
    utils::StrongStringPiece expected;
    utils::StrongStringPiece got;
    if (!reference.ReadFingerprint(offset, &expected)) {
      CLOG(ERROR) << "Cannot read fingerprint at offset " << offset << " in canonical file "
                  << reference_path;
      return false;
    }
    if (!output.ReadFingerprint(offset, &got)) {
      CLOG(ERROR) << "Cannot read fingerprint at offset " << offset << " in output file "
                  << output_path_;
      return false;
    }
    if (!expected.equals(got)) {
      CLOG(ERROR) << "Fingerprints mismatch at position " << i << ". Canonical file "
                  << reference_path << " has " << utils::HexStringFromBinary(expected.toString())
                  << " while output file " << output_path_ << " has "
                  << utils::HexStringFromBinary(got.toString());
      return false;
    }
  }
  return true;
}

// Removes the finished output, not the temporary file, which belongs to the destructor. An output
// that does not exist (-2, ENOENT) counts as success, so the call can be repeated.
int Fingerprinter::Cleanup() {
  const int r = fs_->Unlink(output_path_);
  if (r == 0 || r == -2) return 0;
  CLOG(ERROR) << "Fingerprint cleanup failed: " << output_path_ << ", error: " << r;
  return r;
}

// The offset shown is offset_, the start of the next block to add, so in an error message from
// AddBlocksImpl it names the block that failed.
std::string Fingerprinter::DebugString() const {
  return "{ base: " + base_path_ + ", output: " + output_path_ +
         ", base_mjf_path: " + base_mjf_path_ + ", offset: " + std::to_string(offset_) +
         ", closed: " + (closed_ ? "1" : "0") + " }";
}

}  // namespace fingerprint
