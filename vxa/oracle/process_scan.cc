// The Oracle agent's process probes, read from /proc under per-process caps.
#include "vxa/oracle/process_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <map>
#include <string_view>

#include "platform/common.h"
#include "utils/identity.h"
#include "utils/log.h"
#include "utils/stringutils.h"
#include "vxa/oracle/call_bounds.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/oracle_trust.h"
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

std::atomic<size_t> g_output_bound{0};
std::atomic<size_t> g_other_users_lines{0};
static_assert(2 * kMaxOtherUsersLines == kMaxToolLinesRead,
              "other users' lines take half of what a parser reads");

// The process's owner for a log line, "an unknown user" when it is gone.
std::string OwnerText(const ProcessVerdict& verdict) {
  return verdict.owner_known ? utils::UserName(verdict.owner) : "an unknown user";
}

// What a probe does with one process: a line to keep, or nothing.
struct Seen {
  std::string line;
  ProcessVerdict verdict;  // of a line kept: the process's
};

class Scan {
 public:
  explicit Scan(Probe probe) : probe_(probe) {}

  // The line of the process pid with command line args (as ps shows it)
  // and /proc directory base, or none when it does not count (then logged).
  Seen Look(const char* pid, const std::string& args, const std::string& base) {
    Seen seen;
    switch (probe_) {
      case Probe::kPmon:
        if (Contains(args, "pmon") && !Contains(args, kGrep)) {
          seen.line = std::string(pid) + " " + args;
        }
        break;
      case Probe::kOhasd:
        if (Contains(args, kOhasdBin)) Daemon(pid, args, kOhasdBin, &seen);
        break;
      case Probe::kCrsd:
        if (Contains(args, "crsd") && Contains(args, "grid") && !Contains(args, kGrep)) {
          Daemon(pid, args, kCrsdBin, &seen);
        }
        break;
      case Probe::kDatabases:
      case Probe::kAsm:
        Monitor(pid, args, base, &seen);
        break;
    }
    return seen;
  }

 private:
  // An ohasd.bin or crsd.bin: its command a path ending in the daemon's
  // name, that file run as root.
  void Daemon(const char* pid, const std::string& args, const char* daemon, Seen* seen) {
    const std::string program(FirstWord(args));
    const std::string line = std::string(pid) + " " + args;
    if (!EndsWith(program, std::string("/") + daemon)) {
      if (probe_ == Probe::kOhasd && (program == kGrep || program == kSh)) return;
      not_paths_.Add([&] {
        const std::string owner = OwnerText(trust_.CheckProcess(Pid(pid), "", false));
        if (probe_ == Probe::kOhasd) {
          return "Skipping ps output line '" + Quoted(line) + "' with command '" +
                 Quoted(program) + "' that does not end with /" + kOhasdBin + " (process " +
                 Quoted(pid) + " owned by " + owner + ")";
        }
        return "Skipping process " + Quoted(pid) + " owned by " + owner + ": its command '" +
               Quoted(program) + "' is not a path ending in /" + kCrsdBin;
      });
      return;
    }
    if (!Counts(pid, program, true, daemon, &seen->verdict)) return;
    seen->line = line;
  }

  // A database or ASM monitor: its name, then only its home's program run
  // as that file's owner.
  void Monitor(const char* pid, const std::string& args, const std::string& base, Seen* seen) {
    const std::string_view name = FirstWord(args);
    const bool databases = probe_ == Probe::kDatabases;
    if (!(databases ? IsDatabaseMonitorName(name) : IsAsmMonitorName(name))) return;
    // Only now the environment, and of it only the two values.
    std::string env_text;
    if (!ReadProcFile(base + "/environ", kMaxProbeEnvironBytes, &env_text)) env_text.clear();
    ShowAsPs(&env_text);
    const std::string sid = ValueOf(kOracleSid, false, {&args, &env_text});
    const std::string home = ValueOf(kOracleHome, databases, {&args, &env_text});
    const char* what = databases ? "database monitor" : "ASM monitor";
    if (home.empty() || home == "0") {
      not_counting_.Add([&] {
        return std::string("Skipping ") + what + " process " + pid + " owned by " +
               OwnerText(trust_.CheckProcess(Pid(pid), "", false)) + ": it names no Oracle home";
      });
      return;
    }
    if (!Counts(pid, OracleProgramOf(home), false, what, &seen->verdict)) return;
    seen->line = std::string(pid) + " " + sid + " " + home;
  }

  bool Counts(const char* pid, const std::string& program, bool as_root, const char* what,
              ProcessVerdict* verdict) {
    *verdict = trust_.CheckProcess(Pid(pid), program, as_root);
    if (verdict->counts) return true;
    not_counting_.Add([&] {
      return std::string("Skipping ") + what + " process " + pid + " owned by " +
             OwnerText(*verdict) + ": " + utils::ShowControlBytes(verdict->reason);
    });
    return false;
  }

