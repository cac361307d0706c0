// The watcher against a fake vmtoolsd in /usr/local/bin (a tmpfs in a
// private mount namespace). The fake keeps each guest variable as a file,
// records every call (one line each), and answers --version with the code in
// its version_exit file.
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "platform/tests/fake_tools.h"
#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "utils/base64.h"
#include "utils/json_util.h"
#include "utils/retry.h"
#include "vxa/watcher/esx_operations.h"
#include "vxa/watcher/watcher.h"

namespace watcher {
namespace {

using testing_kit::ReadWholeFile;
using testing_kit::WriteWholeFile;

std::string* skip_reason = nullptr;

class WatcherChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_reason = new std::string(testing_kit::EnterPrivateMountNamespace());
  }

  void SetUp() override {
    if (!skip_reason->empty()) GTEST_SKIP() << *skip_reason;
    ASSERT_EQ(testing_kit::MountTmpfs("/usr/local/bin"), "");
    vars_ = dir_.File("vars");
    mkdir(vars_.c_str(), 0700);
    const std::string body =
        "printf '%s\\n' \"$*\" >> '" + dir_.File("calls") + "'\n"
        "vars='" + vars_ + "'\n"
        "case \"$1\" in\n"
        "  --version) exit \"$(cat '" + dir_.File("version_exit") + "' 2>/dev/null || echo 0)\" ;;\n"
        "  --cmd) ;;\n"
        "  *) exit 2 ;;\n"
        "esac\n"
        "case \"$2\" in\n"
        "  'info-get '*) key=${2#info-get }; [ -f \"$vars/$key\" ] || exit 1; cat \"$vars/$key\" ;;\n"
        "  'info-set '*) rest=${2#info-set }; key=${rest%% *}; printf '%s' \"${rest#* }\" > \"$vars/$key\" ;;\n"
        "  *) exit 2 ;;\n"
        "esac\n";
    ASSERT_TRUE(platform_testing::WriteScript("/usr/local/bin/vmtoolsd", body));
  }

  void TearDown() override { umount2("/usr/local/bin", MNT_DETACH); }

  std::string Var(const std::string& key) {
    std::string s;
    return ReadWholeFile(vars_ + "/" + key, &s) ? s : "<none>";
  }

  std::string Calls() {
    std::string s;
    ReadWholeFile(dir_.File("calls"), &s);
    return s;
  }

  // Calls whose line begins with prefix.
  int CountCalls(const std::string& prefix) {
    const std::string calls = "\n" + Calls();
    int n = 0;
    for (size_t at = calls.find("\n" + prefix); at != std::string::npos;
         at = calls.find("\n" + prefix, at + 1)) {
      ++n;
    }
    return n;
  }

  testing_kit::TempDir dir_;
  std::string vars_;
};

TEST_F(WatcherChannelTest, ValuesSurviveSetThenGet) {
  EsxGuestInfoOps ops;
  const std::string value = "it's \"quoted\"\n$HOME `id` ; done";
  ASSERT_TRUE(ops.Set("guestinfo.x", value).ok());
  std::string back;
  ASSERT_TRUE(ops.Get("guestinfo.x", &back).ok());
  EXPECT_EQ(back, value);
  std::string missing;
  EXPECT_EQ(ops.Get("guestinfo.none", &missing).GetErrorCode(),
            "Quellix.QuellixGuestInformationFetchFailure");
  ASSERT_TRUE(ops.Set("guestinfo.empty", "").ok());
  EXPECT_EQ(ops.Get("guestinfo.empty", &missing).GetErrorCode(),
            "Quellix.QuellixGuestInformationEmpty");
}

