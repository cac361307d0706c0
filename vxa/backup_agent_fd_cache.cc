#include "vxa/backup_agent_fd_cache.h"

#include "utils/log.h"
#include "vxa/backup_agent_utils.h"

namespace vxa {

BackupAgentFDCache::BackupAgentFDCache(unsigned capacity, std::chrono::microseconds lifetime)
    : cache_(capacity, static_cast<int64_t>(lifetime.count())) {}

BackupAgentFDCache::~BackupAgentFDCache() = default;

std::string BackupAgentFDCache::Key(const std::string& path, int open_flags) {
  // One digit for the access mode, then the path exactly as given.
  std::string key(1, static_cast<char>('0' + (open_flags & O_ACCMODE)));
  key += path;
  return key;
}

BackupAgentFDCache::FDPtr BackupAgentFDCache::Get(const std::string& path, int open_flags) {
  FDPtr fd;
  cache_.Get(Key(path, open_flags), &fd);
  return fd;
}

int BackupAgentFDCache::Put(const std::string& path, int open_flags, const FDPtr& fd) {
  return cache_.Put(Key(path, open_flags), fd);
}

bool BackupAgentFDCache::Purge(const std::string& path, int open_flags) {
  return cache_.Remove(Key(path, open_flags));
}

unsigned BackupAgentFDCache::GetElementCount() {
  return static_cast<unsigned>(cache_.GetSize());
}

BackupAgentFDCacheManager::BackupAgentFDCacheManager(unsigned job_capacity,
                                                     std::chrono::microseconds job_lifetime,
                                                     unsigned fd_capacity,
                                                     std::chrono::microseconds fd_lifetime)
    : job_cache_(job_capacity, static_cast<int64_t>(job_lifetime.count())),
      job_capacity_(job_capacity),
      job_lifetime_(job_lifetime),
      fd_lifetime_(fd_lifetime),
      fd_capacity_(fd_capacity) {}

bool BackupAgentFDCacheManager::GetFDCache(std::shared_ptr<BackupAgentFDCache>* out) {
  std::string job;
  if (!BackupAgentUtils::GetJobID(&job)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<BackupAgentFDCache> cache;
  if (job_cache_.Get(job, &cache)) {
    // Putting it back restarts the job's lifetime.
    const int r = job_cache_.Put(job, cache);
    if (r != 0) CLOG(ERROR) << "Updating job id into cache failed with errno=" << r;
  } else {
    if (fd_capacity_ == 0) {
      CLOG(ERROR) << "Check failed: cache_capacity > 0 ";
      return false;
    }
    if (fd_lifetime_ <= std::chrono::microseconds(0)) {
      CLOG(ERROR) << "Check failed: lifetime > std::chrono::microseconds(0) ";
      return false;
    }
    cache = std::make_shared<BackupAgentFDCache>(fd_capacity_, fd_lifetime_);
    const int r = job_cache_.Put(job, cache);
    if (r != 0) CLOG(ERROR) << "Adding job id into cache failed with errno=" << r;
  }
  *out = std::move(cache);
  return true;
}

unsigned BackupAgentFDCacheManager::GetFDCacheElementCount() {
  std::string job;
  if (!BackupAgentUtils::GetJobID(&job)) return 0;
  std::shared_ptr<BackupAgentFDCache> cache;
  if (!job_cache_.Get(job, &cache)) return 0;
  return cache->GetElementCount();
}

bool BackupAgentFDCacheManager::PurgeAllForThisJob() {
  std::string job;
  if (!BackupAgentUtils::GetJobID(&job)) return false;
  job_cache_.Remove(job);
  return true;
}

}  // namespace vxa
