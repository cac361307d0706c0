#include "vxa/backup_agent_common.h"
#include "vxa/backup_agent_utils.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "utils/exec_command.h"
#include "utils/filesystem.h"
#include "utils/log.h"
#include "utils/root_path.h"
#include "utils/scoped_profile_context.h"
#include "utils/status.h"
#include "utils/stringutils.h"
#include "utils/unique_fd.h"
#include "vxa/backup_agent_debug.h"
#include "vxa/backup_agent_utils_found.h"
#include "vxa/dependencies.h"

namespace vxa {
namespace BackupAgentCommon {
namespace {

constexpr unsigned kMappingFileMode = 0644;
constexpr unsigned kMainLogMode = 0644;
// Directories made for run logs; a user's own subdirectory is then narrowed.
constexpr mode_t kCreatedDirMode = 0755;
constexpr mode_t kUserLogDirMode = 0750;
constexpr mode_t kScriptLogsDirMode = 0755;
// Slack between the process start time, derived from /proc in clock ticks
// since boot, and the mapping file's modification time.
constexpr int64_t kStartTimeSlackNanos = 1000000000LL;

utils::filesystem::FileSystemInterface& Fs() { return *Dependencies::Get()->fs; }

// ---- Per-token serialisation ---------------------------------------------------

// One mutex per token in use; an entry lives while some call holds or waits
// for it. The mutex is held only for quick steps (the mapping's look-up,
// write and removal, a signal, a wait without blocking); a script's start
// runs without it, its token marked as starting meanwhile, so that the
// token's status and signal answer at once whatever the start waits for.
class TokenLocks {
  struct Entry {
    std::mutex mutex;
    int users = 0;
  };

 public:
  // The mark of a token whose script is being started, for its scope.
  class StartClaim {
   public:
    StartClaim(TokenLocks* owner, std::string token) : owner_(owner), token_(std::move(token)) {}
    ~StartClaim() {
      if (held_) owner_->EndStart(token_);
    }
    StartClaim(const StartClaim&) = delete;
    StartClaim& operator=(const StartClaim&) = delete;
    // False when another call is starting a script for the token.
    bool Take() { return held_ || (held_ = owner_->BeginStart(token_)); }

   private:
    TokenLocks* owner_;
    std::string token_;
    bool held_ = false;
  };

