// Host-level helpers of vxa::BackupAgentUtils: job key of the calling thread,
// certificate, route source, mount, unmount, forced removal and discovery.
//
// Host programs run from argument vectors: a source, target, path or option
// word is always one argument, "--" ends the options before the operands,
// and no shell reads any of them. umount's standard error is merged into
// its output by a fixed script run as "/bin/sh -c <script> umount args...",
// where the values are positional parameters that the script only passes on.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common_types.h"
#include "platform/common.h"
#include "platform/system_info.h"
#include "platform/system_info_common.h"
#include "utils/exec_command.h"
#include "utils/filesystem.h"
#include "utils/log.h"
#include "utils/root_path.h"
#include "utils/scoped_profile_context.h"
#include "utils/stringutils.h"
#include "utils/trusted_path.h"
#include "utils/unique_fd.h"
#include "vxa/backup_agent_utils.h"

namespace vxa {

namespace {

// Merges standard error into standard output, then becomes the program.
const char kMergeStderrScript[] = "exec \"$0\" \"$@\" 2>&1";

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// Options text split at white space.
std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// Exit status of a run: the exit code, 128 + the signal, or the runner's
// negative result when the program could not be run at all.
int RunForStatus(const std::vector<std::string>& argv, std::string* output) {
  int wait_status = 0;
  const int r = platform::RunArgv(argv, &wait_status, output);
  if (r < 0) return r;
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

std::vector<std::string> MergedStderr(const HostTools& tools,
                                      const std::vector<std::string>& argv) {
  std::vector<std::string> wrapped = {tools.shell, "-c", kMergeStderrScript};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char* cwd = ::getcwd(nullptr, 0);
  std::string base = cwd != nullptr ? cwd : "/";
  std::free(cwd);
  if (base.empty() || base.back() != '/') base += "/";
  return base + path;
}

// True when link names target or an entry below it.
bool RefersTo(const std::string& link, const std::string& target) {
  if (link.compare(0, target.size(), target) != 0) return false;
  return link.size() == target.size() || target == "/" || link[target.size()] == '/';
}

bool ReadLinkText(const std::string& path, std::string* text) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf));
  if (n < 0) return false;
  text->assign(buf, static_cast<size_t>(n));
  return true;
}

// What the busy-mount log lines name of other users' processes: the first
// kNamedHolders holders (or lines of fuser's output), each with its control
// bytes shown as '?' and cut at kMaxHolderBytes, then "(and <n> more)".
// Any user may hold a mount with thousands of descriptors in each of many
// processes; root keeps and logs a bounded text whatever their count.
constexpr size_t kNamedHolders = 16;
constexpr size_t kMaxHolderBytes = 256;
// fuser walks every process of the host; it gets this long, and prints at
// most platform::kMaxRunOutputBytes.
constexpr uint32_t kFuserSeconds = 30;

class HolderList {
 public:
  void Add(const std::string& holder) {
    if (count_++ < kNamedHolders) text_ += utils::ShowControlBytes(holder, kMaxHolderBytes) + "\n";
  }
  std::string Text() const {
    if (count_ <= kNamedHolders) return text_;
    return text_ + "(and " + std::to_string(count_ - kNamedHolders) + " more)";
  }

 private:
  size_t count_ = 0;
  std::string text_;
};

// The lines of a tool's output as HolderList names them.
std::string ShownLines(const std::string& output) {
  HolderList lines;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string line = Trim(output.substr(at, std::min(end - at, kMaxHolderBytes + 1)));
    if (!line.empty()) lines.Add(line);
    at = end + 1;
  }
  return lines.Text();
}

// Lines "<link> -> <what it names>" for the descriptors and for the working
// directories of processes under /proc that refer to target, each list as
// HolderList names it. The walk stops at deadline; both lists then end with
// a line counting the processes it did not look at (or not wholly).
struct ProcHolderLists {
  std::string fds;
  std::string cwds;
};

