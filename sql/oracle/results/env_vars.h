// ora_helper's reading of the environment pairs that the host placed for one
// run in B + "EnvVarsVector" of the environment segment B + "ENVVARS".
//
// ReadEnvVars maps the segment open-only and read-only, looks the vector up
// without taking the segment manager's lock (a read-only mapping cannot hold
// one), copies every key and value byte for byte, in vector order, into a new
// list (nothing filtered, trimmed or merged: a key given twice comes out
// twice) and moves the list into *env_vars, replacing whatever it held. It
// returns OK whenever it returns. A segment that cannot be opened throws
// boost::interprocess::interprocess_exception; a segment without the vector
// throws oracle::SharedObjectMissingError; *env_vars is then left alone.
//
// SharedMemoryAllocator<T>::GetEnvVars, declared with the host-side
// allocator, is defined here for the helper and behaves the same for every T.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sql/oracle/results/shared_object_missing.h"
#include "utils/status.h"
#include "vxa/oracle/channel/shared_memory_allocator.h"

namespace oracle {

using EnvVarPairs = std::vector<std::pair<std::string, std::string>>;

utils::Status ReadEnvVars(const std::string& name, EnvVarPairs* env_vars);

template <typename T>
utils::Status SharedMemoryAllocator<T>::GetEnvVars(const std::string& name,
                                                   EnvVarPairs* env_vars) {
  return ReadEnvVars(name, env_vars);
}

}  // namespace oracle
