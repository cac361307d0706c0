// Fixture of the tests that run the built hana_backint_legacy program as root
// (see program_runner.h): the fake cluster on 127.0.0.1 with a data volume
// of two channels and a log volume of one, temporary directories standing in
// for their mounts (data/channel0, data/channel1, logvol, listed as NFS
// mounts in the program's /proc/mounts), the parameter file of one database
// kSid, and Call, which runs one backint call with -i/-o files and keeps the
// log lines that call wrote. Tests skip when not run as root.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hana_backint_legacy/tests/fake_cluster/fake_cluster_server.h"
#include "hana_backint_legacy/tests/program_runner.h"
#include "testing/temp_dir.h"

namespace legacy_test {

constexpr char kProgramUser[] = "backint-user";
constexpr char kProgramPassword[] = "backint-password";
constexpr char kDataVolume[] = "ManagedVolume:::data";
constexpr char kLogVolume[] = "ManagedVolume:::log";
constexpr char kSid[] = "HXE";
constexpr char kBackupId[] = "1712345678";
constexpr char kSoftwareId[] = "#SOFTWAREID \"backint 1.06\" \"Velmor Version 6.0~1812202000\"\n";
constexpr char kStatusPath[] = "/api/internal/sap/backint_request_status";

// The details answer of a volume with these channel mount points.
std::string VolumeDetails(const std::string& id, const std::vector<std::string>& mounts);

class ProgramFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  std::string File(const std::string& name) const { return dir_.File(name); }
  // The parameter file: the cluster, short snapshot retries, log reports on,
  // extra_velmor, the user with the password enciphered under key, and the
  // one database.
  void WriteParams(const std::string& extra_velmor, const std::string& key = "");
  // Runs one call with input as its -i file (-u kSid, -s kBackupId, -l level;
  // extra arguments come last and win); the log of the call lands in log_.
  ProgramResult Call(const std::string& function, const std::string& input,
                     const std::string& level = "COMPLETE",
                     const std::vector<std::string>& extra = {});
  std::string Output() const;
  bool Logged(const std::string& text) const { return log_.find(text) != std::string::npos; }
  // The status reports the fake cluster received.
  std::vector<RecordedRequest> StatusReports() const;

  testing_kit::TempDir dir_;
  std::unique_ptr<FakeClusterServer> server_;
  ProgramHost host_;
  std::string log_;
};

}  // namespace legacy_test
