// Installing, checking and removing the agent's SAP HANA programs, and the
// one way boot_agent replaces a program file.
//
// Program paths: bin_dir + "/sap_hana/hana_bootstrap" and ".../hana_agent";
// kSapHanaProgramsDir + "/hana_backint" and "/hana_restore.pex" (a fixed
// directory, shared with host_agent's SAP HANA code). Whether a program is
// concerned is told by the isset flag of its DeployBackupAgentRequest field;
// only the first deploy protocol (upgradeSapAgentBinaries) uses the field's
// content. Every routine stops at its first failure and returns its status;
// what it did before stays done. File access goes through the default file
// system of vxa::Dependencies.
//
// ReplaceProgramFile writes through the suite's one writer: the new program
// goes to a temporary file beside the old one, is synced and renamed over
// it, and the directory is synced, so a running program keeps its old
// image, a reader never sees half a program, a crash leaves the old program
// or the new one, and a failed write leaves the old file in place.
//
// Second deploy protocol: programs arrive through handleWrite as uploads
// beside them (bootstrap_agent_uploads.h); the Verify routines look at a
// program's staged upload when there is one (ProgramToCheck), else at the
// program itself, and set modes through a descriptor.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bootstrap_types.h"
#include "utils/status.h"
#include "vxa/bootstrap_agent_options.h"
#include "vxa/bootstrap_agent_uploads.h"

namespace vxa {

extern const char kSapHanaDirName[];          // "sap_hana"
extern const char kHanaBootstrapFileName[];   // "hana_bootstrap"
extern const char kHanaAgentBinaryName[];     // "hana_agent"
extern const char kHanaBackintBinaryName[];   // "hana_backint"
extern const char kHanaRestoreBinaryName[];   // "hana_restore.pex"
extern const char kSapHanaProgramsDir[];      // "/usr/bin/velmor/sap_hana_v2"

// Replaces path with content, mode `mode` (not cut by the umask), and then
// discards any upload of path (partial or staged). The caller holds the
// uploads' locks (ProgramUploads::LockAll) and then calls Forget, or
// NoteDiscard after a later failure, so that a discarded upload refuses
// the second-protocol deploy that came for it. Failure: errno status "Unable to
// write to file: <path>", logged at ERROR (the staged upload is kept).
utils::Status ReplaceProgramFile(const std::string& content, const std::string& path,
                                 unsigned mode);

// The four SAP HANA program paths (bootstrap, agent, backint, restore), each
// with whether the request names it.
std::vector<std::pair<std::string, bool>> SapProgramTargets(const DeployBackupAgentRequest& request,
                                                            const BootstrapAgentOptions& options);

// For each wanted program (bootstrap, agent, backint, restore), its staged
// upload when there is one, else the program itself: it must exist ("SAP
// ... binary does not exist on the host") and gets mode 0755 ("Failed to set
// SAP HANA ... binary permissions.").
utils::Status VerifySapAgentBinaries(const DeployBackupAgentRequest& request,
                                     const BootstrapAgentOptions& options);

// Creates bin_dir/sap_hana, then the fixed programs directory, with missing
// parents (new levels 0775). "Could not create directory: <dir>".
utils::Status CreateSapDirectoriesIfNotExist(const BootstrapAgentOptions& options);

// First deploy protocol: the directories, then every SAP HANA program the
// request carries, written with mode 0755.
utils::Status upgradeSapAgentBinaries(const DeployBackupAgentRequest& request,
                                      const BootstrapAgentOptions& options);

// Enters all four programs in removed_binaries_path_map, then deletes those
// that exist, in order, each with its staged upload. "Failed to delete
// <path>".
utils::Status RemoveSapAgentBinaries(const BootstrapAgentOptions& options,
                                     RemoveAgentBinariesResponse* response);

}  // namespace vxa
