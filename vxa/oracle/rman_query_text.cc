// RMAN status and archived-log statement text.
#include "vxa/oracle/rman_query_text.h"

namespace oracle {

std::string SelectStmt(bool ordered) { return ordered ? "SELECT /*+ ordered */" : "SELECT"; }

std::string RmanStatusRecidQuery(bool ordered) {
  return SelectStmt(ordered) + " RECID FROM V$RMAN_STATUS WHERE COMMAND_ID = ";
}

std::string RmanOperationStatusQuery(bool ordered) {
  return SelectStmt(ordered) + " STATUS, OUTPUT_BYTES FROM V$RMAN_STATUS WHERE COMMAND_ID = ";
}

std::string RmanStatusQuery(bool ordered) {
  return SelectStmt(ordered) +
         " SID, ROW_TYPE, COMMAND_ID, OPERATION, STATUS, MBYTES_PROCESSED, "
         "TO_CHAR(START_TIME, 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS START_TIME, "
         "TO_CHAR(END_TIME, 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS END_TIME, INPUT_BYTES, "
         "OUTPUT_BYTES, OPTIMIZED, OBJECT_TYPE, OUTPUT_DEVICE_TYPE, RECID, STAMP FROM "
         "V$RMAN_STATUS WHERE COMMAND_ID =";
}

std::string ArchivedLogDestFilter(bool is_physical_standby) {
  return std::string(" AND CREATOR!='RMAN' AND ") +
         (is_physical_standby
              ? "(FAL='YES' OR DEST_ID IN (SELECT DEST_ID FROM V$ARCHIVE_DEST WHERE "
                "TARGET='LOCAL' AND VALID_NOW='YES'))"
              : "DEST_ID IN (SELECT DEST_ID FROM V$ARCHIVE_DEST WHERE TARGET='PRIMARY' AND "
                "VALID_NOW='YES')");
}

}  // namespace oracle
