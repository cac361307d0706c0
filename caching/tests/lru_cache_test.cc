// caching::SimpleLRUCache over AccessTrackerCacheBase: capacity, recency,
// replacement, lifetime expiry, statistics, key text, re-entrant values.
#include "caching/lru_cache_base.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/functional/hash.hpp>
#include <gtest/gtest.h>

#include "metrics/metric_registry.h"

namespace caching {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using IntCache = SimpleLRUCache<std::string, std::shared_ptr<int>>;

std::shared_ptr<int> Val(int v) { return std::make_shared<int>(v); }

int64_t CounterValue(const std::string& name) {
  return metrics::MetricRegistry::Global()->Counter(name)->GetValue();
}

// A metric prefix of its own for every use, so repeated runs start at zero.
std::string Unique(const std::string& base) {
  static int n = 0;
  return base + std::to_string(++n);
}

bool Registered(const std::string& name) {
  return metrics::MetricRegistry::Global()->GetCounters().count(name) != 0;
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// Runs fn on another thread and fails (ending the process) when it does not
// finish in time: a deadlock cannot be recovered from.
void FinishesInTime(const char* what, std::function<void()> fn) {
  auto done = std::async(std::launch::async, std::move(fn));
  if (done.wait_for(10s) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock in %s\n", what);
    std::abort();
  }
  done.get();
}

TEST(LRUCacheTest, CapacityZeroRefusesEveryPut) {
  const std::string p = Unique("lru_test.zero");
  IntCache cache(0, 0);
  cache.InitStats(p);
  EXPECT_EQ(-28, cache.Put("a", Val(1)));
  EXPECT_EQ(-28, cache.Put("a", Val(2)));
  EXPECT_FALSE(cache.ContainsKey("a"));
  EXPECT_EQ(0u, cache.GetSize());
  EXPECT_EQ(2, CounterValue(p + ".Puts"));
  EXPECT_EQ(2, CounterValue(p + ".NewAdditions"));
  EXPECT_EQ(0, CounterValue(p + ".AllDeletions"));
}

TEST(LRUCacheTest, EvictsLeastRecentlyUsedAndHitsMoveToMostRecent) {
  std::vector<std::pair<std::string, int>> removed;
  IntCache cache(3, 0, [&](const std::string& k, std::shared_ptr<int>* v) {
    removed.emplace_back(k, **v);
  });
  ASSERT_EQ(0, cache.Put("a", Val(1)));
  ASSERT_EQ(0, cache.Put("b", Val(2)));
  ASSERT_EQ(0, cache.Put("c", Val(3)));
  std::shared_ptr<int> out;
  ASSERT_TRUE(cache.Get("a", &out));
  EXPECT_EQ(1, *out);
  EXPECT_TRUE(cache.ContainsKey("b"));  // moves nothing
  ASSERT_EQ(0, cache.Put("d", Val(4)));  // evicts b
  ASSERT_EQ(0, cache.Put("e", Val(5)));  // evicts c
  ASSERT_EQ((std::vector<std::pair<std::string, int>>{{"b", 2}, {"c", 3}}), removed);
  EXPECT_TRUE(cache.ContainsKey("a"));
  EXPECT_EQ(3u, cache.GetSize());

  // A replacing Put passes the old value to the callback and makes the key
  // the most recently used.
  ASSERT_EQ(0, cache.Put("a", Val(10)));
  EXPECT_EQ(std::make_pair(std::string("a"), 1), removed.back());
  ASSERT_EQ(0, cache.Put("f", Val(6)));  // evicts d, the oldest now
  EXPECT_EQ(std::make_pair(std::string("d"), 4), removed.back());
  ASSERT_TRUE(cache.Get("a", &out));
  EXPECT_EQ(10, *out);

  std::vector<std::string> keys{"pre"};
  cache.GetKeys(&keys);
  std::sort(keys.begin() + 1, keys.end());
  EXPECT_EQ((std::vector<std::string>{"pre", "a", "e", "f"}), keys);
}

TEST(LRUCacheTest, ResizeEvictsOldestAtOnceAndGrowingEvictsNothing) {
  std::vector<std::string> removed;
  IntCache cache(4, 0, [&](const std::string& k, std::shared_ptr<int>*) { removed.push_back(k); });
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_EQ(0, cache.Put(k, Val(0)));
  std::shared_ptr<int> out;
  cache.Get("a", &out);
  cache.Resize(2);
  EXPECT_EQ((std::vector<std::string>{"b", "c"}), removed);
  EXPECT_EQ(2u, cache.GetSize());
  cache.Resize(10);
  EXPECT_EQ(2u, cache.GetSize());
  EXPECT_EQ(2u, removed.size());
}

TEST(LRUCacheTest, TakeRemovesAndValuesOutliveTheirEntries) {
  const std::string p = Unique("lru_test.take");
  IntCache cache(2, 0);
  cache.InitStats(p);
  std::shared_ptr<int> out = Val(-1);
  EXPECT_FALSE(cache.Take("missing", &out));
  EXPECT_EQ(-1, *out);  // untouched
  EXPECT_EQ(1, CounterValue(p + ".Gets"));
  EXPECT_EQ(0, CounterValue(p + ".Hits"));
  std::weak_ptr<int> weak;
  {
    auto v = Val(7);
    weak = v;
    ASSERT_EQ(0, cache.Put("k", v));
  }
  ASSERT_TRUE(cache.Take("k", &out));
  EXPECT_FALSE(cache.ContainsKey("k"));
  EXPECT_EQ(7, *out);
  EXPECT_FALSE(weak.expired());
  out.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(cache.Remove("k"));
}

TEST(LRUCacheTest, EveryCounterFollowsAScriptedSequence) {
  const std::string p = Unique("lru_test.script");
  std::vector<int> callback;
  IntCache cache(2, 0, [&](const std::string&, std::shared_ptr<int>* v) { callback.push_back(**v); });
  cache.InitStatsWithMemory(p, [](const std::shared_ptr<int>& v) { return uint64_t(*v); });
  std::shared_ptr<int> out;
  cache.Put("a", Val(10));   // new
  cache.Put("b", Val(20));   // new
  cache.Get("a", &out);      // hit
  cache.Put("c", Val(30));   // new, evicts b
  cache.Put("a", Val(5));    // replaces a
  cache.Get("zzz", &out);    // miss
  cache.Take("c", &out);     // hit, removal
  cache.Remove("a");         // removal
  cache.Remove("a");         // nothing
  cache.Put("d", Val(1));    // new
  cache.Put("e", Val(2));    // new
  cache.Resize(1);           // evicts d
  cache.Clear();             // e
  cache.Clear();             // nothing

  EXPECT_EQ(6, CounterValue(p + ".Puts"));
  EXPECT_EQ(3, CounterValue(p + ".Gets"));
  EXPECT_EQ(2, CounterValue(p + ".Hits"));
  EXPECT_EQ(2, CounterValue(p + ".Removals"));
  EXPECT_EQ(2, CounterValue(p + ".Evictions"));
  EXPECT_EQ(1, CounterValue(p + ".Destructions"));
  EXPECT_EQ(5, CounterValue(p + ".NewAdditions"));
  EXPECT_EQ(6, CounterValue(p + ".AllDeletions"));
  EXPECT_EQ(68, CounterValue(p + ".Allocated.Bytes"));
  EXPECT_EQ(68, CounterValue(p + ".Deallocated.Bytes"));
  EXPECT_FALSE(Registered(p + ".Expirations"));
  EXPECT_EQ((std::vector<int>{20, 10, 30, 5, 1, 2}), callback);

  // The eleventh counter exists only with a lifetime.
  const std::string q = Unique("lru_test.script_ttl");
  IntCache timed(4, 100000);
  timed.InitStats(q);
  timed.Put("x", Val(1));
  timed.Put("y", Val(2));
  const auto deadline = Clock::now() + 3s;
  while (timed.GetSize() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(2, CounterValue(q + ".Expirations"));
  EXPECT_EQ(2, CounterValue(q + ".AllDeletions"));
  EXPECT_EQ(0, CounterValue(q + ".Destructions"));
  EXPECT_FALSE(Registered(q + ".Allocated.Bytes"));
}

TEST(LRUCacheTest, EntriesExpireALifetimeAfterTheirLastPut) {
  // Expiry is on the steady clock: never before a lifetime after the last
  // Put, and within the next pass (every 100 ms) after it. A lifetime of a
  // second leaves half a second for passes made late by a busy machine
  // while a lifetime read twice as long still shows.
  constexpr auto kLifetime = 1000ms;
  constexpr auto kLate = 600ms;  // one pass and the margin for a busy machine
  IntCache cache(8, std::chrono::microseconds(kLifetime).count());
  // Each time is taken before the Put it measures from and after the look
  // that found the entry gone, so that the lower limits are exact.
  const auto put_at = Clock::now();
  ASSERT_EQ(0, cache.Put("reread", Val(1)));
  ASSERT_EQ(0, cache.Put("late", Val(2)));
  std::shared_ptr<int> out;
  Clock::duration reread_gone{}, late_gone{};
  Clock::time_point put_again_at{};
  const auto deadline = put_at + 5s;
  while (Clock::now() < deadline && (reread_gone == Clock::duration{} || late_gone == Clock::duration{})) {
    if (reread_gone == Clock::duration{} && !cache.Get("reread", &out)) {
      reread_gone = Clock::now() - put_at;  // reads do not extend
    }
    if (put_again_at == Clock::time_point{} && Clock::now() - put_at >= kLifetime / 2) {
      put_again_at = Clock::now();
      ASSERT_EQ(0, cache.Put("late", Val(3)));  // restarts its lifetime
    }
    if (put_again_at != Clock::time_point{} && late_gone == Clock::duration{} &&
        !cache.ContainsKey("late")) {
      late_gone = Clock::now() - put_again_at;
    }
    std::this_thread::sleep_for(2ms);
  }
  const auto ms = [](Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) +
           " ms";
  };
  EXPECT_GE(reread_gone, kLifetime) << ms(reread_gone);
  EXPECT_LE(reread_gone, kLifetime + kLate) << ms(reread_gone);
  EXPECT_GE(late_gone, kLifetime) << ms(late_gone);
  EXPECT_LE(late_gone, kLifetime + kLate) << ms(late_gone);
}

TEST(LRUCacheTest, AReplacedEntryExpiresAfterEntriesPutBeforeIt) {
  // A replacing Put takes the entry out of the order of puts and puts it at
  // the end, so the entries put before the replacement still expire on time
  // and the replaced one a lifetime after its replacement. The order of the
  // removals shows it whenever the expiry passes come: an entry left at the
  // front of the order would hold "b" up until it expired itself, and go
  // first.
  std::vector<std::string> removed;
  IntCache cache(8, 300000,  // 300 ms; passes every 100 ms
                 [&](const std::string& k, std::shared_ptr<int>*) { removed.push_back(k); });
  ASSERT_EQ(0, cache.Put("a", Val(1)));
  const auto put_at = Clock::now();
  ASSERT_EQ(0, cache.Put("b", Val(2)));
  std::this_thread::sleep_for(150ms);
  ASSERT_EQ(0, cache.Put("a", Val(3)));
  EXPECT_EQ((std::vector<std::string>{"a"}), removed);
  std::shared_ptr<int> out;
  ASSERT_TRUE(cache.Get("a", &out));
  EXPECT_EQ(3, *out);
  const auto deadline = put_at + 3s;  // a margin against an expiry that never comes
  while (cache.ContainsKey("b") && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(cache.ContainsKey("b"));
  while (cache.ContainsKey("a") && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(cache.ContainsKey("a"));
  EXPECT_GE(Clock::now() - put_at, 450ms);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "a"}), removed);
}

TEST(LRUCacheTest, LifetimeZeroStartsNoThreadAndNeverExpires) {
  const int before = ThreadCount();
  {
    IntCache cache(2, 0);
    EXPECT_EQ(before, ThreadCount());
    cache.Put("a", Val(1));
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(cache.ContainsKey("a"));
  }
  {
    IntCache timed(2, 1000000);
    EXPECT_EQ(before + 1, ThreadCount());
  }
  EXPECT_EQ(before, ThreadCount());
}

// A value whose destructor uses the cache that held it.
struct Reentrant {
  IntCache* cache = nullptr;
  SimpleLRUCache<std::string, std::shared_ptr<Reentrant>>* self = nullptr;
  std::atomic<int>* destroyed = nullptr;
  ~Reentrant() {
    std::shared_ptr<Reentrant> ignored;
    self->Get("probe", &ignored);
    self->ContainsKey("x");
    ++*destroyed;
  }
};

TEST(LRUCacheTest, ValueDestructorsMayCallTheSameCache) {
  using ReCache = SimpleLRUCache<std::string, std::shared_ptr<Reentrant>>;
  std::atomic<int> destroyed{0};
  ReCache cache(2, 150000);
  auto make = [&] {
    auto v = std::make_shared<Reentrant>();
    v->self = &cache;
    v->destroyed = &destroyed;
    return v;
  };
  FinishesInTime("put", [&] {
    cache.Put("a", make());
    cache.Put("a", make());  // replacement
    cache.Put("b", make());
    cache.Put("c", make());  // eviction
  });
  EXPECT_EQ(2, destroyed.load());
  FinishesInTime("resize", [&] { cache.Resize(1); });
  EXPECT_EQ(3, destroyed.load());
  FinishesInTime("remove", [&] {
    cache.Put("d", make());  // evicts the last one
    cache.Remove("d");
  });
  EXPECT_EQ(5, destroyed.load());
  FinishesInTime("take and clear", [&] {
    cache.Put("e", make());
    std::shared_ptr<Reentrant> out;
    cache.Take("e", &out);
    out.reset();
    cache.Put("f", make());
    cache.Clear();
  });
  EXPECT_EQ(7, destroyed.load());
  FinishesInTime("expiry", [&] {
    cache.Put("g", make());
    const auto deadline = Clock::now() + 3s;
    while (destroyed.load() < 8 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  });
  EXPECT_EQ(8, destroyed.load());
}

// A key without a stream operator and with a combined hash, like the
// directory-handle cache's.
struct DirKey {
  std::string job_tag, path, last_entry;
  bool operator==(const DirKey& o) const {
    return job_tag == o.job_tag && path == o.path && last_entry == o.last_entry;
  }
};
struct DirKeyHash {
  size_t operator()(const DirKey& k) const {
    size_t seed = 0;
    boost::hash_combine(seed, k.job_tag);
    boost::hash_combine(seed, k.path);
    boost::hash_combine(seed, k.last_entry);
    return seed;
  }
};

TEST(LRUCacheTest, StructKeysWorkAndHaveAFallbackText) {
  SimpleLRUCache<DirKey, std::shared_ptr<int>, DirKeyHash> cache(2, 0);
  ASSERT_EQ(0, cache.Put({"job", "/d", ""}, Val(1)));
  ASSERT_EQ(0, cache.Put({"job", "/d", "e9"}, Val(2)));
  std::shared_ptr<int> out;
  ASSERT_TRUE(cache.Take({"job", "/d", "e9"}, &out));
  EXPECT_EQ(2, *out);
  EXPECT_FALSE(cache.ContainsKey({"job", "/d", "e9"}));

  const std::string text = utils::_TryToStringImpl(DirKey{});
  EXPECT_EQ(0u, text.find("[could not stringify "));
  EXPECT_NE(std::string::npos, text.find(typeid(DirKey).name()));
  EXPECT_NE(std::string::npos, text.find(", no operator<< defined]"));
  EXPECT_EQ("abc", utils::_TryToStringImpl(std::string("abc")));
}

TEST(LRUCacheTest, ConcurrentUseKeepsTheInvariants) {
  const std::string p = Unique("lru_test.stress");
  IntCache cache(64, 20000);
  cache.InitStats(p);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cache, t] {
      std::mt19937 rng(t);
      std::shared_ptr<int> out;
      for (int i = 0; i < 20000; ++i) {
        const std::string key = std::to_string(rng() % 128);
        switch (rng() % 6) {
          case 0: cache.Put(key, Val(i)); break;
          case 1: cache.Remove(key); break;
          case 2: cache.Take(key, &out); break;
          case 3: if (i % 1000 == 0) cache.Resize(32 + rng() % 64); break;
          default: cache.Get(key, &out); break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.GetSize(), 96u);
  cache.Clear();
  EXPECT_EQ(0u, cache.GetSize());
  // Every deletion has exactly one cause.
  EXPECT_EQ(CounterValue(p + ".Puts") - CounterValue(p + ".NewAdditions"),
            CounterValue(p + ".AllDeletions") - CounterValue(p + ".Removals") -
                CounterValue(p + ".Evictions") -
                CounterValue(p + ".Expirations") -
                CounterValue(p + ".Destructions"));
}

class NoRemove : public CacheInterface<int, std::shared_ptr<int>> {
 public:
  bool Get(const int&, std::shared_ptr<int>*) override { return false; }
  int Put(const int&, const std::shared_ptr<int>&) override { return 0; }
  bool ContainsKey(const int&) override { return false; }
};

TEST(LRUCacheDeathTest, InterfaceRemoveIsUnimplemented) {
  NoRemove cache;
  std::vector<std::pair<int, std::shared_ptr<int>>> all;
  cache.GetAll(&all);
  EXPECT_TRUE(all.empty());
  EXPECT_DEATH(cache.Remove(1), "Remove UNIMPLEMENTED");
}

}  // namespace
}  // namespace caching
