/*
 * Talks to a cluster's managed volume REST interface over HTTPS. A public call builds its URL and
 * any JSON body, has Send perform one transfer on a fresh libcurl handle, then has the status
 * checked and, where a reply is expected, the JSON parsed and its members read by type. Failures
 * come back as an ApiResult with a text, and standard exceptions thrown inside a call are turned
 * into one as well. Clients share two pieces of process-wide state: the flag of the certificate
 * warning and the name resolution override, which a mutex guards.
 */
#include "hana_backint_legacy/api_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>

#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "hana_backint_legacy/backint_log.h"

namespace sap {
namespace {

// Ends in a slash so that a volume id, or kLiveMountPath and an export id, can be appended
// directly.
constexpr char kMvPath[] = "/api/internal/managed_volume/";
constexpr char kLiveMountPath[] = "snapshot/export/";
constexpr char kStatusPath[] = "/api/internal/sap";
constexpr char kStatusSuffix[] = "/backint_request_status";

// Shared by the clients of the process, so the warning is logged once however many of them are
// built.
std::atomic<bool> g_verification_warned{false};

// Guards ResolveEntry. Both are function-local statics, made on first use, so they do not depend
// on the order in which other translation units are initialised.
std::mutex& ResolveMutex() {
  static std::mutex mu;
  return mu;
}
// Either empty, which means normal name resolution, or one entry in the host:port:address form
// that CURLOPT_RESOLVE takes.
std::string& ResolveEntry() {
  static std::string entry;
  return entry;
}

// libcurl's global state must be set up before the first handle is made. Threads that arrive
// together wait until the one call is over.
void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Base64(const std::string& in) {
  // EVP_EncodeBlock writes four characters for each three bytes begun, plus a terminating zero,
  // hence the extra 1. Five input bytes reserve 4 * 2 + 1 = 9; the call returns 8 and the resize
  // drops the zero.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Forwards SAX events to the document and refuses nesting beyond the limit.
class DepthLimitedHandler {
 public:
  // The document is borrowed and must outlive the handler.
  explicit DepthLimitedHandler(rapidjson::Document* d) : d_(d) {}
  bool Null() { return d_->Null(); }
  bool Bool(bool b) { return d_->Bool(b); }
  bool Int(int i) { return d_->Int(i); }
  bool Uint(unsigned u) { return d_->Uint(u); }
  bool Int64(int64_t i) { return d_->Int64(i); }
  bool Uint64(uint64_t u) { return d_->Uint64(u); }
  bool Double(double x) { return d_->Double(x); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) {
    return d_->RawNumber(s, n, copy);
  }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return d_->String(s, n, copy); }
  // Objects and arrays share one counter, and the outermost container is level 1. Answering false
  // makes the reader stop with an error, so the count need not be put back after a refusal.
  bool StartObject() { return ++depth_ <= kMaxJsonDepth && d_->StartObject(); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return d_->Key(s, n, copy); }
  bool EndObject(rapidjson::SizeType n) {
    // Leaving a container gives its level back, so siblings do not add up: [[],[]] reaches depth
    // 2, not 3.
    --depth_;
    return d_->EndObject(n);
  }
  bool StartArray() { return ++depth_ <= kMaxJsonDepth && d_->StartArray(); }
  bool EndArray(rapidjson::SizeType n) {
    --depth_;
    return d_->EndArray(n);
  }

 private:
  rapidjson::Document* d_;
  unsigned depth_ = 0;
};

struct BodySink {
  std::string* body;
  // libcurl reports a refused write with one general code; this flag lets Send name the size limit
  // as the cause.
  bool too_large = false;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  // Checked before the append, so the body never grows past the limit; a body of exactly the limit
  // is accepted.
  if (sink->body->size() + n > kMaxResponseBodyBytes) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body->append(data, n);
  return n;
}

// The stall limit as seconds without a byte moving, counted from the moment
// the connection is up (the connect limit covers the time before). libcurl's
// low-speed check averages over a few seconds, so a call that has just sent
// its body would otherwise count as moving for that long.
struct StallWatch {
  long limit_sec = 0;
  bool connected = false;
  bool fired = false;
  // No real total is negative, so the first progress call after connecting counts as movement and
  // restarts the clock.
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point since;
};

// libcurl calls this once the connection is ready and before the request goes out, which is where
// the stall clock has to start.
int OnConnected(void* user, char*, char*, int, int) {
  auto* watch = static_cast<StallWatch*>(user);
  watch->connected = true;
  watch->since = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* watch = static_cast<StallWatch*>(user);
  // Before the connection is up, a lack of bytes is left to the connect limit.
  if (!watch->connected) return 0;
  const auto now = std::chrono::steady_clock::now();
  // Both directions count, so a long upload without any reply is not a stall. With a limit of 30
  // seconds and the last change of the total at second 10, a call at second 39 lets the transfer
  // go on and one at second 40 ends it.
  if (downloaded + uploaded != watch->moved) {
    watch->moved = downloaded + uploaded;
    watch->since = now;
    return 0;
  }
  if (now - watch->since < std::chrono::seconds(watch->limit_sec)) return 0;
  watch->fired = true;
  return 1;  // aborts the transfer
}

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Typed member readers: a member of another type fails the call.
ApiResult WrongType(const std::string& prefix, const char* name, const char* want) {
  // Gives texts such as "Mv details field 'id' is not a string".
  return ApiResult(prefix + " field '" + name + "' is not " + want);
}

// The readers share one pattern: a missing member and a wrong type give different messages, and
// the output is written on success alone. Copying by length keeps zero bytes inside the string.
ApiResult ReadString(const rapidjson::Value& o, const char* name, const std::string& prefix,
                     std::string* out) {
  const auto it = o.FindMember(name);
  if (it == o.MemberEnd()) return ApiResult(prefix + " missing field '" + name + "'");
  if (!it->value.IsString()) return WrongType(prefix, name, "a string");
  out->assign(it->value.GetString(), it->value.GetStringLength());
  return ApiResult();
}

ApiResult ReadInt64(const rapidjson::Value& o, const char* name, const std::string& prefix,
                    int64_t* out) {
  const auto it = o.FindMember(name);
  if (it == o.MemberEnd()) return ApiResult(prefix + " missing field '" + name + "'");
  // A number written with a fraction, such as 5.0, is held as a double and refused, as is a value
  // beyond the signed 64-bit range.
  if (!it->value.IsInt64()) return WrongType(prefix, name, "a signed 64-bit integer");
  *out = it->value.GetInt64();
  return ApiResult();
}

ApiResult ReadInt32(const rapidjson::Value& o, const char* name, const std::string& prefix,
                    int32_t* out) {
  const auto it = o.FindMember(name);
  if (it == o.MemberEnd()) return ApiResult(prefix + " missing field '" + name + "'");
  // 2147483648 is refused here instead of being cut to 32 bits.
  if (!it->value.IsInt()) return WrongType(prefix, name, "a signed 32-bit integer");
  *out = it->value.GetInt();
  return ApiResult();
}

ApiResult ReadBool(const rapidjson::Value& o, const char* name, const std::string& prefix,
                   bool* out) {
  const auto it = o.FindMember(name);
  if (it == o.MemberEnd()) return ApiResult(prefix + " missing field '" + name + "'");
  if (!it->value.IsBool()) return WrongType(prefix, name, "true or false");
  *out = it->value.GetBool();
  return ApiResult();
}

// Appends the (ipAddress, mountPoint) pairs of channels and sorts them by
// mount point.
ApiResult ReadChannels(const rapidjson::Value& channels, const std::string& prefix,
                       ManagedVolumeDetails* details) {
  // The list is not cleared first, and pairs read before a bad element stay in it, so a caller
  // should use the channels only after success.
  if (!channels.IsArray()) return WrongType(prefix, "channels", "an array");
  for (const auto& c : channels.GetArray()) {
    if (!c.IsObject()) return ApiResult(prefix + " channel is not an object");
    std::string ip, mount;
    ApiResult r = ReadString(c, "ipAddress", prefix, &ip);
    if (!r.ok()) return r;
    r = ReadString(c, "mountPoint", prefix, &mount);
    if (!r.ok()) return r;
    details->channels.emplace_back(ip, mount);
  }
  // The order is by bytes, not by number: "/mnt/c10" comes before "/mnt/c2". Pairs with the same
  // mount point may end up in either order.
  std::sort(details->channels.begin(), details->channels.end(),
            [](const std::pair<std::string, std::string>& a,
               const std::pair<std::string, std::string>& b) { return a.second < b.second; });
  return ApiResult();
}

// Brings its own "?", so the result can be appended to a path as it is; without an owner the URL
// gets no query at all.
std::string OwnerQuery(const std::string& owner_id) {
  return owner_id.empty() ? std::string() : "?owner_id=" + owner_id;
}

}  // namespace

// Parses a whole text into the document and leaves the document null on failure. The iterative
// mode keeps nesting off the call stack, while DepthLimitedHandler bounds the depth of what gets
// built.
bool ParseJsonBounded(const std::string& text, rapidjson::Document* document) {
  rapidjson::Reader reader;
  rapidjson::StringStream stream(text.c_str());
  bool parsed = false;
  size_t consumed = 0;
  auto generator = [&](rapidjson::Document& d) {
    DepthLimitedHandler handler(&d);
    parsed = !reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag>(
                      stream, handler)
                  .IsError();
    // The reader stops right behind the first value, so this is the index at which the check of
    // the remaining text begins.
    consumed = stream.Tell();
    return parsed;
  };
  document->Populate(generator);
  if (!parsed) {
    // When the generator fails, Populate leaves the document's former value in place; clearing it
    // keeps a reused document from showing old data.
    document->SetNull();
    return false;
  }
  // The whole text must be one value: only white space may follow it, and
  // an embedded NUL ends the stream early.
  for (size_t i = consumed; i < text.size(); ++i) {
    // For "{} x" the value ends at index 2: the space there passes, then the "x" at index 3 makes
    // the call fail.
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      document->SetNull();
      return false;
    }
  }
  return true;
}

