#include "vxa/backup_agent_dir_manager.h"

#include <chrono>

#include "vxa/dir_handle_cache.h"

DEFINE_uint64(dir_manager_size_log_frequency, 10000,
              "We log the size of batched dir manager cache for every "
              "dir_manager_size_log_frequency calls to TakeScopedDir");

namespace vxa {

std::shared_ptr<search::BatchedDirManagerInterface> BackupAgentBatchedDirManagerFactory::GetDirManager() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!manager_) {
    // A negative capacity or lifetime from the options would wrap to a huge
    // value; treat it as 0 (no caching, respectively no expiry).
    const uint64_t capacity = capacity_ > 0 ? static_cast<uint64_t>(capacity_) : 0;
    const int64_t lifetime = lifetime_seconds_ > 0 ? lifetime_seconds_ : 0;
    manager_ = std::make_shared<BackupAgentBatchedDirManager>(
        capacity, std::chrono::seconds(lifetime), posix_);
  }
  return manager_;
}

}  // namespace vxa
