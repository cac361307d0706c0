// boot_agent's administration methods end to end over the product's
// directories in a private mount namespace: control of the agent through
// the fake script, removal of the programs, the certificate, the
// certificate-information file and changes of owner, and what is installed.
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vxa/tests/boot_agent_test_util.h"

namespace {

using namespace boot_test;

// The file holds the owner's uuid, a newline and the version. boot_agent writes it with no
// trailing newline, so owner bbbb-01 at version 2 reads back as exactly "bbbb-01\n2".
const std::string kInfo = std::string(kConfDir) + "/certificate_info";
const std::string kAgent = std::string(kBinDir) + "/host_agent";
const std::string kOracle = std::string(kBinDir) + "/ora_helper";

// Each helper opens its own client, makes one call and hands back the answer. What the call left
// behind is then checked separately, in the product's files and in the fake script's record of its
// calls.
class BootAgentAdmin : public ProductTest {
 protected:
  // Takes a plain integer and not the enum, so that values with no operation behind them, such as
  // 7 or -1, can be sent to boot_agent as well.
  common::Status Control(int32_t op) {
    auto c = Client();
    vxa::ControlBackupAgentRequest q;
    q.operation_type = static_cast<vxa::BackupAgentControlOperationType::type>(op);
    vxa::ControlBackupAgentResponse r;
    c->controlBackupAgent(r, q);
    return r.status;
  }
  // oracle has three states because the request field is optional: -1 leaves it unset, 0 sends an
  // explicit false and 1 sends true. Unset and false are different requests on the wire, and the
  // removal test covers both.
  vxa::RemoveAgentBinariesResponse Remove(bool agent, bool sap, int oracle /* -1 unset */) {
    auto c = Client();
    vxa::RemoveAgentBinariesRequest q;
    q.remove_backup_agent_binary = agent;
    q.remove_sap_binaries = sap;
    if (oracle >= 0) q.__set_remove_oracle_binary(oracle == 1);
    vxa::RemoveAgentBinariesResponse r;
    c->removeAgentBinaries(r, q);
    return r;
  }
  // Takes the whole request, since the cases differ in which optional fields are set: with
  // primary_cluster_uuid the call names an owner, without it the call is a version update only.
  common::Status SetInfo(const vxa::SetCertificateInfoRequest& q) {
    auto c = Client();
    vxa::SetCertificateInfoResponse r;
    c->setCertificateInfo(r, q);
    return r.status;
  }
};

TEST_F(BootAgentAdmin, ControlRunsTheScriptWithTheOperationsWord) {
  EXPECT_EQ(Control(0).code, 0);
  EXPECT_EQ(Control(1).code, 0);
  EXPECT_EQ(Control(2).code, 0);
  for (int32_t op : {3, 7, -1}) {
    EXPECT_EQ(Message(Control(op)), "Requested operation not supported") << op;
  }
  // An exit_<word> file in the control directory makes the fake script exit with that status for
  // that word. The status comes back negated: exit 2 gives Errno -2.
  ASSERT_TRUE(WriteFile(std::string(kCtlDir) + "/exit_restart", "2"));
  const common::Status failed = Control(2);
  EXPECT_EQ(Message(failed), "Unable to restart backup agent.");
  EXPECT_EQ(Errno(failed), -2);
  // Seven calls left four entries: the three unsupported operations never reached the script,
  // while the restart that failed was still recorded.
  EXPECT_EQ(CallArgs(), (std::vector<std::string>{"start", "stop", "restart", "restart"}));
}

// The status asked before host_agent's program is removed runs the script
// as its other calls do: what the script writes lands in agent_control.out
// of the log directory, not in boot_agent's own output.
TEST_F(BootAgentAdmin, TheStatusBeforeARemovalWritesIntoTheScriptsOwnFile) {
  testing_kit::TempDir logs;
  // A new boot_agent replaces the fixture's one because the log directory is given as a start-up
  // flag. Its own log goes to a different file from agent_control.out, so the two can be told
  // apart below.
  agent_ = std::make_unique<BootAgent>(log_dir_.File("with-log-dir.log"),
                                       std::vector<std::string>{"--log_dir=" + logs.path()});
  ASSERT_TRUE(agent_->listening()) << agent_->Log();
  ASSERT_TRUE(WriteFile(kAgent, "agent", 0755));
  ASSERT_TRUE(WriteFile(std::string(kCtlDir) + "/say", "the script's own words\n"));
  const vxa::RemoveAgentBinariesResponse r = Remove(true, false, -1);
  EXPECT_EQ(r.status.code, 0) << Message(r.status);
  EXPECT_FALSE(PathExists(kAgent));
  // The removal only asks for the status; it does not stop the agent itself.
  EXPECT_EQ(CallArgs(), (std::vector<std::string>{"status"}));
  // One status call leaves two copies because the script writes the content of "say" to its
  // standard output and again to its standard error. Both streams have to land in this file.
  EXPECT_EQ(ReadFile(logs.File("agent_control.out")),
            "the script's own words\nthe script's own words\n");
  EXPECT_EQ(agent_->Log().find("the script's own words"), std::string::npos) << agent_->Log();
}

// Where agent_control.out cannot be opened (no log directory yet) the
// script's words reach boot_agent's log, so a failed stop says why.
TEST_F(BootAgentAdmin, TheScriptsReasonReachesTheLogWhereItsFileCannotBeOpened) {
  testing_kit::TempDir logs;
  // Only the parent directory exists. Nothing in the test makes this one, so agent_control.out has
  // no directory to be created in.
  const std::string missing = logs.File("not-made-yet");
  agent_ = std::make_unique<BootAgent>(log_dir_.File("no-log-dir.log"),
                                       std::vector<std::string>{"--log_dir=" + missing});
  ASSERT_TRUE(agent_->listening()) << agent_->Log();
  ASSERT_TRUE(WriteFile(std::string(kCtlDir) + "/say", "cannot stop: unit is masked\n"));
  ASSERT_TRUE(WriteFile(std::string(kCtlDir) + "/exit_stop", "1"));
  const common::Status failed = Control(1);
  EXPECT_EQ(Message(failed), "Unable to stop backup agent.");
  const std::string log = agent_->Log();
  size_t lines = 0;
  // The search resumes one character past the last match; without the ++at it would find the same
  // line forever.
  for (size_t at = 0; (at = log.find("on standard output and error: cannot stop: unit is masked",
                                     at)) != std::string::npos;
       ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << log;  // once from its standard output, once from its error
  EXPECT_FALSE(PathExists(missing + "/agent_control.out"));
}

TEST_F(BootAgentAdmin, RemovalRefusesARunningAgentAndDeletesWhatIsAsked) {
  ASSERT_TRUE(WriteFile(kAgent, "agent", 0755));
  ASSERT_TRUE(WriteFile(kOracle, "oracle", 0755));
  // The file's presence alone makes the fake script report a running agent, so it can be empty. It
  // is unlinked below to let the next removal through.
  ASSERT_TRUE(WriteFile(std::string(kCtlDir) + "/running", ""));
  vxa::RemoveAgentBinariesResponse r = Remove(true, true, 1);
  EXPECT_EQ(Message(r.status), "Please stop backup agent before deleting the binary.");
  EXPECT_EQ(Errno(r.status), -1);
  // An entry in the map doesn't mean that the file is gone: host_agent is listed though it was
  // refused and still exists. The SAP HANA programs and the helper are missing from it because the
  // refusal ended the call before their turn.
  EXPECT_EQ(r.removed_binaries_path_map,
            (std::map<std::string, std::string>{{"host_agent", kAgent}}));
  EXPECT_TRUE(PathExists(kAgent));
  EXPECT_TRUE(PathExists(kOracle));
  ASSERT_EQ(::unlink((std::string(kCtlDir) + "/running").c_str()), 0);

  // remove_oracle_binary unset: the Oracle helper stays. An upload of the
  // agent that was never deployed goes with it.
  const std::string staged_agent = std::string(kBinDir) + "/.host_agent.upload";
  const std::string staged_oracle = std::string(kBinDir) + "/.ora_helper.upload";
  ASSERT_TRUE(WriteFile(staged_agent, "half an agent"));
  ASSERT_TRUE(WriteFile(staged_oracle, "half a helper"));
  r = Remove(true, true, -1);
  EXPECT_EQ(r.status.code, 0) << Message(r.status);
  EXPECT_FALSE(PathExists(kAgent));
  EXPECT_FALSE(PathExists(staged_agent));
  // With the field unset, the helper's staged upload is left alone just as the helper is; only the
  // agent's staged upload went.
  EXPECT_TRUE(PathExists(staged_oracle));
  EXPECT_TRUE(PathExists(kOracle));
  // The test creates none of the four SAP HANA programs, yet they are listed and the status is 0.
  // Removing an absent program therefore counts as success.
  EXPECT_EQ(r.removed_binaries_path_map,
            (std::map<std::string, std::string>{
                {"host_agent", kAgent},
                {"hana_bootstrap", "/usr/bin/velmor/sap_hana/hana_bootstrap"},
                {"hana_agent", "/usr/bin/velmor/sap_hana/hana_agent"},
                {"hana_backint", "/usr/bin/velmor/sap_hana_v2/hana_backint"},
                {"hana_restore.pex", "/usr/bin/velmor/sap_hana_v2/hana_restore.pex"}}));

  // An explicit false acts like an unset field: nothing is removed and the map stays empty.
  r = Remove(false, false, 0);
  EXPECT_TRUE(PathExists(kOracle));
  EXPECT_TRUE(r.removed_binaries_path_map.empty());
  r = Remove(false, false, 1);
  EXPECT_EQ(r.status.code, 0) << Message(r.status);
  EXPECT_FALSE(PathExists(kOracle));
  EXPECT_FALSE(PathExists(staged_oracle));
  EXPECT_EQ(r.removed_binaries_path_map,
            (std::map<std::string, std::string>{{"ora_helper", kOracle}}));
  // One status for each of the two removals that named the agent. The two helper-only calls did
  // not run the script.
  EXPECT_EQ(CallArgs(), (std::vector<std::string>{"status", "status"}));
}

// A removal of ora_helper whose rm fails (a fake rm bound over the real one
// in this test's mount namespace) has taken the helper's staged upload all
// the same: the next deploy that names ora_helper is refused, and the old
// helper stays, until the helper is uploaded again.
TEST_F(BootAgentAdmin, AFailedHelperRemovalRefusesTheDeployOfItsUpload) {
  // The agent must be present, or the deploy below would fail on the missing agent binary before
  // showing how it treats the helper.
  ASSERT_TRUE(WriteFile(kAgent, "agent", 0744));
  ASSERT_TRUE(WriteFile(kOracle, "old helper", 0755));
  auto c = Client();
  // UploadContent's own assertions would only end that function; this wrapper ends the test too.
  ASSERT_NO_FATAL_FAILURE(UploadContent(c, "new helper", kOracle));
  char rm[PATH_MAX];
  // /bin may itself be a link, so the path is resolved once and the same real file is used for
  // both the mount and the unmount.
  ASSERT_NE(::realpath("/bin/rm", rm), nullptr);
  const std::string fake = log_dir_.File("rm");
  ASSERT_TRUE(WriteFile(fake, "#!/bin/sh\nexit 1\n", 0755));
  {
    // The mount is checked before the guard below exists, so a mount that failed is never
    // unmounted.
    ASSERT_EQ(::mount(fake.c_str(), rm, nullptr, MS_BIND, nullptr), 0);
    // Unmounts when the block ends, by whatever way it is left, so the real rm is back before the
    // deploys below. MNT_DETACH lets this succeed even while the fake is still in use.
    struct Unbind {
      const char* path;
      ~Unbind() { ::umount2(path, MNT_DETACH); }
    } unbind{rm};
    const vxa::RemoveAgentBinariesResponse r = Remove(false, false, 1);
    EXPECT_NE(r.status.code, 0);
  }
  EXPECT_EQ(ReadFile(kOracle), "old helper");
  EXPECT_FALSE(PathExists(std::string(kBinDir) + "/.ora_helper.upload"));

  vxa::DeployBackupAgentRequest d;
  d.agent_version = "2";
  // The second protocol takes the program from its staged upload; setting the field, even to an
  // empty string, is what names the helper for deployment.
  d.__set_oracle_binary("");
  vxa::DeployBackupAgentResponse r;
  c->deployBackupAgentV1(r, d);
  EXPECT_EQ(Message(r.status), "The upload of " + kOracle +
                                   " was discarded before this deploy; upload it again");
  EXPECT_FALSE(r.has_deployed_oracle_binary);
  EXPECT_EQ(ReadFile(kOracle), "old helper");

  ASSERT_NO_FATAL_FAILURE(UploadContent(c, "new helper", kOracle));
  // Starts from a fresh response, because Thrift's generated reader doesn't clear fields that a
  // reply leaves out, and values of the refused deploy could linger. The request is the same one
  // as before: only the new upload makes it succeed.
  r = vxa::DeployBackupAgentResponse();
  c->deployBackupAgentV1(r, d);
  EXPECT_EQ(r.status.code, 0) << Message(r.status);
  EXPECT_TRUE(r.has_deployed_oracle_binary);
  EXPECT_EQ(ReadFile(kOracle), "new helper");
}

// What the certificate-information file may hold, seen through a version
// update by the owner "abc" (the read's failure is the call's answer) and
// through getAgentInfo.
TEST_F(BootAgentAdmin, CertificateInfoFileContents) {
  struct Case {
    std::string content;
    std::string error;  // "" when it reads as abc and 7
  };
  // A final newline adds no line, but an empty line in the middle counts, so "abc\n\n7" has 3.
  // "\n7" has the right count of 2 and fails on its empty first line instead. Space before the
  // number is accepted, space after it is not. 2147483648 is one above the int32_t maximum. -5 is
  // read as an unsigned 64-bit number and wraps to 2^64 - 5 = 18446744073709551611, hence "too
  // large" and not "negative".
  const std::vector<Case> cases = {
      {"abc\n7\n", ""},
      {"abc\n7", ""},
      {"abc\n 7", ""},
      {"abc\n\n7", "Unexpected number of lines in certificate info file: 3"},
      {"", "Unexpected number of lines in certificate info file: 0"},
      {"abc", "Unexpected number of lines in certificate info file: 1"},
      {"\n7", "primary_cluster_uuid line should not be empty"},
      {"abc\n7 ", "Could not convert version '7 ' to a number"},
      {"abc\nseven", "Could not convert version 'seven' to a number"},
      {"abc\n2147483648", "Version 2147483648 too large to be represented in int32_t"},
      {"abc\n-5", "Version 18446744073709551611 too large to be represented in int32_t"},
  };
  // getAgentInfo fails without a version file, which would hide what the certificate file does to
  // it.
  ASSERT_TRUE(WriteFile(std::string(kConfDir) + "/agent_version", "1.0"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(WriteFile(kInfo, c.content, 0600));
    auto client = Client();
    vxa::AgentInfoResponse info;
    client->getAgentInfo(info, vxa::AgentInfoRequest());
    // A malformed certificate file doesn't fail getAgentInfo; it only leaves the owner and the
    // version unset. The same file makes setCertificateInfo fail below.
    EXPECT_EQ(info.status.code, 0) << Message(info.status);
    EXPECT_EQ(info.__isset.primary_cluster_uuid, c.error.empty());
    EXPECT_EQ(info.__isset.certificates_version, c.error.empty());
    if (c.error.empty()) {
      EXPECT_EQ(info.primary_cluster_uuid, "abc");
      EXPECT_EQ(info.certificates_version, 7);
    }
    vxa::SetCertificateInfoRequest q;
    q.client_primary_cluster_uuid = "abc";
    q.certificates_version = 8;
    const common::Status s = SetInfo(q);
    EXPECT_EQ(Message(s), c.error);
    // A refused update must leave the malformed content byte for byte as it was.
    EXPECT_EQ(ReadFile(kInfo), c.error.empty() ? "abc\n8" : c.content);
  }
  ASSERT_EQ(::unlink(kInfo.c_str()), 0);
  vxa::SetCertificateInfoRequest q;
  q.client_primary_cluster_uuid = "abc";
  const common::Status s = SetInfo(q);
  EXPECT_EQ(Message(s), "Reading certificate info file " + kInfo + " failed");
  // -2 is -ENOENT, from the file that was just unlinked.
  EXPECT_EQ(Errno(s), -2);
  EXPECT_FALSE(PathExists(kInfo));
  EXPECT_FALSE(PathExists(kLockFile));
}

TEST_F(BootAgentAdmin, ChangeOfOwnerInstallsItsCertificateAndRestarts) {
  ASSERT_TRUE(WriteFile(kInfo, "aaaa\n1", 0640));
  // 0640 differs from the 0744 given to a newly made certificate file, so the mode checks below
  // can tell a kept mode from a default one.
  ASSERT_EQ(::chmod(kTrustedCert, 0640), 0);
  vxa::SetCertificateInfoRequest q;
  // The caller names itself as the recorded owner here, and the new owner goes in
  // primary_cluster_uuid.
  q.client_primary_cluster_uuid = "aaaa";
  q.__set_primary_cluster_uuid("bbbb-01");
  q.__set_cluster_crt("CLUSTER CERT");
  q.certificates_version = 2;
  EXPECT_EQ(SetInfo(q).code, 0);
  const std::string crt = std::string(kCertsDir) + "/bbbb-01.crt";
  EXPECT_EQ(ReadFile(crt), "CLUSTER CERT");
  EXPECT_EQ(ModeOf(crt), 0744);
  EXPECT_EQ(ReadFile(kTrustedCert), "CLUSTER CERT");
  EXPECT_EQ(ModeOf(kTrustedCert), 0640);  // keeps its mode
  EXPECT_EQ(ReadFile(kInfo), "bbbb-01\n2");
  EXPECT_EQ(ModeOf(kInfo), 0640);
  std::vector<Call> calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arg, "restart");
  // The script saw the lock file locked while it ran, and the file is gone once the call has
  // returned.
  EXPECT_EQ(calls[0].lock, "locked");
  EXPECT_FALSE(PathExists(kLockFile));

  // The same owner again: only the version changes.
  q.__isset.cluster_crt = false;
  // The request still carries client "aaaa", no longer the owner, but its primary_cluster_uuid
  // matches the recorded bbbb-01. That makes it a plain version change: no certificate is needed
  // and no second restart follows.
  q.certificates_version = 3;
  EXPECT_EQ(SetInfo(q).code, 0);
  EXPECT_EQ(ReadFile(kInfo), "bbbb-01\n3");
  EXPECT_EQ(CallArgs().size(), 1u);

  // A version update by a cluster that is not the owner.
  vxa::SetCertificateInfoRequest v;
  // With primary_cluster_uuid unset, it is the client's uuid that must match the recorded owner.
  v.client_primary_cluster_uuid = "cccc";
  v.certificates_version = 9;
  EXPECT_EQ(Message(SetInfo(v)),
            "Request to update certificate version by cluster cccc does not match expected "
            "cluster bbbb-01");
  // A new owner whose certificate was never uploaded.
  q.__set_primary_cluster_uuid("cccc");
  // cluster_crt was unset above, so the certificate is looked for under the new owner's uuid in
  // the certificate directory. Its absence is found before the owner or the trusted certificate
  // changes.
  EXPECT_EQ(Message(SetInfo(q)),
            "Could not read new primary cluster certificate at expected path " +
                std::string(kCertsDir) + "/cccc.crt");
  EXPECT_EQ(ReadFile(kInfo), "bbbb-01\n3");
  EXPECT_EQ(ReadFile(kTrustedCert), "CLUSTER CERT");

  // A failed restart is the answer; the new owner is still recorded.
  ASSERT_TRUE(WriteFile(std::string(kCertsDir) + "/cccc.crt", "C CERT"));
  ASSERT_TRUE(WriteFile(std::string(kCtlDir) + "/exit_restart", "3"));
  const common::Status failed = SetInfo(q);
  EXPECT_EQ(Message(failed), "Unable to restart backup agent.");
  EXPECT_EQ(Errno(failed), -3);
  // The version is 3 because q still carries it from the earlier update.
  EXPECT_EQ(ReadFile(kInfo), "cccc\n3");
  EXPECT_EQ(ReadFile(kTrustedCert), "C CERT");
}

TEST_F(BootAgentAdmin, RefusesNegativeVersionsAndUuidsThatAreNotPlainNames) {
  ASSERT_TRUE(WriteFile(kInfo, "aaaa\n1", 0600));
  vxa::SetCertificateInfoRequest q;
  q.client_primary_cluster_uuid = "aaaa";
  q.certificates_version = -5;
  EXPECT_NE(Message(SetInfo(q)).find("negative"), std::string::npos);
  EXPECT_EQ(ReadFile(kInfo), "aaaa\n1");
  // Covers path separators, an empty uuid, a dot, and a letter past f; the uuids accepted
  // elsewhere in these tests use only hexadecimal digits and "-".
  for (const std::string uuid : {"../../../tmp/x", "bb/cc", "", "abc.d", "g123"}) {
    SCOPED_TRACE(uuid);
    vxa::SetCertificateInfoRequest o;
    // The caller is the recorded owner, so the refusal can only come from the new uuid.
    o.client_primary_cluster_uuid = "aaaa";
    o.__set_primary_cluster_uuid(uuid);
    o.__set_cluster_crt("EVIL");
    o.certificates_version = 2;
    EXPECT_NE(Message(SetInfo(o)).find("Invalid primary cluster uuid"), std::string::npos);
  }
  // The uuid becomes part of a file name, <uuid>.crt, so one with "../" in it could otherwise
  // place the certificate outside its directory.
  EXPECT_FALSE(PathExists("/tmp/x.crt"));
  EXPECT_EQ(ReadFile(kInfo), "aaaa\n1");
  EXPECT_EQ(ReadFile(kTrustedCert), ReadFile(testing_kit::TlsFixture().ca_cert));
  EXPECT_TRUE(CallArgs().empty());
}

TEST_F(BootAgentAdmin, InformationMethods) {
  auto c = Client();
  vxa::AgentInfoResponse info;
  // Called before agent_version is written, to get the failure first; the same call succeeds once
  // the file is there.
  c->getAgentInfo(info, vxa::AgentInfoRequest());
  EXPECT_EQ(Message(info.status),
            "Reading version file failed: " + std::string(kConfDir) + "/agent_version");
  // The space and the newline around the version are stripped from the answer.
  ASSERT_TRUE(WriteFile(std::string(kConfDir) + "/agent_version", " 4.5.6\n"));
  info = vxa::AgentInfoResponse();
  c->getAgentInfo(info, vxa::AgentInfoRequest());
  EXPECT_EQ(info.status.code, 0) << Message(info.status);
  EXPECT_EQ(info.agent_version, "4.5.6");
  EXPECT_EQ(info.os_type, "Linux");
  EXPECT_TRUE(info.__isset.cpu_arch);
  // This test writes no certificate-information file: the owner is left unset and the call still
  // succeeds.
  EXPECT_FALSE(info.__isset.primary_cluster_uuid);

  vxa::GetCertificateResponse cert;
  c->getCertificate(cert, vxa::GetCertificateRequest());
  EXPECT_EQ(cert.status.code, 0);
  EXPECT_EQ(cert.certificate, ReadFile(testing_kit::TlsFixture().server_cert));

  ASSERT_TRUE(WriteFile(std::string(kConfDir) + "/uuid", "agent-uuid\n"));
  vxa::DiscoverBasicResponse d;
  c->discover(d, vxa::DiscoverRequest());
  EXPECT_EQ(d.status.code, 0) << Message(d.status);
  EXPECT_EQ(d.agent_id, "agent-uuid");
  EXPECT_TRUE(d.__isset.agent_version);
  EXPECT_EQ(d.agent_version, "4.5.6");
  EXPECT_FALSE(d.hostname.empty());

  vxa::AgentInfoResponse nuvex;
  c->getNuvexAgentInfo(nuvex, vxa::AgentInfoRequest());
  EXPECT_EQ(Message(nuvex.status), "Request not supported.");
}

}  // namespace
