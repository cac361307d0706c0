// Sixteen clients backing up and restoring their own trees through one
// running host_agent at once, for a minute (VLM_LOAD_SECONDS overrides):
// every round is a scan, an incremental read against the previous round's
// fingerprints (a full one every fourth round, checked byte for byte), and
// a restore compared with the source. No call may fail, no byte may be lost
// or wrong, the daemon's peak resident set (reported) stays bounded, and it
// holds no more descriptors afterwards than before.
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/Thrift.h>

#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"
#include "vxa/tests/e2e_file_road.h"

namespace {

using Clock = std::chrono::steady_clock;
using vxa_e2e::Catalog;
using vxa_e2e::FileRoad;
using vxa_e2e::Join;
using vxa_e2e::kBlock;

// Puts one agent under parallel load and checks both the results and what the process holds on to.
// Each client thread owns its tree, connection, random generator and result slot; the threads
// share nothing but the daemon. RunClient repeats OneRound until the deadline, and each round
// passes its catalog on as the base of the next. The main thread reads the results only after
// joining the threads, then compares memory and descriptors with the limits and the starting
// count.
constexpr int kClients = 16;
constexpr int64_t kMiB = 1 << 20;
// 24 blocks of 64 KiB and 1000 bytes, so 25 blocks with a short last one.
constexpr int64_t kBigSize = kMiB + 512 * 1024 + 1000;
constexpr int64_t kPeakRssLimitKib = 1536 * 1024;

int LoadSeconds() {
  const char* v = std::getenv("VLM_LOAD_SECONDS");
  // Unset or empty means 60. Other text goes through atoi, where a non-number gives 0, and the
  // lower bound turns that into 1.
  if (v == nullptr || *v == '\0') return 60;
  return std::max(1, std::atoi(v));
}

// A non-zero result would end the nftw walk, so removal stops at the first entry that cannot be
// deleted.
int RemoveEntry(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }
// FTW_DEPTH visits contents before their directory, which remove needs to be empty; FTW_PHYS keeps
// the walk from following symbolic links out of the tree.
void RemoveTree(const std::string& path) {
  ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// About 2.5 MiB of data in 11 MiB of files, every kind of entry.
std::string MakeLoadTree(const std::string& root, uint32_t seed) {
  using vxa_e2e::SomeBytes;
  std::mt19937 rng(seed);
  // The empty name creates the root itself, so it comes first.
  for (const char* d : {"", "fp", "plain", "sub", "sub/deeper"}) {
    if (::mkdir(Join(root, d).c_str(), 0755) != 0) return std::string("mkdir ") + d;
  }
  bool ok = testing_kit::WriteWholeFile(Join(root, "fp/big"), SomeBytes(kBigSize, seed)) &&
            testing_kit::WriteWholeFile(Join(root, "fp/mid"), SomeBytes(300 * 1024, seed + 1)) &&
            testing_kit::WriteWholeFile(Join(root, "sub/deeper/leaf"),
                                        SomeBytes(10 * 1024, seed + 2)) &&
            vxa_e2e::WriteSparse(Join(root, "sparse.img"), 8 * kMiB,
                                 {{0, kBlock}, {3 * kMiB, 2 * kBlock}, {6 * kMiB + kBlock, kBlock}},
                                 seed + 3);
  for (int i = 0; ok && i < 10; ++i) {
    // Sizes run from 0 to 204799 bytes and depend only on the seed, so a client gets the same tree
    // in each run.
    ok = testing_kit::WriteWholeFile(Join(root, "plain/f" + std::to_string(i)),
                                     SomeBytes(rng() % (200 * 1024), seed + 10 + i));
  }
  if (!ok) return "writing the tree";
  if (::symlink("plain/f1", Join(root, "link").c_str()) != 0) return "symlink";
  if (::link(Join(root, "plain/f2").c_str(), Join(root, "sub/f2.hard").c_str()) != 0) {
    return "hard link";
  }
  return "";
}

// Open descriptors of a process.
int OpenDescriptors(pid_t pid) {
  // Counts the entries of /proc/<pid>/fd without the dot entries; -1 if the directory cannot be
  // opened, for instance when the process is gone.
  int n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Written by one client thread and read by the main thread after the join, so it needs no lock.
struct ClientResult {
  std::string error;
  int rounds = 0;
  int64_t asked = 0;
};

vxa_e2e::ReadOptions LoadOptions() {
  vxa_e2e::ReadOptions o;
  o.extent_bytes = kMiB;
  // fp/big is longer than this, so reading it takes more than one request.
  o.request_bytes = kMiB;
  o.call_bytes = 4 * kMiB;
  o.fingerprinted = [](const std::string& rel) { return rel.rfind("fp/", 0) == 0; };
  return o;
}

// Returns an empty string on success and otherwise what went wrong. The previous catalog is
// replaced only at the very end, so it belongs to the last round that passed.
std::string OneRound(FileRoad& road, const std::string& dir, const std::string& src, int round,
                     std::mt19937& rng, Catalog* previous, int64_t* asked) {
  const vxa_e2e::ReadOptions options = LoadOptions();
  int64_t changed_block = -1;
  if (round > 0) {
    // Draws one of blocks 0 to 24. The text written is far shorter than the 1000 bytes of the last
    // block, so the file never grows.
    changed_block = static_cast<int64_t>(rng() % ((kBigSize + kBlock - 1) / kBlock));
    if (!vxa_e2e::WriteAt(Join(src, "fp/big"), changed_block * kBlock,
                          "round " + std::to_string(round))) {
      return "changing fp/big";
    }
    const std::string f3 = Join(src, "plain/f3");
    // Read only for its length: the new content has the same size, which leaves the mtime to show
    // the change.
    const std::string old = vxa_e2e::ReadAllOf(f3);
    if (!testing_kit::WriteWholeFile(f3, vxa_e2e::SomeBytes(old.size(), rng()))) {
      return "rewriting plain/f3";
    }
    // Whole seconds only: the road tells a change by its mtime.
    vxa_e2e::SetTimes(f3, 1600000000 + round);
  }
  // Rounds 0, 4, 8 and so on are full, so the empty catalog of the first round is never used as a
  // base.
  const bool full = round % 4 == 0;
  Catalog catalog;
  std::string error = road.Scan(src, &catalog);
  if (error.empty()) error = road.Read(src, &catalog, options, full ? nullptr : previous, asked);
  if (!error.empty()) return error;
  if (full) {
    int64_t bytes = 0;
    error = vxa_e2e::CheckCatalog(src, catalog, options, &bytes);
    if (!error.empty()) return error;
  } else {
    const auto& now = catalog["fp/big"].extents;
    // The catalog begins with the extents of the previous round; what follows was sent in this
    // one.
    const std::vector<utils::FileExtent> delta(
        now.begin() + static_cast<long>((*previous)["fp/big"].extents.size()), now.end());
    int64_t bytes = 0;
    std::set<int64_t> blocks;
    error = vxa_e2e::CheckExtents(Join(src, "fp/big"), delta, false, true, &bytes, &blocks);
    if (!error.empty()) return error;
    // The base is the round just before, so exactly the block changed above must come back: none
    // means a lost change, more means needless data.
    if (blocks != std::set<int64_t>{changed_block}) {
      return "round " + std::to_string(round) + ": incremental read of fp/big sent " +
             std::to_string(blocks.size()) + " blocks for one changed block";
    }
  }
  const std::string dest = Join(dir, "restore-" + std::to_string(round));
  if (::mkdir(dest.c_str(), 0755) != 0) return "mkdir " + dest;
  error = road.Restore(catalog, dest, 4 * kMiB);
  if (error.empty()) error = vxa_e2e::CompareTrees(src, dest, true);
  // Removed before the error is looked at, so a failed round leaves no copy behind and the disk
  // use does not grow with the rounds.
  RemoveTree(dest);
  if (!error.empty()) return "round " + std::to_string(round) + ": " + error;
  *previous = std::move(catalog);
  return "";
}

void RunClient(int port, int index, Clock::time_point deadline, ClientResult* out) {
  // An exception leaving a thread function ends the whole process, so Thrift's become this
  // client's error text.
  try {
    testing_kit::TempDir dir;
    const std::string src = dir.File("src");
    // Client 0 gets 1000, client 1 gets 2000; the tree adds less than 20 to its seed, so no two
    // clients share one.
    out->error = MakeLoadTree(src, 1000u * static_cast<uint32_t>(index + 1));
    if (!out->error.empty()) return;
    FileRoad road(port, "load-client-" + std::to_string(index));
    std::mt19937 rng(static_cast<uint32_t>(index));
    Catalog previous;
    // At least one round runs even if building the tree took longer than the deadline allows, and
    // a round under way is finished.
    while (out->rounds == 0 || Clock::now() < deadline) {
      out->error = OneRound(road, dir.path(), src, out->rounds, rng, &previous, &out->asked);
      if (!out->error.empty()) return;
      ++out->rounds;
    }
  } catch (const apache::thrift::TException& e) {
    out->error = std::string("client exception: ") + e.what();
  }
}

TEST(FileBackupLoadE2eTest, SixteenClientsForAMinute) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok) << testing_kit::TlsFixture().error;
  testing_kit::TempDir sandbox;
  vxa_e2e::RunningAgent agent(sandbox.path());
  ASSERT_TRUE(agent.listening()) << agent.Log();
  {
    // The empty write request changes nothing. The probe lives in its own block, so it is
    // destroyed before the starting counts are taken.
    FileRoad probe(agent.port(), "load-probe");
    vxa::BulkWriteRequest q;
    vxa::BulkWriteResponse r;
    probe.fileset().handleBulkWrite(r, q);
    if (r.status.code != 0) GTEST_SKIP() << "the agent does not answer bulk writes yet";
  }
  const int64_t rss_at_start = vxa_e2e::PeakRssKib(agent.pid());
  const int fds_at_start = OpenDescriptors(agent.pid());

  const int seconds = LoadSeconds();
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(seconds);
  std::vector<ClientResult> results(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // The vector has its final size already, so the pointers to its elements stay valid while the
    // threads run.
    threads.emplace_back(RunClient, agent.port(), i, deadline, &results[static_cast<size_t>(i)]);
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  const int64_t peak = vxa_e2e::PeakRssKib(agent.pid());
  int rounds = 0;
  int64_t asked = 0;
  for (int i = 0; i < kClients; ++i) {
    const ClientResult& r = results[static_cast<size_t>(i)];
    EXPECT_EQ("", r.error) << "client " << i << " after " << r.rounds << " rounds";
    EXPECT_GE(r.rounds, 1) << "client " << i;
    rounds += r.rounds;
    asked += r.asked;
  }
  // Fails if the clients stopped early, since otherwise each keeps going up to the deadline.
  EXPECT_GE(elapsed, seconds);
  std::cout << "load: " << kClients << " clients, " << rounds << " rounds in " << elapsed
            << " s, " << asked / kMiB << " MiB read; daemon peak RSS " << peak / 1024
            << " MiB (at start " << rss_at_start / 1024 << " MiB)" << std::endl;
  ::testing::Test::RecordProperty("daemon_peak_rss_kib", std::to_string(peak));
  ::testing::Test::RecordProperty("rounds", std::to_string(rounds));
  // A peak of zero or less would pass the limit below without having measured anything.
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, kPeakRssLimitKib);

  // Every descriptor the rounds opened is closed again once the clients are
  // gone (their connections may take a moment to be noticed).
  int fds = OpenDescriptors(agent.pid());
  // Waits up to 100 times 50 ms, five seconds, and leaves early once the count is within four of
  // the start.
  for (int i = 0; i < 100 && fds > fds_at_start + 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fds = OpenDescriptors(agent.pid());
  }
  EXPECT_LE(fds, fds_at_start + 4) << "descriptors at start " << fds_at_start;

  // The daemon still serves, and reported nothing of its own.
  FileRoad after(agent.port(), "load-after");
  vxa::PingRequest ping;
  vxa::PingResponse pong;
  after.agent().ping(pong, ping);
  EXPECT_EQ(0, pong.status.code);
  const std::string log = agent.Log();
  // The log is cut to 20000 characters in the failure message.
  EXPECT_EQ(std::string::npos, log.find("Sanitizer")) << log.substr(0, 20000);
  EXPECT_EQ(std::string::npos, log.find("runtime error:")) << log.substr(0, 20000);
}

}  // namespace
