/*
 * Builds the world that one program run sees and reads back what the run did. SetUp starts the
 * fake cluster first, because WriteParams puts its port into the parameter file. The volume
 * details given to the cluster and the mount table name the same exports, so a run finds its
 * volumes mounted. Call then writes the input, runs the program and cuts out that run's log, while
 * Output and StatusReports look at the answer file and at the requests the cluster kept.
 */
#include "hana_backint_legacy/tests/program_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include "hana_backint_legacy/aes_decryption.h"
#include "hana_backint_legacy/tests/legacy_test_env.h"
#include "testing/tls_fixture.h"

namespace legacy_test {

// Pastes id and mounts into the JSON unescaped, so neither may hold a quote or a backslash. An
// empty mounts gives an empty channels array.
std::string VolumeDetails(const std::string& id, const std::vector<std::string>& mounts) {
  std::string channels;
  for (const auto& m : mounts) {
    if (!channels.empty()) channels += ",";
    channels += "{\"ipAddress\":\"127.0.0.1\",\"mountPoint\":\"" + m + "\"}";
  }
  return "{\"id\":\"" + id +
         "\",\"volumeSize\":1073741824,\"usedSize\":0,\"state\":\"Exported\","
         "\"pendingSnapshotCount\":0,\"isWritable\":false,\"mainExport\":{\"channels\":[" +
         channels + "]}}";
}

void ProgramFixture::SetUp() {
  // The skip returns from SetUp, so server_ stays null; gtest then leaves out the test body that
  // would use it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const auto& tls = testing_kit::TlsFixture();
  ASSERT_TRUE(tls.ok) << tls.error;
  server_ = std::make_unique<FakeClusterServer>(tls.server_cert, tls.server_key, kProgramUser,
                                                kProgramPassword);
  ASSERT_TRUE(server_->Start());
  FakeVolume data, log;
  data.details_json = VolumeDetails(kDataVolume, {"/export/d0", "/export/d1"});
  log.details_json = VolumeDetails(kLogVolume, {"/export/l0"});
  server_->SetVolume(kDataVolume, data);
  server_->SetVolume(kLogVolume, log);
  // mkdir makes one level at a time, so data has to come before its channel directories.
  for (const char* d : {"log", "data", "data/channel0", "data/channel1", "logvol", "hana"}) {
    ASSERT_EQ(0, mkdir(File(d).c_str(), 0700)) << d;
  }
  host_.log_dir = File("log");
  host_.mount_table = File("mounts");
  ASSERT_TRUE(testing_kit::WriteWholeFile(
      host_.mount_table, "127.0.0.1:/export/d0 " + File("data/channel0") + " nfs rw 0 0\n" +
                             "127.0.0.1:/export/d1 " + File("data/channel1") + " nfs rw 0 0\n" +
                             "127.0.0.1:/export/l0 " + File("logvol") + " nfs rw 0 0\n"));
  WriteParams("");
  ASSERT_TRUE(testing_kit::WriteWholeFile(File("out"), ""));
}

// extra_velmor lands between the [velmor] settings and the [user] header, so each line in it must
// end with a newline, as in pause_backint = yes\n. The whole file is rewritten, which drops the
// extras of an earlier call.
void ProgramFixture::WriteParams(const std::string& extra_velmor, const std::string& key) {
  const std::string text =
      "[velmor]\nhostname = 127.0.0.1\nport = " + std::to_string(server_->port()) +
      "\nsnapshot_status_polling_interval_sec = 1\nmax_begin_retry_delay_sec = 1\n"
      "begin_snapshot_retries = 2\nenable_sendlog_log_backups = true\n" +
      extra_velmor + "[user]\nusername = " + kProgramUser + "\npassword = " +
      EncipherPassword(kProgramPassword, key.empty() ? backint::kDefaultPasswordKey : key) +
      "\n[" + kSid + "]\ndata_mv_id = " + kDataVolume + "\ndata_mount_path = " + File("data") +
      "\nlog_mv_id = " + kLogVolume + "\nlog_mount_path = " + File("logvol") + "\n";
  ASSERT_TRUE(testing_kit::WriteWholeFile(File("param.ini"), text));
  chmod(File("param.ini").c_str(), 0600);
}

ProgramResult ProgramFixture::Call(const std::string& function, const std::string& input,
                                   const std::string& level,
                                   const std::vector<std::string>& extra) {
  testing_kit::WriteWholeFile(File("in"), input);
  testing_kit::WriteWholeFile(File("out"), "");
  std::vector<std::string> args = {"-u", kSid, "-f", function, "-p", File("param.ini"),
                                   "-i", File("in"), "-o", File("out"), "-s", kBackupId,
                                   "-l", level};
  args.insert(args.end(), extra.begin(), extra.end());
  // The new lines are found by length: with 500 bytes of log before the run and 800 after it, log_
  // gets the last 300. This holds only while a run adds its text at the end of what ReadProgramLog
  // joins.
  const size_t before = ReadProgramLog(host_.log_dir).size();
  ProgramResult r = RunProgram(args, &host_);
  log_ = ReadProgramLog(host_.log_dir).substr(before);
  return r;
}

std::string ProgramFixture::Output() const {
  std::string out;
  testing_kit::ReadWholeFile(File("out"), &out);
  return out;
}

std::vector<RecordedRequest> ProgramFixture::StatusReports() const {
  std::vector<RecordedRequest> reports;
  for (const auto& r : server_->Requests()) {
    if (r.method == "POST" && r.path == kStatusPath) reports.push_back(r);
  }
  return reports;
}

}  // namespace legacy_test
