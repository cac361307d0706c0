// The recovery command and status records and the two recovery operations,
// driven through the watcher's own poll cycle and its VMware operation set
// over an in-memory guest channel.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "utils/base64.h"
#include "utils/json_util.h"
#include "utils/tests/log_capture.h"
#include "vxa/watcher/esx_operations.h"
#include "vxa/watcher/watcher.h"

namespace watcher {
namespace {

using testing_kit::ReadWholeFile;
using testing_kit::TempDir;
using testing_kit::WriteWholeFile;

// Guest variables in memory; a Set can be made to fail, and fails as the
// kernel would refuse vmtoolsd's argument "info-set <key> <value>" when it
// passes 131072 bytes with its NUL.
class MemoryGuestOps : public GuestOps {
 public:
  OperationStatus Get(const char* key, std::string* value) override {
    ++gets;
    if (key == std::string(kVmWareVelmorCommandStatus) && before_status_read) {
      // Once: what happens while the status read is under way.
      const std::function<void()> hook = std::move(before_status_read);
      before_status_read = nullptr;
      hook();
    }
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
    ++sets;
    const size_t argument = std::string("info-set ").size() + strlen(key) + 1 + value.size() + 1;
    if (fail_sets > 0 || argument > 131072) {
      if (fail_sets > 0) --fail_sets;
      return OperationStatus::ErrorStatus("Quellix.QuellixGuestInformationUpdateFailure", "failed");
    }
    vars[key] = value;
    return *OperationStatus::OK();
  }
  std::map<std::string, std::string> vars;
  std::function<void()> before_status_read;
  int fail_sets = 0;
  int gets = 0;
  int sets = 0;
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
    watcher_ = std::make_unique<Watcher>(jobs_, cert_, conf_, false, guest_);
  }

  // One poll cycle of the watcher.
  void Cycle() { watcher_->PollOnce(); }

  // Posts command as the cluster does (the earlier command and its answer
  // taken away, and seen gone by a cycle) and runs a cycle; the record.
  std::string Run(const std::string& command) {
    guest_->vars.erase(kVmWareVelmorCommandStatus);
    guest_->vars.erase(kVmWareVelmorCommand);
    Cycle();
    guest_->vars[kVmWareVelmorCommand] = command;
    Cycle();
    return guest_->vars.count(kVmWareVelmorCommandStatus) ? guest_->vars[kVmWareVelmorCommandStatus]
                                                          : "<none>";
  }

  std::string PostScript(const std::string& script, const std::string& extra = "") {
    return Run("{\"command\": \"runPostScript\", \"version\": \"3\", \"postScript\": \"" +
               B64(script) + "\"" + extra + "}");
  }

  // A configure command; uuid_member is the "clusterUuid" member with its
  // leading ", " (empty: none).
  std::string Configure(const std::string& params, const std::string& script,
                        const std::string& uuid_member = ", \"clusterUuid\": \"" +
                                                         std::string(kUuid) + "\"") {
    return Run("{\"command\": \"configure\", \"version\": \"4\", \"certificate\": \"" +
               B64("CERT\n") + "\"" + uuid_member + ", \"configParams\": \"" + B64(params) +
               "\", \"configScript\": \"" + B64(script) + "\"}");
  }

  std::string LockFile() const { return dir_.File("upgrade_in_progress"); }

  static constexpr char kUuid[] = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

