// vxa::BackupAgentSaphanaHandler: the handler of the "BackupAgentSaphana"
// service. Each operation enters the request's context, hands the work to
// the helper's saphana::SapHanaAgent and leaves its outcome in the
// response's status (a failure logged at ERROR with its full text); nothing
// is reported any other way.
//
// discoverSapHana fails only when listing databases or hosts fails; the
// version and the database's time stamp are best effort. getSapHanaCatalog
// asks for the file catalog only when the catalog holds entries, bounded by
// its lowest and highest backup id, and keeps only the file rows of listed
// backups. deleteSapHanaBackup needs exactly one of backup_id and
// all_before_backup_id, and a single backup_id only with location NONE or
// COMPLETE; otherwise it answers an error without calling the agent.
// pingSapHana answers UNIMPLEMENTED.
//
// The seven configuration operations first check the SID (three upper-case
// letters or digits, beginning with a letter) and the database name
// (letters, digits and "_"), which become path components of what they
// create, link, rewrite and remove as root; a refused name changes nothing.
//
// SAP HANA's opt/ and opt/hdbconfig/ directories belong to <sid>adm. Root
// acts in them only through a descriptor of each: links above opt/ are
// followed, opt/ is opened through the descriptor of the directory it is in
// and hdbconfig/ through opt/'s, neither following a link, and entries are
// made and removed with the *at calls on that descriptor. Each must be a
// directory that others cannot write; opt/ owned by <sid>adm, or by root
// when the directory it is in, as walked, is <sid>adm's (older set-ups);
// hdbconfig/ owned by <sid>adm or root. A directory that fails the check is
// logged at ERROR with its owner and fails the call as the step that needed
// it ("Failed to create directory", "Failed to delete symlink"); nothing is
// changed in it or through it.
//
// configureSapHanaRestore and unconfigureSapHanaRestore add and remove the
// restore source in the database's parameter file; resetSapDbConfig removes
// the parameter-file link in SAP HANA's configuration directory and then
// asks the database to stop using it (that answer does not reach the
// response); resetSapSystemConfig removes SAP HANA's backint link and
// teardownSapSetup the parameter file (missing ones, or missing
// directories, are no error).
// setupSapBackint creates /usr/bin/velmor/sap_hana_v2/<sid>/ (root 0755 when
// it makes it; an existing one is left), <sid>/<db>/ and, on a fresh host,
// /var/log/velmor/sap_hana_v2, writes or refreshes the database's section of
// <sid>/<db>/paramfile_<db>.ini, then gives the agent key and certificate
// root:sapsys 0440 and 0640, the log directory root:sapsys 0775, and the
// database directory and parameter file <sid>adm (its primary group) 0750
// and 0640, or 0700 and 0600 for SYSTEMDB; it stops at the first failure,
// keeping what was done. A link at the parameter file's path is neither
// read nor written through, and no owner or mode change follows a link.
// configureSapBackint creates SAP HANA's hdbconfig/ directory when missing
// (then <sid>adm:sapsys 0750, or removed again when that fails; an existing
// one is left as it is), links SAP HANA's hdbbackint to the agent's
// hana_backint and, inside the hdbconfig/ directory it checked, the
// parameter file to the agent's, clears the host-layer
// backup settings and points the database's backup settings at the linked
// parameter file. With collect_latencies both record their directory and
// link steps (KERNEL_MKDIR, KERNEL_CHMOD, KERNEL_DELETE_FILE,
// KERNEL_SYMLINK) in op_latencies.
//
// The handler keeps nothing between calls and takes no lock: any number of
// threads may call it.
#pragma once

#include <memory>

#include "BackupAgentSaphana.h"

namespace vxa {

class BackupAgentHelper;

class BackupAgentSaphanaHandler : virtual public BackupAgentSaphanaIf {
 public:
  explicit BackupAgentSaphanaHandler(std::shared_ptr<BackupAgentHelper> helper)
      : helper_(std::move(helper)) {}
  ~BackupAgentSaphanaHandler() override = default;

  void ping(PingResponse& response, const PingRequest& request) override;
  void pingSapHana(PingSapHanaResponse& response, const PingSapHanaRequest& request) override;
  void getSapHanaHostType(GetSapHanaHostTypeResponse& response,
                          const GetSapHanaHostTypeRequest& request) override;
  void discoverSapHana(DiscoverSapHanaResponse& response,
                       const DiscoverSapHanaRequest& request) override;
  void startSapHanaBackup(StartSapHanaBackupResponse& response,
                          const StartSapHanaBackupRequest& request) override;
  void getSapHanaBackupStatus(GetSapHanaBackupStatusResponse& response,
                              const GetSapHanaBackupStatusRequest& request) override;
  void getSapHanaCatalog(GetSapHanaCatalogResponse& response,
                         const GetSapHanaCatalogRequest& request) override;
  void deleteSapHanaBackup(DeleteSapHanaBackupResponse& response,
                           const DeleteSapHanaBackupRequest& request) override;
  void deleteSapHanaBackupFiles(DeleteSapHanaBackupFilesResponse& response,
                                const DeleteSapHanaBackupFilesRequest& request) override;
  void inquireSapHanaBackupFiles(InquireSapHanaBackupFilesResponse& response,
                                 const InquireSapHanaBackupFilesRequest& request) override;
  void cancelSapHanaBackup(CancelSapHanaBackupResponse& response,
                           const CancelSapHanaBackupRequest& request) override;
  void configureSapHanaRestore(ConfigureSapHanaRestoreResponse& response,
                               const ConfigureSapHanaRestoreRequest& request) override;
  void unconfigureSapHanaRestore(UnconfigureSapHanaRestoreResponse& response,
                                 const UnconfigureSapHanaRestoreRequest& request) override;
  void configureSapBackint(ConfigureSapBackintResponse& response,
                           const ConfigureSapBackintRequest& request) override;
  void setupSapBackint(SetupSapBackintResponse& response,
                       const SetupSapBackintRequest& request) override;
  void resetSapDbConfig(ResetSapDbConfigResponse& response,
                        const ResetSapDbConfigRequest& request) override;
  void resetSapSystemConfig(ResetSapSystemConfigResponse& response,
                            const ResetSapSystemConfigRequest& request) override;
  void teardownSapSetup(TeardownSapSetupResponse& response,
                        const TeardownSapSetupRequest& request) override;

 private:
  std::shared_ptr<BackupAgentHelper> helper_;
};

}  // namespace vxa
