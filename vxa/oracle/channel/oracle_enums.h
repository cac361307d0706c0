// The Oracle vocabulary that host_agent and ora_helper exchange as text.
//
// oracle::UserOperationMode is the session mode of one query: the host writes
// it on the helper's command line with ToString, the helper reads it back
// with FromString. The six converter pairs map the enums of the agent's
// Oracle records to the text Oracle shows in the column behind them and back.
//
// Text to value compares the whole text byte for byte, case-sensitive,
// nothing trimmed; a text outside the table gives UNKNOWN (0) for the six
// enums and UNKNOWN_MODE for the mode. Value to text gives "UNKNOWN" for 0 and
// any unlisted value ("N" for the archived-log status; "UNKNOWN_MODE" for a
// mode outside 0..4). All functions are pure and may be called from any
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "agent_oracle_types.h"

namespace oracle {

class UserOperationMode {
 public:
  enum Type : int32_t {
    DEFAULT_MODE = 0,
    MIGRATE_MODE = 1,
    SYSDBA_MODE = 2,
    SYSOPER_MODE = 3,
    SYSBKB_MODE = 4,
    UNKNOWN_MODE = 5,
  };

  // SYSDBA_MODE, not DEFAULT_MODE.
  UserOperationMode() = default;
  // Holds type as given, also a value outside the table.
  UserOperationMode(Type type) : type_(type) {}  // NOLINT: implicit on purpose

  // The value whose text equals text exactly; UNKNOWN_MODE when none does
  // ("UNKNOWN_MODE" itself is not matched and lands there the same way).
  void FromString(const std::string& text);
  // The text of the held value; "UNKNOWN_MODE" outside 0..4.
  std::string ToString() const;

  Type type() const { return type_; }

 private:
  Type type_ = SYSDBA_MODE;
};

vxa::OracleAsmDiskGroupState::type StringToOracleAsmDiskGroupState(std::string text);
std::string OracleAsmDiskGroupStateToString(vxa::OracleAsmDiskGroupState::type value);

vxa::OracleRmanJobStatus::type StringToOracleRmanJobStatus(std::string text);
std::string OracleRmanJobStatusToString(vxa::OracleRmanJobStatus::type value);

vxa::OracleRmanStatusRowType::type StringToOracleRmanStatusRowType(std::string text);
std::string OracleRmanStatusRowTypeToString(vxa::OracleRmanStatusRowType::type value);

vxa::OracleDatabaseIncarnationStatus::type StringToOracleDatabaseIncarnationStatus(
    std::string text);
std::string OracleDatabaseIncarnationStatusToString(
    vxa::OracleDatabaseIncarnationStatus::type value);

vxa::OracleDbaTblSpaceContents::type StringToOracleDbaTblSpaceContents(std::string text);
std::string OracleDbaTblSpaceContentsToString(vxa::OracleDbaTblSpaceContents::type value);

// One-letter STATUS of V$ARCHIVED_LOG: "A", "D", "U", "X"; 0 goes out as "N".
vxa::OracleArchivedLogStatus::type StringToOracleArchivedLogStatus(std::string text);
std::string OracleArchivedLogStatusToString(vxa::OracleArchivedLogStatus::type value);

}  // namespace oracle
