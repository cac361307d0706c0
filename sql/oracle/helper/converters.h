// Row converters of ora_helper: each turns the rows of one executed statement
// into the typed result of its callback type. A converter takes the cursor
// (owned; it dies with the call) and a pointer to the result, and returns a
// utils::Status.
//
// Common scheme: Next is called first; an error from Next or ColumnValueAt is
// returned unchanged and no later column or row is read. Columns are read by
// zero-based select-list index. Text columns are trimmed of blank, tab,
// newline, vertical tab, form feed and carriage return at both ends. Vector
// converters append one element per row in cursor order; after an error the
// runner writes nothing, so elements appended so far never reach the host.
// Scalar converters that see no row leave the result as they got it.
//
// Only a query hands the converter a cursor: for ALTER and BEGIN (PL/SQL)
// statements it gets none. Every converter but Noop reads rows, so handed
// no cursor it returns the error status of NoRowsToRead and leaves the
// result alone; Noop never looks at the cursor.
//
// Text-to-integer conversions (parameter values) report a text without a
// number or out of range as a generic error status naming the field, never
// as an exception.
//
// Every converter is a plain function; any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sql/database_interface.h"
#include "utils/status.h"
#include "vxa/oracle/channel/oracle_records.h"

namespace oracle {

// Names of the parameters that GetParameterQueryResult fills.
constexpr char kAuditFileDest[] = "audit_file_dest";
constexpr char kDbRecoveryFileDest[] = "db_recovery_file_dest";
constexpr char kDbRecoveryFileDestSize[] = "db_recovery_file_dest_size";
constexpr char kSpfile[] = "spfile";
constexpr char kDbName[] = "db_name";
constexpr char kDbUniqueName[] = "db_unique_name";
constexpr char kCompatible[] = "compatible";
constexpr char kDbBlockSize[] = "db_block_size";
constexpr char kDbFiles[] = "db_files";

using RowsPtr = std::unique_ptr<sql::Rows>;

namespace QueryResultCallback {

// Sets true without reading the cursor.
utils::Status NoopQueryResult(RowsPtr rows, bool* result);
// Column 0 of the first row, trimmed.
utils::Status GetSingleStringQueryResult(RowsPtr rows, std::string* result);
// Column 0 of the first row as a 64-bit integer, its low 32 bits kept.
utils::Status GetSingleIntegerQueryResult(RowsPtr rows, int* result);
// Column 0 of the first row, untrimmed, lower-cased, equal to "true".
utils::Status CheckIfRacHostQueryResult(RowsPtr rows, bool* result);
// Rows of (name, value); the nine known names fill their fields.
utils::Status GetParameterQueryResult(RowsPtr rows, ParameterDetail* result);

// Column 0 of every row, trimmed; empty texts kept.
utils::Status GetTempfileQueryResult(RowsPtr rows, std::vector<std::string>* result);
// Column 0 of every row, trimmed; empty texts dropped.
utils::Status GetArchiveDestQueryResult(RowsPtr rows, std::vector<std::string>* result);
utils::Status GetDataGuardConfigQueryResult(RowsPtr rows, std::vector<std::string>* result);

}  // namespace QueryResultCallback

// Helpers shared by the converters.
namespace converter_detail {

// The error of a converter that reads rows and was handed no cursor.
utils::Status NoRowsToRead();

// The text of the holder, trimmed.
std::string Trimmed(const sql::ColumnValue& value);
// Boolean from text: lower-cased text equals literal (empty: false).
bool FlagFromText(const std::string& text, const std::string& literal);
// 0.0 for an empty text, else strtod of the text.
double DoubleFromText(const std::string& text);
// std::stoll / std::stoi of text into *out; a text without a number or out
// of range gives an error naming field.
utils::Status Int64FromText(const std::string& text, const std::string& field, int64_t* out);
utils::Status Int32FromText(const std::string& text, const std::string& field, int32_t* out);

}  // namespace converter_detail
}  // namespace oracle
