#include "vxa/db2/db2_agent_parser.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <unordered_set>

#include "utils/filesystem.h"
#include "utils/log.h"
#include "utils/output_lines.h"
#include "utils/stringutils.h"
#include "vxa/db2/db2_defaults.h"

namespace db2 {
namespace {

const Db2Defaults_t kDefaults;

constexpr char kSpaceClass[] = " \t\n\v\f\r";

std::string TrimSpace(const std::string& s) {
  const size_t b = s.find_first_not_of(kSpaceClass);
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(kSpaceClass);
  return s.substr(b, e - b + 1);
}

std::string IndexMessage(size_t index) { return "Unexpected input at index: " + std::to_string(index); }

// The most of a failure text that quotes the tools' output.
constexpr size_t kMaxShownBytes = 4096;
// The most of a skipped line that its WARNING quotes.
constexpr size_t kMaxQuotedBytes = 256;

// A failure text that quotes lines of the tools' output, which the instance
// owner's installation writes: control bytes shown as '?', cut at
// kMaxShownBytes.
std::string Shown(const std::string& text) {
  return utils::ShowControlBytes(text, kMaxShownBytes);
}

utils::Status LoggedGeneric(const std::string& text) {
  const std::string shown = Shown(text);
  CLOG(ERROR) << shown;
  return utils::Status::FromGenericExcepshun(shown);
}

bool HasPrefix(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The whole text as a decimal int (blanks around it allowed); false when it
// is no number or does not fit.
bool ParseInt(const std::string& text, int* value) {
  const std::string t = TrimSpace(text);
  if (t.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(t.c_str(), &end, 10);
  if (errno != 0 || end == t.c_str() || *end != '\0') return false;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  *value = static_cast<int>(v);
  return true;
}

// The lines of a tool's output, one at a time and trimmed, at most
// kMaxOutputLines of them, none longer than kMaxOutputLineBytes
// (utils/output_lines.h). The lines passed over for their length are logged
// as one WARNING, with their count and the first of them, when the reader
// goes.
class OutputLines : public utils::OutputLines {
 public:
  OutputLines(const std::string& text, const char* tool)
      : utils::OutputLines(text, utils::OutputLineBounds{kMaxOutputLines, kMaxOutputLineBytes}),
        tool_(tool) {}
  ~OutputLines() {
    if (skipped() > 0) CLOG(WARNING) << SkippedLinesText(tool_, kMaxQuotedBytes);
  }

 private:
  const char* const tool_;
};

}  // namespace

std::vector<std::string> Db2AgentParser::getTokens(const std::string& text, char separator, bool trim,
                                                   bool skip_empty) {
  std::vector<std::string> tokens;
  std::istringstream in(text);
  std::string token;
  while (std::getline(in, token, separator)) {
    if (trim) token = TrimSpace(token);
    if (skip_empty && token.empty()) continue;
    tokens.push_back(token);
  }
  return tokens;
}

std::vector<std::string> Db2AgentParser::GetInstalledInstances(
    const std::string& db2ilist_output) {
  std::vector<std::string> instances;
  for (OutputLines in(db2ilist_output, "db2ilist"); in.have(); in.Advance()) {
    if (!in.line().empty()) instances.push_back(in.line());
  }
  return instances;
}

bool Db2AgentParser::CheckIfInstancePresent(const std::string& db2ilist_output,
                                            const std::string& instance) {
  for (OutputLines in(db2ilist_output, "db2ilist"); in.have(); in.Advance()) {
    const std::string& line = in.line();
    if (line.size() == instance.size() && strcasecmp(line.c_str(), instance.c_str()) == 0) {
      return true;
    }
  }
  return false;
}

utils::Status Db2AgentParser::ParseDb2ls(const std::string& output,
                                         std::vector<std::string>* install_paths,
                                         bool* too_many) {
  if (too_many != nullptr) *too_many = false;
  // One line at a time: the output may be large, and most of it repeats.
  OutputLines in(output, "db2ls");
  bool started = false;
  const auto next_line = [&] {
    if (started) in.Advance();
    started = true;
    while (in.have() && in.line().empty()) in.Advance();
    return in.have();
  };
  if (!next_line() || !HasPrefix(in.line(), "Install Path")) return LoggedGeneric(IndexMessage(0));
  if (!next_line() || !HasPrefix(in.line(), "----")) {
    return utils::Status::FromGenericExcepshun(IndexMessage(1));
  }
  std::unordered_set<std::string> seen;
  while (next_line()) {
    const std::string& line = in.line();
    // The first word, as the blank-separated tokens of the line give it.
    std::string path;
    for (size_t from = 0; path.empty() && from < line.size();) {
      size_t blank = line.find(' ', from);
      if (blank == std::string::npos) blank = line.size();
      path = TrimSpace(line.substr(from, blank - from));
      from = blank + 1;
    }
    if (path.empty() || seen.count(path) != 0) continue;
    if (seen.size() == kMaxInstallPaths) {
      if (too_many != nullptr) *too_many = true;
      return LoggedGeneric("db2ls listed more than " + std::to_string(kMaxInstallPaths) +
                           " Db2 installation paths");
    }
    seen.insert(path);
    bool exists = false;
    const int r = utils::filesystem::Exists(path, &exists);
    if (r != 0 || !exists) {
      const std::string text = Shown("Invalid install path found: " + path);
      CLOG(ERROR) << text;
      return utils::Status::FromErrnoExcepshun(r != 0 ? -std::abs(r) : 0, text);
    }
    install_paths->push_back(path);
  }
  // Paths past the lines read would be missed without a word.
  if (in.capped()) return LoggedGeneric(IndexMessage(in.index()));
  return utils::Status::OK();
}

utils::Status Db2AgentParser::ParseAndGetPartitionHostMap(
    const std::string& content, std::unordered_map<std::string, std::string>* partition_hosts) {
  OutputLines in(content, "db2nodes.cfg");
  for (; in.have(); in.Advance()) {
    const std::string& line = in.line();
    if (line.empty()) continue;
    const std::vector<std::string> words = getTokens(line, ' ', true, true);
    if (words.size() != 3) return LoggedGeneric("Unexpected input: " + line);
    (*partition_hosts)[words[0]] = words[1];
  }
  // A partition on a line passed over for its length, or past the lines
  // read, would be missed without a word.
  if (in.skipped() > 0) {
    return LoggedGeneric("Unexpected input: " +
                         std::string(in.first_skipped().substr(0, kMaxShownBytes + 1)));
  }
  if (in.capped()) return LoggedGeneric(IndexMessage(in.index()));
  return utils::Status::OK();
}

utils::Status Db2AgentParser::ParseListDbDirectory(const std::string& output,
                                                   std::vector<DatabaseMap>* databases) {
  OutputLines in(output, "list db directory");
  // The line reached after blank lines must begin with prefix.
  auto expect = [&](const std::string& prefix) {
    in.SkipBlank();
    return in.have() && HasPrefix(in.line(), prefix);
  };
  if (!expect("System Database Directory")) return LoggedGeneric(IndexMessage(in.index()));
  in.Advance();
  if (!expect("Number of entries in the directory")) {
    return LoggedGeneric(IndexMessage(in.index()));
  }
  const std::string count_line = in.line();
  const std::vector<std::string> halves = getTokens(count_line, '=', true, false);
  int count = 0;
  if (halves.size() != 2 || !ParseInt(halves[1], &count)) {
    return LoggedGeneric("Unexpected input: " + count_line);
  }
  in.Advance();
  for (int e = 1; e <= count; ++e) {
    if (!expect("Database " + std::to_string(e) + " entry:")) {
      return LoggedGeneric(IndexMessage(in.index()));
    }
    in.Advance();
    DatabaseMap entry;
    in.SkipBlank();
    for (; in.have() && !in.line().empty(); in.Advance()) {
      const std::string& line = in.line();
      const std::vector<std::string> kv = getTokens(line, '=', true, false);
      std::string key, value;
      if (kv.size() == 2) {
        key = kv[0];
        value = kv[1];
      } else if (kv.size() == 1 && line.find('=') != std::string::npos) {
        key = kv[0];
      } else {
        return LoggedGeneric("Invalid input: " + line);
      }
      const auto k = kDefaults.db_directory_keys.find(key);
      if (k != kDefaults.db_directory_keys.end()) entry[k->second] = value;
    }
    // An entry the line cap cut short is not taken.
    if (in.capped()) return LoggedGeneric(IndexMessage(in.index()));
    databases->push_back(std::move(entry));
  }
  return utils::Status::OK();
}

}  // namespace db2
