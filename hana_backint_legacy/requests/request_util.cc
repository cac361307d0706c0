/*
 * Takes the metadata lock with retries, loads a catalogue under it, and sets group and mode on
 * backup files. ReadMetadata goes through AcquireMetadataLock, whose pauses run in PauseMicros and
 * so use the sleeper that SetMetadataLockSleeper installs; that sleeper is process-wide state
 * guarded by a mutex.
 */
#include "hana_backint_legacy/requests/request_util.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "hana_backint_legacy/time_util.h"

namespace backint {
namespace requests {

namespace {

std::mutex g_sleeper_mutex;
std::function<void(int64_t)> g_sleeper;

void PauseMicros(int64_t micros) {
  // Copied under the mutex but called after its release, so a long pause blocks no other thread
  // and a sleeper may itself call SetMetadataLockSleeper.
  std::function<void(int64_t)> sleeper;
  {
    std::lock_guard<std::mutex> lock(g_sleeper_mutex);
    sleeper = g_sleeper;
  }
  if (sleeper) {
    sleeper(micros);
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
  }
}

bool LookUpGroup(const char* name, gid_t* gid) {
  std::vector<char> buffer(16384);
  struct group gr;
  struct group* found = nullptr;
  // getgrnam_r reports a missing group as return value 0 with a null result, so both must be
  // tested.
  if (getgrnam_r(name, &gr, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  *gid = found->gr_gid;
  return true;
}

}  // namespace

namespace internal {

void SetMetadataLockSleeper(std::function<void(int64_t)> sleeper) {
  std::lock_guard<std::mutex> lock(g_sleeper_mutex);
  g_sleeper = std::move(sleeper);
}

}  // namespace internal

int AcquireMetadataLock(sap::MetadataHandler* handler, const char* source) {
  const bool held = utils::RetryWithBackoff(
      [handler, source](int attempt) {
        if (handler->Acquire() == 0) return true;
        handler->Release();
        // attempt counts from 0: attempts 0 to 3 log a warning, and the fifth leaves the message
        // to the error below.
        if (attempt + 1 < kMetadataLockAttempts) {
          REQUEST_LOG(WARNING, source)
              << "Metadata lock of " << handler->directory() << " not taken, retrying";
        }
        return false;
      },
      kMetadataLockAttempts, kMetadataLockFirstPauseUs, kMetadataLockMaxPauseUs, 2.0,
      PauseMicros);
  if (!held) {
    REQUEST_LOG(ERROR, source)
        << "Metadata lock of " << handler->directory() << " could not be taken after "
        << kMetadataLockAttempts << " attempts";
    return -1;
  }
  return 0;
}

CatalogueRead ReadMetadata(sap::MetadataHandler* handler, const char* source) {
  AcquireMetadataLock(handler, source);
  const int loaded = handler->Load();
  handler->Release();
  if (loaded == 0) return CatalogueRead::kWhole;
  const size_t entries = handler->ReadableEntries();
  if (entries == 0) {
    REQUEST_LOG(ERROR, source) << "Metadata of " << handler->directory()
                               << " cannot be read; its backups are not known";
    return CatalogueRead::kUnreadable;
  }
  REQUEST_LOG(WARNING, source) << "Metadata of " << handler->directory()
                               << " is readable up to a broken tail; answering from its "
                               << entries << " whole entries";
  return CatalogueRead::kPartial;
}

int SetBackupFileGroup(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO. The descriptor then ties the
  // type check and both changes to the same file.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -errno;
  int rc = 0;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    rc = -errno;
  } else if (!S_ISREG(st.st_mode)) {
    rc = -EINVAL;
  } else {
    gid_t gid;
    if (LookUpGroup(kBackupFileGroup, &gid) && st.st_gid != gid && fchown(fd, -1, gid) != 0) {
      rc = -errno;
    }
    // After a failed fchown the mode stays as it was.
    if (rc == 0 && fchmod(fd, kBackupFileMode) != 0) rc = -errno;
  }
  // rc already holds the negated errno, so close may overwrite errno.
  close(fd);
  return rc;
}

}  // namespace requests
}  // namespace backint
