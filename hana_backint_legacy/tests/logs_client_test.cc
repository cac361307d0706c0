/*
 * Sends status reports from LogsClient to a fake cluster server on the loopback address and checks
 * the requests that server recorded. The cases hand over output lines of a restore, backup or
 * delete together with the fixture's two databases, and Reports() turns the recorded bodies into
 * maps. The log behind backint::g_logger is shared by the whole process, so one case notes its
 * length first to look at new text alone.
 */
#include "hana_backint_legacy/logs_client.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <rapidjson/document.h>

#include "hana_backint_legacy/backint_log.h"
#include "hana_backint_legacy/tests/fake_cluster/fake_cluster_server.h"
#include "testing/tls_fixture.h"

namespace sap {
namespace {

using legacy_test::Fault;
using legacy_test::FakeClusterServer;

constexpr char kStatusPath[] = "/api/internal/sap/backint_request_status";

// Type 1 is used below for log volumes and 0 for data volumes.
backint::MVInfo Mv(const std::string& id, int32_t type) {
  backint::MVInfo v;
  v.mv_id = id;
  v.mount_path = "/mnt/" + id;
  v.mv_type = type;
  return v;
}

class LogsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& tls = testing_kit::TlsFixture();
    ASSERT_TRUE(tls.ok) << tls.error;
    server_ = std::make_unique<FakeClusterServer>(tls.server_cert, tls.server_key, "u", "p");
    ASSERT_TRUE(server_->Start());
    client_ = std::make_shared<ManagedVolumeApiClient>("127.0.0.1", server_->port(), "u", "p", "",
                                                       false);
    logs_ = std::make_unique<LogsClient>(&client_);
    dbs_["DB1"] = backint::MVDetails{Mv("ManagedVolume:::l1", 1), Mv("ManagedVolume:::d1", 0),
                                     false};
    dbs_["DB2"] = backint::MVDetails{Mv("", 1), Mv("ManagedVolume:::d2", 0), false};
  }

  // The reports sent, each as its members.
  std::vector<std::map<std::string, std::string>> Reports() const {
    std::vector<std::map<std::string, std::string>> out;
    // Kept in the order of arrival, which the cases use to check the sending order.
    for (const auto& r : server_->Requests()) {
      if (r.path != kStatusPath) continue;
      rapidjson::Document d;
      d.Parse(r.body.c_str());
      std::map<std::string, std::string> m;
      for (const auto& member : d.GetObject()) {
        // GetString asserts a JSON string in rapidjson, so the numeric pid has to arrive as text
        // too.
        m[member.name.GetString()] = member.value.GetString();
      }
      out.push_back(m);
    }
    return out;
  }

  // LogsClient is given the address of client_, not a copy. Members are destroyed in reverse order
  // of declaration, so logs_ goes before client_, and client_ before server_.
  std::unique_ptr<FakeClusterServer> server_;
  std::shared_ptr<ManagedVolumeApiClient> client_;
  std::unique_ptr<LogsClient> logs_;
  std::unordered_map<std::string, backint::MVDetails> dbs_;
};

TEST_F(LogsClientTest, OneReportPerVolumeInAscendingIdOrder) {
  // An error logged earlier in the run must not reach a "Success" report.
  BACKINT_LOG(ERROR) << "an earlier failure";
  // file1 and file2 make d1 a success, the extra words being ignored. The two failed log files go
  // to l1. The two lines without a file name count for no volume, and the last line counts
  // although it has no newline.
  const std::string output =
      "#RESTORED \"b1\" \"/hana/DB1/data/file1\"\n"
      "#ERROR \"/hana/DB1/log/log_backup_1\"\n"
      "#RESTORED \"b1\" \"/hana/DB1/data/file2\" extra words\n"
      "#NOTFOUND \"/hana/DB1/log/log_backup_2\"\n"
      "#ERROR\n"
      "#RESTORED \"b1\"\n"
      "#RESTORED \"b1\" \"/hana/DB2/log/log_backup_x\"";
  logs_->SendRequestStatus(output, "NULL", dbs_, "restore", "b1");
  const auto reports = Reports();
  ASSERT_EQ(3u, reports.size());
  EXPECT_EQ("ManagedVolume:::d1", reports[0].at("id"));
  EXPECT_EQ("Success", reports[0].at("status"));
  // The snapshot id "NULL" is left out of the report, and a success has no reason.
  EXPECT_EQ(0u, reports[0].count("reason"));
  EXPECT_EQ(0u, reports[0].count("snapshotId"));
  EXPECT_EQ("b1", reports[0].at("backupId"));
  EXPECT_EQ("restore", reports[0].at("function"));
  // A log file of a database without a log volume counts under its data
  // volume.
  EXPECT_EQ("ManagedVolume:::d2", reports[1].at("id"));
  EXPECT_EQ("Success", reports[1].at("status"));
  EXPECT_EQ("ManagedVolume:::l1", reports[2].at("id"));
  EXPECT_EQ("Failure", reports[2].at("status"));
  EXPECT_EQ("Failed to restore files: /hana/DB1/log/log_backup_1, /hana/DB1/log/log_backup_2",
            reports[2].at("reason"));
  EXPECT_EQ(std::to_string(getpid()), reports[2].at("pid"));
  const std::string all = backint::g_logger.AllLogs();
  // The start time is the first field of the first log line, not the time of sending.
  EXPECT_EQ(all.substr(0, all.find('\t')), reports[2].at("startTime"));
  char host[64] = {0};
  // Leaving the last byte zero keeps the name terminated if it is cut.
  gethostname(host, sizeof(host) - 1);
  EXPECT_EQ(host, reports[2].at("hostname"));
  EXPECT_NE(std::string::npos,
            all.find("restore successful for all files for managed_volume: ManagedVolume:::d1"));
}