ProcHolderLists ProcHolders(const std::string& target, std::chrono::milliseconds walk_time) {
  const auto deadline = std::chrono::steady_clock::now() + walk_time;
  const auto past = [&] { return std::chrono::steady_clock::now() >= deadline; };
  HolderList fds;
  HolderList cwds;
  ProcHolderLists lists;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return lists;
  std::string text;
  bool stopped = false;
  size_t not_looked_at = 0;
  while (struct dirent* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    if (stopped || past()) {
      stopped = true;
      ++not_looked_at;
      continue;
    }
    const std::string base = "/proc/" + pid;
    const std::string cwd = base + "/cwd";
    if (ReadLinkText(cwd, &text) && RefersTo(text, target)) cwds.Add(cwd + " -> " + text);
    const std::string fd_dir = base + "/fd";
    DIR* fd_entries = ::opendir(fd_dir.c_str());
    if (fd_entries == nullptr) continue;
    while (struct dirent* f = ::readdir(fd_entries)) {
      if (f->d_name[0] == '.') continue;
      if (past()) {
        stopped = true;
        ++not_looked_at;
        break;
      }
      const std::string link = fd_dir + "/" + f->d_name;
      if (ReadLinkText(link, &text) && RefersTo(text, target)) fds.Add(link + " -> " + text);
    }
    ::closedir(fd_entries);
  }
  ::closedir(proc);
  lists.fds = fds.Text();
  lists.cwds = cwds.Text();
  if (stopped) {
    const std::string line = "(the listing stopped after " + std::to_string(walk_time.count()) +
                             " ms; " + std::to_string(not_looked_at) +
                             " processes not looked at, or not wholly)";
    for (std::string* list : {&lists.fds, &lists.cwds}) {
      if (!list->empty() && list->back() != '\n') *list += "\n";
      *list += line;
    }
  }
  return lists;
}

void LogBusyHolders(const std::string& target, bool run_fuser, const HostTools& tools) {
  std::string normalized = AbsolutePath(target);
  while (normalized.size() > 1 && normalized.back() == '/') normalized.pop_back();
  const std::string shown_target = utils::ShowControlBytes(normalized);
  if (run_fuser) {
    const std::vector<std::string> argv =
        MergedStderr(tools, {tools.fuser, "-v", "-m", normalized});
    const std::string command = platform::ArgvToString({tools.fuser, "-v", "-m", normalized});
    CLOG(INFO) << "Executing command " << utils::ShowControlBytes(command);
    std::string output;
    int wait_status = 0;
    int r = platform::RunArgvAs(nullptr, nullptr, kFuserSeconds, argv, &wait_status, &output);
    if (r == 0 && !(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)) r = -1;
    if (r != 0) {
      CLOG(ERROR) << utils::ShowControlBytes(utils::misc::FailedToExecuteMessage(command, r));
      output.clear();
    }
    CLOG(INFO) << "fuser command result: " << Trim(ShownLines(output));
  }
  CLOG(INFO) << "Listing descriptors and working directories under /proc that refer to "
             << shown_target;
  const ProcHolderLists holders = ProcHolders(normalized, tools.holder_walk_time);
  CLOG(INFO) << "proc_fd command result: " << Trim(holders.fds);
  CLOG(INFO) << "proc_cwd command result: " << Trim(holders.cwds);
}

// A mount target pinned (O_PATH, the last name followed under the path
// rule) and its name for a command this process waits for.
class MountTarget {
 public:
  ~MountTarget() {
    if (fd_ >= 0) posix_->close(fd_);
  }
  int Pin(const std::string& target, const utils::RootPosixPtr& posix) {
    posix_ = posix;
    struct stat st;
    const int r = utils::PinObject(target, posix, /*follow_last=*/true, &fd_, &st);
    if (r != 0) return r;
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
  }
  std::string name() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
  }

 private:
  utils::RootPosixPtr posix_;
  int fd_ = -1;
};

