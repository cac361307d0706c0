#include "sql/oracle/helper/ora_helper.h"

#include <glog/logging.h>

#include <string>
#include <vector>

#include "sql/oracle/helper/converters.h"
#include "sql/oracle/helper/record_converters.h"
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
    case QueryResultCallbackType::GetAllDatabaseDetail:
      return ExecuteStatement<std::vector<vxa::OracleDatabase>>(cb::GetAllDatabaseDetailQueryResult);
    case QueryResultCallbackType::GetAllDatabaseDetailCdbSupported:
      return ExecuteStatement<std::vector<vxa::OracleDatabase>>(cb::GetAllDatabaseDetailCdbSupportedQueryResult);
    case QueryResultCallbackType::GetAllInstanceDetail:
      return ExecuteStatement<std::vector<vxa::OracleInstance>>(cb::GetAllInstanceDetailQueryResult);
    case QueryResultCallbackType::GetAllTablespaces:
      return ExecuteStatement<std::vector<vxa::OracleTablespace>>(cb::GetAllTablespacesQueryResult);
    case QueryResultCallbackType::GetRmanBackupJob:
      return ExecuteStatement<std::vector<vxa::OracleRmanBackupJobDetail>>(cb::GetRmanBackupJobQueryResult);
    case QueryResultCallbackType::GetArchivedLog:
      return ExecuteStatement<std::vector<vxa::OracleArchivedLogDetail>>(cb::GetArchivedLogQueryResult);
    case QueryResultCallbackType::GetArchivedLogRanges:
      return ExecuteStatement<std::vector<vxa::OracleArchivedLogRange>>(cb::GetArchivedLogRangesQueryResult);
    case QueryResultCallbackType::GetOnlineRedoLogDetails:
      return ExecuteStatement<std::vector<vxa::OracleOnlineRedoLogDetail>>(cb::GetOnlineRedoLogDetailsQueryResult);
    case QueryResultCallbackType::GetRmanStatus:
      return ExecuteStatement<std::vector<vxa::OracleRmanStatusDetail>>(cb::GetRmanStatusQueryResult);
    case QueryResultCallbackType::GetRmanOperationStatus:
      return ExecuteStatement<std::vector<vxa::OracleRmanOperationStatus>>(cb::GetRmanOperationStatusQueryResult);
    case QueryResultCallbackType::GetBackupPiece:
      return ExecuteStatement<std::vector<BackupPieceDetail>>(cb::GetBackupPieceQueryResult);
    case QueryResultCallbackType::GetBackupArchivelog:
      return ExecuteStatement<std::vector<BackupArchivelogDetail>>(cb::GetBackupArchivelogQueryResult);
    case QueryResultCallbackType::GetDatabaseIncarnation:
      return ExecuteStatement<std::vector<vxa::OracleDatabaseIncarnationDetail>>(cb::GetDatabaseIncarnationQueryResult);
    case QueryResultCallbackType::GetDatafile:
      return ExecuteStatement<std::vector<vxa::OracleDatafileDetail>>(cb::GetDatafileQueryResult);
    case QueryResultCallbackType::GetDatafileCopy:
      return ExecuteStatement<std::vector<vxa::OracleDatafileCopyDetail>>(cb::GetDatafileCopyQueryResult);
    case QueryResultCallbackType::GetControlfile:
      return ExecuteStatement<std::vector<vxa::OracleControlfileDetail>>(cb::GetControlfileQueryResult);
    case QueryResultCallbackType::GetBackupFile:
      return ExecuteStatement<std::vector<vxa::OracleBackupFileDetail>>(cb::GetBackupFileQueryResult);
    case QueryResultCallbackType::GetAsmDskGrp:
      return ExecuteStatement<std::vector<vxa::OracleAsmDiskGroupDetail>>(cb::GetAsmDskGrpQueryResult);
    case QueryResultCallbackType::GetRecoveryAreaUsage:
      return ExecuteStatement<std::vector<vxa::OracleRecoveryAreaUsage>>(cb::GetRecoveryAreaUsageQueryResult);
    case QueryResultCallbackType::GetDbaDataFile:
      return ExecuteStatement<std::vector<vxa::OracleDbaDataFileDetail>>(cb::GetDbaDataFileQueryResult);
    case QueryResultCallbackType::GetDbaTblspaces:
      return ExecuteStatement<std::vector<vxa::OracleDbaTblSpaceDetail>>(cb::GetDbaTblspacesQueryResult);
    case QueryResultCallbackType::GetDnfs:
      return ExecuteStatement<std::vector<DnfsMountDetail>>(cb::GetDnfsQueryResult);
    case QueryResultCallbackType::GetVectorInteger:
      return ExecuteStatement<std::vector<long>>(cb::GetVectorIntegerQueryResult);
    case QueryResultCallbackType::GetSeqNumRangeForThread:
      return ExecuteStatement<std::vector<vxa::OracleSequenceNumRange>>(cb::GetSeqNumRangeForThreadQueryResult);
    case QueryResultCallbackType::GetBackupAsyncIo:
      return ExecuteStatement<std::vector<vxa::OracleBackupAsyncIoDetail>>(cb::GetBackupAsyncIoQueryResult);
    case QueryResultCallbackType::GetBackupSyncIo:
      return ExecuteStatement<std::vector<vxa::OracleBackupSyncIoDetail>>(cb::GetBackupSyncIoQueryResult);
    case QueryResultCallbackType::GetSessionLongops:
      return ExecuteStatement<std::vector<vxa::OracleSessionLongopsDetail>>(cb::GetSessionLongopsQueryResult);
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
