// A plain OpenSSL copy over loopback, the reference that benchmarks of TLS
// data paths compare against.
//
// TlsLoopbackCopy opens a TCP connection on 127.0.0.1, makes a TLS 1.2
// handshake with the cipher ECDHE-RSA-AES256-GCM-SHA384 (the server end
// presents key_path/cert_path; the client end verifies it against cert_path,
// so a self-signed certificate such as the TLS fixture's cluster certificate
// serves both), then one thread SSL_writes `bytes` in buffers of
// buffer_size while another SSL_reads them. The copy is what a tuned plain
// OpenSSL program does: both ends read ahead (into a buffer of one record),
// and the writer gathers the records of each write into socket writes of up
// to 256 KiB (a buffer BIO, flushed after every SSL_write), as the suite's
// own TLS sockets do. The time runs from the end of the handshake until the
// reader has every byte. Nothing is printed.
//
// AesGcmOneCore is one core's AES-256-GCM encryption rate (OpenSSL in
// process, 1 MiB messages as the machine's limits measure it, best of three
// passes over `bytes`), in MiB/s: what bounds one
// TLS connection's sending thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testing_kit {

struct TlsCopyResult {
  bool ok = false;
  std::string error;  // why the copy failed, when !ok
  uint64_t bytes = 0;  // bytes the reader received
  double seconds = 0;
  double mib_per_s = 0;
};

TlsCopyResult TlsLoopbackCopy(uint64_t bytes, size_t buffer_size, const std::string& key_path,
                              const std::string& cert_path);

double AesGcmOneCore(uint64_t bytes);

}  // namespace testing_kit