  static pid_t Pid(const char* text) {
    pid_t pid = 0;
    return ParsePid(text, &pid) ? pid : 0;
  }
  static bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }

  const Probe probe_;
  HostTrustImpl trust_;
  SkipLog not_counting_{google::GLOG_WARNING, kNamedProcesses};
  SkipLog not_paths_{google::GLOG_WARNING, kNamedProcesses};
};

}  // namespace

void SetProbeOutputBoundForTesting(size_t bytes) { g_output_bound = bytes; }
void SetProbeOtherUsersLinesForTesting(size_t lines) { g_other_users_lines = lines; }

ProbeAnswer AnswerProcessProbe(const std::string& command, std::string* output,
                               std::string* why) {
  Probe probe;
  if (!ProbeOf(command, &probe)) return ProbeAnswer::kNotAProbe;
  output->clear();
  OracleCall* const call = OracleCall::Current();
  // On the thread's processor clock, as the call's own work: another
  // user's load delays the scan but does not spend it.
  std::chrono::nanoseconds allowed = std::chrono::seconds(kProbeSeconds);
  if (call != nullptr) allowed = std::min(allowed, call->WorkLeft());
  const auto deadline = OracleCall::ThreadCpuTime() + allowed;
  const size_t set_bound = g_output_bound.load();
  const size_t bound = set_bound != 0 ? set_bound : platform::kMaxRunOutputBytes;
  const size_t set_lines = g_other_users_lines.load();
  const size_t others_lines_bound = set_lines != 0 ? set_lines : kMaxOtherUsersLines;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    *why = "cannot list /proc";
    return ProbeAnswer::kFailed;
  }
  // The thread's sysdba user is named as much as the users the call names.
  uid_t sysdba = 0;
  const bool sysdba_known = UidOfUser(ScopedTrustedUser::Current(), &sysdba);
  std::string args;
  ProbeAnswer answer = ProbeAnswer::kAnswered;
  // Lines of other users' processes: their bytes and count, and those
  // passed over.
  size_t others_bytes = 0;
  size_t others_lines = 0;
  size_t others_skipped = 0;
  // Whether owner's lines count first: root's, the sysdba user's, the
  // users the call names and those tied to it (OracleCall::Memo::tie).
  std::map<uid_t, bool> tied;
  const auto named_owner = [&](uid_t owner) {
    if (probe == Probe::kPmon || call == nullptr || owner == 0) return true;
    if ((sysdba_known && owner == sysdba) || call->memo.named_users.count(owner) != 0) {
      return true;
    }
    if (!call->memo.tie) return false;
    auto found = tied.find(owner);
    if (found == tied.end()) found = tied.emplace(owner, call->memo.tie(owner)).first;
    return found->second;
  };
  // Once other users' lines have their share, a process of an owner that
  // does not count first is passed over on its /proc directory's owner.
  bool others_full = false;
  {
    Scan scan(probe);
    // The thread's processor clock is a system call: it is read once every
    // kClockEvery processes, the first included.
    constexpr size_t kClockEvery = 16;
    size_t visited = 0;
    while (struct dirent* e = ::readdir(proc)) {
      const char* pid = e->d_name;
      if (!std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
      if (visited++ % kClockEvery == 0 && OracleCall::ThreadCpuTime() >= deadline) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(allowed).count();
        *why = "the process list took longer than " + std::to_string(ms) + " ms";
        answer = ProbeAnswer::kFailed;
        break;
      }
      if (others_full) {
        struct stat st {};
        if (::fstatat(::dirfd(proc), pid, &st, 0) != 0) continue;
        if (!named_owner(st.st_uid)) {
          ++others_skipped;
          continue;
        }
      }
      const std::string base = std::string("/proc/") + pid;
      if (!ReadProcFile(base + "/cmdline", kMaxProbeCmdlineBytes, &args) || args.empty()) continue;
      ShowAsPs(&args);
      Seen seen = scan.Look(pid, args, base);
      std::string& line = seen.line;
      if (line.empty()) continue;
      // Past the line cap a parser skips the line whatever its length.
      if (line.size() > kMaxToolLineBytes + 1) line.resize(kMaxToolLineBytes + 1);
      const bool named = named_owner(seen.verdict.owner);
      if (!named && (others_bytes + line.size() + 1 > bound / 2 ||
                     others_lines >= others_lines_bound ||
                     output->size() + line.size() + 1 > bound)) {
        ++others_skipped;
        others_full = true;
        continue;
      }
      if (output->size() + line.size() + 1 > bound) {
        *why = "the process list printed more than " + std::to_string(bound) + " bytes";
        answer = ProbeAnswer::kFailed;
        break;
      }
      if (!named) {
        others_bytes += line.size() + 1;
        ++others_lines;
      }
      *output += line;
      *output += '\n';
      // One match is the whole answer.
      if (probe == Probe::kPmon) break;
    }
  }
  ::closedir(proc);
  if (others_skipped != 0) {
    CLOG(WARNING) << "Skipped " << others_skipped << " lines of other users' processes past the "
                  << bound / 2 << " bytes or " << others_lines_bound
                  << " lines they may take of the answer of " << Quoted(command);
  }
  if (answer == ProbeAnswer::kFailed) output->clear();
  return answer;
}

}  // namespace oracle
