// sap::ApiResult: the result of one call of the cluster's REST interface.
// Made without arguments it is a success (empty message, failure flag clear);
// made from a message it is a failure carrying that message, an empty one
// included. ok() and failed() read the flag; message() the text. A plain,
// copyable value; nothing in it can fail.
#pragma once

#include <string>

namespace sap {

class ApiResult {
 public:
  ApiResult() = default;
  explicit ApiResult(const std::string& message) : message_(message), failed_(true) {}

  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  bool failed_ = false;
};

}  // namespace sap
