// host_agent's log when values another user or a peer chose hold forged
// records: FIFO members of a backed-up tree named "p" + line feed + a record
// and "q" + carriage return + cursor moves + a record are read and written
// through the running agent, and a peer calls a multiplexed service whose
// name holds a line feed (Thrift's own "Unknown service" message). In the
// text mode (standard error with --logtostderr, glog's files with --log_dir)
// no line of the log starts with the forged record and no raw CR or ESC is
// written; in the JSON mode every line is a record, and the viewer's output
// of the log has neither.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <thrift/TApplicationException.h>

#include "BackupAgent.h"
#include "BackupAgentFileset.h"
#include "testing/log_records.h"
#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"
#include "vxa/tests/agent_process.h"
#include "vxa/tests/fileset_test_util.h"

namespace {

constexpr char kForged[] = "E20261228 05:00:00.000000  1 host_agent.cc:1] forged record";
// The multiplexed name ends at the first ':', so this record has none.
constexpr char kForgedService[] = "BackupAgentX\nE20261228 050000.000000  1 host_agent.cc1] forged";
constexpr std::chrono::seconds kCallTimeout(20);

using vxa_test::Concat;

vxa::RequestContext Context() {
  vxa::RequestContext context;
  context.ndc_tag = "forged-member";
  context.__set_job_context(common::JobContext());
  context.job_context.job_type = "FILESET_BACKUP";
  context.job_context.job_id = "job-forged";
  return context;
}

// The two members, made in dir.
std::vector<std::string> MakeMembers(const std::string& dir) {
  const std::vector<std::string> members = {
      dir + "/p\n" + kForged,
      dir + "/q\r\x1b[2K\x1b[1A" + kForged,
  };
  for (const std::string& m : members) EXPECT_EQ(0, ::mkfifo(m.c_str(), 0644)) << m;
  return members;
}

// Reads and writes every member and calls the unknown service; "" or what
// went wrong. The peer gets each path whole in the failure it is sent.
std::string Exercise(int port, const std::vector<std::string>& members) {
  try {
    auto c = vxa_test::Connect(port, "BackupAgentFileset", kCallTimeout);
    vxa::BackupAgentFilesetClient client(c.protocol);
    for (const std::string& member : members) {
      vxa::ReadRequest read;
      read.context = Context();
      read.file_path = member;
      utils::FileExtentMetadata extent;
      extent.offset = 0;
      extent.length = 4096;
      read.extents_metadata = {extent};
      vxa::ReadResponse read_response;
      client.handleRead(read_response, read);
      if (read_response.status.message.rfind("File open failed: " + member + ". ", 0) != 0) {
        return "read answered: " + read_response.status.message;
      }

      vxa::WriteRequest write;
      write.context = Context();
      write.file_path = member;
      write.extents_data = {fileset_test::Plain(0, "data")};
      write.is_last_extent = true;
      vxa::BulkWriteRequest bulk;
      bulk.context = Context();
      bulk.write_requests = {write};
      vxa::BulkWriteResponse write_response;
      client.handleBulkWrite(write_response, bulk);
      const std::string written = write_response.write_responses.size() == 1
                                      ? write_response.write_responses[0].status.message
                                      : "no single answer";
      if (written.rfind("File open failed for " + member + ". ", 0) != 0) {
        return "write answered: " + written;
      }
    }
  } catch (const std::exception& e) {
    return std::string("no answer: ") + e.what();
  }
  try {
    auto c = vxa_test::Connect(port, kForgedService, kCallTimeout);
    vxa::PingResponse ping;
    vxa::BackupAgentClient(c.protocol).ping(ping, vxa::PingRequest());
    return "the unknown service answered";
  } catch (const apache::thrift::TApplicationException&) {
  } catch (const std::exception& e) {
    return std::string("unknown service: ") + e.what();
  }
  return "";
}

// "" or the first fault of a text log (or of the viewer's output): a line
// that starts with a forged record, or a raw control byte but tab and the
// line end. It must also quote the member lines and Thrift's message.
std::string TextLogFault(const std::string& log, const std::string& dir) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("E20261228 05", 0) == 0) return "line starts with a forged record: " + line;
  }
  if (const int u = testing_kit::RawControlByte(log); u >= 0) {
    return "raw control byte " + std::to_string(u);
  }
  const std::string expected[] = {
      "File open failed: " + dir + "/p?" + kForged,
      "File open failed: " + dir + "/q??[2K?[1A" + kForged,
      "File open failed for " + dir + "/p?" + kForged,
      "Unknown service: BackupAgentX\n    E20261228 050000",
  };
  for (const std::string& text : expected) {
    if (log.find(text) == std::string::npos) return "no line quotes " + text;
  }
  return "";
}

class HostAgentLogRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_kit::TlsFixture().ok);
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(0, ::mkdir(dir_.File("tree").c_str(), 0755));
    members_ = MakeMembers(dir_.File("tree"));
  }

  // Starts the agent with the sandbox's flags but --logtostderr and the
  // extra flags, exercises it and waits for Thrift's message to reach its
  // standard error.
  void Run(const std::vector<std::string>& flags) {
    std::vector<std::string> args = vxa_test::SandboxFlags(dir_.path());
    args.erase(std::remove(args.begin(), args.end(), "--logtostderr"), args.end());
    port_ = vxa_test::UnusedPort();
    agent_ = std::make_unique<vxa_test::AgentProcess>(
        Concat(Concat(Concat(args, vxa_test::TlsFlags()), {"--port=" + std::to_string(port_)}),
               flags),
        dir_.File("agent.log"));
    ASSERT_TRUE(vxa_test::WaitForPort(port_, std::chrono::seconds(60))) << agent_->Log();
    const std::string fault = Exercise(port_, members_);
    ASSERT_EQ("", fault) << agent_->Log();
    ASSERT_TRUE(agent_->WaitForLog("Unknown service: BackupAgentX", std::chrono::seconds(20)))
        << agent_->Log();
  }

  testing_kit::TempDir dir_;
  std::vector<std::string> members_;
  int port_ = 0;
  std::unique_ptr<vxa_test::AgentProcess> agent_;
};

TEST_F(HostAgentLogRuleTest, TextModeOnStandardError) {
  Run({"--enable_velmor_json_logs=false", "--logtostderr"});
  EXPECT_EQ("", TextLogFault(agent_->Log(), dir_.File("tree"))) << agent_->Log();
}

TEST_F(HostAgentLogRuleTest, TextModeInGlogFiles) {
  const std::string logs = dir_.File("logs");
  ASSERT_EQ(0, ::mkdir(logs.c_str(), 0700));
  // Unbuffered, so the INFO file holds every line while the agent runs.
  Run({"--enable_velmor_json_logs=false", "--log_dir=" + logs, "--logbuflevel=-1"});
  std::string info;
  ASSERT_TRUE(testing_kit::ReadWholeFile(logs + "/host_agent.INFO", &info));
  EXPECT_EQ(0u, info.find("Log file created at: ")) << info;
  EXPECT_EQ("", TextLogFault(info, dir_.File("tree"))) << info;
  // Standard error keeps glog's rule: the ERROR lines, under the same rule.
  EXPECT_EQ("", TextLogFault(agent_->Log(), dir_.File("tree"))) << agent_->Log();
  EXPECT_EQ(std::string::npos, agent_->Log().find("] Binary built on ")) << agent_->Log();
}

TEST_F(HostAgentLogRuleTest, JsonModeThroughTheViewer) {
  Run({});
  const std::string log = agent_->Log();
  std::istringstream in(log);
  bool unknown_service = false;
  for (std::string line; std::getline(in, line);) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(line.c_str(), line.size());
    ASSERT_FALSE(doc.HasParseError()) << "not a record: " << line << "\nin\n" << log;
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("message")) << line;
    const std::string message = doc["message"].GetString();
    unknown_service = unknown_service ||
                      message.find(std::string("Unknown service: ") + kForgedService) !=
                          std::string::npos;
  }
  EXPECT_TRUE(unknown_service) << log;

  // A line that is no record (a tool's message in the same file) is printed
  // indented, and the viewer says nothing about it on its standard error.
  const std::string tool_line = "mount: /mnt: unknown filesystem type 'nfs'.";
  vxa_test::ProcessResult viewed = vxa_test::RunAgent(
      Concat(vxa_test::SandboxFlags(dir_.path()), {"--view_velmor_json_logs"}),
      log + tool_line + "\n" + tool_line + "\n");
  ASSERT_EQ(0, viewed.status) << viewed.err;
  EXPECT_EQ("", TextLogFault(viewed.out, dir_.File("tree"))) << viewed.out;
  EXPECT_NE(std::string::npos, viewed.out.find("\n    " + tool_line + "\n    " + tool_line + "\n"))
      << viewed.out;
  EXPECT_EQ(std::string::npos, viewed.err.find("Caught exception")) << viewed.err;
}

}  // namespace
