// A stand-in for the cluster's REST interface as hana_backint_legacy uses
// it, served over HTTPS on 127.0.0.1 (an ephemeral port).
//
// It answers the managed-volume details, live-mount export, status report,
// in-flight snapshot, begin/end snapshot and reference endpoints from its own
// state, requires "Authorization: Basic" with the configured user and
// password (401 otherwise), and records every request it receives (also the
// refused ones). Error bodies are JSON objects whose "message" holds the
// phrases the client looks for: "No inflight snapshot" when a volume has no
// open snapshot, "ending snapshot" while one is being ended.
//
// Faults: SetFault(method, path, fault) answers that method and path (the
// path without its query) with the fault's status and body instead, for the
// next `times` requests (-1: until cleared).
//
// Thread-safe: the server's threads and the test share the state under one
// mutex; on_request runs on a server thread before the answer is made.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace legacy_test {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // "owner_id=..." or empty
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-case
};

struct Fault {
  int status = 500;
  std::string body;
  int times = -1;
};

struct FakeReference {
  std::string owner_id;
  int32_t expiry_minutes = 0;
};

struct FakeVolume {
  std::string details_json;  // answer of the details call; empty: 404
  std::string inflight_snapshot_id;  // empty: no snapshot in flight
  std::string inflight_owner_id;
  bool ending = false;  // answers "ending snapshot" while set
  std::map<std::string, FakeReference> references;  // by reference id
  int32_t added_references = 0;
  int32_t snapshots_taken = 0;
};

class FakeClusterServer {
 public:
  FakeClusterServer(const std::string& cert_file, const std::string& key_file,
                    const std::string& user, const std::string& password);
  ~FakeClusterServer();
  FakeClusterServer(const FakeClusterServer&) = delete;
  FakeClusterServer& operator=(const FakeClusterServer&) = delete;

  // Binds 127.0.0.1:port (0: any free port) and serves on a thread of its
  // own. False when the port cannot be bound.
  bool Start(int port = 0);
  void Stop();
  int port() const { return port_; }

  // State, under the mutex.
  void SetVolume(const std::string& mv_id, const FakeVolume& volume);
  FakeVolume Volume(const std::string& mv_id) const;
  void SetLiveMount(const std::string& export_id, const std::string& json);
  void SetFault(const std::string& method, const std::string& path, const Fault& fault);
  void ClearFaults();
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  // Sends every later answer's body one byte per interval_ms (0: at once).
  void SetTrickle(int interval_ms);
  // Called for every request before it is answered.
  void SetOnRequest(std::function<void(const RecordedRequest&)> hook);

  // Runs until Stop (for the stand-alone binary).
  void Wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace legacy_test
