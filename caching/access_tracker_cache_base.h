// caching::AccessTrackerCacheBase<K, V, Hash>: storage, locking, lifetime
// expiry, removal and statistics of the size- and time-limited caches.
//
// Entries live in a hash map; access_tracker_ keeps their recency order
// (least recently used first) and, with a lifetime, insertion_tracker_ keeps
// them in the order of their last Put. Subclasses choose what an entry
// weighs (EntrySizeLocked, SizeLocked, against the capacity) and whom to
// evict (EvictOnPutLocked, EvictOnGetLocked, TrackPutAccess,
// TrackGetAccess); they are called with the lock held.
//
// Contract:
// - Put stores a fresh entry (replacing one of the same key) and returns 0,
//   or -28 (minus ENOSPC) when the entry cannot fit; a replaced entry is
//   gone either way. A replacement that weighs what the old value did is
//   made in place (same callback, counts, recency and lifetime restart as a
//   removal and a fresh insertion). Get and Take never extend an entry's
//   lifetime.
// - With a lifetime (microseconds, not 0) an expiry loop runs every 100 ms
//   from construction on and removes entries a lifetime after their last
//   Put; until it does, such entries are still found.
// - Every entry leaves through RemoveEntryLocked, which calls the removal
//   callback (with the lock held) and counts the deletion. The values that
//   leave (also through Remove, Take and Clear) are let go only after the
//   lock is released, so a value's destructor may call this cache again.
//   The removal callback and the size function must not.
// - One non-recursive mutex guards everything; counters are atomic and
//   exist only after InitStats / InitStatsWithMemory (names prefix +
//   ".Puts", ".Gets", ".Hits", ".Removals", ".Evictions", ".Destructions",
//   ".NewAdditions", ".AllDeletions", ".Expirations" with a lifetime, and
//   ".Allocated.Bytes", ".Deallocated.Bytes" with memory statistics).
// - Destruction stops the expiry loop, then clears the cache.
#pragma once

#include <errno.h>
#include <pthread.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "caching/cache_interface.h"
#include "metrics/metric_registry.h"
#include "metrics/metric_types.h"
#include "utils/log.h"
#include "utils/threading/periodic_async_looper.h"
#include "utils/time_util.h"

namespace utils {

namespace cache_internal {
template <typename T, typename = void>
struct HasStreamOutput : std::false_type {};
template <typename T>
struct HasStreamOutput<
    T, std::void_t<decltype(std::declval<std::ostream&>() << std::declval<const T&>())>>
    : std::true_type {};
}  // namespace cache_internal

// The value written with its stream output operator, or "[could not
// stringify <type name>, no operator<< defined]" for a type without one.
template <typename T>
std::string _TryToStringImpl(const T& value) {
  if constexpr (cache_internal::HasStreamOutput<T>::value) {
    std::ostringstream os;
    os << value;
    return os.str();
  } else {
    (void)value;
    return std::string("[could not stringify ") + typeid(T).name() + ", no operator<< defined]";
  }
}

}  // namespace utils

