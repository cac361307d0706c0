#include "sql/oracle/results/env_vars.h"

#include <boost/interprocess/managed_shared_memory.hpp>

#include "vxa/oracle/channel/query_names.h"
#include "vxa/oracle/channel/shared_records.h"

namespace oracle {

utils::Status ReadEnvVars(const std::string& name, EnvVarPairs* env_vars) {
  namespace bip = boost::interprocess;
  const std::string segment = name + kEnvVarsSegmentSharedMemSuffix;
  const std::string object = name + kSharedMemEnvVarsVector;
  bip::managed_shared_memory env(bip::open_read_only, segment.c_str());
  const auto found = env.find_no_lock<IpcVector<SharedEnvVarsDetail>>(object.c_str());
  if (found.first == nullptr || found.second != 1) throw SharedObjectMissingError(segment, object);
  EnvVarPairs pairs;
  pairs.reserve(found.first->size());
  for (const SharedEnvVarsDetail& var : *found.first) {
    pairs.emplace_back(std::string(var.key.data(), var.key.size()),
                       std::string(var.value.data(), var.value.size()));
  }
  *env_vars = std::move(pairs);
  return utils::Status::OK();
}

}  // namespace oracle
