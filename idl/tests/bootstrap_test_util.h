// Test helpers for BootstrapService.
//
// BOOTSTRAP_METHODS(X) lists the service's 13 methods in interface order as
// X(method, Request, Response), records named inside namespace vxa.
// RecordingBootstrapHandler answers every method like BootstrapServiceNull
// (the response left as constructed) and records the calls, optionally
// throwing or sleeping first. Marked gives a response that a reply can be
// told apart by. The message helpers are in testing/wire_kit.h. Header-only,
// so that only the tests that include it pay for the generated service.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BootstrapService.h"
#include "testing/wire_kit.h"

#define BOOTSTRAP_METHODS(X)                                                     \
  X(deployBackupAgent, DeployBackupAgentRequest, DeployBackupAgentResponse)      \
  X(prepareDeployVxaPackage, PrepareDeployVxaPackageRequest,                     \
    PrepareDeployVxaPackageResponse)                                             \
  X(deployBackupAgentV1, DeployBackupAgentRequest, DeployBackupAgentResponse)    \
  X(getAgentInfo, AgentInfoRequest, AgentInfoResponse)                           \
  X(deployNuvexBackupAgent, DeployBackupAgentRequest, DeployBackupAgentResponse) \
  X(getNuvexAgentInfo, AgentInfoRequest, AgentInfoResponse)                      \
  X(handleWrite, WriteRequest, WriteResponse)                                    \
  X(controlBackupAgent, ControlBackupAgentRequest, ControlBackupAgentResponse)   \
  X(removeAgentBinaries, RemoveAgentBinariesRequest, RemoveAgentBinariesResponse) \
  X(getCertificate, GetCertificateRequest, GetCertificateResponse)               \
  X(discover, DiscoverRequest, DiscoverBasicResponse)                            \
  X(setCertificateInfo, SetCertificateInfoRequest, SetCertificateInfoResponse)   \
  X(getApiVersion, GetApiVersionRequest, GetApiVersionResponse)

namespace bootstrap_test {

constexpr int32_t kNeverSet = 268435455;

// The 13 method names in interface order.
inline const std::vector<std::string>& MethodNames() {
  static const std::vector<std::string> names = {
#define BOOTSTRAP_NAME(m, Req, Resp) #m,
      BOOTSTRAP_METHODS(BOOTSTRAP_NAME)
#undef BOOTSTRAP_NAME
  };
  return names;
}

// Answers every method with the response as constructed and records each
// call with its request's bytes. A method given to ThrowIn throws
// std::runtime_error with that text; one given to DelayIn sleeps first.
class RecordingBootstrapHandler : virtual public vxa::BootstrapServiceNull {
 public:
  void ThrowIn(const std::string& method, const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    throw_text_[method] = text;
  }
  void DelayIn(const std::string& method, std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> l(mu_);
    delay_[method] = d;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  // The request of the last call, as its binary-protocol bytes.
  std::string LastRequestBytes() const {
    std::lock_guard<std::mutex> l(mu_);
    return last_request_;
  }

#define BOOTSTRAP_RECORD(m, Req, Resp)                            \
  void m(vxa::Resp& response, const vxa::Req& request) override { \
    Record(#m, testing_kit::Serialize(request));                  \
    vxa::BootstrapServiceNull::m(response, request);              \
  }
  BOOTSTRAP_METHODS(BOOTSTRAP_RECORD)
#undef BOOTSTRAP_RECORD

 private:
  void Record(const std::string& method, std::string request) {
    std::string text;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back(method);
      last_request_ = std::move(request);
      auto t = throw_text_.find(method);
      if (t != throw_text_.end()) text = t->second;
      auto d = delay_.find(method);
      if (d != delay_.end()) delay = d->second;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (!text.empty()) throw std::runtime_error(text);
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::string last_request_;
  std::map<std::string, std::string> throw_text_;
  std::map<std::string, std::chrono::milliseconds> delay_;
};

// A response with status OK and `text` as its message.
template <typename Response>
Response Marked(const std::string& text) {
  Response r;
  r.status.__set_code(common::StatusCode::OK);
  r.status.__set_message(text);
  return r;
}

// Marks a request's context with `tag` so that calls are told apart on the
// wire.
template <typename Request>
void Tag(Request& r, const std::string& tag) {
  r.context.__set_ndc_tag(tag);
}

}  // namespace bootstrap_test
