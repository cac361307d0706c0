/*
 * Keeps a process-wide table of mutexes keyed by normalised path, from which ScopedParamFileLock
 * locks one.
 */
#include "vxa/saphana/param_file_lock.h"

#include <filesystem>
#include <map>
#include <memory>

namespace saphana {

namespace {

std::mutex& LockForPath(const std::string& key) {
  // Both objects are allocated and never freed, so they stay usable during static destruction.
  // map_mutex guards just the lookup; the returned mutex is locked after it is released.
  static std::mutex* const map_mutex = new std::mutex;
  static auto* const locks = new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard<std::mutex> guard(*map_mutex);
  std::unique_ptr<std::mutex>& lock = (*locks)[key];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

}  // namespace

std::string ParamFileLockKey(const std::string& path) {
  std::string key = std::filesystem::path(path).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

ScopedParamFileLock::ScopedParamFileLock(const std::string& path)
    : lock_(LockForPath(ParamFileLockKey(path))) {}

}  // namespace saphana