  // Holds the token's mutex for its scope.
  class Guard {
   public:
    Guard(TokenLocks* owner, std::string token) : owner_(owner), token_(std::move(token)) {
      entry_ = owner_->Acquire(token_);
      entry_->mutex.lock();
    }
    ~Guard() {
      entry_->mutex.unlock();
      owner_->Release(token_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    TokenLocks* owner_;
    std::string token_;
    std::shared_ptr<Entry> entry_;
  };

 private:
  std::shared_ptr<Entry> Acquire(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Entry>& entry = entries_[token];
    if (!entry) entry = std::make_shared<Entry>();
    ++entry->users;
    return entry;
  }

  void Release(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(token);
    if (it != entries_.end() && --it->second->users == 0) entries_.erase(it);
  }

  bool BeginStart(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    return starting_.insert(token).second;
  }

  void EndStart(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    starting_.erase(token);
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::set<std::string> starting_;
};

TokenLocks& Locks() {
  static TokenLocks* locks = new TokenLocks();
  return *locks;
}

// ---- Small helpers ----------------------------------------------------------------

void SetError(common::Status* status, const std::string& message) {
  CLOG(ERROR) << message;
  *status = utils::Status::FromGenericExcepshun(message).ToCommonStatus();
}

void SetOk(common::Status* status) { *status = utils::Status::OK().ToCommonStatus(); }

template <typename Request>
void LogIfVerbose(const Request& request) {
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
}

std::string MappingPath(const std::string& token, const BackupAgentScriptOptions& options) {
  return options.script_job_dir + "/" + token;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return Fs().Stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ModeToOctalString(mode_t mode) {
  std::ostringstream out;
  out << "0" << std::oct << mode;
  return out.str();
}

// Creates path and its missing parents; 0, or -1 (errno not kept).
int CreateDirectoryRecursively(const std::string& path) {
  if (IsDirectory(path)) return 0;
  const std::string parent = utils::filesystem::GetDirName(path);
  if (parent != path) {
    const int ret = CreateDirectoryRecursively(parent);
    if (ret != 0) return ret;
  }
  // Made relative to its walked parent: a user's directory on the way
  // (their own script-log subdirectory) cannot be swapped for a link meanwhile.
  return Fs().Mkdir(path, kCreatedDirMode) == 0 ? 0 : -1;
}

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  for (const std::string& part : utils::Split(path, '/')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// True when the subdirectory names the script_logs directory itself.
bool NamesNoSubdirectory(const std::string& subdir) {
  for (const std::string& part : Components(subdir)) {
    if (part != ".") return false;
  }
  return true;
}

// The user's uid and primary gid; false when there is no such user.
bool LookUpUser(const std::string& user, uid_t* uid, gid_t* gid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pwd;
  struct passwd* found = nullptr;
  while (true) {
    const int rc = ::getpwnam_r(user.c_str(), &pwd, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return false;
    *uid = pwd.pw_uid;
    *gid = pwd.pw_gid;
    return true;
  }
}

void ChangeMode(const std::string& path, mode_t mode) {
  if (Fs().Chmod(path, mode) == 0) {
    CLOG(INFO) << "Changed permissions for " << path << " to " << ModeToOctalString(mode);
  } else {
    CLOG(ERROR) << "Unable to change permissions for " << path << " to " << ModeToOctalString(mode)
                << ". errno-[" << errno << "]";
  }
}

// Hands the directory at path to the user with mode 0750, on the
// new-directory road of vxa/backup_agent_utils_found.h: made there (0700,
// opened by its name in the walked parent without following a link) and
// taken only when it is root's, 0700, empty and born during this call; one
// already there only when the rule of what root finds at a name lets root
// give it to the user (theirs already, or only root could have put it
// there). Anything else fails the call, naming the directory. The owner and
// mode go on the descriptor, so a link or directory swapped in meanwhile
// never receives them.
utils::Status HandDirectoryToUser(const std::string& path, uid_t uid, gid_t gid,
                                  const std::string& user) {
  const std::shared_ptr<::filesystem::PosixInterface> posix = Fs().GetPosix();
  const auto refused = [&](int err, const std::string& why) {
    const std::string message = "Not handing the script log directory " +
                                utils::ShowControlBytes(path) + " to " + user + ": " + why;
    CLOG(ERROR) << message;
    return utils::Status::FromErrnoExcepshun(err, message);
  };
  utils::WalkedParent parent;
  int r = parent.Resolve(path, posix);
  if (r != 0) return refused(r, utils::StrErrorR(-r));
  utils::UniqueFd dir;
  struct stat st;
  std::string why;
  r = MakeDirectoryAt(posix, parent, &dir, &st, &why);
  if (r == -EEXIST) {
    dir.reset(posix->openat(parent.dir(), parent.name().c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0));
    r = dir.get() < 0 || posix->fstat(dir.get(), &st) != 0 ? (errno > 0 ? -errno : -EIO) : 0;
    if (r != 0) return refused(r, utils::StrErrorR(-r));
    r = MayChangeFound(parent, dir.get(), st, utils::filesystem::StripTrailingSlashes(path),
                       FoundOwner::Of(uid), &why);
  }
  if (r != 0) return refused(r, why.empty() ? utils::StrErrorR(-r) : why);
  if (posix->fchown(dir.get(), uid, gid) == 0) {
    CLOG(INFO) << "Changed owner of " << path << " to " << user;
  } else {
    CLOG(ERROR) << "Unable to change owner of " << path << " to " << user << ". errno-[" << errno
                << "]";
  }
  if (posix->fchmod(dir.get(), kUserLogDirMode) == 0) {
    CLOG(INFO) << "Changed permissions for " << path << " to "
               << ModeToOctalString(kUserLogDirMode);
  } else {
    CLOG(ERROR) << "Unable to change permissions for " << path << " to "
                << ModeToOctalString(kUserLogDirMode) << ". errno-[" << errno << "]";
  }
  return utils::Status::OK();
}

int64_t ClockNanos(clockid_t clock) {
  struct timespec ts;
  ::clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

enum class ProcessCheck { kSame, kGone, kReused };

// True when pid is an unreaped child of this process (running or ended):
// its PID cannot have been reused, whatever the clocks say. The child is
// left as it is (WNOWAIT), so status still reaps it.
bool IsOurUnreapedChild(int32_t pid) {
  siginfo_t info;
  for (;;) {
    info.si_pid = 0;
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info,
                           WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT);
    if (r == 0) return true;
    if (errno != EINTR) return false;  // ECHILD: not our child
  }
}

// Whether pid names the process that was recorded at written_nanos (wall
// clock): it must exist and have started no later than that.
ProcessCheck CheckProcess(int32_t pid, int64_t written_nanos) {
  std::string stat;
  if (Fs().ReadSystemFileIntoString("/proc/" + std::to_string(pid) + "/stat", &stat) != 0) {
    return ProcessCheck::kGone;
  }
  // The command name is in parentheses and may hold any character; the
  // fields after it start with the state (field 3); the start time, in
  // clock ticks since boot, is field 22.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return ProcessCheck::kGone;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int index = 3; index <= 22 && (fields >> field); ++index) {
    if (index != 22) continue;
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    const unsigned long long ticks = std::strtoull(field.c_str(), nullptr, 10);
    const int64_t since_boot =
        static_cast<int64_t>(ticks / ticks_per_second) * 1000000000LL +
        static_cast<int64_t>(ticks % ticks_per_second) * 1000000000LL / ticks_per_second;
    const int64_t boot_wall = ClockNanos(CLOCK_REALTIME) - ClockNanos(CLOCK_BOOTTIME);
    return boot_wall + since_boot <= written_nanos + kStartTimeSlackNanos ? ProcessCheck::kSame
                                                                          : ProcessCheck::kReused;
  }
  return ProcessCheck::kGone;
}

void DeleteMappingFile(const std::string& path) {
  const int ret = Fs().DeleteFile(path);
  if (ret != 0) CLOG(WARNING) << "Failed to delete file " << path << ", errno: " << -ret;
}

// Writes the PID through a temporary file renamed into place, so that a
// reader never sees a partly written mapping. 0 or a negative errno.
int WriteMapping(const std::string& path, pid_t pid) {
  const utils::Status s = BackupAgentUtils::WriteStringToFile(
      std::to_string(pid), path, kMappingFileMode, Dependencies::Get()->fs);
  return s.ok() ? 0 : (s.GetErrnoCode() < 0 ? s.GetErrnoCode() : -EIO);
}

}  // namespace

bool IsValidToken(const std::string& token) {
  return !token.empty() && token != "." && token != ".." && token.find('/') == std::string::npos;
}

bool HasNoParentComponent(const std::string& path) {
  for (const std::string& part : utils::Split(path, '/')) {
    if (part == "..") return false;
  }
  return true;
}

int32_t getPid(std::string token, const BackupAgentScriptOptions& options) {
  if (!IsValidToken(token)) {
    CLOG(WARNING) << "Invalid token '" << token << "': no PID mapping";
    return -1;
  }
  const std::string path = MappingPath(token, options);
  std::string text;
  int ret = Fs().ReadFileIntoString(path, &text);
  if (ret != 0) {
    CLOG(WARNING) << "Failed to read file " << path << ", errno: " << -ret;
    return -1;
  }
  int32_t pid = 0;
  try {
    pid = std::stoi(text);
  } catch (const std::exception& e) {
    CLOG(ERROR) << "Unreadable PID mapping '" << text << "' found for token " << token << " ("
                << e.what() << "). Removing the PID mapping";
    DeleteMappingFile(path);
    return -1;
  }
  if (pid < 1) {
    CLOG(ERROR) << "Invalid PID " << pid << " found for token " << token
                << ". Removing the PID mapping";
    DeleteMappingFile(path);
    return -1;
  }
  struct stat st;
  ret = Fs().Stat(path, &st);
  if (ret != 0) {
    CLOG(WARNING) << "Failed to stat file " << path << ", errno: " << -ret;
    return -1;
  }
  // A child of this agent keeps its PID until it is reaped: the start-time
  // heuristic below serves only processes that are not (after a restart).
  if (IsOurUnreapedChild(pid)) return pid;
  const int64_t written =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  switch (CheckProcess(pid, written)) {
    case ProcessCheck::kSame:
      return pid;
    case ProcessCheck::kGone:
      CLOG(ERROR) << "Token " << token << " was mapped to a PID " << pid
                  << " that does not exist. Removing the PID mapping file";
      break;
    case ProcessCheck::kReused:
      CLOG(ERROR) << "Token " << token << " was mapped to a PID " << pid
                  << " that now belongs to a later process. Removing the PID mapping file";
      break;
  }
  DeleteMappingFile(path);
  return -1;
}

void removePidMapping(std::string token, const BackupAgentScriptOptions& options) {
  CLOG(INFO) << "Removed PID mapping file for token " << token;
  if (!IsValidToken(token)) return;
  DeleteMappingFile(MappingPath(token, options));
}

int appendLogToMainLog(const std::string& run_log, const std::string& main_log,
                       BackupAgentScriptOptions& options) {
  CLOG(INFO) << "Append logs from " << run_log << " to " << main_log;
  int fd = -1;
  int ret = Fs().Open(main_log, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, kMainLogMode, &fd);
  if (ret == 0) {
    Fs().Close(fd);
  } else if (ret != -EEXIST) {
    CLOG(ERROR) << main_log << " could not be created, errno: " << -ret;
    return ret;
  }
  const std::string header = "*****  " + run_log + "  *****\n";
  std::lock_guard<std::mutex> lock(options.main_log_mutex);
  ret = Fs().AppendStringToFile(main_log, header);
  if (ret != 0) {
    CLOG(ERROR) << "Could not append header " << header << " to " << main_log << ". Errno "
                << ret;
    return ret;
  }
  int64_t appended = 0;
  ret = Fs().AppendFile(run_log, main_log, &appended);
  if (ret != 0) {
    CLOG(ERROR) << "Failed to append " << run_log << " to " << main_log << ". Errno " << ret;
    return ret;
  }
  return 0;
}

void execute(ProcessExecuteResponse& response, const ProcessExecuteRequest& request,
             const BackupAgentScriptOptions& options) {
  utils::ScopedProfileContext scope(request.context);
  LogIfVerbose(request);
  const std::string& token = request.token;
  const std::string& script = request.script_path;
  const std::string user = request.__isset.as_user ? request.as_user : "";
  const std::string log_file = request.__isset.log_file ? request.log_file : "";
  const std::string subdir = request.__isset.script_log_subdir ? request.script_log_subdir : "";
  {
    std::ostringstream line;
    line << "Execute script " << script << " with token " << token;
    if (!user.empty()) line << " as user '" << user << "'";
    if (!log_file.empty()) line << " with log file '" << log_file << "'";
    CLOG(INFO) << line.str();
  }

  const std::string& tag = request.context.ndc_tag;
  const std::string run_log = log_file.empty() ? options.script_log_dir + "/" + tag + ".log"
                                               : options.script_log_dir + log_file;
  const std::string suffix = " for token " + token + ". Script: " + script;
  if (!IsValidToken(token)) {
    SetError(&response.status, "Invalid token '" + token + "'. Script: " + script);
    return;
  }
  if (log_file.empty() && tag.find('/') != std::string::npos) {
    SetError(&response.status, "Invalid log tag '" + tag + "'" + suffix);
    return;
  }
  if (!HasNoParentComponent(log_file)) {
    SetError(&response.status, "Invalid log file '" + log_file + "'" + suffix);
    return;
  }
  if (!HasNoParentComponent(subdir)) {
    SetError(&response.status, "Invalid script log subdirectory '" + subdir + "'" + suffix);
    return;
  }
  uid_t uid = 0;
  gid_t gid = 0;
  if (!user.empty() && (user[0] == '-' || !LookUpUser(user, &uid, &gid))) {
    SetError(&response.status, "Invalid user '" + user + "'" + suffix);
    return;
  }

  // One start per token: a token mapped, or being started by another call,
  // is refused. The start itself runs without the token's lock.
  TokenLocks::StartClaim claim(&Locks(), token);
  {
    TokenLocks::Guard guard(&Locks(), token);
    if (getPid(token, options) != -1 || !claim.Take()) {
      SetError(&response.status, "Process already exists for token " + token +
                                     ". Cannot execute another one." + ". Script: " + script);
      return;
    }
  }

  if (!user.empty() || !log_file.empty()) {
    const std::string script_logs = options.script_log_dir + "/script_logs";
    const std::string dir = !log_file.empty() ? utils::filesystem::GetDirName(run_log)
                                              : script_logs + "/" + subdir;
    // A user's own subdirectory is made by its handover; only the
    // directories above it are made here.
    const bool hand_over = log_file.empty() && !NamesNoSubdirectory(subdir);
    const std::string above =
        hand_over ? utils::filesystem::GetDirName(utils::filesystem::StripTrailingSlashes(dir))
                  : dir;
    if (!IsDirectory(above)) {
      CLOG(INFO) << "Creating script logs directory: " << above;
      const int ret = CreateDirectoryRecursively(above);
      if (ret != 0) {
        SetError(&response.status, "Could not create script log directory " + above +
                                       ". Error: " + std::to_string(ret));
        return;
      }
    }
    if (log_file.empty()) {
      // A user's own subdirectory is theirs; the shared parent stays the
      // agent's and readable by all.
      if (hand_over) {
        const utils::Status handed = HandDirectoryToUser(dir, uid, gid, user);
        if (!handed.ok()) {
          SetError(&response.status, handed.Message() + suffix);
          return;
        }
      }
      ChangeMode(script_logs, kScriptLogsDirMode);
    }
  }

  // The run log is opened by this process before the fork, through the
  // walked path, non-blocking and only as a regular file: a FIFO or device
  // a user put at its name fails the call, naming the file, at once.
  pid_t pid = -1;
  const utils::Status started =
      utils::misc::StartWithRedirect(script, run_log, user, true, false, &pid);
  if (!started.ok()) {
    SetError(&response.status, started.Message() + suffix);
    return;
  }
  TokenLocks::Guard guard(&Locks(), token);
  const int ret = WriteMapping(MappingPath(token, options), pid);
  if (ret != 0) {
    ::kill(pid, SIGTERM);
    SetError(&response.status, "Error creating token to PID map" + suffix + ". errno: " +
                                   std::to_string(-ret));
    return;
  }
  SetOk(&response.status);
  CLOG(INFO) << "Script " << script << " started execution. Token: " << token << " PID: " << pid;
}

void signal(ProcessSignalResponse& response, const ProcessSignalRequest& request,
            const BackupAgentScriptOptions& options) {
  utils::ScopedProfileContext scope(request.context);
  LogIfVerbose(request);
  const std::string& token = request.token;
  CLOG(INFO) << "Signal " << request.signal << " sent to token " << token;
  SetOk(&response.status);
  if (!IsValidToken(token)) {
    CLOG(INFO) << "No PID found for token " << token;
    return;
  }
  TokenLocks::Guard guard(&Locks(), token);
  const int32_t pid = getPid(token, options);
  if (pid == -1) {
    CLOG(INFO) << "No PID found for token " << token;
    return;
  }
  CLOG(INFO) << "Token " << token << " mapped to PID " << pid;
  if (::kill(pid, 0) != 0) {
    CLOG(ERROR) << "Token " << token << " was mapped to a PID " << pid
                << " that does not exist. Removing the PID mapping file";
    removePidMapping(token, options);
    return;
  }
  switch (request.signal) {
    case SIGKILL:
      CLOG(INFO) << "SIGKILL sent to " << pid;
      ::kill(pid, SIGKILL);
      removePidMapping(token, options);
      break;
    case SIGTERM:
      CLOG(INFO) << "SIGTERM sent to " << pid;
      ::kill(pid, SIGTERM);
      break;
    case SIGABRT:
      CLOG(INFO) << "SIGABRT sent to " << pid;
      ::kill(pid, SIGABRT);
      break;
    default:
      CLOG(INFO) << "Invalid signal for " << pid;
      break;
  }
}

void status(ProcessStatusResponse& response, const ProcessStatusRequest& request,
            BackupAgentScriptOptions& options) {
  utils::ScopedProfileContext scope(request.context);
  LogIfVerbose(request);
  const std::string& token = request.token;
  const std::string& tag = request.context.ndc_tag;
  SetOk(&response.status);
  const auto unmapped = [&]() {
    response.process_status = ProcessStatus::PROCESS_UNKNOWN;
    response.process_errno = -1;
    CLOG(INFO) << "Mapping not found for token " << token;
  };
  if (!IsValidToken(token) || tag.find('/') != std::string::npos) {
    unmapped();
    return;
  }
  TokenLocks::Guard guard(&Locks(), token);
  const int32_t pid = getPid(token, options);
  if (pid == -1) {
    unmapped();
    return;
  }

  // A script run as another user is reaped once its output is in its run
  // log, so the log appended below is whole.
  int wait_status = 0;
  const pid_t waited = utils::misc::ReapChild(pid, &wait_status, WNOHANG | WUNTRACED);
  if (waited < 0) {
    response.process_status = ProcessStatus::PROCESS_UNKNOWN;
    response.process_errno = -1;
    CLOG(INFO) << "Could not wait for PID " << pid << " of token " << token << ", errno: "
               << errno;
    return;
  }
  if (waited == 0) {
    response.process_status = ProcessStatus::PROCESS_RUNNING;
    response.process_errno = 0;
    return;
  }
  if (WIFSTOPPED(wait_status)) {
    // A stopped process may be continued: it stays tracked.
    response.process_status = ProcessStatus::PROCESS_STOPPED;
    response.process_errno = WSTOPSIG(wait_status);
    CLOG(INFO) << "Status response for token " << token << ": PID " << pid << ". Status "
               << static_cast<int>(response.process_status) << " with errno "
               << response.process_errno << ". PID mapping kept.";
    return;
  }
  if (WIFEXITED(wait_status)) {
    response.process_status = ProcessStatus::PROCESS_EXIT_OK;
    response.process_errno = WEXITSTATUS(wait_status);
  } else {
    response.process_status = ProcessStatus::PROCESS_SIGNALLED;
    response.process_errno = WTERMSIG(wait_status);
  }

  const std::string run_log = options.script_log_dir + "/" + tag + ".log";
  const std::string main_log = options.script_log_dir + "/" + options.script_log_file;
  if (appendLogToMainLog(run_log, main_log, options) != 0) {
    CLOG(WARNING) << "Could not append logfile " << run_log << " to " << main_log;
  }
  const int ret = Fs().DeleteFile(run_log);
  if (ret != 0) CLOG(WARNING) << "Failed to delete " << run_log << ", errno: " << -ret;
  CLOG(INFO) << "Status response for token " << token << ": PID " << pid << ". Status "
             << static_cast<int>(response.process_status) << " with errno "
             << response.process_errno << ". PID mapping removed.";
  removePidMapping(token, options);
}

}  // namespace BackupAgentCommon
}  // namespace vxa
