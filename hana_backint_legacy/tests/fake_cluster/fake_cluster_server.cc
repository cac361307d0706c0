/*
 * Serves a scripted REST API over HTTPS from in-memory maps, so that a test can set up state, let
 * a client talk to it and then inspect what happened. Each GET, POST, PUT or DELETE goes through
 * Handle, which records the request, runs the test's hook and then asks Route for a status and
 * body. Route checks the credentials first, then planted faults, then the endpoints. The setters
 * and getters touch the same maps as the server threads, so both sides take the one mutex in Impl.
 * Start must succeed before Wait has anything to wait for, and the destructor calls Stop.
 */
#include "hana_backint_legacy/tests/fake_cluster/fake_cluster_server.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace legacy_test {
namespace {

constexpr char kMv[] = "/api/internal/managed_volume/";
constexpr char kExport[] = "/api/internal/managed_volume/snapshot/export/";
constexpr char kStatus[] = "/api/internal/sap/backint_request_status";

// The buffer has one byte more than the encoded text because EVP_EncodeBlock also writes a
// terminating NUL, which its return value leaves out. For 7 input bytes that is 4 * 3 + 1 = 13
// bytes allocated and 12 kept after the resize.
std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Keeps empty parts, so "a/" gives "a" and "", and an empty string gives one empty part. The
// result therefore has at least one element, which lets Route read parts[0] unchecked. The loop
// condition is <= so that the empty part after a trailing slash is still added.
std::vector<std::string> SplitPath(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t slash = s.find('/', start);
    if (slash == std::string::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Goes through the JSON writer because the text can contain ids taken from the request path, whose
// quotes or backslashes need escaping.
std::string Message(const std::string& text) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("message");
  w.String(text.c_str());
  w.EndObject();
  return buf.GetString();
}

struct Answer {
  int status = 200;
  std::string body;
};

}  // namespace

struct FakeClusterServer::Impl {
  Impl(const std::string& cert, const std::string& key) : server(cert.c_str(), key.c_str()) {}

  httplib::SSLServer server;
  std::thread thread;
  std::string expected_auth;
  // Guards the maps, the request list, the hook and the two integers below. expected_auth is
  // written only in the constructor, before any server thread exists.
  mutable std::mutex mu;
  std::map<std::string, FakeVolume> volumes;
  std::map<std::string, std::string> live_mounts;
  // Holds at most one fault per key; the path part carries no query.
  std::map<std::string, Fault> faults;  // "METHOD path"
  std::vector<RecordedRequest> requests;
  std::function<void(const RecordedRequest&)> on_request;
  // Shared by all volumes, so ids do not repeat within one server: if volume A gets "snapshot-1",
  // the next begin on volume B gets "snapshot-2".
  int next_snapshot = 1;
  int trickle_ms = 0;

