// sap::ApiResult: the outcome of one call of the cluster's REST interface.
//
// Made without arguments it is a success (empty message); made from a
// message it is a failure carrying that text, also when the text is empty.
// A plain value: copyable, no operation of it can fail.
//
// This header holds only what the REST client and its callers need of the
// type; it folds into the file-system interface's header, which declares the
// same type.
#pragma once

#include <string>

namespace sap {

class ApiResult {
 public:
  ApiResult() = default;
  explicit ApiResult(const std::string& message) : message_(message), failed_(true) {}

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  bool failed_ = false;
};

}  // namespace sap
