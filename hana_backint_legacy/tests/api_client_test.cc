/*
 * Runs ManagedVolumeApiClient over TLS against a fake cluster on the loopback address and checks
 * the requests it sends, the outputs it fills, its failure texts, its time limits and its
 * certificate checking. The fixture seeds one volume and one live mount, starts the server and
 * then builds the client on the server's port. Tests either inject an answer for a method and path
 * and compare the resulting message, or read back the last recorded request. Calls() pairs client
 * calls with the request each must produce, and two tests drive that table through bad answers.
 * The log is shared by the whole process, so tests note its length before a call and search from
 * there.
 */
#include "hana_backint_legacy/api_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "hana_backint_legacy/backint_log.h"
#include "hana_backint_legacy/tests/fake_cluster/fake_cluster_server.h"
#include "testing/tls_fixture.h"

namespace sap {
namespace {

using legacy_test::Fault;
using legacy_test::FakeClusterServer;
using legacy_test::FakeVolume;
using legacy_test::RecordedRequest;

constexpr char kUser[] = "backint-user";
constexpr char kPassword[] = "s3cret-Pa55word";
// Base64 of kUser + ":" + kPassword.
constexpr char kAuthValue[] = "YmFja2ludC11c2VyOnMzY3JldC1QYTU1d29yZA==";
constexpr char kMv[] = "ManagedVolume:::mv1";
constexpr char kMvPath[] = "/api/internal/managed_volume/ManagedVolume:::mv1";

// Builds the volume details as a JSON object, without the member named by drop. The default empty
// name matches no member, so the object is then complete.
std::string DetailsJson(const std::string& drop = "") {
  // The channels stand out of mount point order (/b, /a, /a1), so the sorted list that the success
  // test expects cannot come from copying them as they are.
  std::vector<std::pair<std::string, std::string>> members = {
      {"id", "\"ManagedVolume:::mv1\""},
      {"volumeSize", "1099511627776"},
      {"usedSize", "4096"},
      {"state", "\"Exported\""},
      {"pendingSnapshotCount", "2"},
      {"isWritable", "true"},
      {"mainExport",
       "{\"channels\":[{\"ipAddress\":\"10.0.0.2\",\"mountPoint\":\"/b\"},"
       "{\"ipAddress\":\"10.0.0.1\",\"mountPoint\":\"/a\"},"
       "{\"ipAddress\":\"10.0.0.3\",\"mountPoint\":\"/a1\"}]}"}};
  std::string out = "{";
  for (const auto& m : members) {
    if (m.first == drop) continue;
    // A size above 1 means that a member already follows the opening brace. Testing the output and
    // not the loop position keeps a leading comma away when the first member, id, is the one
    // dropped.
    if (out.size() > 1) out += ",";
    out += "\"" + m.first + "\":" + m.second;
  }
  return out + "}";
}

// Gives each test its own server and client. The client is declared after the server and is
// therefore destroyed before it.
class ApiClientTest : public ::testing::Test {
 protected:
  // The order matters: the volume and the live mount are in place before the server starts, and
  // the client takes its port from the started server. A failed ASSERT here makes gtest skip the
  // test body.
  void SetUp() override {
    const auto& tls = testing_kit::TlsFixture();
    ASSERT_TRUE(tls.ok) << tls.error;
    server_ = std::make_unique<FakeClusterServer>(tls.server_cert, tls.server_key, kUser,
                                                  kPassword);
    FakeVolume v;
    v.details_json = DetailsJson();
    v.inflight_snapshot_id = "snap-1";
    v.inflight_owner_id = "data_b1";
    v.references["r0"] = {"data_b1", 10};
    v.added_references = 1;
    server_->SetVolume(kMv, v);
    server_->SetLiveMount("export-1",
                          "{\"id\":\"export-1\",\"channels\":[{\"ipAddress\":\"10.0.0.9\","
                          "\"mountPoint\":\"/z\"},{\"ipAddress\":\"10.0.0.8\","
                          "\"mountPoint\":\"/y\"}]}");
    ASSERT_TRUE(server_->Start());
    // Certificate checking is off, so a CA path that names no real file does not stop the calls.
    client_ = std::make_unique<ManagedVolumeApiClient>("127.0.0.1", server_->port(), kUser,
                                                       kPassword, "/nonexistent/ca.crt", false);
  }

  // Runs after each test of the fixture and searches the whole log so far, so a credential written
  // by any call shows up here: the password, its Base64 form or the header name. It uses only the
  // global logger, because it also runs when SetUp stopped before the server was created.
  void TearDown() override {
    const std::string logs = backint::g_logger.AllLogs();
    EXPECT_EQ(std::string::npos, logs.find(kPassword));
    EXPECT_EQ(std::string::npos, logs.find(kAuthValue));
    EXPECT_EQ(std::string::npos, logs.find("Authorization"));
  }

