// Speed of the metadata file against a bare rapidjson parse of the same
// bytes, on a file of VLM_METADATA_BENCH_ENTRIES entries (default 2000,
// 50000 when enforcing), each entry listing two files:
// - Load followed by a latest-entry lookup, target at most 2 times the parse;
// - one append under the lock (integrity check included), target 2.5 times.
// Times are best of a few runs, printed always and enforced only when
// VLM_BENCH_ENFORCE is set (sanitizer and shared-machine runs are noisy).
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/gtest_row.h"
#include "hana_backint_legacy/file_util.h"
#include "hana_backint_legacy/metadata_handler.h"
#include "testing/temp_dir.h"

namespace sap {
namespace {

constexpr int kRuns = 3;

bool Enforce() { return std::getenv("VLM_BENCH_ENFORCE") != nullptr; }

int Entries() {
  const char* n = std::getenv("VLM_METADATA_BENCH_ENTRIES");
  const int entries = n != nullptr ? std::atoi(n) : (Enforce() ? 50000 : 2000);
  return std::max(entries, 1);
}

// Best wall time in seconds over kRuns calls of fn.
double BestSeconds(const std::function<void()>& fn) {
  double best = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                              .count());
  }
  return best;
}

std::string EntryText(int i) {
  const std::string id = "backup_id_" + std::to_string(1700000000 + i);
  return "\"" + id + "\":{\"time\":" + std::to_string(1600000000000000LL + i) +
         ",\"snapshot_id\":\"a1b2c3d4-" + std::to_string(i) +
         "\",\"files\":{\"/usr/sap/HXE/SYS/global/hdb/backint/DB_HXE/" + id +
         "_databackup_0_1\":{\"is_file\":false,\"channel_num\":" + std::to_string(i % 4) +
         "},\"/usr/sap/HXE/SYS/global/hdb/backint/DB_HXE/log_backup_0_0_0_0\":{\"is_file\":"
         "false,\"channel_num\":0}}},";
}

TEST(MetadataBench, LoadLookupAndAppendAgainstABareParse) {
  testing_kit::TempDir dir;
  const std::string directory = dir.File("hxe");
  ASSERT_EQ(0, utils::filesystem::CreateDirectories(directory, 0770));
  const int entries = Entries();
  std::string file;
  for (int i = 0; i < entries; ++i) file += EntryText(i);
  ASSERT_EQ(0, utils::filesystem::WriteStringToFile(directory + "/metadata", file));
  const std::string bytes = "{" + file.substr(0, file.size() - 1) + "}";

  const double parse = BestSeconds([&] {
    rapidjson::Document document;
    document.Parse(bytes.data(), bytes.size());
    ASSERT_FALSE(document.HasParseError());
    ASSERT_EQ(static_cast<rapidjson::SizeType>(entries), document.MemberCount());
  });
  const std::string latest_name =
      "/usr/sap/HXE/SYS/global/hdb/backint/DB_HXE/log_backup_0_0_0_0";
  const double load = BestSeconds([&] {
    MetadataHandler handler(directory);
    ASSERT_EQ(0, handler.Load());
    const backint::requests::FileData latest = handler.GetLatestFileEntry(latest_name);
    ASSERT_EQ("backup_id_" + std::to_string(1700000000 + entries - 1), latest.backup_id);
  });
  int next = entries;
  const double append = BestSeconds([&] {
    MetadataHandler handler(directory);
    ASSERT_EQ(0, handler.Acquire());
    handler.AddSnapshotEntry(
        {backint::requests::FileData("/usr/sap/HXE/new_" + std::to_string(next),
                                     "backup_id_" + std::to_string(1700000000 + next), 1, false,
                                     0)},
        "snap", 1600000000000000LL + next);
    ++next;
    ASSERT_EQ(0, handler.Store(true));
    handler.Release();
  });
  {
    MetadataHandler check(directory);
    ASSERT_EQ(0, check.Load());
    ASSERT_EQ(static_cast<size_t>(2 * entries + kRuns), check.GetAllFileEntries().size());
  }

  const double load_ratio = load / parse;
  const double append_ratio = append / parse;
  std::printf("metadata file of %d entries (%.1f MiB): bare parse %.1f ms, load and latest "
              "lookup %.1f ms (ratio %.2f, target 2), append %.1f ms (ratio %.2f, target 2.5)\n",
              entries, static_cast<double>(file.size()) / (1 << 20), parse * 1e3, load * 1e3,
              load_ratio, append * 1e3, append_ratio);
  RecordProperty("load_ratio", std::to_string(load_ratio));
  RecordProperty("append_ratio", std::to_string(append_ratio));
  const std::string what = "legacy metadata file of " + std::to_string(entries) + " entries, ";
  vlm_bench::CheckRow(what + "load and latest lookup vs bare rapidjson parse (time)", load * 1e3,
                      parse * 1e3, "ms", vlm_bench::AtMost(2));
  vlm_bench::CheckRow(what + "append under the lock vs bare rapidjson parse (time)", append * 1e3,
                      parse * 1e3, "ms", vlm_bench::AtMost(2.5));
}

}  // namespace
}  // namespace sap
