// sap::ManagedVolumeApiClient: the HTTPS client of the cluster's REST
// interface (volume details, live-mount exports, request status reports,
// snapshots and their references).
//
// Contract:
//  - The client holds its settings only (the six connection settings and
//    the three limits of RestTimeouts); they never change after construction
//    and copies are independent. Every call makes its own libcurl handle and
//    connection (no reuse, no redirects) and returns an ApiResult; nothing
//    throws out of a call.
//  - Every call is bounded: the connection (TCP and TLS) must be up within
//    connect_timeout_sec (CURLOPT_CONNECTTIMEOUT), and once it is up a call
//    during which no byte moves for stall_timeout_sec fails
//    (CURLOPT_LOW_SPEED_LIMIT 1 byte per second for CURLOPT_LOW_SPEED_TIME,
//    and a progress check that counts the seconds since the last byte, as
//    the low-speed check averages over a few seconds), and no call lasts
//    longer than call_timeout_sec from its start (CURLOPT_TIMEOUT), however
//    slowly its bytes trickle in. A time-out is a
//    failed call like any transport failure; callers retry as they do for
//    those.
//  - With validate_cert set the cluster's chain must verify against cert_file
//    alone (no CA directory, so the system store adds no trust) and its name
//    must match the host. With it clear nothing is verified; the first client
//    made that way in a process logs one WARNING saying so.
//  - Every request carries "Accept", "charset" and "Authorization: Basic"
//    (in that order); POST and PUT add "Content-Type: application/json" and
//    an empty "Expect:". No log line carries the password or the
//    Authorization value.
//  - A call succeeds only on status 200 to 299; calls that read the answer
//    also need a JSON object holding their members, of the right types.
//    Response bodies are capped at kMaxResponseBodyBytes and parsed
//    iteratively with nesting bounded by kMaxJsonDepth.
//  - Failure texts: transport failures carry the transport's error text
//    alone; the status, parse and not-an-object failures carry host:port,
//    method, URL, status, request body and response body
//    (FormatErrorMessage); missing members give "<prefix> missing field
//    '<name>'".
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "hana_backint_legacy/api_result.h"

namespace sap {

constexpr size_t kMaxResponseBodyBytes = 4 << 20;
constexpr unsigned kMaxJsonDepth = 64;

struct ManagedVolumeDetails {
  std::string id;
  // (IP address, mount point), ascending by mount point after a success.
  std::vector<std::pair<std::string, std::string>> channels;
  int64_t volumeSize = 0;
  int64_t usedSize = 0;
  std::string state;
  int32_t pendingSnapshotCount = 0;
  bool isWritable = false;
};

// (snapshot id, owner id).
using InflightSnapshot = std::pair<std::string, std::string>;
// (reference id, owner id, expiry in minutes).
using SnapshotReference = std::tuple<std::string, std::string, int32_t>;

// The limits of every call, in seconds (values below 1 count as 1).
struct RestTimeouts {
  int32_t connect_timeout_sec = 30;
  int32_t stall_timeout_sec = 300;
  int32_t call_timeout_sec = 300;
};

// The transport settings of one call.
struct ClientOptions {
  bool cache_resolved = false;
  bool follow_redirects = false;
  std::string ca_file;  // set only when verifying
  bool always_verify_peer = false;
  long connect_timeout_sec = 30;
  long stall_timeout_sec = 300;
  long call_timeout_sec = 300;
};

struct HttpRequest {
  std::string method;
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

class ManagedVolumeApiClient {
 public:
  ManagedVolumeApiClient(const std::string& host, int32_t port, const std::string& user_name,
                         const std::string& password, const std::string& cert_file,
                         bool validate_cert, const RestTimeouts& timeouts = RestTimeouts());
  ManagedVolumeApiClient(const ManagedVolumeApiClient&) = default;
  ManagedVolumeApiClient& operator=(const ManagedVolumeApiClient&) = delete;

  // Volume queries and status reports.
  ApiResult GetMvDetails(const std::string& mv_id, ManagedVolumeDetails* details) const;
  ApiResult GetLiveMountDetails(const std::string& export_id, ManagedVolumeDetails* details) const;
  ApiResult SendBackintStatus(const std::string& id, const std::string& snapshot_id,
                              const std::string& host_name, const std::string& backup_id,
                              const std::string& status, const std::string& function,
                              const std::string& reason, const std::string& pid,
                              const std::string& start_time) const;

  // Snapshots and references.
  ApiResult BeginSnapshot(const std::string& mv_id, const std::string& owner_id,
                          const std::string& ref_id, int32_t expiry_minutes,
                          InflightSnapshot* snapshot) const;
  ApiResult EndSnapshot(const std::string& mv_id, const std::string& owner_id,
                        std::string* id) const;
  ApiResult GetInflightSnapshotDetails(const std::string& mv_id, InflightSnapshot* snapshot) const;
  ApiResult GetInflightSnapshotReferences(const std::string& mv_id, const std::string& snapshot_id,
                                          std::vector<SnapshotReference>* references,
                                          int32_t* added_count) const;
  ApiResult PutReference(const std::string& mv_id, const std::string& snapshot_id,
                         const std::string& ref_id,
                         const std::tuple<std::string, int32_t>& owner_and_expiry) const;
  ApiResult AddReference(const std::string& mv_id, const std::string& snapshot_id,
                         const std::string& ref_id, const std::string& owner_id,
                         int32_t expiry_minutes) const;
  ApiResult DeleteReference(const std::string& mv_id, const std::string& snapshot_id,
                            const std::string& ref_id) const;

  // The machinery every call goes through.
  ClientOptions GetClientOptions() const;
  std::string GetBaseUrl() const;
  std::string GetHostPort() const;
  void AddHeaders(HttpRequest* request) const;
  std::string FormatErrorMessage(const std::string& method, const std::string& url,
                                 const std::string& request_body, const HttpResponse& response,
                                 const std::string& what) const;
  ApiResult CheckResponseCode(const std::string& method, const std::string& url,
                              const std::string& request_body,
                              const HttpResponse& response) const;
  ApiResult ParseResponse(const std::string& method, const std::string& url,
                          const std::string& request_body, const HttpResponse& response,
                          rapidjson::Document* document) const;
  static ApiResult CheckRequiredFields(const rapidjson::Value& document,
                                       const std::vector<std::string>& names,
                                       const std::string& prefix);

 private:
  // Sends request with options; "" on success, else the transport's error.
  std::string Send(const HttpRequest& request, HttpResponse* response) const;
  HttpRequest MakeRequest(const std::string& method, const std::string& url,
                          const std::string& body) const;

  std::string host_;
  int32_t port_;
  std::string user_name_;
  std::string password_;
  std::string cert_file_;
  bool validate_cert_;
  RestTimeouts timeouts_;
};

// Parses text into *document: iterative, nesting at most kMaxJsonDepth.
// False (document left a null value) when it is not one JSON value.
bool ParseJsonBounded(const std::string& text, rapidjson::Document* document);

namespace internal {
// Routes "host:port" to address for every later call ("" clears), so tests
// can reach a certificate's host name on the loopback address.
void SetResolveOverride(const std::string& host_port, const std::string& address);
// Lets the next client made without verification log its WARNING again.
void ResetVerificationWarning();
}  // namespace internal

}  // namespace sap
