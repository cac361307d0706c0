// The backup function of hana_backint.
//
// Each input line "#PIPE <path>" or "#FILE <path>" names one object; a line
// with anything outside its two tokens fails the parse. A path named on
// several lines is one object, read once (with the first line's keyword),
// and each of those lines answers from its result. A line that names, under
// another spelling, a pipe (anything but a regular file, by device and
// inode) that an earlier line reads answers "#ERROR" and is not read;
// regular files are read per spelling. Execute
// first refuses the whole call (every object "#ERROR", nothing examined or
// sent) when -u differs from $SAPSYSTEMNAME, or when any path does not exist
// or is not readable. Otherwise it streams the objects in parallel on a pool
// of min(max_num_workers, objects) workers, one task per object: through
// the client factory's RunWithClient (a new client per attempt, at most
// max_flow_attempts attempts) it sends prepareFileBackup (the -s backup id
// as primary tag, the keyword as instance tags, db_id as super group, the
// type from the path), then one writeData per chunk of backup_chunk_size
// bytes read from the path (offsets 0, chunk, 2 chunks, ...; when the length
// is a multiple of the chunk, an empty object included, the last call
// carries an empty extent at the end), then finishFileBackup. Every request
// carries protocol version 0 and the job context KVSNAPSHOT_FILE_BACKUP.
// A busy answer (-16) to the prepare starts the object again on a new
// client; a writeData answered -11 is sent again on the same client after
// backoff_min_ms, doubling up to backoff_max_ms, up to max_api_attempts
// sends. Any other failure ends that object with "#ERROR"; the others go on;
// a read error of the pipe or file is such a failure (-5), never taken for
// the end of the data.
// Answer lines come in input order: "#SAVED" "<backup id>" "<path>" <bytes>
// or "#ERROR" "<path>". An input without object lines gives no output.
// Execute succeeds unless a task lets an exception out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kvsnapshot/client/kv_client.h"
#include "kvsnapshot_types.h"
#include "saphana/backint/request.h"
#include "saphana/backint/request_config.h"
#include "utils/status.h"

namespace saphana {
namespace backint {

class BackupRequest : public BaseRequest {
 public:
  BackupRequest(std::string user_id,
                std::shared_ptr<kvsnapshot::client::KVSnapshotClientFactoryInterface> client_factory,
                BackupConfig config)
      : BaseRequest(std::move(user_id)),
        client_factory_(std::move(client_factory)),
        config_(std::move(config)) {}

  utils::Status ParseInputFile(const std::string& input) override;
  utils::Status Execute() override;

  std::vector<std::pair<std::string, std::string>> GetBackupFiles() const { return backup_files_; }
  const BackupConfig& config() const { return config_; }

  int32_t BackupFileWithRetry(const std::string& path, const std::string& keyword,
                              uint64_t* size) const;
  bool BackupFileNoThrow(const std::shared_ptr<kvsnapshot::client::KVSnapshotClientInterface>& client,
                         const std::string& path, const std::string& keyword, uint64_t* size,
                         int32_t* code) const;
  void BackupFile(const std::shared_ptr<kvsnapshot::client::KVSnapshotClientInterface>& client,
                  const std::string& path, const std::string& keyword, uint64_t* size,
                  int32_t* code) const;
  utils::Status PrepareBackup(const std::string& path, const std::string& keyword,
                              const std::shared_ptr<kvsnapshot::client::KVSnapshotClientInterface>& client,
                              kvsnapshot::FileHandle* handle) const;
  utils::Status WriteData(const std::string& path, const kvsnapshot::FileHandle& handle,
                          const std::shared_ptr<kvsnapshot::client::KVSnapshotClientInterface>& client,
                          uint64_t* size) const;
  utils::Status FinishBackup(const std::string& path, const kvsnapshot::FileHandle& handle,
                             const std::shared_ptr<kvsnapshot::client::KVSnapshotClientInterface>& client)
      const;
  std::string CreateOutputStringForFileBackup(const std::string& path, int32_t code,
                                              uint64_t size) const;

 private:
  std::shared_ptr<kvsnapshot::client::KVSnapshotClientFactoryInterface> client_factory_;
  BackupConfig config_;
  std::vector<std::pair<std::string, std::string>> backup_files_;  // path, keyword
};

// Sets the backup job context as the request's request context.
template <typename Request>
void SetRequestContextForBackup(Request* request) {
  common::JobContext job;
  job.__set_job_type("KVSNAPSHOT_FILE_BACKUP");
  job.__set_job_id("KVSNAPSHOT_FILE_BACKUP_ID");
  common::RequestContext context;
  context.__set_job_context(job);
  request->__set_request_context(context);
}

// The client factory of a run, from the parameter file's cluster settings.
std::shared_ptr<kvsnapshot::client::KVSnapshotClientFactoryInterface> MakeClientFactory(
    const BackintParams& params);

// The configuration that the backup and the delete request share: the run's
// ids and flow attempts, with the call attempts and back-off at their
// defaults (the parameter file's values for them are not used here).
BaseConfig BackupDeleteBaseConfig(const RequestArgs& args, const BackintParams& params);

// The builder of the backup request.
utils::Status BuildBackupRequest(const RequestArgs& args, const BackintParams& params,
                                 std::shared_ptr<BaseRequest>* request);

}  // namespace backint
}  // namespace saphana
