/*
 * Takes one call from mounting the volumes to the written output file. MakeRequest turns the
 * function name into a request object, which RunBackint then uses through its base type to parse
 * the input, name the volumes, do the work and verify it. The snapshot handler wraps the middle
 * part: its snapshots are begun before Run and ended after it. The text returned by Run serves the
 * status report, the failure test and the output file, which is written only after the checks
 * before it have passed.
 */
#include "hana_backint_legacy/backint_run.h"

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "hana_backint_legacy/backint_keywords.h"
#include "hana_backint_legacy/program_log.h"
#include "hana_backint_legacy/exec_util.h"
#include "hana_backint_legacy/requests/backup_request.h"
#include "hana_backint_legacy/requests/delete_request.h"
#include "hana_backint_legacy/requests/inquire_request.h"
#include "hana_backint_legacy/requests/restore_request.h"
#include "hana_backint_legacy/snapshot_handler.h"
#include "hana_backint_legacy/time_util.h"
#include "hana_backint_legacy/utils.h"
#include "platform/os.h"
#include "utils/stringutils.h"

namespace backint {
namespace {

// Three attempts leave two pauses, 2 s and then 4 s with the factor 2.0, so the cap of 8 s is not
// reached.
constexpr int32_t kVerifyAttempts = 3;
constexpr int64_t kVerifyFirstPauseMicros = 2000000;
constexpr int64_t kVerifyLongestPauseMicros = 8000000;

// The match is exact and case-sensitive; any other name gives null, which the caller must test
// before use.
std::shared_ptr<requests::BaseRequest> MakeRequest(const CommandLine& options,
                                                   const backint_params& params) {
  if (options.function == "backup") {
    PROGRAM_LOG(INFO) << "running backup...";
    return std::make_shared<requests::BackupRequest>(
        options.user, options.backup_id, options.count, options.level, options.start_time,
        params.backup_chunk_size, params.max_num_workers);
  }
  if (options.function == "restore") {
    PROGRAM_LOG(INFO) << "running restore...";
    return std::make_shared<requests::RestoreRequest>(options.user, params.max_num_workers,
                                                      params.restore_chunk_size);
  }
  if (options.function == "inquire") {
    PROGRAM_LOG(INFO) << "running inquire...";
    return std::make_shared<requests::InquireRequest>(options.user);
  }
  if (options.function == "delete") {
    PROGRAM_LOG(INFO) << "running delete...";
    return std::make_shared<requests::DeleteRequest>(options.user);
  }
  return nullptr;
}

// Names the owner of the snapshots. A delete gets a fresh id from the uuid command; the other
// functions use the backup id.
std::string NewOwnerId(const CommandLine& options) {
  std::string owner = options.backup_id;
  if (options.function == "delete") {
    // RunCommand appends to the string, so the backup id has to go first.
    owner.clear();
    utils::RunCommand(::os_uuidgen_cmd(), &owner);
    utils::RemoveWhitespace(&owner);
  }
  utils::StripSuffix(&owner, "\n");
  return owner;
}

}  // namespace

int32_t RunBackint(const CommandLine& options, RunContext* context, const Mounter& mounter) {
  backint_params& params = *context->params;
  const RunIdentity identity{options.backup_id, options.function, options.level};
  const int32_t mounted =
      MountDatabaseVolumes(context->params, context->client, context->logs.get(), identity, mounter);
  if (mounted != 0) {
    PROGRAM_LOG(ERROR) << "Failed to mount one or more MVs";
    return mounted;
  }

  const std::shared_ptr<requests::BaseRequest> request = MakeRequest(options, params);
  if (!request) {
    PROGRAM_LOG(ERROR) << "Invalid function (should be one of backup,restore,inquire,delete)";
    SendFailureReport(options, *context, "");
    return -1;
  }
  PROGRAM_LOG(INFO) << "Parse input file";
  // Run and GetMvIds receive no input text, so the request must have parsed it before either is
  // called.
  if (!request->ParseInput(context->input)) {
    PROGRAM_LOG(ERROR) << "input file parsing failed file contents might be invalid";
    SendFailureReport(options, *context, options.function);
    return -1;
  }
  PROGRAM_LOG(INFO) << "input file parse success";

  const bool snapshots = options.function == "backup" || options.function == "delete";
  auto handler = std::make_unique<sap::SnapshotHandler>(
      params.heartbeat_time_sec, params.reference_expiry_minutes, params.begin_snapshot_retries,
      params.max_begin_retry_delay_sec, params.snapshot_status_polling_interval_sec);
  // Run receives this text, not an empty string, when no snapshot was begun, as for restore and
  // inquire.
  std::string snapshot_id = "NULL";
  const std::string owner_id = NewOwnerId(options);
  // A set holds equal volumes once, so the size tested below counts volumes and not files.
  const std::set<MVInfo> volumes = request->GetMvIds(params.mv_details);
  if (snapshots) {
    // An empty set is only warned about and the run goes on, so the snapshot list may be empty
    // too; hence the test before front() below.
    if (volumes.empty()) {
      PROGRAM_LOG(WARNING) << "No DBs configured for the given inputs. Please validate parameters.";
    }
    // A delete may cover several volumes, a backup only one. The test stands before
    // BeginSnapshots, so there are no snapshots to end here.
    if (options.function == "backup" && volumes.size() >= 2) {
      PROGRAM_LOG(ERROR) << "Files from more than one database given for backup.";
      SendFailureReport(options, *context, options.function);
      return -1;
    }
    PROGRAM_LOG(INFO) << "Start begin snapshot for mvs";
    const int32_t begun = handler->BeginSnapshots(context->client, volumes, owner_id,
                                                  &context->status_mv_id, options.user);
    if (begun != 0) {
      PROGRAM_LOG(ERROR) << "Unable to make Managed volumes writable. Error code:" << begun;
      SendFailureReport(options, *context, options.function);
      // Releasing the handler stops every heartbeat and ends the snapshots
      // begun before the failing one (only those), so that no thread keeps
      // running and no reference of this run is left on the cluster.
      PROGRAM_LOG(INFO) << "Ending the snapshots begun before the failure";
      handler.reset();
      return -1;
    }
    PROGRAM_LOG(INFO) << "Begin snapshot success";
    // With several volumes, only the first snapshot's id is passed on.
    if (!handler->snapshots().empty()) snapshot_id = handler->snapshots().front()->snapshot_id();
    // The pause falls while the snapshots are open; 0 or less skips it.
    if (params.artificial_delay_ms > 0) {
      PROGRAM_LOG(INFO) << "Sleeping for ms: " << params.artificial_delay_ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(params.artificial_delay_ms));
    }
  }

