// Test kit of the inject library.
//
// FakeIngestServer speaks the ingest server's side of the library's byte
// protocol on an ephemeral port of 127.0.0.1 and carries each call out on
// the local file system: a destination path P names root + P. It records
// every byte each connection sent (preamble included) and can be told to
// answer the next read with a failure, a count beyond the request, a
// negative count, or a reply cut short by closing the connection, and a
// later fstat with an error or with no identity (device and inode 0).
//
// RunProbe starts the probe program with the library preloaded and the
// given environment entries, and returns its output lines; RunProgram does
// the same for another build of either.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace inject_test {

class FakeIngestServer {
 public:
  // kFailed answers EIO with count -1, as the ingest server does when its
  // FileServer call fails; the others break the protocol.
  enum class ReadFault { kNone, kFailed, kTooMany, kNegative, kCutShort };

  explicit FakeIngestServer(std::string root);
  ~FakeIngestServer();
  FakeIngestServer(const FakeIngestServer&) = delete;
  FakeIngestServer& operator=(const FakeIngestServer&) = delete;

  int port() const { return port_; }
  // Every byte each connection sent so far, in accept order.
  std::vector<std::string> Received();
  // The bytes of all connections after their preambles, concatenated.
  std::string Requests();
  // The addresses the connections named in their preambles.
  std::vector<std::string> Preambles();
  int connections();
  // Applied to the next read request only.
  void SetReadFault(ReadFault fault) { fault_ = fault; }
  // kFailed answers EIO, kZero success with device and inode 0.
  enum class FstatFault { kNone, kFailed, kZero };
  // Applied to one fstat request, the one after `skip` others.
  void SetFstatFault(FstatFault fault, int skip) {
    fstat_skip_ = skip;
    fstat_fault_ = fault;
  }
  // Whether request bytes are kept (on by default).
  void SetRecording(bool on) { recording_ = on; }

 private:
  struct Conn {
    int fd = -1;
    std::string bytes;
    std::string preamble;
    size_t preamble_size = 0;
    std::thread thread;
  };
  void AcceptLoop();
  void Serve(Conn* conn);
  bool Recv(Conn* conn, void* buf, size_t n);

  std::string root_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<Conn*> conns_;
  std::atomic<ReadFault> fault_{ReadFault::kNone};
  std::atomic<FstatFault> fstat_fault_{FstatFault::kNone};
  std::atomic<int> fstat_skip_{0};
  std::atomic<bool> recording_{true};
};

struct ProbeResult {
  int status = -1;
  std::vector<std::string> lines;
  std::string err;
};

// Runs the probe with args and the library preloaded; env entries are
// NAME=value (NAME= alone sets it empty) added to a clean environment.
ProbeResult RunProbe(const std::vector<std::string>& args, const std::vector<std::string>& env);
// The same with the given program and library.
ProbeResult RunProgram(const std::string& program, const std::string& library,
                       const std::vector<std::string>& args, const std::vector<std::string>& env);

// The probe's check pattern, n bytes from offset 0.
std::string PatternBytes(size_t n);
// The probe's FNV-1a hash, as 16 hex digits.
std::string FnvHex(const std::string& data);
std::string Hex(const std::string& data);

// Little-endian raw bytes of an integer, for expected wire bytes.
template <typename T>
std::string Raw(T value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

}  // namespace inject_test
