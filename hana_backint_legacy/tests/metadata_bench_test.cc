// Speed of the metadata file against the floor of reading it: the same file
// read from disk and parsed by rapidjson's SAX reader with a handler that
// keeps nothing, on a file of VLM_METADATA_BENCH_ENTRIES entries (default
// 2000, 50000 when enforcing and in scripts/bench.sh, where the parse and not
// the append's one fsync is the time), each entry listing two files:
// - Load followed by a latest-entry lookup, target at most 2.7 times the
//   parse: the worse of two quiet runs (2.45) plus 10 %. The load is the
//   parse into a document that copies every key and string (its copies and
//   the page faults of their fresh memory are most of the gap), so the row
//   fails a second parse of the text or another copy of every string;
// - one append under the lock (integrity check included), target 3 times.
// Each is taken in rounds with the parse, taking turns (bench/row.h), and
// the best of each kept; printed always and enforced only when
// VLM_BENCH_ENFORCE is set (sanitizer and shared-machine runs are noisy).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <rapidjson/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

// The floor: the file read whole from disk (with room for the braces that
// make its entries one object) and parsed by the SAX reader with a handler
// that keeps nothing. False when it cannot be read or does not parse.
bool ReadAndScan(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::string text;
  if (fstat(fd, &st) == 0) text.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 1;
  for (ssize_t n = 1; got < text.size() && n > 0; got += static_cast<size_t>(n)) {
    n = read(fd, &text[got], text.size() - got);
    if (n <= 0) break;
  }
  close(fd);
  if (text.size() < 2 || got != text.size()) return false;
  text[0] = '{';
  while (text.size() > 1 && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.back() == ',') {
    text.back() = '}';  // the last entry's comma
  } else {
    text.push_back('}');
  }
  rapidjson::StringStream stream(text.c_str());
  rapidjson::BaseReaderHandler<> nothing;
  rapidjson::Reader reader;
  return !reader.Parse(stream, nothing).IsError();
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
  const std::string path = directory + "/metadata";

  const auto parse_run = [&] { ASSERT_TRUE(ReadAndScan(path)); };
  const std::string latest_name =
      "/usr/sap/HXE/SYS/global/hdb/backint/DB_HXE/log_backup_0_0_0_0";
  const vlm_bench::BestTimes load = vlm_bench::BestOfRounds(
      kRuns,
      [&] {
        MetadataHandler handler(directory);
        ASSERT_EQ(0, handler.Load());
        const backint::requests::FileData latest = handler.GetLatestFileEntry(latest_name);
        ASSERT_EQ("backup_id_" + std::to_string(1700000000 + entries - 1), latest.backup_id);
      },
      parse_run);
  int next = entries;
  const vlm_bench::BestTimes append = vlm_bench::BestOfRounds(
      kRuns,
      [&] {
        MetadataHandler handler(directory);
        ASSERT_EQ(0, handler.Acquire());
        handler.AddSnapshotEntry(
            {backint::requests::FileData("/usr/sap/HXE/new_" + std::to_string(next),
                                         "backup_id_" + std::to_string(1700000000 + next), 1,
                                         false, 0)},
            "snap", 1600000000000000LL + next);
        ++next;
        ASSERT_EQ(0, handler.Store(true));
        handler.Release();
      },
      parse_run);
  {
    MetadataHandler check(directory);
    ASSERT_EQ(0, check.Load());
    ASSERT_EQ(static_cast<size_t>(2 * entries + kRuns), check.GetAllFileEntries().size());
  }

  const double load_ratio = load.ours / load.baseline;
  const double append_ratio = append.ours / append.baseline;
  std::printf("metadata file of %d entries (%.1f MiB): read and SAX scan %.1f ms, load and "
              "latest lookup %.1f ms (ratio %.2f, target 2.7), append %.1f ms (ratio %.2f, "
              "target 3)\n",
              entries, static_cast<double>(file.size()) / (1 << 20), load.baseline * 1e3,
              load.ours * 1e3, load_ratio, append.ours * 1e3, append_ratio);
  RecordProperty("load_ratio", std::to_string(load_ratio));
  RecordProperty("append_ratio", std::to_string(append_ratio));
  const std::string what = "legacy metadata file of " + std::to_string(entries) + " entries, ";
  vlm_bench::CheckRow(what + "load and latest lookup vs read + null-handler SAX parse (time)",
                      load.ours * 1e3, load.baseline * 1e3, "ms", vlm_bench::AtMost(2.7));
  vlm_bench::CheckRow(what + "append under the lock vs read + null-handler SAX parse (time)",
                      append.ours * 1e3, append.baseline * 1e3, "ms", vlm_bench::AtMost(3));
}

}  // namespace
}  // namespace sap
