// Test stand-in for the cluster's KVSnapshotServer service.
//
// InMemoryKVSnapshotHandler serves every method of the service from memory.
// It stores file instances by (super_group_id, file_name, primary_tag) with
// their tags, backup type, a rising backup start time, a complete flag, a
// deletion-hint flag and their bytes (in discard mode only their length and
// xxh64 hash, for benchmarks; a restore then reads zero bytes of the stored
// length; in offset-derived mode likewise only length and hash, while
// writeData refuses bytes that are not OffsetDerivedBytes at their offset
// and readData answers those bytes). It checks on every request that carries one
// that `protocol_version` is set and is PROTOCOL_VERSION; on the six methods
// that move file bytes, that the job context is "KVSNAPSHOT_FILE_BACKUP" /
// "KVSNAPSHOT_FILE_BACKUP_ID" (backup) or "KVSNAPSHOT_FILE_RESTORE" /
// "KVSNAPSHOT_FILE_RESTORE_ID" (restore); that every writeData extent
// starts at the count of bytes received so far; and that handles are its
// own and of the right kind. readData answers exactly the size asked until
// the end of the instance; inquireFiles lists the complete, unhinted
// instances that match every field set in the filter and always sets its
// status; setDeletionHints answers one code per filter. Every response gets
// a status (code 0, "OK", or an ERRNO excepshun naming the fault), and every
// request is recorded.
//
// Faults are scripted per method: N errno answers then success, a thrown
// std::runtime_error, a dropped connection, a sleep past the client's
// receive time-out, a response code list of the wrong length. A faulted call
// changes no stored state (unless a sleep is told to serve afterwards).
//
// TestKVSnapshotServer serves the handler on 127.0.0.1 (ephemeral port) with
// the suite's server (utils/thrift/server.h): TLS with client certificates
// from the test kit by default, framed transport with the large-frame
// configuration, the processor multiplexed as "KVSnapshotServer".
// TestKVSnapshotConnection is a matching client connection. Both set
// SIGPIPE to be ignored in the test process (a TLS write to a closed
// connection would otherwise end it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <thrift/TBase.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransport.h>

#include "KVSnapshotServer.h"
#include "kvsnapshot_types.h"
#include "utils/thrift/server.h"
#include "utils/thrift/ssl.h"

namespace kvsnapshot_test {

extern const char kBackupJobType[];   // "KVSNAPSHOT_FILE_BACKUP"
extern const char kRestoreJobType[];  // "KVSNAPSHOT_FILE_RESTORE"
extern const char kNodeId[];          // node_id of every handle handed out

// A request context carrying only the job context of `job_type` (job id
// `job_type` + "_ID"), as the backint program sends it.
common::RequestContext JobRequestContext(const std::string& job_type);

// Offset-derived object bytes, for objects too large to keep: byte o of an
// object depends on o only. Bytes are zero except in the first
// kOffsetDerivedRun bytes of every kOffsetDerivedPeriod, so such an object
// can live in a sparse file (write only the runs).
constexpr int64_t kOffsetDerivedPeriod = 1 << 20;
constexpr int64_t kOffsetDerivedRun = 4096;
// Fills out[0, n) with the bytes at offset, offset + 1, ...
void OffsetDerivedBytes(int64_t offset, size_t n, char* out);
// The first position in data (at offset) that differs, or -1.
int64_t OffsetDerivedMismatch(int64_t offset, const std::string& data);

struct Fault {
  enum class Kind {
    kErrnoStatus,       // answer an ERRNO status (errno_code, message)
    kThrow,             // throw std::runtime_error(message): an exception reply
    kDropConnection,    // consume the call, answer nothing, close the connection
    kSleep,             // sleep, then answer an errno status (or serve normally)
    kWrongLengthCodes,  // setDeletionHints: code list off by code_list_delta
  };
  Kind kind = Kind::kErrnoStatus;
  int after = 0;  // calls of the method served normally before the fault
  int times = 1;  // calls the fault applies to; negative: every later call
  int errno_code = -5;  // -EIO
  std::string message = "injected fault";
  std::chrono::milliseconds sleep{0};
  bool serve_after_sleep = false;
  int code_list_delta = 1;

