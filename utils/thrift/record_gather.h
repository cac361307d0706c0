// A write-side OpenSSL filter BIO that gathers TLS records into large socket
// writes.
//
// OpenSSL hands its write BIO one record (at most 16 KiB of plaintext plus
// its header and tag) at a time, so a large SSL_write becomes one send(2) per
// record, and with TCP_NODELAY one TCP segment and one wake-up of the reader
// per record. While gathering is on, RecordGather copies each record into a
// buffer of kCapacity bytes and writes the buffer to the next BIO when the
// next record does not fit or on BIO_flush; while it is off, every write goes
// to the next BIO at once (after anything still buffered). The bytes and
// their order are exactly those OpenSSL wrote: only the size of the socket
// writes changes.
//
// Retries: a write or flush that the next BIO refuses for now (a full
// non-blocking socket) returns -1 with the next BIO's retry flags, so
// SSL_write reports SSL_ERROR_WANT_WRITE and the caller waits and retries as
// it would without the filter. Anything else the next BIO refuses is an error
// with no retry flag. Other controls (descriptor, pending counts, shutdown
// state) go to the next BIO; BIO_CTRL_WPENDING adds the buffered bytes.
//
// Use: NewRecordGather() makes an unlinked filter; push the socket BIO under
// it (BIO_push) and give it to SSL_set0_wbio. GatherOf() finds the switch of
// such a BIO; the BIO owns it and frees it with itself.
#pragma once

#include <openssl/bio.h>

#include <cstddef>
#include <memory>

namespace utils {
namespace thrift {

class RecordGather {
 public:
  static constexpr size_t kCapacity = 256 * 1024;

  // Gathering on or off. Turning it off does not write what is buffered:
  // BIO_flush does, and so does the next write.
  void SetGathering(bool on) { gathering_ = on; }
  size_t buffered() const { return end_ - begin_; }
  // Frees the buffer when nothing is held (the next gathered write makes it
  // again), so that a connection between large writes holds no buffer.
  void ReleaseBuffer() {
    if (begin_ == end_) {
      buffer_.reset();
      begin_ = end_ = 0;
    }
  }

 private:
  friend struct RecordGatherMethods;

  bool gathering_ = false;
  std::unique_ptr<char[]> buffer_;  // kCapacity bytes, made on first use
  size_t begin_ = 0;
  size_t end_ = 0;
};

// A new filter BIO (gathering off), or null when OpenSSL cannot make one.
BIO* NewRecordGather();

// The switch of a BIO made by NewRecordGather, or null for any other BIO.
RecordGather* GatherOf(BIO* bio);

}  // namespace thrift
}  // namespace utils
