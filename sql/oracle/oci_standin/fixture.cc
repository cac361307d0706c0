#include "sql/oracle/oci_standin/fixture.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace oci_standin {

namespace {

constexpr size_t kMaxFixtureBytes = 64u << 20;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ReadInt(const rapidjson::Value& object, const char* key, int64_t* out, std::string* error) {
  auto it = object.FindMember(key);
  if (it == object.MemberEnd()) return true;
  if (!it->value.IsInt64()) {
    *error = std::string("\"") + key + "\" must be an integer";
    return false;
  }
  *out = it->value.GetInt64();
  return true;
}

bool ReadString(const rapidjson::Value& object, const char* key, std::string* out,
                std::string* error) {
  auto it = object.FindMember(key);
  if (it == object.MemberEnd()) return true;
  if (!it->value.IsString()) {
    *error = std::string("\"") + key + "\" must be a string";
    return false;
  }
  out->assign(it->value.GetString(), it->value.GetStringLength());
  return true;
}

bool ReadBool(const rapidjson::Value& object, const char* key, bool* out, std::string* error) {
  auto it = object.FindMember(key);
  if (it == object.MemberEnd()) return true;
  if (!it->value.IsBool()) {
    *error = std::string("\"") + key + "\" must be true or false";
    return false;
  }
  *out = it->value.GetBool();
  return true;
}

bool ReadError(const rapidjson::Value& value, OraError* out, std::string* error) {
  if (!value.IsObject()) {
    *error = "\"error\" must be an object";
    return false;
  }
  int64_t code = 0;
  if (!ReadInt(value, "code", &code, error)) return false;
  out->code = static_cast<sb4>(code);
  out->message = DefaultErrorMessage(out->code);
  return ReadString(value, "message", &out->message, error);
}

bool ReadColumn(const rapidjson::Value& value, Column* column, std::string* error) {
  if (!value.IsObject()) {
    *error = "a column must be an object";
    return false;
  }
  int64_t type = column->type, size = column->size, precision = 0, scale = 0;
  if (!ReadString(value, "name", &column->name, error) || !ReadInt(value, "type", &type, error) ||
      !ReadInt(value, "size", &size, error) || !ReadInt(value, "precision", &precision, error) ||
      !ReadInt(value, "scale", &scale, error) ||
      !ReadBool(value, "nullable", &column->nullable, error)) {
    return false;
  }
  column->type = static_cast<ub2>(type);
  column->size = static_cast<ub2>(size);
  column->precision = static_cast<sb2>(precision);
  column->scale = static_cast<sb1>(scale);
  return true;
}

bool ReadValue(const rapidjson::Value& value, Value* out, std::string* error) {
  if (value.IsNull()) {
    out->kind = Value::kNull;
  } else if (value.IsBool()) {
    out->kind = Value::kBool;
    out->integer = value.GetBool() ? 1 : 0;
  } else if (value.IsInt64()) {
    out->kind = Value::kInteger;
    out->integer = value.GetInt64();
    out->number = static_cast<double>(out->integer);
  } else if (value.IsNumber()) {
    out->kind = Value::kDouble;
    out->number = value.GetDouble();
  } else if (value.IsString()) {
    out->kind = Value::kText;
    out->text.assign(value.GetString(), value.GetStringLength());
  } else {
    *error = "a row value must be null, a number, a string or a bool";
    return false;
  }
  return true;
}

bool ReadStatement(const rapidjson::Value& value, Fixture* fixture, std::string* error) {
  if (!value.IsObject()) {
    *error = "a statement must be an object";
    return false;
  }
  std::string sql;
  if (!ReadString(value, "sql", &sql, error)) return false;
  StatementEntry entry;
  auto type = value.FindMember("type");
  if (type != value.MemberEnd()) {
    int64_t code = 0;
    if (!ReadInt(value, "type", &code, error)) return false;
    entry.has_type = true;
    entry.type = static_cast<ub2>(code);
  }
  auto err = value.FindMember("error");
  if (err != value.MemberEnd()) {
    entry.has_error = true;
    if (!ReadError(err->value, &entry.error, error)) return false;
  }
  auto columns = value.FindMember("columns");
  if (columns != value.MemberEnd()) {
    if (!columns->value.IsArray()) {
      *error = "\"columns\" must be an array";
      return false;
    }
    for (const auto& c : columns->value.GetArray()) {
      Column column;
      if (!ReadColumn(c, &column, error)) return false;
      entry.columns.push_back(std::move(column));
    }
  }
  auto rows = value.FindMember("rows");
  if (rows != value.MemberEnd()) {
    if (!rows->value.IsArray()) {
      *error = "\"rows\" must be an array";
      return false;
    }
    for (const auto& r : rows->value.GetArray()) {
      if (!r.IsArray()) {
        *error = "a row must be an array";
        return false;
      }
      std::vector<Value> row;
      for (const auto& v : r.GetArray()) {
        Value cell;
        if (!ReadValue(v, &cell, error)) return false;
        row.push_back(std::move(cell));
      }
      entry.rows.push_back(std::move(row));
    }
  }
  fixture->statements[NormaliseStatement(sql)] = std::move(entry);
  return true;
}

bool ReadLogin(const rapidjson::Value& value, Fixture* fixture, std::string* error) {
  if (!value.IsObject()) {
    *error = "a login must be an object";
    return false;
  }
  Login login;
  if (!ReadString(value, "user", &login.user, error)) return false;
  auto modes = value.FindMember("modes");
  if (modes != value.MemberEnd()) {
    if (!modes->value.IsArray()) {
      *error = "\"modes\" must be an array";
      return false;
    }
    for (const auto& m : modes->value.GetArray()) {
      if (!m.IsUint()) {
        *error = "a mode must be a number";
        return false;
      }
      login.modes.push_back(m.GetUint());
    }
  }
  fixture->logins.push_back(std::move(login));
  return true;
}

bool ReadFault(const rapidjson::Value& value, Fixture* fixture, std::string* error) {
  if (!value.IsObject()) {
    *error = "a fault must be an object";
    return false;
  }
  Fault fault;
  int64_t return_code = 0, code = 0;
  if (!ReadString(value, "call", &fault.call, error) || !ReadInt(value, "nth", &fault.nth, error) ||
      !ReadInt(value, "sleep_ms", &fault.sleep_ms, error) ||
      !ReadBool(value, "abort", &fault.abort, error) ||
      !ReadInt(value, "return", &return_code, error) || !ReadInt(value, "code", &code, error)) {
    return false;
  }
  fault.has_return = value.HasMember("return");
  fault.return_code = static_cast<sword>(return_code);
  if (value.HasMember("code")) {
    fault.has_error = true;
    fault.error.code = static_cast<sb4>(code);
    fault.error.message = DefaultErrorMessage(fault.error.code);
    if (!ReadString(value, "message", &fault.error.message, error)) return false;
  }
  fixture->faults.push_back(std::move(fault));
  return true;
}

template <typename Reader>
bool ReadArray(const rapidjson::Document& doc, const char* key, Fixture* fixture,
               std::string* error, Reader reader) {
  auto it = doc.FindMember(key);
  if (it == doc.MemberEnd()) return true;
  if (!it->value.IsArray()) {
    *error = std::string("\"") + key + "\" must be an array";
    return false;
  }
  for (const auto& v : it->value.GetArray()) {
    if (!reader(v, fixture, error)) return false;
  }
  return true;
}

}  // namespace

