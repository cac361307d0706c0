#include "sql/oracle/helper/ora_helper.h"

#include <glog/logging.h>

#include <string>
#include <vector>

#include "sql/oracle/helper/converters.h"
#include "sql/oracle/helper/ora_helper_flags.h"
#include "sql/oracle/helper/statement_runner.h"
#include "vxa/oracle/channel/query_result_callback_type.h"

namespace oracle {

namespace cb = QueryResultCallback;

namespace {

utils::Status Dispatch(QueryResultCallbackType::Type type, bool* supported) {
  *supported = true;
  switch (type) {
    case QueryResultCallbackType::Noop:
      return ExecuteStatement<bool>(cb::NoopQueryResult);
    case QueryResultCallbackType::GetSingleString:
      return ExecuteStatement<std::string>(cb::GetSingleStringQueryResult);
    case QueryResultCallbackType::GetSingleInteger:
      return ExecuteStatement<int>(cb::GetSingleIntegerQueryResult);
    case QueryResultCallbackType::CheckIfRacHost:
      return ExecuteStatement<bool>(cb::CheckIfRacHostQueryResult);
    case QueryResultCallbackType::GetParameter:
      return ExecuteStatement<ParameterDetail>(cb::GetParameterQueryResult);
    case QueryResultCallbackType::GetTempfile:
      return ExecuteStatement<std::vector<std::string>>(cb::GetTempfileQueryResult);
    case QueryResultCallbackType::GetArchiveDest:
      return ExecuteStatement<std::vector<std::string>>(cb::GetArchiveDestQueryResult);
    case QueryResultCallbackType::GetDataGuardConfig:
      return ExecuteStatement<std::vector<std::string>>(cb::GetDataGuardConfigQueryResult);
    default:
      *supported = false;
      return utils::Status::OK();
  }
}

}  // namespace

int RunOraHelper() {
  if (FLAGS_shared_memory_name.empty()) {
    LOG(ERROR) << "Shared memory name cannot be empty";
    return -1;
  }
  QueryResultCallbackType type;
  type.FromString(FLAGS_callback_type);
  bool supported = false;
  utils::Status status = Dispatch(type.type(), &supported);
  if (!supported) {
    const std::string text = "Unsupported query result callback type " + FLAGS_callback_type;
    SetErrorString(FLAGS_shared_memory_name, kSharedMemErrString, text);
    status = utils::Status::FromGenericExcepshun(text);
  }
  return status.ok() ? 0 : -1;
}

}  // namespace oracle