namespace internal {
// Affects the later transfers of all clients in the process; an empty host_port removes the
// override.
void SetResolveOverride(const std::string& host_port, const std::string& address) {
  std::lock_guard<std::mutex> lock(ResolveMutex());
  ResolveEntry() = host_port.empty() ? std::string() : host_port + ":" + address;
}
// Lets the next client built without certificate checks log the warning again.
void ResetVerificationWarning() { g_verification_warned = false; }
}  // namespace internal

ManagedVolumeApiClient::ManagedVolumeApiClient(const std::string& host, int32_t port,
                                               const std::string& user_name,
                                               const std::string& password,
                                               const std::string& cert_file, bool validate_cert,
                                               const RestTimeouts& timeouts)
    : host_(host),
      port_(port),
      user_name_(user_name),
      password_(password),
      cert_file_(cert_file),
      validate_cert_(validate_cert),
      timeouts_(timeouts) {
  // Send repeats this call, which costs next to nothing after the first time.
  GlobalInitOnce();
  // The order of the tests matters: a client that checks certificates must not use up the flag.
  // The exchange returns the old value, so of several threads building clients at once a single
  // one logs.
  if (!validate_cert_ && !g_verification_warned.exchange(true)) {
    BACKINT_LOG(WARNING) << "validate_cert is off: the certificate of the cluster " << host_
                         << " is not checked while credentials are sent to it";
  }
}

