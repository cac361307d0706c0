// watcher::Watcher: the recovery watcher thread of host_agent.
//
// Start starts one thread (a second Start while it runs does nothing; with
// flag enable_recovery_watcher off it starts none); Stop, and the destructor,
// wake and join it (a second Stop does nothing). The thread picks its
// operation set once: a VMware guest is one where "vmtoolsd --version" (the
// tool found in a system bin directory, run without a shell) exits 0; on any
// other host, one without the tool included, the set does nothing. Each
// poll cycle, under the watcher's mutex, reads at most one recovery command
// from the guest-information channel, carries it out and writes its status
// record (esx_operations.h); Stop waits for a running cycle. Between two
// cycles it waits flag watcher_poll_intervals_msec milliseconds (read before
// every wait; 0 or less: no wait) on a condition variable, so Stop never
// waits out the interval.
//
// Recovery commands arrive through a guest variable that nothing
// authenticates and run as root: hosts that do not use the recovery road
// turn the watcher off with enable_recovery_watcher.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <gflags/gflags.h>

#include "vxa/watcher/esx_operations.h"

DECLARE_int32(watcher_poll_intervals_msec);
DECLARE_bool(enable_recovery_watcher);

namespace watcher {

// The command whose success marks a VMware guest.
constexpr char kEsxCmd[] = "vmtoolsd --version";

// Platform codes.
constexpr int64_t kPlatformEsx = 0;
constexpr int64_t kPlatformOther = 2;

class Watcher {
 public:
  // Logs "Script Dir: ", "Trusted Cert Filename: " and "Config Dir: " with
  // the three values at INFO; starts nothing.
  Watcher(const std::string& script_dir, const std::string& trusted_cert,
          const std::string& conf_dir, bool windows);
  // As above with the VMware set over guest_ops, taken without running the
  // detection command (tests).
  Watcher(const std::string& script_dir, const std::string& trusted_cert,
          const std::string& conf_dir, bool windows, std::shared_ptr<GuestOps> guest_ops);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // "Watcher Started" at ERROR when it starts the thread.
  void Start();
  // "Watcher Stopped" at ERROR after joining a running thread.
  void Stop();
  bool IsRunning();

  // The platform code of this host (runs kEsxCmd without a shell).
  int64_t DetectPlatform();
  // One read of the channel: a valid event, or null (nothing to do, or an
  // invalid command, which has been answered already).
  EventPtr FetchEvent();
  // Cycles run so far (for tests).
  uint64_t cycles();
  // One poll cycle on the calling thread, as the watcher thread runs it:
  // the operation set chosen (once), then, under the mutex, one fetch and
  // execution (tests; on a watcher whose thread is not running).
  void PollOnce();

 private:
  void ThreadBody();
  void Setup();
  void FetchAndExecuteEvent();

  const std::string script_dir_;
  const std::string trusted_cert_;
  const std::string conf_dir_;
  const bool windows_;
  const bool esx_without_detection_;
  std::unordered_map<int64_t, std::shared_ptr<HostOperations>> ops_by_platform_;
  std::shared_ptr<HostOperations> host_ops_;

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool running_ = false;
  bool stop_requested_ = false;
  uint64_t cycles_ = 0;
};

}  // namespace watcher
