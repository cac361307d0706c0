// The recovery command and status records and the two recovery operations,
// driven through the VMware operation set over an in-memory guest channel.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "utils/base64.h"
#include "vxa/watcher/esx_operations.h"
#include "vxa/watcher/watcher.h"

namespace watcher {
namespace {

using testing_kit::ReadWholeFile;
using testing_kit::TempDir;
using testing_kit::WriteWholeFile;

// Guest variables in memory; a Set can be made to fail.
class MemoryGuestOps : public GuestOps {
 public:
  OperationStatus Get(const char* key, std::string* value) override {
    ++gets;
    const auto it = vars.find(key);
    if (it == vars.end()) {
      return OperationStatus::ErrorStatus("Quellix.QuellixGuestInformationFetchFailure", "failed");
    }
    *value += it->second;
    if (value->empty()) {
      return OperationStatus::ErrorStatus("Quellix.QuellixGuestInformationEmpty", "failed");
    }
    return *OperationStatus::OK();
  }
  OperationStatus Set(const char* key, const std::string& value) override {
    if (fail_sets > 0) {
      --fail_sets;
      return OperationStatus::ErrorStatus("Quellix.QuellixGuestInformationUpdateFailure", "failed");
    }
    vars[key] = value;
    return *OperationStatus::OK();
  }
  std::map<std::string, std::string> vars;
  int fail_sets = 0;
  int gets = 0;
};

std::string B64(const std::string& s) { return utils::base64_encode(s); }

class RecoveryOpsTest : public ::testing::Test {
 protected:
  RecoveryOpsTest()
      : guest_(std::make_shared<MemoryGuestOps>()),
        conf_(dir_.File("conf")),
        jobs_(dir_.File("jobs")),
        cert_(dir_.File("ca.crt")) {
    mkdir(conf_.c_str(), 0755);
    mkdir(jobs_.c_str(), 0755);
    ops_ = std::make_unique<EsxHostOperations>(jobs_, cert_, conf_, guest_);
  }

  // One poll cycle as the watcher runs it.
  void Cycle() {
    EventPtr event = ops_->get_event_op->Op(nullptr);
    if (!event) return;
    if (event->type == kEventInvalid) {
      OperationStatus s = OperationStatus::ErrorStatus(
          "Quellix.QuellixInvalidVxaOperation", "Operation Failed for" + (*event->params)[kReason]);
      ops_->get_event_op->PostOp(s, event);
      return;
    }
    StatusOp& op = event->type == kEventReconfigure ? *ops_->reconfigure_op : *ops_->post_script_op;
    OperationStatus s = op.PreOp(event);
    if (s.ok()) s = op.Op(event);
    op.PostOp(s, event);
  }

  // Posts command (removing an earlier answer) and runs a cycle; the record.
  std::string Run(const std::string& command) {
    guest_->vars.erase(kVmWareVelmorCommandStatus);
    guest_->vars[kVmWareVelmorCommand] = command;
    Cycle();
    return guest_->vars.count(kVmWareVelmorCommandStatus) ? guest_->vars[kVmWareVelmorCommandStatus]
                                                          : "<none>";
  }

  std::string PostScript(const std::string& script, const std::string& extra = "") {
    return Run("{\"command\": \"runPostScript\", \"version\": \"3\", \"postScript\": \"" +
               B64(script) + "\"" + extra + "}");
  }

  std::string Configure(const std::string& params, const std::string& script) {
    return Run("{\"command\": \"configure\", \"version\": \"4\", \"certificate\": \"" +
               B64("CERT\n") + "\", \"clusterUuid\": \"new-uuid\", \"configParams\": \"" +
               B64(params) + "\", \"configScript\": \"" + B64(script) + "\"}");
  }