ClientOptions ManagedVolumeApiClient::GetClientOptions() const {
  ClientOptions o;
  o.cache_resolved = false;
  o.follow_redirects = false;
  // Left empty when checks are off; Send reads it only when the peer is verified.
  if (validate_cert_) o.ca_file = cert_file_;
  o.always_verify_peer = validate_cert_;
  // libcurl takes 0 as its default or as no limit at all, depending on the option, so each limit
  // is raised to at least one second: 0 and -5 both become 1, while 30 stays.
  o.connect_timeout_sec = std::max<int32_t>(timeouts_.connect_timeout_sec, 1);
  o.stall_timeout_sec = std::max<int32_t>(timeouts_.stall_timeout_sec, 1);
  o.call_timeout_sec = std::max<int32_t>(timeouts_.call_timeout_sec, 1);
  return o;
}

// The scheme is fixed, in step with Send, which allows no protocol but https.
std::string ManagedVolumeApiClient::GetBaseUrl() const {
  return "https://" + host_ + ":" + std::to_string(port_);
}

std::string ManagedVolumeApiClient::GetHostPort() const {
  return host_ + ":" + std::to_string(port_);
}

void ManagedVolumeApiClient::AddHeaders(HttpRequest* request) const {
  request->headers.push_back("Accept: text/plain,text/html,application/json");
  request->headers.push_back("charset: UTF-8");
  // The receiver splits the decoded text at its first colon, so the user name must not contain
  // one. FormatErrorMessage quotes the URL and the bodies but not the headers, which keeps this
  // value out of error texts.
  request->headers.push_back("Authorization: Basic " + Base64(user_name_ + ":" + password_));
}

// Adds the headers common to the calls; those that describe a body are added by Send, which knows
// the method.
HttpRequest ManagedVolumeApiClient::MakeRequest(const std::string& method, const std::string& url,
                                                const std::string& body) const {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.body = body;
  AddHeaders(&r);
  return r;
}

