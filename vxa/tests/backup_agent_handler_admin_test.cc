// The BackupAgent handler's administration calls, over a mutual-TLS client.
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "idl/tests/backup_agent_methods.h"
#include "testing/test_users.h"
#include "vxa/backup_agent_flags.h"
#include "vxa/operation_latency_utils.h"
#include "vxa/tests/backup_agent_handler_test_util.h"

namespace {

using handler_test::Exists;
using handler_test::LogCapture;
using handler_test::Slurp;

constexpr int32_t kNeverSet = 268435455;

class AdminTest : public handler_test::HandlerBench {};

vxa::RequestContext Verbose(const std::string& tag) {
  vxa::RequestContext c;
  c.ndc_tag = tag;
  c.__set_verbose_level(1);
  return c;
}

TEST_F(AdminTest, SimpleQueriesAnswerTheirValues) {
  Serve();
  {
    vxa::PingRequest req;
    req.mock_payload.data = "anything";
    vxa::PingResponse r;
    client_->ping(r, req);
    EXPECT_EQ(r.status.code, 0);
  }
  {
    vxa::GetAgentVersionResponse r;
    client_->getAgentVersion(r, vxa::GetAgentVersionRequest());
    EXPECT_EQ(r.status.code, 0);
    ASSERT_EQ(r.agent_version.size(), 32u);
    for (char c : r.agent_version) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << c;
  }
  {
    vxa::GetAgentLogsDirResponse r;
    client_->getAgentLogsDirectory(r, vxa::GetAgentLogsDirRequest());
    EXPECT_EQ(r.status.code, 0);
    EXPECT_EQ(r.agent_logs_dir, options_.script_log_dir);
  }
  {
    vxa::HostDetailResponse r;
    client_->getHostDetail(r, vxa::HostDetailRequest());
    EXPECT_EQ(r.status.code, 0);
    EXPECT_GT(r.total_physical_mem_kb, 0);
  }
  {
    vxa::PerformanceStatsRequest req;
    req.volumes = {"8:0", "8:0"};
    vxa::PerformanceStatsResponse r;
    client_->getPerformanceStats(r, req);
    EXPECT_EQ(r.status.code, 0);
  }
}

TEST_F(AdminTest, AgentIdIsTrimmedAndAMissingFileIsAnErrnoStatus) {
  // A configuration directory ending in "/" is joined without a doubled slash.
  const std::string given_dir = options_.conf_dir;
  options_.conf_dir += "/";
  Serve();
  vxa::GetAgentIdResponse missing;
  client_->getAgentId(missing, vxa::GetAgentIdRequest());
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_EQ(Errno(missing.status), -2);
  EXPECT_EQ(missing.status.message,
            "Failed to read UUID from " + given_dir + "/uuid, ret = -2");

  testing_kit::WriteWholeFile(Path("conf/uuid"), " \tagent-1234\n");
  vxa::GetAgentIdResponse r;
  client_->getAgentId(r, vxa::GetAgentIdRequest());
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.agent_id, "agent-1234");
}

