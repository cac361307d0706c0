/*
 * Runs SnapshotHandler against an in-process TLS server that plays the cluster and records each
 * request. Beginning opens a snapshot per volume or joins the one in flight, holds it with a
 * reference and has a heartbeat thread renew that reference; ending removes the reference and ends
 * the snapshot if no other holder is left. Time is virtual and shared by the handler's threads, so
 * waits of minutes take moments and their lengths can be checked. Tests adjust settings_ before
 * calling Handler(), which passes them to the constructor, and then judge requests, server state,
 * log text and sleeps.
 */
#include "hana_backint_legacy/snapshot_handler.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hana_backint_legacy/backint_log.h"
#include "hana_backint_legacy/tests/fake_cluster/fake_cluster_server.h"
#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"

namespace sap {
namespace {

using legacy_test::Fault;
using legacy_test::FakeClusterServer;
using legacy_test::FakeVolume;
using legacy_test::RecordedRequest;

constexpr char kUser[] = "u";
// A distinctive text, because TearDown searches the whole log for it.
constexpr char kPassword[] = "snapshot-test-password";
// One second in microseconds, the unit of the clock.
constexpr int64_t kSecond = 1000000;

// Virtual steady time: sleeps advance it at once (and yield a little real
// time so that other threads keep pace).
class VirtualClock : public SnapshotClock {
 public:
  int64_t NowMicros() override { return now_.load(); }
  void SleepMicros(int64_t micros) override {
    // Sleeps of several threads add up instead of overlapping: two threads that each sleep one
    // second move the time by two. Exact intervals can therefore be expected just while a single
    // thread sleeps.
    now_ += micros;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps_.push_back(micros);
    }
    // Without this short real pause a heartbeat could run through hours of virtual time while
    // another thread waits for one reply.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  std::vector<int64_t> Sleeps() {
    // Returns a copy made under the lock, as a heartbeat may still be appending.
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  std::atomic<int64_t> now_{0};
  std::mutex mu_;
  std::vector<int64_t> sleeps_;
};

std::string MvPath(const std::string& id) { return "/api/internal/managed_volume/" + id; }

class SnapshotHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& tls = testing_kit::TlsFixture();
    ASSERT_TRUE(tls.ok) << tls.error;
    // The server has to be started before the client is made, since the client needs the port it
    // listens on.
    server_ = std::make_unique<FakeClusterServer>(tls.server_cert, tls.server_key, kUser,
                                                  kPassword);
    server_->SetVolume("ManagedVolume:::data", FakeVolume());
    server_->SetVolume("ManagedVolume:::log", FakeVolume());
    ASSERT_TRUE(server_->Start());
    client_ = std::make_shared<ManagedVolumeApiClient>("127.0.0.1", server_->port(), kUser,
                                                       kPassword, "", false);
    clock_ = std::make_shared<VirtualClock>();
    settings_.begin_snapshot_retries = 3;
  }

  void TearDown() override {
    // Checked after every test, so no path exercised here, failures included, may write the
    // password to the log.
    EXPECT_EQ(std::string::npos, backint::g_logger.AllLogs().find(kPassword));
  }

  // Type 0 is a data volume and type 1 a log volume; the type decides whether the owner id begins
  // with "data_" or "log_".
  static backint::MVInfo Volume(const std::string& id, int32_t type) {
    backint::MVInfo v;
    v.mv_id = id;
    v.mount_path = "/mnt/" + id;
    v.mv_type = type;
    return v;
  }

  std::unique_ptr<SnapshotHandler> Handler() {
    return std::make_unique<SnapshotHandler>(settings_, clock_);
  }

  // Requests as "METHOD path[?query]".
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& r : server_->Requests()) {
      out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    }
    return out;
  }

  // Matches a part of the path and leaves the query out, so an owner id cannot be counted with it.
  size_t Count(const std::string& method, const std::string& path_part) const {
    size_t n = 0;
    for (const auto& r : server_->Requests()) {
      if (r.method == method && r.path.find(path_part) != std::string::npos) ++n;
    }
    return n;
  }

  // The logger is shared by the whole process and keeps its text, so a test notes the length first
  // and looks at what was added after it.
  std::string LogsSince(size_t from) const { return backint::g_logger.AllLogs().substr(from); }

  // Handlers are locals of the tests, so they and their heartbeat threads are gone before these
  // members are destroyed.
  std::unique_ptr<FakeClusterServer> server_;
  std::shared_ptr<ManagedVolumeApiClient> client_;
  std::shared_ptr<VirtualClock> clock_;
  SnapshotSettings settings_;
};