  PROGRAM_LOG(INFO) << "Start request";
  const std::string output = request->Run(params.mv_details, snapshot_id);
  PROGRAM_LOG(INFO) << "output :\n" << output << "\n";

  if (options.function != "inquire" &&
      utils::IsSendLogEnabled(params.enable_sendlog_data_backups,
                              params.enable_sendlog_log_backups, options.level)) {
    context->logs->SendRequestStatus(output, snapshot_id, params.mv_details, options.function,
                                     options.backup_id);
    PROGRAM_LOG(INFO) << "Run Status sent to Velmor Cluster";
  }
  if (snapshots) {
    PROGRAM_LOG(INFO) << "Try end snapshot";
    // The status is logged but does not change the exit code.
    const int32_t ended = handler->EndSnapshots();
    PROGRAM_LOG(INFO) << "End snapshot requested. Status: " << ended;
  }
  // Tested only after EndSnapshots has been called, so that the snapshots are ended on this path
  // as well.
  if (output == kErrorKeyword) {
    // The copies are on the volume but not in its metadata: the status
    // report above could not name a file, so this failure is reported for
    // the run's volume, its reason the ERROR line just logged.
    PROGRAM_LOG(ERROR) << "Metadata could not be updated properly";
    SendFailureReport(options, *context, options.function);
    return -1;
  }
  const bool verified = utils::RetryWithBackoff(
      [&request](int attempt) {
        PROGRAM_LOG(INFO) << "Verifying request completion, attempt " << attempt;
        return request->Verify();
      },
      kVerifyAttempts, kVerifyFirstPauseMicros, kVerifyLongestPauseMicros, 2.0);
  // The work is done by now, but unless it could be confirmed no output is written.
  if (!verified) {
    PROGRAM_LOG(ERROR) << "Failed to verify the impact of the request";
    return -1;
  }
  PROGRAM_LOG(INFO) << "request success";
  if (utils::WriteOutput(output, options.output_file) != 0) return -1;
  PROGRAM_LOG(INFO) << "Output written to file.";
  // Releasing the handler here rather than at the closing brace puts its clean-up before the final
  // message.
  handler.reset();
  PROGRAM_LOG(INFO) << "Execution completed";
  return 0;
}

}  // namespace backint