TEST_F(WatcherChannelTest, RunsAPostedScriptOnceAndStopWaitsForIt) {
  gflags::FlagSaver saver;
  FLAGS_watcher_poll_intervals_msec = 10;
  const std::string done = dir_.File("done");
  ASSERT_TRUE(WriteWholeFile(
      vars_ + "/" + kVmWareVelmorCommand,
      "{\"command\": \"runPostScript\", \"version\": \"9\", \"postScript\": \"" +
          utils::base64_encode("sleep 1; echo ran >> " + done) + "\"}"));
  Watcher w(dir_.path(), dir_.File("ca.crt"), dir_.File("conf"), false);
  w.Start();
  // Wait until the script has started, then stop in the middle of it.
  for (int i = 0; i < 200 && Calls().find("info-get " + std::string(kVmWareVelmorCommandStatus)) ==
                                 std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  w.Stop();
  std::string text;
  ASSERT_TRUE(ReadWholeFile(done, &text));
  EXPECT_EQ(text, "ran\n");  // once, finished before Stop returned
  EXPECT_EQ(Var(kVmWareVelmorCommandStatus), "{ \"status\": \"SUCCESS\", \"version\": \"9\" }");
}

// An output far over what one tool argument can carry: the record still
// reaches the tool, once, with the output's tail and the cut said in its log.
TEST_F(WatcherChannelTest, AHugeOutputStillReachesTheChannelOnce) {
  gflags::FlagSaver saver;
  FLAGS_watcher_poll_intervals_msec = 10;
  ASSERT_TRUE(WriteWholeFile(
      vars_ + "/" + kVmWareVelmorCommand,
      "{\"command\": \"runPostScript\", \"version\": \"5\", \"postScript\": \"" +
          utils::base64_encode("seq 1 1000000 | head -c 1048576; exit 1") + "\"}"));
  Watcher w(dir_.path(), dir_.File("ca.crt"), dir_.File("conf"), false);
  w.Start();
  EXPECT_TRUE(utils::WaitFor([&] { return Var(kVmWareVelmorCommandStatus) != "<none>"; },
                             std::chrono::seconds(60), std::chrono::milliseconds(10)));
  // A few more cycles: nothing is written again.
  const uint64_t cycles = w.cycles();
  EXPECT_TRUE(utils::WaitFor([&] { return w.cycles() >= cycles + 3; }, std::chrono::seconds(30),
                             std::chrono::milliseconds(5)));
  w.Stop();
  EXPECT_EQ(CountCalls("--cmd info-set "), 1);
  std::map<std::string, std::string> members;
  ASSERT_EQ(utils::ParseJSONStringDict(Var(kVmWareVelmorCommandStatus), &members), 0);
  EXPECT_EQ(members["status"], "FAILURE");
  EXPECT_EQ(members["errorCode"], "1");
  const std::string log = utils::base64_decode(members["log"]);
  const size_t line = log.find('\n');
  ASSERT_NE(line, std::string::npos);
  const std::string tail = log.substr(line + 1);
  EXPECT_EQ(log.substr(0, line + 1),
            "[first " + std::to_string(1048576 - tail.size()) + " bytes cut]\n");
  EXPECT_GT(tail.size(), 90000u);
  std::string output;
  for (int i = 1; output.size() < 1048576; ++i) output += std::to_string(i) + "\n";
  output.resize(1048576);
  EXPECT_EQ(tail, output.substr(output.size() - tail.size()));
}

TEST_F(WatcherChannelTest, NotAVmwareGuestReadsNothing) {
  gflags::FlagSaver saver;
  FLAGS_watcher_poll_intervals_msec = 1;
  ASSERT_TRUE(WriteWholeFile(dir_.File("version_exit"), "1"));
  Watcher w(dir_.path(), dir_.File("ca.crt"), dir_.File("conf"), false);
  w.Start();
  EXPECT_TRUE(utils::WaitFor([&] { return w.cycles() >= 20; }, std::chrono::seconds(30),
                             std::chrono::milliseconds(1)));
  w.Stop();
  EXPECT_EQ(Calls(), "--version\n");
}

TEST_F(WatcherChannelTest, TurnedOffStartsNothing) {
  gflags::FlagSaver saver;
  FLAGS_enable_recovery_watcher = false;
  Watcher w(dir_.path(), dir_.File("ca.crt"), dir_.File("conf"), false);
  w.Start();
  EXPECT_FALSE(w.IsRunning());
  w.Stop();
  EXPECT_EQ(Calls(), "");
}

}  // namespace
}  // namespace watcher
