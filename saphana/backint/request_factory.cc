// Request factory of hana_backint and the answer of functions not built in.
#include "saphana/backint/request.h"

#include <cerrno>
#include <utility>

#include "saphana/backint/backint_io.h"
#include "saphana/backint/backup_request.h"
#include "saphana/backint/multi_process_logger.h"

namespace saphana {
namespace backint {

namespace {

constexpr char kBackintLogSource[] = "saphana/backint/request_factory";

// The functions in the order they are compared, each with its builder; an
// empty builder means the function is not part of this build.
const std::vector<std::pair<std::string, RequestBuilder>>& Builders() {
  static const std::vector<std::pair<std::string, RequestBuilder>> builders = {
      {"backup", BuildBackupRequest},
      {"restore", RequestBuilder()},
      {"inquire", RequestBuilder()},
      {"delete", RequestBuilder()},
  };
  return builders;
}

}  // namespace

utils::Status UnavailableRequest::ParseInputFile(const std::string& input) {
  lines_ = FilterInputString(input);
  return utils::Status::OK();
}

utils::Status UnavailableRequest::Execute() {
  BACKINT_LOG(ERROR) << "Function " << function_
                     << " is not available in this build of hana_backint";
  std::string output;
  for (const auto& line : lines_) {
    const std::vector<std::string> tokens = TokenizeQuotes(line);
    std::string backup_id;
    std::string path;
    if (tokens[0] == "#EBID") {
      if (tokens.size() > 1) backup_id = UnquoteToken(tokens[1]);
      if (tokens.size() > 2) path = UnquoteToken(tokens[2]);
    } else if (tokens.size() > 1) {
      path = UnquoteToken(tokens[1]);
    }
    output += OutputRecord("#ERROR", backup_id, path);
  }
  execution_output_ = std::move(output);
  return utils::Status::OK();
}

utils::Status RequestFactory(const std::string& function, const std::string& user_id,
                             const std::string& backup_id, const std::string& sap_system_name,
                             int32_t num_objects, const std::string& backup_level,
                             const BackintParams& params, std::shared_ptr<BaseRequest>* request) {
  for (const auto& entry : Builders()) {
    if (entry.first != function) continue;
    if (function == "backup") {
      BACKINT_LOG(INFO) << "running backup with backup id: " << backup_id;
    } else {
      BACKINT_LOG(INFO) << "running " << function << "...";
    }
    if (!entry.second) {
      *request = std::make_shared<UnavailableRequest>(user_id, function);
      return utils::Status::OK();
    }
    const RequestArgs args{function, user_id, backup_id, sap_system_name, num_objects,
                           backup_level};
    return entry.second(args, params, request);
  }
  const std::string message = "Invoked backint with invalid function flag " + function;
  BACKINT_LOG(ERROR) << message;
  return utils::Status::FromErrnoExcepshun(-EINVAL, message);
}

}  // namespace backint
}  // namespace saphana