  TempDir dir_;
  std::shared_ptr<MemoryGuestOps> guest_;
  const std::string conf_, jobs_, cert_;
  std::unique_ptr<Watcher> watcher_;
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
    if (!c.ok) {
      EXPECT_EQ(error, "Key and value are not separated with '=' sign.");
    }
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
  EXPECT_EQ(Configure("p", "#!/bin/sh\nexit 0\n"), "{ \"status\": \"SUCCESS\", \"version\": \"4\" }");
  std::string text;
  ASSERT_TRUE(ReadWholeFile(cert_, &text));
  EXPECT_EQ(text, "CERT\n");
  struct stat st;
  ASSERT_EQ(stat(cert_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // an existing file keeps its mode
  ASSERT_TRUE(ReadWholeFile(info, &text));
  EXPECT_EQ(text, std::string(kUuid) + "\n5\n");
  ASSERT_EQ(stat((jobs_ + "/configure.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0744u);
  // The upgrade lock taken for the certificate files leaves no file behind.
  EXPECT_NE(access(LockFile().c_str(), F_OK), 0);

  ASSERT_TRUE(WriteWholeFile(info, "abc"));
  Configure("p", "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(ReadWholeFile(info, &text));
  EXPECT_EQ(text, std::string(kUuid) + "\nabc");
  unlink(info.c_str());
  Configure("p", "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(ReadWholeFile(info, &text));
  EXPECT_EQ(text, std::string(kUuid) + "\n1");

  EXPECT_EQ(Configure("p", "#!/bin/sh\necho failing\nexit 2\n"),
            "{ \"status\": \"FAILURE\", \"version\": \"4\", \"errorType\": \"USER\", "
            "\"errorCode\": \"2\", \"log\": \"" + B64("failing\n") + "\" }");
  // Parameters that do not decode: nothing is written, nothing runs.
  unlink((jobs_ + "/configure.sh").c_str());
  EXPECT_EQ(Run("{\"command\": \"configure\", \"version\": \"4\", \"certificate\": \"" +
                B64("CERT\n") + "\", \"clusterUuid\": \"" + kUuid +
                "\", \"configParams\": \"abc\", \"configScript\": \"" +
                B64("#!/bin/sh\nexit 0\n") + "\"}"),
            "{ \"status\": \"FAILURE\", \"version\": \"4\", \"errorType\": \"INTERNAL\", "
            "\"errorCode\": \"Quellix.QuellixScriptParameterDecodeFailure\" }");
  EXPECT_NE(access((jobs_ + "/configure.sh").c_str(), F_OK), 0);
  EXPECT_NE(access(LockFile().c_str(), F_OK), 0);
}

// Without a valid owner the command is refused before anything is written:
// certificate, certificate-information file and script stay as they were.
TEST_F(RecoveryOpsTest, ReconfigureNeedsAValidClusterUuid) {
  const std::string info = conf_ + "/certificate_info";
  const std::string ran = dir_.File("ran");
  const std::string script = "#!/bin/sh\necho x >> " + ran + "\n";
  const std::string success = "{ \"status\": \"SUCCESS\", \"version\": \"4\" }";
  struct Case {
    std::string member;  // the "clusterUuid" member, "" for none
    std::string record;
    std::string info;    // certificate_info afterwards
  } cases[] = {
      {"", kInvalid, "abc-1\n5\n"},
      {", \"clusterUuid\": \"\"", kInvalid, "abc-1\n5\n"},
      {", \"clusterUuid\": \"ab\\ncd\"", kInvalid, "abc-1\n5\n"},
      {", \"clusterUuid\": \"../x\"", kInvalid, "abc-1\n5\n"},
      {", \"clusterUuid\": {\"a\": 1}", kInvalid, "abc-1\n5\n"},
      {", \"clusterUuid\": \"F00D-2\"", success, "F00D-2\n5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    ASSERT_TRUE(WriteWholeFile(cert_, "OLD"));
    ASSERT_TRUE(WriteWholeFile(info, "abc-1\n5\n"));
    unlink(ran.c_str());
    EXPECT_EQ(Configure("p", script, c.member), c.record);
    const bool carried_out = c.record == success;
    std::string text;
    ASSERT_TRUE(ReadWholeFile(info, &text));
    EXPECT_EQ(text, c.info);
    ASSERT_TRUE(ReadWholeFile(cert_, &text));
    EXPECT_EQ(text, carried_out ? "CERT\n" : "OLD");
    EXPECT_EQ(access(ran.c_str(), F_OK) == 0, carried_out);
    EXPECT_NE(access(LockFile().c_str(), F_OK), 0);
  }
  // The operation itself never writes an owner that breaks the file.
  GenericGuestOps ops;
  for (const std::string uuid : {"", "a\nb", "a b"}) {
    EXPECT_EQ(ops.UpdateCertInfo(uuid, info).GetErrorCode(), "Quellix.QuellixScriptFileWriteFailure");
  }
  std::string text;
  ASSERT_TRUE(ReadWholeFile(info, &text));
  EXPECT_EQ(text, "F00D-2\n5\n");
}

// The parameter reaches the script as its one first argument whether the
// script names an interpreter or is a plain shell script.
TEST_F(RecoveryOpsTest, ConfigureScriptsWithAndWithoutAnInterpreterLine) {
  const std::string args = dir_.File("args");
  const std::string params = "a 'b' \"c\" $HOME `id` $(id) \\ ; \n";
  struct Case {
    std::string name, script;
  } cases[] = {
      {"no #!", "printf '%s|%s' \"$#\" \"$1\" > " + args + "\n"},
      {"#!/bin/sh", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > " + args + "\n"},
      {"#!/usr/bin/perl", "#!/usr/bin/perl\nopen(my $f, '>', '" + args +
                              "') or die; printf $f '%d|%s', scalar(@ARGV), $ARGV[0];\n"},
      {"#!/usr/bin/python3", "#!/usr/bin/python3\nimport sys\nopen('" + args +
                                 "', 'w').write('%d|%s' % (len(sys.argv) - 1, sys.argv[1]))\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string interpreter = c.script.rfind("#!", 0) == 0
                                        ? c.script.substr(2, c.script.find('\n') - 2)
                                        : "/bin/sh";
    if (access(interpreter.c_str(), X_OK) != 0) {
      ADD_FAILURE() << interpreter << " is missing";
      continue;
    }
    unlink(args.c_str());
    EXPECT_EQ(Configure(params, c.script), "{ \"status\": \"SUCCESS\", \"version\": \"4\" }");
    std::string text;
    ASSERT_TRUE(ReadWholeFile(args, &text));
    EXPECT_EQ(text, "1|" + params);
  }
  // A "#!" naming no program: the runner's -1.
  EXPECT_EQ(Configure("p", "#!/nonexistent/interpreter\n"),
            "{ \"status\": \"FAILURE\", \"version\": \"4\", \"errorType\": \"USER\", "
            "\"errorCode\": \"-1\", \"log\": \"\" }");
}

// An output too long for the channel keeps its tail, with the cut said in
// the log itself; the record keeps every member and is stored once.
TEST_F(RecoveryOpsTest, LongScriptOutputKeepsItsTail) {
  const std::string record = PostScript("seq 1 1000000 | head -c 1048576; exit 4");
  EXPECT_EQ(guest_->sets, 1);
  EXPECT_LE(record.size(), kMaxStatusRecordBytes);
  EXPECT_GT(record.size(), kMaxStatusRecordBytes - 8);
  std::map<std::string, std::string> members;
  ASSERT_EQ(utils::ParseJSONStringDict(record, &members), 0);
  EXPECT_EQ(members["status"], "FAILURE");
  EXPECT_EQ(members["version"], "3");
  EXPECT_EQ(members["errorType"], "USER");
  EXPECT_EQ(members["errorCode"], "4");
  const std::string log = utils::base64_decode(members["log"]);
  std::string output;
  for (int i = 1; output.size() < 1048576; ++i) output += std::to_string(i) + "\n";
  output.resize(1048576);
  const size_t line = log.find('\n');
  ASSERT_NE(line, std::string::npos);
  const std::string marker = log.substr(0, line + 1);
  const std::string tail = log.substr(line + 1);
  EXPECT_EQ(marker, "[first " + std::to_string(output.size() - tail.size()) + " bytes cut]\n");
  EXPECT_EQ(tail, output.substr(output.size() - tail.size()));

  // A log that fits is kept whole.
  OperationStatus small = OperationStatus::UserErrorStatus(1, "short\n");
  EXPECT_NE(BuildStatusRecord(small, nullptr).find(B64("short\n")), std::string::npos);
}

// Each base64 member as an empty string, an empty object (both of which the
// command parser hands over as "{\n}\n"), a text outside the alphabet, bad
// padding, and valid: only a command whose members are all valid changes a
// file or runs anything.
TEST_F(RecoveryOpsTest, Base64MembersAreCheckedBeforeAnythingChanges) {
  const std::string info = conf_ + "/certificate_info";
  const std::string ran = dir_.File("ran");
  const std::string valid_script = "#!/bin/sh\necho x >> " + ran + "\n";
  const std::string success = "{ \"status\": \"SUCCESS\", \"version\": \"4\" }";
  auto failure = [](const std::string& code) {
    return "{ \"status\": \"FAILURE\", \"version\": \"4\", \"errorType\": \"INTERNAL\", "
           "\"errorCode\": \"" + code + "\" }";
  };
  const std::string bad_forms[] = {"\"\"", "{}", "\"not base64!\"", "\"QUJD=Q==\"", "\"QUJDRA\""};
  struct Member {
    const char* key;
    std::string valid;  // its valid JSON value
    std::string code;
  } members[] = {
      {kCertificate, "\"" + B64("NEW CERT\n") + "\"", "Quellix.QuellixVxaCertificateDecodeFailure"},
      {kConfigScript, "\"" + B64(valid_script) + "\"", "Quellix.QuellixScriptContentDecodeFailure"},
      {kConfigParams, "\"" + B64("p") + "\"", "Quellix.QuellixScriptParameterDecodeFailure"},
  };
  // The configure command with member `bad` (-1: none) given as value.
  auto command = [&](int bad, const std::string& value) {
    std::string text = "{\"command\": \"configure\", \"version\": \"4\", \"clusterUuid\": \"" +
                       std::string(kUuid) + "\"";
    for (int i = 0; i < 3; ++i) {
      text += ", \"" + std::string(members[i].key) + "\": " + (i == bad ? value : members[i].valid);
    }
    return text + "}";
  };
  for (int bad = 0; bad < 3; ++bad) {
    for (const std::string& value : bad_forms) {
      SCOPED_TRACE(std::string(members[bad].key) + " = " + value);
      ASSERT_TRUE(WriteWholeFile(cert_, "OLD"));
      ASSERT_TRUE(WriteWholeFile(info, "abc-1\n5\n"));
      EXPECT_EQ(Run(command(bad, value)), failure(members[bad].code));
      std::string text;
      ASSERT_TRUE(ReadWholeFile(cert_, &text));
      EXPECT_EQ(text, "OLD");
      ASSERT_TRUE(ReadWholeFile(info, &text));
      EXPECT_EQ(text, "abc-1\n5\n");
      EXPECT_NE(access((jobs_ + "/configure.sh").c_str(), F_OK), 0);
      EXPECT_NE(access(ran.c_str(), F_OK), 0);
    }
  }
  EXPECT_EQ(Run(command(-1, "")), success);
  std::string text;
  ASSERT_TRUE(ReadWholeFile(cert_, &text));
  EXPECT_EQ(text, "NEW CERT\n");
  EXPECT_EQ(access(ran.c_str(), F_OK), 0);

  for (const std::string& value : bad_forms) {
    SCOPED_TRACE(value);
    unlink(ran.c_str());
    EXPECT_EQ(Run("{\"command\": \"runPostScript\", \"version\": \"4\", \"postScript\": " + value +
                  "}"),
              failure("Quellix.QuellixScriptContentDecodeFailure"));
    EXPECT_NE(access(ran.c_str(), F_OK), 0);
  }
  EXPECT_EQ(Run("{\"command\": \"runPostScript\", \"version\": \"4\", \"postScript\": \"" +
                B64("echo x >> " + ran) + "\"}"),
            success);
  EXPECT_EQ(access(ran.c_str(), F_OK), 0);
}

// A version too long for the channel, as it comes or once escaped, keeps
// its head, marked, and the record is stored (with the log, when there is
// one, in what room is left).
TEST_F(RecoveryOpsTest, ALongVersionIsCutSoThatTheRecordIsStored) {
  std::string controls;
  for (int i = 0; i < 25000; ++i) controls += "\\u0001";
  struct Case {
    std::string name, version_json, head;
    size_t original;
    std::string script;
  } cases[] = {
      {"140000 bytes", std::string(140000, 'v'), "vvvv", 140000, "true"},
      {"25000 control characters", controls, "\x01\x01", 25000, "true"},
      {"140000 bytes and a long log", std::string(140000, 'v'), "vvvv", 140000,
       "head -c 200000 /dev/zero | tr '\\0' x; exit 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int sets = guest_->sets;
    const std::string record =
        Run("{\"command\": \"runPostScript\", \"version\": \"" + c.version_json +
            "\", \"postScript\": \"" + B64(c.script) + "\"}");
    EXPECT_EQ(guest_->sets, sets + 1);
    ASSERT_NE(record, "<none>");
    EXPECT_LE(record.size(), kMaxStatusRecordBytes);
    std::map<std::string, std::string> members;
    ASSERT_EQ(utils::ParseJSONStringDict(record, &members), 0);
    const std::string& version = members["version"];
    EXPECT_EQ(version.compare(0, c.head.size(), c.head), 0);
    const size_t open = version.rfind('[');
    ASSERT_NE(open, std::string::npos);
    EXPECT_EQ(version.substr(open), "[" + std::to_string(c.original - open) + " bytes cut]");
    if (c.script != "true") {
      EXPECT_EQ(members["errorCode"], "5");
      EXPECT_GT(utils::base64_decode(members["log"]).size(), 50000u);
    }
  }
}

TEST_F(RecoveryOpsTest, ALostStatusWriteIsRetriedWithoutRunningTheCommandAgain) {
  const std::string count = dir_.File("count");
  guest_->fail_sets = 3;
  testing_kit::LogCapture logs;
  EXPECT_EQ(PostScript("echo x >> " + count), "<none>");
  // Next cycles: the same command, still unanswered: only the record is
  // written, and the failures are not logged again.
  Cycle();
  Cycle();
  EXPECT_EQ(guest_->vars.count(kVmWareVelmorCommandStatus), 0u);
  Cycle();
  EXPECT_EQ(guest_->vars[kVmWareVelmorCommandStatus], "{ \"status\": \"SUCCESS\", \"version\": \"3\" }");
  EXPECT_EQ(guest_->sets, 4);
  int logged = 0;
  for (const std::string& line : logs.Messages(google::GLOG_ERROR)) {
    logged += line.find("Could not store the status record") != std::string::npos;
  }
  EXPECT_EQ(logged, 1);
  std::string text;
  ASSERT_TRUE(ReadWholeFile(count, &text));
  EXPECT_EQ(text, "x\n");
  // Posted again after the command and its answer were taken away, it runs
  // again.
  PostScript("echo x >> " + count);
  ASSERT_TRUE(ReadWholeFile(count, &text));
  EXPECT_EQ(text, "x\nx\n");
}

// The cluster clears the status and posts its next command while the
// watcher's read of the status is under way, so that cycle read the old
// command, carried out and answered already: it does not run again, and the
// new command runs at the next poll. The same text posted again after both
// were taken away runs again.
TEST_F(RecoveryOpsTest, ACommandAnsweredAlreadyIsNotRunAgainWhenItsStatusGoesMidCycle) {
  const std::string count = dir_.File("count");
  const auto command = [&](const std::string& version, const std::string& word) {
    return "{\"command\": \"runPostScript\", \"version\": \"" + version +
           "\", \"postScript\": \"" + B64("echo " + word + " >> " + count) + "\"}";
  };
  const auto answer = [](const std::string& version) {
    return "{ \"status\": \"SUCCESS\", \"version\": \"" + version + "\" }";
  };
  const auto ran = [&] {
    std::string text;
    ReadWholeFile(count, &text);
    return text;
  };
  EXPECT_EQ(Run(command("1", "A")), answer("1"));
  guest_->before_status_read = [&] {
    guest_->vars.erase(kVmWareVelmorCommandStatus);
    guest_->vars[kVmWareVelmorCommand] = command("2", "B");
  };
  Cycle();
  EXPECT_EQ(ran(), "A\n");
  EXPECT_EQ(guest_->vars.count(kVmWareVelmorCommandStatus), 0u);
  Cycle();
  EXPECT_EQ(ran(), "A\nB\n");
  EXPECT_EQ(guest_->vars[kVmWareVelmorCommandStatus], answer("2"));
  Cycle();
  EXPECT_EQ(ran(), "A\nB\n");

  EXPECT_EQ(Run(command("2", "B")), answer("2"));
  EXPECT_EQ(ran(), "A\nB\nB\n");
}

// The peak resident memory of this process in KiB (VmHWM), or -1.
long PeakResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// A post script that prints 1.5 GB and exits 3: it runs to its end, the
// agent's memory does not follow its output, and the record carries its
// exit code and its last line, with the cut counted from its first byte.
TEST_F(RecoveryOpsTest, AScriptsOutputIsReadThroughoutAndOnlyItsTailKept) {
  {
    // Writing 5 resets the peak to what is resident now.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    if (!clear) GTEST_SKIP() << "the peak resident memory cannot be reset here";
  }
  const long before = PeakResidentKib();
  ASSERT_GT(before, 0);
  constexpr long long kPrinted = 1610612736;
  const std::string record = PostScript("yes 0123456789abcdef | head -c " +
                                        std::to_string(kPrinted) + "; echo the last line; exit 3");
  const long grown = PeakResidentKib() - before;
  EXPECT_LT(grown, 64 * 1024) << grown << " KiB";
  std::map<std::string, std::string> members;
  ASSERT_EQ(utils::ParseJSONStringDict(record, &members), 0) << record.substr(0, 200);
  EXPECT_EQ(members["errorType"], "USER");
  EXPECT_EQ(members["errorCode"], "3");
  const std::string log = utils::base64_decode(members["log"]);
  const size_t line = log.find('\n');
  ASSERT_NE(line, std::string::npos);
  const std::string tail = log.substr(line + 1);
  const size_t total = static_cast<size_t>(kPrinted) + std::string("the last line\n").size();
  EXPECT_EQ(log.substr(0, line + 1),
            "[first " + std::to_string(total - tail.size()) + " bytes cut]\n");
  ASSERT_GT(tail.size(), 90000u);
  EXPECT_EQ(tail.substr(tail.size() - 14), "the last line\n");
}

}  // namespace
}  // namespace watcher