// Returns an empty string once an HTTP exchange is complete, whatever its status, and otherwise
// the error text. The status is set only in the first case, while a failed transfer may leave part
// of a body behind.
std::string ManagedVolumeApiClient::Send(const HttpRequest& request,
                                         HttpResponse* response) const {
  GlobalInitOnce();
  const ClientOptions o = GetClientOptions();
  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) return "cannot create an HTTP client";
  // libcurl may fail without filling this buffer; the zero at its start is how the code below
  // knows to fall back to the general text of the result code.
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // With redirects off, a 3xx answer arrives as it is and CheckResponseCode reports it as an
  // unexpected status.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_DNS_CACHE_TIMEOUT, o.cache_resolved ? 60L : 0L);
  // A cluster that accepts and then never answers must not hold the run.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, o.connect_timeout_sec);
  // This check and StallWatch get the same number of seconds, and whichever acts first ends the
  // transfer. Only StallWatch sets its flag, so a stop by this one is reported with libcurl's own
  // text.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, o.stall_timeout_sec);
  // A body that keeps trickling resets the stall limit with every byte; the
  // whole call still ends at its deadline.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, o.call_timeout_sec);
  StallWatch watch;
  watch.limit_sec = o.stall_timeout_sec;
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &OnConnected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &watch);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
  // Progress calls are off by default; without this line OnProgress would not run and StallWatch
  // could not fire.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (o.always_verify_peer) {
    // The first option checks the certificate chain, the second that the certificate was issued
    // for the host in the URL; both are needed to know the peer.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
    // Clears the default certificate directory, so that trust rests on the configured file and not
    // also on the system's store.
    curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  } else {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // libcurl keeps a pointer to this list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, SlistFree> resolve;
  {
    // The append copies the text, so the lock can be dropped before the transfer and a slow call
    // does not hold up other clients.
    std::lock_guard<std::mutex> lock(ResolveMutex());
    if (!ResolveEntry().empty()) {
      resolve.reset(curl_slist_append(nullptr, ResolveEntry().c_str()));
      curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    }
  }
  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add_header = [&headers](const std::string& line) {
    // Appending to a list that is not empty returns the same head. The old pointer must therefore
    // be released before the reset, or the reset would free the list it is about to hold. On a
    // null result the former list stays owned and that line is left out.
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l != nullptr) {
      headers.release();
      headers.reset(l);
    }
  };
  for (const auto& line : request.headers) add_header(line);
  const bool has_body = request.method == "POST" || request.method == "PUT";
  if (has_body) {
    add_header("Content-Type: application/json");
    // A header name without a value removes the header. Otherwise libcurl may announce larger
    // bodies with "Expect: 100-continue" and wait for an answer before sending them.
    add_header("Expect:");
    if (request.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
      // Setting POSTFIELDS below makes this a POST inside libcurl; this option changes just the
      // method word that is sent.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
    }
    // With the size given, libcurl does not measure the body as a C string, and the empty body of
    // EndSnapshot goes out with length 0. POSTFIELDS does not copy the data, so the request must
    // stay unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // Serves DELETE: a transfer without a request body whose method word is replaced.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // WriteBody appends, so the response must come in empty; the callers here pass a new one for
  // each request.
  BodySink sink{&response->body};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(c);
  // The two flags are tested before the result code, because a transfer stopped by a callback ends
  // with a general code that would hide the actual reason.
  if (sink.too_large) {
    return "response body of " + request.url + " exceeds " +
           std::to_string(kMaxResponseBodyBytes) + " bytes";
  }
  if (watch.fired) {
    return "Operation too slow: no byte moved for " + std::to_string(o.stall_timeout_sec) +
           " seconds";
  }
  if (rc != CURLE_OK) {
    return error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response->status = status;
  return std::string();
}

// Builds texts of the form "host:port: Unexpected status. GET(url), status: 503, req body: , resp
// body: ...". Both bodies go in whole, the reply being bounded by the limit in WriteBody.
std::string ManagedVolumeApiClient::FormatErrorMessage(const std::string& method,
                                                       const std::string& url,
                                                       const std::string& request_body,
                                                       const HttpResponse& response,
                                                       const std::string& what) const {
  return GetHostPort() + ": " + what + ". " + method + "(" + url +
         "), status: " + std::to_string(response.status) + ", req body: " + request_body +
         ", resp body: " + response.body;
}

ApiResult ManagedVolumeApiClient::CheckResponseCode(const std::string& method,
                                                    const std::string& url,
                                                    const std::string& request_body,
                                                    const HttpResponse& response) const {
  // 204 passes; 302 and 404 do not.
  if (response.status < 200 || response.status > 299) {
    return ApiResult(FormatErrorMessage(method, url, request_body, response, "Unexpected status"));
  }
  BACKINT_LOG(INFO) << "Response parsed: " << response.status;
  return ApiResult();
}

ApiResult ManagedVolumeApiClient::ParseResponse(const std::string& method, const std::string& url,
                                                const std::string& request_body,
                                                const HttpResponse& response,
                                                rapidjson::Document* document) const {
  // Parsing comes first but the status is judged first. An error page in HTML with status 502 is
  // thus reported as an unexpected status and not as broken JSON.
  const bool parsed = ParseJsonBounded(response.body, document);
  ApiResult r = CheckResponseCode(method, url, request_body, response);
  if (!r.ok()) {
    BACKINT_LOG(INFO) << "CheckResponseCode failed";
    return r;
  }
  if (!parsed) {
    BACKINT_LOG(INFO) << "MV Response parse failed";
    return ApiResult(FormatErrorMessage(method, url, request_body, response,
                                        "Error parsing ManagedVolume response"));
  }
  // A valid array or plain value is refused too, since the callers go on to look up members by
  // name.
  if (document->IsObject()) return ApiResult();
  BACKINT_LOG(INFO) << "MV response is not valid JSON object";
  return ApiResult(FormatErrorMessage(method, url, request_body, response,
                                      "ManagedVolume response is not valid JSON object"));
}

ApiResult ManagedVolumeApiClient::CheckRequiredFields(const rapidjson::Value& document,
                                                      const std::vector<std::string>& names,
                                                      const std::string& prefix) {
  for (const auto& name : names) {
    // Tests presence only: a member that is null passes here and fails later in its typed reader.
    // The object test must come first, as HasMember may be called on objects only. The first
    // absent name in the list's order is the one reported.
    if (!document.IsObject() || !document.HasMember(name.c_str())) {
      return ApiResult(prefix + " missing field '" + name + "'");
    }
  }
  return ApiResult();
}

// The details are filled member by member, so after a failure they may hold a mix of new and
// former values.
ApiResult ManagedVolumeApiClient::GetMvDetails(const std::string& mv_id,
                                               ManagedVolumeDetails* details) const {
  try {
    const std::string url = GetBaseUrl() + kMvPath + mv_id;
    const HttpRequest request = MakeRequest("GET", url, "");
    BACKINT_LOG(INFO) << "Req MV Details";
    HttpResponse response;
    const std::string error = Send(request, &response);
    if (!error.empty()) {
      BACKINT_LOG(INFO) << "MV details req failed exception:" << error;
      return ApiResult(error);
    }
    rapidjson::Document doc;
    ApiResult r = ParseResponse("GET", url, "", response, &doc);
    if (!r.ok()) {
      BACKINT_LOG(INFO) << "MV details req failed with error:" << r.message();
      return r;
    }
    const std::string prefix = "Mv details";
    r = CheckRequiredFields(doc,
                            {"id", "volumeSize", "usedSize", "state", "pendingSnapshotCount",
                             "isWritable", "mainExport"},
                            prefix);
    if (!r.ok()) return r;
    // Each step stores its result in r and the chain stops at the first failure, so r holds the
    // message of exactly that member.
    if (!(r = ReadString(doc, "id", prefix, &details->id)).ok() ||
        !(r = ReadInt64(doc, "volumeSize", prefix, &details->volumeSize)).ok() ||
        !(r = ReadInt64(doc, "usedSize", prefix, &details->usedSize)).ok() ||
        !(r = ReadString(doc, "state", prefix, &details->state)).ok() ||
        !(r = ReadInt32(doc, "pendingSnapshotCount", prefix, &details->pendingSnapshotCount))
             .ok() ||
        !(r = ReadBool(doc, "isWritable", prefix, &details->isWritable)).ok()) {
      return r;
    }
    // Indexing by a name that is absent is an error in RapidJSON; the check of required fields
    // above is what makes this access valid.
    const rapidjson::Value& main_export = doc["mainExport"];
    if (!main_export.IsObject()) return WrongType(prefix, "mainExport", "an object");
    // The channels lie one level down, out of reach of CheckRequiredFields on the document, so
    // they get their own lookup and message.
    const auto channels = main_export.FindMember("channels");
    if (channels == main_export.MemberEnd()) {
      return ApiResult("Mv details missing field 'mainExport-channels'");
    }
    r = ReadChannels(channels->value, prefix, details);
    if (!r.ok()) return r;
    BACKINT_LOG(INFO) << "Req MV details success";
    return ApiResult();
  } catch (const std::exception& e) {
    BACKINT_LOG(INFO) << "MV details req failed exception:" << e.what();
    return ApiResult(e.what());
  }
}

// Fills the id and the channels and leaves the other details as they were. Unlike in GetMvDetails,
// the channels are a direct member of the reply.
ApiResult ManagedVolumeApiClient::GetLiveMountDetails(const std::string& export_id,
                                                      ManagedVolumeDetails* details) const {
  try {
    const std::string url = GetBaseUrl() + kMvPath + kLiveMountPath + export_id;
    const HttpRequest request = MakeRequest("GET", url, "");
    BACKINT_LOG(INFO) << "Request live mount Details";
    HttpResponse response;
    const std::string error = Send(request, &response);
    if (!error.empty()) {
      BACKINT_LOG(INFO) << "Live mount details req failed exception:" << error;
      return ApiResult(error);
    }
    rapidjson::Document doc;
    ApiResult r = ParseResponse("GET", url, "", response, &doc);
    if (!r.ok()) {
      BACKINT_LOG(INFO) << "Live mount details req failed with error:" << r.message();
      return r;
    }
    const std::string prefix = "Live mount details";
    r = CheckRequiredFields(doc, {"id", "channels"}, prefix);
    if (!r.ok()) return r;
    r = ReadString(doc, "id", prefix, &details->id);
    if (!r.ok()) return r;
    r = ReadChannels(doc["channels"], prefix, details);
    if (!r.ok()) return r;
    BACKINT_LOG(INFO) << "Req Live mount details success";
    return ApiResult();
  } catch (const std::exception& e) {
    BACKINT_LOG(INFO) << "Live mount details req failed exception:" << e.what();
    return ApiResult(e.what());
  }
}

// Only the status code of the answer counts; its body is not parsed and may be empty.
ApiResult ManagedVolumeApiClient::SendBackintStatus(
    const std::string& id, const std::string& snapshot_id, const std::string& host_name,
    const std::string& backup_id, const std::string& status, const std::string& function,
    const std::string& reason, const std::string& pid, const std::string& start_time) const {
  try {
    const std::string url = GetBaseUrl() + kStatusPath + kStatusSuffix;
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    auto member = [&w](const char* name, const std::string& value) {
      w.Key(name);
      // Passing the length lets the writer escape zero bytes inside a value instead of ending
      // there.
      w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    };
    w.StartObject();
    member("id", id);
    // The snapshot id, the backup id and the reason are left out when empty; the other members are
    // sent even as empty strings.
    if (!snapshot_id.empty()) member("snapshotId", snapshot_id);
    member("hostname", host_name);
    if (!backup_id.empty()) member("backupId", backup_id);
    member("status", status);
    if (!reason.empty()) member("reason", reason);
    member("function", function);
    member("pid", pid);
    member("startTime", start_time);
    w.EndObject();
    const std::string body(buf.GetString(), buf.GetSize());
    const HttpRequest request = MakeRequest("POST", url, body);
    BACKINT_LOG(INFO) << "Sending backint status. " << "Request URL: " << url << " "
                      << "Request Body: " << body;
    HttpResponse response;
    const std::string error = Send(request, &response);
    if (!error.empty()) return ApiResult(error);
    return CheckResponseCode("POST", url, body, response);
  } catch (const std::exception& e) {
    return ApiResult(e.what());
  }
}

ApiResult ManagedVolumeApiClient::BeginSnapshot(const std::string& mv_id,
                                                const std::string& owner_id,
                                                const std::string& ref_id, int32_t expiry_minutes,
                                                InflightSnapshot* snapshot) const {
  BACKINT_LOG(INFO) << "Calling begin snapshot for mv " << mv_id;
  try {
    const std::string url =
        GetBaseUrl() + kMvPath + mv_id + "/begin_snapshot" + OwnerQuery(owner_id);
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    // Produces a body such as
    // {"reference":{"ownerId":"h1","refId":"r1","expiryDurationInMinutes":60}}. The owner is sent
    // here even when it is empty, in which case OwnerQuery adds nothing to the URL.
    w.StartObject();
    w.Key("reference");
    w.StartObject();
    w.Key("ownerId");
    w.String(owner_id.data(), static_cast<rapidjson::SizeType>(owner_id.size()));
    w.Key("refId");
    w.String(ref_id.data(), static_cast<rapidjson::SizeType>(ref_id.size()));
    w.Key("expiryDurationInMinutes");
    w.Int(expiry_minutes);
    w.EndObject();
    w.EndObject();
    const std::string body(buf.GetString(), buf.GetSize());
    const HttpRequest request = MakeRequest("POST", url, body);
    BACKINT_LOG(INFO) << "Req begin snapshot";
    HttpResponse response;
    const std::string error = Send(request, &response);
    if (!error.empty()) {
      BACKINT_LOG(INFO) << "Begin req failed exception:" << error;
      return ApiResult(error);
    }
    rapidjson::Document doc;
    ApiResult r = ParseResponse("POST", url, body, response, &doc);
    if (!r.ok()) {
      BACKINT_LOG(INFO) << "Begin snapshot req failed: " << r.message();
      return r;
    }
    const std::string prefix = "begin snapshot";
    r = CheckRequiredFields(doc, {"snapshotId"}, prefix);
    if (!r.ok()) return r;
    // Read into a local first, so the caller's snapshot changes only on success. The owner stored
    // with it is the argument, not a value from the reply.
    std::string id;
    r = ReadString(doc, "snapshotId", prefix, &id);
    if (!r.ok()) return r;
    *snapshot = InflightSnapshot(id, owner_id);
    BACKINT_LOG(INFO) << "Req begin snapshot success";
    return ApiResult();
  } catch (const std::exception& e) {
    BACKINT_LOG(INFO) << "Begin req failed exception:" << e.what();
    return ApiResult(e.what());
  }
}

ApiResult ManagedVolumeApiClient::EndSnapshot(const std::string& mv_id,
                                              const std::string& owner_id,
                                              std::string* id) const {
  try {
    const std::string url = GetBaseUrl() + kMvPath + mv_id + "/end_snapshot" + OwnerQuery(owner_id);
    // A POST with an empty body: the volume and the owner travel in the URL.
    const HttpRequest request = MakeRequest("POST", url, "");
    BACKINT_LOG(INFO) << "Req end snapshot";
    HttpResponse response;
    const std::string error = Send(request, &response);
    if (!error.empty()) {
      BACKINT_LOG(INFO) << "End snapshot req failed exception:" << error;
      return ApiResult(error);
    }
    rapidjson::Document doc;
    ApiResult r = ParseResponse("POST", url, "", response, &doc);
    if (!r.ok()) {
      BACKINT_LOG(ERROR) << "End snapshot req failed: " << r.message();
      return r;
    }
    const std::string prefix = "end snapshot";
    r = CheckRequiredFields(doc, {"id"}, prefix);
    if (!r.ok()) return r;
    // The caller's id is assigned after the reply has passed its checks and stays untouched on
    // failure.
    std::string value;
    r = ReadString(doc, "id", prefix, &value);
    if (!r.ok()) return r;
    *id = value;
    BACKINT_LOG(INFO) << "End snapshot req success";
    return ApiResult();
  } catch (const std::exception& e) {
    BACKINT_LOG(INFO) << "End snapshot req failed exception:" << e.what();
    return ApiResult(e.what());
  }
}

ApiResult ManagedVolumeApiClient::GetInflightSnapshotDetails(const std::string& mv_id,
                                                             InflightSnapshot* snapshot) const {
  try {
    const std::string url = GetBaseUrl() + kMvPath + mv_id + "/inflight_snapshot";
    const HttpRequest request = MakeRequest("GET", url, "");
    BACKINT_LOG(INFO) << "Req inflight snapshot details";
    HttpResponse response;
    const std::string error = Send(request, &response);
    if (!error.empty()) {
      BACKINT_LOG(INFO) << "Inflight snapshot details req failed exception:" << error;
      return ApiResult(error);
    }
    rapidjson::Document doc;
    ApiResult r = ParseResponse("GET", url, "", response, &doc);
    if (!r.ok()) {
      backint::LogRecord("Info", __FILE__, __LINE__).stream()
          << "Inflight snapshot details req failed:" << r.message();
      return r;
    }
    // The prefix begins with advice, so a reply without a snapshot id reads "End managed volume
    // snapshot to resume backint. Inflight snapshot details missing field 'snapshotId'".
    const std::string prefix =
        "End managed volume snapshot to resume backint. Inflight snapshot details";
    r = CheckRequiredFields(doc, {"snapshotId", "ownerId"}, prefix);
    if (!r.ok()) return r;
    // Here the owner comes from the reply, unlike in BeginSnapshot, so it tells who holds the
    // snapshot. Both strings must be read before the caller's object is replaced.
    std::string id, owner;
    if (!(r = ReadString(doc, "snapshotId", prefix, &id)).ok() ||
        !(r = ReadString(doc, "ownerId", prefix, &owner)).ok()) {
      return r;
    }
    *snapshot = InflightSnapshot(id, owner);
    BACKINT_LOG(INFO) << "Req inflight snapshot details success";
    return ApiResult();
  } catch (const std::exception& e) {
    BACKINT_LOG(INFO) << "Inflight snapshot details req failed exception:" << e.what();
    return ApiResult(e.what());
  }
}

ApiResult ManagedVolumeApiClient::GetInflightSnapshotReferences(
    const std::string& mv_id, const std::string& snapshot_id,
    std::vector<SnapshotReference>* references, int32_t* added_count) const {
  try {
    const std::string url =
        GetBaseUrl() + kMvPath + mv_id + "/snapshot/" + snapshot_id + "/reference";
    const HttpRequest request = MakeRequest("GET", url, "");
    BACKINT_LOG(INFO) << "Req inflight snapshot ref";
    HttpResponse response;
    const std::string error = Send(request, &response);
    if (!error.empty()) {
      BACKINT_LOG(INFO) << "Inflight ref req failed exception:" << error;
      return ApiResult(error);
    }
    rapidjson::Document doc;
    ApiResult r = ParseResponse("GET", url, "", response, &doc);
    if (!r.ok()) {
      BACKINT_LOG(INFO) << "Inflight ref req failed:" << r.message();
      return r;
    }
    const std::string prefix = "inflight snapshot ref";
    r = CheckRequiredFields(doc, {"references", "addedSnapshotReferenceCount"}, prefix);
    if (!r.ok()) return r;
    const rapidjson::Value& refs = doc["references"];
    if (!refs.IsArray()) return WrongType(prefix, "references", "an array");
    int32_t count = 0;
    r = ReadInt32(doc, "addedSnapshotReferenceCount", prefix, &count);
    if (!r.ok()) return r;
    // Cleared once the outer members have proved valid; earlier failures leave the caller's list
    // alone. A bad element later on leaves the references read before it, and the added count is
    // then not set.
    references->clear();
    const std::string element_prefix = "Inflight snapshot ref";
    for (const auto& e : refs.GetArray()) {
      if (!e.IsObject()) return ApiResult(element_prefix + " element is not an object");
      std::string ref_id, owner;
      int32_t expiry = 0;
      if (!(r = ReadString(e, "refId", element_prefix, &ref_id)).ok() ||
          !(r = ReadString(e, "ownerId", element_prefix, &owner)).ok() ||
          !(r = ReadInt32(e, "expiryDurationInMinutes", element_prefix, &expiry)).ok()) {
        return r;
      }
      // Keeps the order of the reply.
      references->emplace_back(ref_id, owner, expiry);
    }
    *added_count = count;
    BACKINT_LOG(INFO) << "Req inflight snapshot ref success" << ", current reference count "
                      << references->size() << ", Number of added references " << count;
    return ApiResult();
  } catch (const std::exception& e) {
    BACKINT_LOG(INFO) << "Inflight ref req failed exception:" << e.what();
    return ApiResult(e.what());
  }
}

// The reference id is part of the path, while the owner and the expiry in minutes form the body.
ApiResult ManagedVolumeApiClient::PutReference(
    const std::string& mv_id, const std::string& snapshot_id, const std::string& ref_id,
    const std::tuple<std::string, int32_t>& owner_and_expiry) const {
  try {
    const std::string url =
        GetBaseUrl() + kMvPath + mv_id + "/snapshot/" + snapshot_id + "/reference/" + ref_id;
    const std::string& owner = std::get<0>(owner_and_expiry);
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    w.Key("ownerId");
    w.String(owner.data(), static_cast<rapidjson::SizeType>(owner.size()));
    w.Key("expiryDurationInMinutes");
    w.Int(std::get<1>(owner_and_expiry));
    w.EndObject();
    const std::string body(buf.GetString(), buf.GetSize());
    const HttpRequest request = MakeRequest("PUT", url, body);
    BACKINT_LOG(INFO) << "Req add reference";
    HttpResponse response;
    const std::string error = Send(request, &response);
    if (!error.empty()) {
      BACKINT_LOG(INFO) << "Add ref req failed exception:" << error;
      return ApiResult(error);
    }
    rapidjson::Document doc;
    // No member of the reply is read, yet it has to be a JSON object: a 2xx answer with an empty
    // body is reported as a parse error.
    ApiResult r = ParseResponse("PUT", url, body, response, &doc);
    if (!r.ok()) return r;
    BACKINT_LOG(INFO) << "Req add reference success";
    return ApiResult();
  } catch (const std::exception& e) {
    BACKINT_LOG(INFO) << "Add ref req failed exception:" << e.what();
    return ApiResult(e.what());
  }
}

ApiResult ManagedVolumeApiClient::AddReference(const std::string& mv_id,
                                               const std::string& snapshot_id,
                                               const std::string& ref_id,
                                               const std::string& owner_id,
                                               int32_t expiry_minutes) const {
  BACKINT_LOG(INFO) << "Adding reference for snapshot " << snapshot_id
                    << " with snapshot reference id: " << ref_id << "MV:" << mv_id;
  // The tuple's order matters: PutReference takes the owner from position 0 and the expiry from
  // position 1.
  return PutReference(mv_id, snapshot_id, ref_id, std::make_tuple(owner_id, expiry_minutes));
}

ApiResult ManagedVolumeApiClient::DeleteReference(const std::string& mv_id,
                                                  const std::string& snapshot_id,
                                                  const std::string& ref_id) const {
  try {
    const std::string url =
        GetBaseUrl() + kMvPath + mv_id + "/snapshot/" + snapshot_id + "/reference/" + ref_id;
    const HttpRequest request = MakeRequest("DELETE", url, "");
    BACKINT_LOG(INFO) << "Req delete reference";
    HttpResponse response;
    const std::string error = Send(request, &response);
    if (!error.empty()) {
      BACKINT_LOG(INFO) << "delete ref req failed exception: " << error;
      return ApiResult(error);
    }
    // Only the status is judged, unlike in PutReference, so an empty 204 answer counts as success.
    ApiResult r = CheckResponseCode("DELETE", url, "", response);
    if (!r.ok()) {
      BACKINT_LOG(INFO) << "delete ref req failed" << r.message();
      return r;
    }
    BACKINT_LOG(INFO) << "Req delete reference success";
    return ApiResult();
  } catch (const std::exception& e) {
    BACKINT_LOG(INFO) << "delete ref req failed exception: " << e.what();
    return ApiResult(e.what());
  }
}

}  // namespace sap