TEST_F(SnapshotHandlerTest, BeginsWhenNothingIsInFlightAndEndsAsTheLastHolder) {
  auto handler = Handler();
  std::string failed;
  ASSERT_EQ(0, handler->BeginSnapshots(client_, {Volume("ManagedVolume:::data", 0)}, "b1",
                                       &failed, "user"));
  ASSERT_EQ(1u, handler->snapshots().size());
  const Snapshot& s = *handler->snapshots()[0];
  EXPECT_EQ("snapshot-1", s.snapshot_id());
  // The owner id is the volume's kind joined to the backup id, here "data_" and "b1".
  EXPECT_EQ("data_b1", s.owner_id());
  EXPECT_FALSE(s.reference_id().empty());
  // The reference id becomes part of a URL path and of a JSON body, so no blank or line feed may
  // be left in it.
  EXPECT_EQ(std::string::npos, s.reference_id().find_first_of(" \t\n"));
  // Request 0 is the query for a snapshot in flight; the begin follows it because there was none.
  const RecordedRequest begin = server_->Requests().at(1);
  EXPECT_EQ("POST", begin.method);
  EXPECT_EQ("owner_id=data_b1", begin.query);
  // The first reference travels in the body of the begin itself, so the snapshot is held from its
  // start. Ten minutes is the expiry when the settings leave it alone.
  EXPECT_EQ("{\"reference\":{\"ownerId\":\"data_b1\",\"refId\":\"" + s.reference_id() +
                "\",\"expiryDurationInMinutes\":10}}",
            begin.body);
  EXPECT_EQ(1, server_->Volume("ManagedVolume:::data").references.count(s.reference_id()));

  EXPECT_EQ(0, handler->EndSnapshots());
  const FakeVolume v = server_->Volume("ManagedVolume:::data");
  EXPECT_TRUE(v.inflight_snapshot_id.empty());
  EXPECT_EQ(1, v.snapshots_taken);
  const std::vector<std::string> lines = Lines();
  // The end is the last request, so the reference was deleted before it.
  EXPECT_EQ("POST " + MvPath("ManagedVolume:::data") + "/end_snapshot?owner_id=data_b1",
            lines.back());
  EXPECT_EQ(1u, Count("DELETE", "/reference/" + s.reference_id()));
}