TEST_F(AdminTest, FlagsRoundTripAndBadValuesAreRefused) {
  FLAGS_enable_fuser_logging = true;
  FLAGS_data_operation_timing_block_size = 1024;
  Serve();
  struct Case {
    const char* flag;
    const char* value;
    bool ok;
    const char* after;
  } cases[] = {
      {"data_operation_timing_block_size", "4096", true, "4096"},
      {"enable_fuser_logging", "false", true, "false"},
      {"enable_fuser_logging", "maybe", false, "false"},
      {"data_operation_timing_block_size", "12x", false, "4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + "=" + c.value);
    vxa::SetAgentFlagRequest set;
    set.flag = c.flag;
    set.value = c.value;
    vxa::SetAgentFlagResponse sr;
    client_->setFlag(sr, set);
    if (c.ok) {
      EXPECT_EQ(sr.status.code, 0);
    } else {
      EXPECT_EQ(sr.status.code, 1);
      EXPECT_EQ(sr.status.message,
                std::string("Flag ") + c.flag + " could not be set to value " + c.value);
    }
    vxa::GetAgentFlagRequest get;
    get.flag = c.flag;
    vxa::GetAgentFlagResponse gr;
    client_->getFlag(gr, get);
    EXPECT_EQ(gr.status.code, 0);
    EXPECT_EQ(gr.value, c.after);
  }
  EXPECT_EQ(FLAGS_data_operation_timing_block_size, 4096);

  vxa::GetAgentFlagRequest get;
  get.flag = "no_such_flag";
  vxa::GetAgentFlagResponse gr;
  client_->getFlag(gr, get);
  EXPECT_EQ(gr.status.code, 1);
  EXPECT_EQ(gr.status.message, "Flag no_such_flag could not be found.");
  vxa::SetAgentFlagRequest set;
  set.flag = "no_such_flag";
  set.value = "1";
  vxa::SetAgentFlagResponse sr;
  client_->setFlag(sr, set);
  EXPECT_EQ(sr.status.message, "Flag no_such_flag could not be set to value 1");
}

TEST_F(AdminTest, UnsupportedCallsAnswerFixedErrors) {
  Serve();
  LogCapture logs;
  for (int i = 0; i < 2; ++i) {
    vxa::ProcessExecuteRequest req;
    req.token = "t";
    req.script_path = "/bin/touch " + Path("ran");
    vxa::ProcessExecuteResponse r;
    client_->executeOnNuvex(r, req);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.status.message, "Request not supported.");
  }
  EXPECT_EQ(logs.Count(google::GLOG_INFO, "Received executeOnNuvex request"), 2);
  EXPECT_FALSE(Exists(Path("ran")));
  {
    vxa::PingResponse r;
    client_->pingNuvex(r, vxa::PingRequest());
    EXPECT_EQ(r.status.message, "Request not supported.");
    vxa::ProcessSignalResponse s;
    client_->signalOnNuvex(s, vxa::ProcessSignalRequest());
    EXPECT_EQ(s.status.message, "Request not supported.");
    vxa::ProcessStatusResponse t;
    client_->statusOnNuvex(t, vxa::ProcessStatusRequest());
    EXPECT_EQ(t.status.message, "Request not supported.");
  }
  {
    vxa::CopyBlockFromHdfsResponse a;
    client_->copyBlockFromHdfs(a, vxa::CopyBlockFromHdfsRequest());
    vxa::CopyBlockToHdfsResponse b;
    client_->copyBlockToHdfs(b, vxa::CopyBlockToHdfsRequest());
    vxa::ResolveSidsOnHostResponse c;
    client_->handleResolveSidsOnHost(c, vxa::ResolveSidsOnHostRequest());
    for (const auto* s : {&a.status, &b.status, &c.status}) {
      EXPECT_EQ(s->code, 1);
      EXPECT_EQ(s->message, "UNIMPLEMENTED");
    }
    EXPECT_EQ(logs.Count(google::GLOG_WARNING, "copyBlockFromHdfs operation not supported"), 1);
    EXPECT_EQ(logs.Count(google::GLOG_ERROR,
                         "Resolve sids on host is only implemented for windows agent"),
              1);
  }
}

// The methods the handler answers itself; every other one keeps the no-op.
const std::set<std::string> kImplemented = {"ping",
                                            "getAgentPackageInfo",
                                            "getCertificate",
                                            "discover",
                                            "setMtime",
                                            "execute",
                                            "signal",
                                            "status",
                                            "executeOnNuvex",
                                            "signalOnNuvex",
                                            "statusOnNuvex",
                                            "pingNuvex",
                                            "deleteFile",
                                            "chmodRemoteFile",
                                            "chownRemoteFile",
                                            "writeStringToFile",
                                            "getPerformanceStats",
                                            "getAgentVersion",
                                            "getAgentId",
                                            "getAgentLogsDirectory",
                                            "setFlag",
                                            "getFlag",
                                            "createDirectory",
                                            "bulkCreateDirectory",
                                            "deleteDirectory",
                                            "mountFilesystem",
                                            "unmountFilesystem",
                                            "getHostDetail",
                                            "getDiskFreeStatsForPath",
                                            "getStatForPath",
                                            "copyBlockFromHdfs",
                                            "copyBlockToHdfs",
                                            "handleResolveSidsOnHost",
                                            "forceDeleteAgentPackageUpgrader",
                                            "forceDeleteTimeoutBinary",
                                            "clearSupplementalCertificatesDirectory",
                                            "addSupplementalCertificate"};