  void Handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    const size_t q = req.target.find('?');
    rec.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    rec.body = req.body;
    // Header names are case-insensitive in HTTP; lower-casing them lets Route look up
    // "authorization" however the client spelled it.
    for (const auto& h : req.headers) rec.headers[Lower(h.first)] = h.second;
    std::function<void(const RecordedRequest&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(rec);
      // The hook is copied out and called without the lock, since std::mutex is not recursive and
      // a hook that calls SetVolume or SetFault would otherwise deadlock. What it changes already
      // applies to the request at hand, because Route runs afterwards.
      hook = on_request;
    }
    if (hook) hook(rec);
    Answer a;
    {
      std::lock_guard<std::mutex> lock(mu);
      a = Route(rec, req);
    }
    res.status = a.status;
    int trickle = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      trickle = trickle_ms;
    }
    // An empty body, such as the one a successful DELETE returns, has no bytes to trickle and is
    // sent directly.
    if (trickle <= 0 || a.body.empty()) {
      res.set_content(a.body, "application/json");
      return;
    }
    // One byte of the body per interval, for as long as the client reads.
    auto body = std::make_shared<std::string>(a.body);
    // The library calls the provider repeatedly with a growing offset until the full length is
    // sent, so a 20-byte body at 50 ms takes about a second. The shared_ptr keeps the text alive
    // after Handle has returned. A false result ends the transfer.
    res.set_content_provider(
        body->size(), "application/json",
        [body, trickle](size_t offset, size_t, httplib::DataSink& sink) {
          std::this_thread::sleep_for(std::chrono::milliseconds(trickle));
          return sink.is_writable() && sink.write(body->data() + offset, 1);
        });
  }

  // Must be called with mu held: it reads and changes the maps without locking. The order of the
  // checks decides which answer wins when several would fit.
  Answer Route(const RecordedRequest& rec, const httplib::Request& req) {
    const auto auth = rec.headers.find("authorization");
    if (auth == rec.headers.end() || auth->second != expected_auth) {
      return {401, Message("Unauthorized")};
    }
    // Sits after the credential check, so a request refused with 401 does not use up a fault.
    auto fault = faults.find(rec.method + " " + rec.path);
    if (fault != faults.end()) {
      Answer a{fault->second.status, fault->second.body};
      // With times = 2 the first request leaves 1 and the second reaches 0 and removes the entry,
      // yet both get the fault's answer because it was copied beforehand. A count that is not
      // positive is never decremented and stays until cleared or replaced.
      if (fault->second.times > 0 && --fault->second.times == 0) faults.erase(fault);
      return a;
    }
    if (rec.method == "POST" && rec.path == kStatus) return {200, "{}"};
    // Has to come before the kMv test, as kExport begins with kMv and "snapshot" would otherwise
    // be taken for a volume id. The - 1 drops the array's terminating NUL from the comparison.
    if (rec.path.compare(0, sizeof(kExport) - 1, kExport) == 0) {
      const auto it = live_mounts.find(rec.path.substr(sizeof(kExport) - 1));
      if (rec.method != "GET" || it == live_mounts.end()) return {404, Message("No such export")};
      return {200, it->second};
    }
    if (rec.path.compare(0, sizeof(kMv) - 1, kMv) != 0) return {404, Message("Not found")};
    const std::vector<std::string> parts = SplitPath(rec.path.substr(sizeof(kMv) - 1));
    auto vit = volumes.find(parts[0]);
    if (vit == volumes.end()) return {404, Message("No managed volume " + parts[0])};
    FakeVolume& v = vit->second;
    // A missing owner_id counts as an empty owner, so a snapshot begun without one can be ended
    // without one.
    const std::string owner_param = req.has_param("owner_id") ? req.get_param_value("owner_id") : "";
    if (parts.size() == 1 && rec.method == "GET") {
      if (v.details_json.empty()) return {404, Message("No details")};
      return {200, v.details_json};
    }
    if (parts.size() == 2 && parts[1] == "inflight_snapshot" && rec.method == "GET") {
      // No route sets or clears this flag; it changes only through SetVolume. It is tested before
      // the empty id, so an ending volume answers 409 even with no snapshot in flight.
      if (v.ending) return {409, Message("Managed volume is ending snapshot")};
      if (v.inflight_snapshot_id.empty()) return {404, Message("No inflight snapshot found")};
      rapidjson::StringBuffer buf;
      rapidjson::Writer<rapidjson::StringBuffer> w(buf);
      w.StartObject();
      w.Key("snapshotId");
      w.String(v.inflight_snapshot_id.c_str());
      w.Key("ownerId");
      w.String(v.inflight_owner_id.c_str());
      w.EndObject();
      return {200, buf.GetString()};
    }
    if (parts.size() == 2 && parts[1] == "begin_snapshot" && rec.method == "POST") {
      if (v.ending) return {409, Message("Managed volume is ending snapshot")};
      if (!v.inflight_snapshot_id.empty()) return {409, Message("Snapshot already in flight")};
      // The body is validated in full before the volume is touched, so a 400 leaves its state as
      // it was.
      rapidjson::Document d;
      d.Parse(rec.body.c_str());
      if (!d.IsObject() || !d.HasMember("reference") || !d["reference"].IsObject()) {
        return {400, Message("Bad begin body")};
      }
      const auto& r = d["reference"];
      if (!r.HasMember("refId") || !r["refId"].IsString() || !r.HasMember("ownerId") ||
          !r["ownerId"].IsString() || !r.HasMember("expiryDurationInMinutes") ||
          !r["expiryDurationInMinutes"].IsInt()) {
        return {400, Message("Bad reference")};
      }
      v.inflight_snapshot_id = "snapshot-" + std::to_string(next_snapshot++);
      v.inflight_owner_id = owner_param;
      v.references.clear();
      v.references[r["refId"].GetString()] =
          FakeReference{r["ownerId"].GetString(), r["expiryDurationInMinutes"].GetInt()};
      // Counts additions over the volume's life: neither ending a snapshot nor deleting a
      // reference lowers it.
      ++v.added_references;
      return {200, "{\"snapshotId\":\"" + v.inflight_snapshot_id + "\"}"};
    }
    if (parts.size() == 2 && parts[1] == "end_snapshot" && rec.method == "POST") {
      if (v.inflight_snapshot_id.empty()) return {404, Message("No inflight snapshot to end")};
      if (owner_param != v.inflight_owner_id) return {409, Message("Owner does not match")};
      // Copied before the clear because the answer still needs it: "snapshot-1" is reported as
      // "taken-snapshot-1".
      const std::string id = v.inflight_snapshot_id;
      v.inflight_snapshot_id.clear();
      v.inflight_owner_id.clear();
      v.references.clear();
      ++v.snapshots_taken;
      return {200, "{\"id\":\"taken-" + id + "\"}"};
    }
    // For <mv>/snapshot/<sid>/reference/<refId> the split gives five parts with the reference id
    // in parts[4]; without it there are four, which is the listing.
    if (parts.size() >= 4 && parts[1] == "snapshot" && parts[3] == "reference") {
      const std::string& sid = parts[2];
      if (v.ending) return {409, Message("Managed volume is ending snapshot")};
      if (sid != v.inflight_snapshot_id) return {404, Message("No inflight snapshot " + sid)};
      if (parts.size() == 4 && rec.method == "GET") {
        rapidjson::StringBuffer buf;
        rapidjson::Writer<rapidjson::StringBuffer> w(buf);
        w.StartObject();
        w.Key("references");
        w.StartArray();
        for (const auto& ref : v.references) {
          w.StartObject();
          w.Key("refId");
          w.String(ref.first.c_str());
          w.Key("ownerId");
          w.String(ref.second.owner_id.c_str());
          w.Key("expiryDurationInMinutes");
          w.Int(ref.second.expiry_minutes);
          w.EndObject();
        }
        w.EndArray();
        w.Key("addedSnapshotReferenceCount");
        w.Int(v.added_references);
        w.EndObject();
        return {200, buf.GetString()};
      }
      if (parts.size() == 5 && rec.method == "PUT") {
        rapidjson::Document d;
        d.Parse(rec.body.c_str());
        if (!d.IsObject() || !d.HasMember("ownerId") || !d["ownerId"].IsString() ||
            !d.HasMember("expiryDurationInMinutes") || !d["expiryDurationInMinutes"].IsInt()) {
          return {400, Message("Bad reference body")};
        }
        // The lookup must precede the assignment, which would insert the id. A PUT on a known id
        // only replaces its owner and expiry and is not counted as added.
        if (v.references.count(parts[4]) == 0) ++v.added_references;
        v.references[parts[4]] =
            FakeReference{d["ownerId"].GetString(), d["expiryDurationInMinutes"].GetInt()};
        return {200, "{\"refId\":\"" + parts[4] + "\"}"};
      }
      if (parts.size() == 5 && rec.method == "DELETE") {
        if (v.references.erase(parts[4]) == 0) return {404, Message("No such reference")};
        return {200, ""};
      }
    }
    return {404, Message("Not found")};
  }
};

