// The stand-in OCI's fixture: what its statements answer, which logins it
// grants and which calls it makes fail, read from the JSON file described in
// oci_standin.h. Parsing is iterative and the file is bounded in size.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sql/oracle/oci_standin/oci_standin.h"

namespace oci_standin {

struct Column {
  std::string name;
  ub2 type = SQLT_CHR;
  ub2 size = 0;
  sb2 precision = 0;
  sb1 scale = 0;
  bool nullable = false;
};

struct Value {
  enum Kind { kNull, kInteger, kDouble, kText, kBool };
  Kind kind = kNull;
  int64_t integer = 0;
  double number = 0;
  std::string text;
};

struct OraError {
  sb4 code = 0;
  std::string message;
};

struct StatementEntry {
  bool has_type = false;
  ub2 type = 0;
  bool has_error = false;
  OraError error;
  std::vector<Column> columns;
  std::vector<std::vector<Value>> rows;
};

struct Login {
  std::string user;
  std::vector<ub4> modes;
};

struct Fault {
  std::string call;
  int64_t nth = 0;  // 0: every call
  int64_t sleep_ms = 0;
  bool abort = false;
  bool has_return = false;
  sword return_code = 0;
  bool has_error = false;
  OraError error;
};

struct Fixture {
  bool has_logins = false;
  std::vector<Login> logins;
  std::map<std::string, StatementEntry> statements;  // by normalised text
  std::vector<Fault> faults;
};

// Runs of white space become one blank; leading and trailing white space go.
std::string NormaliseStatement(const std::string& statement);

// The statement type that the first word of a normalised text gives.
ub2 StatementTypeOfText(const std::string& normalised);

// The default message of an Oracle error number.
std::string DefaultErrorMessage(sb4 code);

// The fixture OCIEnvCreate reads when VLM_OCI_STANDIN_FIXTURE is not set,
// if there is a file there: a program started with an environment it does
// not choose (a helper started by the host) finds its fixture without a
// wrapper, from inside a test's private mount namespace (/var/log/velmor is
// private there).
constexpr char kFixedFixturePath[] = "/var/log/velmor/oci_standin_fixture.json";

// Reads and parses the fixture at path. Returns false with *error set when
// the file cannot be read or is not a fixture.
bool LoadFixture(const std::string& path, Fixture* fixture, std::string* error);

}  // namespace oci_standin