  std::string Base() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }

  // Rebuilds the full text of a failed status or body check. The path must carry the query, since
  // the text shows the whole URL, and an empty request body leaves nothing between "req body: "
  // and the next comma.
  std::string Failure(const std::string& method, const std::string& path,
                      const std::string& req_body, int status, const std::string& resp_body,
                      const std::string& what) const {
    return "127.0.0.1:" + std::to_string(server_->port()) + ": " + what + ". " + method + "(" +
           Base() + path + "), status: " + std::to_string(status) + ", req body: " + req_body +
           ", resp body: " + resp_body;
  }

  // Gives an empty record when no request has arrived, so that a comparison fails instead of
  // back() being called on an empty vector.
  RecordedRequest Last() const {
    const auto all = server_->Requests();
    return all.empty() ? RecordedRequest() : all.back();
  }

  std::unique_ptr<FakeClusterServer> server_;
  std::unique_ptr<ManagedVolumeApiClient> client_;
};

// One call of the client, the method and path it sends, and the body it
// sends (known in advance for every call below).
struct Call {
  // Key by which the cases of the missing-member test pick their call.
  const char* name;
  std::string method;
  // Used to place an injected answer, while query_path below is used for the expected failure
  // text. The two differ just for the calls that send an owner_id.
  std::string path;  // without query
  std::string query_path;  // as it stands in the URL
  std::string request_body;
  bool reads_body;  // false: any 2xx is a success
  // Makes the call with outputs of its own and drops them; only the result is of interest to the
  // tests that use the table.
  std::function<ApiResult(const ManagedVolumeApiClient&)> run;
};

// The arguments inside each lambda and the path and body beside it describe the same request, so
// they must be changed together.
std::vector<Call> Calls() {
  const std::string mv = kMvPath;
  return {
      {"GetMvDetails", "GET", mv, mv, "", true,
       [](const ManagedVolumeApiClient& c) {
         ManagedVolumeDetails d;
         return c.GetMvDetails(kMv, &d);
       }},
      {"GetLiveMountDetails", "GET", "/api/internal/managed_volume/snapshot/export/export-1",
       "/api/internal/managed_volume/snapshot/export/export-1", "", true,
       [](const ManagedVolumeApiClient& c) {
         ManagedVolumeDetails d;
         return c.GetLiveMountDetails("export-1", &d);
       }},
      {"SendBackintStatus", "POST", "/api/internal/sap/backint_request_status",
       "/api/internal/sap/backint_request_status",
       "{\"id\":\"ManagedVolume:::mv1\",\"hostname\":\"h\",\"status\":\"Success\","
       "\"function\":\"backup\",\"pid\":\"7\",\"startTime\":\"t\"}",
       false,
       [](const ManagedVolumeApiClient& c) {
         // The snapshot id, backup id and reason are passed empty, which is why the expected body
         // above has no such members.
         return c.SendBackintStatus(kMv, "", "h", "", "Success", "backup", "", "7", "t");
       }},
      {"BeginSnapshot", "POST", mv + "/begin_snapshot", mv + "/begin_snapshot?owner_id=data_b2",
       "{\"reference\":{\"ownerId\":\"data_b2\",\"refId\":\"r2\","
       "\"expiryDurationInMinutes\":10}}",
       true,
       [](const ManagedVolumeApiClient& c) {
         InflightSnapshot s;
         return c.BeginSnapshot(kMv, "data_b2", "r2", 10, &s);
       }},
      {"EndSnapshot", "POST", mv + "/end_snapshot", mv + "/end_snapshot?owner_id=data_b1", "",
       true,
       [](const ManagedVolumeApiClient& c) {
         std::string id;
         return c.EndSnapshot(kMv, "data_b1", &id);
       }},
      {"GetInflightSnapshotDetails", "GET", mv + "/inflight_snapshot", mv + "/inflight_snapshot",
       "", true,
       [](const ManagedVolumeApiClient& c) {
         InflightSnapshot s;
         return c.GetInflightSnapshotDetails(kMv, &s);
       }},
      {"GetInflightSnapshotReferences", "GET", mv + "/snapshot/snap-1/reference",
       mv + "/snapshot/snap-1/reference", "", true,
       [](const ManagedVolumeApiClient& c) {
         std::vector<SnapshotReference> refs;
         int32_t n = 0;
         return c.GetInflightSnapshotReferences(kMv, "snap-1", &refs, &n);
       }},
      {"AddReference", "PUT", mv + "/snapshot/snap-1/reference/r1",
       mv + "/snapshot/snap-1/reference/r1", "{\"ownerId\":\"data_b1\",\"expiryDurationInMinutes\":10}",
       true,
       [](const ManagedVolumeApiClient& c) {
         return c.AddReference(kMv, "snap-1", "r1", "data_b1", 10);
       }},
      {"DeleteReference", "DELETE", mv + "/snapshot/snap-1/reference/r0",
       mv + "/snapshot/snap-1/reference/r0", "", false,
       [](const ManagedVolumeApiClient& c) { return c.DeleteReference(kMv, "snap-1", "r0"); }},
  };
}

// Runs each of the 9 calls against each of the 11 answers. The status is judged before the body:
// the 404 answer carries members that some calls would accept and still gives "Unexpected status".
TEST_F(ApiClientTest, StatusesAndBadBodiesGiveTheFailureTextsOfEveryCall) {
  struct Answer {
    int status;
    std::string body;
    const char* what;  // nullptr: success for calls that read the body
  };
  // The 200 and 299 answers separate two failures: text that does not parse as a whole, and valid
  // JSON that is not an object. The 100 nested arrays are well formed and are refused for their
  // depth. The 300 and 299 rows also pin the upper end of the success range.
  const std::vector<Answer> answers = {
      {300, "{\"a\":1}", "Unexpected status"},
      {404, "{\"snapshotId\":\"x\",\"ownerId\":\"y\",\"id\":\"z\"}", "Unexpected status"},
      {500, "No inflight snapshot for mv", "Unexpected status"},
      {301, "", "Unexpected status"},
      {200, "", "Error parsing ManagedVolume response"},
      {200, "not json", "Error parsing ManagedVolume response"},
      {200, "{\"a\":1} trailing", "Error parsing ManagedVolume response"},
      {200, "{\"a\":1,}", "Error parsing ManagedVolume response"},
      {200, std::string(100, '[') + std::string(100, ']'), "Error parsing ManagedVolume response"},
      {200, "[]", "ManagedVolume response is not valid JSON object"},
      {299, "\"text\"", "ManagedVolume response is not valid JSON object"},
  };
  for (const Call& call : Calls()) {
    for (const Answer& a : answers) {
      // Names the call, status and start of the body in a failure, since all 99 combinations run
      // through the same checks.
      SCOPED_TRACE(std::string(call.name) + " status " + std::to_string(a.status) + " body " +
                   a.body.substr(0, 20));
      server_->SetFault(call.method, call.path, Fault{a.status, a.body, 1});
      const ApiResult r = call.run(*client_);
      const bool status_ok = a.status >= 200 && a.status <= 299;
      // SendBackintStatus and DeleteReference do not look at the body, so for them even "not json"
      // with status 200 is a success, and there is no message to compare.
      if (!call.reads_body && status_ok) {
        EXPECT_TRUE(r.ok()) << r.message();
        continue;
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(Failure(call.method, call.query_path, call.request_body, a.status, a.body, a.what),
                r.message());
    }
  }
  // 199 never reaches a client as a final answer; the check itself refuses
  // it, and the ends of the range pass.
  for (long status : {199L, 200L, 299L, 300L}) {
    // The response is built by hand and given straight to the check, so no request is sent and the
    // text holds the bare "u" as its URL.
    HttpResponse response;
    response.status = status;
    response.body = "b";
    const ApiResult r = client_->CheckResponseCode("GET", "u", "", response);
    EXPECT_EQ(status == 200 || status == 299, r.ok()) << status;
    if (!r.ok()) {
      EXPECT_EQ("127.0.0.1:" + std::to_string(server_->port()) +
                    ": Unexpected status. GET(u), status: " + std::to_string(status) +
                    ", req body: , resp body: b",
                r.message());
    }
  }
}

// Serves bodies that are JSON objects with status 200, so that each one passes the status and
// parse checks and fails on a single member. The message is then the bare text, without the host,
// URL and bodies that a failed status brings.
TEST_F(ApiClientTest, MissingAndMistypedMembersGiveTheirTexts) {
  struct Case {
    const char* call;
    std::string body;
    std::string message;
  };
  // One complete reference and an array left open. Each case that uses it appends a second, broken
  // element and the closing part, so the failure comes after an element that was read well.
  const std::string refs = "{\"references\":[{\"refId\":\"a\",\"ownerId\":\"o\","
                           "\"expiryDurationInMinutes\":10},";
  std::vector<Case> cases;
  // Drops each of the seven members in turn from a body that is otherwise complete.
  for (const char* m : {"id", "volumeSize", "usedSize", "state", "pendingSnapshotCount",
                        "isWritable", "mainExport"}) {
    cases.push_back({"GetMvDetails", DetailsJson(m), std::string("Mv details missing field '") +
                                                         m + "'"});
  }
  // Lacks both usedSize and state. Only usedSize may be reported, which pins the order in which
  // the members are checked.
  const std::string no_used_no_state =
      "{\"id\":\"x\",\"volumeSize\":1,\"pendingSnapshotCount\":0,\"isWritable\":true,"
      "\"mainExport\":{\"channels\":[]}}";
  // Everything up to the value of mainExport; a case adds that value and the final brace.
  const std::string base =
      "{\"id\":\"x\",\"volumeSize\":1,\"usedSize\":1,\"state\":\"s\",\"pendingSnapshotCount\":0,"
      "\"isWritable\":true,\"mainExport\":";
  // Types are not converted: "1" is no integer, 1 is no boolean and 1.5 is no count. 4294967296 is
  // 2^32 and so does not fit the 32-bit pendingSnapshotCount. For the reference list the texts
  // differ in their first letter: a small "inflight" for members of the answer itself, a capital
  // one for its elements.
  cases.insert(cases.end(), {
      {"GetMvDetails", no_used_no_state, "Mv details missing field 'usedSize'"},
      {"GetMvDetails", base + "{}}", "Mv details missing field 'mainExport-channels'"},
      {"GetMvDetails", base + "{\"channels\":[{\"ipAddress\":\"1\",\"mountPoint\":\"/a\"},"
                              "{\"mountPoint\":\"/b\"}]}}",
       "Mv details missing field 'ipAddress'"},
      {"GetMvDetails", base + "{\"channels\":[{\"ipAddress\":\"1\"}]}}",
       "Mv details missing field 'mountPoint'"},
      {"GetMvDetails", base + "[]}", "Mv details field 'mainExport' is not an object"},
      {"GetMvDetails", base + "{\"channels\":{}}}", "Mv details field 'channels' is not an array"},
      {"GetMvDetails",
       "{\"id\":\"x\",\"volumeSize\":\"1\",\"usedSize\":1,\"state\":\"s\","
       "\"pendingSnapshotCount\":0,\"isWritable\":true,\"mainExport\":{\"channels\":[]}}",
       "Mv details field 'volumeSize' is not a signed 64-bit integer"},
      {"GetMvDetails",
       "{\"id\":\"x\",\"volumeSize\":1,\"usedSize\":1,\"state\":\"s\","
       "\"pendingSnapshotCount\":4294967296,\"isWritable\":true,\"mainExport\":{\"channels\":[]}}",
       "Mv details field 'pendingSnapshotCount' is not a signed 32-bit integer"},
      {"GetMvDetails",
       "{\"id\":\"x\",\"volumeSize\":1,\"usedSize\":1,\"state\":\"s\","
       "\"pendingSnapshotCount\":0,\"isWritable\":1,\"mainExport\":{\"channels\":[]}}",
       "Mv details field 'isWritable' is not true or false"},
      {"GetLiveMountDetails", "{\"channels\":[]}", "Live mount details missing field 'id'"},
      {"GetLiveMountDetails", "{\"id\":\"e\"}", "Live mount details missing field 'channels'"},
      {"GetLiveMountDetails", "{\"id\":\"e\",\"channels\":[{\"mountPoint\":\"/a\"}]}",
       "Live mount details missing field 'ipAddress'"},
      {"GetLiveMountDetails", "{\"id\":\"e\",\"channels\":[{\"ipAddress\":\"1\"}]}",
       "Live mount details missing field 'mountPoint'"},
      {"GetLiveMountDetails", "{\"id\":7,\"channels\":[]}",
       "Live mount details field 'id' is not a string"},
      {"BeginSnapshot", "{}", "begin snapshot missing field 'snapshotId'"},
      {"BeginSnapshot", "{\"snapshotId\":5}", "begin snapshot field 'snapshotId' is not a string"},
      {"EndSnapshot", "{}", "end snapshot missing field 'id'"},
      {"GetInflightSnapshotDetails", "{}",
       "End managed volume snapshot to resume backint. Inflight snapshot details missing field "
       "'snapshotId'"},
      {"GetInflightSnapshotDetails", "{\"snapshotId\":\"s\"}",
       "End managed volume snapshot to resume backint. Inflight snapshot details missing field "
       "'ownerId'"},
      {"GetInflightSnapshotReferences", "{\"addedSnapshotReferenceCount\":0}",
       "inflight snapshot ref missing field 'references'"},
      {"GetInflightSnapshotReferences", "{\"references\":[]}",
       "inflight snapshot ref missing field 'addedSnapshotReferenceCount'"},
      {"GetInflightSnapshotReferences",
       refs + "{\"ownerId\":\"o\",\"expiryDurationInMinutes\":1}],\"addedSnapshotReferenceCount\":1}",
       "Inflight snapshot ref missing field 'refId'"},
      {"GetInflightSnapshotReferences",
       refs + "{\"refId\":\"b\",\"expiryDurationInMinutes\":1}],\"addedSnapshotReferenceCount\":1}",
       "Inflight snapshot ref missing field 'ownerId'"},
      {"GetInflightSnapshotReferences",
       refs + "{\"refId\":\"b\",\"ownerId\":\"o\"}],\"addedSnapshotReferenceCount\":1}",
       "Inflight snapshot ref missing field 'expiryDurationInMinutes'"},
      {"GetInflightSnapshotReferences", "{\"references\":{},\"addedSnapshotReferenceCount\":0}",
       "inflight snapshot ref field 'references' is not an array"},
      {"GetInflightSnapshotReferences", "{\"references\":[1],\"addedSnapshotReferenceCount\":0}",
       "Inflight snapshot ref element is not an object"},
      {"GetInflightSnapshotReferences",
       "{\"references\":[],\"addedSnapshotReferenceCount\":1.5}",
       "inflight snapshot ref field 'addedSnapshotReferenceCount' is not a signed 32-bit integer"},
  });
  const std::vector<Call> calls = Calls();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Call* call = nullptr;
    for (const Call& k : calls) {
      // One side is made a std::string so that the characters are compared and not the two
      // pointers.
      if (c.call == std::string(k.name)) call = &k;
    }
    // Catches a case whose call name is not in the table before the pointer is used.
    ASSERT_NE(nullptr, call);
    server_->SetFault(call->method, call->path, Fault{200, c.body, 1});
    // Earlier cases have left lines in the log, so the search below starts at this length.
    const std::string before = backint::g_logger.AllLogs();
    const ApiResult r = call->run(*client_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(c.message, r.message());
    // Missing members are the caller's to log.
    EXPECT_EQ(std::string::npos, backint::g_logger.AllLogs().find(c.message, before.size()));
  }
}

// Runs the calls in sequence on one volume whose state carries over: r1 is added and then deleted,
// the seeded snapshot is ended, and a new one is begun. Moving a step can change what the later
// ones see.
TEST_F(ApiClientTest, SuccessfulCallsFillTheirOutputsAndSendTheirRequests) {
  ManagedVolumeDetails d;
  ASSERT_TRUE(client_->GetMvDetails(kMv, &d).ok());
  EXPECT_EQ(kMv, d.id);
  // 2^40, a value that would be lost in 32 bits.
  EXPECT_EQ(1099511627776, d.volumeSize);
  EXPECT_EQ(4096, d.usedSize);
  EXPECT_EQ("Exported", d.state);
  EXPECT_EQ(2, d.pendingSnapshotCount);
  EXPECT_TRUE(d.isWritable);
  const std::vector<std::pair<std::string, std::string>> sorted = {
      {"10.0.0.1", "/a"}, {"10.0.0.3", "/a1"}, {"10.0.0.2", "/b"}};
  EXPECT_EQ(sorted, d.channels);
  RecordedRequest req = Last();
  EXPECT_EQ("text/plain,text/html,application/json", req.headers["accept"]);
  EXPECT_EQ("UTF-8", req.headers["charset"]);
  EXPECT_EQ(std::string("Basic ") + kAuthValue, req.headers["authorization"]);
  // A GET names no content type, whereas the EndSnapshot request further down does so even with an
  // empty body.
  EXPECT_EQ(0u, req.headers.count("content-type"));

  ManagedVolumeDetails live;
  ASSERT_TRUE(client_->GetLiveMountDetails("export-1", &live).ok());
  EXPECT_EQ("export-1", live.id);
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"10.0.0.8", "/y"},
                                                              {"10.0.0.9", "/z"}}),
            live.channels);

  InflightSnapshot inflight;
  ASSERT_TRUE(client_->GetInflightSnapshotDetails(kMv, &inflight).ok());
  EXPECT_EQ(InflightSnapshot("snap-1", "data_b1"), inflight);

  // The stale element and the -1 must both be gone afterwards: a successful call replaces the list
  // and does not append to it.
  std::vector<SnapshotReference> refs = {SnapshotReference("stale", "x", 1)};
  int32_t added = -1;
  ASSERT_TRUE(client_->GetInflightSnapshotReferences(kMv, "snap-1", &refs, &added).ok());
  EXPECT_EQ(std::vector<SnapshotReference>{SnapshotReference("r0", "data_b1", 10)}, refs);
  EXPECT_EQ(1, added);

  // A negative expiry is passed on as it is, without being raised to 0 or refused; the body and
  // the server's stored reference both show -3.
  ASSERT_TRUE(client_->AddReference(kMv, "snap-1", "r1", "data_b1", -3).ok());
  req = Last();
  EXPECT_EQ("PUT", req.method);
  EXPECT_EQ("{\"ownerId\":\"data_b1\",\"expiryDurationInMinutes\":-3}", req.body);
  EXPECT_EQ("application/json", req.headers["content-type"]);
  // With an Expect header a client may hold the body back until an interim answer comes, so none
  // may be sent.
  EXPECT_EQ(0u, req.headers.count("expect"));
  EXPECT_EQ(-3, server_->Volume(kMv).references["r1"].expiry_minutes);

  ASSERT_TRUE(client_->DeleteReference(kMv, "snap-1", "r1").ok());
  EXPECT_EQ("DELETE", Last().method);

  std::string taken;
  ASSERT_TRUE(client_->EndSnapshot(kMv, "data_b1", &taken).ok());
  // The id comes from the answer and differs from the id of the snapshot in flight, snap-1.
  EXPECT_EQ("taken-snap-1", taken);
  req = Last();
  EXPECT_EQ("owner_id=data_b1", req.query);
  EXPECT_EQ("", req.body);
  EXPECT_EQ("application/json", req.headers["content-type"]);

  // Begin without an owner sends no query; the owner id out is the one given.
  InflightSnapshot begun("old", "old");
  ASSERT_TRUE(client_->BeginSnapshot(kMv, "", "r9", 10, &begun).ok());
  req = Last();
  EXPECT_EQ("", req.query);
  EXPECT_EQ("{\"reference\":{\"ownerId\":\"\",\"refId\":\"r9\",\"expiryDurationInMinutes\":10}}",
            req.body);
  // Both old values are overwritten: the snapshot id from the answer, the owner with the empty
  // string that was passed in.
  EXPECT_EQ("snapshot-1", begun.first);
  EXPECT_EQ("", begun.second);
}

