// vxa::BackupAgentBatchedDirManagerFactory: makes, on first use, the one
// directory-handle cache (vxa::BackupAgentBatchedDirManager) that all batched
// listings of the fileset handler share, with the capacity, lifetime in
// seconds and POSIX layer it was given, and hands out that same manager on
// every later call. Thread-safe. Flag of the cache:
// dir_manager_size_log_frequency (0: the cache size is never logged).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <gflags/gflags.h>

#include "filesystem/posix_interface.h"

DECLARE_uint64(dir_manager_size_log_frequency);

namespace search {
class BatchedDirManagerInterface;
}  // namespace search

namespace vxa {

class BackupAgentBatchedDirManager;

class BackupAgentBatchedDirManagerFactory {
 public:
  BackupAgentBatchedDirManagerFactory(int capacity, int64_t lifetime_seconds,
                                      std::shared_ptr<::filesystem::PosixInterface> posix)
      : capacity_(capacity), lifetime_seconds_(lifetime_seconds), posix_(std::move(posix)) {}
  BackupAgentBatchedDirManagerFactory(const BackupAgentBatchedDirManagerFactory&) = delete;
  BackupAgentBatchedDirManagerFactory& operator=(const BackupAgentBatchedDirManagerFactory&) =
      delete;

  // The one shared manager, created under the factory's mutex on first use.
  std::shared_ptr<search::BatchedDirManagerInterface> GetDirManager();

  int capacity() const { return capacity_; }
  int64_t lifetime_seconds() const { return lifetime_seconds_; }
  const std::shared_ptr<::filesystem::PosixInterface>& posix() const { return posix_; }

 private:
  std::mutex mutex_;
  const int capacity_;
  const int64_t lifetime_seconds_;
  std::shared_ptr<BackupAgentBatchedDirManager> manager_;
  const std::shared_ptr<::filesystem::PosixInterface> posix_;
};

}  // namespace vxa
