// The inquire function of hana_backint, and the query and result records
// that inquire, restore and delete share.
//
// Input lines: "#NULL" (every backup of the database), "#NULL <path>" (every
// backup of that path) or "#EBID <ebid> <path>" (that one backup). Each line
// becomes one inquireFiles call (db_id as super group; path and EBID only
// when given; limit -1; protocol version 0; no request context). All the
// queries of a run go over one client per attempt, on the calling thread,
// through RunWithClient with max_flow_attempts attempts; an exception ends
// the attempt and the next one starts again at the first query.
//
// Answer: per query, its instances newest first (equal times: smaller path
// first) as "#BACKUP" "<ebid>" "<path>"; "#NOTFOUND" with the query's EBID
// (when set) and path when the service has none; "#ERROR" with the same
// tokens when the service's status is an error or no attempt succeeded.
// Each query's group of lines ends with "\n". A -u that is neither
// $SAPSYSTEMNAME nor the SID answers every query "#NOTFOUND" (no final
// "\n") and contacts no node. Execute always succeeds.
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

// One parsed input line of inquire, restore or delete.
struct BasicQuery {
  std::string file_name;
  std::string backup_id;  // the EBID; empty when the line names none
};

// One result: error_code 0 found (restore: done), -2 not found, else failed.
struct FileInstance {
  FileInstance() = default;
  FileInstance(std::string file, std::string id, int32_t code, int64_t start)
      : file_name(std::move(file)), backup_id(std::move(id)), error_code(code),
        backup_start_time(start) {}
  std::string file_name;
  std::string backup_id;
  int32_t error_code = -1;
  int64_t backup_start_time = 0;
};

class InquireRequest : public BaseRequest {
 public:
  InquireRequest(std::string user_id,
                 std::shared_ptr<kvsnapshot::client::KVSnapshotClientFactoryInterface> client_factory,
                 BaseConfig config)
      : BaseRequest(std::move(user_id)),
        client_factory_(std::move(client_factory)),
        config_(std::move(config)) {}

  utils::Status ParseInputFile(const std::string& input) override;
  utils::Status Execute() override;

  const BaseConfig& GetInquireConfig() const { return config_; }
  const std::vector<BasicQuery>& queries() const { return queries_; }

  std::vector<std::vector<FileInstance>> GetFileInstancesWithRetry();
  bool GetFileInstancesNoThrow(
      const std::shared_ptr<kvsnapshot::client::KVSnapshotClientInterface>& client,
      std::vector<std::vector<FileInstance>>* out);
  std::vector<std::vector<FileInstance>> GetFileInstancesInternal(
      const std::shared_ptr<kvsnapshot::client::KVSnapshotClientInterface>& client);
  std::vector<FileInstance> InquireFiles(
      const BasicQuery& query,
      const std::shared_ptr<kvsnapshot::client::KVSnapshotClientInterface>& client);
  kvsnapshot::InquireFilesResponse MakeInquireAPICall(
      const BasicQuery& query,
      const std::shared_ptr<kvsnapshot::client::KVSnapshotClientInterface>& client);
  static void SortFilesDataByTime(std::vector<FileInstance>* files);
  static std::string CreateOutputString(const std::vector<FileInstance>& files);

 private:
  std::shared_ptr<kvsnapshot::client::KVSnapshotClientFactoryInterface> client_factory_;
  BaseConfig config_;
  std::vector<BasicQuery> queries_;
};

// The configuration of restore and inquire: the parameter file's call-retry
// settings, and the source system's ids when -u names the system-copy
// source instance.
BaseConfig RestoreInquireBaseConfig(const RequestArgs& args, const BackintParams& params);

// The builder of the inquire request.
utils::Status BuildInquireRequest(const RequestArgs& args, const BackintParams& params,
                                  std::shared_ptr<BaseRequest>* request);

}  // namespace backint
}  // namespace saphana
