/*
 * Converts between the enum values and their texts through one table, kTexts, whose index is the
 * enum value. FromString searches the table for a text and stores the index it finds, while
 * ToString indexes it directly, so the table must keep the exact order of the enum in the header.
 */
#include "vxa/oracle/channel/query_result_callback_type.h"

#include <cstdint>

namespace oracle {
namespace {

// Indexed by value; entry 0 is the text of every value without a converter.
constexpr const char* kTexts[] = {
    kUnknownCallbackType,
    kNoopCallbackType,
    kGetSingleStringCallbackType,
    kGetSingleIntegerCallbackType,
    kCheckIfRacHostCallbackType,
    kGetAllDatabaseDetailCallbackType,
    kGetAllDatabaseDetailCdbSupportedCallbackType,
    kGetAllInstanceDetailCallbackType,
    kGetAllTablespacesCallbackType,
    kGetRmanBackupJobCallbackType,
    kGetArchivedLogCallbackType,
    kGetArchivedLogRangesCallbackType,
    kGetOnlineRedoLogDetailsCallbackType,
    kGetRmanStatusCallbackType,
    kGetRmanOperationStatusCallbackType,
    kGetBackupPieceCallbackType,
    kGetBackupArchivelogCallbackType,
    kGetDatabaseIncarnationCallbackType,
    kGetDatafileCallbackType,
    kGetTempfileCallbackType,
    kGetDatafileCopyCallbackType,
    kGetControlfileCallbackType,
    kGetBackupFileCallbackType,
    kGetAsmDskGrpCallbackType,
    kGetRecoveryAreaUsageCallbackType,
    kGetParameterCallbackType,
    kGetArchiveDestCallbackType,
    kGetDbaDataFileCallbackType,
    kGetDbaTblspacesCallbackType,
    kGetDnfsCallbackType,
    kGetVectorIntegerCallbackType,
    kGetSeqNumRangeForThreadCallbackType,
    kGetBackupAsyncIoCallbackType,
    kGetBackupSyncIoCallbackType,
    kGetSessionLongopsCallbackType,
    kGetDataGuardConfigCallbackType,
};
// 36 entries give 35, the value of GetDataGuardConfig. A new type needs its entry at the index
// equal to its enum value, or later texts shift by one.
constexpr uint32_t kLastValue = sizeof(kTexts) / sizeof(kTexts[0]) - 1;

}  // namespace

void QueryResultCallbackType::FromString(const std::string& text) {
  // Starts at 1, so the text of entry 0 matches nothing and ends at the fallback below.
  for (uint32_t value = 1; value <= kLastValue; ++value) {
    if (text == kTexts[value]) {
      type_ = static_cast<Type>(value);
      return;
    }
  }
  type_ = Unknown;
}

std::string QueryResultCallbackType::ToString() const {
  // The unsigned cast lets one comparison cover both ends: -1 becomes 4294967295, which is above
  // 35.
  const uint32_t value = static_cast<uint32_t>(type_);
  return value <= kLastValue ? kTexts[value] : kTexts[0];
}

}  // namespace oracle
