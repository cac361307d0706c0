// Host facts behind the Oracle agent's trust in processes and homes.
#include "vxa/oracle/oracle_trust.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "utils/filesystem.h"
#include "utils/identity.h"
#include "utils/trusted_path.h"
#include "utils/unique_fd.h"
#include "vxa/oracle/call_bounds.h"

namespace oracle {
namespace {

constexpr size_t kMaxStatusBytes = 16384;

std::string ErrnoText(int err) { return std::strerror(err); }

// Real and effective uid from the "Uid:" line of a status file.
bool ParseUids(const std::string& status, uid_t* real, uid_t* effective) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 4, "Uid:") != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long r = 0;
    unsigned long e = 0;
    if (!(fields >> r >> e)) return false;
    *real = static_cast<uid_t>(r);
    *effective = static_cast<uid_t>(e);
    return true;
  }
  return false;
}

// Oracle's rule for its home and base: any owner, group-writable allowed,
// nothing writable by others unless sticky, no symbolic link.
utils::PathTrustPolicy HomePolicy() {
  utils::PathTrustPolicy policy;
  policy.follow_links = false;
  policy.group_writable_ok = true;
  return policy;
}

// The walk of what a home's owner may control: components owned by root or
// owner, writable by a group only when it is one of owner's.
utils::PathTrustPolicy OwnerPolicy(uid_t owner, bool follow_links) {
  utils::Identity identity;
  std::string why;
  std::vector<gid_t> groups;
  if (utils::ResolveIdentityOfUid(owner, /*allow_root=*/true, &identity, &why) == 0) {
    groups = identity.groups;
  }
  utils::PathTrustPolicy policy = utils::OwnerControlPolicy(owner, groups);
  policy.follow_links = follow_links;
  return policy;
}

thread_local const ScopedTrustedUser* g_trusted_user = nullptr;

// How far below <home>/lib the loader's subdirectories are walked: the
// hwcaps names go two levels deep (glibc-hwcaps/x86-64-v3), the legacy ones
// up to four (tls/haswell/avx512_1/x86_64).
constexpr int kLibLevels = 4;
// Entries of lib/, its subdirectories and the directories its links lead
// to, walked for one home at most; a home with more is refused.
constexpr size_t kMaxLibEntries = 20000;

// "owner ..., group ..., mode 0775" of the object st describes.
std::string Details(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "owner " + utils::UserName(st.st_uid) + ", group " + utils::GroupName(st.st_gid) +
         ", mode " + mode;
}

