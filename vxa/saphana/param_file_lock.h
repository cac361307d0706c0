// saphana::ScopedParamFileLock: serialises the edits of one backint
// parameter file inside host_agent.
//
// Every read-modify-write of a parameter file (the database section written
// by saphana::ParamFileHelper, the system-copy restore section added and
// removed by the SAP HANA agent) holds this lock for the file's path from
// before it reads the file until its rewrite has been renamed into place, so
// two requests that edit the same file never lose each other's change.
//
// The lock is a process-wide mutex per path: the path text is normalised
// lexically ("a//b/./c" and "a/b/c" share one lock; links are not resolved,
// so callers build a file's path one way, as the agent does). host_agent is
// the only program that writes parameter files (hana_backint only reads
// them, and the rename of the rewrite gives it the old or the new file), so
// no lock between processes is taken. One mutex is kept for each path ever
// locked, for the life of the process; that is a handful per database.
//
// The lock is not recursive: code that holds it for a path must not take it
// again for the same path on the same thread.
#pragma once

#include <mutex>
#include <string>

namespace saphana {

class ScopedParamFileLock {
 public:
  // Waits until no other holder of path's lock is left, then holds it.
  explicit ScopedParamFileLock(const std::string& path);
  ScopedParamFileLock(const ScopedParamFileLock&) = delete;
  ScopedParamFileLock& operator=(const ScopedParamFileLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// The key under which path's lock is kept.
std::string ParamFileLockKey(const std::string& path);

}  // namespace saphana
