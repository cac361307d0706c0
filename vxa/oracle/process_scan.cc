// The Oracle agent's process probes, read from /proc under per-process caps.
#include "vxa/oracle/process_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <string_view>

#include "platform/common.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/tool_lines.h"

namespace oracle {

// The pipelines whose answers the probes give, as their texts name them
// (defined here, with the one reader of what they print, so that a program
// that runs host commands needs nothing more of the agent).
// Every pmon process (not the ASM one) as "pid ORACLE_SID ORACLE_HOME", the
// values from its environment; a home ending in "grid" is passed over.
const char kGetOracleDatabasesCmd[] =
    R"CMD(ps axewww | awk 'function getValue(key, ignore_grid) { for (i=1; i<=NF; i++) { if ($i ~ key) {split($i, s, "="); if (s[2] ~ /^\$/) continue; if (ignore_grid && s[2] ~ /grid[\/]*$/) continue; return s[2]} }} {if ($5 ~ "pmon_[^\\[\\+_\\-]") {printf "%s %s %s\n", $1, getValue("^ORACLE_SID=", 0), getValue("^ORACLE_HOME=", 1);}}')CMD";

// Every ASM monitor as "pid ORACLE_SID ORACLE_HOME" from its environment.
const char kGetGridDetailsFromEnvCmd[] =
    R"CMD(ps axewww | awk 'function getValue(key) { for (i=1; i<=NF; i++) { if ($i ~ key) {split($i, s, "="); if (s[2] ~ /^\$/) continue; return s[2]} }} {if ($5 ~ "^asm_pmon_\\+ASM") {printf "%s %s %s\n", $1, getValue("^ORACLE_SID="), getValue("^ORACLE_HOME=");}}')CMD";

namespace {

enum class Probe { kOhasd, kCrsd, kPmon, kDatabases, kAsm };

bool ProbeOf(const std::string& command, Probe* probe) {
  if (command == kGrepOhasdCmd) {
    *probe = Probe::kOhasd;
  } else if (command == kCheckRacHostCmd) {
    *probe = Probe::kCrsd;
  } else if (command == kGrepPmonCmd) {
    *probe = Probe::kPmon;
  } else if (command == kGetOracleDatabasesCmd) {
    *probe = Probe::kDatabases;
  } else if (command == kGetGridDetailsFromEnvCmd) {
    *probe = Probe::kAsm;
  } else {
    return false;
  }
  return true;
}

// At most max bytes of a /proc file into *text; false when it cannot be
// read (the process is gone, or is no process of ours to read).
bool ReadProcFile(const std::string& path, size_t max, std::string* text) {
  text->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  text->resize(max);
  size_t got = 0;
  bool ok = true;
  while (got < max) {
    const ssize_t n = ::read(fd, &(*text)[got], max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text->resize(ok ? got : 0);
  return ok;
}

// NUL-separated words as ps prints them: blanks between, control bytes as
// '?'; a trailing NUL gives no blank.
void ShowAsPs(std::string* text) {
  while (!text->empty() && text->back() == '\0') text->pop_back();
  for (char& c : *text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\0') {
      c = ' ';
    } else if (u < 0x20 || u == 0x7f) {
      c = '?';
    }
  }
}

// The first blank-separated word of text.
std::string_view FirstWord(std::string_view text) {
  const size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find(' ', begin);
  return text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

// $5 of the monitor probes: "pmon_" followed by a byte other than '[', '+',
// '_' and '-' anywhere in it, or a leading "asm_pmon_+ASM".
bool IsDatabaseMonitorName(std::string_view word) {
  for (size_t at = word.find("pmon_"); at != std::string_view::npos;
       at = word.find("pmon_", at + 1)) {
    if (at + 5 < word.size()) {
      const char next = word[at + 5];
      if (next != '[' && next != '+' && next != '_' && next != '-') return true;
    }
  }
  return false;
}

bool IsAsmMonitorName(std::string_view word) { return word.rfind("asm_pmon_+ASM", 0) == 0; }

// A value whose text ends in "grid" and any number of '/'.
bool EndsInGrid(std::string_view value) {
  size_t end = value.size();
  while (end > 0 && value[end - 1] == '/') --end;
  return end >= 4 && value.substr(end - 4, 4) == "grid";
}

// The monitor probes' getValue: over the blank-separated words of the
// command line and then of the environment, the first "<key>=" word whose
// value (up to a further '=') does not start with '$' (nor, with
// ignore_grid, ends in "grid"); "" when there is none.
std::string ValueOf(const std::string& key, bool ignore_grid,
                    const std::initializer_list<const std::string*>& texts) {
  const std::string prefix = key + "=";
  for (const std::string* text : texts) {
    size_t at = 0;
    while (at < text->size()) {
      size_t end = text->find(' ', at);
      if (end == std::string::npos) end = text->size();
      const std::string_view word(text->data() + at, end - at);
      at = end + 1;
      if (word.rfind(prefix, 0) != 0) continue;
      std::string_view value = word.substr(prefix.size());
      value = value.substr(0, value.find('='));
      if (!value.empty() && value[0] == '$') continue;
      if (ignore_grid && EndsInGrid(value)) continue;
      return std::string(value);
    }
  }
  return "";
}

bool Contains(const std::string& text, const char* what) {
  return text.find(what) != std::string::npos;
}

}  // namespace

ProbeAnswer AnswerProcessProbe(const std::string& command, std::string* output,
                               std::string* why) {
  Probe probe;
  if (!ProbeOf(command, &probe)) return ProbeAnswer::kNotAProbe;
  output->clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kProbeSeconds);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    *why = "cannot list /proc";
    return ProbeAnswer::kFailed;
  }
  std::string args;
  std::string env_text;
  ProbeAnswer answer = ProbeAnswer::kAnswered;
  while (struct dirent* e = ::readdir(proc)) {
    const char* pid = e->d_name;
    if (!std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    if (std::chrono::steady_clock::now() >= deadline) {
      *why = "the process list took longer than " + std::to_string(kProbeSeconds) + " seconds";
      answer = ProbeAnswer::kFailed;
      break;
    }
    const std::string base = std::string("/proc/") + pid;
    if (!ReadProcFile(base + "/cmdline", kMaxProbeCmdlineBytes, &args) || args.empty()) continue;
    ShowAsPs(&args);
    std::string line;
    switch (probe) {
      case Probe::kOhasd:
        if (Contains(args, kOhasdBin)) line = std::string(pid) + " " + args;
        break;
      case Probe::kCrsd:
        if (Contains(args, "crsd") && Contains(args, "grid") && !Contains(args, kGrep)) {
          line = std::string(pid) + " " + args;
        }
        break;
      case Probe::kPmon:
        if (Contains(args, "pmon") && !Contains(args, kGrep)) line = std::string(pid) + " " + args;
        break;
      case Probe::kDatabases:
      case Probe::kAsm: {
        const std::string_view name = FirstWord(args);
        const bool databases = probe == Probe::kDatabases;
        if (!(databases ? IsDatabaseMonitorName(name) : IsAsmMonitorName(name))) break;
        // Only now the environment, and of it only the two values.
        if (!ReadProcFile(base + "/environ", kMaxProbeEnvironBytes, &env_text)) env_text.clear();
        ShowAsPs(&env_text);
        line = std::string(pid) + " " + ValueOf(kOracleSid, false, {&args, &env_text}) + " " +
               ValueOf(kOracleHome, databases, {&args, &env_text});
        break;
      }
    }
    if (line.empty()) continue;
    // Past the line cap a parser skips the line whatever its length.
    if (line.size() > kMaxToolLineBytes + 1) line.resize(kMaxToolLineBytes + 1);
    if (output->size() + line.size() + 1 > platform::kMaxRunOutputBytes) {
      *why = "the process list printed more than " +
             std::to_string(platform::kMaxRunOutputBytes) + " bytes";
      answer = ProbeAnswer::kFailed;
      break;
    }
    *output += line;
    *output += '\n';
  }
  ::closedir(proc);
  if (answer == ProbeAnswer::kFailed) output->clear();
  return answer;
}

}  // namespace oracle
