// sap::SnapshotHandler and sap::Snapshot: the snapshots that keep managed
// volumes writable during a backint run, with one heartbeat thread per
// snapshot that renews the run's reference on the cluster.
//
// Contract:
//  - BeginSnapshots begins (or joins, by adding a reference to the snapshot
//    in flight) one snapshot per volume, in ascending volume id order, and
//    starts its heartbeat; the first volume that cannot begin stops it with
//    -1 and its id. EndSnapshots stops and joins every heartbeat, then
//    removes each reference and ends each snapshot that no reference holds
//    any more; 0 only when every snapshot ended.
//  - A snapshot without a reference id (uuidgen gave nothing) cannot begin.
//  - The heartbeat renews the reference every reference_expiry_minutes * 20
//    + 1 seconds, after a failure with the back-off of NextBackoff capped at
//    heartbeat_time_sec; it never gives up and stops within a second of
//    being told.
//  - Waiting for the snapshot's end gives up after reference_expiry_minutes
//    (ERROR line); End then reports -1.
//  - The destructor stops and joins the heartbeats still running and ends
//    the begun snapshots that EndSnapshots did not attempt.
//  - All waiting goes through a SnapshotClock (steady time and sleeps), so
//    tests run on virtual time. The heartbeat uses a client copy of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hana_backint_legacy/api_client.h"
#include "hana_backint_legacy/api_result.h"
#include "hana_backint_legacy/utils.h"
#include "hana_backint_legacy/thread.h"

namespace sap {

class SnapshotClock {
 public:
  virtual ~SnapshotClock() = default;
  // Steady time in microseconds.
  virtual int64_t NowMicros() = 0;
  virtual void SleepMicros(int64_t micros) = 0;
};

// The steady clock and real sleeps.
std::shared_ptr<SnapshotClock> RealSnapshotClock();

struct SnapshotSettings {
  int32_t heartbeat_time_sec = 30;
  int32_t reference_expiry_minutes = 10;
  int32_t begin_snapshot_retries = 100;
  int32_t max_begin_retry_delay_sec = 60;
  int32_t snapshot_status_polling_interval_sec = 10;
};

class Snapshot {
 public:
  // owner_id is already prefixed with the volume's role ("data_"/"log_").
  Snapshot(const std::shared_ptr<ManagedVolumeApiClient>& client, const backint::MVInfo& volume,
           const std::string& owner_id, const SnapshotSettings& settings,
           std::shared_ptr<SnapshotClock> clock);
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  int32_t Begin();
  bool TryBegin(int32_t attempt);
  bool JoinInflightSnapshot(const InflightSnapshot& inflight);
  int32_t EndIfNoReferences(const std::string& snapshot_id, const std::string& owner_id);
  // True when the snapshot ended or is no longer open under the owner id;
  // false after giving up.
  bool WaitForSnapshotEnd();
  int32_t End();
  void Heartbeat();
  void EndHeartbeat() { heartbeat_ended_ = true; }

  static bool IsEndingSnapshotError(const std::string& message);
  static bool IsMissingFieldError(const std::string& message);
  static bool IsNoInflightSnapshot(const ApiResult& result);

  const std::string& snapshot_id() const { return snapshot_id_; }
  const std::string& reference_id() const { return reference_id_; }
  const std::string& owner_id() const { return owner_id_; }
  bool begun() const { return begun_; }
  bool end_attempted() const { return end_attempted_; }

 private:
  std::string snapshot_id_;
  std::string reference_id_;
  std::string owner_id_;
  backint::MVInfo volume_;
  std::atomic<bool> heartbeat_ended_{false};
  std::shared_ptr<ManagedVolumeApiClient> client_;
  std::shared_ptr<ManagedVolumeApiClient> heartbeat_client_;
  SnapshotSettings settings_;
  int32_t end_attempts_ = 6;
  std::shared_ptr<SnapshotClock> clock_;
  bool begun_ = false;
  bool end_attempted_ = false;
};

class SnapshotHandler {
 public:
  SnapshotHandler(int32_t heartbeat_time_sec, int32_t reference_expiry_minutes,
                  int32_t begin_snapshot_retries, int32_t max_begin_retry_delay_sec,
                  int32_t snapshot_status_polling_interval_sec);
  SnapshotHandler(const SnapshotSettings& settings, std::shared_ptr<SnapshotClock> clock);
  ~SnapshotHandler();
  SnapshotHandler(const SnapshotHandler&) = delete;
  SnapshotHandler& operator=(const SnapshotHandler&) = delete;

  int32_t BeginSnapshots(const std::shared_ptr<ManagedVolumeApiClient>& client,
                         const std::set<backint::MVInfo>& volumes, const std::string& owner_id,
                         std::string* failed_volume, const std::string& user_id);
  int32_t EndSnapshots();

  const std::vector<std::unique_ptr<Snapshot>>& snapshots() const { return snapshots_; }

 private:
  void StopHeartbeats();

  std::vector<std::unique_ptr<Snapshot>> snapshots_;
  SnapshotSettings settings_;
  std::vector<std::unique_ptr<utils::Thread>> heartbeats_;
  std::shared_ptr<SnapshotClock> clock_;
};

}  // namespace sap
