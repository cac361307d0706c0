// Start, stop and the body of the watcher thread.
#include <chrono>
#include <thread>

#include "utils/log.h"
#include "vxa/watcher/watcher.h"

DEFINE_int32(watcher_poll_intervals_msec, 30000,
             "Internal in seconds in which the watcher polls for events");
DEFINE_bool(enable_recovery_watcher, true,
            "Run the recovery watcher, which carries out recovery commands posted in the VMware "
            "guest-information channel as root");

namespace watcher {

void Watcher::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return;
  if (!FLAGS_enable_recovery_watcher) {
    CLOG(ERROR) << "Recovery watcher is turned off (enable_recovery_watcher)";
    return;
  }
  if (thread_.joinable()) thread_.join();  // a thread that already left its loop
  CLOG(ERROR) << "Watcher Started";
  stop_requested_ = false;
  running_ = true;
  thread_ = std::thread([this] { ThreadBody(); });
}

void Watcher::Stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_requested_) return;
  stop_requested_ = true;
  if (!running_) return;
  lock.unlock();
  cond_.notify_all();
  if (thread_.joinable()) thread_.join();
  CLOG(ERROR) << "Watcher Stopped";
}

bool Watcher::IsRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

Watcher::~Watcher() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void Watcher::ThreadBody() {
  Setup();  // without the mutex: detection may take a moment
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stop_requested_) {
      running_ = false;
      CLOG(ERROR) << "Watcher Thread exited";
      return;
    }
    FetchAndExecuteEvent();
    const int32_t interval = FLAGS_watcher_poll_intervals_msec;
    if (interval > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval);
      cond_.wait_until(lock, deadline, [this] { return stop_requested_; });
    } else {
      // No pause, but Stop and the other callers still get the mutex.
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
  }
}

}  // namespace watcher
