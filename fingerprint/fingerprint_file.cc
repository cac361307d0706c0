// Fingerprint file writer and reader.
#include "fingerprint/fingerprint_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "filesystem/simple_posix_file.h"
#include "utils/log.h"
#include "utils/ndc.h"

namespace fingerprint {

namespace {

// Signed 64-bit copy of the fingerprint size, so the int64_t file positions and lengths below mix
// with it without unsigned conversions; a length that drops below zero can then still be tested as
// negative.
constexpr int64_t kHashLen = kFingerprintHashLenInBytes;

// The bytes are widened before the shift: an unsigned char promotes to int, and a byte of 0x80 or
// more shifted left by 24 would not fit in one. The bytes 00 00 01 00 give 65536 on a host of
// either byte order.
uint32_t LoadLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t LoadLe64(const unsigned char* p) {
  return static_cast<uint64_t>(LoadLe32(p)) | static_cast<uint64_t>(LoadLe32(p + 4)) << 32;
}

// The first byte ends up highest, since each round pushes the earlier bytes up by eight bits: 00
// 00 00 00 00 01 00 01 gives 65537. The shift binds tighter than the or, so no parentheses are
// needed.
uint64_t LoadBe64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void StoreLe32(uint32_t v, unsigned char* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Inverse of LoadBe64: the shift runs from 56 down to 0, so the highest byte is stored first.
void StoreBe64(uint64_t v, unsigned char* p) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}

std::string Hex(uint64_t v) {
  std::ostringstream os;
  os << std::hex << v;
  return os.str();
}

// The capacity a buffer of flag fingerprint_io_buffer_size gets: the setting
// rounded down to whole fingerprints, and never less than one fingerprint
// (a buffer that is not a multiple of the fingerprint size could never take
// the next fingerprint once it holds all the whole ones that fit).
size_t IoBufferSize() {
  // With a setting of 4096 the division gives 204 and the result is 4080; 50 gives 40. The flag is
  // read when a reader or writer is constructed, so a later change leaves existing buffers as they
  // are.
  const int64_t setting = FLAGS_fingerprint_io_buffer_size;
  // Catches 1 to 19, which would round down to 0, and also zero and negative settings, which must
  // not reach the cast to size_t.
  if (setting < kHashLen) return static_cast<size_t>(kHashLen);
  return static_cast<size_t>(setting / kHashLen * kHashLen);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reader

FingerprintReader::FingerprintReader(std::unique_ptr<filesystem::FileInterface> file,
                                     int64_t block_size)
    : file_(std::move(file)),
      // The window always holds whole fingerprints, at least one.
      read_buffer_capacity_(static_cast<int64_t>(IoBufferSize())),
      block_size_(block_size) {
  // Allocated once at the capacity rounded by IoBufferSize and reused for every window.
  // read_buffer_len_ starts at 0, so the first ReadFingerprint always loads from the file.
  read_buffer_.reset(new char[static_cast<size_t>(read_buffer_capacity_)]);
}

// Without an expected block size the value stays at kInvalidBlockSize until an open adopts the one
// in the header; calling GetBlockSize or FingerprintOffset before that is fatal.
FingerprintReader::FingerprintReader(std::unique_ptr<filesystem::FileInterface> file)
    : FingerprintReader(std::move(file), kInvalidBlockSize) {}

FingerprintReader::FingerprintReader(const std::string& path)
    : FingerprintReader(filesystem::NewSimplePosixFile(path), kInvalidBlockSize) {}

FingerprintReader::~FingerprintReader() = default;

utils::Status FingerprintReader::Open() { return OpenImpl(true); }

utils::Status FingerprintReader::OpenIncomplete() { return OpenImpl(false); }

// Shared body of both opens. The header is checked first, then the file size is taken, and the
// footer is looked at last because its position is counted from the end of the file.
utils::Status FingerprintReader::OpenImpl(bool complete) {
  const std::string path = file_->path();
  utils::ScopedLogContext log_context(path);
  // Gives a failure one form: the status is logged under the path's log context and handed back,
  // so callers need not log it again.
  auto fail = [](int code, const std::string& message) {
    const utils::Status status = utils::Status::FromErrnoExcepshun(code, message);
    CLOG(ERROR) << status.ToString();
    return status;
  };

  int r = file_->Open(O_RDONLY);
  if (r != 0) return fail(r, path + ": Open failed");

  unsigned char header[kFingerprintHeaderSize];
  r = file_->Read(header, sizeof(header), 0);
  if (r != 0) return fail(r, path + ": Failed to read block size");

  const uint32_t header_block_size = LoadLe32(header);
  // Three cases: no expectation takes over the header's value, a differing value is refused, and
  // an equal one passes. The adopted value is kept in block_size_, so all offset arithmetic
  // afterwards uses it.
  if (block_size_ == kInvalidBlockSize) {
    if (header_block_size == 0) return fail(-5, path + ": Invalid block size: 0");
    block_size_ = header_block_size;
    CLOG(INFO) << "Fingerprint file block size: " << header_block_size;
  } else if (static_cast<int64_t>(header_block_size) != block_size_) {
    return fail(-5, path + ": Bad block size, expected: " + std::to_string(block_size_) +
                        ", got: " + std::to_string(header_block_size));
  } else if (block_size_ <= 0) {
    // Reached only when the caller expected 0 or less and the header agrees. The header value is
    // unsigned, so that means both are 0, which would later be a division by zero.
    return fail(-5, path + ": Invalid block size: " + std::to_string(block_size_));
  }
  format_ = static_cast<FingerprinterFormat>(header[4]);
  algorithm_ = static_cast<FingerprintingAlgorithm>(header[5]);

  // The size is a snapshot: the range checks, the fingerprint count and the window length all rely
  // on it, and it is not refreshed. Fingerprints appended later become visible only through
  // another open, which is why FingerprintWriter replaces its reader.
  r = file_->GetSize(&file_size_);
  if (r != 0) return fail(r, path + ": GetSize failed");

  if (!complete) {
    // The footer is not deducted even when the header names the footer format, because the writer
    // adds it in Finalize. A file of 68 bytes holds (68 - 8) / 20 = 3 fingerprints, so with blocks
    // of 4096 the logical size is 12288.
    logical_size_ = CountFingerprints(false) * block_size_;
  } else if (format_ == FIXED_SIZED_WITH_FOOTER) {
    unsigned char footer[kFingerprintFooterSize];
    r = file_->Read(footer, sizeof(footer), file_size_ - kFingerprintFooterSize);
    if (r != 0) return fail(r, path + ": Failed to read footer");
    const uint32_t magic = LoadLe32(footer);
    if (magic != kFingerprintFooterMagic) {
      const utils::Status status = utils::Status::FromGenericExcepshun(
          "Magic cookie 0x" + Hex(magic) + " does not have the expected value 0xDEADDEAD" +
          "logical sz: " + Hex(LoadLe64(footer + 4)));
      CLOG(ERROR) << "Fp footer verification failed: " << status.Message();
      return status;
    }
    logical_size_ = static_cast<int64_t>(LoadBe64(footer + 4));
  }
  // Set last, so after a failed first open GetFormat and LogicalFileSize remain fatal checks
  // instead of answering from half-read state.
  opened_ = true;
  CVLOG(1) << "Open succeeded, file_size=" << file_size_;
  return utils::Status::OK();
}

// With three fingerprints and a footer the file has 80 bytes: 80 - 8 - 12 = 60, and 60 / 20 = 3. A
// remainder means a torn or foreign file and gives -1, so callers must test for a negative count
// before using it.
int64_t FingerprintReader::CountFingerprints(bool deduct_footer) const {
  int64_t bytes = file_size_ - kFingerprintHeaderSize;
  if (deduct_footer) bytes -= kFingerprintFooterSize;
  if (bytes < 0) {
    CLOG(ERROR) << "Bad fingerprint size: " << bytes;
    return -1;
  }
  if (bytes % kHashLen != 0) {
    CLOG(ERROR) << "Fingerprint bytes not a multiple of hash len: " << bytes << ", " << kHashLen;
    return -1;
  }
  return bytes / kHashLen;
}

int64_t FingerprintReader::NumFingerprints() const {
  return CountFingerprints(format_ == FIXED_SIZED_WITH_FOOTER);
}

int64_t FingerprintReader::GetBlockSize() const {
  CCHECK(block_size_ > 0);
  return block_size_;
}

FingerprinterFormat FingerprintReader::GetFormat() const {
  CCHECK(opened_);
  return format_;
}

int64_t FingerprintReader::LogicalFileSize() const {
  CCHECK(opened_ && format_ >= FIXED_SIZED_WITH_FOOTER);
  return logical_size_;
}

// The division drops the position inside the block, so any offset of a block gives the same
// answer: with blocks of 65536, offset 70000 has index 1 and position 28.
uint64_t FingerprintReader::FingerprintOffset(uint64_t offset) const {
  CCHECK(block_size_ > 0) << "Invalid block size: " << block_size_;
  const uint64_t index = offset / static_cast<uint64_t>(block_size_);
  // Tested before multiplying, as the product plus the header could wrap round and point at some
  // unrelated fingerprint near the start of the file.
  if (index > (UINT64_MAX - kFingerprintHeaderSize) / kHashLen) return UINT64_MAX;
  return index * kHashLen + kFingerprintHeaderSize;
}

bool FingerprintReader::HasFingerprint(int64_t offset) const {
  // Before an open file_size_ is -1, so the answer is false. The size test also keeps file_size_ -
  // kHashLen from going negative, which as an unsigned value would let every position pass.
  if (offset < 0 || file_size_ < kHashLen) return false;
  const uint64_t position = FingerprintOffset(static_cast<uint64_t>(offset));
  // A whole fingerprint must fit behind the position. The footer needs no special case, being
  // shorter than a fingerprint: with three fingerprints and a footer the file has 80 bytes, the
  // highest accepted position is 60, index 2 sits at 48 and index 3 would be at 68.
  return position != UINT64_MAX && position <= static_cast<uint64_t>(file_size_ - kHashLen);
}

bool FingerprintReader::ReadFingerprint(int64_t offset, utils::StrongStringPiece* fingerprint) {
  const int64_t block_size = GetBlockSize();
  if (offset % block_size != 0) {
    CLOG(ERROR) << "Fingerprint offset not a multiple of block size: " << offset << ", "
                << block_size;
    return false;
  }
  // A negative offset is kept away from the unsigned conversion, where it would become a huge
  // block index; the 0 is a placeholder for the log line, since the test below refuses such an
  // offset anyway.
  const uint64_t position = offset < 0 ? 0 : FingerprintOffset(static_cast<uint64_t>(offset));
  if (offset < 0 || file_size_ < kHashLen || position == UINT64_MAX ||
      position > static_cast<uint64_t>(file_size_ - kHashLen)) {
    CLOG(ERROR) << "Bad fingerprint read offset, offset: " << offset
                << ", fingerprint offset: " << position << ", size: " << file_size_;
    return false;
  }
  const int64_t p = static_cast<int64_t>(position);
  // The wanted 20 bytes must lie wholly inside the window. A new window starts exactly at the
  // wanted fingerprint, so reading forwards costs one file read per window (five fingerprints with
  // a capacity of 100), while stepping back before its start loads again.
  if (p < read_buffer_start_ || p + kHashLen > read_buffer_start_ + read_buffer_len_) {
    // The window is cut at the end of the file, so the last one may be shorter and may include
    // footer bytes. The range check above guarantees at least 20 bytes.
    const int64_t count = std::min(read_buffer_capacity_, file_size_ - p);
    const int r = file_->Read(read_buffer_.get(), static_cast<size_t>(count), p);
    if (r != 0) {
      CLOG(ERROR) << "Failed to read from fingerprint file" << ", offset: " << p
                  << ", size: " << count;
      CLOG(ERROR) << "Read failed " << p << ": " << r;
      // The window's content is undefined after a failed read.
      read_buffer_start_ = 0;
      read_buffer_len_ = 0;
      return false;
    }
    read_buffer_start_ = p;
    read_buffer_len_ = count;
  }
  *fingerprint = utils::StrongStringPiece(read_buffer_.get() + (p - read_buffer_start_),
                                          static_cast<size_t>(kHashLen));
  return true;
}

utils::Status FingerprintReader::SetIOPriority(common::Priority::type priority) {
  const int r = file_->SetIOPriority(priority);
  if (r < 0) {
    return utils::Status::FromErrnoExcepshun(r, "Failed to set IO Priority on " + file_->path());
  }
  return utils::Status::OK();
}

// ---------------------------------------------------------------------------
// Writer

FingerprintWriter::FingerprintWriter(const std::string& path, int64_t block_size,
                                     FingerprinterFormat format,
                                     FingerprintingAlgorithm algorithm,
                                     std::shared_ptr<filesystem::FileSystemInterface> fs)
    : block_size_(block_size),
      file_(fs->NewFileImpl(path)),
      buffer_(IoBufferSize()),
      format_(format),
      algorithm_(algorithm),
      fs_(std::move(fs)) {}

FingerprintWriter::FingerprintWriter(const std::string& path, int64_t block_size,
                                     FingerprintingAlgorithm algorithm,
                                     std::shared_ptr<filesystem::FileSystemInterface> fs)
    : FingerprintWriter(path, block_size, FIXED_SIZED_WITH_FOOTER, algorithm, std::move(fs)) {}

FingerprintWriter::FingerprintWriter(const std::string& path, int64_t block_size,
                                     FingerprinterFormat format,
                                     FingerprintingAlgorithm algorithm)
    : FingerprintWriter(path, block_size, format, algorithm,
                        std::shared_ptr<filesystem::FileSystemInterface>(
                            filesystem::NewSimplePosixFileSystem())) {}

FingerprintWriter::FingerprintWriter(const std::string& path, int64_t block_size,
                                     FingerprintingAlgorithm algorithm)
    : FingerprintWriter(path, block_size, FIXED_SIZED_WITH_FOOTER, algorithm) {}

FingerprintWriter::~FingerprintWriter() = default;

// Opens the file on first use; the caller must hold mutex_. The outcome is remembered: after a
// failure each later call returns the stored error without touching the file again, so one failed
// attempt cannot be followed by a half-initialised retry.
utils::Status FingerprintWriter::InitLocked() {
  if (init_attempted_) {
    if (init_error_ == 0) return utils::Status::OK();
    return utils::Status::FromErrnoExcepshun(init_error_,
                                             "Fingerprint writer initialization failed");
  }
  init_attempted_ = true;
  utils::ScopedLogContext log_context(file_->path());

  // Checked before the file is created, so a bad block size leaves nothing on disk. Code that
  // divides by block_size_ relies on this having passed.
  if (block_size_ <= 0) {
    init_error_ = -22;
    CLOG(ERROR) << "Invalid block size, init failed: " << block_size_;
    return utils::Status::FromErrnoExcepshun(init_error_,
                                             "Invalid fingerprint block size, init failed");
  }
  int r = file_->Open(O_RDWR | O_CREAT | O_APPEND);
  if (r != 0) {
    init_error_ = r;
    CLOG(ERROR) << "Couldn't open file, init failed: " << r;
    return utils::Status::FromErrnoExcepshun(
        r, "Couldn't open fingerprint-file to write to, init failed");
  }
  // Every write lands at the end of the file, so only an empty file gets the
  // layout; anything already there would be silently corrupted.
  int64_t existing = 0;
  r = file_->GetSize(&existing);
  if (r == 0 && existing != 0) r = -17;  // EEXIST
  if (r != 0) {
    init_error_ = r;
    file_->Close();
    CLOG(ERROR) << "Fingerprint file is not empty, init failed: " << r << ", size: " << existing;
    return utils::Status::FromErrnoExcepshun(r, "Fingerprint file is not empty, init failed");
  }

  unsigned char header[kFingerprintHeaderSize] = {};
  StoreLe32(static_cast<uint32_t>(block_size_), header);
  header[4] = format_;
  header[5] = algorithm_;
  r = file_->Write(0, header, sizeof(header));
  if (r != 0) {
    init_error_ = r;
    CLOG(ERROR) << "Error writing header to fingerprint file, init failed: " << r;
    return utils::Status::FromErrnoExcepshun(
        r, "Couldn't write header to fingerprint-file, init failed");
  }
  file_size_ = kFingerprintHeaderSize;
  // The buffer's logical start is a position in the fingerprint file, not in the logical file, so
  // it begins just behind the header. file_size_ also counts fingerprints that are still buffered.
  buffer_.ResetLogicalStartAndLen(kFingerprintHeaderSize);
  CVLOG(1) << "Initialized with block_size " << block_size_;
  return utils::Status::OK();
}

// Writes the buffered bytes at the buffer's logical start and moves the start
// past them. 0 or the file's error.
int FingerprintWriter::WriteBufferLocked() {
  if (buffer_.len() == 0) return 0;
  // On an error the buffer keeps its bytes and its start, so no fingerprint is dropped and a later
  // call attempts the same range again.
  const int r = file_->Write(buffer_.logical_start(), buffer_.data(), buffer_.len());
  if (r != 0) return r;
  buffer_.ResetLogicalStartAndLen(buffer_.logical_start() + static_cast<int64_t>(buffer_.len()));
  return 0;
}

bool FingerprintWriter::AddFingerprint(int64_t offset,
                                       const utils::StrongStringPiece& fingerprint) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!InitLocked().IsOK()) return false;
  if (offset != logical_size_) {
    CLOG(ERROR) << "Adding fingerprint to bad offset: " << ", expected: " << logical_size_
                << ", got: " << offset;
    return false;
  }
  if (fingerprint.size() != static_cast<size_t>(kHashLen)) {
    CLOG(ERROR) << logical_size_ << ", bad fingerprint size: " << fingerprint.size();
    return false;
  }
  int r = 0;
  // A full buffer is written when the next fingerprint arrives, not when it fills up. Until then
  // its content can be read back from memory.
  if (buffer_.len() == buffer_.capacity()) {
    const int64_t start = buffer_.logical_start();
    const uint64_t len = buffer_.len();
    r = WriteBufferLocked();
    if (r != 0) {
      CLOG(ERROR) << "Failed to write to fingerprint file" << ", offset: " << start
                  << ", len: " << len;
    }
  }
  if (r == 0) r = buffer_.Append(utils::StringPiece(fingerprint));
  if (r != 0) {
    CLOG(ERROR) << "Error adding fingerprint for offset " << logical_size_ << ": " << r;
    return false;
  }
  // Both counters move only after the append succeeded, so a refused fingerprint can be offered
  // again at the same offset.
  file_size_ += kHashLen;
  logical_size_ += block_size_;
  return true;
}

utils::Status FingerprintWriter::NumFingerprints(int64_t* count) {
  std::lock_guard<std::mutex> lock(mutex_);
  const utils::Status status = InitLocked();
  if (!status.IsOK()) return status;
  *count = logical_size_ / block_size_;
  return utils::Status::OK();
}

// Splits the added range at on_disk_end: blocks before it are read from the file through reader_,
// the rest straight from the buffer.
bool FingerprintWriter::ReadFingerprint(int64_t offset, utils::StrongStringPiece* fingerprint) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!InitLocked().IsOK()) return false;
  if (finalized_) {
    CLOG(ERROR) << "Cannot read fingerprint if the writer is already" << " finalized.";
    return false;
  }
  if (offset >= logical_size_ || offset < 0) {
    CLOG(ERROR) << "Cannot read fingerprints for offsets equal or" << " larger than "
                << logical_size_;
    return false;
  }
  CCHECK(offset % block_size_ == 0);
  const int64_t buffered = static_cast<int64_t>(buffer_.len()) / kHashLen;
  // With blocks of 4096 and room for two fingerprints, five adds leave one buffered: logical_size_
  // is 20480 and on_disk_end 16384, so offset 12288 comes from the file and 16384 from the start
  // of the buffer.
  const int64_t on_disk_end = logical_size_ - buffered * block_size_;
  if (offset < on_disk_end) {
    // The reader knows just the fingerprints present when it was opened. It is kept as long as it
    // covers the offset and replaced once the wanted block was written after that.
    if (!reader_ || !reader_->opened_ || reader_->logical_size_ <= offset) {
      file_->Sync();
      // A second file object is opened on the same path, with the writer's block size as the
      // expected one, so the header is checked against it as well.
      reader_ = std::make_shared<FingerprintReader>(fs_->NewFileImpl(file_->path()), block_size_);
      const utils::Status status = reader_->OpenIncomplete();
      if (!status.IsOK()) {
        CLOG(ERROR) << status.ToFullString();
        return false;
      }
    }
    return reader_->ReadFingerprint(offset, fingerprint);
  }
  const int64_t at = (offset - on_disk_end) / block_size_ * kHashLen;
  *fingerprint = utils::StrongStringPiece(buffer_.data() + at, static_cast<size_t>(kHashLen));
  return true;
}

