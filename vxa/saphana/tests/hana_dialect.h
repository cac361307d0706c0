// Test kit: the SQLite text of a SAP HANA query, for the stand-ins that run
// the agent's queries on SQLite (the dialect database in this process and
// the test ODBC driver in a connection process). SELECT TOP n ... becomes
// SELECT ... LIMIT n; CURRENT_UTCTIMESTAMP, TO_SECONDDATE(x) and
// TO_NVARCHAR(x) become SQLite's CURRENT_TIMESTAMP, datetime(x) and TRIM(x).
// Header only, with no dependency beyond the standard library.
#pragma once

#include <regex>
#include <string>

namespace saphana_testing {

inline std::string TranslateHanaQuery(const std::string& statement) {
  std::string text = statement;
  const auto replace_all = [&text](const std::string& from, const std::string& to) {
    for (size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
      text.replace(pos, from.size(), to);
    }
  };
  replace_all("TO_NVARCHAR(", "TRIM(");
  replace_all("TO_SECONDDATE(", "datetime(");
  replace_all("CURRENT_UTCTIMESTAMP", "CURRENT_TIMESTAMP");
  static const std::regex top(R"(^SELECT\s+TOP\s+(\d+)\s+)");
  std::smatch match;
  if (std::regex_search(text, match, top)) {
    text = "SELECT " + match.suffix().str() + " LIMIT " + match[1].str();
  }
  return text;
}

}  // namespace saphana_testing