  static Fault ErrnoAnswers(int n, int errno_code = -5, const std::string& message = "injected fault");
  static Fault Throw(const std::string& text, int times = 1);
  // Drops the connection on the method's k-th call (1-based) from now.
  static Fault DropOnCall(int k);
  static Fault SleepFor(std::chrono::milliseconds sleep, bool serve_after = false);
  static Fault WrongLengthCodes(int delta);
};

struct InstanceKey {
  std::string super_group_id;
  std::string file_name;
  std::string primary_tag;
  bool operator<(const InstanceKey& o) const;
};

struct StoredInstance {
  std::string tags;  // file_instance_tags of the prepare call
  bool backup_type_set = false;
  int32_t backup_type = 0;
  int64_t backup_start_time = 0;
  bool complete = false;
  bool deletion_hint = false;
  std::string data;     // empty in discard and offset-derived modes
  int64_t length = 0;   // bytes received
  uint64_t xxh64 = 0;   // hash (seed 0) of the bytes, set when complete
};

struct RecordedCall {
  std::string method;
  // A copy of the request (in discard mode writeData's extents lose their
  // bytes); null for a dropped call.
  std::shared_ptr<apache::thrift::TBase> request;
  bool dropped = false;
};

class InMemoryKVSnapshotHandler : public kvsnapshot::KVSnapshotServerIf {
 public:
  struct Options {
    bool discard = false;
    bool offset_derived = false;
    int64_t max_read_size = 64 << 20;  // larger readData sizes are refused
  };
  InMemoryKVSnapshotHandler();
  explicit InMemoryKVSnapshotHandler(Options options);
  ~InMemoryKVSnapshotHandler() override;

  // Faults. A method may hold several; the first that applies to a call wins.
  void AddFault(const std::string& method, Fault fault);
  void ClearFaults();
  // Wakes every sleeping fault at once (the server calls it when stopping).
  void Interrupt();

  // Stored instances.
  std::map<InstanceKey, StoredInstance> Instances() const;
  // Stores a complete instance directly (as an earlier backup would have).
  void PutInstance(const InstanceKey& key, const std::string& data, const std::string& tags,
                   int32_t backup_type);
  // Stores a complete offset-derived instance of `length` bytes (needs
  // offset-derived mode).
  void PutOffsetDerivedInstance(const InstanceKey& key, int64_t length, const std::string& tags,
                                int32_t backup_type);
  bool Find(const InstanceKey& key, StoredInstance* out) const;
  size_t OpenHandles() const;