// The directory holding the mount point target. A link at its last name is
// followed under the path rule to the mount point it names; the mount point
// itself is never held open (that would keep it busy).
int UnmountTargetParent(const std::string& target, utils::WalkedParent* parent) {
  const utils::RootPosixPtr& posix = ::filesystem::DefaultPosix();
  int r = parent->Resolve(target, posix);
  if (r != 0) return r;
  struct stat st;
  if (posix->fstatat(parent->dir(), parent->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(st.st_mode)) {
    return 0;
  }
  utils::PathTrustResult walked;
  utils::UniqueFd object;
  r = utils::WalkTrustedPath(target, utils::RootLinkPolicy(target), &walked, &object);
  if (r != 0) return r;
  object.reset();
  return parent->Resolve(walked.resolved, posix);
}

// True when no one but root can change what the directory dir (an O_PATH
// descriptor) holds or where it sits: it and every directory above it, up
// to this process's "/", are owned by root and writable by no one else
// (group root's write counts as root's; a directory others may write or a
// sticky one does not count, and neither does an access ACL that lets
// another user or group write). The directories above are reached through
// "..", so it is where the directory is now that is judged.
bool OnlyRootCanChange(int dir) {
  struct stat root;
  if (::stat("/", &root) != 0) return false;
  utils::PathTrustPolicy root_only;
  root_only.owners = {0};
  root_only.writable_groups = {0};
  utils::UniqueFd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  // Deeper than any path the kernel resolves.
  for (int depth = 0; depth < 4096 && current.get() >= 0; ++depth) {
    struct stat st;
    if (::fstat(current.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    utils::PathTrustResult ignored;
    if (utils::CheckTrustedComponent(current.get(), st, "", root_only, /*sticky_ok=*/false,
                                     &ignored) != 0 ||
        (st.st_mode & S_ISVTX) != 0) {
      return false;
    }
    if (st.st_dev == root.st_dev && st.st_ino == root.st_ino) return true;
    current.reset(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat up;
    // ".." of the top of another tree is that directory itself.
    if (current.get() < 0 || ::fstat(current.get(), &up) != 0 ||
        (up.st_dev == st.st_dev && up.st_ino == st.st_ino)) {
      return false;
    }
  }
  return false;
}

// umount2 flags for umount's options: -l (--lazy) and -f (--force), the
// short ones alone or together. False for any other option.
bool UnmountFlags(const std::string& options, int* flags) {
  *flags = 0;
  for (const std::string& word : SplitWords(options)) {
    if (word == "--lazy") {
      *flags |= MNT_DETACH;
    } else if (word == "--force") {
      *flags |= MNT_FORCE;
    } else if (word.size() >= 2 && word[0] == '-' && word[1] != '-') {
      for (size_t i = 1; i < word.size(); ++i) {
        if (word[i] == 'l') {
          *flags |= MNT_DETACH;
        } else if (word[i] == 'f') {
          *flags |= MNT_FORCE;
        } else {
          return false;
        }
      }
    } else {
      return false;
    }
  }
  return true;
}

// The unmount of the last name of parent, a directory someone besides root
// could change: by the system call, relative to the walked directory and
// with UMOUNT_NOFOLLOW, so that a link put at the name after the walk is
// not followed. 0 or a negative errno; *message says what failed.
int UnmountInChangeableDirectory(const utils::WalkedParent& parent, const std::string& target,
                                 const std::string& options, std::string* message) {
  int flags = 0;
  if (!UnmountFlags(options, &flags)) {
    *message = "Cannot unmount " + target + " with options '" + options +
               "': someone other than root can change the directory that holds it, so only "
               "-l and -f are honoured";
    return -EINVAL;
  }
  const std::string name = parent.ProcPath();
  CLOG(INFO) << "Unmounting " << target << " by umount2 of " << name << " (flags " << flags
             << ")";
  if (::umount2(name.c_str(), flags | UMOUNT_NOFOLLOW) == 0) return 0;
  const int e = errno != 0 ? -errno : -EIO;
  *message = "umount2 of " + target + " failed. Errno: " + std::to_string(e) + " (" +
             std::strerror(-e) + ")";
  return e;
}

}  // namespace

bool BackupAgentUtils::GetJobID(std::string* job_id) {
  std::unique_ptr<common::JobContext> ctx;
  if (!utils::GetJobContext(&ctx) || !ctx) return false;
  *job_id = ctx->job_type + "_" + ctx->job_id + "_" + std::to_string(ctx->instance_id) + "_" +
            ctx->task_id;
  return true;
}

utils::Status BackupAgentUtils::GetCertificate(const std::string& path, std::string* contents,
                                               FsPtr fs) {
  if (path.empty()) return utils::Status::FromGenericExcepshun("Certificate does not exist");
  const int r = fs->ReadFileIntoString(path, contents);
  if (r != 0) return utils::Status::FromErrnoExcepshun(r, "Read key failed: " + path);
  return utils::Status::OK();
}

utils::Status BackupAgentUtils::GetIpv4RouteSource(const std::string& destination,
                                                   int timeout_seconds, std::string* source) {
  const int r = platform::GetIpv4RouteSource(destination, timeout_seconds, source);
  if (r < 0) {
    const std::string msg = "Failed to get source IPv4 address for route to destination " +
                            destination + ". Errno: " + std::to_string(r);
    CLOG(ERROR) << msg;
    return utils::Status::FromErrnoExcepshun(r, msg);
  }
  if (r > 0) {
    const std::string msg =
        "Failed to parse source IPv4 address for route to destination " + destination;
    CLOG(ERROR) << msg;
    return utils::Status::FromGenericExcepshun(msg);
  }
  return utils::Status::OK();
}

utils::Status BackupAgentUtils::MountFilesystemHelper(FsPtr fs, const std::string& source,
                                                      const std::string& target,
                                                      const std::string& options,
                                                      bool create_dir_if_missing) {
  return MountFilesystemHelper(fs, source, target, options, create_dir_if_missing, HostTools());
}

utils::Status BackupAgentUtils::MountFilesystemHelper(FsPtr fs, const std::string& source,
                                                      const std::string& target,
                                                      const std::string& options,
                                                      bool create_dir_if_missing,
                                                      const HostTools& tools) {
  struct stat st;
  const int r = fs->Stat(target, &st);
  if (r == -ELOOP) {
    // A link on the way that the path rule refuses (logged by the rule).
    const std::string msg = "Cannot reach directory " + target + ". Errno: " + std::to_string(r);
    CLOG(ERROR) << msg;
    return utils::Status::FromErrnoExcepshun(r, msg);
  }
  if (r != 0) {
    if (!create_dir_if_missing) {
      const std::string msg =
          "Directory " + target + " does not exist. Errno: " + std::to_string(r);
      CLOG(ERROR) << msg;
      return utils::Status::FromGenericExcepshun(msg);
    }
    const int r2 = fs->Mkdir(target, utils::filesystem::kDefaultDirectoryMode);
    if (r2 != 0) {
      const std::string msg =
          "Could not create directory " + target + ". Error: " + std::to_string(r2);
      CLOG(ERROR) << msg;
      return utils::Status::FromErrnoExcepshun(r2, msg);
    }
  } else if (!S_ISDIR(st.st_mode)) {
    const std::string msg = "Path exists but is not a directory: " + target;
    CLOG(ERROR) << msg;
    return utils::Status::FromGenericExcepshun(msg);
  }

  // The target directory pinned under the path rule and named to mount by
  // its descriptor: mount resolves nothing another user can change.
  MountTarget pinned;
  const int p = pinned.Pin(target, fs->GetPosix());
  if (p != 0) {
    const std::string msg = "Cannot reach directory " + target + ". Errno: " + std::to_string(p);
    CLOG(ERROR) << msg;
    return utils::Status::FromErrnoExcepshun(p, msg);
  }
  std::vector<std::string> argv = {tools.mount};
  for (auto& word : SplitWords(options)) argv.push_back(std::move(word));
  argv.insert(argv.end(), {"--no-canonicalize", "--", source, pinned.name()});
  std::string output;
  const int s = RunForStatus(argv, &output);
  if (s == 0) return utils::Status::OK();
  const int e = s < 0 ? s : -s;
  const std::string msg =
      utils::misc::FailedToExecuteMessage(platform::ArgvToString(argv), e);
  CLOG(ERROR) << msg;
  return utils::Status::FromErrnoExcepshun(e, msg);
}

utils::Status BackupAgentUtils::UnmountFilesystemHelper(const std::string& target,
                                                        const std::string& options,
                                                        bool suppress_logging, bool run_fuser,
                                                        bool* is_busy) {
  return UnmountFilesystemHelper(target, options, suppress_logging, run_fuser, is_busy,
                                 HostTools());
}

utils::Status BackupAgentUtils::UnmountFilesystemHelper(const std::string& target,
                                                        const std::string& options,
                                                        bool suppress_logging, bool run_fuser,
                                                        bool* is_busy, const HostTools& tools) {
  *is_busy = false;
  // Named by the descriptor of the directory that holds it (walked under the
  // path rule), never by a path another user can change meanwhile.
  utils::WalkedParent parent;
  const int w = UnmountTargetParent(target, &parent);
  if (w != 0) {
    const std::string msg = "Cannot reach mount point " + target + ". Errno: " + std::to_string(w);
    CLOG_IF(ERROR, !suppress_logging) << msg;
    return utils::Status::FromErrnoExcepshun(w, msg);
  }
  if (!OnlyRootCanChange(parent.dir())) {
    std::string msg;
    const int e = UnmountInChangeableDirectory(parent, target, options, &msg);
    if (e == 0) return utils::Status::OK();
    if (e == -EBUSY) {
      *is_busy = true;
      LogBusyHolders(target, run_fuser, tools);
    }
    CLOG_IF(ERROR, !suppress_logging) << msg;
    return utils::Status::FromErrnoExcepshun(e, msg);
  }
  std::vector<std::string> argv = {tools.umount};
  for (auto& word : SplitWords(options)) argv.push_back(std::move(word));
  argv.insert(argv.end(), {"--no-canonicalize", "--", parent.ProcPathForChild()});
  std::string output;
  const int s = RunForStatus(MergedStderr(tools, argv), &output);
  if (s == 0) return utils::Status::OK();

  // util-linux reports a busy target with its generic failure status 32 and
  // the text "target is busy"; older versions exited with 16.
  const bool busy =
      s == EBUSY || (s == 32 && output.find("target is busy") != std::string::npos);
  int e = s < 0 ? s : -s;
  if (busy) {
    *is_busy = true;
    e = -EBUSY;
    LogBusyHolders(target, run_fuser, tools);
  }
  const std::string msg = utils::misc::FailedToExecuteMessage(platform::ArgvToString(argv), e);
  if (!suppress_logging) {
    CLOG(ERROR) << msg;
    if (!output.empty()) CLOG(INFO) << "umount output: " << Trim(output);
  }
  return utils::Status::FromErrnoExcepshun(e, msg);
}

utils::Status BackupAgentUtils::ForceDeleteFile(const std::string& path) {
  return ForceDeleteFile(path, HostTools());
}

utils::Status BackupAgentUtils::ForceDeleteFile(const std::string& path, const HostTools& tools) {
  // rm is given the name below the directory walked under the path rule, so
  // it removes nothing a link swapped in on the way would lead to.
  utils::WalkedParent parent;
  int r = parent.Resolve(path, ::filesystem::DefaultPosix());
  if (r == -ENOENT) return utils::Status::OK();  // no directory, so no file
  if (r == 0) {
    const std::vector<std::string> argv = {tools.rm, "-f", "--", parent.ProcPathForChild()};
    CLOG(INFO) << "Executing command " << platform::ArgvToString(argv) << " for " << path;
    std::string output;
    r = platform::ExecuteArgv(argv, &output);
  }
  if (r != 0) {
    const std::string msg = "Failed to delete file " + path + ", ret " + std::to_string(r);
    CPLOGE(ERROR, r) << msg;
    return utils::Status::FromErrnoExcepshun(r, msg);
  }
  return utils::Status::OK();
}

utils::Status BackupAgentUtils::Discover(const std::string& config_dir, FsPtr fs,
                                         std::string* agent_id, std::string* hostname,
                                         std::string* os_release_info, std::string* os_type,
                                         std::vector<std::string>* ipv4_addresses,
                                         std::string* agent_version) {
  const std::string uuid_path = utils::filesystem::JoinPaths(config_dir, kUuidFileName);
  std::string uuid;
  int r = fs->ReadFileIntoString(uuid_path, &uuid);
  if (r != 0) {
    return utils::Status::FromErrnoExcepshun(
        r, "Failed to read UUID from " + uuid_path + ", ret = " + std::to_string(r));
  }
  const std::string version_path = utils::filesystem::JoinPaths(config_dir, kAgentVersionFileName);
  std::string version;
  r = fs->ReadFileIntoString(version_path, &version);
  if (r != 0) {
    return utils::Status::FromErrnoExcepshun(
        r, "Failed to read agent version from " + version_path + ", ret = " + std::to_string(r));
  }
  std::string host;
  r = platform::GetSystemHostName(&host);
  if (r != 0) {
    return utils::Status::FromErrnoExcepshun(
        r, "Failed to read hostname with return code: " + std::to_string(r));
  }
  std::string type;
  r = platform::GetSystemOsType(&type);
  if (r != 0) {
    return utils::Status::FromErrnoExcepshun(
        r, "Failed to read OS type with return code: " + std::to_string(r));
  }
  std::string release;
  r = platform::GetSystemOsReleaseInfo(&release);
  if (r != 0) {
    return utils::Status::FromErrnoExcepshun(
        r, "Failed to read OS Release Info with return code: " + std::to_string(r));
  }
  *agent_id = Trim(uuid);
  *agent_version = Trim(version);
  *hostname = Trim(host);
  *os_type = Trim(type);
  *os_release_info = Trim(release);
  r = platform::GetHostIpv4Addresses(ipv4_addresses);
  if (r != 0) {
    CLOG(ERROR) << "Failed to retrieve ipv4 address(s) assigned to the host, ret = " << r;
  }
  return utils::Status::OK();
}

}  // namespace vxa
