/*
 * Holds one reference per managed volume on the snapshot that keeps it writable, and gives it back
 * at the end. A SnapshotHandler creates a Snapshot for a volume, calls Begin, and then starts a
 * thread on that object's Heartbeat. The thread reads snapshot_id_, reference_id_ and owner_id_
 * without a lock, so they must stay unchanged from a successful Begin until the thread is joined.
 * Ending therefore raises the stop flags, joins the threads, and then calls End, which deletes the
 * reference and polls until the snapshot is done with. API failures come back as results, and the
 * retry loops turn them into waits on the shared clock.
 */
#include "hana_backint_legacy/snapshot_handler.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "hana_backint_legacy/backint_log.h"
#include "hana_backint_legacy/exec_util.h"
#include "hana_backint_legacy/utils.h"
#include "hana_backint_legacy/time_util.h"
#include "platform/os.h"
#include "utils/stringutils.h"

namespace sap {
namespace {

constexpr int64_t kMicrosPerSecond = 1000000;

// Built on steady_clock because WaitForSnapshotEnd subtracts two readings; a change of the wall
// time must not shorten or stretch that wait.
class SteadyClock : public SnapshotClock {
 public:
  int64_t NowMicros() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void SleepMicros(int64_t micros) override {
    if (micros > 0) std::this_thread::sleep_for(std::chrono::microseconds(micros));
  }
};

bool Contains(const std::string& text, const char* phrase) {
  return text.find(phrase) != std::string::npos;
}

}  // namespace

std::shared_ptr<SnapshotClock> RealSnapshotClock() { return std::make_shared<SteadyClock>(); }

// The reference id is made once per object, so all retries of Begin, the renewals and the final
// removal name the same reference. Construction runs an external command and can take noticeable
// time.
Snapshot::Snapshot(const std::shared_ptr<ManagedVolumeApiClient>& client,
                   const backint::MVInfo& volume, const std::string& owner_id,
                   const SnapshotSettings& settings, std::shared_ptr<SnapshotClock> clock)
    : owner_id_(owner_id),
      volume_(volume),
      client_(std::make_shared<ManagedVolumeApiClient>(*client)),
      heartbeat_client_(std::make_shared<ManagedVolumeApiClient>(*client)),
      settings_(settings),
      clock_(std::move(clock)) {
  std::string out;
  utils::RunCommand(os_uuidgen_cmd(), &out);
  // uuidgen ends its output with a newline, which must not become part of the id sent to the API.
  // If nothing is left after this, Begin refuses to start.
  utils::StripWhitespace(&out);
  reference_id_ = out;
}

// The three classifiers match fixed, case-sensitive phrases in the API's message text. A changed
// wording there silently changes which branch TryBegin and WaitForSnapshotEnd take.
bool Snapshot::IsEndingSnapshotError(const std::string& message) {
  return Contains(message, "ending snapshot");
}

bool Snapshot::IsMissingFieldError(const std::string& message) {
  return Contains(message, "missing field");
}

bool Snapshot::IsNoInflightSnapshot(const ApiResult& result) {
  return !result.ok() && Contains(result.message(), "No inflight snapshot");
}

int32_t Snapshot::Begin() {
  if (reference_id_.empty()) {
    BACKINT_LOG(ERROR) << "No reference id for the snapshot of MV:" << volume_.mv_id
                       << "; uuidgen gave no output";
    return -1;
  }
  // TryBegin answers false for "try again", whatever the reason, so a permanent error also uses up
  // the configured retries before -1 is returned. Delays are in microseconds and computed in 64
  // bits: 60 s is 60000000, and anything above 2147 s would not fit in 32.
  const bool ok = utils::RetryWithBackoff(
      [this](int attempt) { return TryBegin(attempt); }, settings_.begin_snapshot_retries,
      5 * kMicrosPerSecond,
      static_cast<int64_t>(settings_.max_begin_retry_delay_sec) * kMicrosPerSecond, 2.0,
      [this](int64_t us) { clock_->SleepMicros(us); });
  if (ok) {
    // The destructor ends a leftover snapshot only if this flag is set, so it must stay false
    // until a reference is really held.
    begun_ = true;
    BACKINT_LOG(INFO) << "started snapshot for mv id=" << volume_.mv_id << ", owner=" << owner_id_
                      << ", snapshot_id" << snapshot_id_;
    return 0;
  }
  BACKINT_LOG(ERROR) << "Timed out waiting for the current MV snapshot to end. Could be caused "
                        "due to overlapping backups triggered for the same DB."
                     << " Retries:" << settings_.begin_snapshot_retries
                     << ". MV:" << volume_.mv_id;
  return -1;
}

// Makes one attempt: join the snapshot in flight if the lookup finds one, wait if the old one is
// still closing, otherwise begin a new one. The lookup comes first because an open snapshot is
// shared through a reference rather than begun again.
bool Snapshot::TryBegin(int32_t attempt) {
  BACKINT_LOG(INFO) << "Begin attempt:" << attempt << " for MV: " << volume_.mv_id;
  InflightSnapshot inflight;
  ApiResult r = client_->GetInflightSnapshotDetails(volume_.mv_id, &inflight);
  if (r.ok()) {
    BACKINT_LOG(INFO) << "MV is already writable: " << volume_.mv_id;
    return JoinInflightSnapshot(inflight);
  }
  BACKINT_LOG(INFO) << "No inflight snapshot. Response: " << r.message()
                    << " for MV: " << volume_.mv_id;
  // Both messages are taken as a snapshot on its way out. Returning false leaves the waiting to
  // the back-off in Begin instead of sending a begin request now.
  if (IsEndingSnapshotError(r.message()) || IsMissingFieldError(r.message())) {
    BACKINT_LOG(WARNING) << "Waiting for MV snapshot to end";
    return false;
  }
  InflightSnapshot begun;
  r = client_->BeginSnapshot(volume_.mv_id, owner_id_, reference_id_,
                             settings_.reference_expiry_minutes, &begun);
  if (!r.ok()) {
    BACKINT_LOG(ERROR) << "Unable to make MV writable. Error: " << r.message();
    return false;
  }
  BACKINT_LOG(INFO) << "Changed MV to writable: " << volume_.mv_id;
  snapshot_id_ = begun.first;
  return true;
}

// Adds this run's reference to a snapshot that is already open, possibly under another owner. A
// different owner is logged but is no obstacle; the request is simply made under the open owner's
// id.
bool Snapshot::JoinInflightSnapshot(const InflightSnapshot& inflight) {
  const std::string& open_id = inflight.first;
  const std::string& open_owner = inflight.second;
  if (open_owner != owner_id_) {
    BACKINT_LOG(INFO) << "MV:" << volume_.mv_id << " Current owner id " << owner_id_
                      << " not equal to inflight snapshot owner id " << open_owner;
  }
  snapshot_id_ = open_id;
  ApiResult r = client_->AddReference(volume_.mv_id, snapshot_id_, reference_id_, open_owner,
                                      settings_.reference_expiry_minutes);
  if (r.ok()) {
    BACKINT_LOG(INFO) << "Added reference " << reference_id_;
    // Adopted only after success. Heartbeat renews under this id, and WaitForSnapshotEnd compares
    // it with the owner in flight; with the old id it would take the joined snapshot for a foreign
    // one and return at once. After a failure the run's own id is kept for a later BeginSnapshot.
    owner_id_ = open_owner;
    return true;
  }
  BACKINT_LOG(ERROR) << "Adding reference failed due to " << r.message() << ". Retrying...";
  // An open snapshot that accepts no reference would block each further attempt, so it is ended if
  // nobody holds it. The result is not needed, since Begin retries either way. One that is already
  // ending just needs time.
  if (!IsEndingSnapshotError(r.message())) EndIfNoReferences(open_id, open_owner);
  return false;
}

// Returns 0 both when the snapshot was ended and when references still hold it, and -1 when either
// API call fails. The owner is a parameter because JoinInflightSnapshot calls this before it has
// adopted the open owner's id.
int32_t Snapshot::EndIfNoReferences(const std::string& snapshot_id, const std::string& owner_id) {
  std::vector<SnapshotReference> refs;
  int32_t added = 0;
  ApiResult r = client_->GetInflightSnapshotReferences(volume_.mv_id, snapshot_id, &refs, &added);
  if (!r.ok()) {
    BACKINT_LOG(WARNING) << "Getting snapshot details failed: " << r.message();
    return -1;
  }
  if (!refs.empty()) return 0;
  BACKINT_LOG(INFO) << "Calling end snapshot " << " for snapshot id " << snapshot_id;
  std::string taken;
  r = client_->EndSnapshot(volume_.mv_id, owner_id, &taken);
  if (!r.ok()) {
    BACKINT_LOG(WARNING) << "End Snapshot failed due to " << r.message();
    return -1;
  }
  return 0;
}

bool Snapshot::WaitForSnapshotEnd() {
  const int64_t start = clock_->NowMicros();
  // With the default expiry of 10 minutes this is 10 * 60 * 1000000 = 600000000 microseconds.
  const int64_t limit =
      static_cast<int64_t>(settings_.reference_expiry_minutes) * 60 * kMicrosPerSecond;
  std::vector<SnapshotReference> refs;
  int32_t added = 0;
  ApiResult r = client_->GetInflightSnapshotReferences(volume_.mv_id, snapshot_id_, &refs, &added);
  // Decided once, before polling: if others hold references now, this run never sends the end
  // request and just waits for them. A failed lookup counts as permission to try, because
  // EndIfNoReferences checks the references again itself.
  const bool may_end = !r.ok() || refs.empty();
  while (true) {
    InflightSnapshot inflight;
    r = client_->GetInflightSnapshotDetails(volume_.mv_id, &inflight);
    if (IsNoInflightSnapshot(r) || inflight.second != owner_id_) return true;
    if (may_end && EndIfNoReferences(snapshot_id_, owner_id_) == 0) return true;
    // Tested after the lookup, so the state is polled at least once even with a limit of 0. The
    // wait can overrun the limit by about one polling interval plus the time of the calls.
    if (clock_->NowMicros() - start >= limit) {
      BACKINT_LOG(ERROR) << "Gave up waiting for snapshot " << snapshot_id_ << " of MV:"
                         << volume_.mv_id << " to end after "
                         << settings_.reference_expiry_minutes << " minutes";
      return false;
    }
    clock_->SleepMicros(static_cast<int64_t>(settings_.snapshot_status_polling_interval_sec) *
                        kMicrosPerSecond);
  }
}

int32_t Snapshot::End() {
  // Set before the first call, so a failed End is not repeated by the destructor.
  end_attempted_ = true;
  const bool removed = utils::RetryWithBackoff(
      [this](int) {
        ApiResult r = client_->DeleteReference(volume_.mv_id, snapshot_id_, reference_id_);
        if (!r.ok()) {
          BACKINT_LOG(WARNING) << "Removing reference failed for snapshot_id " << snapshot_id_
                               << " due to " << r.message();
          return false;
        }
        BACKINT_LOG(INFO) << "Deleted snapshot reference " << reference_id_;
        return true;
      },
      end_attempts_, kMicrosPerSecond, 10 * kMicrosPerSecond, 2.0,
      [this](int64_t us) { clock_->SleepMicros(us); });
  if (!removed) {
    BACKINT_LOG(ERROR) << "Failed to remove reference " << reference_id_;
    return -1;
  }
  // The own reference must be gone first: while it exists the reference list is not empty, and the
  // snapshot would not be ended from here.
  if (!WaitForSnapshotEnd()) return -1;
  BACKINT_LOG(INFO) << "End snapshot succeeded for snapshot id" << snapshot_id_;
  return 0;
}

void Snapshot::Heartbeat() {
  try {
    // A third of the expiry, in seconds: 10 minutes are 600 s and give a period of 200, which
    // leaves time to retry a failed renewal before the reference expires.
    const int64_t period = static_cast<int64_t>(settings_.reference_expiry_minutes) * 20;
    int32_t backoff = 1;
    int64_t wait = period;
    int64_t counter = 0;
    while (!heartbeat_ended_) {
      bool stop = false;
      // Waits in steps of one second so that the stop flag is seen soon. The call comes after wait
      // + 1 sleeps: with wait 2, the first two sleeps raise counter to 1 and 2, and the third
      // finds it no longer below wait.
      while (true) {
        clock_->SleepMicros(kMicrosPerSecond);
        if (heartbeat_ended_) {
          BACKINT_LOG(INFO) << "Heartbeat already ended";
          stop = true;
          break;
        }
        if (counter < wait) {
          ++counter;
          continue;
        }
        break;
      }
      if (stop) break;
      BACKINT_LOG(INFO) << "Calling Add reference from heartbeat after time: " << wait;
      ApiResult r = heartbeat_client_->AddReference(volume_.mv_id, snapshot_id_, reference_id_,
                                                    owner_id_, settings_.reference_expiry_minutes);
      if (r.ok()) {
        BACKINT_LOG(INFO) << "Add snapshot reference call through heartbeat succeeded.";
        backoff = 1;
        wait = period;
      } else {
        BACKINT_LOG(WARNING) << "Add reference API call failed in heartbeat thread due to "
                             << r.message();
        // After a failure the next try follows the back-off instead of the long period; a success
        // resets both values.
        backoff = utils::NextBackoff(backoff, settings_.heartbeat_time_sec);
        wait = backoff;
      }
      counter = 0;
    }
    BACKINT_LOG(INFO) << "Ended heartbeat";
  } catch (const std::exception& e) {
    BACKINT_LOG(ERROR) << "Heartbeat of MV:" << volume_.mv_id << " stopped: " << e.what();
  }
}

SnapshotHandler::SnapshotHandler(int32_t heartbeat_time_sec, int32_t reference_expiry_minutes,
                                 int32_t begin_snapshot_retries,
                                 int32_t max_begin_retry_delay_sec,
                                 int32_t snapshot_status_polling_interval_sec)
    : SnapshotHandler(SnapshotSettings{heartbeat_time_sec, reference_expiry_minutes,
                                       begin_snapshot_retries, max_begin_retry_delay_sec,
                                       snapshot_status_polling_interval_sec},
                      RealSnapshotClock()) {}

SnapshotHandler::SnapshotHandler(const SnapshotSettings& settings,
                                 std::shared_ptr<SnapshotClock> clock)
    : settings_(settings), clock_(std::move(clock)) {}

// Threads are joined first because they use raw pointers to the snapshots. End can block here for
// its retries and for the whole wait limit, and its result is dropped.
SnapshotHandler::~SnapshotHandler() {
  StopHeartbeats();
  for (auto& s : snapshots_) {
    if (s->begun() && !s->end_attempted()) {
      BACKINT_LOG(INFO) << "Ending snapshot " << s->snapshot_id() << " left open by the run";
      s->End();
    }
  }
}

void SnapshotHandler::StopHeartbeats() {
  // All flags are raised before the first join, so the threads wind down in the same second rather
  // than one after another. Clearing the list afterwards makes a second call find nothing to join.
  for (auto& s : snapshots_) s->EndHeartbeat();
  for (auto& t : heartbeats_) {
    if (t->Joinable()) {
      t->Join();
    } else {
      BACKINT_LOG(WARNING) << "Unable to join beat";
    }
  }
  heartbeats_.clear();
}

int32_t SnapshotHandler::BeginSnapshots(const std::shared_ptr<ManagedVolumeApiClient>& client,
                                        const std::set<backint::MVInfo>& volumes,
                                        const std::string& owner_id, std::string* failed_volume,
                                        const std::string& /*user_id*/) {
  BACKINT_LOG(INFO) << "Start snapshots";
  for (const auto& volume : volumes) {
    // Type 1 gives the "log" prefix and any other value "data": owner_id "X" becomes "log_X" or
    // "data_X".
    const std::string owner = std::string(volume.mv_type == 1 ? "log" : "data") + "_" + owner_id;
    snapshots_.push_back(std::make_unique<Snapshot>(client, volume, owner, settings_, clock_));
    // Stays valid while the vector grows, because the vector holds unique_ptrs and the Snapshot
    // itself does not move.
    Snapshot* s = snapshots_.back().get();
    const int32_t rc = s->Begin();
    if (rc != 0) {
      *failed_volume = volume.mv_id;
      // Volumes begun earlier keep their snapshots and heartbeats; the caller releases them
      // through EndSnapshots or the destructor.
      return rc;
    }
    BACKINT_LOG(INFO) << "Spawning heartbeat thread";
    heartbeats_.push_back(std::make_unique<utils::Thread>([s] { s->Heartbeat(); }));
  }
  BACKINT_LOG(INFO) << "Snapshots = " << snapshots_.size();
  return 0;
}

int32_t SnapshotHandler::EndSnapshots() {
  BACKINT_LOG(INFO) << "Ending snapshots";
  for (auto& s : snapshots_) s->EndHeartbeat();
  BACKINT_LOG(INFO) << "heartbeat end init";
  // Must finish before the first End: a heartbeat still running could add the reference again
  // right after it was deleted.
  StopHeartbeats();
  BACKINT_LOG(INFO) << "Heartbeat thread ended";
  int32_t result = 0;
  for (auto& s : snapshots_) {
    // A failure does not stop the loop, so the remaining volumes still get their references
    // removed; result keeps the last non-zero code.
    const int32_t rc = s->End();
    if (rc != 0) {
      BACKINT_LOG(INFO) << "Unable to end snapshot id :" << s->snapshot_id();
      result = rc;
    }
  }
  return result;
}

}  // namespace sap