TEST_F(SnapshotHandlerTest, JoinsOwnAndOtherSnapshotsInFlight) {
  struct Case {
    const char* name;
    std::string open_owner;
    bool other_reference;
  };
  // In the first case the open snapshot has the owner id this run would use and another holder; in
  // the second it belongs to another backup and has no reference left.
  for (const Case& c : {Case{"own", "data_b1", true}, Case{"other", "data_b0", false}}) {
    SCOPED_TRACE(c.name);
    FakeVolume v;
    v.inflight_snapshot_id = "open-1";
    v.inflight_owner_id = c.open_owner;
    if (c.other_reference) v.references["someone"] = {c.open_owner, 10};
    server_->SetVolume("ManagedVolume:::data", v);
    // Both cases use one server, so the requests of the first would otherwise count in the second.
    server_->ClearRequests();
    const size_t from = backint::g_logger.AllLogs().size();
    auto handler = Handler();
    std::string failed;
    ASSERT_EQ(0, handler->BeginSnapshots(client_, {Volume("ManagedVolume:::data", 0)}, "b1",
                                         &failed, "user"));
    const Snapshot& s = *handler->snapshots()[0];
    EXPECT_EQ("open-1", s.snapshot_id());
    // A joined snapshot keeps the owner id it was opened with, and the new reference is added
    // under that id too.
    EXPECT_EQ(c.open_owner, s.owner_id());
    EXPECT_EQ(0u, Count("POST", "/begin_snapshot"));
    const auto ref = server_->Volume("ManagedVolume:::data").references;
    ASSERT_EQ(1u, ref.count(s.reference_id()));
    EXPECT_EQ(c.open_owner, ref.at(s.reference_id()).owner_id);
    const bool differs = LogsSince(from).find("not equal to inflight snapshot owner id " +
                                              c.open_owner) != std::string::npos;
    // The log mentions a differing owner in the second case and stays silent in the first.
    EXPECT_EQ(c.open_owner != "data_b1", differs);

    if (c.other_reference) {
      // The other holder ends the snapshot while this run polls for it.
      std::atomic<int> polls{0};
      server_->SetOnRequest([&](const RecordedRequest& r) {
        // The third poll finds a fresh volume with nothing in flight, as if the other holder had
        // just ended the snapshot.
        if (r.path.find("/inflight_snapshot") != std::string::npos && ++polls == 3) {
          server_->SetVolume("ManagedVolume:::data", FakeVolume());
        }
      });
      EXPECT_EQ(0, handler->EndSnapshots());
      // The hook refers to polls, a local of this block, so it is removed before polls goes away.
      server_->SetOnRequest(nullptr);
      // Another reference was still there, so ending the snapshot was left to its holder.
      EXPECT_EQ(0u, Count("POST", "/end_snapshot"));
      EXPECT_GE(polls.load(), 3);
    } else {
      EXPECT_EQ(0, handler->EndSnapshots());
      // The end goes out under the other owner's id.
      EXPECT_EQ("POST " + MvPath("ManagedVolume:::data") + "/end_snapshot?owner_id=data_b0",
                Lines().back());
    }
  }
}

TEST_F(SnapshotHandlerTest, WaitsWhileTheSnapshotIsEnding) {
  // The last value of a fault is how many requests it hits: two queries are refused and the third
  // gets the true answer.
  server_->SetFault("GET", MvPath("ManagedVolume:::data") + "/inflight_snapshot",
                    Fault{409, "{\"message\":\"Managed volume is ending snapshot\"}", 2});
  const size_t from = backint::g_logger.AllLogs().size();
  auto handler = Handler();
  std::string failed;
  ASSERT_EQ(0, handler->BeginSnapshots(client_, {Volume("ManagedVolume:::data", 0)}, "b1",
                                       &failed, "user"));
  const std::vector<std::string> lines = Lines();
  // Three queries and the begin make at least four requests; heartbeats may add more.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ("GET " + MvPath("ManagedVolume:::data") + "/inflight_snapshot", lines[0]);
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_EQ(lines[0], lines[2]);
  EXPECT_EQ("POST " + MvPath("ManagedVolume:::data") + "/begin_snapshot?owner_id=data_b1",
            lines[3]);
  const std::string logs = LogsSince(from);
  const std::string waiting = "Waiting for MV snapshot to end";
  // Looks for a second occurrence. If there is no first one, npos + 1 wraps to 0, the search
  // starts over and fails again, so the check cannot pass by mistake.
  EXPECT_NE(std::string::npos, logs.find(waiting, logs.find(waiting) + 1));
  const std::vector<int64_t> sleeps = clock_->Sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  // The two waits stand at the front of the list, 5 and then 10 seconds, because they come before
  // any heartbeat step.
  EXPECT_EQ(5 * kSecond, sleeps[0]);
  EXPECT_EQ(10 * kSecond, sleeps[1]);
  EXPECT_EQ(0, handler->EndSnapshots());
}

