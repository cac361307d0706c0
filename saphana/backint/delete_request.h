// The delete function of hana_backint.
//
// Input lines: "#EBID <ebid> <path>", exactly three tokens. All queries of a
// run travel in one setDeletionHints call: one filter per query, in order
// (db_id as super group, the path, the type the path names when it names
// one, the EBID as primary tag; protocol version 0). The service answers one
// code per filter: Success "#DELETED", NotFound "#NOTFOUND", Error and any
// other value "#ERROR". A status error or a code list of another length
// answers "#ERROR" for every query and is not tried again; an exception
// (transport, protocol) is, on a new client, three attempts in all. Each
// answer line is the keyword, the quoted EBID and the quoted path; lines are
// joined by "\n" with none after the last. A -u other than $SAPSYSTEMNAME
// answers every query "#NOTFOUND" and contacts no node. Execute always
// succeeds.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kvsnapshot/client/kv_client.h"
#include "kvsnapshot_types.h"
#include "saphana/backint/inquire_request.h"
#include "saphana/backint/request.h"
#include "saphana/backint/request_config.h"
#include "utils/status.h"

namespace saphana {
namespace backint {

class DeleteRequest : public BaseRequest {
 public:
  static constexpr int kAttempts = 3;

  DeleteRequest(std::string user_id,
                std::shared_ptr<kvsnapshot::client::KVSnapshotClientFactoryInterface> client_factory,
                BaseConfig config)
      : BaseRequest(std::move(user_id)),
        client_factory_(std::move(client_factory)),
        config_(std::move(config)) {}

  utils::Status ParseInputFile(const std::string& input) override;
  utils::Status Execute() override;

  const BaseConfig& config() const { return config_; }
  const std::vector<BasicQuery>& queries() const { return queries_; }

  std::vector<std::string> SetDeletionHintsWithRetry();
  bool SetDeletionHintsNoThrow(
      const std::shared_ptr<kvsnapshot::client::KVSnapshotClientInterface>& client,
      std::vector<std::string>* out);
  std::vector<std::string> SetDeletionHints(
      const std::shared_ptr<kvsnapshot::client::KVSnapshotClientInterface>& client);
  kvsnapshot::SetDeletionHintsResponse MakeSetDeletionHintsAPICall(
      const std::shared_ptr<kvsnapshot::client::KVSnapshotClientInterface>& client);
  kvsnapshot::FileInstanceFilterSpec GetFileInstanceFilterSpec(const std::string& file_name,
                                                               const std::string& backup_id) const;
  static std::string GetQueryResultFromResponseCode(
      kvsnapshot::UpdateFileInstanceResponseCode::type code);
  std::string CreateOutputString(const std::vector<std::string>& keywords) const;

 private:
  std::shared_ptr<kvsnapshot::client::KVSnapshotClientFactoryInterface> client_factory_;
  BaseConfig config_;
  std::vector<BasicQuery> queries_;
};

// The builder of the delete request.
utils::Status BuildDeleteRequest(const RequestArgs& args, const BackintParams& params,
                                 std::shared_ptr<BaseRequest>* request);

}  // namespace backint
}  // namespace saphana
