// Speed of SimpleLRUCache Get/Put on 8 threads with 90 % hits, against
// a mutex-guarded std::unordered_map doing the same operations,
// measured in the same run, as a row of the benchmark table (bench/row.h).
// The target of 0.7 is enforced only when
// VLM_BENCH_ENFORCE is set, since sanitizer and shared-machine runs are
// noisy.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "bench/gtest_row.h"
#include "caching/lru_cache_base.h"

namespace caching {
namespace {

constexpr double kTarget = 0.7;
constexpr int kThreads = 8;
constexpr int kOpsPerThread = 200000;
constexpr int kHotKeys = 1000;
constexpr int kCapacity = 2 * kHotKeys;
constexpr int kRepetitions = 5;

using Value = std::shared_ptr<int>;

// The baseline: one mutex over a hash map.
class MutexMap {
 public:
  bool Get(const std::string& key, Value* value) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    *value = it->second;
    return true;
  }
  int Put(const std::string& key, const Value& value) {
    std::lock_guard<std::mutex> lock(mu_);
    map_[key] = value;
    return 0;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Value> map_;
};

struct Workload {
  std::vector<std::string> hot, missing;
  Workload() {
    for (int i = 0; i < kHotKeys; ++i) {
      hot.push_back("/data/hot/file-" + std::to_string(i));
      missing.push_back("/data/missing/file-" + std::to_string(i));
    }
  }
};

// Seconds for kThreads threads doing kOpsPerThread operations each: 10 %
// Puts that refresh a stored key (as the descriptor-cache manager does on
// every hit) and 90 % Gets, a tenth of them for keys never stored. Both
// structures hold the same kHotKeys entries throughout. *hit_share gets the
// share of Gets that hit.
template <typename Cache>
double RunWorkload(Cache* cache, const Workload& w, double* hit_share) {
  const Value v = std::make_shared<int>(1);
  for (const auto& k : w.hot) cache->Put(k, v);
  std::vector<long> hits(kThreads), gets(kThreads);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand rng(t + 1);
      const Value mine = std::make_shared<int>(t);
      Value out;
      for (int i = 0; i < kOpsPerThread; ++i) {
        const unsigned r = rng();
        const std::string& hot = w.hot[(r / 100) % kHotKeys];
        if (r % 100 < 10) {
          cache->Put(hot, mine);
        } else {
          ++gets[t];
          const bool missing = (r / 100) % 10 == 0;
          if (cache->Get(missing ? w.missing[(r / 1000) % kHotKeys] : hot, &out)) ++hits[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long h = 0, g = 0;
  for (int t = 0; t < kThreads; ++t) h += hits[t], g += gets[t];
  *hit_share = g ? double(h) / double(g) : 0;
  return seconds;
}

TEST(LRUCacheBenchTest, GetPutOnEightThreadsAgainstAMutexMap) {
  const Workload w;
  double best_cache = 1e30, best_map = 1e30, cache_hits = 0, map_hits = 0;
  for (int i = 0; i < kRepetitions; ++i) {
    {
      MutexMap map;
      best_map = std::min(best_map, RunWorkload(&map, w, &map_hits));
    }
    {
      SimpleLRUCache<std::string, Value> cache(kCapacity, 0);
      best_cache = std::min(best_cache, RunWorkload(&cache, w, &cache_hits));
    }
  }
  const double ops = static_cast<double>(kThreads) * kOpsPerThread / 1e6;
  std::printf("cache hits %.0f %%, map hits %.0f %%\n", 100 * cache_hits, 100 * map_hits);
  vlm_bench::CheckRow("SimpleLRUCache get/put on 8 threads, 90 % hits, vs a mutex-guarded map",
                      ops / best_cache, ops / best_map, "Mops/s", vlm_bench::AtLeast(kTarget));
  EXPECT_GT(cache_hits, 0.85);
}

}  // namespace
}  // namespace caching