// Shows what a failure halfway leaves in the outputs. The second element has no ownerId, so the
// list holds the first element only, and the count keeps its 7 although the answer carries a 3.
TEST_F(ApiClientTest, ReferenceListKeepsElementsReadBeforeAFailingOne) {
  server_->SetFault("GET", std::string(kMvPath) + "/snapshot/snap-1/reference",
                    Fault{200,
                          "{\"references\":[{\"refId\":\"a\",\"ownerId\":\"o\","
                          "\"expiryDurationInMinutes\":10},{\"refId\":\"b\","
                          "\"expiryDurationInMinutes\":1}],\"addedSnapshotReferenceCount\":3}",
                          1});
  std::vector<SnapshotReference> refs;
  int32_t added = 7;
  const ApiResult r = client_->GetInflightSnapshotReferences(kMv, "snap-1", &refs, &added);
  EXPECT_EQ("Inflight snapshot ref missing field 'ownerId'", r.message());
  EXPECT_EQ(std::vector<SnapshotReference>{SnapshotReference("a", "o", 10)}, refs);
  EXPECT_EQ(7, added);

  server_->SetFault("GET", std::string(kMvPath) + "/snapshot/snap-1/reference",
                    Fault{200, "{\"references\":[],\"addedSnapshotReferenceCount\":0}", 1});
  ASSERT_TRUE(client_->GetInflightSnapshotReferences(kMv, "snap-1", &refs, &added).ok());
  // The element left by the failed call is cleared by the next successful one, even when the new
  // list is empty.
  EXPECT_TRUE(refs.empty());
  EXPECT_EQ(0, added);
  EXPECT_NE(std::string::npos,
            backint::g_logger.AllLogs().find(
                "Req inflight snapshot ref success, current reference count 0, Number of added "
                "references 0"));
}