template <typename Response>
const common::Status& StatusOf(const Response& r) {
  return r.status;
}
const common::Status& StatusOf(const common::Status& r) { return r; }

TEST_F(AdminTest, InheritedMethodsAnswerTheUntouchedDefaultAndLogNothing) {
  Serve();
  int inherited = 0;
  LogCapture logs;
#define CHECK_INHERITED(method, Request, Response)   \
  if (kImplemented.count(#method) == 0) {            \
    SCOPED_TRACE(#method);                           \
    ++inherited;                                     \
    Request request;                                 \
    request.context = Verbose("inherited");          \
    Response response;                               \
    client_->method(response, request);              \
    EXPECT_EQ(StatusOf(response).code, kNeverSet);   \
    EXPECT_TRUE(StatusOf(response).message.empty()); \
    EXPECT_EQ(response, Response());                 \
  }
  BACKUP_AGENT_METHODS(CHECK_INHERITED)
#undef CHECK_INHERITED
  EXPECT_EQ(inherited, 30);
  EXPECT_TRUE(logs.Lines().empty()) << logs.Lines().front().second;
}

TEST_F(AdminTest, VerboseRequestsAreLoggedInOneLine) {
  Serve();
  LogCapture logs;
  vxa::GetAgentFlagRequest quiet;
  quiet.flag = "enable_fuser_logging";
  quiet.context.__set_verbose_level(0);
  vxa::GetAgentFlagResponse r;
  client_->getFlag(r, quiet);
  EXPECT_FALSE(logs.Any("Received "));

  vxa::GetAgentFlagRequest loud = quiet;
  loud.context = Verbose("tag-7");
  client_->getFlag(r, loud);
  EXPECT_EQ(logs.Count(google::GLOG_INFO,
                       "Received N3vxa19GetAgentFlagRequestE request "
                       "GetAgentFlagRequest("),
            1);
  EXPECT_TRUE(logs.Any("flag=enable_fuser_logging"));
}

TEST_F(AdminTest, CertificateIsReadFromThePublicKeyFile) {
  Serve();
  vxa::GetCertificateResponse missing;
  client_->getCertificate(missing, vxa::GetCertificateRequest());
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_TRUE(missing.certificate.empty());

  testing_kit::WriteWholeFile(options_.ssl_pub_key, "-----BEGIN CERTIFICATE-----\nabc\n");
  vxa::GetCertificateResponse r;
  client_->getCertificate(r, vxa::GetCertificateRequest());
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.certificate, "-----BEGIN CERTIFICATE-----\nabc\n");
  EXPECT_FALSE(r.__isset.hyperv_agent_auth_token);
}

TEST_F(AdminTest, DiscoverReportsIdentityOrTheFirstFailure) {
  Serve();
  {
    vxa::DiscoverResponse r;
    client_->discover(r, vxa::DiscoverRequest());
    EXPECT_EQ(r.status.code, 1);
    EXPECT_TRUE(r.__isset.agent_version);
    EXPECT_EQ(r.agent_version, "");
    EXPECT_FALSE(r.__isset.ipv4Addresses);
  }
  testing_kit::WriteWholeFile(Path("conf/uuid"), "id-9\n");
  testing_kit::WriteWholeFile(Path("conf/agent_version"), " 9.1.2\n");
  vxa::DiscoverResponse r;
  client_->discover(r, vxa::DiscoverRequest());
  EXPECT_EQ(r.status.code, 0) << r.status.message;
  EXPECT_EQ(r.agent_id, "id-9");
  EXPECT_EQ(r.agent_version, "9.1.2");
  EXPECT_FALSE(r.hostname.empty());
  EXPECT_FALSE(r.os_type.empty());
}

TEST_F(AdminTest, SupplementalCertificatesStayInsideTheirDirectory) {
  Serve();
  const std::string dir = options_.ssl_trusted_certs_dir;
  vxa::AddSupplementalCertificateRequest add;
  add.filename = "cluster.pem";
  add.data = "PEM DATA";
  vxa::AddSupplementalCertificateResponse r;
  client_->addSupplementalCertificate(r, add);
  EXPECT_EQ(r.status.code, 0) << r.status.message;
  EXPECT_EQ(Slurp(dir + "/cluster.pem"), "PEM DATA");
  struct stat st;
  ASSERT_EQ(::stat((dir + "/cluster.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  for (const char* bad : {"../x", "", ".", "..", "a/b", "/etc/x"}) {
    SCOPED_TRACE(bad);
    add.filename = bad;
    vxa::AddSupplementalCertificateResponse br;
    client_->addSupplementalCertificate(br, add);
    EXPECT_EQ(br.status.code, 1);
    EXPECT_EQ(Errno(br.status), -1);  // a generic error
  }
  EXPECT_FALSE(Exists(Path("x")));
  EXPECT_FALSE(Exists(dir + "/a"));

  // Clearing empties the directory and keeps it; a missing one is created.
  vxa::ClearSupplementalCertificatesDirectoryResponse cr;
  client_->clearSupplementalCertificatesDirectory(
      cr, vxa::ClearSupplementalCertificatesDirectoryRequest());
  EXPECT_EQ(cr.status.code, 0);
  EXPECT_TRUE(Exists(dir));
  EXPECT_FALSE(Exists(dir + "/cluster.pem"));
  ::rmdir(dir.c_str());
  client_->clearSupplementalCertificatesDirectory(
      cr, vxa::ClearSupplementalCertificatesDirectoryRequest());
  EXPECT_EQ(cr.status.code, 0);
  EXPECT_TRUE(Exists(dir));
}

TEST_F(AdminTest, CertificateDirectoryOptionIsChecked) {
  struct Case {
    const char* dir;
    const char* clear_error;
  } cases[] = {{"", "ssl_trusted_certs_dir option not set, nothing to clear"},
               {"/", "ssl_trusted_certs_dir canot be the root"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    options_.ssl_trusted_certs_dir = c.dir;
    auto helper = std::make_shared<vxa::BackupAgentHelper>(
        options_, utils::filesystem::FileSystemInterface::GetDefault());
    vxa::BackupAgentHandler handler(helper, tools_);
    vxa::ClearSupplementalCertificatesDirectoryResponse cr;
    handler.clearSupplementalCertificatesDirectory(
        cr, vxa::ClearSupplementalCertificatesDirectoryRequest());
    EXPECT_EQ(cr.status.message, c.clear_error);
    if (std::string(c.dir).empty()) {
      vxa::AddSupplementalCertificateRequest add;
      add.filename = "x.pem";
      vxa::AddSupplementalCertificateResponse ar;
      handler.addSupplementalCertificate(ar, add);
      EXPECT_EQ(ar.status.message, "ssl_trusted_certs_dir option not set, cannot add cert");
    }
  }
  EXPECT_TRUE(Exists("/etc"));
}

TEST_F(AdminTest, PackageUpgraderDeleteStopsAtTheFirstFailure) {
  Serve();
  testing_kit::WriteWholeFile(Path("upgrader"), "u");
  testing_kit::WriteWholeFile(Path("package"), "p");
  vxa::ForceDeleteAgentPackageUpgraderRequest req;
  req.agent_package_upgrader_path_on_host = Path("upgrader");
  req.agent_package_path_on_host = Path("package");
  vxa::ForceDeleteAgentPackageUpgraderResponse ok;
  client_->forceDeleteAgentPackageUpgrader(ok, req);
  EXPECT_EQ(ok.status.code, 0) << ok.status.message;
  EXPECT_FALSE(Exists(Path("upgrader")));
  EXPECT_FALSE(Exists(Path("package")));

  testing_kit::WriteWholeFile(Path("package"), "p");
  SetToolExit("rm", 1);
  LogCapture logs;
  vxa::ForceDeleteAgentPackageUpgraderResponse failed;
  client_->forceDeleteAgentPackageUpgrader(failed, req);
  EXPECT_EQ(failed.status.code, 1);
  EXPECT_EQ(logs.Count(google::GLOG_ERROR, "Failed to delete file: " + Path("upgrader")), 1);
  EXPECT_TRUE(Exists(Path("package")));
  for (const auto& run : ToolRuns()) {
    if (run.compare(0, 3, "rm ") == 0) continue;
    ADD_FAILURE() << run;
  }
  int package_runs = 0;
  // rm is named the file below the walked directory.
  for (const auto& run : ToolRuns()) package_runs += run.find("/package") != std::string::npos;
  EXPECT_EQ(package_runs, 1);  // only the successful first call
}

// A user's link to root's directory, in the user's directory, on the way to
// the upgrader: root's file stays and the call fails; a missing file counts
// as removed.
TEST_F(AdminTest, PackageUpgraderDeleteDoesNotFollowAUsersLink) {
  Serve();
  const std::string roots = Path("roots");
  const std::string home = Path("home");
  ASSERT_NO_FATAL_FAILURE(testing_kit::MakeUsersLinkToRootsDirectory(roots, home, 4242));
  testing_kit::WriteWholeFile(roots + "/upgrader", "root's");

  vxa::ForceDeleteAgentPackageUpgraderRequest req;
  req.agent_package_upgrader_path_on_host = home + "/link/upgrader";
  req.agent_package_path_on_host = Path("package");
  vxa::ForceDeleteAgentPackageUpgraderResponse r;
  client_->forceDeleteAgentPackageUpgrader(r, req);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_TRUE(Exists(roots + "/upgrader"));

  req.agent_package_upgrader_path_on_host = Path("missing");
  req.agent_package_path_on_host = Path("missing/too");
  vxa::ForceDeleteAgentPackageUpgraderResponse missing;
  client_->forceDeleteAgentPackageUpgrader(missing, req);
  EXPECT_EQ(missing.status.code, 0) << missing.status.message;
}

TEST_F(AdminTest, UserScriptCallsReachTheScriptRunner) {
  Serve();
  vxa::ProcessExecuteRequest exec;
  exec.context.ndc_tag = "script-run";
  exec.token = "tok1";
  exec.script_path = "/bin/sleep 30";
  vxa::ProcessExecuteResponse er;
  client_->execute(er, exec);
  ASSERT_EQ(er.status.code, 0) << er.status.message;
  EXPECT_TRUE(Exists(Path("jobs/tok1")));

  vxa::ProcessStatusRequest st;
  st.context.ndc_tag = "script-run";
  st.token = "tok1";
  vxa::ProcessStatusResponse running;
  client_->status(running, st);
  EXPECT_EQ(running.status.code, 0);

  vxa::ProcessSignalRequest sig;
  sig.token = "tok1";
  sig.signal = 9;
  vxa::ProcessSignalResponse sgr;
  client_->signal(sgr, sig);
  EXPECT_EQ(sgr.status.code, 0);
}

TEST_F(AdminTest, ConcurrentCallsOfOneMethodAllSucceed) {
  testing_kit::WriteWholeFile(Path("conf/uuid"), "id-c\n");
  testing_kit::WriteWholeFile(Path("conf/agent_version"), "1.0\n");
  Serve();
  constexpr int kThreads = 6;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &failures] {
      try {
        backup_agent_test::AgentTestConnection conn(server_->port());
        vxa::BackupAgentClient client(conn.Multiplexed("BackupAgent"));
        for (int i = 0; i < 5; ++i) {
          vxa::DiscoverResponse d;
          client.discover(d, vxa::DiscoverRequest());
          vxa::AgentPackageInfoResponse p;
          client.getAgentPackageInfo(p, vxa::AgentPackageInfoRequest());
          vxa::CreateDirectoryRequest mk;
          mk.absolute_path = Path("c" + std::to_string(t) + "_" + std::to_string(i));
          vxa::CreateDirectoryResponse m;
          client.createDirectory(m, mk);
          if (d.status.code != 0 || d.agent_id != "id-c" || m.status.code != 0)
            failures[t] = d.status.message + m.status.message;
        }
      } catch (const std::exception& e) {
        failures[t] = e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << t;
}

}  // namespace