TEST_F(SnapshotHandlerTest, FailedJoinChecksReferencesUnlessTheSnapshotIsEnding) {
  for (bool ending : {true, false}) {
    SCOPED_TRACE(ending);
    FakeVolume v;
    v.inflight_snapshot_id = "open-2";
    v.inflight_owner_id = "data_x";
    server_->SetVolume("ManagedVolume:::data", v);
    server_->ClearRequests();
    const std::string body = ending ? "{\"message\":\"MV is ending snapshot\"}"
                                    : "{\"message\":\"reference refused\"}";
    // A single try, so that the refused join is final and is not repeated after the fault is used
    // up.
    settings_.begin_snapshot_retries = 1;
    auto handler = Handler();
    // The reference id is made with the snapshot: refuse the first PUT,
    // whatever its path.
    std::atomic<bool> first_put{true};
    server_->SetOnRequest([&](const RecordedRequest& r) {
      // exchange returns the old value, so exactly one PUT sets the fault, even if requests arrive
      // on several threads. The hook runs early enough for the fault to hit that same request.
      if (r.method == "PUT" && first_put.exchange(false)) {
        server_->SetFault("PUT", r.path, Fault{409, body, 1});
      }
    });
    std::string failed;
    EXPECT_EQ(-1, handler->BeginSnapshots(client_, {Volume("ManagedVolume:::data", 0)}, "b1",
                                          &failed, "user"));
    server_->SetOnRequest(nullptr);
    EXPECT_EQ("ManagedVolume:::data", failed);
    // A snapshot that is already ending needs no care. In the other case the references are
    // listed, to learn whether anybody still holds the snapshot.
    EXPECT_EQ(ending ? 0u : 1u, Count("GET", "/snapshot/open-2/reference"));
    // No reference remained: the orphaned snapshot was ended.
    EXPECT_EQ(ending ? 0u : 1u, Count("POST", "/end_snapshot"));
  }
}

TEST_F(SnapshotHandlerTest, ReferenceThatCannotBeRemovedFailsTheEnd) {
  auto handler = Handler();
  std::string failed;
  ASSERT_EQ(0, handler->BeginSnapshots(client_, {Volume("ManagedVolume:::data", 0)}, "b1",
                                       &failed, "user"));
  const Snapshot& s = *handler->snapshots()[0];
  // The path contains the reference id, so the fault can be set only once the snapshot has begun.
  // A count of -1 makes it permanent.
  server_->SetFault("DELETE",
                    MvPath("ManagedVolume:::data") + "/snapshot/snapshot-1/reference/" +
                        s.reference_id(),
                    Fault{500, "{\"message\":\"busy\"}", -1});
  const size_t sleeps_before = clock_->Sleeps().size();
  const size_t from = backint::g_logger.AllLogs().size();
  EXPECT_EQ(-1, handler->EndSnapshots());
  EXPECT_EQ(6u, Count("DELETE", "/reference/"));
  EXPECT_NE(std::string::npos, LogsSince(from).find("Failed to remove reference " +
                                                    s.reference_id()));
  EXPECT_NE(std::string::npos, LogsSince(from).find("Unable to end snapshot id :snapshot-1"));
  // The snapshot is not ended while its reference may still exist.
  EXPECT_EQ(0u, Count("POST", "/end_snapshot"));
  // Pauses of 1, 2, 4, 8 and 10 seconds between the six attempts, after the
  // heartbeat's last one-second steps.
  const std::vector<int64_t> sleeps = clock_->Sleeps();
  ASSERT_GE(sleeps.size(), sleeps_before + 5);
  // The pause doubles up to a limit of ten seconds, which replaces the 16 that would come fifth.
  // No pause follows the sixth failure, so the last five sleeps are exactly these.
  EXPECT_EQ((std::vector<int64_t>{kSecond, 2 * kSecond, 4 * kSecond, 8 * kSecond, 10 * kSecond}),
            std::vector<int64_t>(sleeps.end() - 5, sleeps.end()));
}