// Empty optional values are left out of the report, but the hostname is written even when empty.
// The quote inside the snapshot id must arrive escaped, or the body would not be valid JSON.
TEST_F(ApiClientTest, StatusReportBodyLeavesOutEmptyValues) {
  ASSERT_TRUE(client_->SendBackintStatus(kMv, "snap\"1", "", "b1", "Failure", "backup",
                                         "Failed to backup files: a", "42", "Dec 19")
                  .ok());
  EXPECT_EQ("{\"id\":\"ManagedVolume:::mv1\",\"snapshotId\":\"snap\\\"1\",\"hostname\":\"\","
            "\"backupId\":\"b1\",\"status\":\"Failure\",\"reason\":\"Failed to backup files: a\","
            "\"function\":\"backup\",\"pid\":\"42\",\"startTime\":\"Dec 19\"}",
            Last().body);
  // 204 has no body by definition; it passes because this call judges the status alone.
  server_->SetFault("POST", "/api/internal/sap/backint_request_status", Fault{204, "", 1});
  EXPECT_TRUE(client_->SendBackintStatus(kMv, "", "h", "", "Success", "backup", "", "1", "").ok());
}

TEST_F(ApiClientTest, TransportFailuresCarryTheTransportText) {
  // Wrong credentials are a status failure like any other.
  ManagedVolumeApiClient wrong("127.0.0.1", server_->port(), kUser, "other", "", false);
  ManagedVolumeDetails d;
  ApiResult r = wrong.GetMvDetails(kMv, &d);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(std::string::npos, r.message().find("status: 401")) << r.message();

  // An answer beyond the body cap ends the transfer.
  server_->SetFault("GET", kMvPath, Fault{200, std::string(kMaxResponseBodyBytes + 1, ' '), 1});
  // The injected body is a single byte over the cap, and the cap in the text is 4 * 1024 * 1024
  // bytes.
  r = client_->GetMvDetails(kMv, &d);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(std::string::npos, r.message().find("exceeds 4194304 bytes")) << r.message();

  // Kept before the server stops, so that the next client dials a port on which the server no
  // longer listens.
  const int port = server_->port();
  server_->Stop();
  ManagedVolumeApiClient refused("127.0.0.1", port, kUser, kPassword, "", false);
  const std::string before = backint::g_logger.AllLogs();
  r = refused.GetMvDetails(kMv, &d);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.message().empty());
  // A transport failure is logged by the call itself with its own prefix, unlike a missing member,
  // which is left to the caller.
  EXPECT_NE(std::string::npos,
            backint::g_logger.AllLogs().find("MV details req failed exception:" + r.message(),
                                             before.size()));
  // A call that ignores the response body still fails when there is no response.
  EXPECT_FALSE(refused.SendBackintStatus(kMv, "", "h", "", "Success", "b", "", "1", "").ok());
}

