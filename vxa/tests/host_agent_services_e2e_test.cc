// The six services of host_agent, served in-process by vxa::HostAgent on an
// ephemeral port over mutual TLS and driven by the generated clients.
#include <sys/stat.h>

#include <memory>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>

#include "BackupAgent.h"
#include "BackupAgentDb2.h"
#include "BackupAgentFileset.h"
#include "BackupAgentMssql.h"
#include "BackupAgentOracle.h"
#include "BackupAgentSaphana.h"
#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"
#include "vxa/host_agent.h"
#include "vxa/host_agent_flags.h"
#include "vxa/tests/agent_process.h"
#include "vxa/tests/in_process_agent.h"

namespace {

// The code expected back from startMssqlDbBackup. It differs from the 0 checked as OK and the 1
// that groupFileFetch answers with, so the three outcomes can't be mistaken for one another.
constexpr int32_t kNeverSet = 268435455;

// One agent serves the whole suite, and each test opens its own connections to it. The tests
// therefore share its state: a test that stopped the agent or changed its flags would affect those
// that run after it.
class HostAgentServicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Taken first, because a FlagSaver records the flag values at construction and puts them back
    // when deleted. Flags changed before this line would not be restored.
    flags_ = new gflags::FlagSaver;
    dir_ = new testing_kit::TempDir;
    vxa_test::StartInProcessAgent(*dir_, &agent_);
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the agent goes while its directory and flags are still in place,
    // and the flags are restored last.
    delete agent_;
    delete dir_;
    delete flags_;
  }

  // Dereferences agent_ without a check, so it is valid only between set-up and tear-down of the
  // suite.
  static int port() { return agent_->port(); }

  // Static because gtest builds a new fixture object for each test, while these must outlive them
  // all.
  static gflags::FlagSaver* flags_;
  static testing_kit::TempDir* dir_;
  static vxa::HostAgent* agent_;
};

gflags::FlagSaver* HostAgentServicesTest::flags_ = nullptr;
testing_kit::TempDir* HostAgentServicesTest::dir_ = nullptr;
vxa::HostAgent* HostAgentServicesTest::agent_ = nullptr;

TEST_F(HostAgentServicesTest, PingIsAnsweredOverMutualTls) {
  auto c = vxa_test::Connect(port(), "BackupAgent");
  vxa::BackupAgentClient client(c.protocol);
  vxa::PingResponse response;
  // The generated client throws when the transport fails, and gtest turns an escaped exception
  // into a failure. That is why the second ping needs no assertion.
  client.ping(response, vxa::PingRequest());
  EXPECT_EQ(response.status.code, 0);  // OK
  // The connection stays usable.
  client.ping(response, vxa::PingRequest());
}

