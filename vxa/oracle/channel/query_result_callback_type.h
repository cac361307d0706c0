// oracle::QueryResultCallbackType names the row converter that ora_helper
// applies to one statement's rows, and with it the statement's result type.
// It travels from host_agent to ora_helper as text (--callback_type):
// ToString on the host, FromString in the helper. Values 1..35 have one text
// each; 0 is "Unknown", which names no converter. FromString is exact and
// case-sensitive and gives 0 for any other text ("Unknown" included);
// ToString gives "Unknown" for 0, for values above 35 and for negative ones.
// Pure value class; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace oracle {

constexpr const char* kUnknownCallbackType = "Unknown";
constexpr const char* kNoopCallbackType = "Noop";
constexpr const char* kGetSingleStringCallbackType = "GetSingleString";
constexpr const char* kGetSingleIntegerCallbackType = "GetSingleInteger";
constexpr const char* kCheckIfRacHostCallbackType = "CheckIfRacHost";
constexpr const char* kGetAllDatabaseDetailCallbackType = "GetAllDatabaseDetail";
constexpr const char* kGetAllDatabaseDetailCdbSupportedCallbackType =
    "GetAllDatabaseDetailCdbSupported";
constexpr const char* kGetAllInstanceDetailCallbackType = "GetAllInstanceDetail";
constexpr const char* kGetAllTablespacesCallbackType = "GetAllTablespaces";
constexpr const char* kGetRmanBackupJobCallbackType = "GetRmanBackupJob";
constexpr const char* kGetArchivedLogCallbackType = "GetArchivedLog";
constexpr const char* kGetArchivedLogRangesCallbackType = "GetArchivedLogRanges";
constexpr const char* kGetOnlineRedoLogDetailsCallbackType = "GetOnlineRedoLogDetails";
constexpr const char* kGetRmanStatusCallbackType = "GetRmanStatus";
constexpr const char* kGetRmanOperationStatusCallbackType = "GetRmanOperationStatus";
constexpr const char* kGetBackupPieceCallbackType = "GetBackupPiece";
constexpr const char* kGetBackupArchivelogCallbackType = "GetBackupArchivelog";
constexpr const char* kGetDatabaseIncarnationCallbackType = "GetDatabaseIncarnation";
constexpr const char* kGetDatafileCallbackType = "GetDatafile";
constexpr const char* kGetTempfileCallbackType = "GetTempfile";
constexpr const char* kGetDatafileCopyCallbackType = "GetDatafileCopy";
constexpr const char* kGetControlfileCallbackType = "GetControlfile";
constexpr const char* kGetBackupFileCallbackType = "GetBackupFile";
constexpr const char* kGetAsmDskGrpCallbackType = "GetAsmDskGrp";
constexpr const char* kGetRecoveryAreaUsageCallbackType = "GetRecoveryAreaUsage";
constexpr const char* kGetParameterCallbackType = "GetParameter";
constexpr const char* kGetArchiveDestCallbackType = "GetArchiveDest";
constexpr const char* kGetDbaDataFileCallbackType = "GetDbaDataFile";
constexpr const char* kGetDbaTblspacesCallbackType = "GetDbaTblspaces";
constexpr const char* kGetDnfsCallbackType = "GetDnfs";
constexpr const char* kGetVectorIntegerCallbackType = "GetVectorInteger";
constexpr const char* kGetSeqNumRangeForThreadCallbackType = "GetSeqNumRangeForThread";
constexpr const char* kGetBackupAsyncIoCallbackType = "GetBackupAsyncIo";
constexpr const char* kGetBackupSyncIoCallbackType = "GetBackupSyncIo";
constexpr const char* kGetSessionLongopsCallbackType = "GetSessionLongops";
constexpr const char* kGetDataGuardConfigCallbackType = "GetDataGuardConfig";

class QueryResultCallbackType {
 public:
  enum Type : int32_t {
    Unknown = 0,
    Noop = 1,
    GetSingleString = 2,
    GetSingleInteger = 3,
    CheckIfRacHost = 4,
    GetAllDatabaseDetail = 5,
    GetAllDatabaseDetailCdbSupported = 6,
    GetAllInstanceDetail = 7,
    GetAllTablespaces = 8,
    GetRmanBackupJob = 9,
    GetArchivedLog = 10,
    GetArchivedLogRanges = 11,
    GetOnlineRedoLogDetails = 12,
    GetRmanStatus = 13,
    GetRmanOperationStatus = 14,
    GetBackupPiece = 15,
    GetBackupArchivelog = 16,
    GetDatabaseIncarnation = 17,
    GetDatafile = 18,
    GetTempfile = 19,
    GetDatafileCopy = 20,
    GetControlfile = 21,
    GetBackupFile = 22,
    GetAsmDskGrp = 23,
    GetRecoveryAreaUsage = 24,
    GetParameter = 25,
    GetArchiveDest = 26,
    GetDbaDataFile = 27,
    GetDbaTblspaces = 28,
    GetDnfs = 29,
    GetVectorInteger = 30,
    GetSeqNumRangeForThread = 31,
    GetBackupAsyncIo = 32,
    GetBackupSyncIo = 33,
    GetSessionLongops = 34,
    GetDataGuardConfig = 35,
  };

  QueryResultCallbackType(Type type = Unknown) : type_(type) {}  // NOLINT: implicit on purpose

  // The value whose text (1..35) equals text; Unknown when none does.
  void FromString(const std::string& text);
  // The held value's text; "Unknown" outside 1..35.
  std::string ToString() const;

  Type type() const { return type_; }

 private:
  Type type_;
};

}  // namespace oracle
