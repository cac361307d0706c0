// The request of one hana_backint run and the factory that makes it.
//
// main drives one BaseRequest: ParseInputFile once with the input text,
// then Execute once, then GetExecutionOutput once for the answer records
// written behind the output header. A request's Execute succeeds once its
// input has parsed; failures of single objects are answer records.
//
// RequestFactory accepts exactly "backup", "restore", "inquire" and
// "delete" (case-sensitive) and builds the request through the builder
// registered for the function in request_factory.cc. Any other function
// fails with errno -22.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "saphana/backint/backint_params.h"
#include "utils/status.h"

namespace saphana {
namespace backint {

class BaseRequest {
 public:
  explicit BaseRequest(std::string user_id) : user_id_(std::move(user_id)) {}
  virtual ~BaseRequest() = default;

  virtual utils::Status ParseInputFile(const std::string& input) = 0;
  virtual utils::Status Execute() = 0;
  virtual std::string GetExecutionOutput() const { return execution_output_; }

 protected:
  std::string user_id_;
  std::string execution_output_;
};

// The command line and environment values a request is made from.
struct RequestArgs {
  std::string function;
  std::string user_id;
  std::string backup_id;
  std::string sap_system_name;
  int32_t num_objects = 0;
  std::string backup_level;
};

using RequestBuilder = std::function<utils::Status(
    const RequestArgs& args, const BackintParams& params, std::shared_ptr<BaseRequest>* request)>;

utils::Status RequestFactory(const std::string& function, const std::string& user_id,
                             const std::string& backup_id, const std::string& sap_system_name,
                             int32_t num_objects, const std::string& backup_level,
                             const BackintParams& params, std::shared_ptr<BaseRequest>* request);

}  // namespace backint
}  // namespace saphana