  TempDir dir_;
  std::shared_ptr<MemoryGuestOps> guest_;
  const std::string conf_, jobs_, cert_;
  std::unique_ptr<EsxHostOperations> ops_;
};

const char kInvalid[] =
    "{ \"status\": \"FAILURE\", \"version\": \"unknown\", \"errorType\": \"INTERNAL\", "
    "\"errorCode\": \"Quellix.QuellixInvalidVxaOperation\" }";

TEST_F(RecoveryOpsTest, CommandRecords) {
  struct Case {
    std::string command, record;
  } cases[] = {
      {"{}", kInvalid},
      {"not json", kInvalid},
      {"{\"command\": \"configure\", \"version\": \"1\", \"certificate\": \"x\", "
       "\"configParams\": \"y\"}",
       kInvalid},
      {"{\"command\": \"reboot\", \"version\": \"1\"}", kInvalid},
      {"{\"command\": \"runPostScript\", \"version\": \"1\"}", kInvalid},
      // A number as version is echoed as its text.
      {"{\"command\": \"runPostScript\", \"version\": 7, \"postScript\": \"" + B64("true") + "\"}",
       "{ \"status\": \"SUCCESS\", \"version\": \"7\" }"},
      // A version holding a quote cannot break the record.
      {"{\"command\": \"runPostScript\", \"version\": \"a\\\"b\", \"postScript\": \"" +
           B64("true") + "\"}",
       "{ \"status\": \"SUCCESS\", \"version\": \"a\\\"b\" }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(Run(c.command), c.record);
  }

  // While a status is present nothing is read further or run.
  const std::string marker = dir_.File("ran");
  guest_->vars[kVmWareVelmorCommandStatus] = "x";
  guest_->vars[kVmWareVelmorCommand] =
      "{\"command\": \"runPostScript\", \"version\": \"1\", \"postScript\": \"" +
      B64("touch " + marker) + "\"}";
  Cycle();
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  EXPECT_EQ(guest_->vars[kVmWareVelmorCommandStatus], "x");
}

TEST_F(RecoveryOpsTest, EnvironmentText) {
  struct Case {
    std::string text;
    bool ok;
    EnvPairs pairs;
  } cases[] = {
      {"A=1:::B=x=y", true, {{"A", "1"}, {"B", "x=y"}}},
      {"=1", true, {{"", "1"}}},
      {"", true, {}},
      {"A=1:::", false, {{"A", "1"}}},
      {":::A=1", false, {}},
      {"A", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EnvPairs pairs;
    std::string error;
    EXPECT_EQ(SplitEnvVars(c.text, kDelimiter, &pairs, &error), c.ok);
    EXPECT_EQ(pairs, c.pairs);
    if (!c.ok) EXPECT_EQ(error, "Key and value are not separated with '=' sign.");
  }
}

TEST_F(RecoveryOpsTest, PostScripts) {
  EXPECT_EQ(PostScript("echo out; exit 3"),
            "{ \"status\": \"FAILURE\", \"version\": \"3\", \"errorType\": \"USER\", "
            "\"errorCode\": \"3\", \"log\": \"" + B64("out\n") + "\" }");
  EXPECT_EQ(PostScript("exit 2"),
            "{ \"status\": \"FAILURE\", \"version\": \"3\", \"errorType\": \"USER\", "
            "\"errorCode\": \"2\", \"log\": \"\" }");

  // The pairs reach the script only.
  const std::string seen = dir_.File("env");
  const std::string path_before = getenv("PATH");
  EXPECT_EQ(PostScript("printf '%s|%s' \"$PATH\" \"$HOME\" > " + seen,
                       ", \"envVars\": \"PATH=/x:::HOME=/h\""),
            "{ \"status\": \"SUCCESS\", \"version\": \"3\" }");
  std::string text;
  ASSERT_TRUE(ReadWholeFile(seen, &text));
  EXPECT_EQ(text, "/x|/h");
  EXPECT_EQ(getenv("PATH"), path_before);

  const std::string bad_env =
      "{ \"status\": \"FAILURE\", \"version\": \"3\", \"errorType\": \"INTERNAL\", "
      "\"errorCode\": \"Quellix.QuellixScriptEnvVarsInvalidFormat\" }";
  EXPECT_EQ(PostScript("true", ", \"envVars\": \"\""), bad_env);
  EXPECT_EQ(PostScript("true", ", \"envVars\": \"A=1:::B\""), bad_env);

  // A script that does not decode is a failure, not an empty command.
  EXPECT_EQ(Run("{\"command\": \"runPostScript\", \"version\": \"3\", \"postScript\": \"abc\"}"),
            "{ \"status\": \"FAILURE\", \"version\": \"3\", \"errorType\": \"INTERNAL\", "
            "\"errorCode\": \"Quellix.QuellixScriptContentDecodeFailure\" }");
}

TEST_F(RecoveryOpsTest, ReconfigureWritesCertificateInfoAndRunsTheScript) {
  ASSERT_TRUE(WriteWholeFile(cert_, "OLD"));
  chmod(cert_.c_str(), 0600);
  const std::string info = conf_ + "/certificate_info";
  ASSERT_TRUE(WriteWholeFile(info, "old-uuid\n5\n"));
  const std::string args = dir_.File("args");
  const std::string params = "a 'b' \"c\" $HOME `id` \\ \n";
  EXPECT_EQ(Configure(params, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > " + args + "\n"),
            "{ \"status\": \"SUCCESS\", \"version\": \"4\" }");
  std::string text;
  ASSERT_TRUE(ReadWholeFile(cert_, &text));
  EXPECT_EQ(text, "CERT\n");
  struct stat st;
  ASSERT_EQ(stat(cert_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // an existing file keeps its mode
  ASSERT_TRUE(ReadWholeFile(info, &text));
  EXPECT_EQ(text, "new-uuid\n5\n");
  ASSERT_TRUE(ReadWholeFile(args, &text));
  EXPECT_EQ(text, "1|" + params);
  ASSERT_EQ(stat((jobs_ + "/configure.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0744u);

  ASSERT_TRUE(WriteWholeFile(info, "abc"));
  Configure("p", "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(ReadWholeFile(info, &text));
  EXPECT_EQ(text, "new-uuid\nabc");
  unlink(info.c_str());
  Configure("p", "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(ReadWholeFile(info, &text));
  EXPECT_EQ(text, "new-uuid\n1");

  EXPECT_EQ(Configure("p", "#!/bin/sh\necho failing\nexit 2\n"),
            "{ \"status\": \"FAILURE\", \"version\": \"4\", \"errorType\": \"USER\", "
            "\"errorCode\": \"2\", \"log\": \"" + B64("failing\n") + "\" }");
  // Parameters that do not decode: the script is written, not run.
  unlink((jobs_ + "/configure.sh").c_str());
  EXPECT_EQ(Run("{\"command\": \"configure\", \"version\": \"4\", \"certificate\": \"" +
                B64("CERT\n") + "\", \"configParams\": \"abc\", \"configScript\": \"" +
                B64("#!/bin/sh\nexit 0\n") + "\"}"),
            "{ \"status\": \"FAILURE\", \"version\": \"4\", \"errorType\": \"INTERNAL\", "
            "\"errorCode\": \"Quellix.QuellixScriptParameterDecodeFailure\" }");
  EXPECT_EQ(access((jobs_ + "/configure.sh").c_str(), X_OK), 0);
}

TEST_F(RecoveryOpsTest, ALostStatusWriteIsRetriedWithoutRunningTheCommandAgain) {
  const std::string count = dir_.File("count");
  guest_->fail_sets = 1;
  EXPECT_EQ(PostScript("echo x >> " + count), "<none>");
  // Next cycle: the same command, still unanswered: only the record is written.
  Cycle();
  EXPECT_EQ(guest_->vars[kVmWareVelmorCommandStatus], "{ \"status\": \"SUCCESS\", \"version\": \"3\" }");
  std::string text;
  ASSERT_TRUE(ReadWholeFile(count, &text));
  EXPECT_EQ(text, "x\n");
  // Posted again after its answer was taken away, it runs again.
  PostScript("echo x >> " + count);
  ASSERT_TRUE(ReadWholeFile(count, &text));
  EXPECT_EQ(text, "x\nx\n");
}

}  // namespace
}  // namespace watcher