// A walk's reason, with the owner, group and mode of the component it
// stopped at when it stopped at one.
std::string Refusal(const utils::PathTrustResult& walked, const utils::PathTrustStop& stop) {
  if (stop.where.empty()) return walked.reason;
  return walked.reason + " (" + Details(stop.st) + ")";
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// What the helper's loader and the programs it starts can open from a home,
// checked under one owner rule (links followed). A directory that passes
// here passes as a search directory: writable by no one the rule does not
// allow, sticky or not, since the loader looks names up in it. Each
// directory is listed once through its own descriptor and its entries are
// checked relative to it; only links that name something outside their
// own directory are walked from "/".
class LoaderReach {
 public:
  // Every walk of the reach charges rule.budget.
  explicit LoaderReach(utils::PathTrustPolicy rule) : rule_(std::move(rule)) {
    rule_.follow_links = true;
  }

  // 0 when path (absolute) passes: nothing there, or a name no one outside
  // the rule can add (the directory that would hold the first missing
  // name passes as a search directory), or a file that passes the walk, or
  // a directory that passes as a search directory and, when levels >= 0,
  // whose entries pass, its subdirectories levels deep. -EPERM (or the
  // walk's errno) and *reason otherwise.
  int Path(const std::string& path, int levels, std::string* reason) {
    utils::PathTrustResult walked;
    utils::PathTrustStop stop;
    utils::UniqueFd object;
    const int rc = utils::WalkTrustedPathNoting(path, rule_, &walked, &object, &stop);
    if (rc == -ENOENT && stop.missing) {
      std::string why;
      // Nothing there to load, and no one else can put it there.
      if (CheckObject(stop.dir.get(), stop.st, stop.where, &why) == 0) return 0;
      *reason = path + " is missing from " + stop.where + ", and " + why;
      return -EPERM;
    }
    // A file where a directory would be: nothing below it to load.
    if (rc == -ENOTDIR) return 0;
    if (rc != 0) {
      *reason = Refusal(walked, stop);
      return rc;
    }
    if (!S_ISDIR(walked.final_stat.st_mode)) return 0;  // the walk checked it
    int checked = CheckObject(object.get(), walked.final_stat, walked.resolved, reason);
    if (checked != 0 || levels < 0) return checked;
    utils::UniqueFd dir(::openat(object.get(), ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
    if (dir.get() < 0) {
      const int err = errno;
      *reason = "cannot open " + walked.resolved + ": " + ErrnoText(err);
      return -err;
    }
    return Entries(std::move(dir), walked.final_stat, walked.resolved, levels, reason);
  }

 private:
  // One object, of the descriptor fd, under the rule, a sticky directory
  // given no exemption.
  int CheckObject(int fd, const struct stat& st, const std::string& where, std::string* reason) {
    utils::PathTrustResult strict;
    if (utils::CheckTrustedComponent(fd, st, where, rule_, /*sticky_ok=*/false, &strict) == 0) {
      return 0;
    }
    *reason = strict.reason + " (" + Details(st) + ")";
    return -EPERM;
  }

  // The entries of the directory dir, which was walked as where and has the
  // identity of walked_st.
  int Entries(utils::UniqueFd dir, const struct stat& walked_st, const std::string& where,
              int levels, std::string* reason) {
    struct stat st;
    if (fstat(dir.get(), &st) != 0 || st.st_dev != walked_st.st_dev ||
        st.st_ino != walked_st.st_ino) {
      *reason = where + " changed while it was checked";
      return -EAGAIN;
    }
    // Listed already, with as many levels below it or more.
    const auto [seen, first] = entered_.emplace(std::make_pair(st.st_dev, st.st_ino), levels);
    if (!first && seen->second >= levels) return 0;
    seen->second = levels;
    std::unique_ptr<DIR, DirCloser> listing(fdopendir(dir.get()));
    if (listing == nullptr) {
      const int err = errno;
      *reason = "cannot list " + where + ": " + ErrnoText(err);
      return -err;
    }
    dir.release();
    const int fd = dirfd(listing.get());
    for (;;) {
      errno = 0;
      const struct dirent* entry = readdir(listing.get());
      if (entry == nullptr) break;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (++entries_ > kMaxLibEntries) {
        *reason = where + " and the directories beside it hold more than " +
                  std::to_string(kMaxLibEntries) + " entries";
        return -E2BIG;
      }
      if (!rule_.budget->Charge(1)) {
        *reason = "listing " + where + " takes more than the check's budget";
        return -E2BIG;
      }
      const int rc = Entry(fd, where, name, levels, reason);
      if (rc != 0) return rc;
    }
    if (errno != 0) {
      const int err = errno;
      *reason = "cannot list " + where + ": " + ErrnoText(err);
      return -err;
    }
    return 0;
  }

  int Entry(int dir_fd, const std::string& where, const char* name, int levels,
            std::string* reason) {
    const std::string path = where + "/" + name;
    // The entry itself, held: what is checked is what is read or listed.
    const utils::UniqueFd object(::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (object.get() < 0 || fstat(object.get(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT) return 0;  // gone since the listing
      *reason = "cannot stat " + path + ": " + ErrnoText(err);
      return -err;
    }
    int rc = CheckObject(object.get(), st, path, reason);
    if (rc != 0) return rc;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlinkat(object.get(), "", target, sizeof(target) - 1);
      if (n <= 0) {
        const int err = n < 0 ? errno : EINVAL;
        *reason = "cannot read the link " + path + ": " + ErrnoText(err);
        return -err;
      }
      const std::string text(target, static_cast<size_t>(n));
      // A name of this directory: checked as one of its entries, or
      // missing from a directory that passed.
      if (text.find('/') == std::string::npos && text != "." && text != "..") return 0;
      std::string why;
      rc = Path(text[0] == '/' ? text : where + "/" + text, levels - 1, &why);
      if (rc != 0) *reason = path + " leads to " + text + ": " + why;
      return rc;
    }
    if (!S_ISDIR(st.st_mode) || levels <= 0) return 0;
    utils::UniqueFd sub(::openat(object.get(), ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
    if (sub.get() < 0) {
      const int err = errno;
      if (err == ENOENT) return 0;
      *reason = "cannot open " + path + ": " + ErrnoText(err);
      return -err;
    }
    return Entries(std::move(sub), st, path, levels - 1, reason);
  }

  utils::PathTrustPolicy rule_;
  // Each directory listed, with the most levels below it it was listed with.
  std::map<std::pair<dev_t, ino_t>, int> entered_;
  size_t entries_ = 0;
};

}  // namespace

std::string OracleProgramOf(const std::string& home) { return HomeToolPath(home, "oracle"); }

std::string HomeToolPath(const std::string& home, const std::string& tool) {
  std::string base = utils::filesystem::StripTrailingSlashes(home);
  if (base == "/") base.clear();
  return base + "/bin/" + tool;
}

bool ParsePid(const std::string& text, pid_t* pid) {
  if (text.empty() || text.size() > 10) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value <= 0 || value > std::numeric_limits<pid_t>::max()) return false;
  *pid = static_cast<pid_t>(value);
  return true;
}

ProcessVerdict HostTrustImpl::CheckProcess(pid_t pid, const std::string& program, bool as_root) {
  ProcessVerdict verdict;
  // Every later look goes through this descriptor: once the process is
  // gone, lookups under it fail instead of reaching a newer process that
  // got the same id.
  const std::string dir = "/proc/" + std::to_string(pid);
  utils::UniqueFd proc(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) {
    verdict.reason = "it cannot be read: " + ErrnoText(errno);
    return verdict;
  }
  std::string status;
  {
    utils::UniqueFd file(::openat(proc.get(), "status", O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
      verdict.reason = "its status cannot be read: " + ErrnoText(errno);
      return verdict;
    }
    status.resize(kMaxStatusBytes);
    size_t filled = 0;
    while (filled < status.size()) {
      const ssize_t n = ::read(file.get(), &status[filled], status.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      filled += static_cast<size_t>(n);
    }
    status.resize(filled);
  }
  uid_t real = 0;
  uid_t effective = 0;
  if (!ParseUids(status, &real, &effective)) {
    verdict.reason = "its status names no user";
    return verdict;
  }
  verdict.owner_known = true;
  verdict.owner = real;
  if (program.empty()) {
    verdict.reason = "it names no program";
    return verdict;
  }

  if (program[0] != '/') {
    verdict.reason = program + " is not an absolute path";
    return verdict;
  }
  utils::UniqueFd file(::open(program.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) {
    verdict.reason = "cannot open " + program + ": " + ErrnoText(errno);
    return verdict;
  }
  struct stat program_st;
  if (::fstat(file.get(), &program_st) != 0) {
    verdict.reason = "cannot stat " + program + ": " + ErrnoText(errno);
    return verdict;
  }
  if (!S_ISREG(program_st.st_mode)) {
    verdict.reason = program + " is not a regular file";
    return verdict;
  }
  struct stat exe_st;
  if (::fstatat(proc.get(), "exe", &exe_st, 0) != 0) {
    verdict.reason = "its executable cannot be read: " + ErrnoText(errno);
    return verdict;
  }
  if (exe_st.st_dev != program_st.st_dev || exe_st.st_ino != program_st.st_ino) {
    verdict.reason = "its executable is not " + program;
    return verdict;
  }
  const uid_t wanted = as_root ? 0 : program_st.st_uid;
  if (real != wanted || effective != wanted) {
    verdict.reason = "it runs as " + utils::UserName(real) +
                     (effective != real ? " (effective " + utils::UserName(effective) + ")" : "") +
                     ", not as " + (as_root ? std::string("root") : "the owner of " + program);
    return verdict;
  }
  verdict.counts = true;
  verdict.program_group = program_st.st_gid;
  return verdict;
}

int HostTrustImpl::CheckHome(const std::string& home, bool* owner_known, uid_t* owner,
                             std::string* reason) {
  *owner_known = false;
  const std::string stripped = utils::filesystem::StripTrailingSlashes(home);
  // One budget for every walk and listing of the check, its processor time
  // no more than what is left of the call's own work.
  std::chrono::nanoseconds cpu_time = utils::WalkBudget::kCpuTime;
  if (const OracleCall* call = OracleCall::Current()) {
    cpu_time = std::min(cpu_time, call->WorkLeft());
  }
  utils::WalkBudget budget(utils::WalkBudget::kUnits, cpu_time);
  const auto refused = [&](int rc) {
    if (budget.spent()) {
      *reason = "checking the home " + stripped + " takes more than " + budget.Exceeded() +
                " one check may take (directory entries, path components, links, their "
                "text and ACLs)";
    }
    return rc;
  };
  utils::PathTrustPolicy home_rule = HomePolicy();
  home_rule.budget = &budget;
  utils::PathTrustResult walked;
  utils::PathTrustStop stop;
  int rc = utils::WalkTrustedPathNoting(stripped, home_rule, &walked, nullptr, &stop);
  if (rc != 0) {
    *reason = Refusal(walked, stop);
    return refused(rc);
  }
  if (!S_ISDIR(walked.final_stat.st_mode)) {
    *reason = stripped + " is not a directory";
    return -ENOTDIR;
  }
  // Whose home it is: the owner of its bin/oracle, else of the directory.
  uid_t home_owner = walked.final_stat.st_uid;
  bool program_known = false;
  rc = utils::CheckPathTrust(OracleProgramOf(stripped), home_rule, &walked);
  if (budget.spent()) return refused(rc);
  if (rc == 0 && S_ISREG(walked.final_stat.st_mode)) {
    program_known = true;
    home_owner = walked.final_stat.st_uid;
  }
  // What the helper loads and runs: no one but root, that owner and the
  // owner's groups may be able to change it. The owner's groups are looked
  // up once for every walk.
  utils::PathTrustPolicy owner_rule = OwnerPolicy(home_owner, /*follow_links=*/false);
  owner_rule.budget = &budget;
  rc = utils::WalkTrustedPathNoting(stripped, owner_rule, &walked, nullptr, &stop);
  if (rc != 0) {
    *reason = Refusal(walked, stop);
    return refused(rc);
  }
  // Below the home, links are followed to their targets under the same
  // rule. bin/ and bin/oracle: the client's local connection execs the
  // program in the helper's process. lib/: LD_LIBRARY_PATH puts it first,
  // so the loader looks every library of the helper and of the client up
  // there, and in its hwcaps subdirectories, before the system's.
  LoaderReach reach(owner_rule);
  const std::string base = stripped == "/" ? "" : stripped;
  const std::pair<std::string, int> reached[] = {
      {base + "/bin", -1}, {OracleProgramOf(stripped), -1}, {base + "/lib", kLibLevels}};
  for (const auto& [path, levels] : reached) {
    rc = reach.Path(path, levels, reason);
    if (rc != 0) return refused(rc);
  }
  *owner_known = program_known;
  *owner = home_owner;
  return 0;
}

int HostTrustImpl::CheckWritableOnlyByOwners(const std::string& path,
                                             const std::vector<uid_t>& owners,
                                             std::string* reason) {
  utils::PathTrustResult walked;
  int rc = utils::CheckPathTrust(path, HomePolicy(), &walked);
  if (rc != 0) {
    *reason = walked.reason;
    return rc;
  }
  if (!S_ISREG(walked.final_stat.st_mode)) {
    *reason = path + " is not a regular file";
    return -EINVAL;
  }
  const uid_t file_owner = walked.final_stat.st_uid;
  if (std::find(owners.begin(), owners.end(), file_owner) == owners.end()) {
    *reason = path + " belongs to " + utils::UserName(file_owner) +
              ", not to root, the home's owner or the Grid owner";
    return -EPERM;
  }
  rc = utils::CheckPathTrust(path, OwnerPolicy(file_owner, false), &walked);
  if (rc != 0) {
    *reason = walked.reason;
    return rc;
  }
  return 0;
}

int HostTrustImpl::ProgramOfHome(const std::string& home, uid_t* owner, gid_t* group) {
  utils::PathTrustResult walked;
  const int rc = utils::CheckPathTrust(OracleProgramOf(home), HomePolicy(), &walked);
  if (rc != 0) return rc;
  if (!S_ISREG(walked.final_stat.st_mode)) return -EINVAL;
  *owner = walked.final_stat.st_uid;
  *group = walked.final_stat.st_gid;
  return 0;
}

bool HostTrustImpl::InstallGroupMember(uid_t uid, gid_t gid) {
  if (gid == 100 || gid == 65534) return false;
  // A group of many members needs a larger buffer; past 1 MiB it is no
  // install group.
  std::vector<char> buffer(16384);
  struct group record;
  struct group* found = nullptr;
  int rc = 0;
  while ((rc = getgrgid_r(gid, &record, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 4);
  }
  if (rc != 0 || found == nullptr) return false;
  const std::string name = found->gr_name != nullptr ? found->gr_name : "";
  if (name == "users" || name == "nogroup") return false;
  std::vector<std::string> members;
  for (char** m = found->gr_mem; m != nullptr && *m != nullptr; ++m) members.emplace_back(*m);
  std::vector<char> user_buffer(16384);
  struct passwd user;
  struct passwd* user_found = nullptr;
  if (getpwuid_r(uid, &user, user_buffer.data(), user_buffer.size(), &user_found) != 0 ||
      user_found == nullptr) {
    return false;
  }
  if (user_found->pw_gid == gid) return true;
  const std::string user_name = user_found->pw_name != nullptr ? user_found->pw_name : "";
  return !user_name.empty() &&
         std::find(members.begin(), members.end(), user_name) != members.end();
}

ScopedTrustedUser::ScopedTrustedUser(std::string user)
    : user_(std::move(user)), outer_(g_trusted_user) {
  g_trusted_user = this;
}

ScopedTrustedUser::~ScopedTrustedUser() { g_trusted_user = outer_; }

const std::string& ScopedTrustedUser::Current() {
  static const std::string kNone;
  return g_trusted_user != nullptr ? g_trusted_user->user_ : kNone;
}

}  // namespace oracle