TEST_F(SnapshotHandlerTest, WaitingForAnotherHolderGivesUpAfterTheExpiry) {
  settings_.reference_expiry_minutes = 1;
  FakeVolume v;
  v.inflight_snapshot_id = "open-3";
  v.inflight_owner_id = "data_b1";
  // This reference is never removed, so the wait can end only by giving up.
  v.references["other"] = {"data_b1", 1};
  server_->SetVolume("ManagedVolume:::data", v);
  auto handler = Handler();
  std::string failed;
  ASSERT_EQ(0, handler->BeginSnapshots(client_, {Volume("ManagedVolume:::data", 0)}, "b1",
                                       &failed, "user"));
  const size_t from = backint::g_logger.AllLogs().size();
  const int64_t start = clock_->NowMicros();
  EXPECT_EQ(-1, handler->EndSnapshots());
  const int64_t waited = clock_->NowMicros() - start;
  // The wait lasts at least the one minute of the expiry. The upper bound leaves room for the last
  // polling pause and for other sleeps that move the shared clock.
  EXPECT_GE(waited, 60 * kSecond);
  EXPECT_LE(waited, 80 * kSecond);
  const std::string logs = LogsSince(from);
  EXPECT_NE(std::string::npos, logs.find("Gave up waiting for snapshot open-3"));
  EXPECT_NE(std::string::npos, logs.find("\tERROR\t"));
  // Giving up is logged as an error and must not read like a successful end.
  EXPECT_EQ(std::string::npos, logs.find("End snapshot succeeded"));
}

