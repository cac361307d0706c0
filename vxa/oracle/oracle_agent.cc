// Construction of the Oracle agent and its host checks.
#include "vxa/oracle/oracle_agent.h"

#include <fcntl.h>
#include <gflags/gflags.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "platform/common.h"
#include "utils/filesystem.h"
#include "utils/identity.h"
#include "utils/log.h"
#include "utils/stringutils.h"
#include "vxa/oracle/call_bounds.h"
#include "vxa/oracle/channel/query_names.h"
#include "vxa/oracle/tool_lines.h"

DEFINE_int32(oracle_query_exec_timeout, 60, "Timeout in seconds for querying the database.");
DEFINE_int32(oracle_call_work_seconds, 10,
             "Seconds of processor time host_agent's thread may spend on one Oracle call "
             "(process probes, home checks, reading children's output and results, writing "
             "logs); waiting on its statements and tools is not counted. At least 1.");
DEFINE_int32(oracle_call_statement_seconds, 3600,
             "Seconds one Oracle call may wait on its statements and tools in all; each keeps "
             "its own timeout within it, and a timeout the request asks for is kept. At least "
             "1.");

namespace oracle {
namespace {

// 1 << 20 is 1048576 bytes. ReadOratabHomes reads at most this much from the start of the file,
// and a longer oratab is cut there without an error.
constexpr int64_t kMaxOratabBytes = 1 << 20;
// The homes of oratab looked at for install groups.
constexpr size_t kMaxOratabHomesLooked = 256;

// The file system calls here return negative errno values, as the comparisons with -ENOENT show,
// so only a code below zero is logged with its errno. The code goes into the returned status
// whatever its sign.
utils::Status ErrnoFailure(int code, const std::string& message) {
  if (code < 0) {
    CPLOGE(ERROR, code) << message;
  } else {
    CLOG(ERROR) << message;
  }
  return utils::Status::FromErrnoExcepshun(code, message);
}

// The message carries the command line only, neither the exit code nor the output. That lets it
// serve both a tool that exits with an error and one that printed no matching line.
utils::Status ToolFailure(const std::vector<std::string>& argv) {
  const std::string message = "Failed to execute " + platform::ArgvToString(argv);
  CLOG(ERROR) << message;
  return utils::Status::FromGenericExcepshun(message);
}

// BuildSrvctlEnvCmd and GetSrvctlEnv both start from this list, so the command shown and the
// command run cannot drift apart. Each argument is an element of its own, so a blank in the
// database name does not split it.
std::vector<std::string> SrvctlEnvArgv(const std::string& oracle_home,
                                       const std::string& db_unique_name, const std::string& key) {
  return HomeToolArgv(oracle_home, kSrvctl,
                      {"getenv", "database", "-d", db_unique_name, "-t", key});
}

}  // namespace

// *uid is written only when true is returned. False covers an empty name, an unknown user and a
// failed lookup, including a record that does not fit the 16384 byte buffer. The _r form is used
// because getpwnam keeps its result in storage shared by the whole process.
bool UidOfUser(const std::string& user, uid_t* uid) {
  if (user.empty()) return false;
  std::vector<char> buffer(16384);
  struct passwd record;
  struct passwd* found = nullptr;
  // An unknown user is no error to getpwnam_r: it returns 0 and leaves the result null, so both
  // tests are needed.
  if (getpwnam_r(user.c_str(), &record, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  *uid = found->pw_uid;
  return true;
}

std::vector<std::string> HomeToolArgv(const std::string& home, const std::string& tool,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> argv = {HomeToolPath(home, tool)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Splits on blanks and tabs and stops after max_words, so a long command line is not cut up to its
// end. With a limit of 2, "  412 /u01/bin/x -a" gives "412" and "/u01/bin/x". The words are views
// into text and must not outlive it.
std::vector<std::string_view> ProbeWords(std::string_view text, size_t max_words) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (words.size() < max_words) {
    const size_t begin = text.find_first_not_of(" \t", at);
    if (begin == std::string_view::npos) break;
    // For a word that runs to the end of the text find_first_of returns npos; the minimum turns
    // that into the text's length, which keeps both the substr count and the next search position
    // right.
    const size_t end = std::min(text.find_first_of(" \t", begin), text.size());
    words.push_back(text.substr(begin, end - begin));
    at = end;
  }
  return words;
}

// "/a/b/c" gives "/a/b", and a path without a slash stands for itself. The set drops repeated
// directories and returns them sorted rather than in input order.
std::set<std::string> GetParentDirectories(const std::vector<std::string>& paths) {
  std::set<std::string> directories;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    const size_t slash = path.rfind('/');
    directories.insert(slash == std::string::npos ? path : path.substr(0, slash));
  }
  return directories;
}

// This form builds its own user management on top of UserMgmtImpl. The other constructor takes one
// from the caller, which is the way to put a different implementation behind RunProbe and RunTool.
OracleAgent::OracleAgent(std::shared_ptr<::filesystem::FileSystemInterface> file_system)
    : file_system_(std::move(file_system)),
      user_mgmt_(
          std::make_shared<OracleUserMgmtImpl>(std::make_shared<user_mgmt::UserMgmtImpl>())) {}

OracleAgent::OracleAgent(std::shared_ptr<::filesystem::FileSystemInterface> file_system,
                         std::shared_ptr<OracleUserMgmtInterface> user_mgmt)
    : file_system_(std::move(file_system)), user_mgmt_(std::move(user_mgmt)) {}

// Fixes the order of release whatever the order the members are declared in: user management
// first, then the file system. Both are shared pointers, so this drops the agent's references and
// ends the objects only if nobody else holds them.
OracleAgent::~OracleAgent() {
  user_mgmt_.reset();
  file_system_.reset();
}

// The timestamp is what tells apart two names made from the same prefix and id.
std::string OracleAgent::GetSharedMemoryNameUnique(const std::string& prefix,
                                                   const std::string& id) {
  return MakeSharedMemoryName(prefix, id, UniqueNameTimestamp());
}

// Runs one command within the bounds of the current call. The call's own failure takes precedence
// over the command's status, so outputs may hold text even when an error is returned; callers test
// the status first.
utils::Status OracleAgent::RunProbe(const std::string& oracle_home, const std::string& command,
                                    std::vector<std::string>* outputs) {
  const ScopedOracleCall call;
  // A call that has already failed starts no further command.
  if (!call->ok()) return call->status();
  const utils::Status status = user_mgmt_->ExecuteOracleCommands(oracle_home, {command}, outputs);
  // Checked after the command whether it succeeded or not, since the time spent on it may have
  // used up what the call is allowed.
  const utils::Status work = call->CheckWork();
  return work.ok() ? status : work;
}

// An OK status says only that the tool ran. Its exit code and output are in run, and a caller to
// whom the exit code matters has to test it, as RunToolChecked does.
utils::Status OracleAgent::RunTool(const std::string& oracle_home,
                                   const std::vector<std::string>& argv, ToolRun* run) {
  return user_mgmt_->RunOracleTool(argv, oracle_home, run);
}

// The pattern is a plain substring, not a regular expression, and lines are kept in the order
// printed. The tool's exit code is not looked at; what counts is whether a line matched. *matching
// is replaced only on success.
utils::Status OracleAgent::RunToolGrep(const std::string& oracle_home,
                                       const std::vector<std::string>& argv,
                                       const std::string& pattern,
                                       std::vector<std::string>* matching) {
  ToolRun run;
  // A tool that could not run has said so already.
  const utils::Status ran = RunTool(oracle_home, argv, &run);
  if (!ran.ok()) return ran;
  std::vector<std::string> found;
  ToolLines lines(run.output, platform::ArgvToString(argv));
  while (lines.Next()) {
    if (lines.line().find(pattern) == std::string::npos) continue;
    // Asked before the line is stored, so a refused line is never added. The loop then ends and
    // Finish decides the status.
    if (!lines.Keep()) break;
    found.push_back(lines.line());
  }
  const utils::Status read = lines.Finish();
  if (!read.ok()) return read;
  // As with grep, no match is a failure, so a caller that gets OK has at least one line.
  if (found.empty()) return ToolFailure(argv);
  *matching = std::move(found);
  return utils::Status::OK();
}

// The strict counterpart of RunToolGrep: a nonzero exit code is a failure. The output is trimmed
// at both ends only, so line breaks inside it stay, and it may be empty with an OK status. *output
// is not touched on failure.
utils::Status OracleAgent::RunToolChecked(const std::string& oracle_home,
                                          const std::vector<std::string>& argv,
                                          std::string* output) {
  ToolRun run;
  const utils::Status status = RunTool(oracle_home, argv, &run);
  if (!status.ok()) return status;
  if (run.exit_code != 0) return ToolFailure(argv);
  // In place: the output may be as large as a run may print.
  boost::algorithm::trim(run.output);
  *output = std::move(run.output);
  return utils::Status::OK();
}

// home is where srvctl is taken from, oracle_home_env the home handed to RunTool; the two differ
// for the Grid home, which is run with an empty one. OK with an empty name means no name was
// found, and GetClusterDetail then tries the next home. The exit code is not looked at.
utils::Status OracleAgent::ScanNameFrom(const std::string& home,
                                        const std::string& oracle_home_env,
                                        std::string* scan_name) {
  scan_name->clear();
  // srvctl config scan | grep 'SCAN name' | cut -f 2 -d ':' | cut -f 1 -d ','
  const std::vector<std::string> argv = HomeToolArgv(home, kSrvctl, {"config", "scan"});
  ToolRun run;
  // A srvctl that cannot run gives no name.
  if (!RunTool(oracle_home_env, argv, &run).ok()) return utils::Status::OK();
  std::string names;
  ToolLines lines(run.output, platform::ArgvToString(argv));
  while (lines.Next()) {
    const std::string& line = lines.line();
    if (line.find(kScanNameLine) == std::string::npos) continue;
    if (!lines.Keep()) break;
    // cut prints a line without the delimiter whole.
    std::string field = line;
    const size_t colon = field.find(':');
    if (colon != std::string::npos) {
      // "SCAN name: rac-scan, Network: 1" becomes " rac-scan, Network" here and " rac-scan" after
      // the cut at the comma below. Without a second colon the find gives npos, the count stays
      // larger than the rest of the line, and substr takes everything to the end.
      field = field.substr(colon + 1, field.find(':', colon + 1) - colon - 1);
    }
    // Several SCAN lines give one string with a line for each of them.
    if (!names.empty()) names += '\n';
    names += field.substr(0, field.find(','));
  }
  const utils::Status read = lines.Finish();
  if (!read.ok()) return read;
  boost::algorithm::trim(names);
  *scan_name = std::move(names);
  return utils::Status::OK();
}

// Tells whether a process found by a probe may be taken as evidence, and logs the reason if not.
// out may be null. It is filled for a refused process too, but left alone when pid_text is not a
// process id, so callers go by the return value.
bool OracleAgent::ProcessCounts(const std::string& pid_text, const std::string& program,
                                bool as_root, const std::string& what, SkipLog* skipped,
                                ProcessVerdict* out) {
  pid_t pid = 0;
  if (!ParsePid(pid_text, &pid)) {
    skipped->Add([&] {
      return "Skipping " + what + " process " + Quoted(pid_text) +
             " owned by an unknown user: not a process id";
    });
    return false;
  }
  const ProcessVerdict verdict = trust_->CheckProcess(pid, program, as_root);
  if (out != nullptr) *out = verdict;
  if (verdict.counts) return true;
  skipped->Add([&] {
    return "Skipping " + what + " process " + std::to_string(pid) + " owned by " +
           (verdict.owner_known ? utils::UserName(verdict.owner) : "an unknown user") + ": " +
           utils::ShowControlBytes(verdict.reason);
  });
  return false;
}

// Only for log text. CheckProcess is asked with no program because just the owner is wanted;
// whether the process counts is ignored.
std::string OracleAgent::ProcessOwnerText(const std::string& pid_text) {
  pid_t pid = 0;
  if (!ParsePid(pid_text, &pid)) return "an unknown user";
  const ProcessVerdict verdict = trust_->CheckProcess(pid, "", false);
  return verdict.owner_known ? utils::UserName(verdict.owner) : "an unknown user";
}

// Reads oratab at most once per call, so the checks of one call work from the same list. The
// status is remembered with the list: a failed read is reported again on later asks, not retried.
utils::Status OracleAgent::OratabHomesOfCall(std::vector<std::string>* homes) {
  const ScopedOracleCall call;
  OracleCall::Memo& memo = call->memo;
  if (!memo.oratab_read) {
    memo.oratab_read = true;
    memo.oratab_status = ReadOratabHomes(&memo.oratab_homes);
  }
  *homes = memo.oratab_homes;
  return memo.oratab_status;
}

// Both sides are normalized, so two spellings of one path match. An oratab that cannot be read
// counts as not naming the home, while CheckIfKnownOracleHome returns that error to its caller.
bool OracleAgent::OratabNames(const std::string& home) {
  std::vector<std::string> homes;
  if (!OratabHomesOfCall(&homes).ok()) return false;
  const std::string wanted = utils::filesystem::NormalizePath(home);
  for (const std::string& entry : homes) {
    if (utils::filesystem::NormalizePath(entry) == wanted) return true;
  }
  return false;
}

// An entry in oratab is worth something only if nobody but the expected owners can write the file.
// Those are root and the owner of the home in question, plus the Grid owner if the caller allows
// it. The Grid owner is asked last because finding it may mean searching for the Grid home.
bool OracleAgent::OratabVouchesFor(uid_t owner, bool ask_grid_owner) {
  std::vector<uid_t> owners = {0};
  if (owner != 0) owners.push_back(owner);
  std::string why;
  if (trust_->CheckWritableOnlyByOwners(kOratabFilePath, owners, &why) == 0) return true;
  uid_t grid = 0;
  if (ask_grid_owner && GridOwner(&grid) &&
      std::find(owners.begin(), owners.end(), grid) == owners.end()) {
    owners.push_back(grid);
    if (trust_->CheckWritableOnlyByOwners(kOratabFilePath, owners, &why) == 0) return true;
  }
  CLOG(WARNING) << "Not trusting Oracle homes named by " << kOratabFilePath << ": " << why;
  return false;
}

// Takes the owner of the program in the Grid home that ohasd points to. The answer is looked up
// once per call, and a negative one is remembered as well. *uid is written either way and has a
// meaning only when true is returned.
bool OracleAgent::GridOwner(uid_t* uid) {
  const ScopedOracleCall call;
  OracleCall::Memo& memo = call->memo;
  if (!memo.grid_asked) {
    memo.grid_asked = true;
    std::string grid_home;
    std::string why;
    bool program_known = false;
    uid_t owner = 0;
    // CheckHome can pass without having learned the program's owner. Without the test of
    // program_known, owner could still be the 0 it starts with, and root would be taken for the
    // Grid owner.
    if (GetGridHomeFromOhasd(&grid_home).ok() && !grid_home.empty() &&
        trust_->CheckHome(grid_home, &program_known, &owner, &why) == 0 && program_known) {
      memo.grid_known = true;
      memo.grid_owner = owner;
      // Its processes are the call's as much as the named users'.
      memo.named_users.insert(owner);
    }
  }
  *uid = memo.grid_owner;
  return memo.grid_known;
}

// The groups whose members count as tied to the helper user or the sysdba user. The part taken
// from oratab is worked out once per call for each pair of users. The part taken from the monitors
// is added on every ask, because more of them may have been counted since.
std::set<gid_t> OracleAgent::InstallGroups(const std::string& helper_user) {
  const ScopedOracleCall call;
  OracleCall::Memo& memo = call->memo;
  const std::string& sysdba_user = ScopedTrustedUser::Current();
  std::vector<uid_t> owners;
  for (const std::string& user : {helper_user, sysdba_user}) {
    uid_t uid = 0;
    // Names that do not resolve are dropped, and so is root: a home owned by uid 0 brings in no
    // group on that ground.
    if (UidOfUser(user, &uid) && uid != 0) owners.push_back(uid);
  }
  const auto key = std::make_pair(helper_user, sysdba_user);
  auto found = memo.install_groups.find(key);
  if (found == memo.install_groups.end()) {
    // The bin/oracle of the homes oratab names, the first of them only.
    std::set<gid_t> groups;
    std::vector<std::string> homes;
    // With no user to tie a home to, oratab is not read at all. The empty set is remembered like
    // any other result, as it is when oratab cannot be read.
    if (!owners.empty() && OratabHomesOfCall(&homes).ok()) {
      std::set<std::string> looked;
      for (const std::string& home : homes) {
        // Counts distinct homes, not lines. The test comes before the insert, so the 256th home is
        // still looked at and the loop ends before the 257th.
        if (looked.size() == kMaxOratabHomesLooked) break;
        if (!looked.insert(utils::filesystem::NormalizePath(home)).second) continue;
        uid_t owner = 0;
        gid_t group = 0;
        // A home whose program cannot be checked adds no group and does not stop the search.
        if (trust_->ProgramOfHome(home, &owner, &group) != 0) continue;
        // A home of one of the users, or one whose program's group one of
        // them is a member of (a DBA account in the home's group).
        bool tied = std::find(owners.begin(), owners.end(), owner) != owners.end();
        // Stops at the first user with a tie. Membership answers are kept by uid and group in the
        // table TiedToCall uses too, so a pair is looked up once per call.
        for (size_t i = 0; !tied && i < owners.size(); ++i) {
          const auto member_key = std::make_pair(owners[i], group);
          auto member = memo.members.find(member_key);
          if (member == memo.members.end()) {
            member =
                memo.members.emplace(member_key, trust_->InstallGroupMember(owners[i], group))
                    .first;
          }
          tied = member->second;
        }
        if (tied) groups.insert(group);
      }
    }
    found = memo.install_groups.emplace(key, std::move(groups)).first;
  }
  // A copy, so that the monitors' groups added below do not end up in the remembered set.
  std::set<gid_t> groups = found->second;
  // And those of the monitors the call counted so far.
  for (const auto& [owner, group] : memo.monitor_programs) {
    if (std::find(owners.begin(), owners.end(), owner) != owners.end()) groups.insert(group);
  }
  return groups;
}

// Compares uids, not names, so two account names with one uid are the same user. An empty helper
// or sysdba name matches nobody, since UidOfUser refuses it. The Grid owner comes last, as the
// costliest to find.
bool OracleAgent::IsCallUser(uid_t uid, const std::string& helper_user, bool ask_grid_owner) {
  for (const std::string& user : {helper_user, ScopedTrustedUser::Current()}) {
    uid_t named = 0;
    if (UidOfUser(user, &named) && named == uid) return true;
  }
  uid_t grid = 0;
  return ask_grid_owner && GridOwner(&grid) && grid == uid;
}

// Wider than IsCallUser: root and members of an install group pass as well. If the helper user
// owns a home in oratab whose program has group 600, an account with uid 1002 that is a member of
// group 600 is tied, though nobody named it.
bool OracleAgent::TiedToCall(uid_t uid, const std::string& helper_user, bool ask_grid_owner) {
  const ScopedOracleCall call;
  if (uid == 0 || IsCallUser(uid, helper_user, ask_grid_owner)) return true;
  for (const gid_t group : InstallGroups(helper_user)) {
    const auto key = std::make_pair(uid, group);
    auto member = call->memo.members.find(key);
    if (member == call->memo.members.end()) {
      member = call->memo.members.emplace(key, trust_->InstallGroupMember(uid, group)).first;
    }
    if (member->second) return true;
  }
  return false;
}

// Builds the text only; the decision has been made by DecideHome. named_untied selects between an
// oratab that names the home but has no say over this owner and one that does not name it.
std::string OracleAgent::RefusalOf(const std::string& oracle_home, uid_t owner, bool owner_known,
                                   const std::string& helper_user, bool ask_grid_owner,
                                   bool named_untied) {
  const std::string oratab =
      named_untied ? std::string(kOratabFilePath) +
                         " vouches only for homes of root, those users and members of their "
                         "install groups"
                   : std::string(kOratabFilePath) + " does not name the home";
  if (!owner_known) return OracleProgramOf(oracle_home) + " cannot be checked and " + oratab;
  std::vector<std::string> asked;
  if (!helper_user.empty()) asked.push_back("the helper user '" + helper_user + "'");
  const std::string& sysdba_user = ScopedTrustedUser::Current();
  // One account in both roles is listed once, as the helper user.
  if (!sysdba_user.empty() && sysdba_user != helper_user) {
    asked.push_back("the sysdba user '" + sysdba_user + "'");
  }
  if (ask_grid_owner) asked.push_back("the Grid owner");
  std::string who;
  for (size_t i = 0; i < asked.size(); ++i) {
    // Three entries read ", not A, B or C", two read ", not A or B", and a single one ", not A".
    // With nobody to list, the sentence goes on straight after the owner's name.
    who += (i == 0 ? ", not " : i + 1 == asked.size() ? " or " : ", ") + asked[i];
  }
  return OracleProgramOf(oracle_home) + " belongs to " + utils::UserName(owner) + who + ", and " +
         oratab;
}

// An empty result accepts the home; any other text is the reason against it. A program_owner the
// caller already knows can only refuse early and spare the walk through the home. It never accepts
// one: what follows relies on the owner CheckHome finds.
std::string OracleAgent::DecideHome(const std::string& oracle_home, const std::string& helper_user,
                                    bool ask_grid_owner, std::optional<uid_t> program_owner) {
  // A home of a user with no tie: nothing of it is walked.
  if (program_owner.has_value() && !TiedToCall(*program_owner, helper_user, ask_grid_owner)) {
    return RefusalOf(oracle_home, *program_owner, true, helper_user, ask_grid_owner,
                     OratabNames(oracle_home));
  }
  bool owner_known = false;
  uid_t owner = 0;
  std::string why;
  if (trust_->CheckHome(oracle_home, &owner_known, &owner, &why) != 0) return why;
  // A home whose program belongs to one of the call's users passes without oratab.
  if (owner_known && IsCallUser(owner, helper_user, ask_grid_owner)) return "";
  const bool named = OratabNames(oracle_home);
  // oratab vouches only for a home of a user tied to the call.
  const bool untied = named && !TiedToCall(owner, helper_user, ask_grid_owner);
  // The only way in for a home whose program owner is not known or is not one of the call's users.
  // It has to be named by oratab, its owner tied to the call, and the file itself pass
  // OratabVouchesFor.
  if (named && !untied && OratabVouchesFor(owner, ask_grid_owner)) return "";
  return RefusalOf(oracle_home, owner, owner_known, helper_user, ask_grid_owner, untied);
}

// Remembers DecideHome's answer for the rest of the call, refusals and acceptances alike.
// program_owner is not part of the key, so the first decision stands for later asks about the same
// home and users. An empty home is not refused.
std::string OracleAgent::HelperHomeRefusal(const std::string& oracle_home,
                                           const std::string& helper_user, bool ask_grid_owner,
                                           std::optional<uid_t> program_owner) {
  if (oracle_home.empty()) return "";
  const ScopedOracleCall call;
  // Spellings of one path are one home.
  std::string key = utils::filesystem::NormalizePath(oracle_home);
  for (const std::string& part : {helper_user, ScopedTrustedUser::Current()}) {
    // The zero byte keeps the parts apart, as neither a path nor a user name can contain one.
    // Without it, helper "ab" with sysdba user "c" would share a key with "a" and "bc".
    key += '\0';
    key += part;
  }
  // Part of the key because a home of the Grid owner may pass when that owner is asked for and be
  // refused when not.
  key += ask_grid_owner ? "\1" : "\2";
  const auto found = call->memo.refusals.find(key);
  if (found != call->memo.refusals.end()) return found->second;
  std::string why = DecideHome(oracle_home, helper_user, ask_grid_owner, program_owner);
  call->memo.refusals.emplace(std::move(key), why);
  // A check past the call's own work fails the call (callers look).
  static_cast<void>(call->CheckWork());
  return why;
}

utils::Status OracleAgent::CheckHelperHome(const std::string& oracle_home,
                                           const std::string& helper_user) {
  const ScopedOracleCall call;
  const std::string why = HelperHomeRefusal(oracle_home, helper_user);
  // Tested before the reason: once the call itself has failed, its status is the answer, not a
  // verdict on the home.
  if (!call->ok()) return call->status();
  if (why.empty()) return utils::Status::OK();
  const std::string message =
      "Oracle home " + oracle_home + " cannot be given to the statement helper: " + why;
  CLOG(ERROR) << message;
  return utils::Status::FromGenericExcepshun(message);
}

// A missing oratab is an answer, not an error; any other stat failure is returned and leaves
// *present unset. Something at that path that is not a regular file counts as absent, in line with
// ReadOratabHomes, which reads nothing from it.
utils::Status OracleAgent::CheckIfOratabPresent(bool* present) {
  struct stat st;
  const int r = file_system_->Stat(kOratabFilePath, &st);
  if (r == -ENOENT) {
    *present = false;
    return utils::Status::OK();
  }
  if (r != 0) {
    return ErrnoFailure(
        r, std::string("Failed to stat oratab file ") + kOratabFilePath + " on this host");
  }
  *present = S_ISREG(st.st_mode);
  return utils::Status::OK();
}

// Any text from the probe counts as a running database. The processes are not checked one by one
// here, unlike the crsd.bin ones in CheckIfRacHostUsingCommand.
utils::Status OracleAgent::CheckIfDatabasesRunning(bool* running) {
  std::vector<std::string> outputs;
  const utils::Status status = RunProbe("", kGrepPmonCmd, &outputs);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to check for running databases on this host";
    return status;
  }
  *running = !outputs.empty() && !outputs[0].empty();
  return utils::Status::OK();
}

// Either sign is enough, but both checks have to succeed: a failed process probe fails this method
// even where oratab is present. *installed is written only on success.
utils::Status OracleAgent::CheckIfOracleInstalledOnHost(bool* installed) {
  bool oratab = false;
  utils::Status status = CheckIfOratabPresent(&oratab);
  if (!status.ok()) return status;
  bool running = false;
  status = CheckIfDatabasesRunning(&running);
  if (!status.ok()) return status;
  *installed = oratab || running;
  return utils::Status::OK();
}

// A missing path and a path that is not a directory both give OK with false. Other stat errors,
// such as a denied search permission, are failures, because they leave the question open.
utils::Status OracleAgent::CheckIfDirectoryExists(const std::string& path, bool* exists) {
  *exists = false;
  struct stat st;
  const int r = file_system_->Stat(path, &st);
  if (r == -ENOENT) {
    CLOG(INFO) << "Path " << path << " does not exist";
    return utils::Status::OK();
  }
  if (r != 0) return ErrnoFailure(r, "Failed to stat path " + path);
  if (S_ISDIR(st.st_mode)) {
    *exists = true;
  } else {
    CLOG(INFO) << "Path " << path << " is not a directory";
  }
  return utils::Status::OK();
}

// Without a Grid home the host is taken as not part of a cluster and nothing is run. Otherwise one
// process that passes both the path test and ProcessCounts is enough, and later lines cannot undo
// it. *is_rac may already be true when reading the output fails, so the status comes first.
utils::Status OracleAgent::CheckIfRacHostUsingCommand(const std::string& grid_home, bool* is_rac) {
  *is_rac = false;
  if (grid_home.empty()) return utils::Status::OK();
  std::vector<std::string> outputs;
  const utils::Status status = RunProbe("", kCheckRacHostCmd, &outputs);
  if (!status.ok()) return status;
  if (outputs.size() != 1) return utils::Status::OK();
  // Only a crsd.bin that runs the file its command line names, as root.
  SkipLog not_paths(google::GLOG_WARNING);
  SkipLog processes(google::GLOG_WARNING, kNamedProcesses);
  ToolLines lines(outputs[0], kCheckRacHostCmd);
  while (lines.Next()) {
    // Two words are enough: "2101 /u01/grid/bin/crsd.bin reboot" gives the process id and the
    // program, and the arguments are not needed. A line with fewer words leaves the program empty,
    // which fails the suffix test below.
    const std::vector<std::string_view> words = ProbeWords(lines.line(), 2);
    const std::string pid(words.empty() ? "" : words[0]);
    const std::string program(words.size() > 1 ? words[1] : "");
    if (!boost::algorithm::ends_with(program, std::string("/") + kCrsdBin)) {
      not_paths.Add([&] {
        return "Skipping process " + Quoted(pid) + " owned by " + ProcessOwnerText(pid) +
               ": its command " + Quoted(program) + " is not a path ending in /" + kCrsdBin;
      });
      continue;
    }
    if (ProcessCounts(pid, program, true, kCrsdBin, &processes)) *is_rac = true;
  }
  return lines.Finish();
}

utils::Status OracleAgent::CheckIfRacOrStandaloneHost(const std::vector<DatabaseSummary>& databases,
                                                      const std::string& grid_home,
                                                      bool* has_standalone, bool* is_rac) {
  bool any_rac = false;
  bool any_non_rac = false;
  for (const DatabaseSummary& db : databases) {
    (db.is_rac ? any_rac : any_non_rac) = true;
  }
  bool command_verdict = false;
  // A RAC database settles the question, so the process probe is run only without one. A failing
  // probe can therefore fail this method only on hosts where no RAC database was found.
  if (!any_rac) {
    const utils::Status status = CheckIfRacHostUsingCommand(grid_home, &command_verdict);
    if (!status.ok()) return status;
  }
  *is_rac = any_rac || command_verdict;
  *has_standalone = !*is_rac || any_non_rac;
  CLOG(INFO) << (*has_standalone ? "This host is a standalone oracle host"
                                 : "This host is not a standalone oracle host");
  CLOG(INFO) << (*is_rac ? "This host is part of a RAC cluster"
                         : "This host is not part of a RAC cluster");
  return utils::Status::OK();
}

// False with OK covers an empty Grid home, an asmcmd that cannot run and a mode line without the
// word looked for. The exit code is not looked at either, as in the pipeline quoted below.
utils::Status OracleAgent::GetIsFlexAsm(const std::string& grid_home, bool* is_flex_asm) {
  *is_flex_asm = false;
  if (grid_home.empty()) return utils::Status::OK();
  // asmcmd showclustermode | grep enabled || true: a tool that cannot run
  // is no failure, an output past what is read is.
  const std::vector<std::string> argv = HomeToolArgv(grid_home, kAsmcmd, {"showclustermode"});
  const std::string command = platform::ArgvToString(argv);
  ToolRun run;
  std::string enabled;
  if (RunTool("", argv, &run).ok()) {
    // The first line that says so is the answer.
    ToolLines lines(run.output, command);
    // enabled is both the answer and the stop sign: the first matching line fills it and ends the
    // loop.
    while (enabled.empty() && lines.Next()) {
      if (lines.line().find(kFlexAsmEnabled) != std::string::npos) enabled = lines.line();
    }
    const utils::Status read = lines.Finish();
    if (!read.ok()) {
      CLOG(ERROR) << "Failed to check ASM cluster mode " << read.ToString();
      return read;
    }
  }
  CVLOG(2) << "Got command output '" << Quoted(enabled) << "' from command " << command;
  *is_flex_asm = !enabled.empty();
  return utils::Status::OK();
}

// Fills cluster step by step, so after a failure some of its fields are already set and it should
// be used only with an OK status. The SCAN name may stay empty, but the cluster name has to be
// obtained.
utils::Status OracleAgent::GetClusterDetail(const std::vector<DatabaseSummary>& databases,
                                            const std::string& grid_home,
                                            const std::string& grid_instance_sid,
                                            const std::string& node_name, int node_number,
                                            vxa::OracleCluster* cluster) {
  cluster->is_cluster = true;
  cluster->grid_home = grid_home;
  cluster->grid_instance_sid = grid_instance_sid;
  cluster->node_name = node_name;
  cluster->node_number = node_number;
  // Only the first RAC database is considered, as every path past the is_rac test leaves the loop.
  // Its home has to be known before srvctl is run from it.
  for (const DatabaseSummary& db : databases) {
    if (!db.is_rac) continue;
    bool known = false;
    utils::Status status = CheckIfKnownOracleHome(db.oracle_home, &known);
    if (!status.ok()) return status;
    if (!known) {
      CLOG(WARNING) << "Not asking srvctl of Oracle home " << db.oracle_home
                    << " for the SCAN name: not named by oratab or a running database";
      break;
    }
    status = ScanNameFrom(db.oracle_home, db.oracle_home, &cluster->scan_name);
    if (!status.ok()) return status;
    break;
  }
  utils::Status status;
  // Reached with an empty name if there is no RAC database, if its home is not known, or if its
  // srvctl printed no SCAN line or could not run.
  if (cluster->scan_name.empty()) {
    status = ScanNameFrom(grid_home, "", &cluster->scan_name);
    if (!status.ok()) return status;
  }
  const std::vector<std::string> cemutlo = HomeToolArgv(grid_home, kCemutlo, {"-n"});
  std::string name;
  // Unlike srvctl above, a cemutlo that cannot run or exits with an error fails the whole method.
  status = RunToolChecked("", cemutlo, &name);
  if (!status.ok()) return status;
  // A cluster name is one short word; the Grid owner's tool may print
  // anything.
  if (name.size() > kMaxToolLineBytes) {
    const std::string message = "The cluster name printed by " +
                                platform::ArgvToString(cemutlo) + " is longer than " +
                                std::to_string(kMaxToolLineBytes) + " bytes";
    CLOG(ERROR) << utils::ShowControlBytes(message);
    return utils::Status::FromGenericExcepshun(message);
  }
  cluster->name = std::move(name);
  bool flex = false;
  status = GetIsFlexAsm(grid_home, &flex);
  if (!status.ok()) return status;
  // In Thrift's generated C++ the setter of an optional field also marks it as present; a plain
  // assignment would leave it out when the struct is written.
  cluster->__set_is_flex_asm(flex);
  return utils::Status::OK();
}

// Gives the command as text. GetSrvctlEnv runs the argument list itself, not this string.
std::string OracleAgent::BuildSrvctlEnvCmd(const std::string& oracle_home,
                                           const std::string& db_unique_name,
                                           const std::string& key) {
  return platform::ArgvToString(SrvctlEnvArgv(oracle_home, db_unique_name, key));
}

// Appends the homes in file order and keeps repeated ones; callers compare or remove duplicates
// after normalizing. No oratab, or one that is not a regular file, is OK with nothing added.
utils::Status OracleAgent::ReadOratabHomes(std::vector<std::string>* homes) {
  struct stat st;
  int r = file_system_->Stat(kOratabFilePath, &st);
  if (r == -ENOENT) return utils::Status::OK();
  if (r != 0) {
    return ErrnoFailure(
        r, std::string("Failed to stat oratab file ") + kOratabFilePath + " on this host");
  }
  if (!S_ISREG(st.st_mode)) return utils::Status::OK();
  std::unique_ptr<::filesystem::FileInterface> file = file_system_->NewFileImpl(kOratabFilePath);
  int64_t size = 0;
  std::string text;
  r = file->Open(O_RDONLY | O_CLOEXEC);
  // Each step runs only if the one before returned 0, so r ends up with the first error. Close is
  // reached on every path.
  if (r == 0) r = file->GetSize(&size);
  if (r == 0) {
    text.resize(static_cast<size_t>(std::min<int64_t>(size, kMaxOratabBytes)));
    r = text.empty() ? 0 : file->Read(&text[0], text.size(), 0);
  }
  file->Close();
  if (r != 0) {
    return ErrnoFailure(r, std::string("Failed to read oratab file ") + kOratabFilePath);
  }
  // SID:HOME:FLAG lines; "#" opens a comment line.
  for (std::string line : utils::Split(text, '\n')) {
    boost::algorithm::trim(line);
    if (line.empty() || line[0] == '#') continue;
    // "ORCL:/u01/app/db_1:N" yields "/u01/app/db_1". The third field is not looked at, so a home
    // counts whatever its flag says.
    const std::vector<std::string> fields = utils::Split(line, ':');
    if (fields.size() < 2) continue;
    std::string home = fields[1];
    boost::algorithm::trim(home);
    if (!home.empty()) homes->push_back(home);
  }
  return utils::Status::OK();
}

// Asks oratab first and searches the running databases only if that does not name the home. An
// empty or relative path is not known, without an error. Known means only that this host names the
// path; who owns the home is a question for HelperHomeRefusal.
utils::Status OracleAgent::CheckIfKnownOracleHome(const std::string& oracle_home, bool* known) {
  *known = false;
  if (oracle_home.empty() || oracle_home[0] != '/') return utils::Status::OK();
  const std::string wanted = utils::filesystem::NormalizePath(oracle_home);
  const ScopedOracleCall call;
  std::vector<std::string> homes;
  utils::Status status = OratabHomesOfCall(&homes);
  if (!status.ok()) return status;
  for (const std::string& home : homes) {
    if (utils::filesystem::NormalizePath(home) == wanted) {
      *known = true;
      return utils::Status::OK();
    }
  }
  // A running database of the home is enough; nothing is kept.
  bool running = false;
  status = VisitDatabaseMonitors(
      [&](const Monitor& monitor) {
        // Assigned anew for each monitor, so the stop at the first match matters: going on would
        // let a monitor of another home overwrite true with false.
        running = utils::filesystem::NormalizePath(monitor.home) == wanted;
        return running ? MonitorStep::kStop : MonitorStep::kPass;
      },
      nullptr, std::chrono::nanoseconds(0));
  if (!status.ok()) return status;
  *known = running;
  return utils::Status::OK();
}

// OK with an empty value means srvctl gave no single answer: either no line matched or the
// matching lines disagree. The log tells which. An unknown home, a failed run and a nonzero exit
// code are errors.
utils::Status OracleAgent::GetSrvctlEnv(const std::string& oracle_home,
                                        const std::string& db_unique_name, const std::string& key,
                                        std::string* value) {
  value->clear();
  // srvctl is a program under the home: only a home this host names is run.
  bool known = false;
  utils::Status status = CheckIfKnownOracleHome(oracle_home, &known);
  if (!status.ok()) return status;
  if (!known) {
    const std::string message =
        "Oracle home " + oracle_home + " is not named by oratab or a running database";
    CLOG(ERROR) << message;
    return utils::Status::FromGenericExcepshun(message);
  }
  std::string output;
  const std::vector<std::string> argv = SrvctlEnvArgv(oracle_home, db_unique_name, key);
  status = RunToolChecked(oracle_home, argv, &output);
  if (!status.ok()) return status;
  CVLOG(2) << "Srvctl env command output is " << Quoted(output);
  // KEY=VALUE lines, one "=" in each; the distinct values.
  std::set<std::string> values;
  ToolLines lines(output, platform::ArgvToString(argv));
  while (lines.Next()) {
    const std::string& line = lines.line();
    if (!boost::algorithm::starts_with(line, key)) continue;
    const size_t equals = line.find('=');
    // With key TNS_ADMIN, nine characters long, "TNS_ADMIN=/u01/net" has its "=" at 9 and gives
    // "/u01/net". "TNS_ADMIN_X=/a" also starts with the key, but its "=" is at 11, so it is passed
    // over, as is "TNS_ADMIN=a=b" with its second "=".
    if (equals != key.size() || line.find('=', equals + 1) != std::string::npos) continue;
    std::string found = line.substr(equals + 1);
    // Tested before Keep, so a repeated value is not asked about again. Lines that agree thus
    // leave one entry and still give an answer below.
    if (values.count(found) != 0) continue;
    if (!lines.Keep()) break;
    values.insert(std::move(found));
  }
  status = lines.Finish();
  if (!status.ok()) return status;
  if (values.empty()) {
    CLOG(WARNING) << "No matching srvctl env values for key " << key;
  } else if (values.size() == 1) {
    *value = *values.begin();
  } else {
    CLOG(WARNING) << "Srvctl env key " << key << " has multiple matches: "
                  << QuotedJoin(values, ", ")
                  << ". Not returning any of them.";
  }
  return utils::Status::OK();
}

}  // namespace oracle