TEST_F(LogsClientTest, KeywordsOfEachFunctionAndWordsCutAtBlanks) {
  logs_->SendRequestStatus(
      "#SAVED \"b2\" \"/hana/DB1/data/with blank\" 100\n#ERROR \"/hana/DB2/data/f\"\n", "snap-9",
      dbs_, "backup", "b2");
  logs_->SendRequestStatus(
      "#DELETED \"b3\" \"/hana/DB1/data/a\"\n#NOTDELETED \"b3\" \"/hana/DB1/data/b\"\n", "snap-9",
      dbs_, "delete", "b3");
  const auto reports = Reports();
  // The first call reports d1 and d2. In the second, both files belong to d1, and the one
  // #NOTDELETED line makes its single report a failure: 2 + 1 = 3.
  ASSERT_EQ(3u, reports.size());
  EXPECT_EQ("ManagedVolume:::d1", reports[0].at("id"));
  EXPECT_EQ("Success", reports[0].at("status"));
  EXPECT_EQ("snap-9", reports[0].at("snapshotId"));
  EXPECT_EQ("ManagedVolume:::d2", reports[1].at("id"));
  EXPECT_EQ("Failed to backup files: /hana/DB2/data/f", reports[1].at("reason"));
  EXPECT_EQ("Failed to delete files: /hana/DB1/data/b", reports[2].at("reason"));
  // The cut word "\"/hana/DB1/data/with" loses its first and last byte.
  EXPECT_EQ(std::string::npos, backint::g_logger.AllLogs().find("/hana/DB1/data/with blank"));
}

TEST_F(LogsClientTest, NothingIsSentForEmptyOrErrorOutputsOrForeignIds) {
  // Earlier cases may have logged the same words, so the refusals are looked for from this length
  // on.
  const size_t from = backint::g_logger.AllLogs().size();
  logs_->SendRequestStatus("", "NULL", dbs_, "backup", "b1");
  // Empty output logs nothing, while a lone #ERROR logs a refusal.
  EXPECT_EQ(from, backint::g_logger.AllLogs().size());
  logs_->SendRequestStatus("#ERROR", "NULL", dbs_, "backup", "b1");
  // A file no database matches is refused under "#ERROR".
  logs_->SendRequestStatus("#ERROR \"/other/place/f\"\n", "NULL", dbs_, "backup", "b1");
  logs_->SendStatus("b1", "backup", "plain-volume", "", "Failure");
  EXPECT_TRUE(Reports().empty());
  const std::string logs = backint::g_logger.AllLogs().substr(from);
  EXPECT_NE(std::string::npos,
            logs.find("#ERROR is not a Managed Volume.Not sending event and logs for it."));
  EXPECT_NE(std::string::npos,
            logs.find("plain-volume is not a Managed Volume.Not sending event and logs for it."));

  // The fake server records the request it fails, so the report that drew the 500 still shows up
  // in Reports().
  server_->SetFault("POST", kStatusPath, Fault{500, "{\"message\":\"down\"}", 1});
  logs_->SendStatus("b1", "backup", "ManagedVolume:::d1", "", "Failure");
  EXPECT_NE(std::string::npos, backint::g_logger.AllLogs().find("Error when sending Status: "));
  const auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(backint::g_logger.LastError().empty() ? 0u : 1u, reports[0].count("reason"));
}

}  // namespace
}  // namespace sap
