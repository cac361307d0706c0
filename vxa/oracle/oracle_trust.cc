// Host facts behind the Oracle agent's trust in processes and homes.
#include "vxa/oracle/oracle_trust.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "utils/filesystem.h"
#include "utils/identity.h"
#include "utils/trusted_path.h"
#include "utils/unique_fd.h"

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

}  // namespace

std::string OracleProgramOf(const std::string& home) { return HomeToolPath(home, "oracle"); }

std::string HomeToolPath(const std::string& home, const std::string& tool) {
  std::string base = utils::filesystem::StripTrailingSlashes(home);
  if (base == "/") base.clear();
  return base + "/bin/" + tool;
}

std::string DescribeUid(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd record;
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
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
    verdict.reason = "it runs as " + DescribeUid(real) +
                     (effective != real ? " (effective " + DescribeUid(effective) + ")" : "") +
                     ", not as " + (as_root ? std::string("root") : "the owner of " + program);
    return verdict;
  }
  verdict.counts = true;
  return verdict;
}

int HostTrustImpl::CheckHome(const std::string& home, bool* owner_known, uid_t* owner,
                             std::string* reason) {
  *owner_known = false;
  const std::string stripped = utils::filesystem::StripTrailingSlashes(home);
  utils::PathTrustResult walked;
  int rc = utils::CheckPathTrust(stripped, HomePolicy(), &walked);
  if (rc != 0) {
    *reason = walked.reason;
    return rc;
  }
  if (!S_ISDIR(walked.final_stat.st_mode)) {
    *reason = stripped + " is not a directory";
    return -ENOTDIR;
  }
  // Whose home it is: the owner of its bin/oracle, else of the directory.
  uid_t home_owner = walked.final_stat.st_uid;
  bool program_known = false;
  rc = utils::CheckPathTrust(OracleProgramOf(stripped), HomePolicy(), &walked);
  if (rc == 0 && S_ISREG(walked.final_stat.st_mode)) {
    program_known = true;
    home_owner = walked.final_stat.st_uid;
  }
  // What the helper loads: no one but root, that owner and the owner's
  // groups may be able to change it.
  // The owner's groups are looked up once for the three walks.
  utils::PathTrustPolicy owner_rule = OwnerPolicy(home_owner, /*follow_links=*/false);
  rc = utils::CheckPathTrust(stripped, owner_rule, &walked);
  if (rc != 0) {
    *reason = walked.reason;
    return rc;
  }
  // Links inside the home are followed to their targets under the same rule.
  owner_rule.follow_links = true;
  const std::string base = stripped == "/" ? "" : stripped;
  for (const std::string& inside : {base + "/lib", base + "/lib/" + kHelperOciLibrary}) {
    rc = utils::CheckPathTrust(inside, owner_rule, &walked);
    if (rc == -ENOENT) break;  // nothing there to load
    if (rc != 0) {
      *reason = walked.reason;
      return rc;
    }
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
    *reason = path + " belongs to " + DescribeUid(file_owner) +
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
