/*
 * Pins how the channel's enums turn into texts and back: the session mode, the callback type and
 * six database status enums. Literal pairs fix which number belongs to which text, and loops then
 * send every number in a range through value, text and value again. Numbers outside a list must
 * end in that enum's fallback text, and texts that match nothing must end in its fallback value.
 * The tests share no state, so their order does not matter.
 */
#include "vxa/oracle/channel/oracle_enums.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vxa/oracle/channel/query_result_callback_type.h"

namespace oracle {
namespace {

TEST(UserOperationModeTest, DefaultIsSysdbaAndTextsRoundTrip) {
  // A default-constructed mode is entry 2 of the list below, not the zero value DEFAULT_MODE.
  EXPECT_EQ(UserOperationMode().ToString(), "SYSDBA_MODE");
  EXPECT_EQ(UserOperationMode().type(), UserOperationMode::SYSDBA_MODE);
  // The position in this list is the enum's number, 0 for DEFAULT_MODE up to 4 for SYSBKB_MODE, so
  // the order must follow the enum.
  const std::vector<std::string> texts = {"DEFAULT_MODE", "MIGRATE_MODE", "SYSDBA_MODE",
                                          "SYSOPER_MODE", "SYSBKB_MODE"};
  for (int value = 0; value < 5; ++value) {
    UserOperationMode mode(static_cast<UserOperationMode::Type>(value));
    EXPECT_EQ(mode.ToString(), texts[value]);
    UserOperationMode parsed;
    parsed.FromString(texts[value]);
    EXPECT_EQ(parsed.type(), value);
    // Same numbers as the request's mode.
    EXPECT_EQ(value, static_cast<int>(static_cast<vxa::OracleUserMode::type>(value)));
  }
}

TEST(UserOperationModeTest, UnmatchedTextsAndValuesAreUnknownMode) {
  // Near misses in case, leading space and a dropped suffix must not match, nor may the empty
  // text.
  for (const std::string text : {"sysdba_mode", "", "UNKNOWN_MODE", " SYSDBA_MODE", "SYSDBA"}) {
    // Starting from a listed mode shows that a failed parse overwrites the old value instead of
    // keeping it.
    UserOperationMode mode(UserOperationMode::DEFAULT_MODE);
    mode.FromString(text);
    EXPECT_EQ(mode.type(), UserOperationMode::UNKNOWN_MODE) << "'" << text << "'";
  }
  UserOperationMode bkb;
  bkb.FromString("SYSBKB_MODE");
  EXPECT_EQ(bkb.type(), 4);
  // 5 is the first number past SYSBKB_MODE; the others lie below zero or far above, so ToString
  // has to handle numbers that are no index into its texts.
  for (int value : {5, 6, -1, 1 << 30}) {
    EXPECT_EQ(UserOperationMode(static_cast<UserOperationMode::Type>(value)).ToString(),
              "UNKNOWN_MODE");
  }
}

// Text to value of every converter, exact and case-sensitive.
TEST(OracleEnumTextTest, TextToValue) {
  // The converters return different enum types; a plain function pointer returning int lets one
  // table hold them all. The lambdas below convert to it only because they capture nothing.
  struct Case {
    const char* what;
    int (*convert)(const std::string&);
    std::string text;
    int expected;
  };
  auto asm_state = [](const std::string& t) { return int(StringToOracleAsmDiskGroupState(t)); };
  auto job = [](const std::string& t) { return int(StringToOracleRmanJobStatus(t)); };
  auto row = [](const std::string& t) { return int(StringToOracleRmanStatusRowType(t)); };
  auto inc = [](const std::string& t) { return int(StringToOracleDatabaseIncarnationStatus(t)); };
  auto tbs = [](const std::string& t) { return int(StringToOracleDbaTblSpaceContents(t)); };
  auto arc = [](const std::string& t) { return int(StringToOracleArchivedLogStatus(t)); };
  // Numbers are written out so that a reordered enum fails here. "RUNNING" is also the start of
  // "RUNNING WITH WARNINGS", so matching by prefix would give 1 where 2 is expected; a trailing
  // space or an underscore in place of a space gives 0.
  const Case cases[] = {
      {"asm", asm_state, "CONNECTED", 1},
      {"asm", asm_state, "BROKEN", 2},
      {"asm", asm_state, "DISMOUNTED", 3},
      {"asm", asm_state, "MOUNTED", 4},
      {"asm", asm_state, "UNKNOWN", 0},
      {"asm", asm_state, "mounted", 0},
      {"job", job, "RUNNING", 1},
      {"job", job, "RUNNING WITH WARNINGS", 2},
      {"job", job, "RUNNING WITH ERRORS", 3},
      {"job", job, "COMPLETED", 4},
      {"job", job, "COMPLETED WITH WARNINGS", 5},
      {"job", job, "COMPLETED WITH ERRORS", 6},
      {"job", job, "FAILED", 7},
      {"job", job, "RUNNING ", 0},
      {"job", job, "running", 0},
      {"job", job, "RUNNING_WITH_ERRORS", 0},
      {"row", row, "SESSION", 1},
      {"row", row, "COMMAND", 2},
      {"row", row, "RECURSIVE OPERATION", 3},
      {"row", row, "RECURSIVE_OPERATION", 0},
      {"inc", inc, "CURRENT", 1},
      {"inc", inc, "PARENT", 2},
      {"inc", inc, "ORPHAN", 3},
      {"inc", inc, "", 0},
      {"tbs", tbs, "UNDO", 1},
      {"tbs", tbs, "PERMANENT", 2},
      {"tbs", tbs, "TEMPORARY", 3},
      {"tbs", tbs, "TEMP", 0},
      {"arc", arc, "A", 1},
      {"arc", arc, "D", 2},
      {"arc", arc, "U", 3},
      {"arc", arc, "X", 4},
      {"arc", arc, "N", 0},
      {"arc", arc, "AVAILABLE", 0},
      {"arc", arc, "x", 0},
  };
  for (const Case& c : cases) {
    // The quotes in the message make an empty text or a trailing space visible.
    EXPECT_EQ(c.convert(c.text), c.expected) << c.what << " '" << c.text << "'";
  }
}

// Value to text, with the fallback for 0 and unlisted values, and the
// round trip text -> value -> text for every listed text.
TEST(OracleEnumTextTest, ValueToTextAndRoundTrip) {
  using vxa::OracleArchivedLogStatus;
  using vxa::OracleAsmDiskGroupState;
  using vxa::OracleRmanJobStatus;
  // The archived log status falls back to "N", while the other five enums fall back to "UNKNOWN".
  EXPECT_EQ(OracleArchivedLogStatusToString(OracleArchivedLogStatus::type(0)), "N");
  EXPECT_EQ(OracleArchivedLogStatusToString(OracleArchivedLogStatus::type(9)), "N");
  EXPECT_EQ(OracleRmanJobStatusToString(OracleRmanJobStatus::type(8)), "UNKNOWN");
  EXPECT_EQ(OracleRmanJobStatusToString(OracleRmanJobStatus::type(-1)), "UNKNOWN");
  EXPECT_EQ(OracleAsmDiskGroupStateToString(OracleAsmDiskGroupState::MOUNTED), "MOUNTED");
  EXPECT_EQ(OracleRmanStatusRowTypeToString(vxa::OracleRmanStatusRowType::type(0)), "UNKNOWN");
  EXPECT_EQ(OracleDatabaseIncarnationStatusToString(vxa::OracleDatabaseIncarnationStatus::type(0)),
            "UNKNOWN");
  EXPECT_EQ(OracleDbaTblSpaceContentsToString(vxa::OracleDbaTblSpaceContents::type(4)), "UNKNOWN");

  // The range starts below zero and ends past 7, the highest listed number of these enums, so each
  // list is crossed at both ends.
  for (int v = -1; v <= 9; ++v) {
    // Unlisted numbers come back as 0 because the fallback text is itself not a listed text: job
    // status 8 becomes "UNKNOWN" and then 0, while 3 becomes "RUNNING WITH ERRORS" and then 3.
    const auto back = [](auto value, auto to_text, auto to_value) {
      return int(to_value(to_text(value)));
    };
    const int listed_asm = (v >= 1 && v <= 4) ? v : 0;
    EXPECT_EQ(back(OracleAsmDiskGroupState::type(v), OracleAsmDiskGroupStateToString,
                   StringToOracleAsmDiskGroupState),
              listed_asm);
    const int listed_job = (v >= 1 && v <= 7) ? v : 0;
    EXPECT_EQ(back(OracleRmanJobStatus::type(v), OracleRmanJobStatusToString,
                   StringToOracleRmanJobStatus),
              listed_job);
    const int listed3 = (v >= 1 && v <= 3) ? v : 0;
    EXPECT_EQ(back(vxa::OracleRmanStatusRowType::type(v), OracleRmanStatusRowTypeToString,
                   StringToOracleRmanStatusRowType),
              listed3);
    EXPECT_EQ(
        back(vxa::OracleDatabaseIncarnationStatus::type(v), OracleDatabaseIncarnationStatusToString,
             StringToOracleDatabaseIncarnationStatus),
        listed3);
    EXPECT_EQ(back(vxa::OracleDbaTblSpaceContents::type(v), OracleDbaTblSpaceContentsToString,
                   StringToOracleDbaTblSpaceContents),
              listed3);
    // This enum also lists four values, hence the bound shared with the disk group state: 4 goes
    // through "X" back to 4, and 5 goes through "N" to 0.
    EXPECT_EQ(back(OracleArchivedLogStatus::type(v), OracleArchivedLogStatusToString,
                   StringToOracleArchivedLogStatus),
              listed_asm);
  }
}

TEST(QueryResultCallbackTypeTest, TextsRoundTripAndUnknowns) {
  EXPECT_EQ(QueryResultCallbackType(QueryResultCallbackType::Noop).ToString(), "Noop");
  EXPECT_EQ(QueryResultCallbackType(QueryResultCallbackType::GetDatafile).ToString(),
            "GetDatafile");
  // The round trip below would still pass if two types swapped numbers together with their texts,
  // so a few numbers are tied to their texts here.
  EXPECT_EQ(QueryResultCallbackType(QueryResultCallbackType::Type(24)).ToString(),
            "GetRecoveryAreaUsage");
  EXPECT_EQ(QueryResultCallbackType(QueryResultCallbackType::Type(35)).ToString(),
            "GetDataGuardConfig");
  // Getting each number back also proves that no two of the 36 types share a text, since a shared
  // text could parse to only one of them.
  for (int value = 0; value <= 35; ++value) {
    const std::string text =
        QueryResultCallbackType(static_cast<QueryResultCallbackType::Type>(value)).ToString();
    QueryResultCallbackType parsed(QueryResultCallbackType::GetDnfs);
    parsed.FromString(text);
    EXPECT_EQ(parsed.type(), value) << text;
  }
  // 36 is the first number after the last type, GetDataGuardConfig.
  for (int value : {36, -1, 1000}) {
    EXPECT_EQ(QueryResultCallbackType(static_cast<QueryResultCallbackType::Type>(value)).ToString(),
              "Unknown");
  }
  for (const std::string text : {"noop", " Noop", "Noop ", "", "Unknown"}) {
    // Noop is the start value because most of these texts resemble it: both a match that ignores
    // case or spaces and a parse that leaves the object alone would show up as Noop.
    QueryResultCallbackType parsed(QueryResultCallbackType::Noop);
    parsed.FromString(text);
    EXPECT_EQ(parsed.type(), QueryResultCallbackType::Unknown) << "'" << text << "'";
  }
}

}  // namespace
}  // namespace oracle