// The logical_size given goes into the footer as it is, not compared with the fingerprints added;
// the caller has to make sure the two agree, as Fingerprinter::Finalize does by counting first.
bool FingerprintWriter::Finalize(uint64_t logical_size) {
  utils::ScopedLogContext log_context(file_->path());
  std::lock_guard<std::mutex> lock(mutex_);
  if (!InitLocked().IsOK()) return false;

  const int64_t start = buffer_.logical_start();
  const uint64_t len = buffer_.len();
  if (WriteBufferLocked() != 0) {
    CLOG(ERROR) << "Failed to flush fingerprint file" << ", offset: " << start
                << ", len: " << len;
    return false;
  }
  int r = 0;
  if (format_ == FIXED_SIZED_WITH_FOOTER) {
    CLOG(INFO) << "Writing footer with size " << logical_size;
    unsigned char footer[kFingerprintFooterSize];
    StoreLe32(kFingerprintFooterMagic, footer);
    StoreBe64(logical_size, footer + 4);
    // After the flush the buffer's start is the end of the last fingerprint, which is where the
    // footer belongs. Without any fingerprint it is 8, and the finished file has 20 bytes.
    const int64_t position = buffer_.logical_start();
    r = file_->Write(position, footer, sizeof(footer));
    if (r != 0) {
      CLOG(ERROR) << "Failed to write footer" << ", offset: " << position
                  << ", len: " << kFingerprintFooterSize;
      return false;
    }
  } else {
    CLOG(INFO) << "Skipping writing footer since we have legacy " << "format";
  }
  r = file_->Sync();
  if (r != 0) {
    CLOG(ERROR) << "Error syncing fingerprint file: " << r;
    return false;
  }
  r = file_->SyncAndFinalize();
  if (r != 0) {
    CLOG(ERROR) << "SyncAndFinalize error: " << r;
    return false;
  }
  r = file_->Close();
  if (r != 0) {
    CLOG(ERROR) << "Error closing fingerprint file: " << r;
    return false;
  }
  // Set once syncing, finalizing and closing have all succeeded; from here on ReadFingerprint
  // refuses.
  finalized_ = true;
  CVLOG(1) << "Finalized fingerprint file size=" << file_size_
           << ", for logical_size=" << logical_size_;
  return true;
}

}  // namespace fingerprint