  // Recorded calls.
  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> CallsOf(const std::string& method) const;
  size_t CallCount(const std::string& method) const;
  template <typename Request>
  std::shared_ptr<Request> LastRequest(const std::string& method) const {
    auto calls = CallsOf(method);
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (auto r = std::dynamic_pointer_cast<Request>(it->request)) return r;
    }
    return nullptr;
  }
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout) const;
  void ClearCalls();

  // The processor asks before dispatching a known method: true when this
  // call is to be dropped (it is then recorded as dropped). Otherwise the
  // fault that applies, if any, is kept for the handler call on this thread.
  bool PlanCall(const std::string& method);

  void consolidateSnapshotChain(kvsnapshot::ConsolidateResponse& r,
                                const kvsnapshot::ConsolidateRequest& request) override;
  void purgeVpf(kvsnapshot::PurgeVpfResponse& r, const kvsnapshot::PurgeVpfRequest& request) override;
  void openPatchFile(kvsnapshot::OpenPatchFileResponse& r,
                     const kvsnapshot::OpenPatchFileRequest& request) override;
  void writePatchFile(kvsnapshot::WritePatchFileResponse& r,
                      const kvsnapshot::WritePatchFileRequest& request) override;
  void writePatchFileAsync(const kvsnapshot::WritePatchFileRequest& request) override;
  void checkPatchFile(kvsnapshot::CheckPatchFileResponse& r,
                      const kvsnapshot::CheckPatchFileRequest& request) override;
  void closePatchFile(kvsnapshot::ClosePatchFileResponse& r,
                      const kvsnapshot::ClosePatchFileRequest& request) override;
  void prepareFileBackup(kvsnapshot::PrepareFileBackupResponse& r,
                         const kvsnapshot::PrepareFileBackupRequest& request) override;
  void writeData(kvsnapshot::WriteDataResponse& r, const kvsnapshot::WriteDataRequest& request) override;
  void finishFileBackup(kvsnapshot::FinishFileBackupResponse& r,
                        const kvsnapshot::FinishFileBackupRequest& request) override;
  void prepareFileRestore(kvsnapshot::PrepareFileRestoreResponse& r,
                          const kvsnapshot::PrepareFileRestoreRequest& request) override;
  void readData(kvsnapshot::ReadDataResponse& r, const kvsnapshot::ReadDataRequest& request) override;
  void finishFileRestore(kvsnapshot::FinishFileRestoreResponse& r,
                         const kvsnapshot::FinishFileRestoreRequest& request) override;
  void inquireFiles(kvsnapshot::InquireFilesResponse& r,
                    const kvsnapshot::InquireFilesRequest& request) override;
  void setDeletionHints(kvsnapshot::SetDeletionHintsResponse& r,
                        const kvsnapshot::SetDeletionHintsRequest& request) override;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

class TestKVSnapshotServer {
 public:
  struct Options {
    bool tls = true;
    // Present and trust the test kit's self-signed cluster certificate (as
    // a cluster node does) in place of the test authority's certificates.
    bool cluster_certificate = false;
  };
  explicit TestKVSnapshotServer(std::shared_ptr<InMemoryKVSnapshotHandler> handler =
                                    std::make_shared<InMemoryKVSnapshotHandler>());
  TestKVSnapshotServer(std::shared_ptr<InMemoryKVSnapshotHandler> handler, Options options);
  ~TestKVSnapshotServer();
  TestKVSnapshotServer(const TestKVSnapshotServer&) = delete;
  TestKVSnapshotServer& operator=(const TestKVSnapshotServer&) = delete;

  int port() const { return server_->port(); }
  InMemoryKVSnapshotHandler& handler() { return *handler_; }
  void Stop();

 private:
  std::shared_ptr<InMemoryKVSnapshotHandler> handler_;
  std::unique_ptr<utils::thrift::Server> server_;
};

// The server's TLS parameters and a client's, from the test kit's files.
utils::thrift::ThriftSSLParams TestServerSSLParams();
utils::thrift::ThriftSSLParams TestClientSSLParams();
// Key, certificate and trust all the cluster certificate: both ends of a
// connection to a cluster node.
utils::thrift::ThriftSSLParams ClusterSSLParams();

// One client connection: framed transport, multiplexed protocol bearing
// "KVSnapshotServer", plain client. `raw` is the same transport under a
// binary protocol without the service prefix, for hand-written messages.
struct TestKVSnapshotConnection {
  explicit TestKVSnapshotConnection(int port, bool tls = true,
                                    std::chrono::milliseconds recv_timeout = std::chrono::seconds(30));
  ~TestKVSnapshotConnection();
  std::shared_ptr<utils::thrift::TSSLSocketFactoryCustomVerification> factory;
  std::shared_ptr<apache::thrift::transport::TSocket> socket;
  std::shared_ptr<apache::thrift::transport::TTransport> transport;
  std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
  std::shared_ptr<apache::thrift::protocol::TProtocol> raw;
  std::shared_ptr<kvsnapshot::KVSnapshotServerClient> client;
};

}  // namespace kvsnapshot_test
