// Test helpers for BootstrapService.
//
// BOOTSTRAP_METHODS(X) lists the service's 13 methods in interface order as
// X(method, Request, Response), records named inside namespace vxa;
// BootstrapServiceDescription describes the service to the shared service
// test kit (idl/tests/service_test_kit.h). RecordingBootstrapHandler answers
// every method like BootstrapServiceNull (the response left as constructed)
// and records the calls, optionally throwing or sleeping first. Marked gives
// a response that a reply can be told apart by, Tag a request. The message
// helpers are in testing/wire_kit.h. Header-only, so that only the tests that
// include it pay for the generated service.
#pragma once

#include <string>
#include <vector>

#include "BootstrapService.h"
#include "idl/tests/service_test_kit.h"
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

using service_test::kNeverSet;
using service_test::Marked;
using service_test::Tag;

struct BootstrapServiceDescription {
  using If = vxa::BootstrapServiceIf;
  using Null = vxa::BootstrapServiceNull;
  // Calls visit(name, &If::method) for every method in interface order.
  template <typename Visit>
  static void ForEachMethod(Visit&& visit) {
#define BOOTSTRAP_VISIT(m, Req, Resp) visit(#m, &If::m);
    BOOTSTRAP_METHODS(BOOTSTRAP_VISIT)
#undef BOOTSTRAP_VISIT
  }
};

// The 13 method names in interface order.
inline const std::vector<std::string>& MethodNames() {
  static const std::vector<std::string> names =
      service_test::MethodNamesOf<BootstrapServiceDescription>();
  return names;
}

// Answers every method with the response as constructed and records each
// call with its request's bytes. A method given to ThrowIn throws
// std::runtime_error with that text; one given to DelayIn sleeps first.
class RecordingBootstrapHandler
    : public service_test::RecordingHandler<vxa::BootstrapServiceNull> {
 public:
#define BOOTSTRAP_RECORD(m, Req, Resp) \
  void m(vxa::Resp& r, const vxa::Req& q) override { Record(#m, q); NullHandler::m(r, q); }
  BOOTSTRAP_METHODS(BOOTSTRAP_RECORD)
#undef BOOTSTRAP_RECORD
};

}  // namespace bootstrap_test
