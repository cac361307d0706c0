// The inquire and delete requests against the KV snapshot test server over
// TLS (and, for response codes the server never sends, a scripted client):
// the three inquire forms and their order, the delete codes, retries, user
// checks and the parse rules.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kvsnapshot/client/kv_client.h"
#include "kvsnapshot/client/tests/kvsnapshot_test_server.h"
#include "saphana/backint/backint_io.h"
#include "saphana/backint/delete_request.h"
#include "saphana/backint/inquire_request.h"
#include "saphana/backint/tests/request_test_kit.h"

namespace saphana {
namespace backint {
namespace {

using backint_test::ClusterServer;
using backint_test::TestFactory;
using kvsnapshot_test::Fault;
using kvsnapshot_test::InMemoryKVSnapshotHandler;
using kvsnapshot_test::InstanceKey;
using kvsnapshot_test::TestKVSnapshotServer;

constexpr char kDb[] = "DB_HXE";
constexpr char kA[] = "/hana/backup/data/DB_HXE/databackup_0_1";
constexpr char kB[] = "/hana/backup/log/DB_HXE/log_backup_0_0_0_0.1";

BaseConfig Config() {
  BaseConfig c;
  c.sid = "HXE";
  c.db_id = kDb;
  c.sap_system_name = "hxeadm";
  c.max_flow_attempts = 3;
  c.max_api_attempts = 5;
  c.backoff_min_ms = 1;
  c.backoff_max_ms = 2;
  return c;
}

std::string Q(const std::string& v) { return QuoteToken(v); }

class InquireDeleteTest : public ::testing::Test {
 protected:
  InquireDeleteTest() : server_(std::make_shared<InMemoryKVSnapshotHandler>(), ClusterServer()) {
    // Two versions of A (older "EB1", newer "EB2"), one of B, one of another
    // database.
    handler().PutInstance({kDb, kA, "EB1"}, "one", "#PIPE", kvsnapshot::BackupType::FULL);
    handler().PutInstance({kDb, kB, "EB1"}, "log", "#FILE", kvsnapshot::BackupType::LOG);
    handler().PutInstance({kDb, kA, "EB2"}, "two", "#PIPE", kvsnapshot::BackupType::FULL);
    handler().PutInstance({"OTHER", kA, "EB9"}, "x", "#PIPE", kvsnapshot::BackupType::FULL);
  }
  InMemoryKVSnapshotHandler& handler() { return server_.handler(); }

  std::string Inquire(const std::string& input, const std::string& user = "hxeadm",
                      std::vector<std::string> nodes = {"127.0.0.1"}) {
    InquireRequest request(user, TestFactory(std::move(nodes), server_.port()), Config());
    utils::Status s = request.ParseInputFile(input);
    EXPECT_TRUE(s.ok()) << s.ToFullString();
    EXPECT_TRUE(request.Execute().ok());
    return request.GetExecutionOutput();
  }
  std::string Delete(const std::string& input, const std::string& user = "hxeadm",
                     std::vector<std::string> nodes = {"127.0.0.1"}) {
    DeleteRequest request(user, TestFactory(std::move(nodes), server_.port()), Config());
    utils::Status s = request.ParseInputFile(input);
    EXPECT_TRUE(s.ok()) << s.ToFullString();
    EXPECT_TRUE(request.Execute().ok());
    return request.GetExecutionOutput();
  }