FakeClusterServer::FakeClusterServer(const std::string& cert_file, const std::string& key_file,
                                     const std::string& user, const std::string& password)
    : impl_(std::make_unique<Impl>(cert_file, key_file)) {
  impl_->expected_auth = "Basic " + Base64(user + ":" + password);
  // Capturing this is fine for the server's lifetime since the class can be neither copied nor
  // moved.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->Handle(req, res);
  };
  // The catch-all pattern brings unknown paths to Handle too, so they are recorded and get the
  // JSON 404.
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Delete(".*", handler);
}

// The thread has to be joined before impl_ goes away: it runs on the server inside Impl, and
// destroying a joinable std::thread terminates the process.
FakeClusterServer::~FakeClusterServer() { Stop(); }

bool FakeClusterServer::Start(int port) {
  if (!impl_->server.is_valid()) return false;
  if (port == 0) {
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
  } else {
    port_ = impl_->server.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) return false;
  // The port is already bound here, so port() is settled before the thread starts. The loop below
  // then waits up to 500 * 2 ms, about one second, for the server to report that it is running.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  for (int i = 0; i < 500 && !impl_->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return impl_->server.is_running();
}

// The joinable test allows a repeated call, or one after Wait has already joined the thread.
void FakeClusterServer::Stop() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeClusterServer::Wait() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Replaces the whole record, including any snapshot in flight, its references and the counters.
void FakeClusterServer::SetVolume(const std::string& mv_id, const FakeVolume& volume) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->volumes[mv_id] = volume;
}

// Returns a copy, which later requests do not change. An unknown id gives a default FakeVolume
// rather than an error.
FakeVolume FakeClusterServer::Volume(const std::string& mv_id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const auto it = impl_->volumes.find(mv_id);
  return it == impl_->volumes.end() ? FakeVolume() : it->second;
}

void FakeClusterServer::SetLiveMount(const std::string& export_id, const std::string& json) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->live_mounts[export_id] = json;
}

void FakeClusterServer::SetFault(const std::string& method, const std::string& path,
                                 const Fault& fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults[method + " " + path] = fault;
}

void FakeClusterServer::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.clear();
}

std::vector<RecordedRequest> FakeClusterServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

void FakeClusterServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.clear();
}

// Handle reads the interval once per answer, so a body already being sent keeps its old pace.
void FakeClusterServer::SetTrickle(int interval_ms) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->trickle_ms = interval_ms;
}

// An empty function removes the hook. A request that has already copied the old one may still call
// it after this returns.
void FakeClusterServer::SetOnRequest(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->on_request = std::move(hook);
}

}  // namespace legacy_test