TEST_F(SnapshotHandlerTest, HeartbeatRenewsAtItsIntervalAndBacksOffAfterFailures) {
  std::mutex mu;
  std::vector<int64_t> renewals;
  // The third and fourth renewals fail; the fifth succeeds.
  server_->SetOnRequest([&](const RecordedRequest& r) {
    // With nothing in flight the first reference is made by the begin, a POST, so each PUT here is
    // a renewal.
    if (r.method == "PUT") {
      std::lock_guard<std::mutex> lock(mu);
      renewals.push_back(clock_->NowMicros());
      // Set while the third renewal is being handled, the fault hits that one and the fourth.
      if (renewals.size() == 3) {
        server_->SetFault("PUT", r.path, Fault{503, "{\"message\":\"unavailable\"}", 2});
      }
    }
  });
  auto handler = Handler();
  std::string failed;
  const int64_t begun_at = clock_->NowMicros();
  ASSERT_EQ(0, handler->BeginSnapshots(client_, {Volume("ManagedVolume:::data", 0)}, "b1",
                                       &failed, "user"));
  // Waits in real time, up to 3000 times 10 ms or 30 seconds. The test thread does not touch the
  // virtual clock, so the heartbeat alone moves it and the intervals come out exact.
  auto wait_for = [&](size_t n) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (renewals.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(wait_for(6));
  EXPECT_EQ(0, handler->EndSnapshots());
  server_->SetOnRequest(nullptr);
  std::vector<int64_t> r;
  {
    std::lock_guard<std::mutex> lock(mu);
    r = renewals;
  }
  // Counted from the begin, renewals come at 201, 402 and 603 seconds. The last of these fails, a
  // retry 3 or 4 seconds later fails too, and the next one, 5 to 31 seconds on, succeeds.
  ASSERT_GE(r.size(), 6u);
  // 10 minutes of expiry: a renewal every 201 seconds.
  EXPECT_EQ(201 * kSecond, r[0] - begun_at);
  EXPECT_EQ(201 * kSecond, r[1] - r[0]);
  EXPECT_EQ(201 * kSecond, r[2] - r[1]);  // this one fails
  const int64_t first_retry = r[3] - r[2];
  EXPECT_TRUE(first_retry == 3 * kSecond || first_retry == 4 * kSecond) << first_retry;
  const int64_t second_retry = r[4] - r[3];  // after the second failure
  EXPECT_GE(second_retry, 5 * kSecond);
  EXPECT_LE(second_retry, 31 * kSecond);
  // One success brings the full interval back.
  EXPECT_EQ(201 * kSecond, r[5] - r[4]);
}

TEST_F(SnapshotHandlerTest, TwoVolumesGetTwoHeartbeatsAndEmptySetsDoNothing) {
  {
    auto handler = Handler();
    std::string failed;
    const size_t from = backint::g_logger.AllLogs().size();
    // An empty set succeeds and goes through the same logged steps, but sends no request.
    EXPECT_EQ(0, handler->BeginSnapshots(client_, {}, "b1", &failed, "user"));
    EXPECT_EQ(0, handler->EndSnapshots());
    const std::string logs = LogsSince(from);
    for (const char* line : {"Start snapshots", "Snapshots = 0", "Ending snapshots",
                             "heartbeat end init", "Heartbeat thread ended"}) {
      EXPECT_NE(std::string::npos, logs.find(line)) << line;
    }
    EXPECT_TRUE(server_->Requests().empty());
  }
  auto handler = Handler();
  std::string failed;
  // The log volume is passed first, yet the handler puts the data volume first, as the owner ids
  // below show.
  ASSERT_EQ(0, handler->BeginSnapshots(
                   client_, {Volume("ManagedVolume:::log", 1), Volume("ManagedVolume:::data", 0)},
                   "b2", &failed, "user"));
  ASSERT_EQ(2u, handler->snapshots().size());
  EXPECT_EQ("data_b2", handler->snapshots()[0]->owner_id());
  EXPECT_EQ("log_b2", handler->snapshots()[1]->owner_id());
  EXPECT_NE(handler->snapshots()[0]->reference_id(), handler->snapshots()[1]->reference_id());
  // Ending stops the heartbeats, so the test first waits until each volume has had a renewal. The
  // slash after the volume name limits the match to paths below that volume.
  for (int i = 0; i < 3000 && (Count("PUT", "ManagedVolume:::data/") == 0 ||
                               Count("PUT", "ManagedVolume:::log/") == 0);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(Count("PUT", "ManagedVolume:::data/"), 1u);
  EXPECT_GE(Count("PUT", "ManagedVolume:::log/"), 1u);
  EXPECT_EQ(0, handler->EndSnapshots());
  EXPECT_EQ(1, server_->Volume("ManagedVolume:::data").snapshots_taken);
  EXPECT_EQ(1, server_->Volume("ManagedVolume:::log").snapshots_taken);
}

TEST_F(SnapshotHandlerTest, DestructorStopsHeartbeatsAndEndsSnapshotsLeftOpen) {
  settings_.begin_snapshot_retries = 1;
  // The data volume begins first and succeeds; the log volume then fails for good.
  server_->SetFault("POST", MvPath("ManagedVolume:::log") + "/begin_snapshot",
                    Fault{500, "{\"message\":\"refused\"}", -1});
  {
    auto handler = Handler();
    std::string failed;
    EXPECT_EQ(-1, handler->BeginSnapshots(
                      client_, {Volume("ManagedVolume:::data", 0), Volume("ManagedVolume:::log", 1)},
                      "b3", &failed, "user"));
    EXPECT_EQ("ManagedVolume:::log", failed);
    EXPECT_EQ(2u, handler->snapshots().size());
    // A failed begin does not undo the volumes already begun: the data snapshot is still open when
    // the block ends, and the destructor has to close it.
    EXPECT_FALSE(server_->Volume("ManagedVolume:::data").inflight_snapshot_id.empty());
  }
  EXPECT_TRUE(server_->Volume("ManagedVolume:::data").inflight_snapshot_id.empty());
  EXPECT_EQ(1, server_->Volume("ManagedVolume:::data").snapshots_taken);
  EXPECT_EQ(1u, Count("DELETE", "ManagedVolume:::data/"));
  // The log snapshot is in the list as well but never got a reference, so there is nothing to
  // delete for it.
  EXPECT_EQ(0u, Count("DELETE", "ManagedVolume:::log/"));
}

TEST_F(SnapshotHandlerTest, EmptyReferenceIdFailsTheBegin) {
  testing_kit::TempDir empty_path;
  const char* old = getenv("PATH");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  auto handler = Handler();
  std::string failed;
  const size_t from = backint::g_logger.AllLogs().size();
  setenv("PATH", empty_path.path().c_str(), 1);  // no uuidgen to be found
  const int32_t rc = handler->BeginSnapshots(client_, {Volume("ManagedVolume:::data", 0)}, "b1",
                                             &failed, "user");
  // PATH belongs to the whole process, so it is put back before any check.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(-1, rc);
  EXPECT_EQ("ManagedVolume:::data", failed);
  EXPECT_NE(std::string::npos, LogsSince(from).find("No reference id for the snapshot"));
  // The reference id is made before the cluster is contacted, so this failure leaves nothing there
  // to clean up.
  EXPECT_TRUE(server_->Requests().empty());
}

}  // namespace
}  // namespace sap
