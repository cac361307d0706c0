// The known list of a TLS server and its file: what a file's text yields,
// which files load, and when the list is saved.
#include "utils/thrift/known_addresses.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <unordered_map>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "utils/stop_signal.h"
#include "utils/thrift/admission_shares.h"
#include "utils/thrift/tests/thrift_test_util.h"

namespace utils {
namespace thrift {
namespace {

using Clock = KnownAddresses::Clock;
using Entries = std::unordered_map<std::string, Clock::time_point>;
using test_util::LogCapture;

constexpr int64_t kWallNow = 1800000000;
constexpr std::chrono::seconds kDay{24 * 3600};

// The wall-clock times of a file become ages on the steady clock: a day or
// older is dropped, a time ahead of now counts as now, the newest are kept
// when there are more than max, and a line that is not an address and a
// time is skipped and named (the first; the others counted), the other
// lines kept.
TEST(KnownAddressesTest, ParseKeepsTheLastDayAndSkipsOtherLines) {
  const Clock::time_point now = Clock::now();
  Entries entries;
  ASSERT_EQ(KnownAddresses::Parse("# comment\n"
                                  "10.0.0.2 1799999940\n"
                                  "fd00::2 1800000100\n"
                                  "10.0.0.3 " + std::to_string(kWallNow - kDay.count()) + "\n"
                                  "\n"
                                  "10.0.0.4 1799990000\n",
                                  now, kWallNow, kDay, 2, &entries),
            "");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at(WholeKeyOfText("10.0.0.2")), now - std::chrono::seconds(60));
  EXPECT_EQ(entries.at(WholeKeyOfText("fd00::2")), now);
  for (const std::string bad : {"10.0.0.2", "10.0.0.2 12x", "host 1799999940",
                                 "10.0.0.2 1799999940 extra", "127.0.0.1 1799999940",
                                 "10.0.0.2 -5"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(KnownAddresses::Parse("10.0.0.9 1799999940\n" + bad + "\n", now, kWallNow, kDay,
                                    10, &entries),
              "line 2 (\"" + bad + "\") is not an address and a time");
    EXPECT_EQ(entries.size(), 1u);
  }
  EXPECT_EQ(KnownAddresses::Parse("x\tbell\a\n10.0.0.9 1799999940\n" + std::string(100, 'y') +
                                      "\nz\n",
                                  now, kWallNow, kDay, 10, &entries),
            "line 1 (\"x?bell?\") and 2 other line(s) are not an address and a time");
  EXPECT_EQ(entries.size(), 1u);
  Entries back;
  ASSERT_EQ(KnownAddresses::Parse(KnownAddresses::Format(
                                      {{WholeKeyOfText("10.0.0.2"), now - std::chrono::seconds(5)},
                                       {WholeKeyOfText("fd00::2"), now}},
                                      now, kWallNow),
                                  now, kWallNow, kDay, 10, &back),
            "");
  EXPECT_EQ(back.at(WholeKeyOfText("10.0.0.2")), now - std::chrono::seconds(5));
  EXPECT_EQ(back.at(WholeKeyOfText("fd00::2")), now);
}

std::string Saved(const std::string& path) {
  std::string text;
  return testing_kit::ReadWholeFile(path, &text) ? text : "<none>";
}

// Waits up to timeout for path to hold text.
bool SavedWithin(const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (Saved(path).find(text) == std::string::npos) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A joining address is saved at once (0600), a known one's later handshake
// only once the refresh period is up or when the list ends; the list loads
// again from the file.
TEST(KnownAddressesTest, SavesAtOnceWhenAnAddressJoinsOtherwiseOncePerPeriod) {
  testing_kit::TempDir dir;
  KnownAddresses::Options o;
  o.file = dir.File("known");
  o.description = "port 1";
  // A period long enough that "at once" (within a second, on a busy machine
  // too) and "at the next period" do not meet.
  o.refresh_every = std::chrono::milliseconds(2000);
  const std::string a = WholeKeyOfText("10.0.0.2");
  const std::string b = WholeKeyOfText("10.0.0.3");
  {
    KnownAddresses list(o);
    EXPECT_EQ(list.size(), 0u);
    list.Remember(a, Clock::now() - std::chrono::seconds(100));
    EXPECT_TRUE(SavedWithin(o.file, "10.0.0.2 ", std::chrono::seconds(2))) << Saved(o.file);
    struct stat st;
    ASSERT_EQ(::stat(o.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string first = Saved(o.file);
    list.Remember(a, Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Saved(o.file), first) << "a refresh was saved at once";
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (Saved(o.file) == first && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(Saved(o.file), first) << "the refresh was never saved";
    list.Remember(b, Clock::now());
    EXPECT_TRUE(SavedWithin(o.file, "10.0.0.3 ", std::chrono::milliseconds(1000)))
        << Saved(o.file);
    o.refresh_every = std::chrono::hours(1);
  }
  KnownAddresses again(o);
  EXPECT_TRUE(again.Contains(a, Clock::now()));
  EXPECT_TRUE(again.Contains(b, Clock::now()));
  EXPECT_FALSE(again.Contains(WholeKeyOfText("10.0.0.4"), Clock::now()));
  // A refresh not yet due is saved when the list ends (the writer renames
  // a new file over the old one).
  auto inode = [&o] {
    struct stat st;
    return ::stat(o.file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const ino_t before = inode();
  {
    KnownAddresses list(o);
    list.Remember(a, Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(inode(), before);
  }
  EXPECT_NE(inode(), before);
}

// A file that is not root's own regular 0600 file of at most 1 MiB is
// ignored with one WARNING naming it and why; one with a bad line loses
// that line alone; a missing one is an empty list without a word.
TEST(KnownAddressesTest, AFileThatDoesNotLoadIsLoggedAndIgnored) {
  testing_kit::TempDir dir;
  KnownAddresses::Options o;
  o.description = "port 1";
  const std::string good = "10.0.0.2 " + std::to_string(
                                             std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count()) +
                           "\n";
  struct Row {
    const char* name;
    std::string text;
    mode_t mode;
    const char* why;  // null: it loads
  } rows[] = {
      {"good", good, 0600, nullptr},
      {"group-readable", good, 0640, "not a file of uid 0 that only its owner may use"},
      {"huge", std::string((1 << 20) + 1, '#'), 0600, "larger than 1048576 bytes"},
  };
  // A bad line is skipped, and the other entries outlive the next save
  // and a restart.
  {
    o.file = dir.File("garbled");
    ASSERT_TRUE(testing_kit::WriteWholeFile(o.file, good + "garbage\n" + "fd00::7 " +
                                                        good.substr(good.find(' ') + 1)));
    ASSERT_EQ(::chmod(o.file.c_str(), 0600), 0);
    LogCapture log;
    {
      KnownAddresses list(o);
      EXPECT_EQ(list.size(), 2u);
      size_t lines = 0;
      for (const std::string& line : log.Lines()) {
        lines += line.find("known TLS clients' file") != std::string::npos ? 1 : 0;
      }
      EXPECT_EQ(lines, 1u);
      EXPECT_TRUE(log.Contains("Thrift server on port 1: in the known TLS clients' file " +
                               o.file +
                               ", line 2 (\"garbage\") is not an address and a time; skipped, "
                               "the other lines kept"));
      list.Remember(WholeKeyOfText("10.0.0.3"), Clock::now());
      EXPECT_TRUE(SavedWithin(o.file, "10.0.0.3 ", std::chrono::seconds(2))) << Saved(o.file);
    }
    KnownAddresses again(o);
    EXPECT_EQ(again.size(), 3u) << Saved(o.file);
    EXPECT_TRUE(again.Contains(WholeKeyOfText("10.0.0.2"), Clock::now()));
    EXPECT_TRUE(again.Contains(WholeKeyOfText("fd00::7"), Clock::now()));
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    o.file = dir.File(r.name);
    ASSERT_TRUE(testing_kit::WriteWholeFile(o.file, r.text));
    ASSERT_EQ(::chmod(o.file.c_str(), r.mode), 0);
    LogCapture log;
    KnownAddresses list(o);
    EXPECT_EQ(list.size(), r.why == nullptr ? 1u : 0u);
    if (r.why != nullptr) {
      EXPECT_TRUE(log.Contains("Thrift server on port 1: the known TLS clients' file " + o.file +
                               " does not load (" + r.why + "); it is ignored"));
    }
  }
  {
    o.file = dir.File("a-directory");
    ASSERT_EQ(::mkdir(o.file.c_str(), 0700), 0);
    LogCapture log;
    KnownAddresses list(o);
    EXPECT_TRUE(log.Contains("(not a regular file); it is ignored"));
  }
  o.file = dir.File("missing");
  LogCapture log;
  KnownAddresses list(o);
  EXPECT_EQ(list.size(), 0u);
  EXPECT_TRUE(log.Lines().empty());
}

// A clean stop's hooks save a refresh not yet due, and a list gone runs no
// hook.
TEST(KnownAddressesTest, AStopSavesARefreshNotYetDue) {
  testing_kit::TempDir dir;
  KnownAddresses::Options o;
  o.file = dir.File("known");
  o.description = "port 1";
  o.refresh_every = std::chrono::hours(1);
  const std::string a = WholeKeyOfText("10.0.0.2");
  {
    KnownAddresses list(o);
    list.Remember(a, Clock::now() - std::chrono::hours(2));
    ASSERT_TRUE(SavedWithin(o.file, "10.0.0.2 ", std::chrono::seconds(2))) << Saved(o.file);
    const std::string joined = Saved(o.file);
    list.Remember(a, Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(Saved(o.file), joined) << "the refresh was saved before its period";
    EXPECT_TRUE(utils::RunStopHooks(std::chrono::seconds(5)));
    EXPECT_NE(Saved(o.file), joined) << "the stop did not save the refresh";
  }
  KnownAddresses again(o);
  EXPECT_TRUE(again.Contains(a, Clock::now() + std::chrono::hours(23)))
      << "the refreshed time was lost: " << Saved(o.file);
  EXPECT_TRUE(utils::RunStopHooks(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace thrift
}  // namespace utils