  TestKVSnapshotServer server_;
};

TEST_F(InquireDeleteTest, InquireFormsListNewestFirst) {
  const std::string out = Inquire("#SOFTWAREID \"backint 1.06\" \"x\"\n#NULL\n#NULL " + Q(kA) +
                                  "\n#EBID \"EB1\" " + Q(kA) + "\n#EBID \"EB7\" " + Q(kA) +
                                  "\n#NULL \"/none\"\n");
  EXPECT_EQ(out, "#BACKUP \"EB2\" " + Q(kA) + "\n#BACKUP \"EB1\" " + Q(kB) + "\n#BACKUP \"EB1\" " +
                     Q(kA) + "\n" +                                        // #NULL
                     "#BACKUP \"EB2\" " + Q(kA) + "\n#BACKUP \"EB1\" " + Q(kA) + "\n" +  // path
                     "#BACKUP \"EB1\" " + Q(kA) + "\n" +                   // one EBID
                     "#NOTFOUND \"EB7\" " + Q(kA) + "\n" +                 // a miss
                     "#NOTFOUND \"/none\"\n");
  const auto calls = handler().CallsOf("inquireFiles");
  ASSERT_EQ(calls.size(), 5u);
  auto first = std::dynamic_pointer_cast<kvsnapshot::InquireFilesRequest>(calls[0].request);
  EXPECT_EQ(first->file_instance_filter_spec.file.super_group_id, kDb);
  EXPECT_FALSE(first->file_instance_filter_spec.file.__isset.file_name);
  EXPECT_FALSE(first->file_instance_filter_spec.file.__isset.backup_type);
  EXPECT_FALSE(first->file_instance_filter_spec.__isset.primary_tag);
  EXPECT_EQ(first->limit, -1);
  EXPECT_EQ(first->protocol_version, 0);
  EXPECT_FALSE(first->__isset.request_context);
  auto third = std::dynamic_pointer_cast<kvsnapshot::InquireFilesRequest>(calls[2].request);
  EXPECT_EQ(third->file_instance_filter_spec.file.file_name, kA);
  EXPECT_EQ(third->file_instance_filter_spec.primary_tag, "EB1");
}

TEST_F(InquireDeleteTest, InquireOutputFormAndOrder) {
  // Equal times: the smaller name first; an empty or "#NOTFOUND" id is left
  // out; quotes inside values are escaped.
  std::vector<FileInstance> files = {{"/b", "#NOTFOUND", 0, 5},
                                     {"/a \"q\"", "E \"1\"", 0, 5},
                                     {"/c", "", -2, 9},
                                     {"/d", "X", -1, 1}};
  InquireRequest::SortFilesDataByTime(&files);
  EXPECT_EQ(InquireRequest::CreateOutputString(files),
            "#NOTFOUND \"/c\"\n#BACKUP \"E \\\"1\\\"\" \"/a \\\"q\\\"\"\n#BACKUP \"/b\"\n"
            "#ERROR \"X\" \"/d\"");
}

TEST_F(InquireDeleteTest, InquireFailuresAndUserCheck) {
  // A status error answers that query "#ERROR"; the others go on.
  handler().AddFault("inquireFiles", Fault::ErrnoAnswers(1, -5));
  EXPECT_EQ(Inquire("#NULL " + Q(kB) + "\n#NULL " + Q(kB) + "\n"),
            "#ERROR " + Q(kB) + "\n#BACKUP \"EB1\" " + Q(kB) + "\n");
  handler().ClearFaults();
  // An exception on the second query: the next attempt starts again.
  handler().ClearCalls();
  handler().AddFault("inquireFiles", Fault::DropOnCall(2));
  EXPECT_EQ(Inquire("#NULL " + Q(kB) + "\n#EBID \"EB2\" " + Q(kA) + "\n"),
            "#BACKUP \"EB1\" " + Q(kB) + "\n#BACKUP \"EB2\" " + Q(kA) + "\n");
  EXPECT_EQ(handler().CallCount("inquireFiles"), 4u);
  handler().ClearFaults();
  // No node answers: every query "#ERROR".
  EXPECT_EQ(Inquire("#NULL\n#EBID \"E\" \"/p\"\n", "hxeadm", {"127.0.0.2"}),
            "#ERROR \"\"\n#ERROR \"E\" \"/p\"\n");
  // The SID passes too; any other user gets "#NOTFOUND" without a final
  // line break and without a call.
  EXPECT_EQ(Inquire("#NULL " + Q(kB) + "\n", "HXE"), "#BACKUP \"EB1\" " + Q(kB) + "\n");
  handler().ClearCalls();
  EXPECT_EQ(Inquire("#NULL\n#EBID \"E\" \"/p\"\n", "root"), "#NOTFOUND \"\"\n#NOTFOUND \"E\" \"/p\"");
  EXPECT_EQ(handler().Calls().size(), 0u);
  // No query lines: empty output.
  EXPECT_EQ(Inquire("#SOFTWAREID \"backint 1.06\" \"x\"\n"), "");
}

TEST_F(InquireDeleteTest, ServerValuesWithControlBytesAnswerErrorFromTheQuery) {
  // A name or id that would start a line of its own in the output file: the
  // query it answers is "#ERROR" with the input line's values, the other
  // queries are untouched.
  const std::string forged_name = kA + std::string("\n#BACKUP FORGED-NAME /usr/sap/HXE/forged");
  handler().PutInstance({kDb, forged_name, "EB3"}, "x", "#PIPE", kvsnapshot::BackupType::FULL);
  handler().PutInstance({kDb, kB, "EB4\r#BACKUP \"F\""}, "y", "#FILE",
                        kvsnapshot::BackupType::LOG);
  const std::string out = Inquire("#NULL\n#NULL " + Q(kB) + "\n#EBID \"EB2\" " + Q(kA) + "\n");
  EXPECT_EQ(out, "#ERROR \"\"\n#ERROR " + Q(kB) + "\n#BACKUP \"EB2\" " + Q(kA) + "\n");
  EXPECT_EQ(out.find("FORGED"), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
}

TEST_F(InquireDeleteTest, ParseRules) {
  const struct {
    std::string input;
    std::string inquire;  // message, empty: parses
    std::string del;
  } cases[] = {
      {"#EBID \"E\"\n", "Invalid input file.", "Invalid input file line: #EBID \"E\""},
      {"#NULL \"/a\" \"/b\"\n", "Invalid input file.", "Invalid input line type: #NULL"},
      {"#null\n", "Invalid input line type:#null", "Invalid input file line: #null"},
      {"#PIPE \"/a\" x\n", "Invalid input line type:#PIPE", "Invalid input line type: #PIPE"},
      {"#EBID \"E 1\" \"/a b\"\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    InquireRequest inquire("hxeadm", nullptr, Config());
    utils::Status s = inquire.ParseInputFile(c.input);
    EXPECT_EQ(s.ok() ? "" : s.Message(), c.inquire);
    if (!s.ok()) {
      EXPECT_EQ(s.GetErrnoCode(), -1);
    }
    DeleteRequest del("hxeadm", nullptr, Config());
    s = del.ParseInputFile(c.input);
    EXPECT_EQ(s.ok() ? "" : s.Message(), c.del);
    if (!s.ok()) {
      EXPECT_EQ(s.GetErrnoCode(), -1);
    }
  }
  DeleteRequest del("hxeadm", nullptr, Config());
  ASSERT_TRUE(del.ParseInputFile("#EBID \"E 1\" \"/a \\\"b\\\"\"\n").ok());
  ASSERT_EQ(del.queries().size(), 1u);
  EXPECT_EQ(del.queries()[0].backup_id, "E 1");
  EXPECT_EQ(del.queries()[0].file_name, "/a \"b\"");
}

TEST_F(InquireDeleteTest, DeleteThenInquireFindsNothing) {
  EXPECT_EQ(Delete("#EBID \"EB1\" " + Q(kA) + "\n#EBID \"EB5\" " + Q(kA) + "\n#EBID \"EB1\" " +
                   Q("/x/no_type") + "\n"),
            "#DELETED \"EB1\" " + Q(kA) + "\n#NOTFOUND \"EB5\" " + Q(kA) + "\n#NOTFOUND \"EB1\" " +
                Q("/x/no_type"));
  auto request = handler().LastRequest<kvsnapshot::SetDeletionHintsRequest>("setDeletionHints");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->protocol_version, 0);
  ASSERT_EQ(request->file_instance_filter_spec_list.size(), 3u);
  const auto& f0 = request->file_instance_filter_spec_list[0];
  EXPECT_EQ(f0.file.super_group_id, kDb);
  EXPECT_EQ(f0.file.file_name, kA);
  EXPECT_EQ(f0.file.backup_type, kvsnapshot::BackupType::FULL);
  EXPECT_EQ(f0.primary_tag, "EB1");
  EXPECT_FALSE(f0.__isset.backup_start_time);
  EXPECT_FALSE(request->file_instance_filter_spec_list[2].file.__isset.backup_type);
  EXPECT_EQ(Inquire("#EBID \"EB1\" " + Q(kA) + "\n"), "#NOTFOUND \"EB1\" " + Q(kA) + "\n");
  EXPECT_EQ(Inquire("#NULL " + Q(kA) + "\n"), "#BACKUP \"EB2\" " + Q(kA) + "\n");
}

TEST_F(InquireDeleteTest, DeleteFailuresAndUserCheck) {
  const std::string input = "#EBID \"EB1\" " + Q(kA) + "\n#EBID \"EB1\" " + Q(kB) + "\n";
  const std::string errors = "#ERROR \"EB1\" " + Q(kA) + "\n#ERROR \"EB1\" " + Q(kB);
  // Two dropped connections, then success: three attempts.
  handler().ClearCalls();
  handler().AddFault("setDeletionHints", Fault::DropOnCall(1));
  handler().AddFault("setDeletionHints", Fault::DropOnCall(2));
  EXPECT_EQ(Delete(input), "#DELETED \"EB1\" " + Q(kA) + "\n#DELETED \"EB1\" " + Q(kB));
  EXPECT_EQ(handler().CallCount("setDeletionHints"), 3u);
  // A code list of the wrong length, either way, and an error status.
  for (const Fault& f : {Fault::WrongLengthCodes(1), Fault::WrongLengthCodes(-1),
                         Fault::ErrnoAnswers(1, -5)}) {
    handler().ClearFaults();
    handler().ClearCalls();
    handler().AddFault("setDeletionHints", f);
    EXPECT_EQ(Delete(input), errors);
    EXPECT_EQ(handler().CallCount("setDeletionHints"), 1u);  // not tried again
  }
  // Three failures: every query "#ERROR".
  handler().ClearFaults();
  handler().ClearCalls();
  handler().AddFault("setDeletionHints", Fault::Throw("boom", 3));
  EXPECT_EQ(Delete(input), errors);
  EXPECT_EQ(handler().CallCount("setDeletionHints"), 3u);
  handler().ClearFaults();
  // Only $SAPSYSTEMNAME passes, not the SID: "#NOTFOUND" and no call.
  handler().ClearCalls();
  EXPECT_EQ(Delete(input, "HXE"), "#NOTFOUND \"EB1\" " + Q(kA) + "\n#NOTFOUND \"EB1\" " + Q(kB));
  EXPECT_EQ(handler().Calls().size(), 0u);
  // No query lines: one call with no filters, empty output.
  EXPECT_EQ(Delete(""), "");
  EXPECT_EQ(handler().CallCount("setDeletionHints"), 1u);
}

// A client whose setDeletionHints answers a fixed code list.
class CodesClient : public kvsnapshot::client::KVSnapshotClientInterface {
 public:
  explicit CodesClient(std::vector<int32_t> codes) : codes_(std::move(codes)) {}
  void SetDeletionHints(kvsnapshot::SetDeletionHintsResponse& r,
                        const kvsnapshot::SetDeletionHintsRequest&) override {
    std::vector<kvsnapshot::UpdateFileInstanceResponseCode::type> list;
    for (int32_t c : codes_) list.push_back(static_cast<kvsnapshot::UpdateFileInstanceResponseCode::type>(c));
    r.__set_response_code_list(list);
    r.status.__set_code(common::StatusCode::OK);
    r.status.__set_message("OK");
  }
  void InquireFiles(kvsnapshot::InquireFilesResponse&, const kvsnapshot::InquireFilesRequest&) override {}
  void PrepareFileRestore(kvsnapshot::PrepareFileRestoreResponse&,
                          const kvsnapshot::PrepareFileRestoreRequest&) override {}
  void ReadData(kvsnapshot::ReadDataResponse&, const kvsnapshot::ReadDataRequest&) override {}
  void PrepareFileBackup(kvsnapshot::PrepareFileBackupResponse&,
                         const kvsnapshot::PrepareFileBackupRequest&) override {}
  void WriteData(kvsnapshot::WriteDataResponse&, const kvsnapshot::WriteDataRequest&) override {}
  void FinishFileBackup(kvsnapshot::FinishFileBackupResponse&,
                        const kvsnapshot::FinishFileBackupRequest&) override {}
  void FinishFileRestore(kvsnapshot::FinishFileRestoreResponse&,
                         const kvsnapshot::FinishFileRestoreRequest&) override {}

 private:
  std::vector<int32_t> codes_;
};

class CodesFactory : public kvsnapshot::client::KVSnapshotClientFactoryInterface {
 public:
  explicit CodesFactory(std::vector<int32_t> codes)
      : KVSnapshotClientFactoryInterface(nullptr), codes_(std::move(codes)) {}
  utils::Status GetClient(std::unique_ptr<kvsnapshot::client::KVSnapshotClientInterface>* c) override {
    *c = std::make_unique<CodesClient>(codes_);
    return utils::Status::OK();
  }
  utils::Status GetClients(int32_t, std::vector<std::unique_ptr<kvsnapshot::client::KVSnapshotClientInterface>>*)
      override {
    return utils::Status::OK();
  }

 private:
  std::vector<int32_t> codes_;
};

TEST(DeleteCodes, EachCodeMapsToItsKeyword) {
  DeleteRequest request("hxeadm", std::make_shared<CodesFactory>(std::vector<int32_t>{0, 1, 2, 7}),
                        Config());
  ASSERT_TRUE(request.ParseInputFile("#EBID a /p0\n#EBID b /p1\n#EBID c /p2\n#EBID d /p7\n").ok());
  ASSERT_TRUE(request.Execute().ok());
  EXPECT_EQ(request.GetExecutionOutput(),
            "#DELETED \"a\" \"/p0\"\n#NOTFOUND \"b\" \"/p1\"\n#ERROR \"c\" \"/p2\"\n"
            "#ERROR \"d\" \"/p7\"");
}

}  // namespace
}  // namespace backint
}  // namespace saphana
