// Per-job caches of open descriptors shared by the fileset handler's reads
// and writes.
//
// vxa::BackupAgentFDCache holds the descriptors one job opened, keyed by the
// file path and the access mode the descriptor was opened with (the
// O_ACCMODE bits of the open flags), so a descriptor opened for writing never
// serves a read of the same file, nor the reverse. It is bounded in entries
// (least recently used evicted first) and in lifetime (an entry leaves a
// lifetime after its last Put, found by a 100 ms expiry thread per cache).
// Descriptors are shared: one is closed when the cache and every request
// holding it have let go.
//
// vxa::BackupAgentFDCacheManager keeps one such cache per job (the job key of
// the calling thread's job context, BackupAgentUtils::GetJobID), bounded the
// same way; every GetFDCache of a job restarts its lifetime. Without a job
// context on the thread the calls do nothing and report so. A per-job
// capacity or lifetime of 0 (or a negative lifetime) is refused when a job's
// cache would be made: GetFDCache logs it and returns false, and the caller
// works without a cache.
//
// All operations are thread-safe; lock order: the manager's mutex, the job
// cache's lock, a per-job cache's lock.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "caching/lru_cache_base.h"
#include "utils/scoped_fd.h"

namespace vxa {

class BackupAgentFDCache {
 public:
  using FDPtr = std::shared_ptr<utils::filesystem::ScopedFD>;

  // capacity > 0 and lifetime > 0 (the manager checks both before it makes
  // one; a cache made with either at 0 or below caches nothing).
  BackupAgentFDCache(unsigned capacity, std::chrono::microseconds lifetime);
  virtual ~BackupAgentFDCache();
  BackupAgentFDCache(const BackupAgentFDCache&) = delete;
  BackupAgentFDCache& operator=(const BackupAgentFDCache&) = delete;

  // The descriptor cached for path under the access mode of open_flags
  // (O_RDONLY, O_WRONLY or O_RDWR; other bits are ignored), or empty. A hit
  // counts as a use for eviction; it does not extend the entry's lifetime.
  FDPtr Get(const std::string& path, int open_flags);
  // 0, or -28 when the cache cannot take it. Replaces an entry of the same
  // path and mode and restarts its lifetime.
  int Put(const std::string& path, int open_flags, const FDPtr& fd);
  // True when an entry of that path and mode was removed.
  bool Purge(const std::string& path, int open_flags);
  unsigned GetElementCount();

 private:
  static std::string Key(const std::string& path, int open_flags);

  caching::SimpleLRUCache<std::string, FDPtr> cache_;
};

class BackupAgentFDCacheManager {
 public:
  // Lifetimes in microseconds; a job lifetime of 0 keeps jobs until evicted
  // or purged.
  BackupAgentFDCacheManager(unsigned job_capacity, std::chrono::microseconds job_lifetime,
                            unsigned fd_capacity, std::chrono::microseconds fd_lifetime);
  BackupAgentFDCacheManager(const BackupAgentFDCacheManager&) = delete;
  BackupAgentFDCacheManager& operator=(const BackupAgentFDCacheManager&) = delete;

  // The calling thread's job cache, made on first use. False with *out
  // untouched when the thread has no job context or the per-job settings
  // are refused. A cache the manager cannot keep (job capacity 0) is still
  // returned, uncached, after an ERROR line.
  bool GetFDCache(std::shared_ptr<BackupAgentFDCache>* out);
  // Descriptors cached for the calling thread's job; 0 without a job or
  // cache.
  unsigned GetFDCacheElementCount();
  // Drops the calling thread's job cache; false only when the thread has no
  // job context.
  bool PurgeAllForThisJob();

  // The settings the manager was made with.
  unsigned job_capacity() const { return job_capacity_; }
  std::chrono::microseconds job_lifetime() const { return job_lifetime_; }
  unsigned fd_capacity() const { return fd_capacity_; }
  std::chrono::microseconds fd_lifetime() const { return fd_lifetime_; }

 private:
  caching::SimpleLRUCache<std::string, std::shared_ptr<BackupAgentFDCache>> job_cache_;
  const unsigned job_capacity_;
  const std::chrono::microseconds job_lifetime_;
  const std::chrono::microseconds fd_lifetime_;
  const unsigned fd_capacity_;
  std::mutex mutex_;
};

}  // namespace vxa
