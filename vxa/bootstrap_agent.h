// vxa::BootstrapAgentHandler: boot_agent's implementation of BootstrapService.
//
// Through it the cluster installs and upgrades host_agent and its sibling
// programs, starts, stops and removes them, records which cluster owns the
// host and installs that cluster's certificate. It reaches host_agent only
// through files of the configuration and program directories and through the
// agent control script conf_dir/../agent_ctl.sh, run (no shell) with one of
// "start", "stop", "restart" or "status"; exit status 0 is success (for
// "status": the agent runs).
//
// Contract:
// - One handler serves every connection thread at once. Both deploys and
//   setCertificateInfo exclude each other, across threads and processes,
//   through the upgrade lock file conf_dir/../upgrade_in_progress, which
//   exists only while one of them runs; controlBackupAgent calls run one at
//   a time under their own mutex, removeAgentBinaries calls under another.
// - Every method enters the request's context, stops at its first failing
//   step and stores the status in the response; what was done before a
//   failure stays done (files written, the agent stopped).
// - Programs and certificate files are replaced through the suite's one
//   writer (temporary file beside the target, synced, renamed over it, the
//   directory synced): a running program keeps its image, readers see the
//   old file or the new one, and a failed write leaves the old file.
// - Second protocol: a handleWrite whose path names host_agent
//   (bin_dir/host_agent) or one of the SAP HANA and Oracle programs, in
//   any spelling of its directory (runs of "/", "/./", "..", a link: the
//   directory's device and inode), is an upload of that program
//   (bootstrap_agent_uploads.h: offset 0 starts it over, it never has a
//   gap, it is complete at whole_file_length or is_last_extent, and it
//   belongs to the peer whose write from offset 0 started it); any other
//   path is written as given. deployBackupAgentV1 notes each program's
//   upload when its request arrives, before it waits for the upgrade lock,
//   then holds every program's upload lock while it checks and installs (a
//   write takes only its program's upload lock, never the upgrade lock). It
//   fails, before anything is written, and keeps the upload, when an upload
//   of a program it concerns (host_agent always, the others when named)
//   changed since its note, was lost when an earlier boot_agent ended, had
//   a write fail since it started, or is not complete (one without any end
//   mark is taken as it is, whichever peer's deploy it is, and so is a
//   staged one that whole_file_length did not close; either leaves the
//   taken-whole mark first, and a deploy that cannot make it fails). Once
//   every check has passed, each complete upload is synced, given its owner
//   and mode on the descriptor and renamed over its program, the directory
//   synced; uploads of the SAP HANA and Oracle programs it does not name
//   are discarded, unless they changed since its note. A program without an upload keeps its installed file.
//   One program is uploaded by one peer at a time: the protocol carries no
//   upload identity, and a retry must wait until every write of the first
//   try was answered.
// - deployBackupAgent (first protocol) and removeAgentBinaries supersede
//   the uploads of the programs they write or remove, lost-upload marks
//   and failed writes included. Where that, or a deployBackupAgentV1 that
//   does not name a program, discarded a partial or staged upload, every
//   deployBackupAgentV1 that concerns the program fails ("The upload of
//   <path> was discarded before this deploy; upload it again", after a
//   restart of boot_agent as a lost upload) until it is uploaded again from
//   offset 0 (bootstrap_agent_uploads.h); a discard that cannot make its
//   mark keeps the upload, refused. An upload that a deploy took whole
//   without whole_file_length fails the uploader's later writes and its
//   deploy, since that deploy may have been another peer's; so does a
//   lost, discarded, failed or taken upload that a whole write or removal
//   superseded (a deploy with no such later write answers OK).
// - prepareDeployVxaPackage starts the upload of the agent package and its
//   upgrader, and handleWrite writes of the names it prepared go to it
//   (bootstrap_agent_package.h): each file is at its final name only once
//   its declared length came without a gap, so a file at its name is
//   whole; its directory must be one only root can change, an upload's
//   writes must come from the peer (address and certificate) that prepared
//   it, a prepare of names whose upload is in progress fails until that
//   upload has had no write for package_upload_idle_secs, and after a
//   restart of boot_agent the writes of an earlier upload are refused.
// - A cluster UUID that names a certificate file is refused unless it meets
//   utils::IsValidClusterUuid (hex digits and "-" only); a negative certificates version is
//   refused before anything is written; a failed agent restart after a
//   change of owner is reported (the certificate-information file is still
//   written).
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BootstrapService.h"
#include "utils/status.h"
#include "vxa/bootstrap_agent_options.h"
#include "vxa/bootstrap_agent_package.h"
#include "vxa/bootstrap_agent_uploads.h"

