/*
 * Turns Oracle status words into enum values and back through constant tables of value and text
 * pairs, one table per enum. Each public function hands its table to one of two linear searches,
 * ValueOf for text to number or TextOf for number to text, together with the fallback for a miss.
 * Since both directions read the same rows, a pair added to a table takes effect in both at once.
 * The unknown values have no row, so they come only from the fallbacks.
 */
#include "vxa/oracle/channel/oracle_enums.h"

#include <cstddef>

namespace oracle {
namespace {

// The value is a plain int32_t so that one row type, and one pair of search templates, serves
// enums of different types.
struct TextEntry {
  int32_t value;
  const char* text;
};

// UNKNOWN_MODE has no row: its text and any unlisted text both end at the fallback.
constexpr TextEntry kModeTexts[] = {
    {UserOperationMode::DEFAULT_MODE, "DEFAULT_MODE"},
    {UserOperationMode::MIGRATE_MODE, "MIGRATE_MODE"},
    {UserOperationMode::SYSDBA_MODE, "SYSDBA_MODE"},
    {UserOperationMode::SYSOPER_MODE, "SYSOPER_MODE"},
    {UserOperationMode::SYSBKB_MODE, "SYSBKB_MODE"},
};

constexpr TextEntry kAsmDiskGroupStateTexts[] = {
    {vxa::OracleAsmDiskGroupState::CONNECTED, "CONNECTED"},
    {vxa::OracleAsmDiskGroupState::BROKEN, "BROKEN"},
    {vxa::OracleAsmDiskGroupState::DISMOUNTED, "DISMOUNTED"},
    {vxa::OracleAsmDiskGroupState::MOUNTED, "MOUNTED"},
};

// The texts carry blanks where the enumerators carry underscores, so "COMPLETED WITH ERRORS" is
// found while "COMPLETED_WITH_ERRORS" yields UNKNOWN.
constexpr TextEntry kRmanJobStatusTexts[] = {
    {vxa::OracleRmanJobStatus::RUNNING, "RUNNING"},
    {vxa::OracleRmanJobStatus::RUNNING_WITH_WARNINGS, "RUNNING WITH WARNINGS"},
    {vxa::OracleRmanJobStatus::RUNNING_WITH_ERRORS, "RUNNING WITH ERRORS"},
    {vxa::OracleRmanJobStatus::COMPLETED, "COMPLETED"},
    {vxa::OracleRmanJobStatus::COMPLETED_WITH_WARNINGS, "COMPLETED WITH WARNINGS"},
    {vxa::OracleRmanJobStatus::COMPLETED_WITH_ERRORS, "COMPLETED WITH ERRORS"},
    {vxa::OracleRmanJobStatus::FAILED, "FAILED"},
};

constexpr TextEntry kRmanStatusRowTypeTexts[] = {
    {vxa::OracleRmanStatusRowType::SESSION, "SESSION"},
    {vxa::OracleRmanStatusRowType::COMMAND, "COMMAND"},
    {vxa::OracleRmanStatusRowType::RECURSIVE_OPERATION, "RECURSIVE OPERATION"},
};

constexpr TextEntry kIncarnationStatusTexts[] = {
    {vxa::OracleDatabaseIncarnationStatus::CURRENT, "CURRENT"},
    {vxa::OracleDatabaseIncarnationStatus::PARENT, "PARENT"},
    {vxa::OracleDatabaseIncarnationStatus::ORPHAN, "ORPHAN"},
};

constexpr TextEntry kTblSpaceContentsTexts[] = {
    {vxa::OracleDbaTblSpaceContents::UNDO, "UNDO"},
    {vxa::OracleDbaTblSpaceContents::PERMANENT, "PERMANENT"},
    {vxa::OracleDbaTblSpaceContents::TEMPORARY, "TEMPORARY"},
};

// The letter is not always the enumerator's initial: EXPIRED is "X".
constexpr TextEntry kArchivedLogStatusTexts[] = {
    {vxa::OracleArchivedLogStatus::AVAILABLE, "A"},
    {vxa::OracleArchivedLogStatus::DELETED, "D"},
    {vxa::OracleArchivedLogStatus::UNAVAILABLE, "U"},
    {vxa::OracleArchivedLogStatus::EXPIRED, "X"},
};

// Taking the array by reference lets the compiler deduce N, so a table can grow without a separate
// count to maintain.
template <size_t N>
int32_t ValueOf(const TextEntry (&table)[N], const std::string& text, int32_t fallback) {
  for (const TextEntry& entry : table) {
    // Compares the full length of text, so "MOUNTED " with a trailing blank misses "MOUNTED".
    if (text == entry.text) return entry.value;
  }
  return fallback;
}

// The first row with the value wins, so two texts for one value would both parse but only the
// earlier would be written.
template <size_t N>
std::string TextOf(const TextEntry (&table)[N], int32_t value, const char* fallback) {
  for (const TextEntry& entry : table) {
    if (value == entry.value) return entry.text;
  }
  return fallback;
}

}  // namespace

// A miss overwrites the held mode too: an object that starts as SYSDBA_MODE holds UNKNOWN_MODE
// after an unlisted text, not its former value.
void UserOperationMode::FromString(const std::string& text) {
  type_ = static_cast<Type>(ValueOf(kModeTexts, text, UNKNOWN_MODE));
}

std::string UserOperationMode::ToString() const {
  return TextOf(kModeTexts, type_, "UNKNOWN_MODE");
}

vxa::OracleAsmDiskGroupState::type StringToOracleAsmDiskGroupState(std::string text) {
  // The cast is needed because ValueOf returns int32_t, which C++ does not convert to an enum
  // implicitly; the number is always a row's value or the fallback.
  return static_cast<vxa::OracleAsmDiskGroupState::type>(
      ValueOf(kAsmDiskGroupStateTexts, text, vxa::OracleAsmDiskGroupState::UNKNOWN));
}
std::string OracleAsmDiskGroupStateToString(vxa::OracleAsmDiskGroupState::type value) {
  return TextOf(kAsmDiskGroupStateTexts, value, "UNKNOWN");
}

vxa::OracleRmanJobStatus::type StringToOracleRmanJobStatus(std::string text) {
  return static_cast<vxa::OracleRmanJobStatus::type>(
      ValueOf(kRmanJobStatusTexts, text, vxa::OracleRmanJobStatus::UNKNOWN));
}
std::string OracleRmanJobStatusToString(vxa::OracleRmanJobStatus::type value) {
  return TextOf(kRmanJobStatusTexts, value, "UNKNOWN");
}

vxa::OracleRmanStatusRowType::type StringToOracleRmanStatusRowType(std::string text) {
  return static_cast<vxa::OracleRmanStatusRowType::type>(
      ValueOf(kRmanStatusRowTypeTexts, text, vxa::OracleRmanStatusRowType::UNKNOWN));
}
std::string OracleRmanStatusRowTypeToString(vxa::OracleRmanStatusRowType::type value) {
  return TextOf(kRmanStatusRowTypeTexts, value, "UNKNOWN");
}

vxa::OracleDatabaseIncarnationStatus::type StringToOracleDatabaseIncarnationStatus(
    std::string text) {
  return static_cast<vxa::OracleDatabaseIncarnationStatus::type>(
      ValueOf(kIncarnationStatusTexts, text, vxa::OracleDatabaseIncarnationStatus::UNKNOWN));
}
std::string OracleDatabaseIncarnationStatusToString(
    vxa::OracleDatabaseIncarnationStatus::type value) {
  return TextOf(kIncarnationStatusTexts, value, "UNKNOWN");
}

vxa::OracleDbaTblSpaceContents::type StringToOracleDbaTblSpaceContents(std::string text) {
  return static_cast<vxa::OracleDbaTblSpaceContents::type>(
      ValueOf(kTblSpaceContentsTexts, text, vxa::OracleDbaTblSpaceContents::UNKNOWN));
}
std::string OracleDbaTblSpaceContentsToString(vxa::OracleDbaTblSpaceContents::type value) {
  return TextOf(kTblSpaceContentsTexts, value, "UNKNOWN");
}

vxa::OracleArchivedLogStatus::type StringToOracleArchivedLogStatus(std::string text) {
  return static_cast<vxa::OracleArchivedLogStatus::type>(
      ValueOf(kArchivedLogStatusTexts, text, vxa::OracleArchivedLogStatus::UNKNOWN));
}
// The fallback "N" has no row, so it parses back to UNKNOWN: 0 goes out as "N" and returns as 0.
std::string OracleArchivedLogStatusToString(vxa::OracleArchivedLogStatus::type value) {
  return TextOf(kArchivedLogStatusTexts, value, "N");
}

}  // namespace oracle
