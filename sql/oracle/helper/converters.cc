#include "sql/oracle/helper/converters.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <boost/algorithm/string/trim.hpp>

namespace oracle {
namespace converter_detail {

utils::Status NoRowsToRead() {
  return utils::Status::FromGenericExcepshun(
      "The statement returned no rows to read: only a query (SELECT) returns rows, and this "
      "callback type reads them");
}

std::string Trimmed(const sql::ColumnValue& value) {
  std::string text = value.AsString();
  boost::algorithm::trim(text, std::locale());
  return text;
}

bool FlagFromText(const std::string& text, const std::string& literal) {
  if (text.empty()) return false;
  std::string lowered = text;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered == literal;
}

double DoubleFromText(const std::string& text) {
  if (text.empty()) return 0.0;
  return std::strtod(text.c_str(), nullptr);
}

namespace {

utils::Status BadNumber(const std::string& text, const std::string& field, const char* what) {
  return utils::Status::FromGenericExcepshun("Cannot convert value '" + text + "' of " + field +
                                             " to a number: " + what);
}

}  // namespace

utils::Status Int64FromText(const std::string& text, const std::string& field, int64_t* out) {
  try {
    *out = std::stoll(text);
  } catch (const std::invalid_argument& e) {
    return BadNumber(text, field, e.what());
  } catch (const std::out_of_range& e) {
    return BadNumber(text, field, e.what());
  }
  return utils::Status::OK();
}

utils::Status Int32FromText(const std::string& text, const std::string& field, int32_t* out) {
  try {
    *out = std::stoi(text);
  } catch (const std::invalid_argument& e) {
    return BadNumber(text, field, e.what());
  } catch (const std::out_of_range& e) {
    return BadNumber(text, field, e.what());
  }
  return utils::Status::OK();
}

}  // namespace converter_detail

namespace QueryResultCallback {

using converter_detail::Trimmed;

namespace {

// Reads column 0 of the first row into *value; *found false without a row.
utils::Status FirstColumn(sql::Rows* rows, bool* found, std::unique_ptr<sql::ColumnValue>* value) {
  if (rows == nullptr) return converter_detail::NoRowsToRead();
  bool done = false;
  utils::Status status = rows->Next(&done);
  if (!status.ok()) return status;
  *found = !done;
  if (done) return utils::Status::OK();
  return rows->ColumnValueAt(0, value);
}

// Column 0 of every row, trimmed; empty texts kept when keep_empty.
utils::Status TextList(sql::Rows* rows, bool keep_empty, std::vector<std::string>* result) {
  if (rows == nullptr) return converter_detail::NoRowsToRead();
  bool done = false;
  utils::Status status = rows->Next(&done);
  if (!status.ok()) return status;
  std::unique_ptr<sql::ColumnValue> value;
  while (!done) {
    status = rows->ColumnValueAt(0, &value);
    if (!status.ok()) return status;
    std::string text = Trimmed(*value);
    if (keep_empty || !text.empty()) result->push_back(std::move(text));
    status = rows->Next(&done);
    if (!status.ok()) return status;
  }
  return utils::Status::OK();
}

}  // namespace

utils::Status NoopQueryResult(RowsPtr /*rows*/, bool* result) {
  *result = true;
  return utils::Status::OK();
}

utils::Status GetSingleStringQueryResult(RowsPtr rows, std::string* result) {
  bool found = false;
  std::unique_ptr<sql::ColumnValue> value;
  utils::Status status = FirstColumn(rows.get(), &found, &value);
  if (!status.ok() || !found) return status;
  *result = Trimmed(*value);
  return utils::Status::OK();
}

utils::Status GetSingleIntegerQueryResult(RowsPtr rows, int* result) {
  bool found = false;
  std::unique_ptr<sql::ColumnValue> value;
  utils::Status status = FirstColumn(rows.get(), &found, &value);
  if (!status.ok() || !found) return status;
  *result = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(value->AsInt64())));
  return utils::Status::OK();
}

utils::Status CheckIfRacHostQueryResult(RowsPtr rows, bool* result) {
  bool found = false;
  std::unique_ptr<sql::ColumnValue> value;
  utils::Status status = FirstColumn(rows.get(), &found, &value);
  if (!status.ok() || !found) return status;
  *result = converter_detail::FlagFromText(value->AsString(), "true");
  return utils::Status::OK();
}

utils::Status GetParameterQueryResult(RowsPtr rows, ParameterDetail* result) {
  if (rows == nullptr) return converter_detail::NoRowsToRead();
  ParameterDetail detail;
  bool done = false;
  utils::Status status = rows->Next(&done);
  if (!status.ok()) return status;
  std::unique_ptr<sql::ColumnValue> value;
  while (!done) {
    status = rows->ColumnValueAt(0, &value);
    if (!status.ok()) return status;
    const std::string name = Trimmed(*value);
    status = rows->ColumnValueAt(1, &value);
    if (!status.ok()) return status;
    const std::string text = Trimmed(*value);
    if (name == kAuditFileDest) {
      detail.audit_file_dest = text;
    } else if (name == kDbRecoveryFileDest) {
      detail.db_recovery_file_dest = text;
    } else if (name == kDbRecoveryFileDestSize) {
      status = converter_detail::Int64FromText(text, name, &detail.db_recovery_file_dest_size);
    } else if (name == kSpfile) {
      detail.spfile = text;
    } else if (name == kDbName) {
      detail.db_name = text;
    } else if (name == kDbUniqueName) {
      detail.db_unique_name = text;
    } else if (name == kCompatible) {
      detail.compatible = text;
    } else if (name == kDbBlockSize) {
      status = converter_detail::Int32FromText(text, name, &detail.db_block_size);
    } else if (name == kDbFiles) {
      status = converter_detail::Int32FromText(text, name, &detail.db_files);
    }
    if (!status.ok()) return status;
    status = rows->Next(&done);
    if (!status.ok()) return status;
  }
  *result = std::move(detail);
  return utils::Status::OK();
}

utils::Status GetTempfileQueryResult(RowsPtr rows, std::vector<std::string>* result) {
  return TextList(rows.get(), true, result);
}

utils::Status GetArchiveDestQueryResult(RowsPtr rows, std::vector<std::string>* result) {
  return TextList(rows.get(), false, result);
}

utils::Status GetDataGuardConfigQueryResult(RowsPtr rows, std::vector<std::string>* result) {
  return TextList(rows.get(), false, result);
}

}  // namespace QueryResultCallback
}  // namespace oracle
