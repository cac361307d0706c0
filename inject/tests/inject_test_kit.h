// Test kit of the inject library.
//
// FakeIngestServer speaks the ingest server's side of the library's byte
// protocol on an ephemeral port of 127.0.0.1 and carries each call out on
// the local file system: a destination path P names root + P. It records
// every byte each connection sent (preamble included), can be told to
// answer opens late, and to answer the next read with a failure, a count
// beyond the request, a negative count, or a reply cut short by closing
// the connection. Its
// handles (from 9 up) are shared by all connections, or, as a node's
// file-server client per connection numbers them, each connection's own
// (closed with it).
//
// ParseRequests reads back the requests in one connection's bytes.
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
  // Whether request bytes are kept (on by default).
  void SetRecording(bool on) { recording_ = on; }
  // Whether connections opened from now on number handles of their own.
  void SetHandlesPerConnection(bool on) { per_connection_ = on; }
  // How long each open waits before it is answered (a slow node).
  void SetOpenDelayMs(int ms) { open_delay_ms_ = ms; }
  // How long every request waits before it is handled.
  void SetRequestDelayMs(int ms) { request_delay_ms_ = ms; }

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
  std::atomic<bool> recording_{true};
  std::atomic<bool> per_connection_{false};
  std::atomic<int> open_delay_ms_{0};
  std::atomic<int> request_delay_ms_{0};
};

// One request as the server read it.
struct Request {
  uint8_t op = 0;
  int32_t handle = -1;   // ops 1 to 6
  std::string path;      // ops 0, 7, 8 and 9
  int32_t flags = 0;     // op 0
  int64_t offset = 0;    // ops 4 (the length), 5 and 6
  uint64_t count = 0;    // ops 5 and 6
  std::string data_fnv;  // op 6: FnvHex of the data
};

// The requests of one connection's bytes (as Received gives them, preamble
// first); *whole is false when the bytes end inside a request or hold an
// operation code the protocol does not have.
std::vector<Request> ParseRequests(const std::string& bytes, bool* whole);

struct ProbeResult {
  int status = -1;
  std::vector<std::string> lines;
  std::string err;
};

// Runs the probe with args and the library preloaded; env entries are
// NAME=value (NAME= alone sets it empty) added to a clean environment (an
// ASAN_OPTIONS entry adds to the sanitizer options the run gets).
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
