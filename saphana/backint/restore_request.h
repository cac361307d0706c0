// The restore function of hana_backint.
//
// Input lines: "#NULL <path> [<destination>]" or
// "#EBID <ebid> <path> [<destination>]"; the destination defaults to the
// path. In a "#NULL" path an EBID may be embedded before the parameter
// file's backup_id_delimiter in the last path component
// (".../4711:::databackup_0_1" asks for EBID 4711 of
// ".../databackup_0_1" and writes into the path as given).
//
// Execute restores the objects on a pool of min(max_num_workers, objects)
// workers, one task per object, at most that many queued; with any
// "log_backup" object among them, one worker, so log backups are restored
// one after another in input order. Each task gets a client through
// RunWithClient (max_flow_attempts attempts, only to obtain a client; the
// restore itself runs once) and streams the object with a RestoreFileReader.
// Answers, in input order, each ended by "\n": "#RESTORED" "<ebid of the
// instance restored>" "<path>", "#NOTFOUND" "<path>" (the service has no
// such instance) or "#ERROR" "<path>"; the path is the query's, with an
// embedded EBID taken out. A -u that is neither $SAPSYSTEMNAME nor the SID
// answers every object "#NOTFOUND" and contacts no node. An input without
// object lines answers nothing; a line with anything outside its tokens
// fails the parse. Execute succeeds unless a task lets an exception out.
//
// A prepared restore is always finished: after its write, whatever the
// outcome, and also when an exception of the client ends it, then as a best
// effort (once on the reader's client, once more on a new client when that
// throws too, since the exception may have taken the connection); the
// exception then passes on and the object answers "#ERROR".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kvsnapshot/client/kv_client.h"
#include "saphana/backint/inquire_request.h"
#include "saphana/backint/request.h"
#include "saphana/backint/request_config.h"
#include "saphana/backint/restore_file_reader.h"
#include "utils/status.h"
#include "utils/threading/thread_pool.h"

namespace saphana {
namespace backint {

struct RestoreQuery : BasicQuery {
  RestoreQuery() = default;
  RestoreQuery(std::string file, std::string id, std::string dest)
      : BasicQuery{std::move(file), std::move(id)}, destination(std::move(dest)) {}
  std::string destination;
};

class RestoreThreadPoolHelper {
 public:
  // Null when there is nothing to restore.
  static std::unique_ptr<utils::ThreadPool<FileInstance>> CreateThreadPool(
      const std::vector<RestoreQuery>& queries, int max_num_workers);
};

class RestoreRequest : public BaseRequest {
 public:
  RestoreRequest(std::string user_id,
                 std::shared_ptr<kvsnapshot::client::KVSnapshotClientFactoryInterface> client_factory,
                 RestoreConfig config)
      : BaseRequest(std::move(user_id)),
        client_factory_(std::move(client_factory)),
        config_(std::move(config)) {}

  utils::Status ParseInputFile(const std::string& input) override;
  utils::Status Execute() override;
  virtual FileInstance RestoreFile(
      const std::shared_ptr<kvsnapshot::client::KVSnapshotClientInterface>& client,
      const RestoreQuery& query) const;

  bool RestoreFileNoThrow(const std::shared_ptr<kvsnapshot::client::KVSnapshotClientInterface>& client,
                          const RestoreQuery& query, FileInstance* out) const;
  FileInstance RestoreFileWithoutRetry(const RestoreQuery& query) const;
  void RestoreAllFiles(const std::unique_ptr<utils::ThreadPool<FileInstance>>& pool,
                       std::vector<FileInstance>* out) const;
  std::unique_ptr<RestoreFileReader> GetRestoreFileReader(
      const std::shared_ptr<kvsnapshot::client::KVSnapshotClientInterface>& client,
      const std::string& file_name, const std::string& backup_id) const;
  std::pair<std::string, std::string> SplitEBIDFileName(const std::string& path) const;
  // Best-effort finish of a prepared restore that an exception ended; never
  // throws.
  void FinishAfterException(RestoreFileReader* reader) const;
  std::string CreateOutputString(const std::vector<FileInstance>& results) const;

  const std::vector<RestoreQuery>& GetRestoreQueries() const { return queries_; }
  const RestoreConfig& GetRestoreConfig() const { return config_; }

 private:
  std::shared_ptr<kvsnapshot::client::KVSnapshotClientFactoryInterface> client_factory_;
  std::vector<RestoreQuery> queries_;
  RestoreConfig config_;
};

// The builder of the restore request.
utils::Status BuildRestoreRequest(const RequestArgs& args, const BackintParams& params,
                                  std::shared_ptr<BaseRequest>* request);

}  // namespace backint
}  // namespace saphana