namespace caching {

// The cache's lock: a plain non-recursive mutex that spins briefly before it
// sleeps, since every hold is a few list and map steps.
class CacheMutex {
 public:
  CacheMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~CacheMutex() { pthread_mutex_destroy(&mutex_); }
  CacheMutex(const CacheMutex&) = delete;
  CacheMutex& operator=(const CacheMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

template <typename K, typename V, typename Hash = std::hash<K>>
class AccessTrackerCacheBase : public CacheInterface<K, V, Hash> {
 public:
  using SizeFunction = typename CacheInterface<K, V, Hash>::SizeFunction;
  using RemovalCallback = std::function<void(const K&, V*)>;
  using AccessList = std::list<K>;
  using InsertionList = std::list<std::pair<K, uint64_t>>;

  struct Data {
    V value;
    uint64_t byte_size = 0;
    typename AccessList::iterator access_node;
    typename InsertionList::iterator insertion_node;
    bool has_access_node = false;
    bool has_insertion_node = false;
  };
  using DataMap = std::unordered_map<K, Data, Hash>;
  using Position = typename DataMap::iterator;

  // The period of the expiry loop.
  static constexpr long kExpiryPeriodMs = 100;

  AccessTrackerCacheBase(uint64_t capacity, int64_t lifetime_usecs,
                         RemovalCallback removal_callback = nullptr,
                         SizeFunction size_fn = nullptr)
      : size_fn_(std::move(size_fn)),
        capacity_(capacity),
        lifetime_(lifetime_usecs),
        removal_callback_(std::move(removal_callback)) {
    if (lifetime_ != 0) {
      expiry_loop_ = std::make_unique<utils::PeriodicAsyncLooper>(
          kExpiryPeriodMs, [this] { ExpireStaleEntries(); });
      expiry_loop_->Start();
    }
  }

  ~AccessTrackerCacheBase() override {
    if (expiry_loop_) expiry_loop_->Stop();
    AccessTrackerCacheBase::Clear();
  }

  AccessTrackerCacheBase(const AccessTrackerCacheBase&) = delete;
  AccessTrackerCacheBase& operator=(const AccessTrackerCacheBase&) = delete;

  bool Get(const K& key, V* value) override { return Lookup(key, value, false); }

  int Put(const K& key, const V& value) override {
    std::vector<V> released;  // let go after the lock
    V replaced;               // likewise, the old value of a replacement in place
    int result = 0;
    {
      std::lock_guard<CacheMutex> lock(lock_);
      Count(puts_);
      auto existing = data_map_.find(key);
      Data data;
      bool built = false;
      if (existing != data_map_.end() && SizeLocked() <= capacity_) {
        // The removal leaves the cache within its capacity, so the new entry
        // is built next, as below; when it weighs what the old one did it
        // takes the old one's place.
        if (removal_callback_) removal_callback_(existing->first, &existing->second.value);
        data.value = value;
        data.byte_size = size_fn_ ? size_fn_(value) : 0;
        built = true;
        if (ReplaceInPlaceLocked(existing, &data, &replaced)) return 0;
        released.push_back(UnlinkEntryLocked(existing));
      } else if (existing != data_map_.end()) {
        released.push_back(RemoveEntryLocked(existing));
      } else {
        Count(new_additions_);
      }
      if (SizeLocked() > capacity_) {
        result = -ENOSPC;
      } else {
        if (!built) {
          data.value = value;
          data.byte_size = size_fn_ ? size_fn_(value) : 0;
        }
        result = EvictOnPutLocked(key, data, &released);
        if (result == 0) {
          const uint64_t byte_size = data.byte_size;
          Position pos;
          if (!spare_entry_.empty()) {
            spare_entry_.key() = key;
            spare_entry_.mapped() = std::move(data);
            pos = data_map_.insert(std::move(spare_entry_)).position;
          } else {
            pos = data_map_.emplace(key, std::move(data)).first;
          }
          if (byte_size != 0) Count(allocated_bytes_, byte_size);
          TrackPutAccess(pos);
          if (lifetime_ != 0) {
            const uint64_t now = static_cast<uint64_t>(utils::CurrentMonotonicUtime());
            if (!spare_insertion_.empty()) {
              insertion_tracker_.splice(insertion_tracker_.end(), spare_insertion_,
                                        spare_insertion_.begin());
              insertion_tracker_.back().first = key;
              insertion_tracker_.back().second = now;
            } else {
              insertion_tracker_.emplace_back(key, now);
            }
            pos->second.insertion_node = std::prev(insertion_tracker_.end());
            pos->second.has_insertion_node = true;
          }
        }
      }
    }
    return result;
  }

  bool ContainsKey(const K& key) override {
    std::lock_guard<CacheMutex> lock(lock_);
    return data_map_.find(key) != data_map_.end();
  }

  bool Remove(const K& key) override {
    V released;  // the cache's reference, let go after the lock
    {
      std::lock_guard<CacheMutex> lock(lock_);
      auto it = data_map_.find(key);
      if (it == data_map_.end()) return false;
      released = RemoveEntryLocked(it);
      Count(removals_);
    }
    return true;
  }

  // Get and Remove under one hold of the lock.
  bool Take(const K& key, V* value) { return Lookup(key, value, true); }

  void Clear() override {
    std::vector<V> released;
    {
      std::lock_guard<CacheMutex> lock(lock_);
      if (data_map_.empty()) return;
      Count(destructions_, static_cast<int64_t>(data_map_.size()));
      released.reserve(data_map_.size());
      while (!data_map_.empty()) released.push_back(RemoveEntryLocked(data_map_.begin()));
      CCHECK(access_tracker_.empty());
      CCHECK(insertion_tracker_.empty());
    }
  }

  // Sets the capacity and evicts down to it.
  virtual void Resize(uint64_t capacity) {
    std::vector<V> released;
    {
      std::lock_guard<CacheMutex> lock(lock_);
      capacity_ = capacity;
      while (SizeLocked() > capacity_) released.push_back(EvictLocked());
    }
  }

  void InitStats(const std::string& prefix) override {
    metrics::MetricRegistry* registry = metrics::MetricRegistry::Global();
    auto puts = registry->Counter(prefix + ".Puts");
    auto gets = registry->Counter(prefix + ".Gets");
    auto hits = registry->Counter(prefix + ".Hits");
    auto removals = registry->Counter(prefix + ".Removals");
    auto evictions = registry->Counter(prefix + ".Evictions");
    auto destructions = registry->Counter(prefix + ".Destructions");
    auto new_additions = registry->Counter(prefix + ".NewAdditions");
    auto all_deletions = registry->Counter(prefix + ".AllDeletions");
    std::shared_ptr<metrics::Counter> expirations;
    if (lifetime_ != 0) expirations = registry->Counter(prefix + ".Expirations");
    uint64_t capacity;
    {
      std::lock_guard<CacheMutex> lock(lock_);
      puts_ = std::move(puts);
      gets_ = std::move(gets);
      hits_ = std::move(hits);
      removals_ = std::move(removals);
      evictions_ = std::move(evictions);
      destructions_ = std::move(destructions);
      new_additions_ = std::move(new_additions);
      all_deletions_ = std::move(all_deletions);
      expirations_ = std::move(expirations);
      capacity = capacity_;
    }
    CVLOG(1) << "Init stats for cache prefix: " << prefix << ", capacity: " << capacity
             << ", TTL: " << lifetime_ << " usecs. (0 means no TTL.)";
  }

  void InitStatsWithMemory(const std::string& prefix, SizeFunction size_fn) override {
    this->InitStats(prefix);
    metrics::MetricRegistry* registry = metrics::MetricRegistry::Global();
    auto allocated = registry->Counter(prefix + ".Allocated.Bytes");
    auto deallocated = registry->Counter(prefix + ".Deallocated.Bytes");
    std::lock_guard<CacheMutex> lock(lock_);
    allocated_bytes_ = std::move(allocated);
    deallocated_bytes_ = std::move(deallocated);
    if (!size_fn_) size_fn_ = std::move(size_fn);
  }

  uint64_t GetSize() {
    std::lock_guard<CacheMutex> lock(lock_);
    return SizeLocked();
  }

  // Appends every stored key, in the hash map's iteration order.
  void GetKeys(std::vector<K>* keys) {
    std::lock_guard<CacheMutex> lock(lock_);
    keys->reserve(keys->size() + data_map_.size());
    for (const auto& entry : data_map_) keys->push_back(entry.first);
  }

 protected:
  virtual uint64_t EntrySizeLocked(const Data& data) const = 0;
  virtual uint64_t SizeLocked() const = 0;

  // Evicts the least recently used entry and returns its value.
  virtual V EvictLocked() {
    auto it = access_tracker_.empty() ? data_map_.end() : data_map_.find(access_tracker_.front());
    CCHECK(it != data_map_.end())
        << "Access_tracker_ size: " << access_tracker_.size()
        << ", data_map_ size: " << data_map_.size() << ", first element of access_tracker_: "
        << (access_tracker_.empty() ? std::string("(none)")
                                    : utils::_TryToStringImpl(access_tracker_.front()));
    V value = RemoveEntryLocked(it);
    Count(evictions_);
    return value;
  }

  // 0 when the new entry fits (evicted values go to *released), else a
  // negative errno.
  virtual int EvictOnPutLocked(const K& key, const Data& data, std::vector<V>* released) = 0;
  virtual void EvictOnGetLocked(const K& key, const Data& data, std::vector<V>* released) = 0;
  virtual void TrackPutAccess(Position pos) = 0;
  virtual void TrackGetAccess(Position pos) = 0;

  // The one path out of the cache: calls the removal callback, unlinks the
  // tracker nodes, counts, erases, and hands the value back to be let go by
  // the caller once the lock is released.
  V RemoveEntryLocked(Position pos) {
    if (removal_callback_) removal_callback_(pos->first, &pos->second.value);
    return UnlinkEntryLocked(pos);
  }

  // RemoveEntryLocked after the removal callback.
  V UnlinkEntryLocked(Position pos) {
    Data& data = pos->second;
    if (data.has_access_node) {
      if (spare_access_.empty()) {
        spare_access_.splice(spare_access_.end(), access_tracker_, data.access_node);
      } else {
        access_tracker_.erase(data.access_node);
      }
    }
    if (lifetime_ != 0 && data.has_insertion_node) {
      if (spare_insertion_.empty()) {
        spare_insertion_.splice(spare_insertion_.end(), insertion_tracker_, data.insertion_node);
      } else {
        insertion_tracker_.erase(data.insertion_node);
      }
    }
    if (data.byte_size != 0) Count(deallocated_bytes_, data.byte_size);
    V value = std::move(data.value);
    if (spare_entry_.empty()) {
      spare_entry_ = data_map_.extract(pos);
    } else {
      data_map_.erase(pos);
    }
    Count(all_deletions_);
    return value;
  }

  // The rest of a replacing Put whose removal callback has seen the old
  // value, made without taking the entry out of data_map_ when the new entry
  // weighs what the old one did: the counters count as for a removal and an
  // insertion, the old value goes to *released (let go after the lock), the
  // entry becomes the most recently used and its lifetime restarts. False,
  // with nothing changed, when the weights differ.
  bool ReplaceInPlaceLocked(Position pos, Data* fresh, V* released) {
    Data& data = pos->second;
    if (!data.has_access_node || (lifetime_ != 0 && !data.has_insertion_node) ||
        EntrySizeLocked(*fresh) != EntrySizeLocked(data)) {
      return false;
    }
    if (data.byte_size != 0) Count(deallocated_bytes_, data.byte_size);
    Count(all_deletions_);
    *released = std::move(data.value);
    data.value = std::move(fresh->value);
    data.byte_size = fresh->byte_size;
    if (data.byte_size != 0) Count(allocated_bytes_, data.byte_size);
    access_tracker_.splice(access_tracker_.end(), access_tracker_, data.access_node);
    if (lifetime_ != 0) {
      insertion_tracker_.splice(insertion_tracker_.end(), insertion_tracker_,
                                data.insertion_node);
      data.insertion_node->second = static_cast<uint64_t>(utils::CurrentMonotonicUtime());
    }
    return true;
  }

  // Appends key at the most recent end of access_tracker_ (reusing a spare
  // node when there is one) and returns its node.
  typename AccessList::iterator AppendAccessLocked(const K& key) {
    if (spare_access_.empty()) {
      access_tracker_.push_back(key);
    } else {
      access_tracker_.splice(access_tracker_.end(), spare_access_, spare_access_.begin());
      access_tracker_.back() = key;
    }
    return std::prev(access_tracker_.end());
  }

  // One expiry pass; runs on the expiry loop's thread.
  void ExpireStaleEntries() {
    const int64_t now = utils::CurrentMonotonicUtime();
    std::vector<V> released;
    std::lock_guard<CacheMutex> lock(lock_);
    while (!insertion_tracker_.empty()) {
      const auto& oldest = insertion_tracker_.front();
      if (now - static_cast<int64_t>(oldest.second) < lifetime_) break;
      Count(expirations_);
      auto it = data_map_.find(oldest.first);
      CCHECK(it != data_map_.end());
      released.push_back(RemoveEntryLocked(it));
    }
  }

  static void Count(const std::shared_ptr<metrics::Counter>& counter, int64_t delta = 1) {
    if (counter) counter->Increment(delta);
  }
  static void Count(const std::shared_ptr<metrics::Counter>& counter, uint64_t delta) {
    if (counter) counter->Increment(static_cast<int64_t>(delta));
  }

  DataMap data_map_;
  AccessList access_tracker_;
  SizeFunction size_fn_;
  uint64_t capacity_;
  CacheMutex lock_;
  InsertionList insertion_tracker_;
  std::unique_ptr<utils::PeriodicAsyncLooper> expiry_loop_;
  int64_t lifetime_;
  RemovalCallback removal_callback_;
  std::shared_ptr<metrics::Counter> puts_;
  std::shared_ptr<metrics::Counter> gets_;
  std::shared_ptr<metrics::Counter> hits_;
  std::shared_ptr<metrics::Counter> removals_;
  std::shared_ptr<metrics::Counter> evictions_;
  std::shared_ptr<metrics::Counter> expirations_;
  std::shared_ptr<metrics::Counter> destructions_;
  std::shared_ptr<metrics::Counter> new_additions_;
  std::shared_ptr<metrics::Counter> all_deletions_;
  std::shared_ptr<metrics::Counter> allocated_bytes_;
  std::shared_ptr<metrics::Counter> deallocated_bytes_;
  // One recycled node of each kind: the nodes of an entry that leaves serve
  // the next Put, so replacing or evicting one entry for another allocates
  // nothing under the lock. They hold no value.
  typename DataMap::node_type spare_entry_;
  AccessList spare_access_;
  InsertionList spare_insertion_;

 private:
  bool Lookup(const K& key, V* value, bool take) {
    std::vector<V> released;
    V found;
    bool hit = false;
    {
      std::lock_guard<CacheMutex> lock(lock_);
      Count(gets_);
      auto it = data_map_.find(key);
      if (it != data_map_.end()) {
        hit = true;
        found = it->second.value;
        TrackGetAccess(it);
        Count(hits_);
        EvictOnGetLocked(key, it->second, &released);
        if (take) {
          auto again = data_map_.find(key);
          const bool removed = again != data_map_.end();
          CCHECK(removed);
          released.push_back(RemoveEntryLocked(again));
          Count(removals_);
        }
      }
    }
    // The caller's previous value, too, is let go outside the lock.
    if (hit) *value = std::move(found);
    return hit;
  }
};

}  // namespace caching