std::string NormaliseStatement(const std::string& statement) {
  std::string out;
  out.reserve(statement.size());
  bool pending_blank = false;
  for (char c : statement) {
    if (IsBlank(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.push_back(c);
  }
  return out;
}

ub2 StatementTypeOfText(const std::string& normalised) {
  std::string word;
  for (char c : normalised) {
    if (!std::isalpha(static_cast<unsigned char>(c))) break;
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  static const std::map<std::string, ub2> kTypes = {
      {"SELECT", OCI_STMT_SELECT},  {"WITH", OCI_STMT_SELECT},   {"UPDATE", OCI_STMT_UPDATE},
      {"DELETE", OCI_STMT_DELETE},  {"INSERT", OCI_STMT_INSERT}, {"CREATE", OCI_STMT_CREATE},
      {"DROP", OCI_STMT_DROP},      {"ALTER", OCI_STMT_ALTER},   {"BEGIN", OCI_STMT_BEGIN},
      {"DECLARE", OCI_STMT_DECLARE}};
  auto it = kTypes.find(word);
  return it == kTypes.end() ? 0 : it->second;
}

std::string DefaultErrorMessage(sb4 code) {
  switch (code) {
    case 942:
      return "ORA-00942: table or view does not exist";
    case 1017:
      return "ORA-01017: invalid username/password; logon denied";
    case 1031:
      return "ORA-01031: insufficient privileges";
    case 1405:
      return "ORA-01405: fetched column value is NULL";
    default: {
      char buf[32];
      std::snprintf(buf, sizeof(buf), "ORA-%05d", static_cast<int>(code));
      return buf;
    }
  }
}

bool LoadFixture(const std::string& path, Fixture* fixture, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open fixture " + path;
    return false;
  }
  std::string text;
  char chunk[65536];
  while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxFixtureBytes) {
      *error = "fixture " + path + " is too large";
      return false;
    }
  }
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
  if (doc.HasParseError()) {
    *error = "fixture " + path + ": " + rapidjson::GetParseError_En(doc.GetParseError()) +
             " at offset " + std::to_string(doc.GetErrorOffset());
    return false;
  }
  if (!doc.IsObject()) {
    *error = "fixture " + path + " is not a JSON object";
    return false;
  }
  fixture->has_logins = doc.HasMember("logins");
  if (!ReadArray(doc, "logins", fixture, error, ReadLogin) ||
      !ReadArray(doc, "statements", fixture, error, ReadStatement) ||
      !ReadArray(doc, "faults", fixture, error, ReadFault)) {
    *error = "fixture " + path + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace oci_standin
