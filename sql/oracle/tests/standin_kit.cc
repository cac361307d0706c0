#include "sql/oracle/tests/standin_kit.h"

#include <stdlib.h>

#include <sstream>

namespace oracle_test {

StandinScope::StandinScope(const std::string& fixture_json) {
  std::string fixture = dir_.File("fixture.json");
  testing_kit::WriteWholeFile(fixture, fixture_json);
  setenv("VLM_OCI_STANDIN_FIXTURE", fixture.c_str(), 1);
  setenv("VLM_OCI_STANDIN_RECORD", dir_.File("record").c_str(), 1);
}

StandinScope::~StandinScope() {
  unsetenv("VLM_OCI_STANDIN_FIXTURE");
  unsetenv("VLM_OCI_STANDIN_RECORD");
}

std::vector<std::string> StandinScope::Lines() const {
  std::string text;
  testing_kit::ReadWholeFile(dir_.File("record"), &text);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> StandinScope::LinesStartingWith(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& line : Lines()) {
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  }
  return out;
}

std::vector<std::string> StandinScope::Calls() const {
  std::vector<std::string> out;
  for (const std::string& line : LinesStartingWith("call ")) {
    std::istringstream in(line.substr(5));
    std::string name, first;
    in >> name >> first;
    if (name == "OCIErrorGet") continue;
    out.push_back(first.empty() ? name : name + " " + first);
  }
  return out;
}

std::vector<std::string> StandinScope::Teardown() const {
  std::vector<std::string> out;
  for (const std::string& call : Calls()) {
    if (call.rfind("OCISessionEnd", 0) == 0 || call.rfind("OCIServerDetach", 0) == 0 ||
        call.rfind("OCIHandleFree", 0) == 0) {
      out.push_back(call);
    }
  }
  return out;
}

utils::Status OpenExternal(std::unique_ptr<sql::Database>* database,
                           oracle::OracleDatabase::SessionModeType mode) {
  return oracle::OracleDatabase::Open(oracle::Environment("", "", ""),
                                      oracle::OracleDatabase::kCredExt, mode,
                                      std::make_shared<oracle::OciImpl>(), database);
}

}  // namespace oracle_test