// Covers two ways in which a peer can go quiet, after the request and before TLS, using limits of
// one second. The upper bounds on the elapsed time are loose, to leave room for a slow machine.
TEST_F(ApiClientTest, CallsEndAtTheConnectAndStallLimits) {
  using Clock = std::chrono::steady_clock;
  // The values are the connect limit and the stall limit, in seconds; the limit for the whole call
  // is not set here.
  const RestTimeouts one_second{1, 1};
  EXPECT_EQ(30, client_->GetClientOptions().connect_timeout_sec);
  EXPECT_EQ(300, client_->GetClientOptions().stall_timeout_sec);
  // Limits of 0 and -5 are both raised to 1 second, so neither can switch a limit off.
  ManagedVolumeApiClient floor("127.0.0.1", server_->port(), kUser, kPassword, "", false,
                               RestTimeouts{0, -5});
  EXPECT_EQ(1, floor.GetClientOptions().connect_timeout_sec);
  EXPECT_EQ(1, floor.GetClientOptions().stall_timeout_sec);

  // A cluster that takes the request and never answers.
  std::atomic<bool> release{false};
  // Holds the request until release is set, or for 30 seconds at most, so the handler ends by
  // itself in any case. It captures the local flag by reference, so the hook has to be removed
  // before the test returns; only EXPECT checks, which do not return early, stand in between.
  server_->SetOnRequest([&release](const RecordedRequest&) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!release && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ManagedVolumeApiClient stalled("127.0.0.1", server_->port(), kUser, kPassword, "", false,
                                 one_second);
  // The call is made on a copy, which must carry the time limits of its source.
  const ManagedVolumeApiClient copy(stalled);
  ManagedVolumeDetails d;
  auto start = Clock::now();
  ApiResult r = copy.GetMvDetails(kMv, &d);
  EXPECT_NE(std::string::npos, r.message().find("Operation too slow")) << r.message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << r.message();
  // A call that has sent a body stalls as soon.
  start = Clock::now();
  r = stalled.AddReference(kMv, "snap-1", "r1", "data_b1", 10);
  EXPECT_NE(std::string::npos, r.message().find("Operation too slow")) << r.message();
  // Tighter than the bound above: a request with a body must not get a longer stall limit.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << r.message();
  // Set before the hook is removed, so that handlers still waiting can return.
  release = true;
  server_->SetOnRequest(nullptr);

  // A peer that accepts the connection but never speaks TLS.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, which lets the system choose a free one at bind.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  // The test never accepts. The system completes the TCP connection from the backlog, so the
  // client connects and then waits for a TLS answer that does not come.
  ASSERT_EQ(0, listen(listener, 4));
  // Writes the chosen port back into address in network byte order, hence the ntohs below.
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  ManagedVolumeApiClient silent("127.0.0.1", ntohs(address.sin_port), kUser, kPassword, "",
                                false, one_second);
  start = Clock::now();
  r = silent.GetMvDetails(kMv, &d);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << r.message();
  close(listener);
}

// Checks the third limit, the one for the whole call, with an answer that keeps moving but takes
// far too long. At two bytes a second the details, over 200 bytes long, would need more than 100
// seconds.
TEST_F(ApiClientTest, ABodyThatTricklesEndsAtTheCallDeadline) {
  using Clock = std::chrono::steady_clock;
  EXPECT_EQ(300, client_->GetClientOptions().call_timeout_sec);
  // A call limit of 0 is raised to 1 second, like the other two limits.
  ManagedVolumeApiClient floor("127.0.0.1", server_->port(), kUser, kPassword, "", false,
                               RestTimeouts{1, 1, 0});
  EXPECT_EQ(1, floor.GetClientOptions().call_timeout_sec);

  // Two bytes a second: neither the stall limit nor the low-speed check
  // ever fires on it.
  server_->SetTrickle(500);
  // Connect limit 5, stall limit 2 and call limit 3 seconds; the bytes keep arriving well within
  // the stall limit, so the call limit is the one to end it.
  ManagedVolumeApiClient slow("127.0.0.1", server_->port(), kUser, kPassword, "", false,
                              RestTimeouts{5, 2, 3});
  ManagedVolumeDetails d;
  const auto start = Clock::now();
  const ApiResult r = slow.GetMvDetails(kMv, &d);
  const auto elapsed = Clock::now() - start;
  server_->SetTrickle(0);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(std::string::npos, r.message().find("timed out")) << r.message();
  // The lower bound rules out an end at the 2-second stall limit; the upper one leaves 3 seconds
  // of slack over the deadline.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2500)) << r.message();
  EXPECT_LT(elapsed, std::chrono::seconds(6)) << r.message();
}

// Changes one thing at a time with checking on: the right CA and name, then another CA, then the
// right CA with a name that does not match. The last part turns checking off.
TEST_F(ApiClientTest, CertificateCheckingUsesTheConfiguredFileOnly) {
  const auto& tls = testing_kit::TlsFixture();
  const std::string name = "vlm-test-server.invalid";
  const std::string host_port = name + ":" + std::to_string(server_->port());
  // Names under .invalid do not resolve in DNS, so the client is told to use the loopback address
  // for this host and port. The setting is held outside the clients and is cleared again once the
  // calls by name are done.
  internal::SetResolveOverride(host_port, "127.0.0.1");
  ManagedVolumeDetails d;
  ManagedVolumeApiClient trusted(name, server_->port(), kUser, kPassword, tls.ca_cert, true);
  EXPECT_TRUE(trusted.GetMvDetails(kMv, &d).ok());
  EXPECT_TRUE(trusted.GetClientOptions().always_verify_peer);
  EXPECT_EQ(tls.ca_cert, trusted.GetClientOptions().ca_file);

  // Server and name are the same as before and only the CA file differs, so the refusal is due to
  // the issuer.
  ManagedVolumeApiClient rogue(name, server_->port(), kUser, kPassword, tls.rogue_ca_cert, true);
  ApiResult r = rogue.GetMvDetails(kMv, &d);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.message().empty());
  internal::SetResolveOverride("", "");

  // The name in the certificate does not match 127.0.0.1.
  ManagedVolumeApiClient mismatch("127.0.0.1", server_->port(), kUser, kPassword, tls.ca_cert,
                                  true);
  r = mismatch.GetMvDetails(kMv, &d);
  EXPECT_FALSE(r.ok());

  // Off: no certificate file is read, and one WARNING per run says so.
  internal::ResetVerificationWarning();
  const std::string before = backint::g_logger.AllLogs();
  // A CA file is given here although checking is off; the options must show an empty ca_file, and
  // a call through a copy of this client must succeed.
  ManagedVolumeApiClient off1("127.0.0.1", server_->port(), kUser, kPassword, tls.rogue_ca_cert,
                              false);
  ManagedVolumeApiClient off2("127.0.0.1", server_->port(), kUser, kPassword, "", false);
  ManagedVolumeApiClient copy(off1);
  EXPECT_TRUE(copy.GetMvDetails(kMv, &d).ok());
  EXPECT_EQ("", off1.GetClientOptions().ca_file);
  const std::string logs = backint::g_logger.AllLogs().substr(before.size());
  const std::string warning = "is not checked while credentials are sent";
  const size_t first = logs.find(warning);
  ASSERT_NE(std::string::npos, first);
  // Searching on from just behind the first hit finds nothing, so two clients and a copy share one
  // warning.
  EXPECT_EQ(std::string::npos, logs.find(warning, first + 1));
  EXPECT_NE(std::string::npos, logs.find("\tWARNING\t"));
}

// Needs no server: it calls the parser directly and checks that it takes exactly one whole JSON
// value of limited depth.
TEST(ApiClientJsonTest, ParsingIsBoundedAndWhole) {
  rapidjson::Document d;
  EXPECT_TRUE(ParseJsonBounded(" {\"a\":[1,{\"b\":null}]}\n", &d));
  EXPECT_TRUE(d.IsObject());
  // Nesting exactly at the limit passes, and one more pair of brackets around the same text fails.
  const std::string at_limit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJsonBounded(at_limit, &d));
  EXPECT_FALSE(ParseJsonBounded("[" + at_limit + "]", &d));
  // A million open brackets must end in a plain refusal; a recursive parser without a bound could
  // run out of stack on them.
  EXPECT_FALSE(ParseJsonBounded(std::string(1000000, '['), &d));
  // The explicit length of 5 keeps the zero byte and the second object in the string. Without it
  // the string would end after the first {} and parse.
  EXPECT_FALSE(ParseJsonBounded(std::string("{}\0{}", 5), &d));
  EXPECT_FALSE(ParseJsonBounded("", &d));
  // A failed parse leaves a null document, not the value of an earlier parse.
  EXPECT_TRUE(d.IsNull());
}

}  // namespace
}  // namespace sap