TEST_F(HostAgentServicesTest, ClientsWithoutATrustedCertificateAreRefused) {
  const auto& tls = testing_kit::TlsFixture();
  struct Case {
    const char* what;
    std::string key, cert;
  } cases[] = {{"no certificate", "", ""},
               {"rogue certificate", tls.rogue_client_key, tls.rogue_client_cert}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool refused = false;
    // Both the connect and the first call are inside the try. Under TLS 1.3 a client can finish
    // its side of the handshake before the server rejects the certificate, so the refusal may only
    // show when the reply is read.
    try {
      auto conn = vxa_test::Connect(port(), "BackupAgent", c.key, c.cert);
      vxa::BackupAgentClient client(conn.protocol);
      vxa::PingResponse response;
      client.ping(response, vxa::PingRequest());
    } catch (const apache::thrift::TException&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
  }
  // The server goes on serving trusted clients.
  auto c = vxa_test::Connect(port(), "BackupAgent");
  vxa::BackupAgentClient client(c.protocol);
  vxa::PingResponse response;
  client.ping(response, vxa::PingRequest());
}

TEST_F(HostAgentServicesTest, EachServiceNameReachesItsOwnHandler) {
  {
    // The name given to Connect picks the processor and the client class picks the method, so the
    // two must match in each block.
    auto c = vxa_test::Connect(port(), "BackupAgentOracle");
    vxa::BackupAgentOracleClient client(c.protocol);
    // No sysdba user named: discovery looks at nothing and reports no Oracle.
    vxa::DiscoverOracleResponse r;
    client.discoverOracle(r, vxa::DiscoverOracleRequest());
    EXPECT_EQ(r.status.code, 0);
    EXPECT_FALSE(r.is_oracle_installed);
    // The Oracle handler itself answers: a query naming no user is refused
    // before any helper starts.
    vxa::OracleDatafileDetailResponse d;
    client.getOracleDatafileDetails(d, vxa::OracleDatafileDetailRequest());
    EXPECT_EQ(d.status.message,
              "As user can not be empty while fetching oracle datafile details");
    // Sent under the Oracle name on the same connection, which also shows that a refused query
    // leaves it usable.
    vxa::PingResponse p;
    client.ping(p, vxa::PingRequest());
    EXPECT_EQ(p.status.code, 0);
  }
  {
    auto c = vxa_test::Connect(port(), "BackupAgentSaphana");
    vxa::BackupAgentSaphanaClient client(c.protocol);
    vxa::PingSapHanaResponse r;
    client.pingSapHana(r, vxa::PingSapHanaRequest());
    EXPECT_EQ(r.status.message, "UNIMPLEMENTED");
    // The SAP HANA handler itself answers: a delete naming no backup is
    // refused before the agent is reached.
    vxa::DeleteSapHanaBackupResponse d;
    client.deleteSapHanaBackup(d, vxa::DeleteSapHanaBackupRequest());
    EXPECT_EQ(d.status.message,
              "Neither backup_id nor all_before_backup_id is set. Only one of them must be set.");
    vxa::PingResponse p;
    client.ping(p, vxa::PingRequest());
    EXPECT_EQ(p.status.code, 0);
  }
  {
    auto c = vxa_test::Connect(port(), "BackupAgentDb2");
    vxa::BackupAgentDb2Client client(c.protocol);
    vxa::DiscoverDb2Response r;
    client.discoverDb2(r, vxa::DiscoverDb2Request());
    // No instance user named: nothing runs and no installation is found.
    EXPECT_EQ(r.status.message, "No Db2 installation found on this host");
  }
  {
    auto c = vxa_test::Connect(port(), "BackupAgentFileset");
    vxa::BackupAgentFilesetClient client(c.protocol);
    vxa::ReadResponse r;
    client.handleRead(r, vxa::ReadRequest());
    EXPECT_EQ(r.status.message, "Empty extents_metadata received in request");
  }
  {
    auto c = vxa_test::Connect(port(), "BackupAgentMssql");
    vxa::BackupAgentMssqlClient client(c.protocol);
    vxa::GroupFileFetchRequest request;
    // Two different names show that the answer has one entry per request, in request order.
    for (const char* name : {"a.mdf", "b.ldf"}) {
      vxa::IndividualFileFetchRequest item;
      item.request_base.file_name = name;
      request.request_list.push_back(item);
    }
    vxa::GroupFileFetchResponse r;
    client.groupFileFetch(r, request);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.status.message, "UNIMPLEMENTED");
    // ASSERT, since the next lines index entries 0 and 1 and would read past the end of a shorter
    // list.
    ASSERT_EQ(r.response_list.size(), 2u);
    EXPECT_EQ(r.response_list[0].file_name, "a.mdf");
    EXPECT_EQ(r.response_list[1].file_name, "b.ldf");
    for (const auto& f : r.response_list) EXPECT_EQ(f.status.message, "UNIMPLEMENTED");

    vxa::StartMssqlDbBackupResponse other;
    client.startMssqlDbBackup(other, vxa::StartMssqlDbBackupRequest());
    EXPECT_EQ(other.status.code, kNeverSet);
  }
}

TEST_F(HostAgentServicesTest, AMethodOfOneServiceIsUnknownUnderAnother) {
  // discoverDb2 sent under the BackupAgent name: that processor does not
  // know it.
  auto c = vxa_test::Connect(port(), "BackupAgent");
  // The client adds only the method, so the server receives "BackupAgent:discoverDb2".
  vxa::BackupAgentDb2Client client(c.protocol);
  vxa::DiscoverDb2Response r;
  try {
    client.discoverDb2(r, vxa::DiscoverDb2Request());
    FAIL() << "expected an unknown-method exception";
  } catch (const apache::thrift::TApplicationException& e) {
    EXPECT_EQ(e.getType(), apache::thrift::TApplicationException::UNKNOWN_METHOD);
  }
}

TEST_F(HostAgentServicesTest, StartUpPreparedTheSandboxDirectories) {
  struct stat st;
  // ASSERT, because st is left unset if stat fails.
  ASSERT_EQ(::stat(FLAGS_script_job_dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // 0002 is the write bit for others: mode 0755 gives 0 here, 0777 gives 2.
  EXPECT_EQ(st.st_mode & 0002, 0u) << "jobs directory is world-writable";
  ASSERT_NE(agent_->helper(), nullptr);
  EXPECT_EQ(agent_->helper()->options.script_job_dir, FLAGS_script_job_dir);
}

}  // namespace