namespace vxa {

class BootstrapAgentHandler : virtual public BootstrapServiceIf {
 public:
  explicit BootstrapAgentHandler(const BootstrapAgentOptions& options);
  ~BootstrapAgentHandler() override;

  // Deployment (first protocol: programs inside the request).
  void deployBackupAgent(DeployBackupAgentResponse& response,
                         const DeployBackupAgentRequest& request) override;
  // Second protocol: create the package files, upload with handleWrite, then
  // finish with deployBackupAgentV1, which installs the uploaded programs.
  void prepareDeployVxaPackage(PrepareDeployVxaPackageResponse& response,
                               const PrepareDeployVxaPackageRequest& request) override;
  void deployBackupAgentV1(DeployBackupAgentResponse& response,
                           const DeployBackupAgentRequest& request) override;
  void getAgentInfo(AgentInfoResponse& response, const AgentInfoRequest& request) override;
  // Refused: "Request not supported.".
  void deployNuvexBackupAgent(DeployBackupAgentResponse& response,
                              const DeployBackupAgentRequest& request) override;
  void getNuvexAgentInfo(AgentInfoResponse& response, const AgentInfoRequest& request) override;
  void handleWrite(WriteResponse& response, const WriteRequest& request) override;

  // Administration.
  void controlBackupAgent(ControlBackupAgentResponse& response,
                          const ControlBackupAgentRequest& request) override;
  void removeAgentBinaries(RemoveAgentBinariesResponse& response,
                           const RemoveAgentBinariesRequest& request) override;
  void getCertificate(GetCertificateResponse& response,
                      const GetCertificateRequest& request) override;
  void discover(DiscoverBasicResponse& response, const DiscoverRequest& request) override;
  void setCertificateInfo(SetCertificateInfoResponse& response,
                          const SetCertificateInfoRequest& request) override;
  // Always 1.
  void getApiVersion(GetApiVersionResponse& response, const GetApiVersionRequest& request) override;

  std::string GetUpgradeLockFilePath() const;
  std::string GetAgentControlScriptPath() const;
  // Runs the agent control script with op: OK for exit status 0, else the
  // errno status (result, "Unable to <op> backup agent.").
  utils::Status ControlBackupAgent(const std::string& op) const;
  // Removes the uploads in progress that an earlier run left, of the
  // programs and of the package (start-up).
  void DiscardUnfinishedUploads();

 private:
  utils::Status SetCertificateInfoInternal(const std::string& path,
                                           const SetCertificateInfoRequest& request);
  struct ProgramTarget {
    std::string path;
    bool concerned;  // by the deploy at hand (host_agent always)
    unsigned mode;
  };
  // host_agent, then the SAP HANA and the Oracle programs.
  std::vector<ProgramTarget> ProgramTargets(const DeployBackupAgentRequest& request) const;
  // Every program's path, in ProgramTargets' order (options_ must be set).
  std::vector<std::string> ProgramPaths() const;
  // With the upload locks held: the checks and installs of deployBackupAgentV1,
  // for the uploads as note saw them.
  utils::Status DeployUploadedPrograms(const DeployBackupAgentRequest& request,
                                       const ProgramUploads::Note& note,
                                       DeployBackupAgentResponse* response);
  // Installs the complete uploads of the programs request concerns and
  // discards those of the others that did not change since note.
  utils::Status InstallUploadedPrograms(const DeployBackupAgentRequest& request,
                                        const ProgramUploads::Note& note);

  const BootstrapAgentOptions options_;
  std::mutex control_mutex_;
  std::mutex removal_mutex_;
  ProgramUploads uploads_;
  PackageUploads packages_;
};

// Reads the certificate-information file: line 1 the owner's UUID, line 2
// the version (0 to 2147483647); one line feed at the end is tolerated. The
// outputs are set only on success.
utils::Status ReadCertificateInfoFile(const std::string& path, std::string* uuid,
                                      int32_t* version);

}  // namespace vxa
