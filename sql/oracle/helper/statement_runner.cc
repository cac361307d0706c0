#include "sql/oracle/helper/statement_runner.h"

namespace oracle {

namespace bip = boost::interprocess;

bool SetErrorString(const std::string& name, const std::string& suffix, const std::string& text) {
  try {
    bip::managed_shared_memory segment(bip::open_only,
                                       (name + kStringSegmentSharedMemSuffix).c_str());
    const std::string object = name + suffix;
    const auto found = segment.find<IpcString>(object.c_str());
    if (found.first == nullptr) return false;
    found.first->assign(text.c_str());
  } catch (const std::exception& e) {
    LOG(ERROR) << "Cannot write the error text into " << name << suffix << ": " << e.what();
    return false;
  }
  return true;
}

utils::Status SetAdditionalEnvVars(const std::shared_ptr<OracleUserMgmtImpl>& user_mgmt,
                                   const EnvVarPairs& env_vars) {
  if (env_vars.empty()) {
    LOG(INFO) << "No additional environment variables to be set.";
    return utils::Status::OK();
  }
  LOG(INFO) << "Setting the following environment variables as user " << FLAGS_as_user;
  for (const auto& pair : env_vars) {
    LOG(INFO) << "Key: " << pair.first << ", " << "Value: " << pair.second;
    utils::Status status = user_mgmt->SetEnv(pair.first.c_str(), pair.second, 1, FLAGS_as_user);
    if (!status.ok()) return status;
  }
  return utils::Status::OK();
}

utils::Status ReadQueryString(const std::string& name, std::string* query) {
  try {
    bip::managed_shared_memory segment(bip::open_read_only,
                                       (name + kStringSegmentSharedMemSuffix).c_str());
    const std::string object = name + kSharedMemQueryString;
    const auto found = segment.find_no_lock<IpcString>(object.c_str());
    if (found.first == nullptr) {
      return utils::Status::FromGenericExcepshun("Shared memory object " + object +
                                                 " does not exist");
    }
    query->assign(found.first->data(), found.first->size());
  } catch (const std::exception& e) {
    return SegmentFailure("read the statement", e);
  }
  return utils::Status::OK();
}

OracleDatabase::SessionModeType SessionModeFromText(const std::string& text) {
  UserOperationMode mode;
  mode.FromString(text);
  return mode.type() == UserOperationMode::SYSDBA_MODE ? OracleDatabase::kModeSysdba
                                                       : OracleDatabase::kModeDefault;
}

utils::Status SegmentFailure(const std::string& step, const std::exception& e) {
  return utils::Status::FromGenericExcepshun("Failed to " + step + " in shared memory: " +
                                             e.what());
}

}  // namespace oracle
