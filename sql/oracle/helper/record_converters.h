// Row converters of ora_helper whose result is a list: one element per row,
// appended in cursor order, each read column by column in select-list order
// (see converters.h for the scheme they share). Each converter's definition
// lists its columns: index, field and conversion (trimmed text, text as is,
// 64-bit integer, Boolean from text, enum from text, double from text).
#pragma once

#include <vector>

#include "agent_oracle_types.h"
#include "sql/oracle/helper/converters.h"
#include "vxa/oracle/channel/oracle_records.h"

namespace oracle {
namespace QueryResultCallback {

#define VLM_ORACLE_ROW_CONVERTER(NAME, RECORD) \
  utils::Status NAME(RowsPtr rows, std::vector<RECORD>* result);

VLM_ORACLE_ROW_CONVERTER(GetAllDatabaseDetailQueryResult, vxa::OracleDatabase)
VLM_ORACLE_ROW_CONVERTER(GetAllDatabaseDetailCdbSupportedQueryResult, vxa::OracleDatabase)
VLM_ORACLE_ROW_CONVERTER(GetAllInstanceDetailQueryResult, vxa::OracleInstance)
VLM_ORACLE_ROW_CONVERTER(GetAllTablespacesQueryResult, vxa::OracleTablespace)
VLM_ORACLE_ROW_CONVERTER(GetRmanBackupJobQueryResult, vxa::OracleRmanBackupJobDetail)
VLM_ORACLE_ROW_CONVERTER(GetArchivedLogQueryResult, vxa::OracleArchivedLogDetail)
VLM_ORACLE_ROW_CONVERTER(GetArchivedLogRangesQueryResult, vxa::OracleArchivedLogRange)
VLM_ORACLE_ROW_CONVERTER(GetOnlineRedoLogDetailsQueryResult, vxa::OracleOnlineRedoLogDetail)
VLM_ORACLE_ROW_CONVERTER(GetRmanStatusQueryResult, vxa::OracleRmanStatusDetail)
VLM_ORACLE_ROW_CONVERTER(GetRmanOperationStatusQueryResult, vxa::OracleRmanOperationStatus)
VLM_ORACLE_ROW_CONVERTER(GetBackupPieceQueryResult, BackupPieceDetail)
VLM_ORACLE_ROW_CONVERTER(GetBackupArchivelogQueryResult, BackupArchivelogDetail)
VLM_ORACLE_ROW_CONVERTER(GetDatabaseIncarnationQueryResult, vxa::OracleDatabaseIncarnationDetail)
VLM_ORACLE_ROW_CONVERTER(GetDatafileQueryResult, vxa::OracleDatafileDetail)
VLM_ORACLE_ROW_CONVERTER(GetDatafileCopyQueryResult, vxa::OracleDatafileCopyDetail)
VLM_ORACLE_ROW_CONVERTER(GetControlfileQueryResult, vxa::OracleControlfileDetail)
VLM_ORACLE_ROW_CONVERTER(GetBackupFileQueryResult, vxa::OracleBackupFileDetail)
VLM_ORACLE_ROW_CONVERTER(GetAsmDskGrpQueryResult, vxa::OracleAsmDiskGroupDetail)
VLM_ORACLE_ROW_CONVERTER(GetRecoveryAreaUsageQueryResult, vxa::OracleRecoveryAreaUsage)
VLM_ORACLE_ROW_CONVERTER(GetDbaDataFileQueryResult, vxa::OracleDbaDataFileDetail)
VLM_ORACLE_ROW_CONVERTER(GetDbaTblspacesQueryResult, vxa::OracleDbaTblSpaceDetail)
VLM_ORACLE_ROW_CONVERTER(GetDnfsQueryResult, DnfsMountDetail)
VLM_ORACLE_ROW_CONVERTER(GetVectorIntegerQueryResult, long)
VLM_ORACLE_ROW_CONVERTER(GetSeqNumRangeForThreadQueryResult, vxa::OracleSequenceNumRange)
VLM_ORACLE_ROW_CONVERTER(GetBackupAsyncIoQueryResult, vxa::OracleBackupAsyncIoDetail)
VLM_ORACLE_ROW_CONVERTER(GetBackupSyncIoQueryResult, vxa::OracleBackupSyncIoDetail)
VLM_ORACLE_ROW_CONVERTER(GetSessionLongopsQueryResult, vxa::OracleSessionLongopsDetail)

#undef VLM_ORACLE_ROW_CONVERTER

}  // namespace QueryResultCallback
}  // namespace oracle
